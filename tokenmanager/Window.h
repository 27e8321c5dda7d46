// The window layer of tokenmanager: CWindow, a top-level GTK window built
// from one of the seven built-in descriptions (GladeSet.h) with a white
// background, a 100 ms timer and overridable handlers for the close box,
// the destruction and the tick; CTreeView, the tree and key/value table
// wrapper; and the combo box, tooltip and tray icon wrappers, which no
// window of the tool uses.  Everything here runs on the GTK thread under
// the GDK lock.
#pragma once
#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

#include "common/QvTypes.h"

typedef u32 EnBool;

// The program's directory with its trailing "/" (filled once at start).
extern char g_szExePath[4096];
// Reads /proc/self/exe into buf and cuts it after the last "/"; -1 when the
// link cannot be read or fills the buffer.
int GetExePath(char* buf, int size);
// A file of the program's directory ("res/DEV.ico" -> "<dir>/res/DEV.ico");
// the name as it stands when the directory is unknown, "" when too long.
std::string TmResPath(const char* name);

class CWindow {
public:
    CWindow();
    CWindow(int index, GtkWindow* parent);
    virtual ~CWindow();
    CWindow(const CWindow&) = delete;
    CWindow& operator=(const CWindow&) = delete;

    virtual int Create(int index, GtkWindow* parent);
    virtual int OnInit();
    virtual int DoModal(EnBool keepAbove);
    virtual int Show();
    // The close box: non-zero keeps the window (the event is handled).
    virtual int DoDelete();
    virtual int DoDestroy();
    // Every 100 ms; 0 removes the timer.
    virtual int DoTimer();

    int SetLabelText(const char* id, const char* text);
    int SetFrameLabel(const char* id, const char* text);
    int SetButtonLabel(const char* id, const char* text);
    int SetWidgetEnable(const char* id, EnBool enable);
    int SetWidgetShow(const char* id, EnBool show);
    int SetTextData(const char* id, const char* text, int length);
    int SetImageFromFile(const char* id, const char* file);
    int SetButtonImage(const char* id, const char* file);
    int SetWidgetFont(const char* id, const char* family, u32 points, EnBool toChild);
    int SetNoteBookPage(const char* id, int page);
    int SetScrolledBarShow(const char* id, EnBool show);
    int SetEnvent(const char* id, const char* signal, GCallback handler, gpointer data);
    int SetWidgetSize(const char* id, int width, int height);
    GtkBuilder* GetBuilder() { return m_pBuilder; }
    GtkWidget* GetWidget(const char* id);

    int SetTitle(const char* text);
    // Shows or hides the window.  Only the GTK thread calls it here: other
    // threads ask for changes through flags the timers act on.
    int SetWindowShow(EnBool show);
    // Centres a 490x500 window on the screen and presents it.
    int SetWindowMaxSize();
    int SetWindoIcon(const char* file);
    // Replaces the window's timer (its DoTimer ticks) with callback(data)
    // every `ms`; a callback that returns FALSE ends the timer.
    int SetTimer(GSourceFunc callback, guint ms, gpointer data);
    int SetWindowSize(int width, int height);
    int ShowMessage(int kind, const char* text, const char* title);
    // The first `length` characters of text (up to a NUL) in the locale's
    // multibyte encoding; 0 when a character has no form there.
    static int WcharToChar(const wchar_t* text, size_t length, std::string* out);

    GtkWidget* WindowWidget() const { return m_pWindow; }
    GtkWindow* Gtk() const { return m_pWindow ? GTK_WINDOW(m_pWindow) : nullptr; }
    bool IsCreated() const { return m_u4Created != 0; }

protected:
    GtkWindow* m_pParent = nullptr;
    GtkBuilder* m_pBuilder = nullptr;
    u32 m_u4Created = 0;
    int m_i4Index = -1;
    guint m_u4Timer = 0;
    GtkWidget* m_pWindow = nullptr;

private:
    static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
    static void OnDestroy(GtkWidget*, gpointer self);
    static gboolean OnTimer(gpointer self);
    static gboolean DoTimerTick(gpointer self);

    GSourceFunc m_pfnTimer = nullptr;
    gpointer m_pTimerData = nullptr;
};

// A tree (icon, text, id, type) or a key/value table (icon, key, value) on
// a GtkTreeView of a description.
class CTreeView {
public:
    CTreeView() = default;
    ~CTreeView();
    CTreeView(const CTreeView&) = delete;
    CTreeView& operator=(const CTreeView&) = delete;

    int Create(GtkBuilder* builder, const char* id);
    int CreatKVTable(GtkBuilder* builder, const char* id);
    int InsertItem(GtkTreeIter* parent, GtkTreeIter* out, const char* icon, const char* text, u32 value2,
                   u32 value3);
    int InsertItemKV(GtkTreeIter* parent, GtkTreeIter* out, const char* icon, const char* key, const char* value);
    int DeleteAllItems();

    int GetSelectedIter(GtkTreeIter* out);
    int GetSelectedItemId(u32* out);
    int GetSelectedItemText(char* buf, u32 size);
    int GetTextData(GtkTreeIter* iter, int column, char* buf, u32 size);
    int GetIntegerData(GtkTreeIter* iter, int column, u32* out);
    int GetFirstIter(GtkTreeIter* out);
    int GetNextIter(GtkTreeIter* iter);
    int GetChildernIter(GtkTreeIter* parent, GtkTreeIter* out);
    int GetParentIter(GtkTreeIter* child, GtkTreeIter* out);

    int SetSelectedItem(GtkTreeIter* iter);
    int SetScrollToSelectPath();
    int RestScrollBar();
    int SetEvent(const char* signal, GCallback handler, gpointer data);
    int SetSelectedChangeEnvent(GCallback handler, gpointer data);

    static int SelectedRowIsLeaf(GtkTreeView* view);
    static int ExpandOrCollapseSelectedRow(GtkTreeView* view);

    GtkTreeView* View() const { return m_pView; }
    GtkTreeModel* Model() const { return m_pView ? gtk_tree_view_get_model(m_pView) : nullptr; }

private:
    GdkPixbuf* Icon(const char* file, int size);

    GtkTreeView* m_pView = nullptr;
    bool m_bTree = true;
    std::map<std::string, GdkPixbuf*> m_icons;
};

// A GtkComboBox of a description over a {text, id} list, drawn in "Sans"
// 9 points on white.
class CComboBox {
public:
    CComboBox() = default;
    CComboBox(const CComboBox&) = delete;
    CComboBox& operator=(const CComboBox&) = delete;

    int Create(GtkBuilder* builder, const char* id);
    // Appends a row and selects the first one.
    int InsertItem(const char* text, u32 id);
    int GetSelectedItemId(u32* out);
    // Selects the first row with that id.
    int SetSelectItem(u32 id);
    int SetFont(const char* family, u32 points);
    int SetChangeEnvent(GCallback handler, gpointer data);

    GtkComboBox* Combo() const { return m_pCombo; }

private:
    GtkComboBox* m_pCombo = nullptr;
    GtkCellRenderer* m_pText = nullptr;
};

// Tooltips for widgets of a description, as one group.  (GTK 2.24 shows
// them after the screen's own tooltip time-out: the group's delay is no
// longer used.)
class CToolTips {
public:
    CToolTips();
    ~CToolTips();
    CToolTips(const CToolTips&) = delete;
    CToolTips& operator=(const CToolTips&) = delete;

    int SetTip(GtkBuilder* builder, const char* id, const char* text);

private:
    GtkTooltips* m_pTips;
};

// A status icon with a menu that pops up on the icon's "popup-menu".
// Nothing exists until Creat.
class CTrayIcon {
public:
    CTrayIcon() = default;
    ~CTrayIcon();
    CTrayIcon(const CTrayIcon&) = delete;
    CTrayIcon& operator=(const CTrayIcon&) = delete;

    int Creat(const char* iconFile);
    // Puts an item at the top of the menu; handler(item, data) runs on
    // "activate".
    int AddMenuItem(const char* text, GCallback handler, gpointer data);
    int SetTip(const char* text);
    int SetEnvent(const char* signal, GCallback handler, gpointer data);

    GtkStatusIcon* Icon() const { return m_pIcon; }
    GtkMenu* Menu() const { return m_pMenu; }

private:
    static void OnPopupMenu(GtkStatusIcon* icon, guint button, guint time, gpointer self);

    GtkStatusIcon* m_pIcon = nullptr;
    GtkMenu* m_pMenu = nullptr;
    bool m_bPopupConnected = false;
};
