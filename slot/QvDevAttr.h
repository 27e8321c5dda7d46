// Ids of the per-device values the device slot manager keeps (QvDevGetAttr,
// QvDevSetAttr).  Every other id answers QV_DEV_ERR_BAD_ARG.
#pragma once
#include "common/QvTypes.h"

// Word values.
constexpr u32 QV_ATTR_NAME = 3;          // device name (a string)
constexpr u32 QV_ATTR_FLAGS = 4;         // shared flags
constexpr u32 QV_ATTR_DEVICE_ID = 5;     // USB vendor id << 16 | product id
constexpr u32 QV_ATTR_SET_ENVELOPE = 6;  // a non-zero value sets flag bit 2
constexpr u32 QV_ATTR_CLASS = 7;         // device class: the token type (1 FAT, 2 GM)
// Blobs: their address and size; a size of 0 frees one.
constexpr u32 QV_ATTR_DRIVER_INFO = 256;   // the card's device information record
constexpr u32 QV_ATTR_FAT_CONTEXT = 257;   // the FAT driver's per-process context
constexpr u32 QV_ATTR_SLOT_CONTEXT = 258;  // the Slot context
constexpr u32 QV_ATTR_POLICY = 259;        // device policy
constexpr u32 QV_ATTR_WARNING_TEXT = 260;  // warning-message text
constexpr u32 QV_ATTR_GM_CONTEXT = 261;    // the GM driver's per-process context
constexpr u32 QV_ATTR_NEWS_KEY = 262;      // the key of the token's news between users (QvNewsKey), a string
