// tokenui: the dialogs the token library shows.  The library starts it as
// "tokenui <main channel> --sync"; it serves that channel until the channel
// is lost for good, its display closes or it is asked to end (SIGTERM,
// SIGINT), and ends at once when it cannot open its display in time.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/LinuxGlobalApi.h"
#include "common/QvSettings.h"
#include "common/UnixIpc.h"
#include "crypto/QvCommonLib.h"
#include "tokenui/GUIBase.h"
#include "tokenui/LsanGtk.h"
#include "tokenui/UiServer.h"

namespace {

// How often the main channel is probed, and made again when its objects
// were lost ("tokenui.keep_alive_ms"): a minute unless the settings say
// otherwise, never so often that the probes themselves cost, nor so seldom
// that a lost channel stays lost for long.
constexpr u32 kKeepAliveDefaultMs = 60000;
constexpr u32 kKeepAliveMinMs = 100;
constexpr u32 kKeepAliveMaxMs = 600000;
u32 KeepAliveEveryMs()
{
    const u32 ms = QvSettingU32("tokenui.keep_alive_ms", kKeepAliveDefaultMs);
    return std::min(std::max(ms, kKeepAliveMinMs), kKeepAliveMaxMs);
}

constexpr size_t kNameMax = 127;
constexpr int kDisplayWatchMs = 100;

CUiServer* g_server = nullptr;
volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int)
{
    g_stop = 1;
    if (g_server) g_server->Stop();
}

// The channel name becomes the name of files in the IPC directory.
bool NameIsSafe(const char* name)
{
    const size_t n = strlen(name);
    if (n == 0 || n > kNameMax) return false;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || static_cast<unsigned char>(*p) < ' ') return false;
    return true;
}

// Loads the fonts and the toolkit's styles the dialogs use, so that the
// first dialog of a freshly started tokenui does not pay for them while
// its caller waits.  Runs while the caller still waits to reach us.
void WarmUp()
{
    gdk_threads_enter();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* box = gtk_vbox_new(FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    PangoFontDescription* font = pango_font_description_from_string("Sans 9");
    // Latin, Simplified and Traditional Chinese: each may come from a font of its own.
    for (const char* text : {"PIN OK Cancel", "\xe9\xaa\x8c\xe8\xaf\x81", "\xe9\xa9\x97\xe8\xad\x89"}) {
        GtkWidget* label = gtk_label_new(text);
        gtk_widget_modify_font(label, font);
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(box), gtk_entry_new(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_button_new_with_label("OK"), FALSE, FALSE, 0);
    pango_font_description_free(font);
    gtk_widget_realize(window);
    GtkRequisition size;
    gtk_widget_size_request(window, &size);
    gtk_widget_destroy(window);
    gdk_threads_leave();
}

// Whether the X server has closed the connection on fd.  Only peeks: what
// it sent stays for the toolkit to read.
bool DisplayClosed(int fd, short revents)
{
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTSOCK);
}

// tokenui belongs to one display: when the session there ends or its X
// server stops, it ends as well, so that the next caller starts a tokenui
// that can show its dialog instead of reaching one that cannot.  Between
// dialogs nobody reads the connection, so the events that arrive then are
// handled here.
void WatchDisplay(int fd, CUiServer* server)
{
    while (!g_stop) {
        pollfd p = {fd, POLLIN, 0};
        const int n = poll(&p, 1, kDisplayWatchMs);
        if (n <= 0) continue;
        if (DisplayClosed(fd, p.revents)) {
            fprintf(stderr, "tokenui: the display closed the connection; ending\n");
            g_stop = 1;
            server->Stop();
            return;
        }
        if (g_mutex_trylock(&GUIBase::s_GuiMutex)) {
            gdk_threads_enter();
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            gdk_threads_leave();
            g_mutex_unlock(&GUIBase::s_GuiMutex);
        } else {
            Sleep(kDisplayWatchMs);  // a dialog's main loop reads them
        }
    }
}

// Xlib waits for the X server's answer to its connection without a bound.
// On a display that takes connections and never answers (any local user
// can hold such a socket) tokenui would wait for good, and every later
// caller, finding it running, would wait for it in vain.  Opening the
// display gets the time a caller waits for a tokenui it started; past it
// nobody waits for this one, and it ends so that the next caller starts
// another.
class DisplayOpenWatch {
public:
    explicit DisplayOpenWatch(u32 ms) : thread_([this, ms] { Watch(ms); }) {}
    ~DisplayOpenWatch()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            opened_ = true;
        }
        done_.notify_one();
        thread_.join();
    }
    DisplayOpenWatch(const DisplayOpenWatch&) = delete;
    DisplayOpenWatch& operator=(const DisplayOpenWatch&) = delete;

private:
    void Watch(u32 ms)
    {
        std::unique_lock<std::mutex> g(lock_);
        if (done_.wait_for(g, std::chrono::milliseconds(ms), [this] { return opened_; })) return;
        // The main thread may hold stdio's lock: a plain write.
        static const char kText[] = "tokenui: the display did not answer; ending\n";
        const ssize_t written = write(2, kText, sizeof kText - 1);
        (void)written;
        _exit(1);
    }

    std::mutex lock_;
    std::condition_variable done_;
    bool opened_ = false;
    std::thread thread_;  // last: it starts once the members above are made
};

}  // namespace

int main(int argc, char** argv)
{
    XInitThreads();
#if !GLIB_CHECK_VERSION(2, 32, 0)
    g_thread_init(nullptr);
#endif
    gdk_threads_init();
    bool opened;
    {
        DisplayOpenWatch watch(UiStartWaitMs());
        opened = gtk_init_check(&argc, &argv);
    }
    if (!opened) return 1;
    if (argc < 2 || argv[1] == nullptr || !NameIsSafe(argv[1])) return 0;
    if (QvCommonLibInit() != QV_OK) return 1;
    const std::string name = argv[1];

    // One tokenui per main channel, even when two callers start one at once.
    std::string dir;
    int lock = -1;
    if (UnixIpcDir(&dir) == QV_OK)
        lock = open((dir + "tokenui-" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
        QvCommonLibRelease();
        return 0;
    }

    CUiServer server(name.c_str());
    g_server = &server;
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    int rc = 0;
    if (g_stop == 0 && server.CreateMainSession() == QV_OK) {
        const u32 keepAliveMs = KeepAliveEveryMs();
        std::thread keepAlive([&server, keepAliveMs] {
            for (;;) {
                server.KeepAlivePass();
                for (u32 waited = 0; waited < keepAliveMs; waited += 100) {
                    if (g_stop) return;
                    Sleep(100);
                }
            }
        });
        WarmUp();
        const int xfd = ConnectionNumber(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()));
        std::thread watch(WatchDisplay, xfd, &server);
        server.ServerThreadEntry();
        g_stop = 1;
        keepAlive.join();
        watch.join();
        server.Disconnect();
    } else {
        rc = 1;
    }
    // Sessions end their dialogs and close their channels.
    server.Shutdown();
    g_server = nullptr;
    QvCommonLibRelease();
    close(lock);
    return rc;
}
