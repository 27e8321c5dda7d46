#include "QvCommunication.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "LinuxGlobalApi.h"
#include "QvEvent.h"
#include "QvMutex.h"
#include "QvScopedOverride.h"

namespace {

constexpr u32 kHeaderSize = sizeof(BlkShmCommHeaderTag);
constexpr u32 kForever = 0xFFFFFFFFu;
constexpr u32 kHeartbeatMs = 10;
constexpr u32 kListenMs = 20;
constexpr u32 kProbeMs = 500;
// A request waits for its answer in slices; after each empty slice the
// server's heartbeat is probed, so a dead server is noticed within about
// kAnswerSliceMs + kProbeMs while a live one is never interrupted.
constexpr u32 kAnswerSliceMs = 100;

enum : u32 { kKindRequest = 0, kKindAnswer = 1 };

// ---- the header in its cross-process form (little-endian words) -------------------

void PutLe32(u8* p, u32 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

u32 GetLe32(const u8* p)
{
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void EncodeHeader(const BlkShmCommHeaderTag& h, u8 out[kHeaderSize])
{
    memset(out, 0, kHeaderSize);
    PutLe32(out + offsetof(BlkShmCommHeaderTag, kind), h.kind);
    PutLe32(out + offsetof(BlkShmCommHeaderTag, signal), h.signal);
    PutLe32(out + offsetof(BlkShmCommHeaderTag, requestKind), h.requestKind);
    PutLe32(out + offsetof(BlkShmCommHeaderTag, payloadLength), h.payloadLength);
    PutLe32(out + offsetof(BlkShmCommHeaderTag, payloadOffset), h.payloadOffset);
}

BlkShmCommHeaderTag DecodeHeader(const u8 in[kHeaderSize])
{
    BlkShmCommHeaderTag h;
    memset(&h, 0, sizeof h);
    h.kind = GetLe32(in + offsetof(BlkShmCommHeaderTag, kind));
    h.signal = GetLe32(in + offsetof(BlkShmCommHeaderTag, signal));
    h.requestKind = GetLe32(in + offsetof(BlkShmCommHeaderTag, requestKind));
    h.payloadLength = GetLe32(in + offsetof(BlkShmCommHeaderTag, payloadLength));
    h.payloadOffset = GetLe32(in + offsetof(BlkShmCommHeaderTag, payloadOffset));
    return h;
}

// ---- CLock: a named or process-local mutex ------------------------------------------

class CLock {
public:
    explicit CLock(const char* name = nullptr) { QvMutexCreate(name, &mutex_); }
    ~CLock()
    {
        if (mutex_) QvMutexDestroy(mutex_);
    }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;
    bool Lock() { return QvMutexWait(mutex_, kForever) == QV_OK; }
    bool Unlock() { return QvMutexRelease(mutex_) == QV_OK; }

private:
    QvMutexHandle mutex_ = nullptr;
};

class CLockGuard {
public:
    explicit CLockGuard(CLock& l) : lock_(l), held_(l.Lock()) {}
    ~CLockGuard()
    {
        if (held_) lock_.Unlock();
    }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CLock& lock_;
    bool held_;
};

// ---- the heartbeat of a server channel ----------------------------------------------

// How a server channel starts its heartbeat thread.
QvOverridable<QvCommHeartbeatBeginProc> g_heartbeatBegin(&QvThreadBegin);

struct Heartbeat {
    QvEventHandle connected = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
};

long SessionHeartBeatThreadProc(void* arg)
{
    auto* hb = static_cast<Heartbeat*>(arg);
    std::unique_lock<std::mutex> lk(hb->m);
    while (!hb->stop) {
        if (QvEventSet(hb->connected) != QV_OK) break;
        // Woken at once by a stop request: a disconnect takes no longer than
        // the join.
        hb->cv.wait_for(lk, std::chrono::milliseconds(kHeartbeatMs), [hb] { return hb->stop; });
    }
    return 0;
}

// ---- one open channel ----------------------------------------------------------------------

struct BlkCommShmInfoTag {
    QvShareMemHandle shm = nullptr;
    QvMutexHandle mutex = nullptr;
    QvEventHandle request = nullptr;
    QvEventHandle response = nullptr;
    std::string name;
    QvEventHandle connected = nullptr;
    EnBool server = 0;
    BlkThreadTag* heartbeat = nullptr;
    std::unique_ptr<Heartbeat> beat;
    u32 size = 0;  // of the shared memory, header included
    u32 refs = 0;  // Connect / ConnectAsServer calls of this process not yet disconnected

    BlkCommShmInfoTag() = default;
    BlkCommShmInfoTag(const BlkCommShmInfoTag&) = delete;
    BlkCommShmInfoTag& operator=(const BlkCommShmInfoTag&) = delete;
    ~BlkCommShmInfoTag() { Destroy(); }

    void StopHeartbeat()
    {
        if (!heartbeat) return;
        {
            std::lock_guard<std::mutex> g(beat->m);
            beat->stop = true;
        }
        beat->cv.notify_all();
        QvThreadEnd(heartbeat);
        heartbeat = nullptr;
    }

    // DestroyRecord: the heartbeat always ends before its event is closed.
    void Destroy()
    {
        StopHeartbeat();
        if (shm) QvShareMemClose(shm);
        if (request) QvEventClose(request);
        if (response) QvEventClose(response);
        if (connected) QvEventClose(connected);
        if (mutex) QvMutexDestroy(mutex);
        shm = nullptr;
        request = response = connected = nullptr;
        mutex = nullptr;
        name.clear();
    }
};

typedef std::shared_ptr<BlkCommShmInfoTag> Record;

// ---- the table of this process's channels ----------------------------------------------

class CCommShmSessionRecord {
public:
    Record Find(QvShareMemHandle h)
    {
        CLockGuard g(lock_);
        auto it = table_.find(h);
        return it == table_.end() ? nullptr : it->second;
    }
    Record Find(const std::string& name)
    {
        CLockGuard g(lock_);
        for (auto& e : table_)
            if (e.second->name == name) return e.second;
        return nullptr;
    }
    bool Insert(QvShareMemHandle h, const Record& r)
    {
        CLockGuard g(lock_);
        return table_.emplace(h, r).second;
    }
    // The entry of h becomes r; false when h has none (it was deleted
    // meanwhile), and then nothing is added.
    bool Update(QvShareMemHandle h, const Record& r)
    {
        CLockGuard g(lock_);
        auto it = table_.find(h);
        if (it == table_.end()) return false;
        it->second = r;
        return true;
    }
    bool Delete(QvShareMemHandle h)
    {
        CLockGuard g(lock_);
        return table_.erase(h) == 1;
    }
    bool Empty()
    {
        CLockGuard g(lock_);
        return table_.empty();
    }
    CLock& Lock() { return lock_; }

private:
    CLock lock_;
    std::map<QvShareMemHandle, Record> table_;
};

class CQvShmCommunication {
public:
    // A wait for callers that have none of their own; the channel's own
    // operations keep their fixed waits and never read it.
    static constexpr u32 DEFAULT_WAIT_TIME_OUT_MILI_SECONDS = 1000;

    QvErrorCode StartAsServer(const BlkCommInitParamTag* param, QvShareMemHandle* out);
    QvErrorCode Connect(const BlkCommInitParamTag* param, u32 ms, QvShareMemHandle* out);
    QvErrorCode Disconnect(QvShareMemHandle h);
    QvErrorCode Listen(QvShareMemHandle h, u8* buffer, u32* length);
    QvErrorCode Notify(QvShareMemHandle h, const BlkCommNotifyDataTag* answer);
    QvErrorCode Request(QvShareMemHandle h, const u8* request, u32 length, u8* reply, u32 capacity);
    QvErrorCode IsConnected(QvShareMemHandle h, EnBool* connected);
    QvErrorCode WaitForSingleSignal(QvShareMemHandle h, EN_COMMUNICATION_SIGNAL signal, u32 ms, u8* buffer,
                                    u32 capacity);
    QvErrorCode WaitForMultiSignal() { return QV_OK; }
    QvErrorCode InnerCommit(QvShareMemHandle h, const BlkShmCommHeaderTag* header, const u8* payload, u32 length,
                            u32 ms);
    QvErrorCode DefaultResponse(QvShareMemHandle h, u32* answered);
    // No channel open in this process, and none being opened.
    bool Idle()
    {
        std::lock_guard<std::mutex> g(open_);
        return records_.Empty();
    }

private:
    QvErrorCode GenerateRecord(const BlkCommInitParamTag* param, Record* out, bool server);
    QvErrorCode GetResponse(BlkCommShmInfoTag& r, u8* buffer, u32 capacity);
    QvErrorCode InnerNotify(BlkCommShmInfoTag& r, const BlkCommNotifyDataTag* answer);
    QvErrorCode InnerWait(BlkCommShmInfoTag& r, u32 ms, u8* buffer, u32 capacity);
    QvErrorCode Probe(BlkCommShmInfoTag& r, u32 ms);
    // Writes a request (its header, and the payload at 256 when there is
    // one) and wakes the server: the response event is reset first, so an
    // answer that comes at once is not lost.
    QvErrorCode PostRequest(BlkCommShmInfoTag& r, const BlkShmCommHeaderTag& header, const u8* payload,
                            u32 length);

    CCommShmSessionRecord records_;
    // Serialises opening and closing, so two threads connecting one name
    // share one record.
    std::mutex open_;
};

// The process's channel manager, made on first use.  It is never destroyed
// at exit, where channels may outlive static destruction, but freed by the
// runtime's final once no channel is open (QvCommReleaseIfIdle): a module
// unloaded after its final would otherwise leave it, and its lock, on the
// heap with nothing pointing at them.
std::mutex gs_commLock;
CQvShmCommunication* gs_commObj = nullptr;

CQvShmCommunication& gs_objShmComm()
{
    std::lock_guard<std::mutex> g(gs_commLock);
    if (!gs_commObj) gs_commObj = new CQvShmCommunication;
    return *gs_commObj;
}

// The base name of a description: NUL-terminated within its field.
QvErrorCode BaseName(const BlkCommInitParamTag* param, std::string* name)
{
    if (!param) return QV_ERR_INVALID_PARAM;
    const size_t n = strnlen(param->shm.name, sizeof param->shm.name);
    if (n == sizeof param->shm.name) return QV_ERR_INVALID_PARAM;
    if (n == 0) return QV_ERR_INVALID_DATA;
    name->assign(param->shm.name, n);
    return QV_OK;
}

QvErrorCode CQvShmCommunication::GenerateRecord(const BlkCommInitParamTag* param, Record* out, bool server)
{
    std::string name;
    QvErrorCode rc = BaseName(param, &name);
    if (rc != QV_OK) return rc;
    const u32 flag = param->type == 2 ? param->namespaceFlag : 0;
    auto r = std::make_shared<BlkCommShmInfoTag>();
    if (server) {
        if (param->shm.capacity > 0xFFFFFFFFu - kHeaderSize) return QV_ERR_INVALID_PARAM;
        rc = QvShareMemCreate2(nullptr, flag, name.c_str(), param->shm.capacity + kHeaderSize, &r->shm);
    } else {
        rc = QvShareMemOpen2(flag, name.c_str(), &r->shm);
    }
    if (rc != QV_OK) return rc;
    u32 created = 0;
    if ((rc = QvShareMemGetSize(r->shm, &r->size)) == QV_OK && r->size < kHeaderSize) rc = QV_ERR_INVALID_DATA;
    if (rc == QV_OK) rc = QvMutexCreate2(flag, (name + "_Mutex_Communication").c_str(), &created, &r->mutex);
    if (rc == QV_OK) rc = QvEventCreate2(flag, (name + "_Event_Request").c_str(), &created, &r->request);
    if (rc == QV_OK) rc = QvEventCreate2(flag, (name + "_Event_Response").c_str(), &created, &r->response);
    if (rc == QV_OK) rc = QvEventCreate2(flag, (name + "_Event_Connected").c_str(), &created, &r->connected);
    if (rc != QV_OK) return rc;  // the record closes what was made
    r->name = name;
    r->server = server ? 1 : 0;
    *out = r;
    return QV_OK;
}

QvErrorCode CQvShmCommunication::StartAsServer(const BlkCommInitParamTag* param, QvShareMemHandle* out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    std::string name;
    QvErrorCode rc = BaseName(param, &name);
    if (rc != QV_OK) return rc;
    std::lock_guard<std::mutex> g(open_);
    if (Record r = records_.Find(name)) {
        r->refs += 1;
        *out = r->shm;
        return QV_OK;
    }
    Record r;
    if ((rc = GenerateRecord(param, &r, true)) != QV_OK) return rc;
    r->refs = 1;
    // Every failure from here on leaves no entry behind, and the record's
    // destruction closes what GenerateRecord made (its heartbeat first).
    if (!records_.Insert(r->shm, r)) return QV_ERR_NOT_CONNECTED;
    // The channel is alive for clients once its heartbeat runs; the thread
    // goes into the table's record, which is what Disconnect ends.
    auto beat = std::make_unique<Heartbeat>();
    beat->connected = r->connected;
    BlkThreadTag* thread = nullptr;
    if ((rc = g_heartbeatBegin.Current()(SessionHeartBeatThreadProc, beat.get(), &thread)) != QV_OK) {
        records_.Delete(r->shm);
        return rc;
    }
    r->beat = std::move(beat);
    r->heartbeat = thread;
    if (!records_.Update(r->shm, r)) {
        records_.Delete(r->shm);
        return QV_ERR_NOT_CONNECTED;
    }
    *out = r->shm;
    return QV_OK;
}

QvErrorCode CQvShmCommunication::Probe(BlkCommShmInfoTag& r, u32 ms)
{
    QvEventReset(r.connected);
    return QvEventWait(r.connected, ms);
}

QvErrorCode CQvShmCommunication::Connect(const BlkCommInitParamTag* param, u32 ms, QvShareMemHandle* out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    std::string name;
    QvErrorCode rc = BaseName(param, &name);
    if (rc != QV_OK) return rc;
    std::lock_guard<std::mutex> g(open_);
    Record r = records_.Find(name);
    const bool fresh = !r;
    if (fresh && (rc = GenerateRecord(param, &r, false)) != QV_OK) return rc;
    if ((rc = Probe(*r, ms)) != QV_OK) return rc;  // a fresh record closes itself
    r->refs += 1;
    if (fresh && !records_.Insert(r->shm, r)) return QV_ERR_NOT_CONNECTED;
    *out = r->shm;
    return QV_OK;
}

QvErrorCode CQvShmCommunication::Disconnect(QvShareMemHandle h)
{
    std::lock_guard<std::mutex> g(open_);
    Record r = records_.Find(h);
    if (!r) return QV_ERR_NOT_CONNECTED;
    if (--r->refs > 0) return QV_OK;
    // Last user: the heartbeat stops now, so clients see the server go; the
    // objects close as soon as no call of this process is still using them.
    r->StopHeartbeat();
    records_.Delete(h);
    return QV_OK;
}

QvErrorCode CQvShmCommunication::Listen(QvShareMemHandle h, u8* buffer, u32* length)
{
    Record r = records_.Find(h);
    if (!r) return QV_ERR_NOT_CONNECTED;
    if (!length || (!buffer && *length)) return QV_ERR_INVALID_PARAM;
    QvErrorCode rc = QvEventWait(r->request, kListenMs);
    if (rc != QV_OK) return rc;
    QvEventReset(r->request);
    if ((rc = QvShareMemLock(r->shm)) != QV_OK) return rc;
    u8 raw[kHeaderSize];
    QvShareMemRead(r->shm, 0, raw, kHeaderSize);
    const BlkShmCommHeaderTag hdr = DecodeHeader(raw);
    const u32 capacity = r->size - kHeaderSize;
    const bool carried = hdr.payloadLength == 0 ||
                         (hdr.payloadOffset == kHeaderSize && hdr.payloadLength <= capacity);
    if (carried && hdr.payloadLength <= *length) {
        if (hdr.payloadLength) rc = QvShareMemRead(r->shm, kHeaderSize, buffer, hdr.payloadLength);
        QvShareMemUnlock(r->shm);
        if (rc == QV_OK) *length = hdr.payloadLength;
        return rc;
    }
    QvShareMemUnlock(r->shm);
    // The request cannot be served: its sender gets a refusal instead of
    // waiting on it for as long as this server lives.
    BlkCommNotifyDataTag refusal = {QV_COMM_SIGNAL_DEFAULT, nullptr, hdr.payloadLength ? hdr.payloadLength : 1};
    BlkShmCommHeaderTag answer;
    memset(&answer, 0, sizeof answer);
    answer.kind = kKindAnswer;
    answer.signal = refusal.signal;
    answer.payloadLength = refusal.length;  // a length without an offset: not carried
    u8 out[kHeaderSize];
    EncodeHeader(answer, out);
    QvShareMemWrite(r->shm, 0, out, kHeaderSize);
    QvEventSet(r->response);
    if (!carried) return QV_ERR_INVALID_DATA;
    *length = hdr.payloadLength;
    return QV_ERR_BUFFER_TOO_SMALL;
}

QvErrorCode CQvShmCommunication::Notify(QvShareMemHandle h, const BlkCommNotifyDataTag* answer)
{
    Record r = records_.Find(h);
    if (!r) return QV_ERR_NOT_CONNECTED;
    if (!answer) return QV_ERR_INVALID_PARAM;
    return InnerNotify(*r, answer);
}

QvErrorCode CQvShmCommunication::InnerNotify(BlkCommShmInfoTag& r, const BlkCommNotifyDataTag* answer)
{
    BlkShmCommHeaderTag hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.kind = kKindAnswer;
    hdr.signal = answer->signal;
    const u32 len = answer->data ? answer->length : 0;
    const bool fits = static_cast<u64>(len) + kHeaderSize <= r.size;
    hdr.payloadLength = len;
    hdr.payloadOffset = (len && fits) ? kHeaderSize : 0;
    QvErrorCode rc = QvShareMemLock(r.shm);
    if (rc != QV_OK) return rc;
    u8 raw[kHeaderSize];
    EncodeHeader(hdr, raw);
    if (len && fits) rc = QvShareMemWrite(r.shm, kHeaderSize, answer->data, len);
    if (rc == QV_OK) rc = QvShareMemWrite(r.shm, 0, raw, kHeaderSize);
    QvShareMemUnlock(r.shm);
    if (rc != QV_OK) return rc;
    if ((rc = QvEventSet(r.response)) != QV_OK) return rc;
    // The client learns of an answer too large to carry; so does the server.
    return fits ? QV_OK : QV_ERR_INVALID_LENGTH;
}

QvErrorCode CQvShmCommunication::GetResponse(BlkCommShmInfoTag& r, u8* buffer, u32 capacity)
{
    QvErrorCode rc = QvShareMemLock(r.shm);
    if (rc != QV_OK) return rc;
    u8 raw[kHeaderSize];
    QvShareMemRead(r.shm, 0, raw, kHeaderSize);
    const BlkShmCommHeaderTag hdr = DecodeHeader(raw);
    if (hdr.payloadLength == 0) {
        rc = QV_OK;
    } else if (hdr.payloadOffset != kHeaderSize || static_cast<u64>(hdr.payloadLength) + kHeaderSize > r.size) {
        rc = QV_ERR_INVALID_LENGTH;  // the answer did not fit the channel
    } else if (hdr.payloadLength > capacity) {
        rc = QV_ERR_BUFFER_TOO_SMALL;
    } else {
        rc = QvShareMemRead(r.shm, kHeaderSize, buffer, hdr.payloadLength);
    }
    QvShareMemUnlock(r.shm);
    return rc;
}

QvErrorCode CQvShmCommunication::Request(QvShareMemHandle h, const u8* request, u32 length, u8* reply,
                                         u32 capacity)
{
    if (!request || length == 0) return QV_ERR_INVALID_PARAM;
    Record r = records_.Find(h);
    if (!r) return QV_ERR_NOT_CONNECTED;
    if (static_cast<u64>(length) + kHeaderSize > r->size) return QV_ERR_INVALID_LENGTH;
    // Held for the whole exchange: the requests of all clients are served
    // one at a time.
    QvErrorCode rc = QvMutexWait(r->mutex, kForever);
    if (rc != QV_OK) return rc;
    BlkShmCommHeaderTag hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.kind = kKindRequest;
    hdr.requestKind = QV_COMM_REQUEST_ANSWER;
    hdr.payloadLength = length;
    hdr.payloadOffset = kHeaderSize;
    rc = PostRequest(*r, hdr, request, length);
    while (rc == QV_OK) {
        rc = QvEventWait(r->response, kAnswerSliceMs);
        if (rc == QV_OK) break;
        if (rc != QV_ERR_TIMEOUT) break;
        rc = Probe(*r, kProbeMs) == QV_OK ? QV_OK : QV_ERR_NOT_CONNECTED;
    }
    if (rc == QV_OK && reply) rc = GetResponse(*r, reply, capacity);
    QvMutexRelease(r->mutex);
    return rc;
}

QvErrorCode CQvShmCommunication::PostRequest(BlkCommShmInfoTag& r, const BlkShmCommHeaderTag& header,
                                             const u8* payload, u32 length)
{
    u8 raw[kHeaderSize];
    EncodeHeader(header, raw);
    QvErrorCode rc = QvShareMemLock(r.shm);
    if (rc != QV_OK) return rc;
    if (payload && length) rc = QvShareMemWrite(r.shm, kHeaderSize, payload, length);
    if (rc == QV_OK) rc = QvShareMemWrite(r.shm, 0, raw, kHeaderSize);
    QvShareMemUnlock(r.shm);
    if (rc == QV_OK) rc = QvEventReset(r.response);
    if (rc == QV_OK) rc = QvEventSet(r.request);
    return rc;
}

QvErrorCode CQvShmCommunication::InnerCommit(QvShareMemHandle h, const BlkShmCommHeaderTag* header,
                                             const u8* payload, u32 length, u32 ms)
{
    if (!header) return QV_ERR_INVALID_PARAM;
    Record r = records_.Find(h);
    if (!r) return QV_ERR_NOT_CONNECTED;
    if (payload && static_cast<u64>(length) + kHeaderSize > r->size) return QV_ERR_INVALID_LENGTH;
    // The block holds one request at a time: another client's exchange is
    // waited for (as long as the answer is), never written over.
    QvErrorCode rc = QvMutexWait(r->mutex, ms);
    if (rc != QV_OK) return rc;
    rc = PostRequest(*r, *header, payload, length);
    if (rc == QV_OK) rc = QvEventWait(r->response, ms);
    QvMutexRelease(r->mutex);
    return rc;
}

QvErrorCode CQvShmCommunication::DefaultResponse(QvShareMemHandle h, u32* answered)
{
    if (answered) *answered = 0;
    Record r = records_.Find(h);
    if (!r) return QV_ERR_NOT_CONNECTED;
    QvErrorCode rc = QvShareMemLock(r->shm);
    if (rc != QV_OK) return rc;
    u8 raw[kHeaderSize];
    rc = QvShareMemRead(r->shm, 0, raw, kHeaderSize);
    QvShareMemUnlock(r->shm);
    if (rc != QV_OK) return rc;
    const BlkShmCommHeaderTag hdr = DecodeHeader(raw);
    if (hdr.requestKind == QV_COMM_REQUEST_NOTICE) return QvEventSet(r->response);
    if (hdr.requestKind != QV_COMM_REQUEST_ANSWER) return QV_OK;
    const BlkCommNotifyDataTag answer = {QV_COMM_SIGNAL_DEFAULT, nullptr, 0};
    if ((rc = InnerNotify(*r, &answer)) != QV_OK) return rc;
    if (answered) *answered = 1;
    return QV_OK;
}

QvErrorCode CQvShmCommunication::IsConnected(QvShareMemHandle h, EnBool* connected)
{
    if (connected) *connected = 0;
    Record r = records_.Find(h);
    if (!r) return QV_ERR_NOT_CONNECTED;
    const QvErrorCode rc = Probe(*r, kProbeMs);
    if (rc == QV_OK && connected) *connected = 1;
    return rc;
}

QvErrorCode CQvShmCommunication::WaitForSingleSignal(QvShareMemHandle h, EN_COMMUNICATION_SIGNAL, u32 ms,
                                                     u8* buffer, u32 capacity)
{
    Record r = records_.Find(h);
    if (!r) return QV_ERR_NOT_CONNECTED;
    return InnerWait(*r, ms, buffer, capacity);
}

QvErrorCode CQvShmCommunication::InnerWait(BlkCommShmInfoTag& r, u32 ms, u8* buffer, u32 capacity)
{
    const u64 start = QvOsGetTickCount64();
    for (;;) {
        const QvErrorCode rc = QvEventWait(r.response, 10);
        if (rc == QV_OK) break;
        if (rc != QV_ERR_TIMEOUT) return rc;
        if (ms != kForever && QvOsGetTickCount64() - start >= ms) return QV_ERR_TIMEOUT;
    }
    QvEventReset(r.response);
    return buffer ? GetResponse(r, buffer, capacity) : QV_OK;
}

}  // namespace

QvCommHeartbeatBeginProc QvCommHeartbeatBeginInstall(QvCommHeartbeatBeginProc proc)
{
    return g_heartbeatBegin.Install(proc);
}

QvErrorCode QvCommConnectAsServer(const BlkCommInitParamTag* param, QvCommHandle* out)
{
    return gs_objShmComm().StartAsServer(param, out);
}

QvErrorCode QvCommConnect(const BlkCommInitParamTag* param, u32 ms, QvCommHandle* out)
{
    return gs_objShmComm().Connect(param, ms, out);
}

QvErrorCode QvCommDisconnect(QvCommHandle h) { return gs_objShmComm().Disconnect(h); }

void QvCommReleaseIfIdle()
{
    std::lock_guard<std::mutex> g(gs_commLock);
    if (gs_commObj && gs_commObj->Idle()) {
        delete gs_commObj;
        gs_commObj = nullptr;
    }
}

QvErrorCode QvCommListen(QvCommHandle h, u8* buffer, u32* length)
{
    return gs_objShmComm().Listen(h, buffer, length);
}

QvErrorCode QvCommNotify(QvCommHandle h, const BlkCommNotifyDataTag* answer)
{
    return gs_objShmComm().Notify(h, answer);
}

QvErrorCode QvCommCommit(QvCommHandle h, const u8* request, u32 length, u8* reply, u32 replyCapacity)
{
    return gs_objShmComm().Request(h, request, length, reply, replyCapacity);
}

QvErrorCode QvCommIsConnected(QvCommHandle h, EnBool* connected)
{
    return gs_objShmComm().IsConnected(h, connected);
}

QvErrorCode QvCommWaitForSignal(QvCommHandle h, EN_COMMUNICATION_SIGNAL signal, u32 ms, u8* buffer,
                                u32 capacity)
{
    return gs_objShmComm().WaitForSingleSignal(h, signal, ms, buffer, capacity);
}

QvErrorCode QvCommInnerCommit(QvCommHandle h, const BlkShmCommHeaderTag* header, const u8* payload, u32 length,
                              u32 ms)
{
    return gs_objShmComm().InnerCommit(h, header, payload, length, ms);
}

QvErrorCode QvCommDefaultResponse(QvCommHandle h, u32* answered)
{
    return gs_objShmComm().DefaultResponse(h, answered);
}
