#include "tokenui/UiServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/UnixIpc.h"
#include "tokenui/GUIService.h"

namespace {
constexpr int kCreateAttempts = 20;
constexpr u32 kCreateRetryMs = 25;
}  // namespace

CUiServer::CUiServer(const char* mainName) { snprintf(m_name, sizeof m_name, "%s", mainName ? mainName : ""); }

CUiServer::~CUiServer()
{
    Shutdown();
    Disconnect();
}

void CUiServer::Shutdown()
{
    StopAllSessions();
    for (int i = 0; i < 300 && m_liveSessions > 0; ++i) Sleep(10);
}

u32 CUiServer::CreateMainSession()
{
    if (m_name[0] == 0) return QV_ERR_INVALID_PARAM;
    const BlkCommInitParamTag p = UiChannelParam(m_name);
    QvCommHandle h = nullptr;
    // A call still finishing on the channel just dropped keeps its file
    // open for a moment, and a server opened then would join that file,
    // which no caller can find any more: it is made again until it is the
    // file at the name.
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const u32 rc = QvCommConnectAsServer(&p, &h);
        if (rc != QV_OK) return rc;
        if (MainFileId(&m_mainDev, &m_mainIno)) {
            m_hServerSession = h;
            return QV_OK;
        }
        QvCommDisconnect(h);
        Sleep(kCreateRetryMs);
    }
    return QV_ERR_IPC_CREATE;
}

bool CUiServer::MainFileId(u64* dev, u64* ino) const
{
    char path[4096];
    struct stat st;
    if (FileName2PathEx(m_name, QV_IPC_FILE_SHM, path, sizeof path) != QV_OK || stat(path, &st) != 0) return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

void CUiServer::Disconnect()
{
    if (QvCommHandle h = m_hServerSession.exchange(nullptr)) QvCommDisconnect(h);
}

void CUiServer::ServerThreadEntry()
{
    u8 request[kUiChannelCapacity];
    u8 reply[kUiChannelCapacity];
    while (m_bStopServer == 0) {
        u32 len = sizeof request;
        // The keep-alive may put a new channel in its place between passes.
        const QvCommHandle channel = m_hServerSession;
        const u32 rc = QvCommListen(channel, request, &len);
        if (rc != QV_OK) {
            if (rc != QV_ERR_TIMEOUT) Sleep(20);
            continue;
        }
        u32 replyLength = sizeof reply;
        ProcessRequestSer(request, len, reply, &replyLength);
        BlkCommNotifyDataTag n{QV_COMM_SIGNAL_PAYLOAD, reply, replyLength};
        QvCommNotify(channel, &n);
    }
}

u32 CUiServer::ProcessRequestSer(const u8* request, u32 length, u8* reply, u32* replyLength)
{
    BlkUiSessionMsgTag m;
    memset(&m, 0, sizeof m);
    memcpy(&m, request, length < sizeof m ? length : sizeof m);
    BlkUiSessionMsgTag a;
    memset(&a, 0, sizeof a);
    u32 rc = QV_OK;
    if (m.command == UI_SESSION_START) {
        rc = StartSession(m.sessionId, m.clientPid, a.name, sizeof a.name);
        a.status = rc == QV_OK ? UI_STATUS_OK : UI_STATUS_FAILED;
    } else if (m.command == UI_SESSION_FINISH) {
        FinishSession(m.sessionId);
        a.status = UI_STATUS_OK;
    } else {
        a.status = UI_STATUS_NOT_SERVED;
    }
    a.command = m.command;
    a.sessionId = m.sessionId;
    a.uiPid = static_cast<u32>(getpid());
    memcpy(reply, &a, sizeof a);
    *replyLength = sizeof a;
    return rc;
}

u32 CUiServer::StartSession(u32 sessionId, u32 clientPid, char* name, u32 size)
{
    // Only a live process of this user may hold a session.
    u64 clientStart = 0;
    if (!UiProcessOfUser(clientPid, &clientStart)) return QV_ERR_INVALID_PARAM;
    char uuid[256];
    QvGenUuid(uuid, sizeof uuid);
    BlkCommInitParamTag p = UiChannelParam(uuid);
    if (uuid[0] == 0 || strcmp(p.shm.name, uuid) != 0 || strlen(uuid) >= size) return QV_ERR_INVALID_DATA;
    QvCommHandle h = nullptr;
    u32 rc = QvCommConnectAsServer(&p, &h);
    if (rc != QV_OK) return rc;
    BlkUiServiceParamTag param;
    memset(&param, 0, sizeof param);
    param.sessionId = sessionId;
    snprintf(param.name, sizeof param.name, "%s", uuid);
    param.channel = h;
    param.sessionId2 = sessionId;
    param.clientPid = clientPid;
    param.clientStart = clientStart;
    GUIService* service = new GUIService(param);
    {
        // The entry is in the table before its thread can end and look for it.
        std::lock_guard<std::mutex> g(m_tableLock);
        BlkSessionInfoTag info;
        memset(&info, 0, sizeof info);
        snprintf(info.name, sizeof info.name, "%s", uuid);
        info.service = service;
        m_mapSessionManager[sessionId] = info;
        try {
            ++m_liveSessions;
            std::thread(&CUiServer::SessionThreadEntry, this, sessionId, service).detach();
        } catch (...) {
            --m_liveSessions;
            m_mapSessionManager.erase(sessionId);
            rc = QV_ERR_INVALID_PARAM;
        }
    }
    if (rc != QV_OK) {
        delete service;
        QvCommDisconnect(h);
        return QV_ERR_INVALID_PARAM;
    }
    snprintf(name, size, "%s", uuid);
    return QV_OK;
}

u32 CUiServer::FinishSession(u32) { return QV_OK; }

void CUiServer::SessionThreadEntry(u32 sessionId, GUIService* service)
{
    service->run();
    {
        // Only this session's own entry: a newer session of the same id
        // keeps its place.
        std::lock_guard<std::mutex> g(m_tableLock);
        auto it = m_mapSessionManager.find(sessionId);
        if (it != m_mapSessionManager.end() && it->second.service == service) m_mapSessionManager.erase(it);
    }
    delete service;
    --m_liveSessions;
}

void CUiServer::StopAllSessions()
{
    std::lock_guard<std::mutex> g(m_tableLock);
    for (auto& e : m_mapSessionManager) e.second.service->stop();
    m_mapSessionManager.clear();
}

size_t CUiServer::SessionCount()
{
    std::lock_guard<std::mutex> g(m_tableLock);
    return m_mapSessionManager.size();
}

bool CUiServer::MainChannelReachable()
{
    // A probe through this process's own record of the channel would find
    // it whatever became of its named objects: a caller elsewhere opens the
    // file at the channel's name, so that file must be the one served here.
    u64 dev = 0, ino = 0;
    if (!MainFileId(&dev, &ino) || dev != m_mainDev || ino != m_mainIno) return false;
    // And the heartbeat must reach its event (a removed event fails here).
    const BlkCommInitParamTag p = UiChannelParam(m_name);
    QvCommHandle probe = nullptr;
    if (QvCommConnect(&p, kUiConnectMs, &probe) != QV_OK) return false;
    QvCommDisconnect(probe);
    return true;
}

void CUiServer::KeepAlivePass()
{
    if (MainChannelReachable()) return;
    StopAllSessions();
    Disconnect();
    if (CreateMainSession() != QV_OK) m_bStopServer = 1;
}
