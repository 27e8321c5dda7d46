/*
 * Wraps GTK windows and widgets in small classes whose calls mostly return 1 when done and 0 when
 * refused. A CWindow builds its widgets from a built-in interface description in Create, lets
 * OnInit fill them, shows the window, and takes everything down in DoDestroy; in between, its
 * setters look widgets up by id through the builder. The tree, combo box and tooltip helpers
 * attach to widgets of such a builder, while the tray icon makes its own. Pictures are found
 * through TmResPath, which joins a name to the directory in g_szExePath.
 */
#include "tokenmanager/Window.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tokenmanager/GladeSet.h"

namespace {
// Pixels of text a tree row holds before it wraps: the main window's tree
// is 260 pixels wide, and a certificate row gives up its indentation, the
// expander and the icon.
constexpr int kTreeWrapWidth = 190;
}  // namespace

// The directory put before resource names. It starts empty, and until it is filled TmResPath
// returns names as given, relative to the current directory.
char g_szExePath[4096];

// Writes the directory of the running program with its trailing "/": /opt/app/tool gives
// /opt/app/. On -1 the content of buf is not to be used.
int GetExePath(char* buf, int size)
{
    if (!buf || size < 2) return -1;
    const ssize_t n = readlink("/proc/self/exe", buf, static_cast<size_t>(size) - 1);
    // readlink adds no NUL and cuts silently, so a result that fills the whole room may be cut and
    // is refused. With 4096 bytes the longest path taken is 4094.
    if (n <= 0 || n >= size - 1) return -1;
    buf[n] = 0;
    char* slash = strrchr(buf, '/');
    if (!slash) return -1;
    slash[1] = 0;
    return 0;
}

// An empty result means refused, and the callers that load pictures test for it. Whether the file
// exists is not checked.
std::string TmResPath(const char* name)
{
    if (!name) return "";
    if (!g_szExePath[0]) return name;
    // The directory keeps its trailing "/": "%s%s" joins them.
    std::string path = std::string(g_szExePath) + name;
    return path.size() < sizeof g_szExePath ? path : "";
}

// ---- CWindow --------------------------------------------------------------------

CWindow::CWindow() = default;

// Only remembers the arguments; the widgets are made by Create, which DoModal and Show call with
// these values.
CWindow::CWindow(int index, GtkWindow* parent) : m_pParent(parent), m_i4Index(index) {}

// Removes the timer so that no tick arrives with a freed object. The GTK window itself is not
// destroyed here; that is the work of DoDestroy.
CWindow::~CWindow()
{
    if (m_u4Timer) g_source_remove(m_u4Timer);
    if (m_pBuilder) g_object_unref(m_pBuilder);
}

// Builds the window once: a later call gives 1 without building again, though a parent passed then
// still replaces the old one. A bad index, a description that does not parse or one without
// WINDOW_MAIN gives 0.
int CWindow::Create(int index, GtkWindow* parent)
{
    if (index < 0) return 0;
    if (parent) m_pParent = parent;
    if (m_u4Created) return 1;
    if (index >= g_GtkGladeSetNum) return 0;
    if (!m_pBuilder) m_pBuilder = gtk_builder_new();
    GError* error = nullptr;
    // The length -1 says that the text ends at its NUL.
    if (!gtk_builder_add_from_string(m_pBuilder, g_GtkGladeSet[index], static_cast<gsize>(-1), &error)) {
        g_clear_error(&error);
        return 0;
    }
    m_i4Index = index;
    m_pWindow = GetWidget("WINDOW_MAIN");
    if (!m_pWindow) return 0;
    GdkColor white;
    if (!gdk_color_parse("White", &white)) return 0;
    gtk_widget_modify_bg(m_pWindow, GTK_STATE_NORMAL, &white);
    // A request to close arrives as delete-event first. If DoDelete lets it pass, GTK destroys the
    // window, and the destroy signal brings control to DoDestroy.
    g_signal_connect(m_pWindow, "delete-event", G_CALLBACK(OnDeleteEvent), this);
    g_signal_connect(m_pWindow, "destroy", G_CALLBACK(OnDestroy), this);
    // From here DoTimer runs about ten times a second until it returns 0 or another SetTimer
    // replaces it.
    SetTimer(DoTimerTick, 100, this);
    m_u4Created = 1;
    return 1;
}

// Hook for derived windows, called after the widgets exist and before the window is shown. 0 makes
// DoModal and Show give up.
int CWindow::OnInit() { return 1; }

// Returns at once: modal only blocks input to the program's other windows. DoDestroy quits the
// innermost main loop, so a caller that wants to wait can run one after this call.
int CWindow::DoModal(EnBool keepAbove)
{
    if (!Create(m_i4Index, m_pParent) || !OnInit()) return 0;
    GtkWindow* w = GTK_WINDOW(m_pWindow);
    gtk_window_set_modal(w, TRUE);
    gtk_window_set_keep_above(w, keepAbove ? TRUE : FALSE);
    if (m_pParent) gtk_window_set_transient_for(w, m_pParent);
    gtk_widget_show(m_pWindow);
    gtk_window_present(w);
    return 1;
}

int CWindow::Show()
{
    // OnInit runs on each Show, also when the window was created earlier.
    if (!Create(m_i4Index, m_pParent) || !OnInit()) return 0;
    gtk_widget_show(m_pWindow);
    return 1;
}

// 0 lets the close request go on to destroy the window; a derived window returns nonzero to keep
// it.
int CWindow::DoDelete() { return 0; }

// Serves both ways of closing: called directly it destroys the window, and called from OnDestroy
// it clears up after GTK has begun to.
int CWindow::DoDestroy()
{
    // No tick reaches a window whose widgets are gone.
    if (m_u4Timer) g_source_remove(m_u4Timer);
    m_u4Timer = 0;
    GtkWidget* window = m_pWindow;
    // Cleared before gtk_widget_destroy, which emits the destroy signal during the call: OnDestroy
    // then finds NULL and does not come back in here.
    m_pWindow = nullptr;
    if (m_pBuilder) {
        // The window outlives the builder, because GTK itself holds a toplevel until it is
        // destroyed.
        g_object_unref(m_pBuilder);
        m_pBuilder = nullptr;
    }
    if (window) gtk_widget_destroy(window);
    // Ends the innermost loop; gtk_main_quit may not be called when none is running.
    if (gtk_main_level() > 0) gtk_main_quit();
    return 1;
}

// Called on each tick; 1 keeps the timer going, 0 ends it.
int CWindow::DoTimer() { return 1; }

gboolean CWindow::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self)
{
    // TRUE stops GTK's default answer to the request, which is to destroy the window.
    return static_cast<CWindow*>(self)->DoDelete() ? TRUE : FALSE;
}

void CWindow::OnDestroy(GtkWidget*, gpointer self)
{
    auto* w = static_cast<CWindow*>(self);
    // A window pointer still set means that GTK began the destruction, not DoDestroy.
    if (w->m_pWindow) w->DoDestroy();
}

// Stands between GLib and the caller's callback so that m_u4Timer is cleared when the callback
// ends the timer. The object must outlive the callback, since it is written to afterwards.
gboolean CWindow::OnTimer(gpointer self)
{
    auto* w = static_cast<CWindow*>(self);
    if (w->m_pfnTimer(w->m_pTimerData)) return TRUE;
    w->m_u4Timer = 0;  // the source is gone: nothing to remove later
    return FALSE;
}

gboolean CWindow::DoTimerTick(gpointer self) { return static_cast<CWindow*>(self)->DoTimer() ? TRUE : FALSE; }

// A window has one timer: a new one replaces the old, including the tick that Create set up, so
// DoTimer stops unless the new callback calls it. The callback runs with the GDK lock held and
// repeats while it returns TRUE.
int CWindow::SetTimer(GSourceFunc callback, guint ms, gpointer data)
{
    if (!callback) return 0;
    if (m_u4Timer) g_source_remove(m_u4Timer);
    m_pfnTimer = callback;
    m_pTimerData = data;
    m_u4Timer = gdk_threads_add_timeout(ms, OnTimer, this);
    return 1;
}

// Converts to the encoding of the current locale. out is changed only on success; a character the
// locale cannot express gives 0.
int CWindow::WcharToChar(const wchar_t* text, size_t length, std::string* out)
{
    if (!text || !out) return 0;
    // wcstombs reads up to a NUL: the text is taken up to `length` first.
    const std::wstring in(text, wcsnlen(text, length));
    // Four bytes for each wide character, the most UTF-8 needs, and one for the NUL: 3 characters
    // get 13 bytes.
    std::vector<char> buf(in.size() * 4 + 1);
    const size_t n = wcstombs(buf.data(), in.c_str(), buf.size());
    if (n == static_cast<size_t>(-1) || n >= buf.size()) return 0;
    out->assign(buf.data(), n);
    return 1;
}

// Gives NULL before Create and after DoDestroy, when there is no builder, so the setters below
// then return 0. The widget stays the builder's: the caller must not release it.
GtkWidget* CWindow::GetWidget(const char* id)
{
    if (!m_pBuilder || !id) return nullptr;
    GObject* o = gtk_builder_get_object(m_pBuilder, id);
    return o && GTK_IS_WIDGET(o) ? GTK_WIDGET(o) : nullptr;
}

// The pattern of the setters that follow: find the widget, check its type before the cast, then
// act. An id that names another kind of widget gives 0 and changes nothing.
int CWindow::SetLabelText(const char* id, const char* text)
{
    GtkWidget* w = GetWidget(id);
    if (!w || !text || !GTK_IS_LABEL(w)) return 0;
    gtk_label_set_text(GTK_LABEL(w), text);
    return 1;
}

int CWindow::SetFrameLabel(const char* id, const char* text)
{
    GtkWidget* w = GetWidget(id);
    if (!w || !text || !GTK_IS_FRAME(w)) return 0;
    gtk_frame_set_label(GTK_FRAME(w), text);
    return 1;
}

int CWindow::SetButtonLabel(const char* id, const char* text)
{
    GtkWidget* w = GetWidget(id);
    if (!w || !text || !GTK_IS_BUTTON(w)) return 0;
    gtk_button_set_label(GTK_BUTTON(w), text);
    return 1;
}

int CWindow::SetWidgetEnable(const char* id, EnBool enable)
{
    GtkWidget* w = GetWidget(id);
    if (!w) return 0;
    // Only the value 1 enables. EnBool is a plain number, and 2 would disable.
    gtk_widget_set_sensitive(w, enable == 1);
    return 1;
}

int CWindow::SetWidgetShow(const char* id, EnBool show)
{
    GtkWidget* w = GetWidget(id);
    if (!w) return 0;
    // As with enabling, only 1 shows; other values hide.
    if (show == 1)
        gtk_widget_show(w);
    else
        gtk_widget_hide(w);
    return 1;
}

// Replaces the whole text. length is in bytes, and -1 takes text up to its NUL.
int CWindow::SetTextData(const char* id, const char* text, int length)
{
    GtkWidget* w = GetWidget(id);
    if (!w || !text || !GTK_IS_TEXT_VIEW(w)) return 0;
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), text, length);
    return 1;
}

int CWindow::SetImageFromFile(const char* id, const char* file)
{
    GtkWidget* w = GetWidget(id);
    const std::string path = TmResPath(file);
    if (!w || path.empty() || !GTK_IS_IMAGE(w)) return 0;
    // A file that cannot be loaded still gives 1; GTK then draws its broken-image picture.
    gtk_image_set_from_file(GTK_IMAGE(w), path.c_str());
    return 1;
}

int CWindow::SetButtonImage(const char* id, const char* file)
{
    GtkWidget* w = GetWidget(id);
    const std::string path = TmResPath(file);
    if (!w || path.empty() || !GTK_IS_BUTTON(w)) return 0;
    // The new image has a floating reference, which the button takes over, so nothing is released
    // here.
    gtk_button_set_image(GTK_BUTTON(w), gtk_image_new_from_file(path.c_str()));
    return 1;
}

// family is a Pango font description such as "Sans Bold"; a size in it is overridden by points.
int CWindow::SetWidgetFont(const char* id, const char* family, u32 points, EnBool toChild)
{
    GtkWidget* w = GetWidget(id);
    if (!w || !family) return 0;
    PangoFontDescription* font = pango_font_description_from_string(family);
    if (!font) return 0;
    // Pango counts in 1024ths of a point: 9 points are 9216.
    pango_font_description_set_size(font, static_cast<gint>(points * PANGO_SCALE));
    GtkWidget* target = w;
    // A font set on a widget does not reach the widgets inside it, so for a button the label
    // within has to be the target. Without a single child the widget itself is used.
    if (toChild && GTK_IS_BIN(w) && gtk_bin_get_child(GTK_BIN(w))) target = gtk_bin_get_child(GTK_BIN(w));
    gtk_widget_modify_font(target, font);
    // GTK has made its own copy of the description.
    pango_font_description_free(font);
    return 1;
}

int CWindow::SetNoteBookPage(const char* id, int page)
{
    GtkWidget* w = GetWidget(id);
    if (!w || !GTK_IS_NOTEBOOK(w)) return 0;
    // A negative page selects the last one, and a number past the end changes nothing; both still
    // return 1.
    gtk_notebook_set_current_page(GTK_NOTEBOOK(w), page);
    return 1;
}

int CWindow::SetScrolledBarShow(const char* id, EnBool show)
{
    GtkWidget* w = GetWidget(id);
    if (!w || !GTK_IS_SCROLLED_WINDOW(w)) return 0;
    GtkScrolledWindow* s = GTK_SCROLLED_WINDOW(w);
    if (show == 1) {
        // Rows wrap to the width (CTreeView): only a vertical bar is needed.
        gtk_scrolled_window_set_policy(s, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    } else {
        gtk_scrolled_window_set_policy(s, GTK_POLICY_NEVER, GTK_POLICY_NEVER);
        // Back to the top left corner, or the view would stay where it was scrolled to with no bar
        // to move it.
        gtk_adjustment_set_value(gtk_scrolled_window_get_hadjustment(s), 0);
        gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(s), 0);
    }
    return 1;
}

// Each call adds a handler, so connecting the same one twice runs it twice per signal. data must
// live as long as the widget can emit.
int CWindow::SetEnvent(const char* id, const char* signal, GCallback handler, gpointer data)
{
    GtkWidget* w = GetWidget(id);
    if (!w || !signal || !handler) return 0;
    g_signal_connect(w, signal, handler, data);
    return 1;
}

// Sets a minimum, not a fixed size; -1 leaves that direction to the widget.
int CWindow::SetWidgetSize(const char* id, int width, int height)
{
    GtkWidget* w = GetWidget(id);
    if (!w) return 0;
    gtk_widget_set_size_request(w, width, height);
    return 1;
}

int CWindow::SetTitle(const char* text)
{
    if (!m_pWindow || !text) return 0;
    gtk_window_set_title(GTK_WINDOW(m_pWindow), text);
    return 1;
}

// Hiding keeps the widgets and the timer, so the window can be shown again as it was.
int CWindow::SetWindowShow(EnBool show)
{
    if (!m_pWindow) return 0;
    if (show == 1)
        gtk_widget_show(m_pWindow);
    else
        gtk_widget_hide(m_pWindow);
    return 1;
}

// Moves the window and raises it but does not change its size. The corner goes 245 pixels left of
// and 250 above the middle of the screen: at 1920 by 1080 that is 715, 290, which centres a window
// of 490 by 500.
int CWindow::SetWindowMaxSize()
{
    if (!m_pWindow) return 0;
    GdkScreen* screen = gtk_widget_get_screen(m_pWindow);
    gtk_window_move(GTK_WINDOW(m_pWindow), gdk_screen_get_width(screen) / 2 - 245,
                    gdk_screen_get_height(screen) / 2 - 250);
    gtk_window_present(GTK_WINDOW(m_pWindow));
    return 1;
}

int CWindow::SetWindoIcon(const char* file)
{
    const std::string path = TmResPath(file);
    if (!m_pWindow || path.empty()) return 0;
    // No error object is asked for; a picture that does not load just gives 0.
    return gtk_window_set_icon_from_file(GTK_WINDOW(m_pWindow), path.c_str(), nullptr) ? 1 : 0;
}

int CWindow::SetWindowSize(int width, int height)
{
    if (!m_pWindow) return 0;
    // The default size takes effect when the window is first shown.
    gtk_window_set_default_size(GTK_WINDOW(m_pWindow), width, height);
    return 1;
}

// Waits in a loop of its own until the user answers, so timers and other events still run
// meanwhile. kind is an index into the table of types, 0 to 4.
int CWindow::ShowMessage(int kind, const char* text, const char* title)
{
    static const GtkMessageType kTypes[] = {GTK_MESSAGE_INFO, GTK_MESSAGE_WARNING, GTK_MESSAGE_QUESTION,
                                            GTK_MESSAGE_ERROR, GTK_MESSAGE_OTHER};
    if (kind < 0 || kind > 4) return 0;
    GtkWidget* d = gtk_message_dialog_new(Gtk(), GTK_DIALOG_MODAL, kTypes[kind], GTK_BUTTONS_OK, "%s", "");
    // The text goes through "%s", so a percent sign in it is shown as it is.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", text ? text : "");
    gtk_window_set_title(GTK_WINDOW(d), title ? title : "");
    if (kind == 0) gtk_window_set_default_size(GTK_WINDOW(d), 300, 100);
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    return 1;
}

// ---- CTreeView ------------------------------------------------------------------

CTreeView::~CTreeView()
{
    // Gives back the cache's own references. Rows that show an icon hold theirs in the store.
    for (auto& it : m_icons)
        if (it.second) g_object_unref(it.second);
}

// Loads each picture once for each size. The cache keeps the reference, so callers must not
// release the result; a size of 0 or less means the picture's own size.
GdkPixbuf* CTreeView::Icon(const char* file, int size)
{
    const std::string path = TmResPath(file);
    if (path.empty()) return nullptr;
    // The size is part of the key, because the same file at 16 and at 32 pixels is two pictures.
    const std::string key = path + "#" + std::to_string(size);
    auto it = m_icons.find(key);
    if (it != m_icons.end()) return it->second;
    GdkPixbuf* pix = size > 0 ? gdk_pixbuf_new_from_file_at_size(path.c_str(), size, size, nullptr)
                              : gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    // A missing icon is not remembered: it may appear later.
    if (pix) m_icons[key] = pix;
    return pix;
}

// Attaches to a tree view and gives it a store of four columns: 0 icon, 1 text, 2 and 3 numbers.
// InsertItem fills them, and the selection getters read 1 and 2. Each call also appends a view
// column, so one call per view is enough.
int CTreeView::Create(GtkBuilder* builder, const char* id)
{
    GObject* o = builder && id ? gtk_builder_get_object(builder, id) : nullptr;
    if (!o || !GTK_IS_TREE_VIEW(o)) return 0;
    m_pView = GTK_TREE_VIEW(o);
    m_bTree = true;
    GtkTreeStore* store = gtk_tree_store_new(4, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_UINT, G_TYPE_UINT);
    gtk_tree_view_set_model(m_pView, GTK_TREE_MODEL(store));
    // The view holds its own reference now, and the store goes when the view lets go of it.
    g_object_unref(store);
    GtkTreeViewColumn* column = gtk_tree_view_column_new();
    GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
    gtk_tree_view_column_pack_start(column, icon, FALSE);
    gtk_tree_view_column_add_attribute(column, icon, "pixbuf", 0);
    GtkCellRenderer* text = gtk_cell_renderer_text_new();
    // Long names (a certificate's common name and dates) wrap within the
    // tree rather than widen it: nothing is cut and no row reaches past the
    // visible part.
    g_object_set(text, "wrap-mode", PANGO_WRAP_WORD_CHAR, "wrap-width", kTreeWrapWidth, nullptr);
    gtk_tree_view_column_pack_start(column, text, TRUE);
    gtk_tree_view_column_add_attribute(column, text, "text", 1);
    gtk_tree_view_append_column(m_pView, column);
    return 1;
}

// The flat form, with columns 0 icon, 1 key and 2 value. Column 2 is text here, so
// GetSelectedItemId, which reads it as a number, belongs to the tree form only.
int CTreeView::CreatKVTable(GtkBuilder* builder, const char* id)
{
    GObject* o = builder && id ? gtk_builder_get_object(builder, id) : nullptr;
    if (!o || !GTK_IS_TREE_VIEW(o)) return 0;
    m_pView = GTK_TREE_VIEW(o);
    m_bTree = false;
    GtkListStore* store = gtk_list_store_new(3, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING);
    gtk_tree_view_set_model(m_pView, GTK_TREE_MODEL(store));
    g_object_unref(store);
    GtkTreeViewColumn* column = gtk_tree_view_column_new();
    gtk_tree_view_column_set_min_width(column, 16);
    GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
    gtk_cell_renderer_set_fixed_size(icon, 16, 16);
    gtk_tree_view_column_pack_start(column, icon, FALSE);
    gtk_tree_view_column_add_attribute(column, icon, "pixbuf", 0);
    GtkCellRenderer* key = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(column, key, TRUE);
    gtk_tree_view_column_add_attribute(column, key, "text", 1);
    GtkCellRenderer* value = gtk_cell_renderer_text_new();
    // Long values are cut with an ellipsis, unlike the wrapped rows of the tree form.
    g_object_set(value, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    gtk_tree_view_column_pack_start(column, value, TRUE);
    gtk_tree_view_column_add_attribute(column, value, "text", 2);
    gtk_tree_view_append_column(m_pView, column);
    return 1;
}

// A NULL parent adds a top-level row. out receives the new row and can be the parent of further
// calls.
int CTreeView::InsertItem(GtkTreeIter* parent, GtkTreeIter* out, const char* icon, const char* text, u32 value2,
                          u32 value3)
{
    if (!m_pView || !m_bTree || !out) return 0;
    GdkPixbuf* pix = Icon(icon, 16);
    // Tested before the append, so a missing icon leaves no empty row behind.
    if (!pix) return 0;
    GtkTreeStore* store = GTK_TREE_STORE(Model());
    gtk_tree_store_append(store, out, parent);
    gtk_tree_store_set(store, out, 0, pix, 1, text ? text : "", 2, value2, 3, value3, -1);
    // Makes a new child visible at once, but also reopens rows the user had closed.
    gtk_tree_view_expand_all(m_pView);
    return 1;
}

// The parent is unused, since a list has no levels; rows go to the end.
int CTreeView::InsertItemKV(GtkTreeIter*, GtkTreeIter* out, const char* icon, const char* key, const char* value)
{
    if (!m_pView || m_bTree || !out) return 0;
    GdkPixbuf* pix = Icon(icon, 16);
    if (!pix) return 0;
    GtkListStore* store = GTK_LIST_STORE(Model());
    gtk_list_store_append(store, out);
    gtk_list_store_set(store, out, 0, pix, 1, key ? key : "", 2, value ? value : "", -1);
    return 1;
}

// Clearing can change the selection, so a handler set by SetSelectedChangeEnvent may run during
// this call and find no row selected.
int CTreeView::DeleteAllItems()
{
    GtkTreeModel* m = Model();
    if (!m) return 0;
    if (GTK_IS_TREE_STORE(m))
        gtk_tree_store_clear(GTK_TREE_STORE(m));
    else
        gtk_list_store_clear(GTK_LIST_STORE(m));
    return 1;
}

// Gives 0 when no row is selected. GTK allows this query only where at most one row can be
// selected.
int CTreeView::GetSelectedIter(GtkTreeIter* out)
{
    if (!m_pView || !out) return 0;
    GtkTreeModel* m = nullptr;
    return gtk_tree_selection_get_selected(gtk_tree_view_get_selection(m_pView), &m, out) ? 1 : 0;
}

int CTreeView::GetSelectedItemId(u32* out)
{
    GtkTreeIter it;
    return GetSelectedIter(&it) ? GetIntegerData(&it, 2, out) : 0;
}

int CTreeView::GetSelectedItemText(char* buf, u32 size)
{
    GtkTreeIter it;
    return GetSelectedIter(&it) ? GetTextData(&it, 1, buf, size) : 0;
}

// The column must hold text. A buffer that is too small gives 0 and is left untouched: "abc" needs
// a size of 4. An empty cell gives "".
int CTreeView::GetTextData(GtkTreeIter* iter, int column, char* buf, u32 size)
{
    GtkTreeModel* m = Model();
    if (!m || !iter || !buf) return 0;
    gchar* text = nullptr;
    gtk_tree_model_get(m, iter, column, &text, -1);
    const size_t n = text ? strlen(text) : 0;
    const int ok = n + 1 <= size ? 1 : 0;
    if (ok) memcpy(buf, text ? text : "", n + 1);
    // gtk_tree_model_get made a copy, which is freed on both outcomes.
    g_free(text);
    return ok;
}

// The column must hold an unsigned number, which means 2 or 3 of the tree form.
int CTreeView::GetIntegerData(GtkTreeIter* iter, int column, u32* out)
{
    GtkTreeModel* m = Model();
    if (!m || !iter || !out) return 0;
    guint v = 0;
    gtk_tree_model_get(m, iter, column, &v, -1);
    *out = v;
    return 1;
}

int CTreeView::GetFirstIter(GtkTreeIter* out)
{
    GtkTreeModel* m = Model();
    return m && out && gtk_tree_model_get_iter_first(m, out) ? 1 : 0;
}

// Moves iter to the next row on the same level. After the last one it returns 0 and iter can no
// longer be used; GetChildernIter is the way down.
int CTreeView::GetNextIter(GtkTreeIter* iter)
{
    GtkTreeModel* m = Model();
    return m && iter && gtk_tree_model_iter_next(m, iter) ? 1 : 0;
}

// With a NULL parent this gives the first top-level row.
int CTreeView::GetChildernIter(GtkTreeIter* parent, GtkTreeIter* out)
{
    GtkTreeModel* m = Model();
    return m && out && gtk_tree_model_iter_children(m, out, parent) ? 1 : 0;
}

// A top-level row has no parent and gives 0.
int CTreeView::GetParentIter(GtkTreeIter* child, GtkTreeIter* out)
{
    GtkTreeModel* m = Model();
    return m && child && out && gtk_tree_model_iter_parent(m, out, child) ? 1 : 0;
}

// Selecting runs the change handlers as a user's click would. It does not scroll;
// SetScrollToSelectPath does that afterwards.
int CTreeView::SetSelectedItem(GtkTreeIter* iter)
{
    GtkTreeModel* m = Model();
    if (!m || !iter) return 0;
    GtkTreePath* path = gtk_tree_model_get_path(m, iter);
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(m_pView), path);
    gtk_tree_path_free(path);
    return 1;
}

int CTreeView::SetScrollToSelectPath()
{
    GtkTreeIter it;
    if (!GetSelectedIter(&it)) return 0;
    GtkTreePath* path = gtk_tree_model_get_path(Model(), &it);
    // FALSE asks for the smallest movement that shows the row, and the two alignment values are
    // then ignored.
    gtk_tree_view_scroll_to_cell(m_pView, path, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(path);
    return 1;
}

// Scrolls back to the top left and leaves the selection alone.
int CTreeView::RestScrollBar()
{
    if (!m_pView) return 0;
    gtk_tree_view_scroll_to_point(m_pView, 1, 1);
    return 1;
}

int CTreeView::SetEvent(const char* signal, GCallback handler, gpointer data)
{
    if (!m_pView || !signal || !handler) return 0;
    g_signal_connect(m_pView, signal, handler, data);
    return 1;
}

// The changed signal comes from the view's selection object, not from the view, so SetEvent cannot
// connect it.
int CTreeView::SetSelectedChangeEnvent(GCallback handler, gpointer data)
{
    if (!m_pView || !handler) return 0;
    g_signal_connect(gtk_tree_view_get_selection(m_pView), "changed", handler, data);
    return 1;
}

// Works on a plain view, so a signal handler can pass the one it was given. No selection gives 0,
// just like a row with children.
int CTreeView::SelectedRowIsLeaf(GtkTreeView* view)
{
    GtkTreeModel* m = nullptr;
    GtkTreeIter it;
    if (!view || !gtk_tree_selection_get_selected(gtk_tree_view_get_selection(view), &m, &it)) return 0;
    return gtk_tree_model_iter_has_child(m, &it) ? 0 : 1;
}

int CTreeView::ExpandOrCollapseSelectedRow(GtkTreeView* view)
{
    GtkTreeModel* m = nullptr;
    GtkTreeIter it;
    if (!view || !gtk_tree_selection_get_selected(gtk_tree_view_get_selection(view), &m, &it)) return 0;
    GtkTreePath* path = gtk_tree_model_get_path(m, &it);
    if (gtk_tree_view_row_expanded(view, path))
        gtk_tree_view_collapse_row(view, path);
    else
        gtk_tree_view_expand_row(view, path, FALSE);
    gtk_tree_path_free(path);
    return 1;
}

// ---- CComboBox ------------------------------------------------------------------

int CComboBox::Create(GtkBuilder* builder, const char* id)
{
    GObject* o = builder && id ? gtk_builder_get_object(builder, id) : nullptr;
    if (!o || !GTK_IS_COMBO_BOX(o)) return 0;
    m_pCombo = GTK_COMBO_BOX(o);
    GtkListStore* store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_UINT);
    gtk_combo_box_set_model(m_pCombo, GTK_TREE_MODEL(store));
    g_object_unref(store);
    GtkCellLayout* layout = GTK_CELL_LAYOUT(m_pCombo);
    // Removes renderers the description may have put in, or the text could be drawn twice.
    gtk_cell_layout_clear(layout);
    m_pText = gtk_cell_renderer_text_new();
    // Black on white in every state: a highlighted row of the open list
    // would otherwise draw its text in the highlight's white.
    g_object_set(m_pText, "cell-background", "White", "foreground", "Black", nullptr);
    gtk_cell_layout_pack_start(layout, m_pText, TRUE);
    gtk_cell_layout_add_attribute(layout, m_pText, "text", 0);
    // Needs m_pText, so it comes last; its result is the result of Create.
    return SetFont("Sans", 9);
}

int CComboBox::InsertItem(const char* text, u32 id)
{
    if (!m_pCombo) return 0;
    GtkListStore* store = GTK_LIST_STORE(gtk_combo_box_get_model(m_pCombo));
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, 0, text ? text : "", 1, id, -1);
    // Each insert selects the first row again, so SetSelectItem has to come after the last insert.
    gtk_combo_box_set_active(m_pCombo, 0);
    return 1;
}

int CComboBox::GetSelectedItemId(u32* out)
{
    GtkTreeIter it;
    // With no active row the call gives 0 and leaves out as it was.
    if (!m_pCombo || !out || !gtk_combo_box_get_active_iter(m_pCombo, &it)) return 0;
    guint id = 0;
    gtk_tree_model_get(gtk_combo_box_get_model(m_pCombo), &it, 1, &id, -1);
    *out = id;
    return 1;
}

// Selects the first row with this id. When none has it, the selection stays and the call gives 0.
int CComboBox::SetSelectItem(u32 id)
{
    if (!m_pCombo) return 0;
    GtkTreeModel* m = gtk_combo_box_get_model(m_pCombo);
    GtkTreeIter it;
    for (bool more = gtk_tree_model_get_iter_first(m, &it); more; more = gtk_tree_model_iter_next(m, &it)) {
        guint rowId = 0;
        gtk_tree_model_get(m, &it, 1, &rowId, -1);
        if (rowId == id) {
            gtk_combo_box_set_active_iter(m_pCombo, &it);
            return 1;
        }
    }
    return 0;
}

// Set on the renderer, which draws the rows, so it applies to all of them. Sizes are in Pango
// units, as in SetWidgetFont.
int CComboBox::SetFont(const char* family, u32 points)
{
    if (!m_pText || !family) return 0;
    PangoFontDescription* font = pango_font_description_from_string(family);
    if (!font) return 0;
    pango_font_description_set_size(font, static_cast<gint>(points * PANGO_SCALE));
    g_object_set(m_pText, "font-desc", font, nullptr);
    pango_font_description_free(font);
    return 1;
}

// The handler also runs when code changes the selection, as InsertItem and SetSelectItem do;
// connect it after filling the list to avoid that.
int CComboBox::SetChangeEnvent(GCallback handler, gpointer data)
{
    if (!m_pCombo || !handler) return 0;
    g_signal_connect(m_pCombo, "changed", handler, data);
    return 1;
}

// ---- CToolTips ------------------------------------------------------------------

CToolTips::CToolTips() : m_pTips(gtk_tooltips_new())
{
    // The new object has a floating reference; sinking makes it ours, and the destructor gives it
    // back.
    g_object_ref_sink(m_pTips);
    gtk_tooltips_set_delay(m_pTips, 100);
}

CToolTips::~CToolTips() { g_object_unref(m_pTips); }

int CToolTips::SetTip(GtkBuilder* builder, const char* id, const char* text)
{
    GObject* o = builder && id ? gtk_builder_get_object(builder, id) : nullptr;
    if (!o || !GTK_IS_WIDGET(o) || !text) return 0;
    gtk_tooltips_set_tip(m_pTips, GTK_WIDGET(o), text, nullptr);
    return 1;
}

// ---- CTrayIcon ------------------------------------------------------------------

CTrayIcon::~CTrayIcon()
{
    if (m_pIcon) g_object_unref(m_pIcon);
    if (m_pMenu) gtk_widget_destroy(GTK_WIDGET(m_pMenu));
}

// A second call keeps the first icon and ignores the file name. The menu is made here too, so
// AddMenuItem gives 0 before this.
int CTrayIcon::Creat(const char* iconFile)
{
    if (m_pIcon) return 1;
    const std::string path = TmResPath(iconFile);
    if (path.empty()) return 0;
    m_pIcon = gtk_status_icon_new_from_file(path.c_str());
    m_pMenu = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(m_pMenu);  // a menu has no parent: this object keeps it
    return m_pIcon ? 1 : 0;
}

int CTrayIcon::AddMenuItem(const char* text, GCallback handler, gpointer data)
{
    if (!m_pMenu || !text) return 0;
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    if (handler) g_signal_connect(item, "activate", handler, data);
    // Prepending means the item added last is on top: adding A and then B shows B, A.
    gtk_menu_shell_prepend(GTK_MENU_SHELL(m_pMenu), item);
    // New menu items are hidden until shown, and popping up the menu does not show them.
    gtk_widget_show(item);
    // Connected once, with the first item, however many follow; an icon without items therefore
    // opens no menu.
    if (!m_bPopupConnected) {
        g_signal_connect(m_pIcon, "popup-menu", G_CALLBACK(OnPopupMenu), this);
        m_bPopupConnected = true;
    }
    return 1;
}

void CTrayIcon::OnPopupMenu(GtkStatusIcon* icon, guint button, guint time, gpointer self)
{
    // Beside the icon when a tray shows it; else where the pointer is (an
    // icon no tray took in has no place to put the menu by).
    const GtkMenuPositionFunc at = gtk_status_icon_is_embedded(icon) ? gtk_status_icon_position_menu : nullptr;
    // icon is the data that gtk_status_icon_position_menu expects. button and time come from the
    // signal, so that GTK can match the menu to the click that opened it.
    gtk_menu_popup(static_cast<CTrayIcon*>(self)->m_pMenu, nullptr, nullptr, at, icon, button, time);
}

int CTrayIcon::SetTip(const char* text)
{
    if (!m_pIcon || !text) return 0;
    gtk_status_icon_set_tooltip_text(m_pIcon, text);
    return 1;
}

int CTrayIcon::SetEnvent(const char* signal, GCallback handler, gpointer data)
{
    if (!m_pIcon || !signal || !handler) return 0;
    g_signal_connect(m_pIcon, signal, handler, data);
    return 1;
}
