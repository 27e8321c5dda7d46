// uishots: shows each dialog of tokenui in each language on the current
// display (the confirmation in kinds 1, 3, 15 and 16, the message with OK
// alone and with Yes and No), writes a PNG of every window to the output directory and checks
// that no label or button got less room than it asks for.
//
//   uishots <output directory>
//
// Exit status 0 when every dialog was shot and nothing was cut short.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "slot/ui/QvUiRecords.h"
#include "tokenui/LsanGtk.h"
#include "tokenui/GUIDialogs.h"
#include "tokenui/UiResultMessages.h"

// After the GTK headers: Xlib's own declarations.
extern "C" int XInitThreads(void);


namespace {

const char* const kLanguages[] = {"zh-CN", "en", "zh-TW"};

struct Shot {
    std::string name;
    u32 type;
    bool withMessage;  // the longest rule message shown
    u32 a = 0, b = 0, c = 0, d = 0;  // the request's own fields, below
};

tagBlkUiParam Record(const Shot& s)
{
    const u32 type = s.type;
    tagBlkUiParam r;
    memset(&r, 0, sizeof r);
    r.requestType = type;
    static const char kCaller[] = "Quorv Token 2041";
    r.textLength = sizeof kCaller - 1;
    memcpy(r.text, kCaller, sizeof kCaller - 1);
    // min 6, max 16 in every layout (offsets differ per request)
    switch (type) {
    case UI_REQ_VERIFY_PIN:
    case UI_REQ_NEW_PIN: UiPut32(&r, 312, 6); UiPut32(&r, 316, 16); UiPut32(&r, 361, 1); break;
    case UI_REQ_CHANGE_PIN: UiPut32(&r, 312, 1); UiPut32(&r, 316, 6); UiPut32(&r, 320, 16); break;
    case UI_REQ_UNBLOCK_PIN:
        UiPut32(&r, 312, 6); UiPut32(&r, 316, 16); UiPut32(&r, 394, 6); UiPut32(&r, 398, 16);
        break;
    case UI_REQ_CHANGE_LABEL:  // PIN limits a, b; label limits 1..32
        UiPut32(&r, UiOff::LabelPinMin, s.a); UiPut32(&r, UiOff::LabelPinMax, s.b);
        UiPut32(&r, UiOff::LabelMin, 1); UiPut32(&r, UiOff::LabelMax, 32);
        break;
    case UI_REQ_CONFIRM:  // kind a, number b, retry count c, 30 seconds
        UiPut32(&r, UiConfirmOff::Kind, s.a); UiPut32(&r, UiConfirmOff::Number, s.b);
        UiPut32(&r, UiConfirmOff::RetryCount, s.c); UiPut32(&r, UiConfirmOff::Seconds, 30);
        break;
    case UI_REQ_PROMPT:  // code a, kind b
        UiPut32(&r, UiPromptOff::Code, s.a); UiPut32(&r, UiPromptOff::Kind, s.b);
        break;
    default: break;
    }
    return r;
}

// Labels and buttons that got less room than they ask for.
void FindCut(GtkWidget* w, std::vector<std::string>* cut)
{
    if ((GTK_IS_LABEL(w) || GTK_IS_BUTTON(w)) && gtk_widget_get_visible(w)) {
        GtkRequisition req;
        gtk_widget_size_request(w, &req);
        GtkAllocation al;
        gtk_widget_get_allocation(w, &al);
        if (al.width < req.width || al.height < req.height) {
            const char* text = GTK_IS_LABEL(w) ? gtk_label_get_text(GTK_LABEL(w)) : gtk_button_get_label(GTK_BUTTON(w));
            char line[512];
            snprintf(line, sizeof line, "%s \"%s\": %dx%d given, %dx%d asked", G_OBJECT_TYPE_NAME(w), text ? text : "",
                     al.width, al.height, req.width, req.height);
            cut->push_back(line);
        }
    }
    if (GTK_IS_CONTAINER(w) && !GTK_IS_BUTTON(w)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* i = kids; i; i = i->next) FindCut(GTK_WIDGET(i->data), cut);
        g_list_free(kids);
    }
}

struct Run {
    GUIBase* dialog = nullptr;
    std::string file;
    bool withMessage = false;
    int ticks = 0;
    bool ok = false;
    bool alive = true;  // the timer still runs
    std::vector<std::string> cut;
};

gboolean Tick(gpointer p)
{
    Run* r = static_cast<Run*>(p);
    GtkWidget* w = r->dialog->Window();
    if (w == nullptr) {
        r->alive = false;
        return FALSE;
    }
    if (!gtk_widget_get_mapped(w)) return TRUE;
    if (r->ticks == 0) {
        // Some input, as a user would see it: counters, and the message line.
        for (size_t i = 0; r->dialog->Entry(i); ++i) gtk_entry_set_text(GTK_ENTRY(r->dialog->Entry(i)), "abc123");
        if (auto* label = dynamic_cast<GUIchangelabel*>(r->dialog))
            if (GtkWidget* name = label->NameEntry()) {
                // Typed key by key; the space goes in between the words
                // (the label rule refuses it at the end).
                gint pos = 0;
                for (const char* p = "Financekey2"; *p; ++p) gtk_editable_insert_text(GTK_EDITABLE(name), p, 1, &pos);
                pos = 7;
                gtk_editable_insert_text(GTK_EDITABLE(name), " ", 1, &pos);
            }
        if (r->withMessage && r->dialog->ErrorLabel()) {
            const std::string m = r->dialog->Config()->GetString(0x0021008f, "");
            gtk_label_set_text(GTK_LABEL(r->dialog->ErrorLabel()), m.c_str());
        }
    }
    if (++r->ticks < 8) return TRUE;  // let the window take its new size and draw
    gdk_window_process_all_updates();
    gdk_flush();
    FindCut(w, &r->cut);
    GdkWindow* win = gtk_widget_get_window(w);
    int width = 0, height = 0;
    gdk_drawable_get_size(win, &width, &height);
    GdkPixbuf* pix = gdk_pixbuf_get_from_drawable(nullptr, win, nullptr, 0, 0, 0, 0, width, height);
    GError* error = nullptr;
    r->ok = pix && gdk_pixbuf_save(pix, r->file.c_str(), "png", &error, nullptr);
    if (error) {
        fprintf(stderr, "uishots: %s: %s\n", r->file.c_str(), error->message);
        g_error_free(error);
    }
    if (pix) g_object_unref(pix);
    printf("%s  %dx%d  \"%s\"\n", r->file.c_str(), width, height, gtk_window_get_title(GTK_WINDOW(w)));
    gtk_widget_destroy(w);
    r->alive = false;
    return FALSE;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: uishots <output directory>\n");
        return 2;
    }
    XInitThreads();
    gdk_threads_init();
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "uishots: no display\n");
        return 1;
    }
    const Shot shots[] = {
        {"verify", UI_REQ_VERIFY_PIN, false},
        {"getpinconfirm", UI_REQ_NEW_PIN, true},
        {"changepin", UI_REQ_CHANGE_PIN, true},
        {"unblock", UI_REQ_UNBLOCK_PIN, false},
        {"changelabel", UI_REQ_CHANGE_LABEL, false},
        {"changelabel-pin", UI_REQ_CHANGE_LABEL, false, 6, 16},
        {"confirm-1", UI_REQ_CONFIRM, false, 1},
        {"confirm-3", UI_REQ_CONFIRM, false, 3, 2},
        {"confirm-15", UI_REQ_CONFIRM, false, 15},
        {"confirm-16", UI_REQ_CONFIRM, false, 16, 0, 2},
        {"message-0", UI_REQ_PROMPT, false, 0, UI_KIND_CHANGE_LABEL},
        {"message-2", UI_REQ_PROMPT, false, QV_SW_PIN_RETRY | 3, UI_KIND_VERIFY_PIN},
    };
    int failures = 0;
    for (const Shot& s : shots) {
        for (u32 lang = 0; lang < 3; ++lang) {
            const tagBlkUiParam rec = Record(s);
            GUIBase* d = UiCreateDialog(s.type, &rec, new CConfig);
            d->Config()->SetLanguage(lang);
            Run run;
            run.dialog = d;
            run.file = std::string(argv[1]) + "/" + s.name + "-" + kLanguages[lang] + ".png";
            run.withMessage = s.withMessage;
            const guint id = gdk_threads_add_timeout(50, Tick, &run);
            d->run();
            if (run.alive) g_source_remove(id);
            delete d;
            if (!run.ok) {
                fprintf(stderr, "uishots: %s was not written\n", run.file.c_str());
                ++failures;
            }
            for (const std::string& c : run.cut) {
                fprintf(stderr, "uishots: %s: cut short: %s\n", run.file.c_str(), c.c_str());
                ++failures;
            }
        }
    }
    return failures ? 1 : 0;
}
