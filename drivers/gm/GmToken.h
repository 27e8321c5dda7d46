// The GM token driver: its per-process device context, the token cache image
// that every process of the user shares, and the frame every operation runs
// in.  The Slot layer reaches the driver only through the operations table
// GmTokenGetFunctionList fills (its entries: drivers/gm/GmTokenOps.h).
//
// Records of the cache image cross processes: they are packed, their offsets
// are pinned by static_asserts, and their fields are read and written by
// member access or memcpy only -- never through a u32* taken from a field.
#pragma once
#include <cstddef>
#include <type_traits>

#include "common/QvList.h"
#include "common/QvShareMem.h"
#include "common/QvTypes.h"
#include "crypto/QvEcc.h"
#include "drivers/gm/GmDriver.h"
#include "drivers/gm/GmErrors.h"
#include "slot/QvTokenFunList.h"

// ---- sizes and counts -------------------------------------------------------------
constexpr u32 GM_APP_COUNT = 256;         // application indexes 0..255
constexpr u32 GM_APP_DEVICE = 255;        // the device-level pseudo application
// Container handles 0x8000 + i: a process's table starts with room for
// GM_CNT_HANDLE_COUNT and grows with the containers it meets, up to the last
// handle below the pseudo container (0x8000..0xFFFE).
constexpr u32 GM_CNT_HANDLE_COUNT = 128;
constexpr u32 GM_CNT_HANDLE_MAX = 0x7FFF;
constexpr u32 GM_CNT_HANDLE_BASE = 0x8000;
constexpr u32 GM_CNT_DEVICE = 0xFFFF;     // the device-level pseudo container
// Shared container records: a cache of what the card holds, so a token with
// more containers reuses the records of the ones met longest ago.
constexpr u32 GM_CNT_SHARED_COUNT = 128;
constexpr u32 GM_FP_LIST_COUNT = 16;
constexpr u32 GM_APP_NAME_MAX = 32;       // characters, without the terminating NUL
constexpr u32 GM_CNT_NAME_MAX = 64;
constexpr u32 GM_ATTR_AREA_MAX = 131068;  // data bytes of the attribute area

constexpr u32 GM_CACHE_SIZE = 0x78000;         // the shared memory block
constexpr u32 GM_CACHE_SCRATCH_SIZE = 344960;  // the image up to the attribute area
// The image up to the container records: its header, device information and
// application records, all that a bind builds before it binds.
constexpr u32 GM_CACHE_HEAD_SIZE = 59840;

// Index of each change counter in BlkGmTokenCacheTag::counters and in
// BlkGmTokenCtxTag::seenCounters.
enum GmCounterIndex : u32 {
    GM_COUNTER_CONTENT = 0,   // event 0x10
    GM_COUNTER_CONTENT_8,     // event 8
    GM_COUNTER_SECURITY,      // event 0x20
    GM_COUNTER_200,           // event 0x200
    GM_COUNTER_400,           // event 0x400
    GM_COUNTER_TOTAL,
    GM_COUNTER_COUNT
};

// Application record flags (BlkGmAppSharedTag::flags).
constexpr u32 GM_APP_USER_PIN_INFO = 1;  // user-PIN information cached
constexpr u32 GM_APP_FP_PIN_INFO = 2;    // fingerprint-PIN information cached
constexpr u32 GM_APP_STALE = 4;          // must be opened again on the card
// The card holds a login to the application (its user's or SO's PIN, or
// the user's finger, proved through this driver by a process of the user)
// that nothing seen since has ended: the card describes to it every file
// the application keeps.  Kept when the record is opened again on the
// same application (the card keeps logins across opens); gone with the
// record, when the application is closed on the card.
constexpr u32 GM_APP_LOGGED_IN = 8;

// Container record flags (BlkGmCntSharedTag::flags).
constexpr u32 GM_CNT_LOADED = 1;
constexpr u32 GM_CNT_SIGN_KEY = 2;
constexpr u32 GM_CNT_EXCH_KEY = 4;
constexpr u32 GM_CNT_SIGN_CERT = 8;
constexpr u32 GM_CNT_EXCH_CERT = 0x10;

// ---- records of the shared cache image ---------------------------------------------------
#pragma pack(push, 1)

// What the driver keeps of the card's device information (376 bytes).
struct BlkGmDevInfoTag {
    u32 cosVersion0;    // card byte 198
    u32 cosVersion1;    // card byte 199
    u32 cosMajor;       // card byte 196; below 2 selects the older command forms
    u32 cosMinor;       // card byte 197
    char manufacturer[64];
    u32 manufacturerLen;
    char issuer[64];
    u32 issuerLen;
    char label[32];
    u32 labelLen;
    u8 serial[32];      // names the cache
    u32 serialLen;
    u32 symmCaps;       // symmetric capability bits
    u32 asymCaps;       // asymmetric capability bits
    u32 hashCaps;       // hash capability bits
    u32 devAuthAlg;     // device-authentication algorithm word
    u32 totalSpace;
    u32 freeSpace;
    u32 maxCommandData; // largest command data the card takes
    u32 deviceKind;     // 1, 2, 4 or 0
    u32 sensorKind;     // 5: the token has a fingerprint sensor
    u32 word260;        // card byte 230, 0 -> 0xFFFFFFFF
    u32 word264;        // card byte 231, 0 -> 0xFFFFFFFF
    u32 word268;        // card u16 at 232, 0 -> 0xFFFFFFFF
    u8 reserved272[64];
    u32 mediaIdLen;
    u8 mediaId[33];
    u8 reserved373[3];
};
static_assert(sizeof(BlkGmDevInfoTag) == 376, "BlkGmDevInfoTag is 376 bytes");
static_assert(offsetof(BlkGmDevInfoTag, manufacturer) == 16 && offsetof(BlkGmDevInfoTag, issuer) == 84 &&
                  offsetof(BlkGmDevInfoTag, label) == 152 && offsetof(BlkGmDevInfoTag, serial) == 188 &&
                  offsetof(BlkGmDevInfoTag, serialLen) == 220 && offsetof(BlkGmDevInfoTag, symmCaps) == 224 &&
                  offsetof(BlkGmDevInfoTag, maxCommandData) == 248 &&
                  offsetof(BlkGmDevInfoTag, deviceKind) == 252 && offsetof(BlkGmDevInfoTag, word268) == 268 &&
                  offsetof(BlkGmDevInfoTag, mediaIdLen) == 336 && offsetof(BlkGmDevInfoTag, mediaId) == 340,
              "BlkGmDevInfoTag layout");

// PIN information as the card reports it.
struct BlkGmPinInfoTag {
    u32 maxRetries;
    u32 remaining;
    u32 defaultPin;
};
static_assert(sizeof(BlkGmPinInfoTag) == 12, "BlkGmPinInfoTag is 12 bytes");

// The shared record of one application (232 bytes, index = application index).
struct BlkGmAppSharedTag {
    u32 appId;              // card application id; 0xFFFF in record 255
    char name[33];          // empty = free record
    u32 flags;              // GM_APP_*
    u32 openAnswer0;        // open-application answer bytes 0..3
    u8 openAnswer4;
    u8 openAnswer5;
    u16 openAnswer6;
    BlkGmPinInfoTag userPinInfo;
    BlkCachedPinTag userPin;  // shared placement
    BlkGmPinInfoTag fpPinInfo;
    BlkCachedPinTag fpPin;    // shared placement
    u32 extended;           // 1: the open answer was longer than 10 bytes
    u32 answerByte11;
    u32 refCount;           // open references on the card over all processes
    u8 reserved[3];
};
static_assert(sizeof(BlkGmAppSharedTag) == 232, "BlkGmAppSharedTag is 232 bytes");
static_assert(offsetof(BlkGmAppSharedTag, flags) == 37 && offsetof(BlkGmAppSharedTag, openAnswer0) == 41 &&
                  offsetof(BlkGmAppSharedTag, openAnswer6) == 47 &&
                  offsetof(BlkGmAppSharedTag, userPinInfo) == 49 && offsetof(BlkGmAppSharedTag, userPin) == 61 &&
                  offsetof(BlkGmAppSharedTag, fpPinInfo) == 133 && offsetof(BlkGmAppSharedTag, fpPin) == 145 &&
                  offsetof(BlkGmAppSharedTag, extended) == 217 && offsetof(BlkGmAppSharedTag, refCount) == 225,
              "BlkGmAppSharedTag layout");

// One key of a container (1060 bytes).
struct BlkGmCntKeyTag {
    u8 present;      // bit 0: key pair present
    u8 usable;       // bit 0: private part present
    u8 certPresent;  // bit 0: certificate present
    u16 keyLen;      // bytes: 128, 256 or 512 for RSA, 32 for SM2
    u8 keyType;      // 0 RSA, 1 SM2
    u16 zero;
    u32 certLen;
    u32 certAttrLen;  // certificate object's attributes (sub-kind 3 exchange, 6 signing)
    u32 pubAttrLen;   // public-key object's attributes (sub-kind 1 exchange, 4 signing)
    u32 priAttrLen;   // private-key object's attributes (sub-kind 2 exchange, 5 signing)
    u8 pubKey[1036];  // token public-key record: u32 key type, u32 length, key data
};
static_assert(sizeof(BlkGmCntKeyTag) == 1060, "BlkGmCntKeyTag is 1060 bytes");
static_assert(offsetof(BlkGmCntKeyTag, keyLen) == 3 && offsetof(BlkGmCntKeyTag, keyType) == 5 &&
                  offsetof(BlkGmCntKeyTag, certLen) == 8 && offsetof(BlkGmCntKeyTag, priAttrLen) == 20 &&
                  offsetof(BlkGmCntKeyTag, pubKey) == 24,
              "BlkGmCntKeyTag layout");

// The shared record of one container (2200 bytes).
struct BlkGmCntSharedTag {
    u32 appId;         // card id of the owning application
    u32 cntId;         // card id of the container
    char name[65];     // empty with id 0 = free; in use when name[0] != 0
    u32 flags;         // GM_CNT_*
    BlkGmCntKeyTag signKey;  // key spec 2
    BlkGmCntKeyTag exchKey;  // key spec 1
    u8 reserved[3];
};
static_assert(sizeof(BlkGmCntSharedTag) == 2200, "BlkGmCntSharedTag is 2200 bytes");
static_assert(offsetof(BlkGmCntSharedTag, name) == 8 && offsetof(BlkGmCntSharedTag, flags) == 73 &&
                  offsetof(BlkGmCntSharedTag, signKey) == 77 && offsetof(BlkGmCntSharedTag, exchKey) == 1137,
              "BlkGmCntSharedTag layout");

// The cached fingerprint list of an application (220 bytes).
struct BlkGmFpListTag {
    u32 appId;
    char name[33];  // empty = free
    u8 fpPin;       // 1: list of the fingerprint PIN (type 6)
    u8 count;       // at most 10
    struct {
        u8 index;
        char alias[17];
    } entries[10];
    u8 reserved;
};
static_assert(sizeof(BlkGmFpListTag) == 220, "BlkGmFpListTag is 220 bytes");
static_assert(offsetof(BlkGmFpListTag, count) == 38 && offsetof(BlkGmFpListTag, entries) == 39,
              "BlkGmFpListTag layout");

// The attribute area: cached certificates and object attributes as TLV data.
struct BlkGmAttrAreaTag {
    u32 length;
    u8 data[GM_ATTR_AREA_MAX];
};
static_assert(sizeof(BlkGmAttrAreaTag) == 131072, "the attribute area is 128 KiB");

// The token cache image: the whole shared memory block (0x78000 bytes, host
// byte order).
struct BlkGmTokenCacheTag {
    u32 size;       // 0x78000 when this process created the block, else the size word found
    u32 tokenType;  // always 2
    u32 flags;      // bit 0: attribute area present
    u32 device;     // slot id of the device the cache belongs to
    u64 stamp;      // milliseconds of the last stamp
    u64 pid;        // process that stamped it
    u64 deviceState;
    u32 counters[GM_COUNTER_COUNT];  // GmCounterIndex order
    u32 attrOffset;   // offset of the attribute area: 344960
    u32 devInfoFlags; // bit 0: device information valid
    BlkGmDevInfoTag devInfo;
    BlkGmAppSharedTag apps[GM_APP_COUNT];
    BlkGmCntSharedTag cnts[GM_CNT_SHARED_COUNT];
    BlkGmFpListTag fpLists[GM_FP_LIST_COUNT];
    BlkGmAttrAreaTag attrArea;
    // Count of changes to the token's objects, containers and files, by any
    // process (event SLOT_EVENT_OBJECTS_CHANGED); caches of the token's
    // objects are keyed on it.  Kept across a rebuild.
    u32 objectChanges;
    // Count of changes to the card's login state, apart from the objects
    // (event SLOT_EVENT_LOGINS_CHANGED).  Kept across a rebuild.
    u32 loginChanges;
    // What the other users of the machine had announced of their writes to
    // the token, and of their PIN changes apart (QvNewsOthers), when the
    // user's processes last took their news in; newsKnown is 1 once they
    // hold values.  pinNewsTaken counts the other users' PIN changes taken
    // in (each one ends the logins of the user's processes).
    u32 newsKnown;
    u32 pinNewsTaken;
    u64 newsSeen;
    u64 pinNewsSeen;
    u8 reserved[GM_CACHE_SIZE - 476064];
};
#pragma pack(pop)
static_assert(sizeof(BlkGmTokenCacheTag) == GM_CACHE_SIZE, "the token cache is 0x78000 bytes");
static_assert(offsetof(BlkGmTokenCacheTag, stamp) == 16 && offsetof(BlkGmTokenCacheTag, pid) == 24 &&
                  offsetof(BlkGmTokenCacheTag, deviceState) == 32 && offsetof(BlkGmTokenCacheTag, counters) == 40 &&
                  offsetof(BlkGmTokenCacheTag, attrOffset) == 64 &&
                  offsetof(BlkGmTokenCacheTag, devInfoFlags) == 68 && offsetof(BlkGmTokenCacheTag, devInfo) == 72 &&
                  offsetof(BlkGmTokenCacheTag, apps) == 448 && offsetof(BlkGmTokenCacheTag, cnts) == GM_CACHE_HEAD_SIZE &&
                  offsetof(BlkGmTokenCacheTag, fpLists) == 341440 &&
                  offsetof(BlkGmTokenCacheTag, attrArea) == GM_CACHE_SCRATCH_SIZE &&
                  offsetof(BlkGmTokenCacheTag, objectChanges) == 476032 &&
                  offsetof(BlkGmTokenCacheTag, loginChanges) == 476036 &&
                  offsetof(BlkGmTokenCacheTag, newsKnown) == 476040 &&
                  offsetof(BlkGmTokenCacheTag, newsSeen) == 476048 &&
                  offsetof(BlkGmTokenCacheTag, pinNewsSeen) == 476056 &&
                  offsetof(BlkGmTokenCacheTag, reserved) == 476064,
              "BlkGmTokenCacheTag layout");

// ---- records of the context's lists (process-local) ------------------------------------------

// An entry of fileList: a file of an application, keyed by name, else handle.
struct BlkGmFileTag {
    u32 handle;
    char name[33];
    char appName[33];  // owning application
    u32 size;
    u32 readRights;
    u32 writeRights;
};

// An entry of skeyList: a session key's operation state, keyed by
// (keyId, container, app).
struct BlkGmSKeyTag {
    u32 keyId;      // card key id
    u32 container;  // container handle
    u32 app;        // application index
    u32 macMode;    // 1: the key serves MAC
    u32 encrypt;    // 1 encryption, 0 decryption
    u32 alg;        // symmetric algorithm code of the operation
    u32 padding;    // 1: pad on encryption final, strip on decryption final
    u32 buffered;   // held bytes
    u8 buffer[128]; // of the unfinished block
};

// An entry of sm2KeyList: the SM2 encryption state of a container, keyed by
// (app, container).
struct BlkGmSm2KeyTag {
    u32 app;        // application index
    u32 container;  // container handle
    u32 keySpec;
    BlkSm2EncCtxTag state;  // zero when new
};

// ---- per-process records ------------------------------------------------------------

// This process's record of an application (record i has index i).
struct BlkGmAppLocalTag {
    u32 index;
    char name[33];   // empty = free
    u32 openCount;   // open references held by this process; 0xFFFFFFFF in record 255
    BlkCachedPinTag userPinCache;  // local placement
    BlkCachedPinTag fpPinCache;    // local placement
    // The card id of the application this process opened under the name: the
    // shared record counts this process's reference only while it holds that
    // id (another process may delete the application and make another one
    // under the same name, with a record and a count of its own).
    u32 cardId;
};

// This process's container handle record.
struct BlkGmCntHandleTag {
    u32 handle;        // 0x8000 + record number
    char name[65];     // empty first byte = free
    char appName[33];  // owning application
};

// The per-device context: device attribute 261, zero-filled when made.
struct BlkGmTokenCtxTag {
    u32 device;   // slot id
    u32 cfgTag;   // first word of the product configuration
    QvShareMemHandle cache;
    u32 seenCounters[GM_COUNTER_COUNT];  // this process's copies, GmCounterIndex order
    u32 signMode;                        // 1 selects the extension command forms
    BlkListTag* fileList;                // BlkGmFileTag records
    BlkListTag* skeyList;                // BlkGmSKeyTag records
    BlkListTag* sm2KeyList;              // BlkGmSm2KeyTag records
    u32 remoteKeyLen;                    // 64 when remoteKey holds a key, else 0
    u8 remoteKey[64];                    // SM2 X then Y for a remote unblock
    BlkGmAppLocalTag apps[GM_APP_COUNT];
    // This process's container handles: record i is handle 0x8000 + i.  The
    // table lives on the heap (GmTokenCnt.cpp grows and frees it), its room
    // in bytes in cntHandleBytes.
    BlkGmCntHandleTag* cntHandles;
    u32 cntHandleBytes;
    // Container records of this process (BlkGmCntSharedTag items, found by
    // application id and name) for the containers that found every shared
    // record taken; valid while the token's count of object changes stays
    // at cntLocalChanges (GmTokenCnt.cpp).
    BlkListTag* cntLocal;
    u32 cntLocalChanges;
    BlkGmTokenCacheTag* image;           // the mapped cache, NULL without one
    BlkGmAttrAreaTag* attrArea;          // inside image, NULL without one
    // The key of the token's news between users (QvNewsKey of its serial),
    // empty before the token is known.
    char newsKey[33];
    // What this process found of the other users' news at its last look
    // (newsLooked 1 once it has looked): its own readings move only with
    // news, whatever another process of the user found.
    u32 newsLooked;
    u64 newsWrites;
    u64 newsPins;
    // 1 once an exchange found the token gone: what the image holds was
    // read of a token that may come back changed (used elsewhere), and this
    // process no longer vouches for it (GmTokenCacheStamp).
    u32 tokenGone;
};

// ---- the frame ------------------------------------------------------------------------
// The context of a slot (device attribute 261); the device layer's error when
// there is none.  A context whose image is NULL has no cache (after Close).
QvErrorCode GmTokenCtxGet(u32 slot, BlkGmTokenCtxTag** ctx);
// The same, and a bound cache image: SLOT_ERR_NO_CACHE without one.
QvErrorCode GmTokenCtxGetBound(u32 slot, BlkGmTokenCtxTag** ctx);
// Makes the context of a slot and binds its token cache.
QvErrorCode GmTokenCtxOpen(u32 slot);
// Releases what a context holds and leaves it zero-filled (the body of Close).
QvErrorCode GmTokenCtxFree(BlkGmTokenCtxTag* ctx, u32 mode);
// The answer of every slot the driver does not serve: SLOT_ERR_NOT_SUPPORTED.
QvErrorCode GmTokenNotSupported();

// The not-supported answer with the signature of table field type P.
template <class P>
struct GmTokenStub;
template <class... A>
struct GmTokenStub<u32 (*)(A...)> {
    static u32 NotSupported(A...) { return GmTokenNotSupported(); }
};

// ---- the token cache -------------------------------------------------------------------
// The device information record of the image (at offset 72); reads the card
// only when the image does not hold a valid one.
QvErrorCode GmTokenLoadDevInfo(u32 slot, BlkGmTokenCacheTag* image, BlkGmDevInfoTag** out);
// Makes the device policy (device attribute 259) for a device kind.
QvErrorCode GmTokenDevPolicyInit(BlkGmTokenCtxTag* ctx, const BlkGmDevInfoTag* devInfo);
// Binds the shared cache named after the token's serial number: keeps a
// fresh image of this device, rebuilds a stale, foreign or corrupt one from
// scratch (a GM_CACHE_HEAD_SIZE-byte head of an image holding the device
// information; the rest of a rebuilt image is zero).
QvErrorCode GmTokenCacheBind(BlkGmTokenCtxTag* ctx, BlkGmTokenCacheTag* scratch, const BlkGmDevInfoTag* devInfo);
// Stamps the context's image with this process's pid and the time (keeps
// it fresh), unless this process found the token gone.
void GmTokenCacheStamp(BlkGmTokenCtxTag* ctx);
// An exchange found the slot's token gone: its image is stale from now on,
// for every process of the user (the token may come back changed, by a
// program that shares nothing with this user's, on another machine, say),
// and the next process to bind it rebuilds it from the card.
void GmTokenFoundGone(u32 slot);
// The key of the token's news between users, from its serial: kept in the
// context and given to the Slot layer (device attribute QV_ATTR_NEWS_KEY).
// The user's news file for the token is made here, before any write.
QvErrorCode GmTokenNewsKeySet(BlkGmTokenCtxTag* ctx, const BlkGmDevInfoTag* devInfo);
// Under the device lock: when the other users' news of the token has moved
// since this process last looked, and the user's processes have not taken
// it in yet, what they keep of the token goes (the image's content; its
// applications are opened again on the card at their next use, the PINs
// kept for them stay) and every one of them learns of a change to the
// token's data and objects.  News of another user's PIN change also drops
// the PINs kept, and every process learns of a PIN change.
void GmTokenTakeNews(BlkGmTokenCtxTag* ctx);

// The image's six change counters, in GmCounterIndex order (zeros without an image).
void GmTokenReadCounters(BlkGmTokenCacheTag* image, u32* out);
// The image's count of object changes, and of login changes (0 without an image).
u32 GmTokenReadObjectChanges(BlkGmTokenCacheTag* image);
u32 GmTokenReadLoginChanges(BlkGmTokenCacheTag* image);
// Counts change events (bits 8, 0x10, 0x20, 0x200, 0x400,
// SLOT_EVENT_OBJECTS_CHANGED and SLOT_EVENT_LOGINS_CHANGED) in the image.
void GmTokenCountEvent(BlkGmTokenCtxTag* ctx, u32 bits);
// A PIN change: the application's PIN information must be read again and
// every process learns of a security and content change.
void GmTokenSecurityChanged(BlkGmTokenCtxTag* ctx, BlkGmAppSharedTag* app);
// Forgets the device information of the image (and the slot's card record)
// without counting an event.
void GmTokenDevInfoChanged(BlkGmTokenCtxTag* ctx);
// pinType 1 (user) or 6 (fingerprint); placement 1 local records, 2 shared.
void GmTokenClearPinCaches(BlkGmTokenCtxTag* ctx, u32 pinType, u32 placement);
// The applications are opened again at their next use and their PIN
// information read again; the PINs kept for them stay while the same
// application answers (another user may have changed anything else),
// unless dropPins.  GmTokenResetSharedPins drops them.
void GmTokenMarkAppsStale(BlkGmTokenCtxTag* ctx, bool dropPins);
void GmTokenResetSharedPins(BlkGmTokenCtxTag* ctx);
void GmTokenDropCachedContent(BlkGmTokenCtxTag* ctx);

// ---- call points the application code provides ------------------------------------------
// Releases application index (forced: whatever its reference counts; mode
// non-zero: the device is gone, no card command).  Returns 0.
QvErrorCode GmTokenAppRelease(BlkGmTokenCtxTag* ctx, u32 index, u32 mode, u32 forced);
// Opens (or creates when the card does not have it) the product's default
// application after Open; its result does not fail Open.
QvErrorCode GmTokenOpenDefaultApp(BlkGmTokenCtxTag* ctx);
// The shared record of the product's default application (index 0) as this
// process holds it; where this process holds none (its open at Open failed,
// or the application was deleted here), the application is opened on the
// card now, never made.  The card's own "no application" (QV_SW_NO_DATA,
// QV_SW_NO_FILE) comes back as it is, as does any other failure.
QvErrorCode GmTokenDefaultAppHold(BlkGmTokenCtxTag* ctx, BlkGmAppSharedTag** shared);

// ---- the operations ----------------------------------------------------------------------
// Each operation is declared with the exact type of its table slot, so a
// definition that drifts from the table does not link.
#define GM_TOKEN_OP(n, field, function) std::remove_pointer_t<decltype(BlkTokenFunListTag::field)> function;
#define GM_TOKEN_NS(n, field)
#include "drivers/gm/GmTokenOps.h"
#undef GM_TOKEN_OP
#undef GM_TOKEN_NS
