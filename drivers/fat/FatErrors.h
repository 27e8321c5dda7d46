// Result codes only the FAT driver produces.  The codes it shares with the
// Slot layer and the other driver (0xE0602xxx command building, 0xE0603xxx,
// device and common codes) are named in common/QvErrors.h and used from there:
// SLOT_ERR_NOT_FORMATTED, SLOT_ERR_NO_CURRENT_FILE, SLOT_ERR_FS_CHAIN,
// SLOT_ERR_SHORT_READ (0xE0603102) is "offset or length outside the file",
// SLOT_ERR_NO_CERT (0xE0603106) "unit entry out of range", SLOT_ERR_NO_FREE,
// SLOT_ERR_EXISTS, SLOT_ERR_MISSING (file not found) and SLOT_ERR_LIST_FULL
// (not enough free clusters) keep their one name.
#pragma once
#include "common/QvErrors.h"

// ---- the on-card file system ----------------------------------------------------
// The card's header describes a file system this driver cannot hold safely
// (sizes or offsets out of their limits, a shared image that does not fit).
constexpr QvErrorCode FAT_ERR_BAD_HEADER = QV_ERR_INVALID_DATA;

// ---- token information ----------------------------------------------------------------
// The product's algorithm word names a hash capability the token information
// has no code for.  The value is the smart-token interface's "not supported
// yet", which the token information answers as it stands.
constexpr QvErrorCode FAT_ERR_HASH_CAPABILITY = 0x0A000003;

// ---- card status words with a meaning of their own in the FAT-COS -------------------
constexpr QvErrorCode FAT_SW_WRONG_DATA = QvCardStatus(0x6A80);     // identification: ask in the short form
constexpr QvErrorCode FAT_SW_CONFIRM_WAIT = QvCardStatus(0x90F0);   // still waiting for the user's press
constexpr QvErrorCode FAT_SW_USER_TIMEOUT = QvCardStatus(0x6FF9);   // the user did not answer in time
constexpr QvErrorCode FAT_SW_USER_CANCELLED = QvCardStatus(0x6FF8); // the user cancelled on the token
constexpr QvErrorCode FAT_SW_CANCELLED_POLL = QvCardStatus(0x6FFA); // nothing left to cancel
constexpr QvErrorCode FAT_SW_VERSION_RETRY1 = QvCardStatus(0x9FFB);
constexpr QvErrorCode FAT_SW_VERSION_RETRY2 = QvCardStatus(0x6FFA);
// A card that does not know an information item (or the command): no such
// item (6A88), instruction or class not known (6D00, 6E00), function or
// parameters not supported (6A81, 6A86).  Where an item is optional, a card
// that says so gets the default; any other failure is the caller's.
constexpr bool FatItemUnknown(QvErrorCode rc)
{
    if (!QvIsCardStatus(rc)) return false;
    const u16 sw = QvStatusWord(rc);
    return sw == 0x6A88 || sw == 0x6D00 || sw == 0x6E00 || sw == 0x6A81 || sw == 0x6A86;
}

// Every 90xx status is the card waiting for the user's press: asking for it
// (908x for most operations, 9090..90BF for PINs and signing) or still
// waiting (90F0).
constexpr bool FatIsPressStatus(QvErrorCode rc)
{
    return QvIsCardStatus(rc) && (QvStatusWord(rc) & 0xFF00) == 0x9000;
}
