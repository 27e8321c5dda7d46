// Key pairs on the token: a pair generated into the container a label
// names, and a pair imported from an enveloped blob, each with the stored
// records of its two key objects beside it.  The product decisions (which
// container, which mode, which checks) are model hooks; their defaults live
// here too.
#include "p11_keypair.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvP7.h"
#include "p11_hooks.h"
#include "p11_token.h"
#include "p11_tokencrypto.h"
#include "p11_journal.h"
#include "p11_tokobj.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/TokenDrvReg.h"

namespace {

constexpr u32 kKindPublic = 2, kKindPrivate = 3;
constexpr u32 kAlgRsa = 1, kAlgSm2 = 2;
constexpr u32 kExchangeSpec = 1;
// The envelope the token takes on tokens with applications: SM4.
constexpr u32 kEnvFormatSm4 = 8;
// The enveloped blob: u16 format, u32 algorithm, u32 symmetric algorithm,
// u32 L1, L1 bytes, u32 L2, L2 bytes.
constexpr u32 kBlobFormat = 1;
constexpr u32 kBlobFixed = 18;
constexpr u32 kSm2PointLen = 64;
constexpr u32 kSm2ScalarLen = 32;

bool RecordU32(const u8* record, u32 length, u32 type, u32* out)
{
    const u8* v = nullptr;
    u32 n = 0;
    if (!P11RecordFind(record, length, type, &v, &n) || n != 4) return false;
    memcpy(out, v, 4);
    return true;
}

bool SameBytes(const u8* a, u32 na, const u8* b, u32 nb) { return na == nb && (na == 0 || memcmp(a, b, na) == 0); }

// A little-endian-free read of the host-order integers of the blob.
u32 ReadU32(const u8* at)
{
    u32 v;
    memcpy(&v, at, 4);
    return v;
}

// Both stored records of the exchange pair an import put into the container.
u32 WriteImportedKeyRecords(u32 app, u32 container, const u8* record, u32 length, u32* privateId,
                            u32* publicId)
{
    P11KeyRecord key;
    if (u32 rc = XSlotCntReadPubKey2(container, kExchangeSpec, static_cast<BlkAsymKeyTag*>(&key))) return rc;
    P11Wiped priv;
    {
        std::vector<u8> filtered = P11RecordFilter(record, length, kKindPrivate);
        priv.assign(filtered.begin(), filtered.end());
        QvMemSafeClear(filtered.data(), static_cast<u32>(filtered.size()));
    }
    P11RecordAppendPublicValues(&priv, key);
    if (priv.size() > kP11TokenRecordMax) return CKR_DEVICE_MEMORY;
    // The public half is described as the private key is.
    std::vector<u8> pub;
    P11RecordPublicHalf(priv.data(), static_cast<u32>(priv.size()), &pub);
    if (u32 rc = XSlotObjectGetKeyPairId(container, kExchangeSpec, publicId, privateId, static_cast<u32*>(nullptr)))
        return rc;
    if (u32 rc = P11TokenWriteKeyRecord(app, kKindPrivate, *privateId, priv)) return rc;
    return P11TokenWriteKeyRecord(app, kKindPublic, *publicId, pub);
}

// The enveloped blob of a token with applications, checked field by field
// before anything of it is used.
u32 ImportAppEnvelope(u32 container, u32 algorithm, u32 keySpec, u32 wrappingSpec, const u8* blob, u32 length)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    if (!blob || length < kBlobFixed + 1) return CKR_WRAPPED_KEY_LEN_RANGE;
    u16 format;
    memcpy(&format, blob, 2);
    const u32 keyAlg = ReadU32(blob + 2), symmAlg = ReadU32(blob + 6), l1 = ReadU32(blob + 10);
    // L1 and its L2 word must lie inside the blob, and the two parts fill it.
    if (u64{l1} + kBlobFixed > length) return CKR_WRAPPED_KEY_LEN_RANGE;
    const u32 l2 = ReadU32(blob + 14 + l1);
    if (u64{l1} + l2 + kBlobFixed != length) return CKR_WRAPPED_KEY_LEN_RANGE;

    const bool sm2 = algorithm == kAlgSm2;
    if (format != kBlobFormat) return CKR_WRAPPED_KEY_INVALID;
    if (keyAlg != (sm2 ? static_cast<u32>(v.sm2Encrypt) : 1u)) return CKR_WRAPPED_KEY_INVALID;
    if (symmAlg != static_cast<u32>(v.further[1])) return CKR_WRAPPED_KEY_INVALID;
    BlkSlotEnvelopeTag env{};
    env.algorithm = kEnvFormatSm4;
    env.wrappedKey = blob + 14;
    env.wrappedKeyLen = l1;
    env.encryptedPriKey = blob + kBlobFixed + l1;
    env.encryptedPriKeyLen = l2;
    if (!sm2) {
        if (l1 == 128) env.keyKind = 0;
        else if (l1 == 256) env.keyKind = 1;
        else if (l1 == 512) env.keyKind = 2;
        else return CKR_WRAPPED_KEY_INVALID;
        return XSlotCntEnvImportAsymKey2(container, keySpec, wrappingSpec,
                                         static_cast<const BlkSlotEnvelopeTag*>(&env),
                                         static_cast<const BlkAsymKeyTag*>(nullptr));
    }
    // SM2: the enciphered scalar, then the public point X || Y.
    if (l2 < kSm2PointLen + kSm2ScalarLen || l1 == 0) return CKR_WRAPPED_KEY_INVALID;
    env.keyKind = kEnvKeyKindSm2;
    env.encryptedPriKeyLen = l2 - kSm2PointLen;
    P11KeyRecord pub;
    pub.keyType = QV_ASYM_SM2;
    pub.keyLen = 32;
    const u8* point = env.encryptedPriKey + env.encryptedPriKeyLen;
    memcpy(pub.sm2.x, point, 32);
    memcpy(pub.sm2.y, point + 32, 32);
    return XSlotCntEnvImportAsymKey2(container, keySpec, wrappingSpec, static_cast<const BlkSlotEnvelopeTag*>(&env),
                                     static_cast<const BlkAsymKeyTag*>(&pub));
}

// A digital envelope (the form of tokens without applications).
u32 ImportDigitalEnvelope(u32 container, u32 algorithm, u32 keySpec, u32 wrappingSpec, const u8* blob, u32 length)
{
    if (!blob || length == 0 || length > 0x7FFFFFFF) return CKR_WRAPPED_KEY_LEN_RANGE;
    int asymType = 0, symmId = 0, keyLen = 0, dataLen = 0;
    u8 *key = nullptr, *data = nullptr;
    if (u32 rc = QvCfcaEnvelopDataDecode(blob, static_cast<int>(length), &asymType, &symmId, &key, &keyLen, &data,
                                         &dataLen))
        return rc;
    BlkSlotEnvelopeTag env{};
    env.wrappedKey = key;
    env.wrappedKeyLen = static_cast<u32>(keyLen);
    env.encryptedPriKey = data;
    env.encryptedPriKeyLen = static_cast<u32>(dataLen);
    u32 rc = 0;
    if (static_cast<u32>(asymType) != algorithm) {
        rc = CKR_KEY_TYPE_INCONSISTENT;
    } else if (algorithm == kAlgRsa) {
        env.algorithm = 1;
        const u32 bits = 8 * static_cast<u32>(keyLen);
        if (symmId != 4) rc = CKR_KEY_TYPE_INCONSISTENT;
        else if (bits == 1024) env.keyKind = 0;
        else if (bits == 2048) env.keyKind = 1;
        else if (bits == 4096) env.keyKind = 2;
        else rc = CKR_KEY_TYPE_INCONSISTENT;
    } else {
        env.algorithm = 0;
        env.keyKind = kEnvKeyKindSm2;
    }
    if (rc == 0)
        rc = XSlotCntEnvImportAsymKey2(container, keySpec, wrappingSpec, static_cast<const BlkSlotEnvelopeTag*>(&env),
                                       static_cast<const BlkAsymKeyTag*>(nullptr));
    if (key) QvMemSafeClear(key, static_cast<u32>(keyLen));
    if (data) QvMemSafeClear(data, static_cast<u32>(dataLen));
    QvMemFree(&key);
    QvMemFree(&data);
    return rc;
}

// Where a generated pair goes, settled before anything is written: the
// container the label names (found, or to be made under that name), or for
// an id of the client's own a new container under a fresh UUID.
struct KeyPairPlace {
    std::string name;
    u32 container = 0;  // 0: to be made under name
    u32 keySpec = 0;
};

u32 FindKeyPairPlace(u32 app, const u8* record, u32 length, KeyPairPlace* place)
{
    if (P11RecordHasClientId(record, length)) {
        // A pair whose id names no half has nothing on the token to match:
        // it gets a container of its own, never the free half of another one
        // (on one-pair products that would replace the key already there).
        // Its use follows CKA_VERIFY of the public half.
        const u8* verify = nullptr;
        u32 verifyLen = 0;
        const bool signs = P11RecordFind(record, length, CKA_VERIFY, &verify, &verifyLen) && verifyLen && verify[0];
        place->keySpec = signs ? 2 : 1;
        char name[40] = {};
        P11GenUuid(name, sizeof name);
        place->name = name;
        return 0;
    }
    if (u32 rc = P11LabelledHalf(record, length, &place->name, &place->keySpec)) return rc;
    const u32 rc = P11FindContainerNamed(app, place->name, &place->container);
    return rc == CKR_DEVICE_ERROR ? 0 : rc;  // none of that name: it is made
}

// The pair's container, with the generation's mark down before anything
// reaches the card.  The default member is settled first and makes the
// container after the mark; a model's own member makes it itself, so the
// mark can only follow it, and then takes back no more than records.
u32 PlaceUnderMark(u32 slot, u32 app, P11KeyGenMark* mark, const u8* record, u32 length, u32* container)
{
    const BlkP11ModelHooksTag& hooks = P11Hooks();
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (hooks.pfnGetKeyContainer != P11HookGetKeyContainer) {
        if (u32 rc = hooks.pfnGetKeyContainer(slot, app, record, length, container, &mark->keySpec)) return rc;
        if (u32 rc = XSlotCntGetInfo(*container, &info)) return rc;
        mark->container.assign(info.name, strnlen(info.name, sizeof info.name));
        mark->made = P11KeyGenMade::kRecords;
        return P11KeyGenMarkSet(slot, *mark);
    }
    KeyPairPlace place;
    if (u32 rc = FindKeyPairPlace(app, record, length, &place)) return rc;
    mark->container = place.name;
    mark->keySpec = place.keySpec;
    if (place.container != 0) {
        if (u32 rc = XSlotCntGetInfo(place.container, &info)) return rc;
        const BlkSlotCntHalfTag& half = place.keySpec == 2 ? info.sign : info.exchange;
        mark->made = (half.flags & kCntHalfKeyPresent) ? P11KeyGenMade::kRecords : P11KeyGenMade::kKey;
        *container = place.container;
        return P11KeyGenMarkSet(slot, *mark);
    }
    mark->made = P11KeyGenMade::kContainer;
    mark->stage = P11KeyGenStage::kCreating;
    if (u32 rc = P11KeyGenMarkSet(slot, *mark)) return rc;
    // Marked again whatever the answer: a creation that failed half way may
    // have made the container all the same.
    const u32 rc = XSlotCntCreate(app, place.name.c_str(), container);
    mark->stage = P11KeyGenStage::kMade;
    const u32 marked = P11KeyGenMarkSet(slot, *mark);
    return rc ? rc : marked;
}

}  // namespace

// ---- default hook members -------------------------------------------------------------------

u32 P11HookCheckKeyPairTemplates(const u8* pub, u32 pubLen, const u8* priv, u32 privLen)
{
    const u8 *pubLabel = nullptr, *privLabel = nullptr, *pubId = nullptr, *privId = nullptr;
    u32 nPubLabel = 0, nPrivLabel = 0, nPubId = 0, nPrivId = 0;
    if (!P11RecordFind(pub, pubLen, CKA_LABEL, &pubLabel, &nPubLabel) ||
        !P11RecordFind(priv, privLen, CKA_LABEL, &privLabel, &nPrivLabel) ||
        !P11RecordFind(pub, pubLen, CKA_ID, &pubId, &nPubId) || !P11RecordFind(priv, privLen, CKA_ID, &privId, &nPrivId))
        return CKR_TEMPLATE_INCOMPLETE;
    if (!SameBytes(pubLabel, nPubLabel, privLabel, nPrivLabel) || !SameBytes(pubId, nPubId, privId, nPrivId))
        return CKR_TEMPLATE_INCONSISTENT;
    // "#1": the signature pair, "#2": the exchange pair; another "#" suffix
    // names no pair.  An id without one is the client's own (pkcs11-tool's
    // default, NSS's hash of the key) and places the pair by itself.
    if (P11IdKeySpec(pubId, nPubId) == kP11IdSpecBad) return CKR_TEMPLATE_INCONSISTENT;
    return 0;
}

u32 P11HookGetKeyContainer(u32, u32 app, const u8* record, u32 length, u32* container, u32* keySpec)
{
    KeyPairPlace place;
    if (u32 rc = FindKeyPairPlace(app, record, length, &place)) return rc;
    *keySpec = place.keySpec;
    if (place.container == 0) return XSlotCntCreate(app, place.name.c_str(), container);
    *container = place.container;
    return 0;
}

u32 P11KeyPairGenMode(const u8* param, u32 paramLen, const char* name, size_t nameLen, u32 algorithm)
{
    // A token whose parameter 0 has byte 5 set lets the container's name
    // choose the mode.
    if (param && paramLen > 5 && param[5] == 1 && name && nameLen >= 2 && name[0] == '@' && name[1] >= '1' &&
        name[1] <= '3')
        return 5 + static_cast<u32>(name[1] - '1');
    return algorithm == kAlgRsa ? 7 : 6;
}

u32 P11HookCheckKeyPairGen(u32 slot, u32 app, u32 container, u32, u32 algorithm, u32, u32* mode)
{
    if (u32 rc = P11CheckKeyUseWithCachedPin(slot, app, kP11KeyUseKeyPairGen)) return rc;
    // A parameter that cannot be read counts as zeros.
    u8 param[512] = {};
    u32 n = sizeof param;
    if (XSlotGetParamEx(slot, 0u, param, &n, 0u) != 0) n = 0;
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (n == 0 || XSlotCntGetInfo(container, &info) != 0) info.name[0] = 0;
    *mode = P11KeyPairGenMode(param, std::min<u32>(n, sizeof param), info.name, strnlen(info.name, sizeof info.name),
                              algorithm);
    return 0;
}

u32 P11HookFindContainerByLabel(u32, u32 app, CK_OBJECT_HANDLE, const u8* record, u32 length, u32* container)
{
    const u8* label = nullptr;
    u32 labelLen = 0;
    if (!P11RecordFind(record, length, CKA_LABEL, &label, &labelLen)) return CKR_FUNCTION_FAILED;
    std::string name;
    if (!P11LabelToContainerName(label, labelLen, &name)) return CKR_DEVICE_ERROR;
    return P11FindContainerNamed(app, name, container);
}

u32 P11HookCheckUnwrap(u32 slot, u32 app, u32, u32) { return P11CheckKeyUseWithCachedPin(slot, app, kP11KeyUseUnwrap); }

u32 P11HookImportEnvelopedKeyPair(u32 slot, u32, u32 container, u32 algorithm, u32 keySpec, u32 wrappingSpec,
                                  const u8* blob, u32 blobLength)
{
    BlkTokenInfoTag info;
    if (u32 rc = P11TokenReadInfo(slot, &info)) return rc;
    if (info.tokenType == 2) return ImportAppEnvelope(container, algorithm, keySpec, wrappingSpec, blob, blobLength);
    return ImportDigitalEnvelope(container, algorithm, keySpec, wrappingSpec, blob, blobLength);
}

// ---- entries --------------------------------------------------------------------------------

u32 P11TokenGenerateKeyPair(CK_KEY_TYPE keyType, u32 slot, const u8* pub, u32 pubLen, const u8* priv, u32 privLen,
                            CK_OBJECT_HANDLE* publicHandle, CK_OBJECT_HANDLE* privateHandle)
{
    *publicHandle = *privateHandle = 0;
    const bool sm2 = keyType == gs_blkP11VendorNumbers.keySm2;
    if (keyType != CKK_RSA && !sm2) return CKR_ARGUMENTS_BAD;
    if (pubLen > kP11TokenRecordMax || privLen > kP11TokenRecordMax) return CKR_DEVICE_MEMORY;
    const BlkP11ModelHooksTag& hooks = P11Hooks();
    if (hooks.pfnCheckKeyPairTemplates)
        if (u32 rc = hooks.pfnCheckKeyPairTemplates(pub, pubLen, priv, privLen)) return rc;
    // The size is checked before a container is made for the pair.
    u32 bits = 256;
    if (!sm2) {
        if (!RecordU32(pub, pubLen, CKA_MODULUS_BITS, &bits)) return CKR_TEMPLATE_INCOMPLETE;
        if (bits != 1024 && bits != 2048 && bits != 4096) return CKR_KEY_SIZE_RANGE;
    }
    const u32 algorithm = sm2 ? kAlgSm2 : kAlgRsa;

    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    // The token's information is read once: its serial names the mark.
    u32 model = 0, app = 0;
    std::string serial;
    // The private template names the pair's application.
    if (u32 rc = P11TokenObjectApp(slot, &model, &app, &serial, priv, privLen)) return rc;
    if (!hooks.pfnGetKeyContainer) return kP11HookMissing;
    P11KeyGenRecover(slot, serial, app);
    // A generation that fails clears up at once what it made, as the next
    // use would after a kill.
    struct Unfinished {
        u32 slot;
        const std::string& serial;
        u32 app;
        bool done = false;
        ~Unfinished()
        {
            if (!done) P11KeyGenUnfinished(slot, serial, app);
        }
    } unfinished{slot, serial, app};
    P11KeyGenMark mark;
    mark.serial = serial;
    u32 container = 0;
    if (u32 rc = PlaceUnderMark(slot, app, &mark, pub, pubLen, &container)) return rc;
    const u32 keySpec = mark.keySpec;
    u32 mode = 0;
    if (hooks.pfnCheckKeyPairGen)
        if (u32 rc = hooks.pfnCheckKeyPairGen(slot, app, container, keySpec, algorithm, bits, &mode)) return rc;
    // The pair's earlier records go before the new pair is made: a record
    // found after a generation cut short is then always the new pair's.
    u32 pubId = 0, privId = 0;
    if (u32 rc = XSlotObjectGetKeyPairId(container, keySpec, &pubId, &privId, static_cast<u32*>(nullptr))) return rc;
    BlkSlotCntInfoTag before;
    memset(&before, 0, sizeof before);
    if (XSlotCntGetInfo(container, &before) == 0) {
        const BlkSlotCntHalfTag& half = keySpec == 2 ? before.sign : before.exchange;
        if (half.pubObjLen) XSlotObjectDelete(app, pubId);
        if (half.priObjLen) XSlotObjectDelete(app, privId);
    }
    // The mark around the generation itself: a key found in the half after
    // a kill is this one's only where nothing else wrote meanwhile.
    mark.stage = P11KeyGenStage::kGenerating;
    if (u32 rc = P11KeyGenMarkSet(slot, mark)) return rc;
    u32 rc = XSlotCntGenKey(container, keySpec, algorithm, bits, mode, static_cast<void*>(nullptr));
    mark.stage = P11KeyGenStage::kGenerated;
    const u32 marked = P11KeyGenMarkSet(slot, mark);
    if (rc == 0) rc = marked;
    if (rc) return rc;
    P11KeyRecord key;
    if (u32 rc = XSlotCntReadPubKey2(container, keySpec, static_cast<BlkAsymKeyTag*>(&key))) return rc;
    P11KeyGenMarkKey(&mark, key);
    if (u32 rc = P11KeyGenMarkSet(slot, mark)) return rc;

    // The public record keeps no public values (they are read from the
    // token); the private one carries them.
    std::vector<u8> pubRecord = P11RecordFilter(pub, pubLen, kKindPublic);
    P11Wiped privRecord;
    {
        std::vector<u8> filtered = P11RecordFilter(priv, privLen, kKindPrivate);
        privRecord.assign(filtered.begin(), filtered.end());
        QvMemSafeClear(filtered.data(), static_cast<u32>(filtered.size()));
    }
    P11RecordAppendPublicValues(&privRecord, key);
    // A pair made without an id takes one of its key's own.
    P11RecordGiveKeyId(&pubRecord, key);
    P11RecordGiveKeyId(&privRecord, key);
    rc = P11TokenWriteKeyRecord(app, kKindPublic, pubId, pubRecord);
    if (rc == 0) rc = P11TokenWriteKeyRecord(app, kKindPrivate, privId, privRecord);
    if (rc) return rc;
    unfinished.done = true;
    P11KeyGenMarkClear(serial);
    *publicHandle = P11ObjectMakeHandle(model, pubId, kKindPublic);
    *privateHandle = P11ObjectMakeHandle(model, privId, kKindPrivate);
    return 0;
}

u32 P11TokenUnwrapKeyPair(u32 slot, CK_KEY_TYPE keyType, CK_OBJECT_HANDLE unwrappingKey, const u8* record,
                          u32 length, const u8* wrapped, u32 wrappedLength, CK_OBJECT_HANDLE* privateHandle)
{
    *privateHandle = 0;
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) != 0 || !profile) return kP11HookMissing;
    const bool sm2 = keyType == gs_blkP11VendorNumbers.keySm2;
    if (keyType != CKK_RSA && !sm2) return CKR_KEY_TYPE_INCONSISTENT;
    const u32 algorithm = sm2 ? kAlgSm2 : kAlgRsa;

    u32 model = 0, app = 0, wrappingSpec = 1;
    // Without an unwrapping key the template names the application; with
    // one, the key's application is the pair's.
    if (u32 rc = P11TokenObjectApp(slot, &model, &app, nullptr, unwrappingKey ? nullptr : record, length))
        return rc;
    if (unwrappingKey != 0) {
        u32 spec = 0;
        if (u32 rc = P11ObjectResolveKey(slot, unwrappingKey, &spec, static_cast<u32*>(nullptr),
                                         static_cast<CK_OBJECT_CLASS*>(nullptr), &app))
            return rc;
        wrappingSpec = spec != 1 ? 2 : 1;
    }
    const BlkP11ModelHooksTag& hooks = P11Hooks();
    if (!hooks.pfnFindContainerByLabel || !hooks.pfnImportEnvelopedKeyPair) return kP11HookMissing;
    u32 container = 0;
    if (u32 rc = hooks.pfnFindContainerByLabel(slot, app, unwrappingKey, record, length, &container)) return rc;
    if (hooks.pfnCheckUnwrap)
        if (u32 rc = hooks.pfnCheckUnwrap(slot, app, 1, container)) return rc;
    // The new pair always becomes the container's exchange pair.
    if (u32 rc = hooks.pfnImportEnvelopedKeyPair(slot, app, container, algorithm, kExchangeSpec, wrappingSpec, wrapped,
                                                 wrappedLength))
        return rc;
    u32 privId = 0, pubId = 0;
    if (u32 rc = WriteImportedKeyRecords(app, container, record, length, &privId, &pubId)) return rc;
    if (hooks.pfnAfterKeyImport)
        if (u32 rc = hooks.pfnAfterKeyImport(slot, app, container)) return rc;
    *privateHandle = P11ObjectMakeHandle(model, privId, kKindPrivate);
    return 0;
}
