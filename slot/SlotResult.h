// Result codes the Slot layer produces itself (the drivers add their own
// 0xE0603xxx codes; card status words arrive as 0xE061SSSS).
#pragma once
#include "common/QvTypes.h"
#include "slot/QvProductCfg.h"
#include "slot/TokenDrvReg.h"

constexpr u32 SLOT_ERR_ABSENT = 0xE0600003;         // a hook, the profile getter or a driver operation is missing
constexpr u32 SLOT_ERR_NOT_SUPPORTED = 0xE0603001;  // not available for the slot's token type
constexpr u32 SLOT_ERR_PARAM = 0xE0603004;          // argument out of range, NULL pointer, bad name or length
constexpr u32 SLOT_ERR_BAD_HASH = 0xE0603005;       // the hash handle names no record of the slot
constexpr u32 SLOT_ERR_SMALL = 0xE060300C;          // the caller's buffer is too small (length written back)
constexpr u32 SLOT_ERR_NO_CACHED_PIN = 0xE060300D;  // no usable cached PIN
constexpr u32 SLOT_ERR_EXISTS = 0xE0603109;         // an item with that name already exists
constexpr u32 SLOT_ERR_NO_APP = 0xE060310A;         // no application of that name
constexpr u32 SLOT_ERR_LIST_FULL = 0xE060310B;      // a host-side list does not fit

// A card refusal of a PIN: status 63Cx, x tries left.
constexpr bool SlotIsPinRetryStatus(u32 rc) { return rc >= 0xE06163C0 && rc <= 0xE06163CF; }

// Calls a driver operation, or answers SLOT_ERR_ABSENT for an empty slot of
// the table (a driver may leave optional operations out).
template <typename F, typename... A>
inline u32 SlotOp(F op, A... args)
{
    return op ? op(args...) : SLOT_ERR_ABSENT;
}

// The product profile as the Slot functions read it: through the driver
// registration table (an absent getter answers SLOT_ERR_ABSENT).
inline u32 SlotProductConfig(const BlkProductCfgTag** cfg) { return TokenDrvGetProductConfig(cfg); }
