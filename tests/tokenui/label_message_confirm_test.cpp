// The change-label, message and confirm-on-the-key dialogs in this process:
// the label rule, the name-only layout, the result-message table and its
// wrong-PIN rules, the buttons and answers, the confirmation texts, the
// countdown and the updates.
#include <thread>

#include "tests/tokenui/dialog_driver.h"
#include "tokenui/UiResultMessages.h"

namespace {

using namespace dialogtest;

// Language index under which the English literals in this file hold. The table and text tests also
// go through 0 and 2 and compare with the records of those languages.
constexpr u32 kEnglish = 1;

// ---- change label ------------------------------------------------------------------------

tagBlkUiParam LabelRequest(u32 pinMin, u32 pinMax, u32 labelMin, u32 labelMax)
{
    // The limits go into the record as given, so a test can ask for maxima larger than the answer
    // fields and watch the dialog clamp them. Zero for both PIN limits asks for the dialog without
    // a PIN row.
    tagBlkUiParam r = Request(UI_REQ_CHANGE_LABEL);
    UiPut32(&r, UiOff::LabelPinMin, pinMin);
    UiPut32(&r, UiOff::LabelPinMax, pinMax);
    UiPut32(&r, UiOff::LabelMin, labelMin);
    UiPut32(&r, UiOff::LabelMax, labelMax);
    return r;
}

// Reads the label answer back by its stored length and checks the padding on the way: for "My key"
// the length is 6, so bytes 6 up to and including index kUiLabelMax must be 0.
std::string LabelField(const tagBlkUiParam& r)
{
    const u8* f = UiAt(&r, UiOff::Label);
    const u32 len = UiGet32(&r, 393);
    EXPECT_LE(len, kUiLabelMax);
    for (u32 i = len; i <= kUiLabelMax; ++i) EXPECT_EQ(f[i], 0) << "NUL after the label";
    // EXPECT_LE reports a wrong length but does not leave the function, so the length is cut here
    // as well to keep the read inside the field.
    return std::string(reinterpret_cast<const char*>(f), len <= kUiLabelMax ? len : kUiLabelMax);
}

// Goes through GTK's insert-text signal, so the entry's filter sees the whole text as one
// insertion, as with a paste. The position counts characters while the size counts bytes. GTK
// moves the position past the inserted text, which changes this function's own copy of pos and not
// the caller's.
void Insert(GtkWidget* entry, const std::string& text, int pos)
{
    gtk_editable_insert_text(GTK_EDITABLE(entry), text.data(), static_cast<gint>(text.size()), &pos);
}

// Every case starts from an emptied entry, types its first text one character at a time and then
// makes the insertion under test. All cases share one dialog, so they run as steps of a single
// main loop.
TEST(LabelDialog, TheLabelRuleForEachInsertion)
{
    const struct {
        const char* typed;  // key by key first
        // Taken or refused as a whole: "y" followed by a non-ASCII character at position 1 of "x"
        // leaves "x", not "xy".
        const char* inserted;
        int pos;
        const char* result;
    } cases[] = {
        {"", " ", 0, ""},                    // a space first
        {"ab", " ", 0, "ab"},                // a space before everything
        {"ab", " ", 2, "ab"},                // a space last
        {"ab", " ", 1, "a b"},               // a space inside
        {"abc", " ", 3, "abc"},              // typed at the end: last at that moment
        {"", "a b", 0, ""},                  // pasted with a space: all refused
        {"", "a_b", 0, "a_b"},               // pasted with an underscore
        {"x", "\xc3\xa9", 1, "x"},           // non-ASCII
        {"x", "y\xe4\xb8\xad", 1, "x"},      // a paste with non-ASCII in it
        {"x", "\t", 1, "x"},                 // a control character
        {"", "~`!@#$%^&*()_+{}|:\"<>-=[]\\;',./?", 0, "~`!@#$%^&*()_+{}|:\"<>-=[]\\;',./?"},
        {"Key9", "Z", 4, "Key9Z"},
    };
    // The maximum of 64 is longer than the typed texts here, so a missing character is due to the
    // insertion rule and not to the length limit.
    const tagBlkUiParam r = LabelRequest(0, 0, 1, 64);
    GUIchangelabel* d = new GUIchangelabel(&r, new CConfig);
    std::vector<Step> steps;
    for (const auto& c : cases) {
        // The case is captured by copy because the steps run inside RunDialog, after this loop has
        // ended.
        steps.push_back([d, c] {
            gtk_entry_set_text(GTK_ENTRY(d->NameEntry()), "");
            // The offset in the typed text serves as the insert position: for "ab", a goes in at 0
            // and b at 1. This holds because the typed texts contain nothing that the rule
            // refuses.
            for (const char* p = c.typed; *p; ++p) Insert(d->NameEntry(), std::string(1, *p), static_cast<int>(p - c.typed));
            Insert(d->NameEntry(), c.inserted, c.pos);
            EXPECT_EQ(Text(d->NameEntry()), c.result) << "typed \"" << c.typed << "\", then \"" << c.inserted << "\" at " << c.pos;
            return true;
        });
    }
    // Destroying the window ends the dialog without an answer, which the record reports as status
    // 5, the same as Cancel.
    steps.push_back([d] { gtk_widget_destroy(d->Window()); return true; });
    EXPECT_EQ(RunDialog(d, steps).status, 5u);
}

// Checks the layout, the space rule and the answer in one run. A step that returns false is tried
// again, so the focus and sensitivity steps wait for the dialog to get there.
TEST(LabelDialog, WithoutPinLimitsOnlyTheNameRowShowsInTheMiddle)
{
    const tagBlkUiParam r = LabelRequest(0, 0, 1, 64);
    GUIchangelabel* d = new GUIchangelabel(&r, new CConfig);
    const std::string caption = Cfg(0x0021009a, kEnglish);
    const tagBlkUiParam a = RunDialog(
        d,
        {
            [d] { return gtk_window_get_focus(GTK_WINDOW(d->Window())) == d->NameEntry(); },
            [d, caption] {
                EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(d->Window())), Cfg(0x00210099, kEnglish));
                EXPECT_EQ(d->Entry(0), nullptr) << "no PIN entry";
                // The row's position is kept by the GtkFixed that holds the entry, so the captions
                // and coordinates are looked up among that parent's children.
                GtkWidget* fixed = gtk_widget_get_parent(d->NameEntry());
                EXPECT_TRUE(GTK_IS_FIXED(fixed));
                GList* kids = gtk_container_get_children(GTK_CONTAINER(fixed));
                int shownEntries = 0, shownCaptions = 0;
                for (GList* i = kids; i; i = i->next) {
                    GtkWidget* w = GTK_WIDGET(i->data);
                    // Hidden children are passed over, so the counts below speak of what the user
                    // sees and not of which widgets exist.
                    if (!gtk_widget_get_visible(w)) continue;
                    shownEntries += GTK_IS_ENTRY(w);
                    // A label without text shows nothing, so it does not count as a caption.
                    if (GTK_IS_LABEL(w) && !Text(w).empty()) {
                        ++shownCaptions;
                        EXPECT_EQ(Text(w), caption);
                        gint x = 0, y = 0;
                        // These are the child properties the layout set on the GtkFixed, not the
                        // allocated position, so they do not depend on theme or font. The caption
                        // at 65 and the entry at 144 share y 128, which puts them on one row.
                        gtk_container_child_get(GTK_CONTAINER(fixed), w, "x", &x, "y", &y, nullptr);
                        EXPECT_EQ(x, 65);
                        EXPECT_EQ(y, 128);
                    }
                }
                // Frees the list alone; the widgets still belong to the container.
                g_list_free(kids);
                EXPECT_EQ(shownEntries, 1) << "the name only";
                EXPECT_EQ(shownCaptions, 1);
                gint x = 0, y = 0;
                gtk_container_child_get(GTK_CONTAINER(fixed), d->NameEntry(), "x", &x, "y", &y, nullptr);
                EXPECT_EQ(x, 144);
                EXPECT_EQ(y, 128);
                EXPECT_FALSE(Sensitive(d->OkButton())) << "minimum label length 1";
                return true;
            },
            [d] {
                Type(d->NameEntry(), "My key");  // typed at the end, the space is refused
                EXPECT_EQ(Text(d->NameEntry()), "Mykey");
                // Position 2 in "Mykey" lies between "My" and "key", so the space is neither first
                // nor last at that moment and the text becomes "My key".
                Insert(d->NameEntry(), " ", 2);  // between the words it is taken
                return true;
            },
            [d] { return Sensitive(d->OkButton()); },
            [d] { gtk_test_widget_send_key(d->NameEntry(), GDK_Return, GdkModifierType(0)); return true; },
        },
        kEnglish);
    // The layout step compares the caption with whatever the record holds; this pins the record's
    // words themselves.
    EXPECT_EQ(caption, "New Name:");
    EXPECT_EQ(a.status, 2u);
    EXPECT_EQ(LabelField(a), "My key");
    // The label's length is stored at byte 393 and counts the inner space: 2 + 1 + 3 = 6.
    EXPECT_EQ(UiGet32(&a, 393), 6u);
    EXPECT_EQ(Field(a, 397), "") << "no PIN asked, none answered";
    // The PIN answer starts at byte 397 and its length is stored at 430, so an unasked PIN leaves
    // an empty text and a length of 0.
    EXPECT_EQ(UiGet32(&a, 430), 0u);
}

TEST(LabelDialog, PinAndLabelAnswersWithClampedMaximaAndAsciiPin)
{
    // Maxima beyond the fields: 100 for the label, 100 for the PIN.
    const tagBlkUiParam r = LabelRequest(6, 100, 2, 100);
    // With a PIN minimum of 6 the dialog has both rows. Focus still starts on the name, as the
    // first step waits to see.
    GUIchangelabel* d = new GUIchangelabel(&r, new CConfig);
    // Six bytes longer than the label field holds, so the cut to 64 can be seen.
    const std::string longName(70, 'n');
    const tagBlkUiParam a = RunDialog(d, {
        [d] { return gtk_window_get_focus(GTK_WINDOW(d->Window())) == d->NameEntry(); },
        [d] {
            EXPECT_TRUE(gtk_widget_get_visible(d->Entry(0))) << "the PIN row shows";
            EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(d->Entry(0)))) << "hidden";
            Type(d->NameEntry(), "n");
            // The literal is split because a hex escape in C++ takes in every hex digit that
            // follows: without the breaks, the 1 and 2 would join \xa9 and the 3 would join \x7f.
            // Of the typed text, the accented letter, the DEL and the space drop out, which leaves
            // "abc123".
            Type(d->Entry(0), "abc\xc3\xa9" "12\x7f" "3 ");
            return true;
        },
        Ticks(3),
        [d] {
            EXPECT_EQ(Text(d->Entry(0)), "abc123") << "printable ASCII only, no spaces";
            // The PIN has its 6 characters, but the name has 1 where 2 are required, so both
            // minima have to be met before OK is enabled.
            EXPECT_FALSE(Sensitive(d->OkButton())) << "the name is one short";
            // Sent from the PIN entry, whose own minimum is met, so what holds the dialog open is
            // the short name in the other row.
            gtk_test_widget_send_key(d->Entry(0), GDK_Return, GdkModifierType(0));
            return true;
        },
        Ticks(2),
        [d, longName] {
            EXPECT_EQ(d->IsFinished(), 0u) << "Enter below a minimum does nothing";
            gtk_entry_set_text(GTK_ENTRY(d->NameEntry()), longName.c_str());
            // The entry already holds the 6 characters of "abc123", so of these 40 only 26 fit
            // into the 32 bytes, as the answer below shows.
            Type(d->Entry(0), std::string(40, 'p'));
            return true;
        },
        [d] { return Sensitive(d->OkButton()); },
        [d] {
            EXPECT_EQ(Text(d->NameEntry()), std::string(64, 'n')) << "the 64-byte label field";
            EXPECT_EQ(Text(d->Entry(0)).size(), 32u) << "the 32-byte PIN field";
            gtk_test_widget_click(d->OkButton(), 1, GdkModifierType(0));
            return true;
        },
    });
    EXPECT_EQ(a.status, 2u);
    EXPECT_EQ(LabelField(a), std::string(64, 'n'));
    EXPECT_EQ(UiGet32(&a, 393), 64u);
    EXPECT_EQ(Field(a, 397), "abc123" + std::string(26, 'p'));
    EXPECT_EQ(UiGet32(&a, 430), 32u);
}

// Both entries are filled within their limits before the click, so OK would have been possible and
// the empty answers come from cancelling.
TEST(LabelDialog, CancelWritesNothing)
{
    const tagBlkUiParam r = LabelRequest(6, 16, 1, 32);
    GUIchangelabel* d = new GUIchangelabel(&r, new CConfig);
    const tagBlkUiParam a = RunDialog(d, {
        [d] { Type(d->NameEntry(), "name"); Type(d->Entry(0), "123456"); return true; },
        [d] { gtk_test_widget_click(d->CancelButton(), 1, GdkModifierType(0)); return true; },
    });
    EXPECT_EQ(a.status, 5u);
    EXPECT_EQ(LabelField(a), "");
    EXPECT_EQ(Field(a, 397), "");
}

// ---- message: the table ----------------------------------------------------------------------

tagBlkUiParam PromptRequest(u32 code, u32 kind, const std::string& caller = "")
{
    tagBlkUiParam r = Request(UI_REQ_PROMPT);
    UiPut32(&r, UiPromptOff::Code, code);
    UiPut32(&r, UiPromptOff::Kind, kind);
    // Copies the bytes without a terminator; textLength alone says where the caller text ends. The
    // text must fit the record's text field, and its length must fit 16 bits.
    memcpy(r.text, caller.data(), caller.size());
    r.textLength = static_cast<u16>(caller.size());
    return r;
}

// What one result code comes to: the message text and the button mode. Mode 0 shows OK alone, and
// mode 2 asks a question with Yes and No.
struct Parsed {
    std::string text;
    u32 mode;
};

// Builds the message object and formats its text without running it, so the table can be checked
// without opening a window.
Parsed Parse(u32 code, u32 kind, const std::string& caller = "", u32 language = kEnglish)
{
    const tagBlkUiParam r = PromptRequest(code, kind, caller);
    CConfig* cfg = new CConfig;
    cfg->SetLanguage(language);
    GUImessage m(&r, cfg);
    char buffer[1024];
    // Has to come before ButtonMode, because parsing is what picks the row; a row that sets no
    // mode leaves the initial 0.
    EXPECT_EQ(m.ParseMessage(buffer, sizeof buffer), 0u);
    return {buffer, m.ButtonMode()};
}

// For code 0 the kind picks the text, and kinds without a success text of their own, such as 7 and
// 0, get 0x0001004c. Several error codes share one record: 0xE0600007, 0xE0601004, 0xE0602000 and
// 0xE0603004 all lead to 0x00010029.
TEST(MessageTable, EveryRowOfTheResultTable)
{
    // code, kind, record, mode (0 where the row leaves the initial 0).
    const struct {
        // The kind may carry a second number in its low half: 0x000B0001 has 11 in its high half
        // and picks the same fingerprint record for 0xE0616983 as plain kind 11.
        u32 code, kind, record, mode;
    } rows[] = {
        {0, 1, 0x0001001d, 0},          {0, 2, 0x0001001e, 0},          {0, 3, 0x0001001f, 0},
        {0, 4, 0x00010020, 0},          {0, 5, 0x00010022, 0},          {0, 6, 0x00010021, 0},
        {0, 9, 0x00010053, 0},          {0, 10, 0x00010057, 0},         {0, 11, 0x00010055, 0},
        {0, 12, 0x0021012e, 0},         {0, 7, 0x0001004c, 0},          {0, 0, 0x0001004c, 0},
        {0x60606001, 0, 0x00210051, 0}, {0x60606002, 0, 0x00010022, 2}, {0xE0600001, 0, 0x00010023, 0},
        {0xE0600002, 0, 0x00010024, 0}, {0xE0600003, 0, 0x00010025, 0}, {0xE0600004, 0, 0x00010026, 0},
        {0xE0602001, 0, 0x00010026, 0}, {0xE0600005, 0, 0x00010027, 0}, {0xE0602002, 0, 0x00010027, 0},
        {0xE0600006, 0, 0x00010028, 0}, {0xE0600007, 0, 0x00010029, 0}, {0xE0601004, 0, 0x00010029, 0},
        {0xE0602000, 0, 0x00010029, 0}, {0xE0603004, 0, 0x00010029, 0}, {0xE0600008, 0, 0x0001002b, 0},
        {0xE0603107, 0, 0x0001002b, 0}, {0xE0601000, 0, 0x0001002c, 0}, {0xE0601001, 0, 0x0001002d, 0},
        {0xE0616FF2, 0, 0x0001002d, 0}, {0xE0601002, 0, 0x0001002e, 0}, {0xE0603000, 0, 0x0001002e, 0},
        {0xE0601003, 0, 0x0001002f, 0}, {0xE0603108, 0, 0x0001002f, 0}, {0xE0601005, 0, 0x00010030, 0},
        {0xE0601006, 0, 0x00010031, 0}, {0xE0601007, 0, 0x00010032, 0}, {0xE0601008, 0, 0x00010033, 0},
        {0xE0603002, 0, 0x00010034, 0}, {0xE0603003, 0, 0x00010035, 0}, {0xE0603005, 0, 0x00010036, 0},
        {0xE0603007, 0, 0x0001002a, 0}, {0xE0603008, 0, 0x00010037, 0}, {0xE0603009, 0, 0x00010038, 0},
        {0xE060300A, 0, 0x00010039, 0}, {0xE0603015, 12, 0x0021012c, 0}, {0xE0603015, 6, 0x00010059, 0},
        {0xE0603100, 0, 0x0001003a, 0}, {0xE0603102, 0, 0x0001003b, 0}, {0xE0603103, 0, 0x0001003d, 0},
        {0xE0603104, 0, 0x0001003e, 0}, {0xE0603105, 0, 0x0001003f, 0}, {0xE0603106, 0, 0x00010040, 0},
        {0xE0603109, 0, 0x00010041, 0}, {0xE0606000, 0, 0x00010046, 0}, {0xE0616983, 11, 0x0001005b, 0},
        {0xE0616983, 0x000B0001, 0x0001005b, 0}, {0xE06163C0, 11, 0x0001005b, 0},
        {0xE0616FFE, 0, 0x00010047, 0}, {0xE061FFFF, 0, 0x00010045, 0},
    };
    for (const auto& row : rows) {
        // The texts are compared with the record of the same language, so a row that ignored the
        // language set in the config would show up here.
        for (u32 language : {0u, 1u, 2u}) {
            const Parsed p = Parse(row.code, row.kind, "", language);
            EXPECT_EQ(p.text, Cfg(row.record, language)) << std::hex << row.code << " kind " << row.kind;
            EXPECT_EQ(p.mode, row.mode) << std::hex << row.code << " kind " << row.kind;
        }
    }
    // The loop proves which record is chosen but not what it says, so two of the records are also
    // pinned word for word.
    EXPECT_EQ(Cfg(0x0001002a, kEnglish), "Operation was canceled by user!");
    EXPECT_EQ(Cfg(0x0021012c, kEnglish), "Fingerprint function is not blocked, no need to unblock!");
}

TEST(MessageTable, WrongPinLockedAndUnknownRules)
{
    // The percent signs must come out unchanged: the caller text is data put into the message and
    // must not be read as a format string, where %s and %n would touch memory.
    const std::string name = "Tok%s%n";
    // The last hex digit of the code gives the tries left, so 0xE06163C3 yields 3. With 0xE06163CF
    // the count comes from the kind: 4 yields 4 chances and 0 yields the locked text. Kind
    // 0x000B0002 has 11 in its high half and so takes the fingerprint text, with the 2 from its
    // low half as the number of failures.
    const struct {
        u32 code, kind;
        std::string text;
        u32 mode;
    } cases[] = {
        {0xE06163C3, 4, "Your PIN is wrong,you have 3 chance(s) left to retry, continue?", 2},
        {0xE06163C2, 0, "Your PIN is wrong,you have 2 chance(s) left to retry, continue?", 2},
        // One try left: the last-try text is not in the built-in data.
        {0xE06163C1, 4, "Your PIN is wrong,you have 1 chance(s) left to retry, continue?", 2},
        {0xE06163C0, 4, "Your Tok%s%n PIN has been locked, please contact the bank to unblock it!", 0},
        {0xE0616983, 4, "Your Tok%s%n PIN has been locked, please contact the bank to unblock it!", 0},
        {0xE06163CF, 0x000B0002, "Your fingerprint verification failed 2 times in a row, continue?", 2},
        {0xE06163CF, 4, "Your PIN is wrong,you have 4 chance(s) left to retry, continue?", 2},
        {0xE06163CF, 0, "Your Tok%s%n PIN has been locked, please contact the bank to unblock it!", 0},
        {0xE06163C0, 11, "Your fingerprint has been locked, please unblock it!", 0},
        {0xE06163C5, 11, "Unknown error, error code: 0xe06163c5!", 0},
        {0xE0603101, 0, "Unknown error, error code: 0xe0603101!", 0},
        {0xE0600000, 0, "Unknown error, error code: 0xe0600000!", 0},
        {0, 7, "Operation success!", 0},
        {0xE0616FFE, 0, "Wrong key pressed!", 0},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.code, c.kind, name);
        EXPECT_EQ(p.text, c.text) << std::hex << c.code << " kind " << c.kind;
        EXPECT_EQ(p.mode, c.mode) << std::hex << c.code << " kind " << c.kind;
    }
    // The caller text is taken by its length, and a short buffer cuts the text.
    tagBlkUiParam r = PromptRequest(0xE06163C0, 4, "Token-A-and-more");
    // Seven bytes cover "Token-A"; the rest of the caller text stays in the record but must not
    // reach the message.
    r.textLength = 7;
    CConfig* cfg = new CConfig;
    cfg->SetLanguage(kEnglish);
    GUImessage m(&r, cfg);
    EXPECT_EQ(m.ParseMessage(), "Your Token-A PIN has been locked, please contact the bank to unblock it!");
    // Room for 11 characters and the NUL, which is exactly "Your Token-". The cut text is still
    // terminated, and the call still returns 0.
    char small[12];
    EXPECT_EQ(m.ParseMessage(small, sizeof small), 0u);
    EXPECT_STREQ(small, "Your Token-");
}

// ---- message: the dialog ----------------------------------------------------------------------

TEST(MessageDialog, YesAndNoAnswers)
{
    // An answer ends the dialog, so Yes and No each need a fresh request and dialog.
    for (const bool yes : {true, false}) {
        tagBlkUiParam r = PromptRequest(0xE06163C3, 4);
        // A value that neither button writes, so the check at the end can tell a written answer
        // from an untouched field.
        UiPut32(&r, UiPromptOff::Answer, 0x77);
        GUImessage* d = new GUImessage(&r, new CConfig);
        const tagBlkUiParam a = RunDialog(
            d,
            {
                [d] { return gtk_window_get_focus(GTK_WINDOW(d->Window())) == d->OkButton(); },
                [d] {
                    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(d->OkButton())), Cfg(0x00210013, kEnglish));
                    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(d->CancelButton())), Cfg(0x00210014, kEnglish));
                    EXPECT_TRUE(gtk_widget_get_visible(d->CancelButton()));
                    EXPECT_TRUE(gtk_window_get_deletable(GTK_WINDOW(d->Window()))) << "a close box";
                    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(d->Window())), std::string("Message"));
                    return true;
                },
                [d, yes] {
                    gtk_test_widget_click(yes ? d->OkButton() : d->CancelButton(), 1, GdkModifierType(0));
                    return true;
                },
            },
            kEnglish);
        EXPECT_EQ(a.status, yes ? 2u : 5u);
        // The answer field tells Yes (1) from No (2), next to the status, where Yes gives 2 and No
        // gives 5.
        EXPECT_EQ(UiGet32(&a, 1348), yes ? 1u : 2u);
    }
    EXPECT_EQ(Cfg(0x00210013, kEnglish), "Yes");
    EXPECT_EQ(Cfg(0x00210014, kEnglish), "No");
}

TEST(MessageDialog, ClosingTheYesNoWindowLeavesTheAnswer)
{
    // This code has mode 2 in the result table, so the window has Yes, No and a close box.
    tagBlkUiParam r = PromptRequest(0x60606002, 0);
    UiPut32(&r, UiPromptOff::Answer, 0x77);
    GUImessage* d = new GUImessage(&r, new CConfig);
    const tagBlkUiParam a = RunDialog(d, {
        [d] {
            GdkEvent* e = gdk_event_new(GDK_DELETE);
            // Freeing the event drops a reference to its window, so the event needs a reference of
            // its own; without it the dialog's GdkWindow would lose one too many.
            e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d->Window())));
            e->any.send_event = TRUE;
            gtk_main_do_event(e);
            gdk_event_free(e);
            return true;
        },
    });
    EXPECT_EQ(a.status, 5u);
    // Closing gives the same status as No but writes no answer, so the requester's 0x77 is still
    // there.
    EXPECT_EQ(UiGet32(&a, 1348), 0x77u);
}

// With OK alone the message has to be acknowledged: a close request must not end it, and Enter on
// the button does.
TEST(MessageDialog, ModeZeroHasOneOkAndNoCloseBox)
{
    tagBlkUiParam r = PromptRequest(0, UI_KIND_CHANGE_LABEL);
    UiPut32(&r, UiPromptOff::Answer, 0x77);
    GUImessage* d = new GUImessage(&r, new CConfig);
    const std::string done = Cfg(0x0001001e, kEnglish);
    const tagBlkUiParam a = RunDialog(
        d,
        {
            [d, done] {
                EXPECT_TRUE(HasLabel(d->Window(), done));
                EXPECT_FALSE(gtk_widget_get_visible(d->CancelButton())) << "OK alone";
                EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(d->OkButton())), std::string("OK"));
                EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(d->Window()))) << "no close box";
                gint x = 0, y = 0;
                gtk_container_child_get(GTK_CONTAINER(d->Fixed()), d->OkButton(), "x", &x, "y", &y, nullptr);
                EXPECT_EQ(x, 117);
                EXPECT_EQ(y, 69);
                // Sent straight to GTK, because leaving out the close box does not stop a delete
                // event from arriving. Unhandled, GTK's default would destroy the window.
                GdkEvent* e = gdk_event_new(GDK_DELETE);  // what a window manager's close sends
                e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d->Window())));
                e->any.send_event = TRUE;
                gtk_main_do_event(e);
                gdk_event_free(e);
                return true;
            },
            Ticks(3),
            [d] {
                // Looked at a few ticks later, so a close that takes effect with a delay would be
                // caught too.
                EXPECT_EQ(d->IsFinished(), 0u) << "still open";
                gtk_test_widget_send_key(d->OkButton(), GDK_Return, GdkModifierType(0));
                return true;
            },
        },
        kEnglish);
    EXPECT_EQ(done, "Change EKey name successfully!");
    EXPECT_EQ(a.status, 2u);
    // OK alone writes 0 over the 0x77 that the request carried, unlike closing a Yes/No window,
    // which leaves the field as it was.
    EXPECT_EQ(UiGet32(&a, 1348), 0u);
}

TEST(MessageDialog, ALongTextPushesTheButtonsDown)
{
    // The locked-PIN message with a long token name (no spaces to break at).
    const tagBlkUiParam r = PromptRequest(0xE06163C0, UI_KIND_VERIFY_PIN, std::string(300, 'W'));
    GUImessage* d = new GUImessage(&r, new CConfig);
    const tagBlkUiParam a = RunDialog(
        d,
        {
            Ticks(3),
            [d] {
                // Allocations are real only after GTK has laid out the window, hence the ticks
                // before this step. The checks compare positions with each other instead of fixed
                // pixels, because the text height depends on the font.
                GtkAllocation text, ok, window;
                gtk_widget_get_allocation(d->Tips(), &text);
                gtk_widget_get_allocation(d->OkButton(), &ok);
                gtk_widget_get_allocation(d->Window(), &window);
                EXPECT_GT(text.height, 60) << "several lines";
                EXPECT_GE(ok.y, text.y + text.height) << "the button below the text";
                EXPECT_LE(ok.y + ok.height, window.height) << "and inside the window";
                EXPECT_LE(text.width, 300) << "the text wraps";
                gtk_test_widget_click(d->OkButton(), 1, GdkModifierType(0));
                return true;
            },
        },
        kEnglish);
    EXPECT_EQ(a.status, 2u);
}

// ---- confirm ------------------------------------------------------------------------------------

tagBlkUiParam ConfirmRequest(u32 kind, u32 number = 0, u32 retries = 0, u32 seconds = 30, u32 closable = 1)
{
    // The meaning of the number depends on the kind: for 3 and 8 it is the count of tries left,
    // for 15 and 16 a code for the state of the fingerprint reading.
    tagBlkUiParam r = Request(UI_REQ_CONFIRM);
    UiPut32(&r, UiConfirmOff::Kind, kind);
    UiPut32(&r, UiConfirmOff::Closable, closable);
    UiPut32(&r, UiConfirmOff::Number, number);
    UiPut32(&r, UiConfirmOff::RetryCount, retries);
    UiPut32(&r, UiConfirmOff::Seconds, seconds);
    return r;
}

// Takes the text from a dialog that is not run. The window tests use it as the expected label
// text, so the wording itself is pinned in TextByKind.
std::string StartText(const tagBlkUiParam& r, u32 language = kEnglish)
{
    CConfig* cfg = new CConfig;
    cfg->SetLanguage(language);
    GUIconfirm c(&r, cfg);
    return c.StartText();
}

TEST(ConfirmDialog, TextByKind)
{
    EXPECT_EQ(StartText(ConfirmRequest(3, 2)),
              "PIN verification confirmation, 2 time(s) left before EKey being locked.");
    EXPECT_EQ(StartText(ConfirmRequest(8, 1)),
              "Because you only have 1 chance(s) left to retry, please make sure the PIN you have just input is "
              "correct!\r\nPress \"OK\" button if you were sure.\r\nPress \"C\" to cancel current operation.");
    EXPECT_EQ(StartText(ConfirmRequest(9)), "Please enter your PIN on EKey for verifying PIN.");
    // A retry count of 2 is put in front of the fingerprint text, while a count of 3 below leaves
    // the line out.
    EXPECT_EQ(StartText(ConfirmRequest(16, 0, 2)),
              "Retry Count:2\nPlease place your finger in the fingerprint identification area gently to verify "
              "your fingerprint.");
    EXPECT_EQ(StartText(ConfirmRequest(16, 0, 3)),
              "Please place your finger in the fingerprint identification area gently to verify your fingerprint.");
    EXPECT_EQ(StartText(ConfirmRequest(15, 0)), Cfg(0x00210121, kEnglish));
    // For kind 15 the number picks the text: 0 gives the starting instruction above, and 0xEE asks
    // to lift the finger.
    EXPECT_EQ(StartText(ConfirmRequest(15, 0x000000EE)), "Please lift your finger!");
    EXPECT_EQ(StartText(ConfirmRequest(0)), "") << "the description's own text";
    EXPECT_EQ(StartText(ConfirmRequest(14)), "");
    // Kinds 6 and 12 have no record of their own: kind 7's, in every language.
    for (u32 language : {0u, 1u, 2u}) {
        const std::string general = StartText(ConfirmRequest(7), language);
        // Without this check, three empty strings would pass the comparisons below.
        EXPECT_FALSE(general.empty());
        // The number 3 must make no difference here, since the text of kind 7 has no place for a
        // count.
        EXPECT_EQ(StartText(ConfirmRequest(6, 3), language), general);
        EXPECT_EQ(StartText(ConfirmRequest(12), language), general);
    }
}

TEST(ConfirmDialog, ShownTextWrapAndPicture)
{
    const struct {
        u32 kind, number;
        bool wrap;
        const char* picture;
    } cases[] = {
        {1, 0, true, "USBKey_Confirm.png"},  // beyond 99 bytes
        {3, 2, true, "USBKey_Confirm.png"},  // beyond the label's width
        {9, 0, false, "USBKey_Confirm.png"},
        {15, 0, true, "USBKey_Fingerprint_Confirm.gif"},
        {16, 0, true, "USBKey_Fingerprint_Confirm.gif"},
    };
    for (const auto& c : cases) {
        const tagBlkUiParam r = ConfirmRequest(c.kind, c.number);
        GUIconfirm* d = new GUIconfirm(&r, new CConfig);
        // Worked out apart from the dialog that will run, so the label is compared with the text
        // for the same request and not with itself.
        const std::string expected = StartText(r);
        RunDialog(
            d,
            {
                [d, c, expected] {
                    EXPECT_EQ(Text(d->Tips()), expected) << c.kind;
                    EXPECT_EQ(gtk_label_get_line_wrap(GTK_LABEL(d->Tips())) != 0, c.wrap) << c.kind;
                    EXPECT_EQ(d->Picture(), c.picture);
                    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(d->Window())), std::string("Message"));
                    EXPECT_EQ(d->OkButton(), nullptr) << "no buttons";
                    // This dialog has no button to click, so the test ends it by destroying the
                    // window.
                    gtk_widget_destroy(d->Window());
                    return true;
                },
            },
            kEnglish);
    }
}

TEST(ConfirmDialog, CountdownFallsToZeroAndStays)
{
    for (const auto& seconds : {30u, 2u}) {
        const tagBlkUiParam r = ConfirmRequest(7, 0, 0, seconds);
        GUIconfirm* d = new GUIconfirm(&r, new CConfig);
        // Shared, because the recorder is copied into several steps and all the copies must add to
        // the same list.
        auto seen = std::make_shared<std::vector<std::string>>();
        auto record = [d, seen] {
            const std::string t = Text(d->CountdownLabel());
            // Steps are polled much more often than once a second, so a text is added only when it
            // differs from the last one; "29s left" seen many times is one entry.
            if (seen->empty() || seen->back() != t) seen->push_back(t);
        };
        std::vector<Step> steps = {[record] { record(); return true; }};
        if (seconds == 30) {
            // Run again until a second text has been seen, so the test waits for one fall of the
            // countdown without counting ticks.
            steps.push_back([record, seen] { record(); return seen->size() >= 2; });
        } else {
            steps.push_back([record, seen] { record(); return seen->size() >= 2; });
            steps.push_back(Ticks(80));  // more than two seconds more at 0
            // If the countdown went on below 0 or started over, this would add a third entry and
            // the comparison below would fail.
            steps.push_back([record] { record(); return true; });
        }
        steps.push_back([d] { gtk_widget_destroy(d->Window()); return true; });
        const tagBlkUiParam a = RunDialog(d, steps, kEnglish);
        EXPECT_EQ(a.status, 5u);
        if (seconds == 30)
            EXPECT_EQ(*seen, (std::vector<std::string>{"29s left", "28s left"}));
        else
            EXPECT_EQ(*seen, (std::vector<std::string>{"1s left", "0s left"}));
    }
}

// An update from the session's thread, as the service sends it.
struct Updater {
    // Keeps the sending threads until the end of the test: destroying a std::thread that is still
    // joinable terminates the program.
    std::vector<std::thread> threads;
    void Send(GUIBase* d, tagBlkUiParam r)
    {
        // The record is captured by value, so the thread has its own copy to read after Send has
        // returned. Send does not wait, which lets the step return and the main loop go on while
        // update runs.
        threads.emplace_back([d, r] { d->update(reinterpret_cast<const u8*>(&r), sizeof r); });
    }
    ~Updater()
    {
        // Runs when the test's scope ends, after RunDialog has returned, so the main loop is not
        // held up by the wait.
        for (auto& t : threads) t.join();
    }
};

TEST(ConfirmDialog, FingerprintUpdatesChangeTheTextAndRestartTheCountdown)
{
    // The same code can only be read together with its kind: 15 reports on registering a finger
    // and 16 on verifying one.
    const struct {
        u32 kind, state;
        std::string text;
    } cases[] = {
        {15, 0x000000EE, "Please lift your finger!"},
        {15, 0x000000EA, "Please change your finger position for register again!"},
        {16, 0xE06163CF, "Fail to verify fingerprint"},
        {16, 0x000000EB, "Invalid fingerprint data, please try again!"},
    };
    for (const auto& c : cases) {
        const tagBlkUiParam r = ConfirmRequest(c.kind, 0, 0, 20);
        GUIconfirm* d = new GUIconfirm(&r, new CConfig);
        Updater updater;
        // 300 seconds is far above the 20 the dialog starts with, so a restarted countdown cannot
        // be mistaken for the old one.
        tagBlkUiParam u = ConfirmRequest(c.kind, c.state, 0, 300);
        u.requestType = UI_CTRL_UPDATE;
        u.status = UI_STATUS_OK;  // an update never answers for the user
        const tagBlkUiParam a = RunDialog(
            d,
            {
                [d] { return d->Countdown() <= 18; },
                [d, &updater, u] { updater.Send(d, u); return true; },
                [d, c] { return Text(d->Tips()) == c.text; },
                [d] {
                    // Two seconds of slack for the time between the update and this step. The
                    // update was sent at 18 or less, so a value this high can come only from the
                    // restart.
                    EXPECT_GE(d->Countdown(), 298u) << "restarted from the update's seconds";
                    gtk_widget_destroy(d->Window());
                    return true;
                },
            },
            kEnglish);
        EXPECT_EQ(a.status, 5u) << "the dialog's own status";
        EXPECT_EQ(a.requestType, u32{UI_REQ_CONFIRM});
        // The update's number is merged into the dialog's record, while its request type and
        // status, checked just above, are not.
        EXPECT_EQ(UiGet32(&a, UiConfirmOff::Number), c.state) << "the record took the update";
    }
}

TEST(ConfirmDialog, OtherUpdatesKeepTextAndCountdown)
{
    const tagBlkUiParam r = ConfirmRequest(5, 0, 0, 20);
    GUIconfirm* d = new GUIconfirm(&r, new CConfig);
    const std::string text = StartText(r);
    Updater updater;
    // The code that changes the text for kind 15, sent here to kind 5, so the kind alone decides
    // that text and countdown stay.
    tagBlkUiParam u = ConfirmRequest(5, 0xEE, 0, 300);
    u.requestType = UI_CTRL_UPDATE;
    const tagBlkUiParam a = RunDialog(
        d,
        {
            [d, &updater, u] { updater.Send(d, u); return true; },
            [d] { return UiGet32(&d->Record(), UiConfirmOff::Seconds) == 300; },
            Ticks(5),
            [d, text] {
                EXPECT_EQ(Text(d->Tips()), text);
                // The seconds in the record are already 300 by now, which shows that the update
                // arrived; the running countdown must still be the one that began at 20.
                EXPECT_LE(d->Countdown(), 19u) << "not restarted";
                gtk_widget_destroy(d->Window());
                return true;
            },
        },
        kEnglish);
    EXPECT_EQ(a.status, 5u);
}

// Closes the dialog's window once it shows, and then ends: a source left
// behind would run in the next case's main loop, on a dialog deleted since.
struct DestroyWhenMapped {
    GUIBase* d;
    guint id = 0;

    explicit DestroyWhenMapped(GUIBase* dialog) : d(dialog) {}
    // The timeout holds a pointer to this object, so a copy would carry an id whose callback works
    // on the original.
    DestroyWhenMapped(const DestroyWhenMapped&) = delete;
    DestroyWhenMapped& operator=(const DestroyWhenMapped&) = delete;

    static gboolean Tick(gpointer p)
    {
        auto* self = static_cast<DestroyWhenMapped*>(p);
        GtkWidget* w = self->d->Window();
        // Returning TRUE keeps the timeout, so it looks again every 30 ms until the window is
        // mapped. Without a window there is nothing to wait for, and it ends.
        if (w != nullptr && !gtk_widget_get_mapped(w)) return TRUE;
        if (w != nullptr) gtk_widget_destroy(w);
        // Returning FALSE makes GLib remove the source, so the id is cleared first; otherwise the
        // destructor would remove an id that is no longer valid.
        self->id = 0;
        return FALSE;
    }
    void Start() { id = gdk_threads_add_timeout(30, Tick, this); }
    // For a run that ended before the window showed.
    ~DestroyWhenMapped()
    {
        if (id) g_source_remove(id);
    }
};

TEST(ConfirmDialog, AnUpdateAfterTheWindowHasGoneChangesOnlyTheRecord)
{
    // This test calls run itself instead of going through RunDialog, because it needs the dialog
    // after the run has ended, to send it an update.
    InitGtk();
    const tagBlkUiParam r = ConfirmRequest(16, 0, 0, 20);
    const tagBlkUiParam u = ConfirmRequest(16, 0xE06163CF, 0, 30);
    // One whose window was shown and closed, one stopped before it showed.
    for (const bool shown : {true, false}) {
        GUIconfirm* d = new GUIconfirm(&r, new CConfig);
        DestroyWhenMapped closer(d);
        if (shown)
            closer.Start();
        else
            d->stop();
        // In the first case the closer ends the run; in the second, stop was called beforehand,
        // and run must return instead of waiting.
        EXPECT_EQ(d->run(), 0u);
        EXPECT_EQ(closer.id, 0u) << "the window showed and was closed";
        EXPECT_EQ(d->IsFinished(), 1u);
        EXPECT_EQ(d->update(reinterpret_cast<const u8*>(&u), sizeof u), 0u);
        // The record takes the update although no label is left to show it, and the status stays
        // that of a dialog closed without an answer.
        EXPECT_EQ(UiGet32(&d->Record(), UiConfirmOff::Number), 0xE06163CFu) << shown;
        EXPECT_EQ(d->Record().status, 5u);
        // Deleted only after the late update and the checks on its record. The closer goes out of
        // scope later, but its destructor looks at its own id and not at the dialog.
        delete d;
    }
}

TEST(ConfirmDialog, NotClosableKeepsItsWindow)
{
    // The last argument is the closable flag, 0 here where the other confirm tests keep the
    // default of 1.
    const tagBlkUiParam r = ConfirmRequest(7, 0, 0, 20, 0);
    GUIconfirm* d = new GUIconfirm(&r, new CConfig);
    const tagBlkUiParam a = RunDialog(d, {
        [d] {
            EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(d->Window())));
            GdkEvent* e = gdk_event_new(GDK_DELETE);
            e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d->Window())));
            e->any.send_event = TRUE;
            gtk_main_do_event(e);
            gdk_event_free(e);
            return true;
        },
        Ticks(3),
        [d] {
            EXPECT_EQ(d->IsFinished(), 0u) << "still open";
            // Destroying the widget does not go through the delete event that was refused above,
            // so it still ends a dialog that the user cannot close.
            gtk_widget_destroy(d->Window());
            return true;
        },
    });
    EXPECT_EQ(a.status, 5u);
}

}  // namespace
