/*
 * Serves one client's dialog session from the first request to the last. run takes a record from
 * the channel, ProcessRequestSvc deciphers it and routes it, and the answer goes back as a
 * notification. Both routes work on the same state: m_current, the session's single dialog, and
 * m_dialogThread, which executes its run. The synchronous route waits for the dialog and releases
 * it before answering, while the asynchronous one leaves it in m_current for later control
 * requests. A dialog must be stopped, then its thread joined, then deleted, and TerminateUi keeps
 * that order.
 */
#include "tokenui/GUIService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "crypto/QvSafeCommunication.h"
#include "tokenui/CConfig.h"
#include "tokenui/GUIDialogs.h"

namespace {

constexpr u32 kProbeEveryMs = 1000;
constexpr u32 kClientCheckEveryMs = 100;

// A range test, so it depends on the numeric order of the request types. UI_REQ_SET_LANGUAGE
// passes too, although RunUi opens no dialog for it.
bool IsDialogRequest(u32 type) { return type >= UI_REQ_VERIFY_PIN && type <= UI_REQ_SET_LANGUAGE; }

// The key seed comes from the record itself, so an answer needs the seed of its request to be
// readable by the client. The flag changes only after success; on failure it still has its earlier
// value.
u32 Cipher(tagBlkUiParam* r, bool encrypt)
{
    if (!SafeCommunication::CipherPayload(r->keySeed, sizeof r->keySeed, r->payload, kUiPayloadSize, encrypt))
        return QV_ERR_INVALID_PARAM;
    r->encrypted = encrypt ? 1 : 0;
    return QV_OK;
}

}  // namespace

// The owner of /proc/<pid> tells whose process it is. A process that has exited but was not yet
// reaped still has that entry, so its state is checked as well. startTime may be null and is
// written only on success.
bool UiProcessOfUser(u32 pid, u64* startTime)
{
    if (pid == 0) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u", pid);
    struct stat st;
    if (stat(path, &st) != 0 || st.st_uid != getuid()) return false;
    char state = 0;
    u64 start = 0;
    if (!QvOsProcStat(pid, &state, &start)) return false;
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    if (startTime) *startTime = start;
    return true;
}

GUIService::GUIService(const BlkUiServiceParamTag& param) : m_param(param)
{
    CConfig probe;
    if (probe.GetProductLanguage(&m_language) != QV_OK) QvOsGetLanguage(&m_language);
}

// The dialog thread has to be joined here: destroying a std::thread that is still joinable ends
// the whole program.
GUIService::~GUIService() { TerminateUi(); }

// Only raises the flag. run sees it once its current listen or request returns, and RunWatched at
// its next check, so the session may still be running when this returns.
u32 GUIService::stop()
{
    m_stop = 1;
    Sleep(10);
    return QV_OK;
}

bool GUIService::ClientAlive() const
{
    u64 start = 0;
    if (!UiProcessOfUser(m_param.clientPid, &start)) return false;
    // The same pid but a later start: the client is gone and its pid reused.
    return m_param.clientStart == 0 || start == m_param.clientStart;
}

// The client process is checked on every call, the channel at most once per kProbeEveryMs. After a
// probe at tick 5000, a call at 5999 returns 1 without connecting, and one at 6000 connects again.
u32 GUIService::IsSessionAvaliable()
{
    if (!ClientAlive()) return 0;
    const u64 now = GetTickCount64();
    if (now - m_lastProbe < kProbeEveryMs) return 1;
    m_lastProbe = now;
    const BlkCommInitParamTag p = UiChannelParam(m_param.name);
    QvCommHandle h = nullptr;
    if (QvCommConnect(&p, kUiConnectMs, &h) != QV_OK) return 0;
    QvCommDisconnect(h);
    return 1;
}

u32 GUIService::run()
{
    // run gives up the channel when it ends, so a second call on the same object stops here.
    if (m_param.channel == nullptr) return QV_ERR_INVALID_PARAM;
    m_stop = 0;
    u32 rc = QV_OK;
    u8 request[kUiRecordSize];
    u8 answer[kUiRecordSize];
    while (m_stop == 0 && IsSessionAvaliable()) {
        u32 len = sizeof request;
        rc = QvCommListen(m_param.channel, request, &len);
        if (rc != QV_OK) {
            // A timeout has already spent its time waiting. Other errors may come back at once,
            // and the pause keeps the loop from spinning on them.
            if (rc != QV_ERR_TIMEOUT) Sleep(20);
            continue;
        }
        u32 answerLength = sizeof answer;
        // The result is not needed here: the answer is a full-size record in every case, zeroed if
        // the request could not be read, so the client gets a reply.
        ProcessRequestSvc(request, len, answer, &answerLength);
        BlkCommNotifyDataTag n{QV_COMM_SIGNAL_PAYLOAD, answer, answerLength};
        rc = QvCommNotify(m_param.channel, &n);
        // Both buffers can hold PINs. They are wiped only after the notification, because n points
        // into answer.
        QvMemSafeClear(request, sizeof request);
        QvMemSafeClear(answer, sizeof answer);
    }
    TerminateUi();
    QvCommDisconnect(m_param.channel);
    m_param.channel = nullptr;
    return rc;
}

u32 GUIService::ProcessRequestSvc(const u8* request, u32 length, u8* answer, u32* answerLength)
{
    tagBlkUiParam* a = reinterpret_cast<tagBlkUiParam*>(answer);
    *answerLength = kUiRecordSize;
    if (length != kUiRecordSize) {
        memset(answer, 0, kUiRecordSize);
        return QV_ERR_INVALID_LENGTH;
    }
    tagBlkUiParam r;
    memcpy(&r, request, sizeof r);
    // Remembered now, because deciphering resets the flag in r and the answer must leave in the
    // form the request came in.
    const bool enciphered = r.encrypted == 1;
    u32 rc = enciphered ? UiParamDec(&r) : QV_OK;
    if (rc != QV_OK) {
        memset(answer, 0, kUiRecordSize);
        QvMemSafeClear(&r, sizeof r);
        return rc;
    }
    // The answer starts as a copy of the deciphered request, so fields no handler touches are
    // echoed, and UiParamEnc finds the key seed in it.
    memcpy(a, &r, sizeof r);
    const u32 type = r.requestType;
    // Control requests take the asynchronous route whatever their dialogMode, since they act on a
    // dialog that is already there.
    rc = (type >= UI_CTRL_UPDATE && type <= UI_CTRL_GET_STATUS) || r.dialogMode == 1 ? ProcessRequestAsync(&r, a)
                                                                                     : ProcessRequestSync(&r, a);
    QvMemSafeClear(&r, sizeof r);
    // An answer to an enciphered request always leaves enciphered, also
    // after a failure: it may carry what the user typed.
    if (enciphered && a->encrypted != 1 && UiParamEnc(a) != QV_OK) {
        // If enciphering fails, the payload is still readable, so the whole answer is zeroed
        // rather than sent.
        memset(answer, 0, kUiRecordSize);
        return QV_ERR_INVALID_PARAM;
    }
    return rc;
}

u32 GUIService::UiParamDec(tagBlkUiParam* record)
{
    if (record->encrypted != 1) return QV_OK;
    return Cipher(record, false);
}

u32 GUIService::UiParamEnc(tagBlkUiParam* record)
{
    if (record->encrypted == 1) return QV_OK;
    return Cipher(record, true);
}

u32 GUIService::ProcessRequestAsync(tagBlkUiParam* request, tagBlkUiParam* answer)
{
    const u32 type = request->requestType;
    u32 rc = QV_OK;
    if (type == UI_CTRL_UPDATE) {
        rc = Update(reinterpret_cast<const u8*>(request), kUiRecordSize);
        answer->status = rc == QV_OK ? UI_STATUS_OK : UI_STATUS_RUNNING;
    } else if (type == UI_CTRL_TERMINATE) {
        TerminateUi();
        answer->status = UI_STATUS_OK;
    } else if (type == UI_CTRL_GET_STATUS) {
        u32 len = kUiRecordSize;
        rc = GetStatus(reinterpret_cast<u8*>(answer), &len);
        if (rc != QV_OK) answer->status = UI_STATUS_CANCELLED;
    } else if (IsDialogRequest(type)) {
        rc = RunUi(request, true);
        // A language change is done at once; a dialog has started.
        answer->status = rc != QV_OK ? UI_STATUS_FAILED : type == UI_REQ_SET_LANGUAGE ? UI_STATUS_OK : UI_STATUS_RUNNING;
    } else {
        answer->status = UI_STATUS_NOT_SERVED;
    }
    return rc;
}

u32 GUIService::ProcessRequestSync(tagBlkUiParam* request, tagBlkUiParam* answer)
{
    const u32 type = request->requestType;
    if (!IsDialogRequest(type)) {
        answer->status = UI_STATUS_NOT_SERVED;
        return QV_OK;
    }
    const u32 rc = RunUi(request, false);
    if (rc == QV_OK && type == UI_REQ_SET_LANGUAGE) {
        answer->status = UI_STATUS_OK;
        return QV_OK;
    }
    if (rc != QV_OK || m_current == nullptr) {
        answer->status = UI_STATUS_NOT_SERVED;
        return rc;
    }
    u32 len = kUiRecordSize;
    // The answer is copied out of the dialog before TerminateUi deletes it.
    const u32 got = m_current->GetResponse(reinterpret_cast<u8*>(answer), &len);
    TerminateUi();
    return got;
}

u32 GUIService::RunUi(tagBlkUiParam* request, bool ownThread)
{
    const u32 type = request->requestType;
    if (type == UI_REQ_SET_LANGUAGE) {
        // The session's dialogs from now on, the current one included.
        m_language = UiGet32(request, UiOff::Language);
        if (m_current) m_current->Config()->SetLanguage(m_language);
        return QV_OK;
    }
    if (type == UI_REQ_SELECT_TOKEN) {
        // No dialog of its own: the current dialog runs again, once it ended.
        if (m_current == nullptr || !m_current->IsFinished()) return QV_ERR_NOT_SUPPORTED;
        // The ended thread must be joined first, because assigning to a std::thread that is still
        // joinable terminates the program.
        JoinDialogThread();
    } else {
        CConfig* cfg = new CConfig();
        cfg->SetLanguage(m_language);
        // A dialog still open for this session is closed first: it could no
        // longer be reached, and would hold the dialog lock.
        TerminateUi();
        m_current = UiCreateDialog(type, request, cfg);
        // cfg is not deleted here, since UiCreateDialog has already done so for a type without a
        // dialog.
        if (m_current == nullptr) return QV_ERR_NOT_SUPPORTED;
    }
    if (!ownThread) return RunWatched();
    GUIBase* d = m_current;
    try {
        // The thread works on the bare pointer, so m_current may be deleted only after a join.
        // Creating a thread can throw, which becomes an error code here.
        m_dialogThread = std::thread([d] { d->run(); });
    } catch (...) {
        return QV_ERR_GENERIC;
    }
    return QV_OK;
}

u32 GUIService::RunWatched()
{
    GUIBase* d = m_current;
    std::promise<u32> ended;
    std::future<u32> result = ended.get_future();
    try {
        m_dialogThread = std::thread([d, &ended] { ended.set_value(d->run()); });
    } catch (...) {
        return QV_ERR_GENERIC;
    }
    // The answer leaves as soon as the dialog ends; meanwhile the client is
    // checked every kClientCheckEveryMs.
    bool stopped = false;
    // With a wait of 100 ms, a client that dies 30 ms into it is noticed about 70 ms later. stop
    // is then called once, and the loop goes on waiting until run has really returned.
    while (result.wait_for(std::chrono::milliseconds(kClientCheckEveryMs)) != std::future_status::ready) {
        if (!stopped && (m_stop != 0 || !ClientAlive())) {
            d->stop();
            stopped = true;
        }
    }
    // The result can be ready while the thread is still leaving set_value. Joining keeps ended, a
    // local of this function, alive until the thread no longer uses it.
    JoinDialogThread();
    return result.get();
}

void GUIService::JoinDialogThread()
{
    if (m_dialogThread.joinable()) m_dialogThread.join();
}

u32 GUIService::Update(const u8* record, u32 size)
{
    return m_current ? m_current->update(record, size) : QV_OK;
}

u32 GUIService::GetStatus(u8* answer, u32* length)
{
    if (m_current == nullptr) return QV_OK;
    // The dialog writes its record under the GDK lock.
    gdk_threads_enter();
    const u32 rc = m_current->GetResponse(answer, length);
    // Until the dialog has finished, the status in its record is no outcome, so the client is told
    // it is still running. Afterwards the dialog's own status goes out unchanged.
    if (rc == QV_OK && !m_current->IsFinished())
        reinterpret_cast<tagBlkUiParam*>(answer)->status = UI_STATUS_RUNNING;
    gdk_threads_leave();
    return rc;
}

// Does nothing without a dialog, so callers need not check first and repeated calls do no harm.
u32 GUIService::TerminateUi()
{
    if (m_current == nullptr) return QV_OK;
    m_current->stop();
    // The dialog's thread leaves its main loop and gives the dialog lock
    // back before the dialog is released.
    JoinDialogThread();
    delete m_current;
    m_current = nullptr;
    return QV_OK;
}
