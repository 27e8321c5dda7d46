// A stand-in token driver for tests of the Slot layer.
//
// faketoken::Driver registers itself for a token type through the
// registration table's test seam, so that SlotList attaches a vtoken device
// of that type with this table.  Every operation answers "not supported"
// except the lifecycle ones (Open, Close, Release, GetEvent, SetEvent,
// HandleEvent, SetLangId), which succeed and are counted.  A test replaces
// members of driver.ops before the token is attached (the Slot layer copies
// the table into the slot context at attach), and raises change bits that
// the next GetEvent of a slot reports with driver.Raise.
//
//     vtokentest::Vtoken vt;
//     faketoken::Driver drv;              // stands in for the GM driver
//     drv.ops.GenRand = MyGenRand;        // what the test exercises
//     ASSERT_EQ(SlotLibInit(), 0u);
//     vt.Insert("hid");
//     u32 ids[32], n = 32;
//     SlotList(1, ids, &n);               // ids[0] is attached with drv.ops
#pragma once
#include <atomic>
#include <cstring>

#include "common/QvErrors.h"
#include "slot/QvDevSlot.h"
#include "slot/QvTokenFunList.h"
#include "slot/TokenDrvReg.h"

namespace faketoken {

struct State {
    u32 tokenType = QV_TOKEN_TYPE_GM;
    std::atomic<u32> opens{0}, closes{0}, releases{0}, getEvents{0}, handleEvents{0}, setLangIds{0};
    std::atomic<u32> lastCloseGone{0};
    std::atomic<u32> pending[kDevSlotCount + 1];  // bits the next GetEvent reports, per slot
    BlkTokenFunListTag ops;
};

inline State& St()
{
    static State s;
    return s;
}

// Every slot without an operation of its own answers "not supported", with
// the slot's own signature: a call through a pointer of another type is
// undefined, even when the arguments go unread.
template <class P>
struct Stub;
template <class... A>
struct Stub<u32 (*)(A...)> {
    static u32 NotSupported(A...) { return QV_ERR_NOT_SUPPORTED; }
};

inline u32 Open(u32 slot, BlkTokenHeaderTag* header, BlkTokenDevInfoTag* info)
{
    ++St().opens;
    header->size = sizeof *header;
    header->tokenType = St().tokenType;
    header->flags = 0;
    header->device = slot;
    memset(info, 0, sizeof *info);
    memcpy(info->chipSerial, "FAKECHIP", 8);
    info->chipSerialLen = 8;
    info->last = 1;
    return 0;
}
inline u32 Close(u32, u32 gone)
{
    ++St().closes;
    St().lastCloseGone = gone;
    return 0;
}
inline u32 Release(u32)
{
    ++St().releases;
    return 0;
}
inline u32 GetEvent(u32 slot, u32, u32* bits)
{
    ++St().getEvents;
    *bits = slot <= kDevSlotCount ? St().pending[slot].exchange(0) : 0;
    return 0;
}
inline u32 SetEvent(u32 slot, u32 bits)
{
    if (slot <= kDevSlotCount) St().pending[slot] |= bits;
    return 0;
}
inline u32 HandleEvent(u32, u32)
{
    ++St().handleEvents;
    return 0;
}
inline u32 SetLangId(u32, u32)
{
    ++St().setLangIds;
    return 0;
}

inline u32 Fill(BlkTokenFunListTag* list)
{
    // Everything after the two header words the Slot layer set.
    memcpy(reinterpret_cast<u8*>(list) + 8, reinterpret_cast<const u8*>(&St().ops) + 8,
           QV_TOKEN_FUNLIST_SIZE - 8);
    return 0;
}

class Driver {
public:
    BlkTokenFunListTag& ops;

    explicit Driver(u32 tokenType = QV_TOKEN_TYPE_GM) : ops(St().ops)
    {
        State& s = St();
        s.tokenType = tokenType;
        s.opens = s.closes = s.releases = s.getEvents = s.handleEvents = s.setLangIds = 0;
        s.lastCloseGone = 0;
        for (auto& p : s.pending) p = 0;
        memset(&ops, 0, sizeof ops);
        ops.u4Size = QV_TOKEN_FUNLIST_SIZE;
        ops.u4Version = QV_TOKEN_FUNLIST_VERSION;
        // The GM driver's table names every slot once.
#define GM_TOKEN_OP(n, field, function) ops.field = &Stub<decltype(ops.field)>::NotSupported;
#define GM_TOKEN_NS(n, field) ops.field = &Stub<decltype(ops.field)>::NotSupported;
#include "drivers/gm/GmTokenOps.h"
#undef GM_TOKEN_OP
#undef GM_TOKEN_NS
        ops.Open = Open;
        ops.Close = Close;
        ops.Release = Release;
        ops.GetEvent = GetEvent;
        ops.SetEvent = SetEvent;
        ops.HandleEvent = HandleEvent;
        ops.SetLangId = SetLangId;
        TokenDrvRegSetTestFiller(tokenType, Fill);
    }
    ~Driver() { TokenDrvRegClearTestOverrides(); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    State& state() const { return St(); }
    // Change bits that the slot's next GetEvent reports.
    void Raise(u32 slot, u32 bits) const { SetEvent(slot, bits); }
};

}  // namespace faketoken
