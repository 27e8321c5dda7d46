// The library's side of the link to tokenui: a global UI proxy selected by
// type, the inter-process implementation behind it, and the management
// client that starts tokenui on demand, keeps the main channel to it, opens
// one UI session per calling thread and exchanges request records with the
// payload enciphered.  The request builders reach it through the UiProxy*
// entry points.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/QvCommunication.h"
#include "common/QvTypes.h"
#include "slot/ui/QvUiRecords.h"

class IUI {
public:
    virtual bool UiRequest(tagBlkUiParam* record) = 0;
    virtual bool UiOpen(tagBlkUiParam* record) = 0;
    virtual bool UiRequestOpened(tagBlkUiParam* record) = 0;
    virtual bool UiGetStatus(tagBlkUiParam* record, u32 waitMs) = 0;
    virtual bool UiUpdate(tagBlkUiParam* record) = 0;
    virtual bool UiTerminate(tagBlkUiParam* record) = 0;
    virtual ~IUI() = default;
};

// Builds without a UI: every operation fails.
class CUIInnerDll : public IUI {
public:
    bool UiRequest(tagBlkUiParam*) override { return false; }
    bool UiOpen(tagBlkUiParam*) override { return false; }
    bool UiRequestOpened(tagBlkUiParam*) override { return false; }
    bool UiGetStatus(tagBlkUiParam*, u32) override { return false; }
    bool UiUpdate(tagBlkUiParam*) override { return false; }
    bool UiTerminate(tagBlkUiParam*) override { return false; }
};
class CUIOuterDll : public CUIInnerDll {};

class CUIManagementClient {
public:
    CUIManagementClient() = default;
    virtual ~CUIManagementClient();
    CUIManagementClient(const CUIManagementClient&) = delete;
    CUIManagementClient& operator=(const CUIManagementClient&) = delete;

    bool Init(const char* name, const void* reserved);
    bool StartUI();
    bool ConnectMain();
    bool ConnectMainRetry(u32 tries);
    bool DisconnectMain();
    bool MainRequest(BlkUiSessionMsgTag* message);
    bool StartSession(u32 id);
    bool CheckSession(u32 id);
    bool FinishSession(u32 id);
    bool SendBlock(u32 id, tagBlkUiParam* record);
    bool EncryptPayload(tagBlkUiParam* record);
    bool DecryptPayload(tagBlkUiParam* record);
    bool Ping();
    bool Lock();
    bool Unlock();

    bool UiRequest(tagBlkUiParam* record);
    bool UiOpen(tagBlkUiParam* record);
    bool UiRequestOpened(tagBlkUiParam* record);
    bool UiGetStatus(tagBlkUiParam* record, u32 waitMs);
    bool UiUpdate(tagBlkUiParam* record);
    bool UiTerminate(tagBlkUiParam* record);

    // Built at the first call: "" when the name does not fit.
    const char* MainChannelName();
    const char* ProgramPath() const { return programPath_; }

private:
    bool EnsureSession(u32 id);
    // After StartUI: ConnectMain tried every few tens of milliseconds, for
    // the start wait ("tokenui.start_wait_ms", by default as long as
    // ConnectMainRetry(10) would try).
    bool AwaitMain();
    bool FindSession(u32 id, QvCommHandle* h);
    void DropSession(u32 id, QvCommHandle h);
    // Notes the tokenui that answered on the main channel.
    void NoteServer(u32 pid);
    // When the tokenui that last answered has ended, forgets the main channel
    // and every session without probing them: a probe of a dead channel
    // waits its whole heartbeat time.
    void ForgetEndedServer();

    std::string tableName_;  // as given to Init
    std::string display_;    // "@" and the caller's display at Init, or ""
    std::mutex nameLock_;    // building mainName_
    char mainName_[256] = {};  // "" until first needed
    char programPath_[260] = {};
    u32 startWaitMs_ = 0;  // AwaitMain's bound, from the settings at Init
    std::map<u32, QvCommHandle> sessions_;
    std::recursive_mutex lock_;
    std::recursive_mutex mainLock_;  // the main channel handle
    std::mutex startLock_;  // one launch decision at a time in this process
    u8 initialised_ = 0;
    QvCommHandle main_ = nullptr;
    u32 serverPid_ = 0;     // tokenui's process id from the last main-channel answer, 0 none
    u64 serverStart_ = 0;   // and its start time, so that a reused pid is not taken for it
};

class CUIInterProcess : public IUI {
public:
    ~CUIInterProcess() override { Release(); }
    bool Init(const char* name, const void* reserved);
    bool Release();
    bool UiRequest(tagBlkUiParam* record) override;
    bool UiOpen(tagBlkUiParam* record) override;
    bool UiRequestOpened(tagBlkUiParam* record) override;
    bool UiGetStatus(tagBlkUiParam* record, u32 waitMs) override;
    bool UiUpdate(tagBlkUiParam* record) override;
    bool UiTerminate(tagBlkUiParam* record) override;
    CUIManagementClient* Client() { return client_; }

private:
    CUIManagementClient* client_ = nullptr;
    u8 ready_ = 0;
    char name_[256] = {};
};

// The proxy's types: none, the two in-process builds, and (any other value)
// the inter-process link to tokenui.
enum : u32 { kUiProxyNone = 0, kUiProxyInner = 1, kUiProxyOuter = 2, kUiProxyInterProcess = 3 };

class CUIProxy : public IUI {
public:
    CUIProxy() = default;
    // A proxy brought up at once (Init's result is not kept: an
    // inter-process proxy whose client could not start fails each request).
    CUIProxy(u32 type, const char* name, const void* reserved) { Init(type, name, reserved); }
    u32 Init(u32 type, const char* name, const void* reserved);
    void Reset();
    bool UiRequest(tagBlkUiParam* record) override;
    bool UiOpen(tagBlkUiParam* record) override;
    bool UiRequestOpened(tagBlkUiParam* record) override;
    bool UiGetStatus(tagBlkUiParam* record, u32 waitMs) override;
    bool UiUpdate(tagBlkUiParam* record) override;
    bool UiTerminate(tagBlkUiParam* record) override;
    CUIInterProcess* InterProcess() { return &interProcess_; }

private:
    u32 type_ = 0;
    IUI* current_ = nullptr;
    CUIInnerDll inner_;
    CUIOuterDll outer_;
    CUIInterProcess interProcess_;
};

// ---- plain entry points over the global proxy ------------------------------------------------
u32 UiProxyCreate(u32 tableId, const void* reserved);
u32 UiProxyDestroy();
// In a child of fork: the proxy and its channels to tokenui are the
// parent's (its sessions are keyed by the parent's threads); they are left
// behind without a word to tokenui, and the next UiProxyCreate starts anew.
void UiProxyForgetAfterFork();
u32 UiProxyOpen(tagBlkUiParam* record);
u32 UiProxyRequest(tagBlkUiParam* record);
u32 UiProxyGetStatus(tagBlkUiParam* record, u32 waitMs);
u32 UiProxyUpdate(tagBlkUiParam* record);
u32 UiProxyTerminate(tagBlkUiParam* record);
typedef u32 (*UiProxyRunProc)(void* parameters);
u32 UiProxyRun(tagBlkUiParam* record, UiProxyRunProc procedure, void* parameters, u32* result);

// The global proxy's client (null without one): for tests and diagnostics.
CUIManagementClient* UiProxyClient();

// Helpers shared with tokenui's side and the tests.
// The main channel name: the table id in upper-case hex and the login name
// of the real user (its number when it has no entry), then "@" and the
// caller's DISPLAY when one is set (characters other than letters, digits
// and ":._-" as "_"), so that each display has a tokenui of its own; false
// if it does not fit size.
bool UiMainChannelName(const char* tableName, char* out, u32 size);
// Whether the caller has a display a dialog can appear on: DISPLAY set.
// tokenui draws through Xlib, so a session with only WAYLAND_DISPLAY has
// none it can open.  Without one no dialog is asked for and tokenui is
// never started: every request fails at once.
bool UiCallerHasDisplay();
// A socket a display takes its clients on.
struct UiDisplaySocket {
    enum Kind : u8 { kAbstract, kPath, kTcp };
    Kind kind;
    std::string where;  // a socket path (an abstract name without its leading NUL), or a host
    u16 port;           // kTcp
    u16 number;         // the display number, which picks the X cookie (0 for a socket path)
};
// Where the X display named by DISPLAY takes connections, in the order Xlib
// tries them: ":N" and "unix:N" are the abstract socket "/tmp/.X11-unix/XN"
// (the file of that name only when nothing is bound at the abstract one);
// "host:N" is TCP port 6000 + N; a screen after a dot changes nothing; a
// value beginning with "/" is a socket path.  Empty when the value names
// nothing this can reach.
std::vector<UiDisplaySocket> UiDisplaySockets(const char* display);
// Whether an X server takes a client on the caller's display within
// waitMs: the socket Xlib would take is sent an X connection set-up (with
// the cookie Xlib would send, from XAUTHORITY or ~/.Xauthority), and only a
// "success" answer counts.  A server that refuses the set-up ("failed": a
// stale or missing cookie) or asks for more authentication, a socket that
// takes the connection and says nothing, and anything else, do not.  No
// shell, no display library.
// Each display is tried at most once per process: the answer is kept while
// DISPLAY, XAUTHORITY and HOME keep their values.
bool UiDisplayAnswers(u32 waitMs);
// Whether the configured tokenui could be started at all: an absolute path
// naming an executable regular file.
bool UiProgramRunnable();
// The start time of a live (not zombie) process of this user, 0 when there
// is none.
u64 UiProcessStartTime(u32 pid);
// The configured tokenui program ("tokenui.path"; an absolute path).
std::string UiProgramPath();
// True when a process of this user runs the program for the main channel
// (an exact match of its arguments in /proc).
bool UiIsServerRunning(const char* mainName);
// Thread id that keys UI sessions: the kernel's id of the calling thread.
u32 UiCurrentThreadId();
// The pauses the management client makes while it looks for tokenui (the
// steps of the start wait, the retries after it) and while a display's
// queue is full (UiDisplayAnswers): Sleep, unless a test installed another
// to learn which pauses were asked for, or what holds meanwhile
// (ScopedOverride; null puts Sleep back, the replaced one is returned).  A
// replacement must still pause: the waits are measured on the clock.
typedef void (*UiPauseProc)(u32 ms);
UiPauseProc UiClientPauseInstall(UiPauseProc proc);
