// The token-driver contract: the operations table, the one road from the
// Slot layer to a token driver, and every record its operations take or
// fill.  The Slot layer asks the registration code for a driver's table by
// token type (1 FAT, 2 GM), keeps its own copy inside each slot context and
// calls the operations through it with SlotOp (slot/SlotCtx.h).  A driver
// fills the slots it serves; a slot it leaves empty answers
// QV_ERR_INVALID_DATA, and one it fills with a stub answers that stub's
// "not supported" code (the GM driver fills all 127).
//
// Conventions shared by every operation:
//   - the first argument is the u32 slot id (1..32); every operation runs
//     under the slot's device lock and returns a QvErrorCode;
//   - "app" is the application index (0..255, 255 = device level), passed as
//     u8; "cnt" the container index, passed as u16; "spec" the key
//     specification (1 exchange key pair, 2 signature key pair);
//   - outputs with an in/out u32 length follow the size-query convention:
//     capacity in, length out; a NULL buffer asks for the length only;
//   - result codes are those of common/QvErrors.h.
#pragma once
#include <cstddef>
#include <cstring>

#include "common/QvErrors.h"
#include "crypto/QvAsymKey.h"

// ---- records the operations name --------------------------------------------
// Every record an operation takes or fills is defined here (BlkAsymKeyTag,
// the crypto layer's key record, comes with crypto/QvAsymKey.h), so that a
// driver's author reads this one header to know what to fill.

// The token information record (version 2).  An interface record: the caller
// sets size and version; the driver fills the rest.  Little-endian.
constexpr u32 kTokenInfoSize = 588;
constexpr u32 kTokenInfoVersion = 2;

// Token-flag values of the flags word (the PKCS#11 token flags).
constexpr u32 kTokenFlagRng = 0x1;
constexpr u32 kTokenFlagLoginRequired = 0x4;
constexpr u32 kTokenFlagUserPinInitialized = 0x8;
constexpr u32 kTokenFlagProtectedAuthPath = 0x100;
constexpr u32 kTokenFlagInitialized = 0x400;
constexpr u32 kTokenFlagUserPinToBeChanged = 0x80000;
// Verification method of a token whose sensor matches fingerprints.
constexpr u32 kTokenVerifyFingerprint = 5;

struct BlkTokenInfoTag {
    u32 size;
    u32 version;
    u8 label[32];  // not terminated when it fills the field
    u32 labelLen;
    u8 serial[32];  // the token's media id
    u32 serialLen;
    u32 reserved;
    u32 userPinMin;
    u32 userPinMax;
    u32 userPinMaxTries;   // 0 when no default application is open
    u32 userPinRemaining;  // 0 when no default application is open
    u32 totalMemory;
    u32 freeMemory;
    u32 totalMemory2[2];
    u32 freeMemory2[2];
    u32 driverWord;  // 0xFFFFFFFF when the token reports none
    u32 flags;
    char deviceName[260];
    u32 defaultAppOpen;
    char manufacturer[64];
    u32 manufacturerLen;
    char issuer[64];
    u32 issuerLen;
    u32 hwVersion;  // major << 16 | minor
    u32 fwVersion;
    u32 symmAlgs;
    u32 asymAlgs;
    u32 hashAlgs;
    u32 devAuthAlg;
    u32 maxDataPart;  // command buffer size minus 105
    u32 commandBuffer;
    u16 vendorId;
    u16 productId;
    u32 deviceKind;
    u32 verifyMethod;  // kTokenVerifyFingerprint: the token matches fingerprints
    u32 driverWords[2];
    u32 tokenType;
};
static_assert(sizeof(BlkTokenInfoTag) == kTokenInfoSize, "the token information record is 588 bytes");
static_assert(offsetof(BlkTokenInfoTag, label) == 8, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, serial) == 44, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, userPinMin) == 84, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, totalMemory) == 100, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, driverWord) == 124, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, flags) == 128, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, deviceName) == 132, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, defaultAppOpen) == 392, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, manufacturer) == 396, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, issuer) == 464, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, hwVersion) == 532, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, maxDataPart) == 556, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, vendorId) == 564, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, deviceKind) == 568, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, verifyMethod) == 572, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, tokenType) == 584, "BlkTokenInfoTag layout");

// A record ready to be filled: zeroed, with the size and version set.
inline void SlotTokenInfoPrepare(BlkTokenInfoTag* info)
{
    std::memset(info, 0, sizeof *info);
    info->size = kTokenInfoSize;
    info->version = kTokenInfoVersion;
}

// Token-initialisation parameters.  Kinds 0..3; for kind 3 the bytes after
// the first two words carry the GM driver's override form instead, which the
// driver reads from the same memory (BlkGmInitBlockTag).
constexpr u32 kInitTokenNoLength = 0xFFFFFFFF;  // "no label" / "no PIN"
struct BlkInitTokenParamTag {
    u32 kind;
    u32 word;
    char label[64];
    u32 labelLen;  // 0..64 or kInitTokenNoLength
    u8 pin[64];
    u32 pinLen;  // 0..64 or kInitTokenNoLength
    u8 userPinRetries;
    u8 pad[3];
    u32 cachePin;  // kind 1: cache the PIN after the initialisation
    u32 words[4];
    u32 furtherLen;  // at most 32 for kind 1
    u8 further[32];
};
static_assert(offsetof(BlkInitTokenParamTag, labelLen) == 72, "BlkInitTokenParamTag layout");
static_assert(offsetof(BlkInitTokenParamTag, pinLen) == 140, "BlkInitTokenParamTag layout");
static_assert(offsetof(BlkInitTokenParamTag, userPinRetries) == 144, "the retry count is byte 144");
static_assert(offsetof(BlkInitTokenParamTag, cachePin) == 148, "BlkInitTokenParamTag layout");
static_assert(offsetof(BlkInitTokenParamTag, furtherLen) == 168, "BlkInitTokenParamTag layout");
static_assert(sizeof(BlkInitTokenParamTag) == 204, "BlkInitTokenParamTag is 204 bytes");
// The driver's kind-3 override form (u32 kind, 4 bytes, 48 bytes of
// overrides) lies within the record.
static_assert(sizeof(BlkInitTokenParamTag) >= 8 + 48, "the kind-3 override form fits the record");

// Dialog context a token driver fills for the UI (packed, 550 bytes).
constexpr u32 kUiTextMax = 512;
#pragma pack(push, 1)
struct BlkUiContextTag {
    u32 slotId;
    u32 dialogMode;
    u32 waitFlag;
    char text[kUiTextMax];
    u16 textLength;
    u32 userPinMin, userPinMax;
    u32 soPinMin, soPinMax;
    u32 labelMin, labelMax;
};
#pragma pack(pop)
static_assert(sizeof(BlkUiContextTag) == 550, "UI context is 550 bytes");
static_assert(offsetof(BlkUiContextTag, textLength) == 524, "text length at 524");
static_assert(offsetof(BlkUiContextTag, labelMax) == 546, "label max at 546");

// What a signature covers (hash handles and signing).
constexpr u32 kSignDescNone = 0;
constexpr u32 kSignDescPlain = 1;
constexpr u32 kSignDescXml = 2;
constexpr u32 kSignDescAsGiven = 3;
constexpr u32 kSignDescNoCharSet = 0xFFFFFFFF;
constexpr u32 kSignDescNoCount = 0xFFFFFFFF;

struct BlkSignDescTag {
    u32 type;
    u32 hashAlg;
    u32 charSet;       // kSignDescNoCharSet, or sent to the token before signing
    u32 sm2ZFlag;      // 1: an SM2 signature covers Z ahead of the data
    char userId[64];
    u32 userIdLen;
    u8 value[512];     // digest, or the intermediate hash state
    u32 valueLen;
    u32 hashedCount;   // bytes (Z included) in value; kSignDescNoCount none
    const u8* data;    // still to be hashed by the token, or NULL
    u32 dataLen;
    u32 preHashLimit;  // leading data bytes the host may hash itself
    char displayText[2048];
};
static_assert(offsetof(BlkSignDescTag, value) == 84, "BlkSignDescTag layout");
static_assert(offsetof(BlkSignDescTag, hashedCount) == 600, "BlkSignDescTag layout");
static_assert(offsetof(BlkSignDescTag, data) == 608, "BlkSignDescTag layout");
static_assert(sizeof(BlkSignDescTag) == 2672, "BlkSignDescTag layout");

// Finger and alias list (SlotFpEnumAlias, FpEnumAlias).
constexpr u32 kSlotFpEnumInfoSize = 233;

// Finger and alias list (SlotFpEnumAlias): the caller sets size to its
// capacity (233); the Slot layer sets it to 233 on return.
#pragma pack(push, 1)
struct BlkFpEnumInfoTag {
    u32 driverWord;
    u32 size;
    u32 pinType;
    u8 count;  // entries in use, at most 10
    struct {
        u8 reserved[4];
        u8 fingerId;
        char alias[17];  // NUL-terminated
    } entries[10];
};
#pragma pack(pop)
static_assert(sizeof(BlkFpEnumInfoTag) == kSlotFpEnumInfoSize, "the finger list is 233 bytes");
static_assert(offsetof(BlkFpEnumInfoTag, pinType) == 8 && offsetof(BlkFpEnumInfoTag, count) == 12 &&
                  offsetof(BlkFpEnumInfoTag, entries) == 13,
              "BlkFpEnumInfoTag layout");

// GM/T 0016 blobs of an enveloped key pair (CntEnvImportAsymKey).
struct BlkSkfEccPublicKeyTag {
    u32 BitLen;
    u8 XCoordinate[64];
    u8 YCoordinate[64];
};
// The fixed part; CipherLen bytes of Cipher follow from byte 164.
struct BlkSkfEccCipherTag {
    u8 XCoordinate[64];
    u8 YCoordinate[64];
    u8 HASH[32];
    u32 CipherLen;
    u8 Cipher[1];
};
// The enveloped key pair of an import.
struct BlkSkfEnvelopedKeyTag {
    u32 Version;
    u32 ulSymmAlgID;
    u32 ulBits;
    u8 cbEncryptedPriKey[64];
    BlkSkfEccPublicKeyTag PubKey;
    BlkSkfEccCipherTag ECCCipherBlob;
};
static_assert(sizeof(BlkSkfEccPublicKeyTag) == 132, "ECCPUBLICKEYBLOB");
static_assert(offsetof(BlkSkfEccCipherTag, CipherLen) == 160, "ECCCIPHERBLOB");
static_assert(offsetof(BlkSkfEccCipherTag, Cipher) == 164, "ECCCIPHERBLOB");
static_assert(offsetof(BlkSkfEnvelopedKeyTag, PubKey) == 76, "ENVELOPEDKEYBLOB");
static_assert(offsetof(BlkSkfEnvelopedKeyTag, ECCCipherBlob) == 208, "ENVELOPEDKEYBLOB");

// Event bits: what GetEvent reports, SetEvent announces to other processes
// and the Slot layer hands to its event callbacks, one bit each.
constexpr u32 SLOT_EVENT_ATTACHED = 0x1;
constexpr u32 SLOT_EVENT_DETACHED = 0x2;
constexpr u32 SLOT_EVENT_TOKEN_CHANGED = 0x4;  // everything cached about the token is stale
constexpr u32 SLOT_EVENT_INITIALISED = 0x8;
constexpr u32 SLOT_EVENT_DATA_CHANGED = 0x10;
constexpr u32 SLOT_EVENT_PIN_CHANGED = 0x20;
constexpr u32 SLOT_EVENT_KEYGEN_STARTED = 0x40;
constexpr u32 SLOT_EVENT_CERT_WRITING = 0x80;
constexpr u32 SLOT_EVENT_CERT_WRITTEN = 0x100;
constexpr u32 SLOT_EVENT_DRIVER_CHANGE = 0x200;
constexpr u32 SLOT_EVENT_APP_DELETED = 0x400;
// Announced to SetEvent after every operation that may change the token's
// objects, containers or files: the driver advances the count of object
// changes in its shared image.  GetEvent never reports it (event callers see
// no new bit); GetEvent in mode SLOT_EVENT_MODE_OBJECTS answers the count
// itself, with no card command.
constexpr u32 SLOT_EVENT_OBJECTS_CHANGED = 0x800;
constexpr u32 SLOT_EVENT_MODE_OBJECTS = 2;
// The same for the operations that change the card's login state (PIN
// verifications, a cleared security state): counted apart, so that a login
// in any process leaves what every process keeps of the objects in place.
// GetEvent in mode SLOT_EVENT_MODE_LOGINS answers the count.
constexpr u32 SLOT_EVENT_LOGINS_CHANGED = 0x1000;
constexpr u32 SLOT_EVENT_MODE_LOGINS = 3;
// GetEvent in mode SLOT_EVENT_MODE_PIN_NEWS answers the count of the other
// users' PIN changes the user's processes have taken in (0 for a token with
// no news between users), with no card command.
constexpr u32 SLOT_EVENT_MODE_PIN_NEWS = 4;
// Announced to SetEvent with the others after a write whose answer did not
// come back whole (cut short, garbled, lost with the token: QvIsAnswerLost):
// the card may have done it.  Whatever the driver keeps of the token's applications,
// containers, files, objects, PIN information and device information goes,
// for every process of the user, so that the next call of any of them reads
// the card.  GetEvent never reports it.
constexpr u32 SLOT_EVENT_WRITE_UNSURE = 0x2000;
// The bits that are counted and never reported as events.
constexpr u32 SLOT_EVENT_COUNTED_ONLY =
    SLOT_EVENT_OBJECTS_CHANGED | SLOT_EVENT_LOGINS_CHANGED | SLOT_EVENT_WRITE_UNSURE;


// Token types the registration table knows.
constexpr u32 QV_TOKEN_TYPE_FAT = 1;
constexpr u32 QV_TOKEN_TYPE_GM = 2;

// Header words of the table: the caller sets both before asking for a table.
constexpr u32 QV_TOKEN_FUNLIST_SIZE = 1024;
constexpr u32 QV_TOKEN_FUNLIST_VERSION = 0x01000000;
constexpr u32 QV_TOKEN_FUNLIST_SLOTS = 127;

// Token header answered by Open (16 bytes).  The Slot layer checks that
// tokenType equals the device class of the slot.
struct BlkTokenHeaderTag {
    u32 size;
    u32 tokenType;  // QV_TOKEN_TYPE_*
    u32 flags;
    u32 device;  // slot id the driver bound
};
static_assert(sizeof(BlkTokenHeaderTag) == 16, "the token header is 16 bytes");

// Device information answered by Open and kept in the slot context (112 bytes).
struct BlkTokenDevInfoTag {
    u32 first;
    u8 chipSerial[32];
    u32 chipSerialLen;
    u8 cfcaId[64];
    u32 cfcaIdLen;
    u32 last;  // the GM driver sets it to 1
};
static_assert(sizeof(BlkTokenDevInfoTag) == 112, "the driver device information is 112 bytes");
static_assert(offsetof(BlkTokenDevInfoTag, cfcaId) == 40, "BlkTokenDevInfoTag layout");
static_assert(offsetof(BlkTokenDevInfoTag, last) == 108, "BlkTokenDevInfoTag layout");

// Remote-authentication block (remote PIN unblock and remote initialisation).
// Kind 1 needs data A; kind 0 needs data A and data B.
struct BlkRemoteAuthTag {
    u32 kind;
    u32 reserved0;
    u32 hashAlg;  // QvHashAlgId
    u32 reserved1;
    const u8* dataA;
    u32 dataALen;
    u32 reserved2;
    const u8* dataB;
    u32 dataBLen;
};
static_assert(offsetof(BlkRemoteAuthTag, dataA) == 16, "BlkRemoteAuthTag layout");
static_assert(offsetof(BlkRemoteAuthTag, dataB) == 32, "BlkRemoteAuthTag layout");

// Session-key import and find description.  The Slot layer reads the first
// five words; what follows (up to 256 bytes in all) is the driver's.
struct BlkSKeyDescTag {
    u32 driverWord;
    u32 length;   // of the whole description
    u32 mode;     // 1 plain key at slot level, 2 wrapped under a container key, 3 driver form
    u32 keySpec;  // container key wrapping the value (mode 2)
    u32 symmAlg;  // QvSymmAlgId
    u8 driverData[236];
};
static_assert(sizeof(BlkSKeyDescTag) == 256, "a session-key description holds at most 256 bytes");

// Parameters of a session-key operation (84 bytes).  The Slot layer checks
// mode and padding; the driver turns the rest into its card record.
struct BlkSymmParamTag {
    u32 symmAlg;  // QvSymmAlgId
    u32 encrypt;  // 1 encrypt, 0 decrypt
    u32 mode;     // 0 without IV, 1 with IV, 4 MAC
    u32 padding;  // 0 or 1
    u32 ivLen;    // at most 64
    u8 iv[64];
};
static_assert(sizeof(BlkSymmParamTag) == 84, "the symmetric parameter record is 84 bytes");

// A cached PIN value as the PIN cache keeps it (72 bytes: protected value and
// its length word; the PIN cache owns the inner layout).
struct BlkCachedPinTag {
    u8 data[72];
};
static_assert(sizeof(BlkCachedPinTag) == 72, "a cached PIN is 72 bytes");

// Sizes of fixed output records the table's callers provide.
constexpr u32 QV_TOKEN_PARAMEX_SIZE = 512;    // GetParamEx
constexpr u32 QV_TOKEN_APPINFO_SIZE = 49;     // AppGetInfo
constexpr u32 QV_TOKEN_CNTINFO_SIZE = 132;    // CntGetInfo
constexpr u32 QV_TOKEN_FILEATTR_SIZE = 176;   // FileGetAttr, FileGetAttrEx
constexpr u32 QV_TOKEN_FILENAME_SIZE = 33;    // FileGetName
constexpr u32 QV_TOKEN_PINVALUE_SIZE = 64;    // EncodePin, FpVerify
constexpr u32 QV_TOKEN_FPALIAS_SIZE = 17;     // FpGetAlias

// ---- the operations, slot by slot ------------------------------------------
extern "C" {
// 0..5: lifecycle and change events
typedef u32 (*PFN_TokenOpen)(u32 slot, BlkTokenHeaderTag* header, BlkTokenDevInfoTag* devInfo);
typedef u32 (*PFN_TokenClose)(u32 slot, u32 deviceGone);
typedef u32 (*PFN_TokenRelease)(u32 slot);
typedef u32 (*PFN_TokenGetEvent)(u32 slot, u32 mode, u32* bits);
typedef u32 (*PFN_TokenSetEvent)(u32 slot, u32 bits);
typedef u32 (*PFN_TokenHandleEvent)(u32 slot, u32 bits);
// 6..32: device and token
typedef u32 (*PFN_TokenGetDeviceIds)(u32 slot, u16* vendorId, u16* productId);
typedef u32 (*PFN_TokenInitToken)(u32 slot, const BlkInitTokenParamTag* param);
typedef u32 (*PFN_TokenGetRemoteAuthParam)(u32 slot, u8 app, u32 kind, u8* buffer, u32 inLen, u32* outLen);
typedef u32 (*PFN_TokenInitTokenRemote)(u32 slot, const BlkRemoteAuthTag* auth, const BlkInitTokenParamTag* param,
                                        u32 extra1, u32 extra2);
typedef u32 (*PFN_TokenGetTokenInfo)(u32 slot, BlkTokenInfoTag* info);
typedef u32 (*PFN_TokenGetParamEx)(u32 slot, u8* record /* QV_TOKEN_PARAMEX_SIZE */);
typedef u32 (*PFN_TokenGenRand)(u32 slot, u8* buffer, u32 length);
typedef u32 (*PFN_TokenGetProtectKeyInfo)(u32 slot, void* record);
typedef u32 (*PFN_TokenUpdateProtectKey)(u32 slot, const void* record);
typedef u32 (*PFN_TokenChangeLabel)(u32 slot, const char* label, u32 length);
typedef u32 (*PFN_TokenGetCharSetList)(u32 slot, u32* list, u32* count);
typedef u32 (*PFN_TokenGetCharSet)(u32 slot, u32* charSet);
typedef u32 (*PFN_TokenSetCharSet)(u32 slot, u32 charSet);
typedef u32 (*PFN_TokenGetLangIdList)(u32 slot, u32* list, u32* count);
typedef u32 (*PFN_TokenGetLangId)(u32 slot, u32* langId);
typedef u32 (*PFN_TokenSetLangId)(u32 slot, u32 langId);
typedef u32 (*PFN_TokenSetWarningMsg)(u32 slot, const char* text);
typedef u32 (*PFN_TokenGetDevData)(u32 slot, u8* buffer, u32* length);
typedef u32 (*PFN_TokenGetMediaId)(u32 slot, u8* buffer, u32* length);
typedef u32 (*PFN_TokenSendApdu)(u32 slot, u32 throughHook, const u8* command, u32 length, u8* response,
                                 u32* responseLength);
typedef u32 (*PFN_TokenReset)(u32 slot, u8* atr, u32* length);
typedef u32 (*PFN_TokenSelectFile)(u32 slot, u16 fileId);
typedef u32 (*PFN_TokenGetParam)(u32 slot, void* record);
typedef u32 (*PFN_TokenSetParam)(u32 slot, const void* record);
typedef u32 (*PFN_TokenSet2GSignTimeOut)(u32 slot, u32 value);
typedef u32 (*PFN_TokenGenTempAsymKey)(u32 slot, u32 keyType, u32 keyBits, BlkAsymKeyTag* keyPair);
typedef u32 (*PFN_TokenUiGetContext)(u32 slot, u8 app, u32 flags, BlkUiContextTag* context);
// 33..40: applications
typedef u32 (*PFN_TokenAppCreate)(u32 slot, const char* name, const u8* soPin, u32 soPinLen, u32 soPinRetries,
                                  const u8* userPin, u32 userPinLen, u32 userPinRetries, u32 fileRights, u32* app);
typedef u32 (*PFN_TokenAppEnum)(u32 slot, char* names, u32* length);
typedef u32 (*PFN_TokenAppDelete)(u32 slot, const char* name);
typedef u32 (*PFN_TokenAppOpen)(u32 slot, const char* name, u32* app);
typedef u32 (*PFN_TokenAppGetId)(u32 slot, u8 app, u32* cardId);
typedef u32 (*PFN_TokenAppClose)(u32 slot, u8 app);
typedef u32 (*PFN_TokenClearSecureState)(u32 slot, u8 app);
typedef u32 (*PFN_TokenAppGetInfo)(u32 slot, u8 app, u8* record /* QV_TOKEN_APPINFO_SIZE */);
// 41..63: containers, keys and private-key operations
typedef u32 (*PFN_TokenCntGetId)(u32 slot, u8 app, u16 cnt, u32* cardId);
typedef u32 (*PFN_TokenCntList)(u32 slot, u8 app, u32* list, u32* count);
typedef u32 (*PFN_TokenCntListName)(u32 slot, u8 app, char* names, u32* length);
typedef u32 (*PFN_TokenCntFind)(u32 slot, u8 app, const char* name, u32* cnt);
typedef u32 (*PFN_TokenCntCreate)(u32 slot, u8 app, const char* name, u32* cnt);
typedef u32 (*PFN_TokenCntDelete)(u32 slot, u8 app, u16 cnt, u32 what);
typedef u32 (*PFN_TokenCntGenKey)(u32 slot, u8 app, u16 cnt, u32 spec, u32 keyType, u32 keyBits, u32 flags);
typedef u32 (*PFN_TokenCntWriteCert)(u32 slot, u8 app, u16 cnt, u32 spec, const u8* cert, u32 length);
typedef u32 (*PFN_TokenCntReadCert)(u32 slot, u8 app, u16 cnt, u32 spec, u8* cert, u32* length);
typedef u32 (*PFN_TokenCntGetInfo)(u32 slot, u8 app, u16 cnt, u8* record /* QV_TOKEN_CNTINFO_SIZE */);
typedef u32 (*PFN_TokenCntReadPubKey)(u32 slot, u8 app, u16 cnt, u32 spec, BlkAsymKeyTag* key);
typedef u32 (*PFN_TokenCntReadEncryptedPubKey)(u32 slot, u8 app, const void* record, u32 value, u8* out,
                                               u32* length);
typedef u32 (*PFN_TokenCntWriteAsymKey)(u32 slot, u8 app, u16 cnt, u32 spec, const BlkAsymKeyTag* key,
                                        u32 withPrivate);
typedef u32 (*PFN_TokenCntEnc)(u32 slot, u8 app, u16 cnt, u32 spec, u8 algorithm, u32 flag, const u8* in,
                               u32 inLen, u8* out, u32* outLen);
typedef u32 (*PFN_TokenCntDec)(u32 slot, u8 app, u16 cnt, u32 spec, u8 algorithm, const u8* in, u32 inLen,
                               u8* out, u32* outLen);
typedef u32 (*PFN_TokenCntSignHash)(u32 slot, u8 app, u16 cnt, u32 spec, u32 hashAlg, const u8* hash,
                                    u32 hashLen, u32 prefixed, u8* sig, u32* sigLen);
typedef u32 (*PFN_TokenCntSignHashEx)(u32 slot, u8 app, u16 cnt, u32 spec, const BlkSignDescTag* desc,
                                      u8* sig, u32* sigLen);
typedef u32 (*PFN_TokenVerifySignHash)(u32 slot, const BlkAsymKeyTag* key, u32 hashAlg, const u8* hash,
                                       u32 hashLen, const u8* sig, u32 sigLen);
typedef u32 (*PFN_TokenVerifySignHash2)(u32 slot, const BlkAsymKeyTag* key, const BlkSignDescTag* desc,
                                        const u8* sig, u32 sigLen);
typedef u32 (*PFN_TokenCntEnvImportAsymKey)(u32 slot, u8 app, u16 cnt, u32 spec, u32 usage,
                                            const BlkSkfEnvelopedKeyTag* envelope, const BlkAsymKeyTag* pubKey);
typedef u32 (*PFN_TokenCntGetDevSignature)(u32 slot, u8 app, u16 cnt, u32 value, void* record);
typedef u32 (*PFN_TokenCntGetSignMode)(u32 slot, u8 app, u16 cnt, u32 spec, u32* mode);
typedef u32 (*PFN_TokenCntCheckKeypairMatch)(u32 slot, u8 app, u16 cnt, u32 spec, const BlkAsymKeyTag* key);
// 64..76, 122: device authentication and PINs
typedef u32 (*PFN_TokenDevAuth)(u32 slot, const u8* value, u32 length);
typedef u32 (*PFN_TokenChangeDevAuthKey)(u32 slot, const u8* value, u32 length, u32 reserved);
typedef u32 (*PFN_TokenEncodePin)(u32 slot, u32* pinType, const u8* pin, u32 pinLen, u8* value /* 64 */,
                                  u32* valueLen);
typedef u32 (*PFN_TokenVerifyPin)(u32 slot, u8 app, u32 pinType, const u8* value, u32 length);
typedef u32 (*PFN_TokenChangePin)(u32 slot, u8 app, u32 pinType, const u8* oldValue, u32 oldLen,
                                  const u8* newValue, u32 newLen);
typedef u32 (*PFN_TokenUnblockPin)(u32 slot, u8 app, const u8* soValue, u32 soLen, const u8* newUserValue,
                                   u32 newUserLen);
typedef u32 (*PFN_TokenUnblockPinRemote)(u32 slot, u8 app, const BlkRemoteAuthTag* auth, const u8* value,
                                         u32 length, const u8* newUserValue, u32 newUserLen);
typedef u32 (*PFN_TokenCachePinGet)(u32 slot, u8 app, u32 pinType, u32 cacheMode, BlkCachedPinTag* out);
typedef u32 (*PFN_TokenCachePinSet)(u32 slot, u8 app, u32 pinType, const BlkCachedPinTag* value);
typedef u32 (*PFN_TokenCachePinClr)(u32 slot, u8 app, u32 pinType);
typedef u32 (*PFN_TokenCachePinClrAll)(u32 slot, u32 pinType, u32 mode);
typedef u32 (*PFN_TokenGetPinInfo)(u32 slot, u8 app, u32 pinType, u32* maxRetries, u32* remaining,
                                   u32* defaultPin);
typedef u32 (*PFN_TokenClearPinState)(u32 slot, u8 app, u32 pinType);
typedef u32 (*PFN_TokenCachePinVerifyEx)(u32 slot, u8 app, u32 pinType, const u8* value, u32 length);
// 77..79: hashing on the token
typedef u32 (*PFN_TokenHashInit)(u32 slot, u32 hashAlg, u32 zero1, u32 zero2);
typedef u32 (*PFN_TokenHashUpdate)(u32 slot, u32 hashAlg, const u8* data, u32 length, u8* out, u32* outLen);
typedef u32 (*PFN_TokenHashFinal)(u32 slot, u32 hashAlg, const u8* data, u32 length, u8* out, u32* outLen);
// 80..92: files
typedef u32 (*PFN_TokenFileCreate)(u32 slot, const void* attributes, u32 value);
typedef u32 (*PFN_TokenFileDelete)(u32 slot, u8 app, u32 file);
typedef u32 (*PFN_TokenFileFind)(u32 slot, u16 fileId, u32* file);
typedef u32 (*PFN_TokenFileFindEx)(u32 slot, u8 app, const char* name, u32* file);
typedef u32 (*PFN_TokenFileGetAttr)(u32 slot, u32 file, u8* attributes /* QV_TOKEN_FILEATTR_SIZE */);
typedef u32 (*PFN_TokenFileGetAttrEx)(u32 slot, u8 app, u32 file, u8* attributes /* QV_TOKEN_FILEATTR_SIZE */);
typedef u32 (*PFN_TokenFileRead)(u32 slot, u8 app, u32 file, u8* buffer, u32 offset, u32 length);
typedef u32 (*PFN_TokenFileWrite)(u32 slot, u8 app, u32 file, const u8* data, u32 offset, u32 length);
typedef u32 (*PFN_TokenFileCreateViaName)(u32 slot, const char* name, u32 size, u32 kind, u32* file);
typedef u32 (*PFN_TokenFileCreateViaNameEx)(u32 slot, u8 app, const char* name, u32 size, u32 readRights,
                                            u32 writeRights, u32* file);
typedef u32 (*PFN_TokenFileEnum)(u32 slot, u32 kind, u32* list, u32* count);
typedef u32 (*PFN_TokenFileEnumName)(u32 slot, u8 app, char* names, u32* length);
typedef u32 (*PFN_TokenFileGetName)(u32 slot, u8 app, u32 file, char* name /* QV_TOKEN_FILENAME_SIZE */,
                                    u32* length);
// 93..103, 112: session keys and SM2 key agreement
typedef u32 (*PFN_TokenSKeyCreate)(u32 slot, u8 app, u16 cnt, u32 symmAlg, u32 usage,
                                   const BlkAsymKeyTag* protectKey, u8* wrapped, u32* wrappedLen, u32* keyId);
typedef u32 (*PFN_TokenSKeyCreateHandle)(u32 slot, u8 app, u16 cnt, u32 symmAlg, u32 usage, u32 keyId);
typedef u32 (*PFN_TokenSKeyExport)(u32 slot, u8 app, u16 cnt, u32 keyId, u32 symmAlg,
                                   const BlkAsymKeyTag* protectKey, u8* out, u32* outLen);
typedef u32 (*PFN_TokenSKeyImport)(u32 slot, u8 app, u16 cnt, const BlkSKeyDescTag* desc, const u8* data,
                                   u32 length, u32* keyId);
typedef u32 (*PFN_TokenSKeyDestroy)(u32 slot, u8 app, u16 cnt, u32 keyId);
typedef u32 (*PFN_TokenSKeyOperationInit)(u32 slot, u8 app, u16 cnt, u32 keyId, const BlkSymmParamTag* param);
typedef u32 (*PFN_TokenSKeyOperationUpdate)(u32 slot, u8 app, u16 cnt, u32 keyId, const u8* in, u32 inLen,
                                            u8* out, u32* outLen);
typedef u32 (*PFN_TokenSKeyOperationFinal)(u32 slot, u8 app, u16 cnt, u32 keyId, u8* out, u32* outLen);
// Sponsor side: the own temporary public key comes back in tempKey.
typedef u32 (*PFN_TokenSm2KeyAgreeGenData)(u32 slot, u8 app, u16 cnt, u32 value1, u32 symmAlg, u32 value2,
                                           const u8* id, u32 idLen, BlkAsymKeyTag* tempKey, u32* keyId);
// Responder side: the sponsor's public and temporary keys and id in, the own
// temporary public key out.
typedef u32 (*PFN_TokenSm2KeyAgreeGenDataAndKey)(u32 slot, u8 app, u16 cnt, u32 value1, u32 symmAlg,
                                                 u32 value2, const u8* id, u32 idLen,
                                                 const BlkAsymKeyTag* sponsorKey,
                                                 const BlkAsymKeyTag* sponsorTempKey, BlkAsymKeyTag* tempKey,
                                                 const u8* sponsorId, const u32* sponsorIdLen, void* reserved,
                                                 u32* keyId);
// peer holds the responder's public key and then its temporary public key,
// two BlkAsymKeyTag records back to back (length = 2 x 2828).
typedef u32 (*PFN_TokenSm2KeyAgreeGenKey)(u32 slot, u8 app, u16 cnt, u32 agreementId, const u8* peer,
                                          u32 peerLen, const u8* id, u32 idLen, u32* keyId);
typedef u32 (*PFN_TokenSKeyFind)(u32 slot, u8 app, u16 cnt, const BlkSKeyDescTag* desc, u32* keyId);
// 104..111: stored objects
typedef u32 (*PFN_TokenObjectList)(u32 slot, u8 app, u32 privateFlag, u32* list, u32* count);
typedef u32 (*PFN_TokenObjectFilter)(u32 slot, u8 app, u32 kind, u32* list, u32* count);
typedef u32 (*PFN_TokenObjectRead)(u32 slot, u8 app, u32 object, u8* buffer, u32* length);
typedef u32 (*PFN_TokenObjectWrite)(u32 slot, u8 app, u32 object, const u8* data, u32 length);
typedef u32 (*PFN_TokenObjectCreate)(u32 slot, u8 app, u32 kind, u32 size, u32* object);
typedef u32 (*PFN_TokenObjectDelete)(u32 slot, u8 app, u32 object);
typedef u32 (*PFN_TokenObjectGetKeyPairId)(u32 slot, u8 app, u16 cnt, u32 spec, u32* pubKeyObject,
                                           u32* priKeyObject, u32* certObject);
typedef u32 (*PFN_TokenObjectGetCntHandle)(u32 slot, u8 app, u32 object, u16* cnt, u32* spec);
// 113..115, 124..126: parameters and media id
typedef u32 (*PFN_TokenSetParamExValue)(u32 slot, u32 value);
typedef u32 (*PFN_TokenSetParamExData)(u32 slot, const u8* data, u32 length);
typedef u32 (*PFN_TokenSetParamExCommand)(u32 slot);
typedef u32 (*PFN_TokenChangeMediaId)(u32 slot, const u8* data, u32 length);
typedef u32 (*PFN_TokenSetDrvParam)(u32 slot, u32 id, const u8* data, u32 length, u32 extra);
typedef u32 (*PFN_TokenGetDrvParam)(u32 slot, u32 id, u8* data, u32 length);
// 116..121, 123: fingerprints (PIN type 6 or 7)
typedef u32 (*PFN_TokenFpRegister)(u32 slot, u8 app, u32 pinType, u8 fingerId, u32 value, const char* alias);
typedef u32 (*PFN_TokenFpUnregister)(u32 slot, u8 app, u32 pinType, u8 fingerId);
typedef u32 (*PFN_TokenFpEnum)(u32 slot, u8 app, u32 pinType, u8* fingerIds, u32* count);
typedef u32 (*PFN_TokenFpGetAlias)(u32 slot, u8 app, u32 pinType, u8 fingerId, char* alias /* 17 */,
                                   u32* length);
typedef u32 (*PFN_TokenFpEnumAlias)(u32 slot, u8 app, u32 pinType, BlkFpEnumInfoTag* info);
typedef u32 (*PFN_TokenFpVerify)(u32 slot, u8 app, u32 pinType, u32 attempts, u8* value /* 64 */,
                                 u32* valueLen);
typedef u32 (*PFN_TokenFpSetAlias)(u32 slot, u8 app, u32 pinType, u32 fingerId, const char* alias);
}

// The table itself: 1024 bytes, little-endian, slot n at offset 8 + 8n.
struct BlkTokenFunListTag {
    u32 u4Size;     // QV_TOKEN_FUNLIST_SIZE
    u32 u4Version;  // QV_TOKEN_FUNLIST_VERSION
    PFN_TokenOpen Open;                                      // 0
    PFN_TokenClose Close;                                    // 1
    PFN_TokenRelease Release;                                // 2
    PFN_TokenGetEvent GetEvent;                              // 3
    PFN_TokenSetEvent SetEvent;                              // 4
    PFN_TokenHandleEvent HandleEvent;                        // 5
    PFN_TokenGetDeviceIds GetDeviceIds;                      // 6
    PFN_TokenInitToken InitToken;                            // 7
    PFN_TokenGetRemoteAuthParam GetRemoteAuthParam;          // 8
    PFN_TokenInitTokenRemote InitTokenRemote;                // 9
    PFN_TokenGetTokenInfo GetTokenInfo;                      // 10
    PFN_TokenGetParamEx GetParamEx;                          // 11
    PFN_TokenGenRand GenRand;                                // 12
    PFN_TokenGetProtectKeyInfo GetProtectKeyInfo;            // 13
    PFN_TokenUpdateProtectKey UpdateProtectKey;              // 14
    PFN_TokenChangeLabel ChangeLabel;                        // 15
    PFN_TokenGetCharSetList GetCharSetList;                  // 16
    PFN_TokenGetCharSet GetCharSet;                          // 17
    PFN_TokenSetCharSet SetCharSet;                          // 18
    PFN_TokenGetLangIdList GetLangIdList;                    // 19
    PFN_TokenGetLangId GetLangId;                            // 20
    PFN_TokenSetLangId SetLangId;                            // 21
    PFN_TokenSetWarningMsg SetWarningMsg;                    // 22
    PFN_TokenGetDevData GetDevData;                          // 23
    PFN_TokenGetMediaId GetMediaId;                          // 24
    PFN_TokenSendApdu SendApdu;                              // 25
    PFN_TokenReset Reset;                                    // 26
    PFN_TokenSelectFile SelectFile;                          // 27
    PFN_TokenGetParam GetParam;                              // 28
    PFN_TokenSetParam SetParam;                              // 29
    PFN_TokenSet2GSignTimeOut Set2GSignTimeOut;              // 30
    PFN_TokenGenTempAsymKey GenTempAsymKey;                  // 31
    PFN_TokenUiGetContext UiGetContext;                      // 32
    PFN_TokenAppCreate AppCreate;                            // 33
    PFN_TokenAppEnum AppEnum;                                // 34
    PFN_TokenAppDelete AppDelete;                            // 35
    PFN_TokenAppOpen AppOpen;                                // 36
    PFN_TokenAppGetId AppGetId;                              // 37 optional
    PFN_TokenAppClose AppClose;                              // 38
    PFN_TokenClearSecureState ClearSecureState;              // 39
    PFN_TokenAppGetInfo AppGetInfo;                          // 40
    PFN_TokenCntGetId CntGetId;                              // 41 optional
    PFN_TokenCntList CntList;                                // 42
    PFN_TokenCntListName CntListName;                        // 43
    PFN_TokenCntFind CntFind;                                // 44
    PFN_TokenCntCreate CntCreate;                            // 45
    PFN_TokenCntDelete CntDelete;                            // 46
    PFN_TokenCntGenKey CntGenKey;                            // 47
    PFN_TokenCntWriteCert CntWriteCert;                      // 48
    PFN_TokenCntReadCert CntReadCert;                        // 49
    PFN_TokenCntGetInfo CntGetInfo;                          // 50
    PFN_TokenCntReadPubKey CntReadPubKey;                    // 51
    PFN_TokenCntReadEncryptedPubKey CntReadEncryptedPubKey;  // 52
    PFN_TokenCntWriteAsymKey CntWriteAsymKey;                // 53
    PFN_TokenCntEnc CntEnc;                                  // 54
    PFN_TokenCntDec CntDec;                                  // 55
    PFN_TokenCntSignHash CntSignHash;                        // 56
    PFN_TokenCntSignHashEx CntSignHashEx;                    // 57
    PFN_TokenVerifySignHash VerifySignHash;                  // 58
    PFN_TokenVerifySignHash2 VerifySignHash2;                // 59
    PFN_TokenCntEnvImportAsymKey CntEnvImportAsymKey;        // 60
    PFN_TokenCntGetDevSignature CntGetDevSignature;          // 61
    PFN_TokenCntGetSignMode CntGetSignMode;                  // 62
    PFN_TokenCntCheckKeypairMatch CntCheckKeypairMatch;      // 63
    PFN_TokenDevAuth DevAuth;                                // 64
    PFN_TokenChangeDevAuthKey ChangeDevAuthKey;              // 65
    PFN_TokenEncodePin EncodePin;                            // 66
    PFN_TokenVerifyPin VerifyPin;                            // 67
    PFN_TokenChangePin ChangePin;                            // 68
    PFN_TokenUnblockPin UnblockPin;                          // 69
    PFN_TokenUnblockPinRemote UnblockPinRemote;              // 70
    PFN_TokenCachePinGet CachePinGet;                        // 71
    PFN_TokenCachePinSet CachePinSet;                        // 72
    PFN_TokenCachePinClr CachePinClr;                        // 73
    PFN_TokenCachePinClrAll CachePinClrAll;                  // 74
    PFN_TokenGetPinInfo GetPinInfo;                          // 75
    PFN_TokenClearPinState ClearPinState;                    // 76
    PFN_TokenHashInit HashInit;                              // 77 optional
    PFN_TokenHashUpdate HashUpdate;                          // 78
    PFN_TokenHashFinal HashFinal;                            // 79
    PFN_TokenFileCreate FileCreate;                          // 80
    PFN_TokenFileDelete FileDelete;                          // 81
    PFN_TokenFileFind FileFind;                              // 82
    PFN_TokenFileFindEx FileFindEx;                          // 83
    PFN_TokenFileGetAttr FileGetAttr;                        // 84
    PFN_TokenFileGetAttrEx FileGetAttrEx;                    // 85
    PFN_TokenFileRead FileRead;                              // 86
    PFN_TokenFileWrite FileWrite;                            // 87
    PFN_TokenFileCreateViaName FileCreateViaName;            // 88
    PFN_TokenFileCreateViaNameEx FileCreateViaNameEx;        // 89
    PFN_TokenFileEnum FileEnum;                              // 90
    PFN_TokenFileEnumName FileEnumName;                      // 91
    PFN_TokenFileGetName FileGetName;                        // 92
    PFN_TokenSKeyCreate SKeyCreate;                          // 93
    PFN_TokenSKeyCreateHandle SKeyCreateHandle;              // 94
    PFN_TokenSKeyExport SKeyExport;                          // 95
    PFN_TokenSKeyImport SKeyImport;                          // 96
    PFN_TokenSKeyDestroy SKeyDestroy;                        // 97
    PFN_TokenSKeyOperationInit SKeyOperationInit;            // 98
    PFN_TokenSKeyOperationUpdate SKeyOperationUpdate;        // 99
    PFN_TokenSKeyOperationFinal SKeyOperationFinal;          // 100
    PFN_TokenSm2KeyAgreeGenData Sm2KeyAgreeGenData;          // 101
    PFN_TokenSm2KeyAgreeGenDataAndKey Sm2KeyAgreeGenDataAndKey;  // 102
    PFN_TokenSm2KeyAgreeGenKey Sm2KeyAgreeGenKey;            // 103
    PFN_TokenObjectList ObjectList;                          // 104
    PFN_TokenObjectFilter ObjectFilter;                      // 105
    PFN_TokenObjectRead ObjectRead;                          // 106
    PFN_TokenObjectWrite ObjectWrite;                        // 107
    PFN_TokenObjectCreate ObjectCreate;                      // 108
    PFN_TokenObjectDelete ObjectDelete;                      // 109
    PFN_TokenObjectGetKeyPairId ObjectGetKeyPairId;          // 110
    PFN_TokenObjectGetCntHandle ObjectGetCntHandle;          // 111
    PFN_TokenSKeyFind SKeyFind;                              // 112
    PFN_TokenSetParamExValue SetParamExValue;                // 113
    PFN_TokenSetParamExData SetParamExData;                  // 114
    PFN_TokenSetParamExCommand SetParamExCommand;            // 115
    PFN_TokenFpRegister FpRegister;                          // 116
    PFN_TokenFpUnregister FpUnregister;                      // 117
    PFN_TokenFpEnum FpEnum;                                  // 118
    PFN_TokenFpGetAlias FpGetAlias;                          // 119
    PFN_TokenFpEnumAlias FpEnumAlias;                        // 120
    PFN_TokenFpVerify FpVerify;                              // 121
    PFN_TokenCachePinVerifyEx CachePinVerifyEx;              // 122
    PFN_TokenFpSetAlias FpSetAlias;                          // 123
    PFN_TokenChangeMediaId ChangeMediaId;                    // 124
    PFN_TokenSetDrvParam SetDrvParam;                        // 125
    PFN_TokenGetDrvParam GetDrvParam;                        // 126
};
static_assert(sizeof(void*) == 8, "the operations table is laid out for 64-bit pointers");
static_assert(sizeof(BlkTokenFunListTag) == QV_TOKEN_FUNLIST_SIZE, "the operations table is 1024 bytes");
static_assert(offsetof(BlkTokenFunListTag, Open) == 8, "slot 0 follows the two header words");
static_assert(offsetof(BlkTokenFunListTag, UiGetContext) == 8 + 8 * 32, "slot 32");
static_assert(offsetof(BlkTokenFunListTag, DevAuth) == 8 + 8 * 64, "slot 64");
static_assert(offsetof(BlkTokenFunListTag, SKeyCreate) == 8 + 8 * 93, "slot 93");
static_assert(offsetof(BlkTokenFunListTag, SKeyFind) == 8 + 8 * 112, "slot 112");
static_assert(offsetof(BlkTokenFunListTag, GetDrvParam) == 8 + 8 * 126, "slot 126");

// Slot n of a table as an untyped code address (NULL when empty or n is
// out of range), for code that walks every slot, such as a check that a
// driver left none empty.
typedef void (*PFN_TokenAnyOp)();
inline PFN_TokenAnyOp QvTokenFunListSlot(const BlkTokenFunListTag* list, u32 n)
{
    PFN_TokenAnyOp op = nullptr;
    if (list != nullptr && n < QV_TOKEN_FUNLIST_SLOTS)
        __builtin_memcpy(&op, reinterpret_cast<const u8*>(list) + 8 + 8 * n, sizeof(op));
    return op;
}
