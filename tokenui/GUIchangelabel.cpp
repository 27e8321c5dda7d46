/*
 * Lets the user type a new token label and, if the request sets PIN limits, the PIN that goes with
 * it. Build wires the name entry so that every insertion passes LabelInsertAllowed, and
 * InputComplete decides when OK may answer. OnOk then writes the label, its length and the PIN
 * into the record, and accepts last.
 */
#include <cstring>

#include "tokenui/GUIDialogs.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace {

// Without a PIN the name row takes the middle of the field area.
constexpr gint kNameCaptionX = 65, kNameEntryX = 144, kNameRowY = 128;

// Letters, digits and the 32 punctuation characters of ASCII.
bool LabelChar(unsigned char c) { return c < 0x80 && (g_ascii_isalnum(c) || g_ascii_ispunct(c)); }

// 0 means no limit was requested. A request for 20 stays 20, while 0 or anything above kUiLabelMax
// becomes kUiLabelMax.
u32 ClampLabelMax(u32 requested) { return requested == 0 || requested > kUiLabelMax ? kUiLabelMax : requested; }

}  // namespace

// With "AB" in the entry, a space at position 1 is let in and gives "A B", while positions 0 and 2
// are refused. Longer text containing a space is refused whole, because LabelChar does not count a
// space.
bool GUIchangelabel::LabelInsertAllowed(const char* current, const char* text, size_t length, int pos)
{
    if (length == 1 && text[0] == ' ') {
        // A single space: never first, never last at the moment it is typed.
        const glong chars = g_utf8_strlen(current, -1);
        return pos > 0 && pos < chars;
    }
    for (size_t i = 0; i < length; ++i)
        if (!LabelChar(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

void GUIchangelabel::Build(GtkBuilder* builder)
{
    SetTitle(CFG_CHANGE_LABEL_TITLE);
    SetText(builder, "pos1", CFG_CAPTION_NEW_NAME);
    m_labelMin = Get32(UiOff::LabelMin);
    m_name = Widget(builder, "newname");
    if (m_name && GTK_IS_ENTRY(m_name)) {
        gtk_entry_set_visibility(GTK_ENTRY(m_name), TRUE);
        // The label field holds 64 bytes, and only ASCII is let in.
        gtk_entry_set_max_length(GTK_ENTRY(m_name), static_cast<gint>(ClampLabelMax(Get32(UiOff::LabelMax))));
        g_signal_connect(m_name, "insert-text", G_CALLBACK(on_name_insert), this);
        g_signal_connect(m_name, "activate", G_CALLBACK(OkActivate), this);
        // Once GTK destroys the entry, m_name becomes null, and InputComplete and OnOk test for
        // that instead of using a dead widget.
        g_signal_connect(m_name, "destroy", G_CALLBACK(on_name_destroy), this);
    } else {
        m_name = nullptr;
    }
    if (PinMode()) {
        SetText(builder, "pos2", CFG_CAPTION_PIN);
        // A maximum of 0 would let nothing in: the PIN field's 32 bytes.
        const u32 max = Get32(UiOff::LabelPinMax);
        AddSecret(builder, "pin", "count", Get32(UiOff::LabelPinMin), max == 0 ? kUiPinMax : max, true);
        return;
    }
    // Without a PIN, its row is hidden and no secret entry is registered.
    for (const char* id : {"pos2", "pin", "count"})
        if (GtkWidget* w = Widget(builder, id)) gtk_widget_hide(w);
    GtkWidget* fixed = Widget(builder, "fixed");
    GtkWidget* caption = Widget(builder, "pos1");
    if (fixed && GTK_IS_FIXED(fixed)) {
        if (caption) gtk_fixed_move(GTK_FIXED(fixed), caption, kNameCaptionX, kNameRowY);
        if (m_name) gtk_fixed_move(GTK_FIXED(fixed), m_name, kNameEntryX, kNameRowY);
    }
}

bool GUIchangelabel::InputComplete() const
{
    const u32 name = m_name ? gtk_entry_get_text_length(GTK_ENTRY(m_name)) : 0;
    return name >= m_labelMin && AllAtMinimum();
}

void GUIchangelabel::OnOk()
{
    if (m_name == nullptr) return;
    const char* name = gtk_entry_get_text(GTK_ENTRY(m_name));
    const size_t n = strlen(name);
    if (n > kUiLabelMax) return;
    u8* field = UiAt(&m_record, UiOff::Label);
    // Clearing the whole field first removes what a longer earlier value would leave behind, and
    // provides the closing NUL.
    memset(field, 0, kUiLabelMax + 1);
    memcpy(field, name, n);
    // The length follows the text field and its NUL: for "Key1", 4 is written at Label +
    // kUiLabelMax + 1.
    UiPut32(&m_record, UiOff::Label + kUiLabelMax + 1, static_cast<u32>(n));
    if (PutPin(UiOff::LabelPin, PinMode() ? SecretText(0) : "")) Accept();
}

void GUIchangelabel::on_name_insert(GtkEditable* editable, gchar* text, gint length, gint* position, gpointer)
{
    // GTK passes a length of -1 for NUL-terminated text.
    const size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    const int pos = position ? *position : 0;
    // This handler runs before GTK's own, which does the inserting, so stopping the signal keeps
    // the text out.
    if (!LabelInsertAllowed(gtk_entry_get_text(GTK_ENTRY(editable)), text, n, pos))
        g_signal_stop_emission_by_name(editable, "insert-text");
}

void GUIchangelabel::on_name_destroy(GtkWidget*, gpointer self) { static_cast<GUIchangelabel*>(self)->m_name = nullptr; }
