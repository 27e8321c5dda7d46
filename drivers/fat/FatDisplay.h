// Display-and-confirm signing on FAT tokens that show the data on their own
// display: the token receives the message itself (after the host's saved
// hash mid-state, when there is one), hashes on, shows it, and signs only
// once the user has confirmed on the token.  CntSignHashEx reaches it through
// hook slot 13.  The separator and field-name cuts and the two threaded
// forms are editions of the same protocol that no shipped table names; each
// has the slot's signature, and a product (or a test) reaches it by
// pointing hook slot 13 at it.
#pragma once
#include <vector>

#include "common/QvErrors.h"
#include "slot/QvTokenFunList.h"

// Bytes of message in the first piece; less when an SM2 signature has to
// cover Z as well and no saved state holds it.
constexpr u32 FAT_SIGN_FIRST_PIECE = 1920, FAT_SIGN_FIRST_PIECE_Z = 1888;
// Data of one display-signing command: later pieces carry this less one
// hash block, so that every piece but the last leaves whole blocks behind.
constexpr u32 FAT_SIGN_COMMAND_DATA = 2048;
// The confirmation payload carries the display text at 1048, up to the
// policy word at 3096: 2047 bytes and their terminating zero.
constexpr u32 FAT_PAYLOAD_TEXT_AT = 1048, FAT_PAYLOAD_TEXT_MAX = 2047;

// The card's display-signing modes (P1).
constexpr u8 FAT_SIGN_WHOLE = 0x01, FAT_SIGN_FIRST = 0x04, FAT_SIGN_MIDDLE = 0x05, FAT_SIGN_LAST = 0x06;

// One command of a display signing: mode, and the message bytes it carries.
struct FatSignPiece {
    u8 mode;
    u32 at;
    u32 length;
    bool operator==(const FatSignPiece& o) const { return mode == o.mode && at == o.at && length == o.length; }
};

// ---- the operation and the member of hook slot 13 ------------------------------------------------
// The members get *sigLen as the key's signature length (sig has room for
// it): the signature the card answers must fill it exactly.
QvErrorCode FatTokenCntSignHashEx(u32 slot, u8 app, u16 cnt, u32 usage, const BlkSignDescTag* desc, u8* sig,
                                  u32* sigLen);
u32 FatTokenHookDisplaySign(u32 slot, u16 keyFileId, u8 keyType, u8 algByte, const BlkSignDescTag* desc, u8* sig,
                            u32* sigLen);
// Sends the message in pieces; the last piece's answer is the signature (or
// a confirmation status, the signature then following the user's press).
// The token refusing the data (6FEB) gives SLOT_ERR_SIGNATURE.
QvErrorCode FatTokenSendSignData(u32 slot, u16 keyFileId, u8 keyType, u8 algByte, const BlkSignDescTag* desc,
                                 u8* sig, u32* sigLen);

// The plain cut: whole when length <= first, else first, then pieces of
// 2048 - block while more than that remains, then the rest.
QvErrorCode FatSignPlanPieces(u32 length, u32 first, u32 block, std::vector<FatSignPiece>* plan);

// ---- editions (members hook slot 13 may take) ---------------------------------------------------
// Cuts long messages at "~|~" separators when the card's information item
// BD says it shows them that way and the hash is the card's code 0.
u32 FatTokenDisplaySignSeparated(u32 slot, u16 keyFileId, u8 keyType, u8 algByte, const BlkSignDescTag* desc,
                                 u8* sig, u32* sigLen);
// The separator cut of a message (SLOT_ERR_SIGNATURE when the message
// cannot be cut so; messages of 1536 bytes or less are not its business).
QvErrorCode FatSignPlanSeparated(const u8* msg, u32 length, std::vector<FatSignPiece>* plan);
// Long messages carry their field names: the text from the first of
// "_field_dispNames" / "_field_DispNameCNs" on goes ahead as item B1.
u32 FatTokenDisplaySignFieldNames(u32 slot, u16 keyFileId, u8 keyType, u8 algByte, const BlkSignDescTag* desc,
                                  u8* sig, u32* sigLen);
// Where the names start and how many message bytes the first piece takes;
// SLOT_ERR_SIGNATURE when the names are missing or leave no room.
QvErrorCode FatSignPlanFieldNames(const u8* msg, u32 length, u32 block, bool lessZ, u32* namesAt,
                                  std::vector<FatSignPiece>* plan);

// ---- the threaded editions (members hook slot 13 may take) ------------------------------------
// Both open the confirmation (kind 1, the flag word left 0).  For SM2 keys
// they show it with its countdown and send the message from a thread of
// their own, into a buffer of its own, while the calling thread runs the
// dialog; for RSA keys the dialog is open without a countdown, and the
// calling thread does the sender's work itself (in the second form the wait
// for the press too) before it runs the dialog.  Only one
// thread talks to the card at a time: the calling thread waits for the
// sender before it polls the card, and the sender is stopped and joined
// (no thread outlives the call, on any path) before the card is told to
// stop waiting for a press nobody will give and the dialog is closed.  The
// waits are bounded by the confirmation's time-out (the card's own 60 s
// when none is set) and 30 s of grace: a card that never answers finally
// gives SLOT_ERR_TIMEOUT.  A success that brings no signature gives
// QV_APDU_ERR_ANSWER.
// The calling thread polls the card for the confirmation's result, 80 38 02
// with the time-out's code as P2 and then 80 38 03; that answer is the
// signature (or the sending's own, when the card says the confirmation
// ended without one).
u32 FatTokenDisplaySignThreadPoll(u32 slot, u16 keyFileId, u8 keyType, u8 algByte, const BlkSignDescTag* desc,
                                  u8* sig, u32* sigLen);
// The sending thread waits for the press itself: when the card asks for it
// with 9088 or 9089 it first restarts the dialog's countdown through hook
// slot 24 (908C and 908A are waited for as well, without the restart), then
// polls with the confirmation wait step.  The calling thread only watches
// the dialog and the sender.
u32 FatTokenDisplaySignThreadWait(u32 slot, u16 keyFileId, u8 keyType, u8 algByte, const BlkSignDescTag* desc,
                                  u8* sig, u32* sigLen);
