// Shared steps of the end-to-end PIN tests: start the Slot layer against a
// private vtoken and find the slot its token is attached to.
#pragma once
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/attached_slot.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"

namespace e2epin {

using e2etest::AttachedSlot;

inline std::string Label(const BlkTokenInfoTag& info)
{
    return std::string(reinterpret_cast<const char*>(info.label), info.labelLen);
}

}  // namespace e2epin
