// Token-driver registration: the one way from the Slot layer to a token
// driver.  The registration table gives the product profile and, per token
// type, the function that fills a driver's operations table; nothing else in
// the Slot layer names a driver.  Beside it live the small routines the
// drivers share: the token cache's names and freshness stamps, and the copies
// of the token public-key record.
#pragma once
#include <cstddef>

#include "common/QvTypes.h"
#include "slot/QvProductCfg.h"
#include "slot/QvTokenFunList.h"

struct BlkAsymKeyTag;

typedef u32 (*PFN_GetProductConfig)(const BlkProductCfgTag** out);
// Fills a prepared table (size 1024 and version already set) with a
// driver's operations.
typedef u32 (*PFN_GetTokenFunList)(BlkTokenFunListTag* list);

struct BlkTokenDrvRegTag {
    u64 size;  // 0x28
    PFN_GetProductConfig GetProductConfig;
    PFN_GetTokenFunList GetFatTokenFunList;  // token type 1; null: no FAT driver in this build
    PFN_GetTokenFunList GetGmTokenFunList;   // token type 2
    void* reserved;
};
static_assert(sizeof(BlkTokenDrvRegTag) == 0x28, "the registration table is 40 bytes");
static_assert(offsetof(BlkTokenDrvRegTag, GetGmTokenFunList) == 24, "BlkTokenDrvRegTag layout");

extern const BlkTokenDrvRegTag g_blkTokenDrvReg;

// The driver table of a token type.  list->size is the caller's table size
// (at least 16): a smaller table receives its leading bytes and keeps its own
// version word.  SLOT_ERR_PARAM for a bad table or an unknown type,
// QV_ERR_INVALID_DATA when no driver is registered for the type.
u32 TokenGetFunctionList(u32 tokenType, BlkTokenFunListTag* list);
// The product profile through the registration table (QV_ERR_INVALID_DATA
// when the table has no getter).
u32 TokenDrvGetProductConfig(const BlkProductCfgTag** out);

// ---- test seam ------------------------------------------------------------------
// Tests stand a driver (or its absence) in for a token type, or a profile in
// for the built-in one, in their own process.  The overrides hold until
// cleared; a null filler means "no driver registered for this type".  The
// profile's setter returns the getter it replaced (null: none), so that a
// test puts back what was in force (ScopedOverride) rather than clear a
// profile a test build registers for the whole process.
void TokenDrvRegSetTestFiller(u32 tokenType, PFN_GetTokenFunList filler);
PFN_GetProductConfig TokenDrvRegSetTestProductConfig(PFN_GetProductConfig getter);
void TokenDrvRegClearTestOverrides();

// ---- token public keys ------------------------------------------------------------
// A public key as the drivers read it from a token (1036 bytes).  The public
// parts lie where BlkAsymKeyTag keeps them, so the two convert by position.
struct BlkTokenPubKeyTag {
    u32 keyType;  // 1 RSA, 2 SM2, other values a prime-curve key
    u32 keyLen;
    union {
        struct {
            u32 exponentLen;
            u8 exponent[512];
            u8 modulus[512];
        } rsa;
        struct {
            u8 x[32];
            u8 y[32];
        } sm2;
        struct {
            u8 x[256];
            u8 y[256];
        } ecc;
        u8 raw[1028];
    };
};
static_assert(sizeof(BlkTokenPubKeyTag) == 1036, "the token public-key record is 1036 bytes");
static_assert(offsetof(BlkTokenPubKeyTag, rsa.modulus) == 524, "modulus where BlkAsymKeyTag has it");

void TokenPubKeyToAsymKey(const BlkTokenPubKeyTag* src, BlkAsymKeyTag* out);
void TokenPubKeyCopy(const BlkTokenPubKeyTag* src, BlkTokenPubKeyTag* out);

// ---- token cache names and stamps -------------------------------------------------
// Longest token id a cache name is made of.
constexpr u32 kTokenCacheIdMax = 255;
// A shared token cache whose stamp is younger than this has a living holder.
constexpr u64 kTokenCacheFreshMs = 800;
// "GMTOKEN_630_" / "FATTOKEN_630_" and the id in upper-case hex.
// QV_ERR_INVALID_PARAM for a missing, empty or over-long id or no buffer,
// QV_ERR_BUFFER_TOO_SMALL when the name does not fit (it is never cut),
// QV_ERR_NOT_SUPPORTED for another token type.
u32 TokenCacheMakeName(u32 tokenType, const u8* id, u32 idLen, char* out, u32 outSize);
// Fresh: written within the last 800 ms, or stamped at most that far ahead of
// now.  All-ones marks a stamp never taken.
bool TokenCacheIsFresh(u64 stamp);
// Stamps now and this process; a stamp at most 800 ms ahead of now is kept.
void TokenCacheStamp(u64* time, u64* pid);
