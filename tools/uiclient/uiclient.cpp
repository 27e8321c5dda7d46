// uiclient: sends one UI request to tokenui the way the library does (its
// UI client starts tokenui when none runs, opens this thread's session and
// enciphers the record) and prints the answer's status.
//
//   uiclient <table id, hex> <request type> [mode [language]]
//
// PIN requests ask for 6 to 16 characters; language (0, 1, 2) is sent first
// as a language request of the session.  Exit status 0 when an answer came.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/QvCommon.h"
#include "slot/ui/QvUiClient.h"
#include "slot/ui/QvUiRecords.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: uiclient <table id> <request type> [mode [language]]\n");
        return 2;
    }
    CUIManagementClient client;
    if (!client.Init(argv[1], nullptr)) return 2;
    const u32 id = UiCurrentThreadId();
    tagBlkUiParam r;
    if (argc > 4) {
        memset(&r, 0, sizeof r);
        r.sessionId = r.threadId = id;
        r.requestType = UI_REQ_SET_LANGUAGE;
        UiPut32(&r, UiOff::Language, static_cast<u32>(strtoul(argv[4], nullptr, 0)));
        if (!client.UiRequest(&r)) return 1;
    }
    memset(&r, 0, sizeof r);
    r.sessionId = r.threadId = id;
    r.requestType = static_cast<u32>(strtoul(argv[2], nullptr, 0));
    r.dialogMode = argc > 3 ? static_cast<u32>(strtoul(argv[3], nullptr, 0)) : 0;
    switch (r.requestType) {
    case UI_REQ_VERIFY_PIN:
    case UI_REQ_NEW_PIN:
        UiPut32(&r, UiOff::VerifyMin, 6);
        UiPut32(&r, UiOff::VerifyMax, 16);
        break;
    case UI_REQ_CHANGE_PIN:
    case UI_REQ_CHANGE_PIN_EX:
        UiPut32(&r, UiOff::ChangeType, 1);
        UiPut32(&r, UiOff::ChangeMin, 6);
        UiPut32(&r, UiOff::ChangeMax, 16);
        break;
    case UI_REQ_UNBLOCK_PIN:
        UiPut32(&r, UiOff::UnblockUserMin, 6);
        UiPut32(&r, UiOff::UnblockUserMax, 16);
        UiPut32(&r, UiOff::UnblockSoMin, 6);
        UiPut32(&r, UiOff::UnblockSoMax, 16);
        break;
    default: break;
    }
    static const char kText[] = "uiclient";
    r.textLength = sizeof kText - 1;
    memcpy(r.text, kText, sizeof kText - 1);
    const bool ok = client.UiRequest(&r);
    printf("status %u\n", r.status);
    QvMemSafeClear(&r, sizeof r);
    return ok ? 0 : 1;
}
