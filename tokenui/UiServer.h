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

    // Opens the main channel as server and notes the file it lives in.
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
    // Whether a caller in another process would reach the main channel.
    bool MainChannelReachable();
    // The identity of the file at the main channel's name; false when none.
    bool MainFileId(u64* dev, u64* ino) const;

    char m_name[128] = {};
    std::atomic<QvCommHandle> m_hServerSession{nullptr};
    u64 m_mainDev = 0, m_mainIno = 0;  // the main channel's file as created
    std::atomic<u32> m_bStopServer{0};
    std::mutex m_tableLock;
    std::map<u32, BlkSessionInfoTag> m_mapSessionManager;
    std::atomic<int> m_liveSessions{0};
};
