// The FAT driver's hook table and the members this configuration puts in it.
#include "drivers/fat/FatHooks.h"

#include <cstring>
#include <ctime>

#include "common/QvCommon.h"
#include "common/QvScopedOverride.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/CardDevice.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatCosBuild.h"
#include "drivers/fat/FatDisplay.h"
#include "drivers/fat/FatErrors.h"
#include "drivers/fat/FatImage.h"
#include "drivers/fat/FatMaps.h"
#include "drivers/fat/FatPin.h"
#include "slot/QvTokenFunList.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRecords.h"
#include "slot/ui/QvUiRequest.h"

// The initialisers are positional and the size field comes before slot 0, so adding or dropping an
// entry shifts each later hook into the wrong slot. Unfilled slots must stay as nullptr to hold
// their place.
const BlkFatTokenHooksTag g_blkFatTokenHooks = {
    sizeof(BlkFatTokenHooksTag),
    FatTokenHookTransmit,         // 0
    FatTokenGetInfoItem12,        // 1
    FatTokenHookGetRandom,        // 2
    FatTokenHookReadDevInfo,      // 3
    FatTokenHookHashPin,          // 4
    FatTokenHookCopyPin,          // 5
    FatTokenHookCopyPin,          // 6
    FatTokenHookVerifyCmd,        // 7
    FatTokenHookVerifyCmdSm4,     // 8
    FatTokenHookExtAuthCmd,       // 9
    FatTokenHookChangeCmd,        // 10
    FatTokenHookChangeKeyCmd,     // 11
    FatTokenHookFormat,           // 12
    FatTokenHookDisplaySign,      // 13
    FatTokenHookRsaVerify,        // 14
    FatTokenHookSm2Verify,        // 15
    FatTokenHookConfirmSettings,  // 16
    nullptr,                      // 17 reserved
    GetDevInfoTlv,                // 18
    FatTokenChangeCmdWithChallenge,  // 19
    nullptr,                      // 20
    nullptr,                      // 21
    nullptr,                      // 22
    FatTokenHookKeyGenPrecheck,   // 23
    FatTokenHookRefreshConfirm,   // 24
    nullptr,                      // 25
    nullptr,                      // 26
    nullptr,                      // 27
};

// The dialogs' text is the device-data list (slot 18): tokenui names the
// token by its label item.
static_assert(FAT_DEVTLV_LABEL == kUiCallerItemLabel, "the label item is the one tokenui shows");

namespace {
// Starts out with the table above. What is kept is a pointer and not a copy, so an installed table
// must live as long as it can be fetched through FatTokenGetHooks.
QvOverridable<const BlkFatTokenHooksTag*> g_hooks{&g_blkFatTokenHooks};
}  // namespace

const BlkFatTokenHooksTag* FatTokenGetHooks() { return g_hooks.Current(); }
const BlkFatTokenHooksTag* FatTokenInstallHooks(const BlkFatTokenHooksTag* hooks) { return g_hooks.Install(hooks); }

u32 FatTokenHookTransmit(u32 slot, const u8* cmd, u32 len, u8* rsp, u32* rspLen)
{
    return CardDevTransmit(slot, CARD_DEV_MODE_SECURE_SM2, cmd, len, rsp, rspLen);
}

namespace {

// Item D1 (the device identification) asked with length n: the item the card
// answers, its length in the answer's second byte.
QvErrorCode ReadItemD1(u32 slot, u8 n, u8* item /* 46 */, u32* itemLen)
{
    fat::Cmd c;
    c.BeginS(0x80, 0x33, 0x00, 0x00);
    c.U8(0xD1), c.U8(n);
    // The value's place is filled with zeros: for n = 12 the data is D1 0C followed by 12 zero
    // bytes.
    c.Zeros(n);
    // 48 bytes less the two head bytes are the 46 that both callers provide for the item.
    fat::Answer<48> a;
    if (u32 rc = fat::Send(slot, FatRoute::Plain, c, &a, FatCmd::DeviceIdItem)) return rc;
    std::memcpy(item, a.data + 2, a.len - 2);
    *itemLen = a.len - 2;
    return 0;
}

}  // namespace

u32 FatTokenGetInfoItem12(u32 slot, u8* out, u32* len)
{
    u8 item[46];
    u32 n = 0;
    if (u32 rc = ReadItemD1(slot, 12, item, &n)) return rc;
    return fat::SizedCopy(item, n, out, len);
}

// Builds a 16-byte identification from six fixed letters and the card's item. The item is asked
// for with length 16 but must come back as exactly 10 bytes; any other length is refused, because
// the result is always 6 + 10.
u32 FatTokenGetInfoItem16(u32 slot, u8* out, u32* len)
{
    constexpr u32 kPrefix = 6, kItem = 10;
    u8 id[kPrefix + 46] = {'T', 'R', 'U', 'S', 'M', 'V'};
    u32 n = 0;
    if (u32 rc = ReadItemD1(slot, 16, id + kPrefix, &n)) return rc;
    if (n != kItem) return QV_APDU_ERR_ANSWER;
    return fat::SizedCopy(id, kPrefix + kItem, out, len);
}

u32 FatTokenHookGetRandom(u32 slot, int viaHook, u8* buf, u32 len)
{
    if (len == 0 || !buf) return SLOT_ERR_PARAM;
    const FatRoute route = viaHook ? FatRoute::Hook : FatRoute::Plain;
    fat::Answer<2048> a;
    u32 done = 0;
    // Each round asks for one block and keeps what is still needed. For len = 2100 the rounds ask
    // for 2048, 32 and 32 bytes and keep 2048, 32 and 20.
    while (done < len) {
        const u32 left = len - done;
        fat::Cmd c;
        u32 want;
        if (left > 2047) {
            want = 2048;
            c.BeginE0(0x00, 0x84, 0x00, 0x00, want);  // extended: 2048 bytes
        } else {
            // Below 2048 bytes the request is rounded up to 8, 16 or at most 32: 5 missing bytes
            // ask for 8, 9 ask for 16, 17 ask for 32. The surplus is dropped by the shorter copy
            // below.
            want = left >= 32 ? 32 : left > 16 ? 32 : left > 8 ? 16 : 8;
            c.BeginS0(0x00, 0x84, 0x00, 0x00, want);
        }
        // A failure in a later round leaves the earlier bytes in buf, so its content counts only
        // when 0 is returned.
        if (u32 rc = fat::Send(slot, route, c, &a, FatCmd::Challenge, want)) return rc;
        const u32 take = left < want ? left : want;
        std::memcpy(buf + done, a.data, take);
        done += take;
    }
    return 0;
}

u32 FatTokenHookReadDevInfo(u32 slot, u8* out, u32 len)
{
    if (!out || len == 0) return SLOT_ERR_PARAM;
    return FatCosReadDataItem(slot, 0x868E, out, len);
}

// Even when the fallback fills out, the read's error code is returned, so callers can tell a card
// record from the substitute. The substitute is all zeros except for the profile's customer tag,
// stored big-endian at FAT_DEVINFO_TAG_AT; without a profile it is zeros throughout.
u32 FatTokenHookReadDevInfoOrTag(u32 slot, u8* out, u32 len)
{
    // The lower bound is checked before the read because the fallback writes the tag at a fixed
    // offset whatever len is.
    if (!out || len < FAT_DEVINFO_TAG_MIN) return SLOT_ERR_PARAM;
    std::memset(out, 0, len);
    const QvErrorCode rc = FatTokenHookReadDevInfo(slot, out, len);
    if (rc == 0) return 0;
    // What a failed read may have left is not the card's record.
    std::memset(out, 0, len);
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) == 0 && profile)
        card::PutBe32(out + FAT_DEVINFO_TAG_AT, profile->customerTag);
    return rc;
}

namespace {

constexpr u32 kPinMax = 64, kPinKey = 16;

// The size-query rule of the PIN encodings: true when key has room for the
// 16-byte key (and then the caller computes it).
bool KeyRoom(u8* key, u32* keyLen, QvErrorCode* rc)
{
    *rc = 0;
    // Three outcomes: enough room returns true and leaves *keyLen alone; a null key is a size
    // query, false with *rc 0; a short buffer is false with QV_APDU_ERR_SMALL. The last two set
    // *keyLen to 16. keyLen itself must not be null, which the callers check.
    if (key && *keyLen >= kPinKey) return true;
    if (key) *rc = QV_APDU_ERR_SMALL;
    *keyLen = kPinKey;
    return false;
}

// key = SM4-ECB(key H[0..16), H[16..32)), H = SM3(pin || tail).
u32 HashPinWith(const u8* pin, u32 len, const u8* tail, u32 tailLen, u8* key, u32* keyLen)
{
    QvErrorCode rc = 0;
    if (!KeyRoom(key, keyLen, &rc)) return rc;
    u8 work[kPinMax + 64];
    // Callers have limited len to 64, so the subtraction cannot wrap. The longest PIN leaves 64
    // bytes for the tail, a six-byte PIN leaves 122.
    if (tailLen > sizeof work - len) return SLOT_ERR_PARAM;
    std::memcpy(work, pin, len);
    std::memcpy(work + len, tail, tailLen);
    u8 h[32];
    QvHashData(QV_HASH_SM3, work, len + tailLen, h);
    u32 n = kPinKey;
    rc = QvSymmEncEcb(QV_SYMM_SM4, h, h + 16, 16, key, &n);
    // Both buffers are wiped before rc is looked at, so the PIN and its digest do not stay on the
    // stack when the encryption fails.
    QvMemSafeClear(work, sizeof work);
    QvMemSafeClear(h, sizeof h);
    if (rc) return rc;
    *keyLen = kPinKey;
    return 0;
}

// The first 16 bytes of a digest of the PIN.
u32 DigestPin(u32 alg, const u8* pin, u32 len, u8* key, u32* keyLen)
{
    // A null pin is accepted when len is 0 and gives the digest of the empty string; the hooks
    // that mix in a serial or device id refuse null.
    if ((!pin && len) || !keyLen || len > kPinMax) return SLOT_ERR_PARAM;
    QvErrorCode rc = 0;
    if (!KeyRoom(key, keyLen, &rc)) return rc;
    u8 h[64];
    // The return value is the digest's length, and 16 bytes are copied from it. MD5 fills them
    // exactly; SHA-1 has 20, of which the last four are dropped.
    if (QvHashData(alg, pin, len, h) < kPinKey) return QV_ERR_GENERAL;
    std::memcpy(key, h, kPinKey);
    QvMemSafeClear(h, sizeof h);
    *keyLen = kPinKey;
    return 0;
}

}  // namespace

// The serial number is hashed behind the PIN, so the same PIN gives different keys on tokens with
// different serials. The context is fetched before the size-query rule applies, so even a query
// fails when the slot has no context.
u32 FatTokenHookHashPin(u32 slot, const u8* pin, u32 len, u8* key, u32* keyLen)
{
    if (!pin || !keyLen || len > kPinMax) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (u32 rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    // The stored length is capped at the array's size, so the hash never reads past serial.
    const u32 serialLen = ctx->serialLen < sizeof ctx->serial ? ctx->serialLen : sizeof ctx->serial;
    return HashPinWith(pin, len, ctx->serial, serialLen, key, keyLen);
}

// Works as FatTokenHookHashPin but mixes in the device id. The two keys differ wherever the serial
// and the id do, so setting and checking a PIN must go through the same one of them.
u32 FatTokenHookHashPinWithId(u32 slot, const u8* pin, u32 len, u8* key, u32* keyLen)
{
    if (!pin || !keyLen || len > kPinMax) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (u32 rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    const u32 idLen = ctx->deviceIdLen < sizeof ctx->deviceId ? ctx->deviceIdLen : sizeof ctx->deviceId;
    return HashPinWith(pin, len, ctx->deviceId, idLen, key, keyLen);
}

u32 FatTokenHookHashPinSha1(u32, const u8* pin, u32 len, u8* key, u32* keyLen)
{
    return DigestPin(QV_HASH_SHA1, pin, len, key, keyLen);
}

u32 FatTokenHookHashPinMd5(u32, const u8* pin, u32 len, u8* key, u32* keyLen)
{
    return DigestPin(QV_HASH_MD5, pin, len, key, keyLen);
}

// The PIN goes out unencoded and at its own length, where the hashing hooks give 16 bytes.
u32 FatTokenHookCopyPin(u32, const u8* pin, u32 len, u8* out, u32* outLen)
{
    if (!pin && len) return SLOT_ERR_PARAM;
    return fat::SizedCopy(pin, len, out, outLen);
}

namespace {

// Confirmation kinds with their profile pair (index into BlkProductCfgTag's
// seven confirmation pairs); kinds sharing another's settings name it.
struct ConfirmRow {
    u32 kind;
    u32 pair;
};
// Kinds 4, 8, 10 and 14 share pair 3, kinds 3 and 9 share pair 2. A new row's pair must stay
// within 0 to 6, since it indexes the profile's array directly.
constexpr ConfirmRow kConfirmRows[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {8, 3}, {9, 2},
                                       {10, 3}, {11, 5}, {12, 6}, {14, 3}};

}  // namespace

u32 FatTokenHookConfirmSettings(u32 slot, u32 kind, u32* timeout, u32* flag)
{
    if (!timeout || !flag) return SLOT_ERR_PARAM;
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) != 0 || !profile) return QV_ERR_INVALID_DATA;
    *timeout = 0, *flag = 0;
    // A kind without a row, such as 6, 7 or 13, falls through the loop and returns 0 with time-out
    // and flag both 0.
    for (const ConfirmRow& r : kConfirmRows) {
        if (r.kind != kind) continue;
        *timeout = profile->pairs[r.pair].value;
        *flag = profile->pairs[r.pair].enabled;
        if (kind == 1) {
            // The card's own time-out where it has one; a card without the
            // item keeps the profile's, a failed read is no value.
            u16 d5 = 0;
            // Both outputs already hold the profile's values at this point, so after an error
            // return they must not be used. A time-out of 0 read from the card replaces the
            // profile's as well.
            const QvErrorCode rc = FatCosGetInfoD5(slot, &d5);
            if (rc == 0) *timeout = d5;
            else if (!FatItemUnknown(rc)) return rc;
        }
        break;
    }
    return 0;
}

u32 FatTokenHookKeyGenPrecheck(u32, u32, u32, u32, u32, u32* usage)
{
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) != 0) return QV_ERR_INVALID_DATA;
    if (!profile) return SLOT_ERR_PARAM;
    // *usage is written only for this profile setting; otherwise the caller's value stands. A null
    // usage is allowed.
    if (profile->singleKeyUsage == 1 && usage) *usage = 2;
    return 0;
}

u32 FatTokenHookRefreshConfirm(u32, const void* uiBlock)
{
    if (!uiBlock) return SLOT_ERR_PARAM;
    // The caller's block is const, so the new deadline goes into a copy. Each thread has its own,
    // and it is overwritten on the next call.
    static thread_local tagBlkUiParam copy;
    // Copies a whole tagBlkUiParam, so uiBlock must point to a complete one and not just to its
    // header.
    std::memcpy(&copy, uiBlock, sizeof copy);
    u32 kind = 0, timeout = 0;
    std::memcpy(&kind, copy.payload, 4);
    std::memcpy(&timeout, copy.payload + 3100, 4);
    // Other request types and kinds return 0 without sending anything.
    if (copy.requestType == UI_REQ_CONFIRM && kind == 1) {
        // The sum and product are made in 64 bits and then cut to the low 32, so the millisecond
        // deadline wraps about every 49.7 days. At time 1700000000 with 30 seconds the product is
        // 1700000030000 and the stored value 3487948080.
        const u32 deadline = static_cast<u32>((static_cast<u64>(time(nullptr)) + timeout) * 1000);
        std::memcpy(copy.payload + 8, &deadline, 4);
        UiReqSendUpdate(&copy);
    }
    return 0;
}

namespace {

// The digest a description covers, behind the hash's DigestInfo prefix for
// RSA keys: *length is prefix and digest together.
QvErrorCode DescDigest(const BlkAsymKeyTag* key, const BlkSignDescTag* desc, u8* out /* 512 */, u32* length)
{
    const bool rsa = key->keyType == QV_ASYM_RSA;
    // The prefix is written to out first and the digest later goes right behind it. For RSA with
    // SHA-256 that is 19 + 32 = 51 bytes; for SM2 keys the prefix is 0 and the digest stands
    // alone.
    const u32 prefix = rsa ? QvHashGetOid(desc->hashAlg, out) : 0;
    if (rsa && prefix == 0) return SLOT_ERR_PARAM;  // no DigestInfo: nothing PKCS#1 could carry
    QvHashHandle h = nullptr;
    if (QvErrorCode rc = QvHashInit(&h, nullptr, desc->hashAlg)) return rc;
    // From here on errors are carried in rc instead of returned, so that the hash handle is
    // released on each path.
    QvErrorCode rc = 0;
    // Without a count the hash starts fresh, and an SM2 key may first need its Z value. With a
    // count it resumes from the caller's intermediate state; no Z is added then, so it must
    // already be part of that state.
    if (desc->hashedCount == kSignDescNoCount) {
        if (!rsa && desc->sm2ZFlag == 1) {
            // The id is passed on without a length, so its end is the zero byte. The 65th byte
            // keeps a full 64-byte user id terminated; longer ids are cut to 64.
            char id[65] = {};
            const u32 n = desc->userIdLen < 64 ? desc->userIdLen : 64;
            std::memcpy(id, desc->userId, n);
            u8 z[32];
            rc = QvSm2GetZa(id, key->sm2.x, key->sm2.y, z);
            if (rc == 0) rc = QvHashUpdate(h, z, sizeof z);
        }
    } else {
        rc = QvHashSetMidValue(h, desc->value, desc->hashedCount);
    }
    // No data is valid and adds nothing to the hash; a length with a null pointer is a parameter
    // error.
    if (rc == 0 && desc->dataLen) rc = desc->data ? QvHashUpdate(h, desc->data, desc->dataLen) : SLOT_ERR_PARAM;
    u32 digestLen = 0;
    if (rc == 0) rc = QvHashGetInfo(h, nullptr, nullptr, &digestLen);
    // QvHashFinal is given no buffer size, so the room in out has to be checked before it writes.
    if (rc == 0 && prefix + digestLen > 512) rc = SLOT_ERR_PARAM;
    if (rc == 0) rc = QvHashFinal(h, out + prefix);
    QvHashRelease(h);
    if (rc == 0) *length = prefix + digestLen;
    return rc;
}

}  // namespace

u32 FatTokenHookRsaVerify(u32, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig, u32 sigLen)
{
    if (!key || !desc || !sig || key->keyType != QV_ASYM_RSA) return SLOT_ERR_PARAM;
    // A signature of the wrong length is reported as a bad signature, not as a bad parameter.
    // Errors from building the digest below keep their own codes.
    if (sigLen != key->keyLen) return QV_ERR_SIGNATURE;
    u8 expected[512];
    u32 n = 0;
    if (QvErrorCode rc = DescDigest(key, desc, expected, &n)) return rc;
    return QvRsaVerify(key->keyLen, key->rsa.modulus, key->rsa.exponent, key->rsa.exponentLen, expected, n, sig,
                       sigLen) == 0
               ? 0
               : QV_ERR_SIGNATURE;
}

u32 FatTokenHookSm2Verify(u32, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig, u32 sigLen)
{
    if (!key || !desc || !sig || key->keyType != QV_ASYM_SM2 || key->keyLen != 32) return SLOT_ERR_PARAM;
    if (sigLen != 64) return QV_ERR_SIGNATURE;
    u8 digest[512];
    u32 n = 0;
    if (QvErrorCode rc = DescDigest(key, desc, digest, &n)) return rc;
    if (n != 32) return SLOT_ERR_PARAM;  // the SM2 signature covers a 32-byte digest
    // The signature is two 32-byte halves, r and then s. Any failure inside the check comes back
    // as QV_ERR_SIGNATURE.
    return QvSm2Verify(key->sm2.x, key->sm2.y, digest, sig, sig + 32) == 0 ? 0 : QV_ERR_SIGNATURE;
}

// Checks the same signatures as FatTokenHookRsaVerify by another route: it opens the signature
// with the public key, strips the padding and compares the rest with the prefix and digest built
// by DescDigest.
u32 FatTokenHookRsaVerifyUnpad(u32, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig, u32 sigLen)
{
    if (!key || !desc || !sig || key->keyType != QV_ASYM_RSA) return SLOT_ERR_PARAM;
    if (sigLen != key->keyLen) return QV_ERR_SIGNATURE;
    u8 expected[512];
    u32 n = 0;
    if (QvErrorCode rc = DescDigest(key, desc, expected, &n)) return rc;
    u8 block[512], opened[512];
    u32 m = sizeof opened;
    // A signature the key cannot open (not below the modulus, a key size the
    // crypto layer does not take) or a block that is no type-1 padding is no
    // signature of this key.
    if (QvRsaPubKeyDec(key->keyLen, key->rsa.modulus, key->rsa.exponent, key->rsa.exponentLen, sig, block) != 0 ||
        QvPaddingRemove(block, key->keyLen, QV_PAD_PKCS1_TYPE1, key->keyLen, opened, &m) != 0)
        return QV_ERR_SIGNATURE;
    // The lengths must agree before the bytes are compared; otherwise a longer content that merely
    // begins with the expected bytes would pass.
    return m == n && std::memcmp(opened, expected, n) == 0 ? 0 : QV_ERR_SIGNATURE;
}

const u8* FatDoubleCheckPrefix(u32 hashAlg)
{
    static const u8 kSm3[FAT_DOUBLE_PREFIX_LEN] = {0x00, 0x09, 0xFF, 0xFF, 0xFF, 0x00, 0x30, 0x38,
                                                   0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF,
                                                   0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x28};
    static const u8 kSha256[FAT_DOUBLE_PREFIX_LEN] = {0x00, 0x09, 0xFF, 0xFF, 0x00, 0x30, 0x39, 0x30,
                                                      0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                                      0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x28};
    // The result points to static storage of FAT_DOUBLE_PREFIX_LEN bytes, not to be freed. Null
    // means the hash has no such prefix, which FatTokenHookDoubleVerify reports as not supported.
    return hashAlg == QV_HASH_SM3 ? kSm3 : hashAlg == QV_HASH_SHA256 ? kSha256 : nullptr;
}

u32 FatTokenHookDoubleVerify(u32 slot, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig,
                             u32 sigLen)
{
    if (!key || !desc || !sig) return SLOT_ERR_PARAM;
    // RSA keys have no double form and take the ordinary check with the signature unchanged.
    if (key->keyType == QV_ASYM_RSA) return FatTokenHookRsaVerify(slot, key, desc, sig, sigLen);
    if (key->keyType != QV_ASYM_SM2 || key->keyLen != 32) return SLOT_ERR_PARAM;
    if (sigLen != FAT_DOUBLE_SIG_LEN) return QV_ERR_SIGNATURE;
    const u8* prefix = FatDoubleCheckPrefix(desc->hashAlg);
    if (!prefix) return SLOT_ERR_NOT_SUPPORTED;
    u8 digest[512];
    u32 n = 0;
    if (QvErrorCode rc = DescDigest(key, desc, digest, &n)) return rc;
    // The copies below take digest bytes 0 to 31, so any other digest length has to stop here.
    if (n != 32) return SLOT_ERR_PARAM;
    // Two 32-byte blocks, each signed on its own: the prefix with the
    // digest's first 8 bytes, and the digest behind an 8-byte marker.
    static const u8 kMarker[8] = {0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // Each block is exactly 32 bytes: 24 of prefix and digest bytes 0 to 7, then 8 of marker and
    // digest bytes 8 to 31. Together they cover each digest byte once.
    u8 first[32], second[32];
    std::memcpy(first, prefix, FAT_DOUBLE_PREFIX_LEN);
    std::memcpy(first + FAT_DOUBLE_PREFIX_LEN, digest, 8);
    std::memcpy(second, kMarker, 8);
    std::memcpy(second + 8, digest + 8, 24);
    // Bytes 0 to 63 of sig belong to the first block and 64 to 127 to the second. Both must verify
    // under the same key, since either one alone covers only part of the digest. The blocks go in
    // as ready 32-byte digests and are not hashed again here.
    const bool ok = QvSm2Verify(key->sm2.x, key->sm2.y, first, sig, sig + 32) == 0 &&
                    QvSm2Verify(key->sm2.x, key->sm2.y, second, sig + 64, sig + 96) == 0;
    return ok ? 0 : QV_ERR_SIGNATURE;
}
