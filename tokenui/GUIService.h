// One UI session of tokenui: listens on the session's private channel,
// deciphers each request, runs the dialog it asks for (to its end, or on a
// thread of its own when the client polls), answers the control requests on
// the running dialog and enciphers the answer.  The session ends when its
// client process is gone or its channel no longer answers.
#pragma once
#include <atomic>
#include <thread>

#include "common/QvCommunication.h"
#include "common/QvTypes.h"
#include "slot/ui/QvUiRecords.h"

class GUIBase;

// What the server hands each session.
struct BlkUiServiceParamTag {
    u32 sessionId;
    char name[256];  // the session channel's base name
    QvCommHandle channel;
    u32 sessionId2;
    u32 clientPid;
    u64 clientStart;  // the client's start time (/proc), 0 when unknown
};

// The start time of a process of this user as /proc gives it (clock ticks
// since boot); false when the pid is not a live process of this user.
bool UiProcessOfUser(u32 pid, u64* startTime);

class GUIService {
public:
    explicit GUIService(const BlkUiServiceParamTag& param);
    ~GUIService();
    GUIService(const GUIService&) = delete;
    GUIService& operator=(const GUIService&) = delete;

    u32 run();
    u32 stop();
    u32 IsSessionAvaliable();
    u32 ProcessRequestSvc(const u8* request, u32 length, u8* answer, u32* answerLength);

    static u32 UiParamDec(tagBlkUiParam* record);
    static u32 UiParamEnc(tagBlkUiParam* record);

private:
    u32 ProcessRequestSync(tagBlkUiParam* request, tagBlkUiParam* answer);
    u32 ProcessRequestAsync(tagBlkUiParam* request, tagBlkUiParam* answer);
    u32 RunUi(tagBlkUiParam* request, bool ownThread);
    u32 Update(const u8* record, u32 size);
    u32 GetStatus(u8* answer, u32* length);
    u32 TerminateUi();
    // Runs the current dialog to its end on a thread of its own, stopping it
    // when the client goes away meanwhile.
    u32 RunWatched();
    bool ClientAlive() const;
    void JoinDialogThread();

    BlkUiServiceParamTag m_param;
    GUIBase* m_current = nullptr;
    std::thread m_dialogThread;
    std::atomic<u32> m_stop{0};
    u32 m_language = 0;
    u64 m_lastProbe = 0;
};
