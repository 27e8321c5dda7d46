// uistub: a headless stand-in for tokenui.  Started by the library like the
// real program ("tokenui" <main channel> --sync), it serves the tokenui side
// of the UI protocol over the real channels and answers every request from a
// script instead of a dialog.
//
// Settings (the library's settings file):
//   uistub.script  file of rules, read again for every request; the first
//                  rule whose type matches answers:
//                    <type|*> [delay=MS] [times=N] [together=N] <action> [args]
//                  type: a request code such as 0x10001; "times=N" lets a
//                  rule answer N requests, after which the next matching
//                  rule answers; "together=N" holds each request the rule
//                  answers (outside dialog mode 1) until N of them wait at
//                  once, then answers them all, so that requests served
//                  one after another never get their answers (the counts
//                  start again whenever the script's text changes); actions:
//                    ok | cancel | notserved | status N | pin TEXT |
//                    pins FIRST SECOND | label LABEL [PIN] | echo |
//                    choose N | select TEXT (the rest of the line) |
//                    badlen | die |
//                    remote LENGTH PIN
//                  "echo" answers the PIN "pin<caller value>", "badlen" a PIN
//                  field whose length word overruns it, "die" kills the
//                  stand-in while the request waits, "remote" answers a remote
//                  unblock (0x1000B and 0x1000C are served only when a rule
//                  names them, as tokenui itself does not serve them).  A dialog-mode-1 request
//                  runs for the delay and then ends as the action says.
//   uistub.capture directory: every request record is stored there as it
//                  arrived (enciphered), named <type>-<n>.bin, and every
//                  main-channel message as main-<n>.bin
//   uistub.log     file: one line per session start "start <id> <channel>"
//   uistub.idle_ms exit after this long without sessions or requests (0: never;
//                  default 60000, so a stand-in a test left behind goes away);
//                  until its first caller came, at least a minute: the library
//                  that started it may connect only seconds later on a loaded
//                  machine
//
// SIGTERM ends it cleanly: every channel closed, so no named object stays.
//
// "uistub --probe <channel>" only tries to open a channel as a client: exit
// status 0 when connected, 3 when not (tests of who may reach a channel).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvCommunication.h"
#include "common/QvSettings.h"
#include "common/UnixIpc.h"
#include "crypto/QvSafeCommunication.h"
#include "crypto/QvSymm.h"
#include "slot/ui/QvUiRecords.h"

namespace {

constexpr u32 kDefaultIdleMs = 60000;
constexpr u32 kFirstCallerMs = 60000;

std::atomic<int> g_sessions{0};
std::atomic<bool> g_called{false};  // a session was asked for
// SIGTERM: every channel is closed before the stand-in ends, so none of
// their named objects outlives it.
volatile sig_atomic_t g_stop = 0;
void OnTerm(int) { g_stop = 1; }
std::atomic<u64> g_lastActivity{0};
std::atomic<u32> g_captureCount{0};
std::mutex g_fileLock;

u64 NowMs() { return GetTickCount64(); }

bool Cipher(tagBlkUiParam* r, bool encrypt)
{
    u8 key[kUiKeyLength];
    int keyLength = sizeof key;
    if (!SafeCommunication::TripleDes168GenKey(r->keySeed, sizeof r->keySeed, key, keyLength)) return false;
    u8 work[kUiPayloadSize];
    u32 len = sizeof work;
    const QvErrorCode rc = encrypt ? QvSymmEncEcb(4, key, r->payload, kUiPayloadSize, work, &len)
                                   : QvSymmDecEcb(4, key, r->payload, kUiPayloadSize, work, &len);
    QvMemSafeClear(key, sizeof key);
    if (rc != QV_OK || len != kUiPayloadSize) return false;
    memcpy(r->payload, work, kUiPayloadSize);
    QvMemSafeClear(work, sizeof work);
    r->encrypted = encrypt ? 1 : 0;
    return true;
}

// Only a process of our own user may open a session.
bool SameUser(u32 pid)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%u", pid);
    struct stat st;
    return pid != 0 && stat(path, &st) == 0 && st.st_uid == getuid();
}

bool Alive(u32 pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

struct Rule {
    bool found = false;
    bool named = false;  // the rule names the type (not "*")
    size_t line = 0;     // its line in the script
    u32 delayMs = 0;
    u32 together = 0;    // 0: answered alone
    std::string action;
    std::string arg1, arg2;
};

// How many requests each line of the script has answered, by line number;
// kept for the script text they were counted against.
std::mutex g_ruleLock;
std::string g_countedScript;
std::map<size_t, u32> g_ruleUses;
// Requests that came to each "together" rule, by line; their waits.
std::map<size_t, u32> g_arrived;
std::condition_variable g_gathered;

Rule FindRule(u32 type)
{
    Rule rule;
    const std::string path = QvSettingString("uistub.script", "");
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    const std::string script = all.str();
    std::lock_guard<std::mutex> g(g_ruleLock);
    if (script != g_countedScript) {
        g_countedScript = script;
        g_ruleUses.clear();
        g_arrived.clear();
    }
    std::istringstream lines(script);
    std::string line;
    for (size_t lineNo = 0; std::getline(lines, line); ++lineNo) {
        std::istringstream ls(line);
        std::string t;
        if (!(ls >> t) || t[0] == '#') continue;
        if (t != "*" && strtoul(t.c_str(), nullptr, 0) != type) continue;
        rule = Rule();
        u32 times = 0;  // 0: no limit
        std::string word;
        while (ls >> word) {
            if (word.rfind("delay=", 0) == 0)
                rule.delayMs = static_cast<u32>(strtoul(word.c_str() + 6, nullptr, 10));
            else if (word.rfind("times=", 0) == 0)
                times = static_cast<u32>(strtoul(word.c_str() + 6, nullptr, 10));
            else if (word.rfind("together=", 0) == 0)
                rule.together = static_cast<u32>(strtoul(word.c_str() + 9, nullptr, 10));
            else if (rule.action.empty()) {
                rule.action = word;
                // A token's line has spaces of its own: the rest of the rule is the text.
                if (word == "select") {
                    std::getline(ls >> std::ws, rule.arg1);
                    break;
                }
            } else if (rule.arg1.empty())
                rule.arg1 = word;
            else if (rule.arg2.empty())
                rule.arg2 = word;
        }
        if (times && g_ruleUses[lineNo] >= times) {
            rule = Rule();
            continue;
        }
        ++g_ruleUses[lineNo];
        rule.found = true;
        rule.named = t != "*";
        rule.line = lineNo;
        break;
    }
    return rule;
}

// Holds a request of a "together" rule until the group of `together`
// requests it belongs to has come (or the stand-in is asked to end).
void Gather(const Rule& rule)
{
    std::unique_lock<std::mutex> g(g_ruleLock);
    const u32 group = g_arrived[rule.line]++ / rule.together;
    const u32 complete = (group + 1) * rule.together;
    g_gathered.notify_all();
    while (g_arrived[rule.line] < complete && !g_stop) g_gathered.wait_for(g, std::chrono::milliseconds(100));
}

void PutField(tagBlkUiParam* r, u32 off, u32 max, const std::string& text)
{
    const u32 len = static_cast<u32>(text.size() > max ? max : text.size());
    u8* f = UiAt(r, off);
    memset(f, 0, max + 1);
    memcpy(f, text.data(), len);
    memcpy(f + max + 1, &len, 4);
}

// Where each request's answer fields sit: first and second PIN (or label).
void AnswerFields(u32 type, u32* first, u32* second, bool* label)
{
    *first = *second = 0;
    *label = false;
    switch (type) {
    case UI_REQ_VERIFY_PIN: *first = UiOff::VerifyPin; break;
    case UI_REQ_NEW_PIN: *first = UiOff::NewPin; break;
    case UI_REQ_CHANGE_PIN:
    case UI_REQ_CHANGE_PIN_EX: *first = UiOff::ChangeOld; *second = UiOff::ChangeNew; break;
    case UI_REQ_UNBLOCK_PIN: *first = UiOff::UnblockSo; *second = UiOff::UnblockUser; break;
    case UI_REQ_CHANGE_LABEL: *first = UiOff::Label; *second = UiOff::LabelPin; *label = true; break;
    case UI_REQ_REMOTE_UNBLOCK: *first = UiOff::RemotePin; break;
    default: break;
    }
}

// Fills the answer of a finished dialog; the status it ends with.
u32 Apply(const Rule& rule, tagBlkUiParam* r)
{
    const u32 type = r->requestType;
    u32 first, second;
    bool label;
    AnswerFields(type, &first, &second, &label);
    const std::string& a = rule.action;
    if (!rule.found || a == "notserved") return UI_STATUS_NOT_SERVED;
    if (a == "die") raise(SIGKILL);
    if (a == "cancel") return UI_STATUS_CANCELLED;
    if (a == "status") return static_cast<u32>(strtoul(rule.arg1.c_str(), nullptr, 0));
    if (a == "choose") {
        UiPut32(r, UiOff::PromptAnswer, static_cast<u32>(strtoul(rule.arg1.c_str(), nullptr, 0)));
        return UI_STATUS_OK;
    }
    if (a == "select") {
        memset(UiAt(r, UiOff::SelectAnswer), 0, kUiSelectChoice);
        memcpy(UiAt(r, UiOff::SelectAnswer), rule.arg1.data(), rule.arg1.size() < 259 ? rule.arg1.size() : 259);
        return UI_STATUS_OK;
    }
    if (a == "pin" && first) {
        PutField(r, first, label ? kUiLabelMax : kUiPinMax, rule.arg1);
        return UI_STATUS_OK;
    }
    if ((a == "pins" || a == "label") && first) {
        PutField(r, first, label ? kUiLabelMax : kUiPinMax, rule.arg1);
        if (second) PutField(r, second, kUiPinMax, rule.arg2);
        return UI_STATUS_OK;
    }
    if (a == "echo" && first) {
        PutField(r, first, kUiPinMax, "pin" + std::to_string(UiGet32(r, UiOff::VerifyCaller)));
        return UI_STATUS_OK;
    }
    if (a == "badlen" && first) {
        const u32 max = label ? kUiLabelMax : kUiPinMax;
        memset(UiAt(r, first), 'x', max + 1);
        UiPut32(r, first + max + 1, 200);
        return UI_STATUS_OK;
    }
    if (a == "remote" && type == UI_REQ_REMOTE_UNBLOCK) {
        // remote LENGTH PIN: LENGTH data bytes (the length word as given,
        // the bytes bounded by their field).
        const u32 len = static_cast<u32>(strtoul(rule.arg1.c_str(), nullptr, 0));
        memset(UiAt(r, UiOff::RemoteData), 'd', len < kUiRemoteDataMax ? len : kUiRemoteDataMax);
        UiPut32(r, UiOff::RemoteDataLength, len);
        PutField(r, UiOff::RemotePin, kUiPinMax, rule.arg2);
        return UI_STATUS_OK;
    }
    return UI_STATUS_OK;  // "ok" and anything else
}

// Stores what arrived, as it arrived: "<type>-<n>.bin" for a request record
// (prefix = its type in hex), "main-<n>.bin" for a main-channel message.
void Capture(const void* raw, u32 length, const std::string& prefix)
{
    const std::string dir = QvSettingString("uistub.capture", "");
    if (dir.empty()) return;
    const std::string name = "/" + prefix + "-" + std::to_string(g_captureCount.fetch_add(1)) + ".bin";
    std::lock_guard<std::mutex> g(g_fileLock);
    const int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, raw, length) != static_cast<ssize_t>(length)) perror("uistub: capture");
    close(fd);
}

std::string TypePrefix(u32 type)
{
    char t[16];
    snprintf(t, sizeof t, "%05X", type);
    return t;
}

void Log(const std::string& line)
{
    const std::string path = QvSettingString("uistub.log", "");
    if (path.empty()) return;
    std::lock_guard<std::mutex> g(g_fileLock);
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

// A dialog started in dialog mode 1, polled by the client.
struct Running {
    bool active = false;
    u64 endMs = 0;
    u32 outcome = 0;
    tagBlkUiParam record;
};

void Answer(QvCommHandle h, tagBlkUiParam* r, bool encrypt)
{
    if (encrypt && !Cipher(r, true)) return;  // never answer a PIN in clear
    BlkCommNotifyDataTag n{QV_COMM_SIGNAL_PAYLOAD, reinterpret_cast<const u8*>(r), kUiRecordSize};
    QvCommNotify(h, &n);
}

void ServeSession(QvCommHandle h, u32 clientPid)
{
    Running running;
    u64 lastCheck = NowMs();
    while (!g_stop) {
        tagBlkUiParam r;
        u32 len = sizeof r;
        const QvErrorCode rc = QvCommListen(h, reinterpret_cast<u8*>(&r), &len);
        if (rc == QV_ERR_TIMEOUT) {
            if (NowMs() - lastCheck >= 200) {
                lastCheck = NowMs();
                if (!Alive(clientPid)) break;
            }
            continue;
        }
        if (rc != QV_OK) break;
        g_lastActivity = NowMs();
        if (len != sizeof r) {
            BlkCommNotifyDataTag n{QV_COMM_SIGNAL_DEFAULT, nullptr, 0};
            QvCommNotify(h, &n);
            continue;
        }
        Capture(&r, sizeof r, TypePrefix(r.requestType));
        const bool enciphered = r.encrypted == 1;
        if (enciphered && !Cipher(&r, false)) {
            QvMemSafeClear(&r, sizeof r);
            r.status = UI_STATUS_NOT_SERVED;
            Answer(h, &r, false);
            continue;
        }
        const u32 type = r.requestType;
        if (type == UI_CTRL_UPDATE || type == UI_CTRL_TERMINATE) {
            if (type == UI_CTRL_TERMINATE) running.active = false;
            if (type == UI_CTRL_UPDATE) {
                // What a progress update would show: the token's value.
                u32 value;
                memcpy(&value, reinterpret_cast<const u8*>(&r) + 324, 4);
                char text[32];
                snprintf(text, sizeof text, "update %08X", value);
                Log(text);
            }
            r.status = UI_STATUS_OK;
        } else if (type == UI_CTRL_GET_STATUS) {
            if (running.active) {
                const bool done = NowMs() >= running.endMs;
                // tokenui answers with the running dialog's own record: its
                // request type and payload.
                r.requestType = running.record.requestType;
                memcpy(r.payload, running.record.payload, kUiPayloadSize);
                r.status = done ? running.outcome : UI_STATUS_RUNNING;
            } else {
                r.status = UI_STATUS_CANCELLED;
            }
        } else if (type > kUiReqBase && type <= kUiReqBase + 12) {
            // tokenui serves the dialogs 0x10001..0x1000A; the two others only
            // when the script names them, to test the library's side.
            const bool dialog = type <= kUiReqBase + 10;
            const Rule rule = FindRule(type);
            if (!dialog && !rule.named) {
                r.status = UI_STATUS_NOT_SERVED;
            } else if (r.dialogMode == 1) {
                running.active = true;
                running.endMs = NowMs() + rule.delayMs;
                running.record = r;
                running.outcome = Apply(rule, &running.record);
                r.status = rule.found ? UI_STATUS_RUNNING : UI_STATUS_FAILED;
            } else {
                if (rule.together) Gather(rule);
                if (rule.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(rule.delayMs));
                r.status = Apply(rule, &r);
            }
        } else {
            r.status = UI_STATUS_NOT_SERVED;
        }
        Answer(h, &r, enciphered);
        QvMemSafeClear(&r, sizeof r);
    }
    QvCommDisconnect(h);
    --g_sessions;
    g_lastActivity = NowMs();
}

void HandleMain(QvCommHandle mainChannel, BlkUiSessionMsgTag* m)
{
    const u32 command = m->command;
    const u32 id = m->sessionId;
    const u32 clientPid = m->clientPid;
    BlkUiSessionMsgTag a;
    memset(&a, 0, sizeof a);
    a.command = command;
    a.sessionId = id;
    a.uiPid = static_cast<u32>(getpid());
    if (command == UI_SESSION_START) {
        g_called = true;
        a.status = UI_STATUS_FAILED;
        char name[64];
        QvGenUuid(name, sizeof name);
        QvCommHandle h = nullptr;
        const BlkCommInitParamTag p = UiChannelParam(name);
        if (name[0] && SameUser(clientPid) && QvCommConnectAsServer(&p, &h) == QV_OK) {
            ++g_sessions;
            try {
                std::thread(ServeSession, h, clientPid).detach();
                a.status = UI_STATUS_OK;
                snprintf(a.name, sizeof a.name, "%s", name);
                Log("start " + std::to_string(id) + " " + name);
            } catch (...) {
                --g_sessions;
                QvCommDisconnect(h);
            }
        }
    } else if (command == UI_SESSION_FINISH) {
        a.status = UI_STATUS_OK;
    }
    BlkCommNotifyDataTag n{QV_COMM_SIGNAL_PAYLOAD, reinterpret_cast<const u8*>(&a), sizeof a};
    QvCommNotify(mainChannel, &n);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--probe") == 0) {
        const BlkCommInitParamTag p = UiChannelParam(argv[2]);
        QvCommHandle h = nullptr;
        if (QvCommConnect(&p, kUiConnectMs, &h) != QV_OK) return 3;
        QvCommDisconnect(h);
        return 0;
    }
    if (argc < 2 || strlen(argv[1]) == 0 || strlen(argv[1]) > 128) {
        fprintf(stderr, "usage: tokenui <main channel> --sync\n");
        return 2;
    }
    const std::string name = argv[1];
    for (char c : name)
        if (c == '/' || c < ' ') return 2;
    // One server per main channel, even when two clients start one at once.
    std::string dir;
    if (UnixIpcDir(&dir) != QV_OK) return 1;
    const int lock = open((dir + "uistub-" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;

    struct sigaction term {};
    term.sa_handler = OnTerm;
    sigaction(SIGTERM, &term, nullptr);
    const BlkCommInitParamTag p = UiChannelParam(name.c_str());
    QvCommHandle mainChannel = nullptr;
    if (QvCommConnectAsServer(&p, &mainChannel) != QV_OK) return 1;
    const u32 idleMs = QvSettingU32("uistub.idle_ms", kDefaultIdleMs);
    g_lastActivity = NowMs();
    Log("pid " + std::to_string(getpid()));
    while (!g_stop) {
        BlkUiSessionMsgTag m;
        u32 len = sizeof m;
        const QvErrorCode rc = QvCommListen(mainChannel, reinterpret_cast<u8*>(&m), &len);
        if (rc == QV_OK) {
            g_lastActivity = NowMs();
            if (len == sizeof m) {
                Capture(&m, sizeof m, "main");
                HandleMain(mainChannel, &m);
            } else {
                BlkCommNotifyDataTag n{QV_COMM_SIGNAL_DEFAULT, nullptr, 0};
                QvCommNotify(mainChannel, &n);
            }
        } else if (rc != QV_ERR_TIMEOUT) {
            Sleep(20);
        }
        const u64 idle = g_called || idleMs > kFirstCallerMs ? idleMs : kFirstCallerMs;
        if (idleMs && g_sessions == 0 && NowMs() - g_lastActivity > idle) break;
    }
    for (int i = 0; i < 200 && g_sessions > 0; ++i) Sleep(10);
    QvCommDisconnect(mainChannel);
    return 0;
}
