// The provider started over a scripted Slot function list, for tests that
// drive the smart-token interface against answers a real token rarely gives
// on demand.  A test file writes the entries its family needs and fills the
// list with PutScriptedBase and Put; the fixture binds it, starts the
// provider and makes the device, application and container records the
// tests name, without any token.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "common/QvTypes.h"
#include "skf/SkfFrame.h"
#include "skf/SkfHandles.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"

namespace skftest {

// The family the scripted token reports (1 file-based, 2 GM); each test
// starts from its fixture's default.
inline u32 g_family = 2;

inline u32 ScriptedOk() { return 0; }
inline u32 ScriptedLock(u32, u32) { return 0; }
inline u32 ScriptedLockForever(u32) { return 0; }
inline u32 ScriptedUnlock(u32) { return 0; }
inline u32 ScriptedGetParamEx(u32, u32, u8* out, u32* length, u32)
{
    memset(out, 0, *length);  // the same attach identity every time
    return 0;
}
inline u32 ScriptedGetTokenInfo(u32, BlkTokenInfoTag* info)
{
    info->tokenType = g_family;
    return 0;
}
inline u32 ScriptedRegCallback(u32, u32, void (*)(u32, u32)) { return 0; }

template <typename F>
void Put(BlkSlotFunListTag* list, u32 entry, F* fn)
{
    list->entries[entry - 1] = reinterpret_cast<void*>(fn);
}

// A cleared list with the entries every scripted token has: start and stop,
// the slot lock, the attach identity, the token family and event
// registration.
inline void PutScriptedBase(BlkSlotFunListTag* list)
{
    memset(list->entries, 0, sizeof list->entries);
    Put(list, kXEntry_SlotLibInit, &ScriptedOk);
    Put(list, kXEntry_SlotLibFinal, &ScriptedOk);
    Put(list, kXEntry_SlotLockTimeout, &ScriptedLock);
    Put(list, kXEntry_SlotLock, &ScriptedLockForever);
    Put(list, kXEntry_SlotUnlock, &ScriptedUnlock);
    Put(list, kXEntry_SlotGetParamEx, &ScriptedGetParamEx);
    Put(list, kXEntry_SlotGetTokenInfo, &ScriptedGetTokenInfo);
    Put(list, kXEntry_SlotRegDevEventCallback, &ScriptedRegCallback);
}

class ScriptedSlotTest : public ::testing::Test {
protected:
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cnt = nullptr;

    // Unbinds whatever list is bound, binds the one getList fills and starts
    // the provider over it (which binds the same list with a reference of
    // its own).
    void StartScripted(PFN_SlotGetFunctionList getList, u32 family)
    {
        g_family = family;
        while (XSlotBoundList()) ASSERT_EQ(XSlotLibFinal(), 0u);
        SkfLibFinalLocked();
        ASSERT_EQ(XSlotLibInitFrom(getList), 0u);
        ASSERT_EQ(SkfLibInit(), 0u);
    }

    // The records of a device on slot, and below it an application (when
    // appName is not null) and a container.  appHandle stands in for the
    // container's application when no application record is made.
    void AddRecords(u32 slot, const char* appName, u32 slotAppId, u32 slotCntId, u64 appHandle = 0)
    {
        BlkSkfDevTag d{};
        d.slotId = slot;
        ASSERT_EQ(SkfNewDevHandle(&d), 0u);
        dev = SkfHandleOf(d.handle);
        if (appName) {
            BlkSkfAppTag a{};
            a.devHandle = d.handle;
            a.slotId = slot;
            strncpy(a.name, appName, sizeof a.name - 1);
            a.slotAppId = slotAppId;
            ASSERT_EQ(SkfNewAppHandle(&a), 0u);
            app = SkfHandleOf(a.handle);
            appHandle = a.handle;
        }
        BlkSkfCntTag c{};
        c.devHandle = d.handle;
        c.appHandle = appHandle;
        c.slotId = slot;
        c.slotAppId = slotAppId;
        c.slotCntId = slotCntId;
        ASSERT_EQ(SkfNewCntHandle(&c), 0u);
        cnt = SkfHandleOf(c.handle);
    }

    void TearDown() override
    {
        SkfLibFinalLocked();
        while (XSlotBoundList()) XSlotLibFinal();
    }
};

}  // namespace skftest
