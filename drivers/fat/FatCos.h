// The FAT-COS command set: one builder per card command.  Each builder checks
// its arguments against its buffers and length fields, lays out the command
// (multi-byte numbers big-endian), sends it by its route, and checks the
// answer's length before reading it.  The information the card gives about
// itself (80 33 items) is kept in the COS information record, device
// attribute 256, so that each item is read once per device.
#pragma once
#include <cstddef>

#include "common/QvErrors.h"
#include "common/QvTypes.h"

struct BlkAsymKeyTag;

// ---- routes --------------------------------------------------------------------------
// Plain: the device layer's transmit in mode 0; PlainAlt in mode 1.  Hook:
// slot 0 of the hook table (the product's secure channel); an empty slot
// answers QV_ERR_INVALID_DATA and nothing is sent.  Edition: the bank
// editions' transmit, whose mode follows the COS version.
enum class FatRoute { Plain, PlainAlt, Hook, Edition };
QvErrorCode FatCosSend(u32 slot, FatRoute route, const u8* cmd, u32 len, u8* rsp, u32* rspLen);

// Largest command the builders assemble (the envelope import) and the
// buffer every pieced command is built in.
constexpr u32 FAT_CMD_MAX = 6144;
constexpr u32 FAT_PIECE_CMD_MAX = 2048 + 16;

// ---- the COS information record (device attribute 256) -------------------------------
#pragma pack(push, 1)
struct BlkFatCosInfoTag {
    u32 loaded;        // bit 0 capability and capacity, bit 1 identification, bit 2 device id
    u16 readLimit;
    u16 writeLimit;
    u8 cap4;
    u8 pad9[3];
    u32 capacityLoaded;
    u8 cap5to8[4];     // byte 19 of the record (cap5to8[3]) is the feature byte
    u32 capacity1;
    u32 capacity;      // card capacity in bytes
    u32 cardKind;
    u32 flagBit0;
    u32 flagBit6;
    u8 serial[32];
    u8 serialLen;
    u8 deviceId[32];
    u8 deviceIdLen;
    u16 cosVersion;
    u16 usbVendor;
    u16 usbProduct;
    u16 paramCache;    // bit 15: the E0/E1 parameter is cached
    u8 pad114[2];
};
#pragma pack(pop)
static_assert(sizeof(BlkFatCosInfoTag) == 116, "the COS information record is 116 bytes");
static_assert(offsetof(BlkFatCosInfoTag, capacityLoaded) == 12 && offsetof(BlkFatCosInfoTag, cap5to8) == 16 &&
                  offsetof(BlkFatCosInfoTag, capacity) == 24 && offsetof(BlkFatCosInfoTag, cardKind) == 28 &&
                  offsetof(BlkFatCosInfoTag, flagBit0) == 32 && offsetof(BlkFatCosInfoTag, serial) == 40 &&
                  offsetof(BlkFatCosInfoTag, serialLen) == 72 && offsetof(BlkFatCosInfoTag, deviceId) == 73 &&
                  offsetof(BlkFatCosInfoTag, deviceIdLen) == 105 && offsetof(BlkFatCosInfoTag, cosVersion) == 106 &&
                  offsetof(BlkFatCosInfoTag, paramCache) == 112,
              "BlkFatCosInfoTag layout");
constexpr u32 FAT_COS_INFO_COPY_AT = 12;  // the 28 bytes the driver context keeps
constexpr u32 FAT_COS_INFO_COPY_LEN = 28;
constexpr u32 FAT_COS_FEATURE_AT = 19;     // feature byte, inside the record

// The COS version the long capability query and long identification start at.
constexpr u32 FAT_COS_LONG_BB = 517;
constexpr u32 FAT_COS_LONG_B6 = 512;
constexpr u32 FAT_COS_INVALIDATES = 516;  // above it, initialisation makes the card re-read its limits

// ---- information (80 33) ----------------------------------------------------------------
QvErrorCode FatCosGetVersion(u32 slot, u32 item, u16* version);
QvErrorCode FatCosGetInfo(u32 slot, BlkFatCosInfoTag** out);
QvErrorCode FatCosLoadIdentification(u32 slot);
QvErrorCode FatCosGetSerial(u32 slot, u8* buffer, u32* length);
QvErrorCode FatCosGetUsbIds(u32 slot, u16* vendor, u16* product);
QvErrorCode FatCosGetDeviceId(u32 slot, u8* buffer, u32* length);
QvErrorCode FatCosCopyInfo(u32 slot, u8* out /* 28 */);
QvErrorCode FatCosInvalidate(u32 slot);
QvErrorCode FatCosGetPinInfo(u32 slot, u32 type, u32* maximum, u32* remaining, u32* third);
QvErrorCode FatCosReadDataItem(u32 slot, u32 item, u8* out, u32 length);
QvErrorCode FatCosGetParamE1(u32 slot, u8* value);
QvErrorCode FatCosSetParamE0(u32 slot, u8 value);
QvErrorCode FatCosGetInfoD5(u32 slot, u16* value);
QvErrorCode FatCosGetInfoItem88(u32 slot, u32 item, u8* out, u32* length);
QvErrorCode FatCosGetProtectKeyInfo(u32 slot, u16* counter, u16* second, u8* rest /* 14 */, u32* restLen);
// tail: NULL, or {u16, 14 time characters, 4 bytes} as the card expects it.
QvErrorCode FatCosSetProtectKey(u32 slot, const u8* blob, u32 blobLen, const u8* tail, u32 tailLen);
// The signing confirmation's time-out in seconds (item D4, hook).
QvErrorCode FatCosSetSignTimeOut(u32 slot, u16 seconds);
// Device authentication: the key and constant are the settings
// "fat.ext_auth_key" (16 bytes, hex) and "fat.key_write_constant" (9 bytes);
// unset gives QV_ERR_INVALID_DATA and nothing is sent.
QvErrorCode FatCosExternalAuth(u32 slot);
QvErrorCode FatCosWriteKey(u32 slot, u8 keyId, u8 flags, u8 b, u8 c, u8 d, u8 usage, const u8* key, u32 keyLength);

// ---- file primitives -------------------------------------------------------------------
QvErrorCode FatCosSelect(u32 slot, u16 id);
QvErrorCode FatCosReadBinary(u32 slot, u32 offset, u32 length, u8* buffer);
QvErrorCode FatCosUpdateBinary(u32 slot, const u8* data, u32 offset, u32 length);

// ---- key files and key generation ----------------------------------------------------------
QvErrorCode FatCosWritePrivateKey(u32 slot, u16 file, const BlkAsymKeyTag* key);
QvErrorCode FatCosWritePublicKey(u32 slot, u16 file, const BlkAsymKeyTag* key);
QvErrorCode FatCosReadPublicKey(u32 slot, u32 keyLength, BlkAsymKeyTag* out);
// Parsers of the card's key layouts; length is what the answer holds.
QvErrorCode FatCosParsePublicKey(const u8* answer, u32 length, BlkAsymKeyTag* out);
QvErrorCode FatCosParsePrivateKey(const u8* answer, u32 length, BlkAsymKeyTag* out);
// The length of the public (private) key layout at the start of length
// bytes, as its header gives it; 0 when its header names no key this driver
// takes (SM2 of 256 bits, RSA of 128 to 512 bytes) or the bytes stop short.
u32 FatCosPublicLayoutLength(const u8* answer, u32 length);
u32 FatCosPrivateLayoutLength(const u8* answer, u32 length);
QvErrorCode FatCosGenKeyPair(u32 slot, u16 publicFile, u16 privateFile, u8 p2, u16 parameter, BlkAsymKeyTag* out);

// ---- cryptographic commands ---------------------------------------------------------------
// The signing commands (FatCosSignHash, FatCosSignWithData,
// FatCosGetSignResult, FatCosSignDeviceData, FatCosDisplaySign's signing
// piece, FatCosGetConfirmResult's fetch) take *outLen as the key's signature
// length, out having room for it: an answer of another length is a bad one.
// FatCosSignHash and FatCosSignWithData may also answer nothing (*outLen 0):
// the card keeps the signature for FatCosGetSignResult.
QvErrorCode FatCosSignHash(u32 slot, u16 keyRef, u8 p2, const u8* hash, u32 length, u8* out, u32* outLen);
QvErrorCode FatCosDecrypt(u32 slot, u16 keyRef, const u8* data, u32 length, u8* out, u32* outLen);
// The stream state of a pieced SM2 decryption.
struct BlkFatSm2DecStateTag {
    u32 started;
    u8 held[64];
};
QvErrorCode FatCosSm2DecryptPiece(u32 slot, u16 keyRef, u32 kind, const u8* data, u32 length, u8* out, u32* outLen);
QvErrorCode FatCosSm2Decrypt(u32 slot, u16 keyRef, u32 final, BlkFatSm2DecStateTag* state, const u8* data,
                             u32 length, u8* out, u32* outLen);
QvErrorCode FatCosHashInit(u32 slot, u8 alg, const u8* data, u32 length);
QvErrorCode FatCosHashData(u32 slot, u8 alg, u32 final, const u8* data, u32 length, u8* out, u32* outLen);

QvErrorCode FatCosGetSignResult(u32 slot, u8* out, u32* outLen);
// The key's signing mode, its high and low byte.
QvErrorCode FatCosGetSignMode(u32 slot, u16 keyRef, u8* modeHigh, u8* modeLow);
QvErrorCode FatCosCheckKeyPair(u32 slot, u16 publicFile, u16 privateFile);
// The key files to delete (0: none) and the ranges to wipe; entries: count
// pairs {u16, u16}.
QvErrorCode FatCosSendRangeList(u32 slot, u16 publicFile, u16 privateFile, const u16* entries, u32 count);

// ---- PIN commands (the cryptograms come from hook slots 7 to 11) ------------------------------
// ref: the card's PIN reference; 2 takes hook slot 8, 4 slot 9, any other
// slot 7.  The command is built into 256 bytes, sent by the hook transmit
// without an answer buffer, and wiped.
QvErrorCode FatCosPinCommand(u32 slot, u32 ref, const u8* pin, u32 length);
// Hook slot 10 (slot 11 for reference 4), then the hook transmit.
QvErrorCode FatCosChangePinCommand(u32 slot, u32 ref, const u8* oldPin, u32 oldLength, const u8* newPin,
                                   u32 newLength);
// Resets the user PIN under the SO PIN: 80 2C 83 81 14, the 16-byte new
// user PIN key enciphered (two-key 3DES ECB) under the 16-byte SO PIN key,
// then the 4-byte MAC over it chained from 16 card random bytes (hook slot 2).
QvErrorCode FatCosUnblockPinCommand(u32 slot, const u8* soKey, u32 soKeyLength, const u8* userKey,
                                    u32 userKeyLength);

// ---- session keys on the card -------------------------------------------------------------------
// key given (keyLength > 0): 80 CC 01 alg Lc mode key [iv], through the hook
// transmit (key material never goes plain); else 80 CC 04 alg Lc mode
// keyRef [iv] (a key the card holds), plain.
QvErrorCode FatCosSKeyInit(u32 slot, u8 alg, u8 keyRef, const u8* key, u32 keyLength, u8 mode, const u8* iv,
                           u32 ivLength);
// 80 CC 02 alg (03 for the last piece when final), extended length, in
// pieces of the write limit (rounded down to whole 16-byte blocks); answers
// appended into out, their total in *outLen (capacity in; out NULL: room 0).
// With room, each piece answers as many bytes as it carries (a MAC's end
// sends its last block alone); with none, nothing.  No data: the 5-byte
// header form 80 CC P1 alg 00, which answers one block with room (a MAC's
// end), else nothing.
QvErrorCode FatCosSKeyCipher(u32 slot, u8 alg, u32 final, const u8* data, u32 length, u8* out, u32* outLen);

// ---- signing, key agreement and key transport ----------------------------------------------------
// 80 38 01 P2 Lc [B0 len extra] C0 02 keyRef C1 len data (hook); the B0 item
// only with extra data.
QvErrorCode FatCosSignWithData(u32 slot, u16 keyRef, u8 p2, const u8* data, u32 length, const u8* extra,
                               u32 extraLength, u8* out, u32* outLen);
// The display-signing command, 80 38 P1 P2 00 Lh Ll (hook).  P1 1, 4 or 0x81
// (a first or whole piece): C0 keyRef, C1 the saved hash state, C2 with a
// two-byte length over [count (u32) countByte] and the text; count
// kFatNoCount leaves those 5 bytes out.  Other P1 (5 middle, 6 last): P2 0,
// the text alone.  out may be NULL when the piece answers nothing.  names
// (first pieces only; the field-name edition) goes ahead of C0 as B1 with a
// two-byte length.
constexpr u32 kFatNoCount = 0xFFFFFFFF;
QvErrorCode FatCosDisplaySign(u32 slot, u16 keyRef, u8 p2, u8 p1, const u8* state, u32 stateLength, u32 count,
                              u8 countByte, const u8* text, u32 textLength, u8* out, u32* outLen,
                              const u8* names = nullptr, u32 namesLength = 0);
// The card's display information, item BD in its long form: 80 33 00 00 0A
// BD 08 02 01 and six zero bytes (plain); up to 16 answer bytes into out.
QvErrorCode FatCosGetDisplayInfo(u32 slot, u8* out, u32* outLen);
// The device signature 80 FB 00 00, extended: C0 08 00 word1 byte0 byte1
// byte4 word2, C1 (two-byte length) data1, C2 (one-byte length) data2 (plain).
struct BlkFatDevSignReqTag {
    u16 word1;  // the key file
    u8 byte0, byte1, byte4;
    u16 word2;
    const u8* data1;
    u32 data1Len;
    const u8* data2;
    u32 data2Len;
};
// The answer's C0, C1 and C2 items (two-byte lengths) go to their buffers;
// each length is the capacity in and the item's length out.  A buffer too
// small: QV_APDU_ERR_SMALL with every needed length and nothing copied; an
// item list that does not parse: QV_APDU_ERR_ANSWER.
struct BlkFatDevSignOutTag {
    u8* c0;
    u32 c0Len;
    u8* c1;
    u32 c1Len;
    u8* c2;
    u32 c2Len;
};
QvErrorCode FatCosDeviceSign(u32 slot, const BlkFatDevSignReqTag* request, BlkFatDevSignOutTag* out);
// Fresh device data for the public-key device signature: 80 33 00 00 03 FA
// 01 kind (1 SM2, 0 RSA), the answer as it stands (plain, the size rule).
QvErrorCode FatCosGetDeviceData(u32 slot, u8 kind, u8* out, u32* outLen);
// That device data signed with the pair of public-key file pubFile: 80 47
// 00 P2 03 pubFile(2) code (P2 1 SM2, 0 RSA; plain, the size rule).
QvErrorCode FatCosSignDeviceData(u32 slot, u8 p2, u16 pubFile, u8 code, u8* out, u32* outLen);
// The public keys of the files ids, encrypted by the card: 80 37 P1 00 Lc
// (plain).  mode 0: P1 0; else P1 1 with word (u16) and the 15 extra bytes
// in front when word is non-zero, P1 2 without them.
struct BlkFatEncPubKeyReqTag {
    u32 mode;
    u32 word;
    u8 extra[15];
};
QvErrorCode FatCosReadEncryptedPubKey(u32 slot, u32 count, const u16* ids, const BlkFatEncPubKeyReqTag* request,
                                      u8* out, u32* outLen);
// SM2 key agreement (plain).  The sponsor's first step: 80 83 00 P2 Lc keyRef
// data (its id); answers its temporary public key.
QvErrorCode FatCosSm2AgreeGenData(u32 slot, u16 keyRef, u8 p2, const u8* data, u32 length, BlkAsymKeyTag* out);
// The responder's one step: 80 85 00 P2 Lc C0 02 keyRef C1 id C2 keyA C3 keyB
// C4 data (the sponsor's id); answers the responder's temporary public key.
QvErrorCode FatCosSm2AgreeGenDataAndKey(u32 slot, u16 keyRef, u8 p2, const u8* id, u32 idLength, const u8* data,
                                        u32 dataLength, const BlkAsymKeyTag* keyA, const BlkAsymKeyTag* keyB,
                                        BlkAsymKeyTag* out);
// The sponsor's second step: 80 87 00 00 Lc C0 id C1 keyA C2 keyB.
QvErrorCode FatCosSm2AgreeGenKey(u32 slot, const u8* id, u32 idLength, const BlkAsymKeyTag* keyA,
                                 const BlkAsymKeyTag* keyB);
// The envelope import 80 FA P1 02, extended (hook, 2048-byte answer room).
// Kind kFatEnvelopeLongRsa: three commands (header and wrapped key; the key's
// first 1280 bytes; the rest), a key shorter than 1280 bytes SLOT_ERR_PARAM.
// Other kinds: one command whose first byte is 0, 1 (no wrapped key, kind
// 0x80) or 2 (wrapped key, algorithm 8, kind 0x80), then the common fields,
// C0 wrapped key (when given), C1 key, and for kind 0x80 with publicKey C2 X Y.
constexpr u32 kFatEnvelopeLongRsa = 2;
constexpr u32 kFatEnvelopeSm2 = 0x80;
struct BlkFatEnvelopeTag {
    u32 alg;
    u32 kind;
    const u8* wrapped;  // the wrapped session key, or NULL
    u32 wrappedLen;
    const u8* key;      // the encrypted private key
    u32 keyLen;
};
QvErrorCode FatCosImportEnvelopedKey(u32 slot, u16 wrapFile, u16 publicFile, u16 privateFile,
                                     const BlkFatEnvelopeTag* envelope, const BlkAsymKeyTag* publicKey);

// ---- builders nothing in the system calls (kept with the command set) -------------------------
QvErrorCode FatCosCommand0E(u32 slot);
QvErrorCode FatCosCommand0EWord(u32 slot, u16 w);
// 80 30 03 00 Lc b a w(2), plain: b, then a, then the word.  Data that does
// not fit one Lc byte: QV_APDU_ERR_TOO_LONG; a length without its bytes:
// QV_APDU_ERR_ARG; nothing is sent either way.
QvErrorCode FatCosCommand30(u32 slot, u16 w, const u8* a, u32 aLength, const u8* b, u32 bLength);
QvErrorCode FatCosSetConfirmTimeOut(u32 slot, u32 seconds);
QvErrorCode FatCosSetPinInfo(u32 slot, u8 v);
QvErrorCode FatCosActivateFile(u32 slot, u16 id);
QvErrorCode FatCosCreateEf(u32 slot, u16 id, u8 type, u16 size, u8 a, u8 b, u8 c);
QvErrorCode FatCosCreatePaymentDf(u32 slot);
// The EF 0xEF01 of five 4-byte records, then the records 1..5.
QvErrorCode FatCosCreateRecordFile(u32 slot);
// One step of the threaded display signing's confirmation: 80 38 02 P2 00
// (p2 from the caller's request); on success the result 80 38 03 00 00
// (plain, 512-byte answer) into out with the size rule and *done = 1.
// 6FF3, 6FF4, 6FF7: done, success; 6FF9: SLOT_ERR_TIMEOUT; 6FF8:
// SLOT_ERR_CANCELLED (done); anything else is returned as it is, not done.
QvErrorCode FatCosGetConfirmResult(u32 slot, u8 p2, u8* out, u32* outLen, u32* done);
// The card's code of a confirmation time-out (P2 of 80 38 02): seconds
// below 128, else whole minutes (at most 127) with bit 7 set.
u8 FatCosConfirmTimeOutCode(u32 seconds);

// ---- settings and confirmation ----------------------------------------------------------------
QvErrorCode FatCosSetLangId(u32 slot, u8 id);
QvErrorCode FatCosSetCharSet(u32 slot, u8 cs);
QvErrorCode FatCosGetLangId(u32 slot, u32* id);
QvErrorCode FatCosGetCharSet(u32 slot, u32* cs);
QvErrorCode FatCosGetLangIdList(u32 slot, u32* list, u32* count);
QvErrorCode FatCosGetCharSetList(u32 slot, u32* list, u32* count);
QvErrorCode FatCosConfirmPoll(u32 slot);
QvErrorCode FatCosTransmit(u32 slot, const u8* cmd, u32 length, u8* out, u32* outLen);
QvErrorCode FatCosReset(u32 slot, u8* out, u32* length);

// ---- the confirmation wait (steps of the UI client's step runner) -----------------------------
// state: 0 failed, 1 still waiting, 2 timed out, 3 done, 4 cancelled.
QvErrorCode FatConfirmPoll(u32 slot, u32* state, u8* buffer, u32* length);
QvErrorCode FatConfirmWaitStep(u32 slot, void* context, u8* buffer, u32* length, u32* done);
QvErrorCode FatConfirmCancelStep(u32 slot);
