// Routines of the bank editions of FAT tokens that no shipped table names:
// the diversified device authentication, the bank format routine and two
// further format steps (each with the shape of hook slot 12, so that an
// edition, or a test, points the slot at it), the remote-operation command
// family (80 3B) and a few small helpers.  The diversification's root key
// and text are the settings "fat.devkey_root" (16 characters) and
// "fat.devkey_text" (4 characters), with no built-in value: unset, nothing
// is sent.
#pragma once
#include "common/QvErrors.h"
#include "common/QvTypes.h"

struct BlkInitTokenParamTag;

// ---- diversified device authentication ------------------------------------------------------------
// K = 3DES(KEK, T || ~T), T the first 8 bytes of the card serial, KEK =
// 3DES(root, D || ~D), D = the 4-byte text and bytes 259..256 of the device
// policy; then K verifies the device-key PIN (card reference 2).
QvErrorCode FatTokenDevKeyAuth(u32 slot);
// The same key from a caller's 8 bytes in place of D, and the 13-byte
// command 00 82 00 82 08 || 3DES(K, card challenge), built, not sent.
QvErrorCode FatTokenDevKeyAuthResponse(u32 slot, const u8* value8, u8* cmd, u32* cmdLen);
// The derivation alone (tests check it against an independent one).
QvErrorCode FatTokenDevKeyDerive(const u8* d8, const u8* serial8, u8* key16);

// ---- format steps (members hook slot 12 may take) ---------------------------------------------------
// The format step, then on card OS versions below 512 a fresh file system:
// the bank header, token information 0xF001 and an empty container table
// 0xF002.  A failure after the format step announces event 8.
u32 FatTokenBankFormat(u32 slot, const BlkInitTokenParamTag* param, u8* out, u32* outLen);
// Device-key authentication, the unlock item 88 3E5E, authentication again,
// then the format step.
u32 FatTokenFormatUnlocked(u32 slot, const BlkInitTokenParamTag* param, u8* out, u32* outLen);
// An initialisation record whose first word is 0 (else QV_ERR_INVALID_PARAM)
// with a label or PIN length given formats as the format step does; with
// neither, the edition names a format code that is no number (SLOT_ERR_PARAM).
u32 FatTokenFormatWithRecord(u32 slot, const BlkInitTokenParamTag* param, u8* out, u32* outLen);

// The bank header the format routine writes (225 bytes) for a card serial.
constexpr u32 FAT_BANK_SERIAL_AT = 8, FAT_BANK_SERIAL_FIELD = 33, FAT_BANK_APP_AT = 41, FAT_BANK_NAME_AT = 73;
void FatTokenBankHeader(const u8* serial, u32 serialLen, u8* header /* 225 */);
// The bank edition's token information (56 bytes).
void FatTokenBankInfo(u8* info /* 56 */);
constexpr u32 FAT_BANK_COS_BELOW = 512;  // the routine lays down a file system below this OS version
constexpr u32 FAT_BANK_CNT_TABLE = 448;  // 4 containers

// ---- the remote-operation commands (80 3B) -----------------------------------------------------
// The card's commands for operations a remote issuer authorises: P1 1 a
// change-PIN cryptogram, P1 2 a format code, P1 0 the read of the card's
// remote-authentication parameters (its challenge first).
// 80 3B P1 P2 Lc, C0 (two-byte length) c0, C1 (two-byte length) c1; Lc in one
// byte below 256, else 00 Lh Ll; more than 0xFFFF data bytes: QV_APDU_ERR_ANSWER.
QvErrorCode FatCosBuildRemoteCmd(u8 p1, u8 p2, const u8* c0, u32 c0Len, const u8* c1, u32 c1Len, u8* cmd, u32* cmdLen);
// P1 1, the remote change of a PIN: 80 3B 01 01, C0 the issuer's
// authorisation, C1 the change cryptogram of hook slot 19 (the data of its
// change command, E || MAC) from oldPin to newPin (16-byte PIN keys) over
// the card's challenge.  The builder takes one record type, chosen here as
// the card's command set names none: FAT_REMOTE_RECORD_USER_PIN, a
// remote-authentication block (BlkRemoteAuthTag) that authorises a change of
// the user PIN (card reference 1), its data A the authorisation (sent as
// it stands) and its data B the remote-authentication parameters the 80 3B
// reader gave, whose first 8 bytes are the challenge.  Another record type:
// QV_ERR_INVALID_DATA; a block whose first word is not 0, without data A, or
// with data B under 8 bytes: SLOT_ERR_PARAM; slot 19 empty:
// QV_ERR_INVALID_DATA.  Built into cmd (room in *cmdLen; too small:
// QV_APDU_ERR_SMALL with the length needed), not sent.
constexpr u32 FAT_REMOTE_RECORD_USER_PIN = 1;
struct BlkRemoteAuthTag;
QvErrorCode FatCosBuildRemotePinCmd(u32 slot, u32 recordType, const BlkRemoteAuthTag* record, const u8* oldPin,
                                    u32 oldLen, const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen);
// The format code 3E 5D as C1 with P1 2, through hook slot 0.
QvErrorCode FatTokenSendRemoteFormat(u32 slot, u8* out, u32* outLen);
// 80 3B 00 00 Le, the remote-authentication parameters: the answer into
// buffer (at least 8 bytes, else SLOT_ERR_PARAM).
QvErrorCode FatCosReadRemoteAuthParam(u32 slot, u8* buffer, u32* length);

// ---- small routines ----------------------------------------------------------------------------------
// The empty headers 80 82 00 ref 00 and 80 24 00 ref 00 (hook slot 0).
QvErrorCode FatCosEmptyVerify(u32 slot, u8 ref);
QvErrorCode FatCosEmptyChange(u32 slot, u8 ref);
// The COS version of the device, from the COS information record (device
// attribute 256), which reads it from the card once.  The device slot keeps
// no attribute 513 (every id past its blobs answers QV_DEV_ERR_BAD_ARG), so
// a reader of that attribute could never answer; this one reads where the
// driver keeps the version.
QvErrorCode FatTokenGetCosVersion(u32 slot, u32* version);
// Transmit in the mode the card OS takes: secure mode 3 (alt: 1) below 515,
// mode 4 from it on.
QvErrorCode FatTokenEditionTransmit(u32 slot, bool alt, const u8* cmd, u32 len, u8* rsp, u32* rspLen);
// Signing that carries its own user-PIN proof: the process's cached PIN
// (decrypted from its protection) proves itself over a fresh challenge as
// the verify cryptogram of reference 1 does, and the proof travels as item
// B0 (01 01 and the cryptogram) of the signing command.  No cached PIN:
// SLOT_ERR_NO_LOGIN and nothing is sent.
QvErrorCode FatTokenSignWithPin(u32 slot, u16 keyRef, u8 p2, const u8* data, u32 length, u8* out, u32* outLen);
// Reads the user PIN's counters from the card into the image's cache.
QvErrorCode FatTokenRefreshPinCounters(u32 slot);
