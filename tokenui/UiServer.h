// tokenui's process frame: the main channel on which callers start UI
// sessions, the table of live sessions (one thread and one private channel
// each), and the keep-alive that re-creates a lost main channel.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "common/QvCommunication.h"
#include "common/QvTypes.h"
#include "slot/ui/QvUiRecords.h"

class GUIService;

struct BlkSessionInfoTag {
    char name[256];
    GUIService* service;
};

class CUiServer {
public:
    explicit CUiServer(const char* mainName);
    ~CUiServer();

    u32 CreateMainSession();
    // The main listen loop; returns once Stop was called.
    void ServerThreadEntry();
    u32 ProcessRequestSer(const u8* request, u32 length, u8* reply, u32* replyLength);
    u32 StartSession(u32 sessionId, u32 clientPid, char* name, u32 size);
    u32 FinishSession(u32 sessionId);
    // One keep-alive pass: probe the main channel, re-create it when lost.
    void KeepAlivePass();
    void Stop() { m_bStopServer = 1; }
    void Disconnect();
    // Stops every session and waits (3 s at most) for their threads.
    void Shutdown();
    size_t SessionCount();
    // Session threads still running (table entries or not).
    int LiveSessions() const { return m_liveSessions; }

private:
    void SessionThreadEntry(u32 sessionId, GUIService* service);
    void StopAllSessions();

    char m_name[128] = {};
    QvCommHandle m_hServerSession = nullptr;
    std::atomic<u32> m_bStopServer{0};
    std::mutex m_tableLock;
    std::map<u32, BlkSessionInfoTag> m_mapSessionManager;
    std::atomic<int> m_liveSessions{0};
};
