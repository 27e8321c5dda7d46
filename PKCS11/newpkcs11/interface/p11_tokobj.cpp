// Token objects through the Slot interface: handles of both application
// models, listing, the read path with its synthesised attribute sets, and
// creating, updating and destroying (certificates and key records beside a
// container's keys, private keys imported in an envelope, data objects and
// secret keys as stored objects).
#include "p11_tokobj.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "common/QvCommon.h"
#include "common/QvMark.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvCert.h"
#include "crypto/QvDerKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "p11_hooks.h"
#include "p11_tokcache.h"
#include "p11_token.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"

namespace {

constexpr u32 kTypeData = 0, kTypeCert = 1, kTypePub = 2, kTypePriv = 3, kTypeSecret = 4;
constexpr u32 kPrivateFlag = 0x8000;
// A key or certificate its container no longer holds: the handle names nothing.
constexpr u32 kKeyMissing = SLOT_ERR_NOT_FOUND;
constexpr u32 kSw6A80 = 0x6A80;
// Wrapping of an imported private key on tokens with applications: SM4.
constexpr u32 kEnvFormatSm4 = 8;
constexpr u32 kSymmSm4 = 1024;
constexpr u32 kCntDeleteCert = 0x10, kCntDeleteKeyPair = 0x20, kCntDeletePubRecord = 0x1000,
              kCntDeletePriRecord = 0x2000;

// The card's answers that what a handle names is not there: no file for a
// stored object (6A82), no container for a key or certificate (6A88); and
// the file system's of a token without applications (no such item).  In a
// call that reaches an object by its handle they mean that another process
// deleted it while this one held the handle: the handle names nothing, which
// the exports answer as an invalid object (or key) handle.  Elsewhere the
// same words are faults and stay as they are.
u32 NoSuchObject(u32 rc)
{
    return rc == QV_SW_NO_FILE || rc == QV_SW_NO_DATA || rc == SLOT_ERR_MISSING ? SLOT_ERR_NOT_FOUND : rc;
}

// What every operation needs of the token: its model and the application.
struct TokenCtx {
    u32 slot = 0;
    u32 model = 0;
    u32 app = 0;
    std::string serial;   // names the marks of this token's unfinished work
    std::string appName;  // the application's (empty: the slot is the application)
};

// The token and its application: the provider's, or for an object to be
// made from a record, the one the record's application name gives.
u32 OpenToken(u32 slot, TokenCtx* t, const u8* record = nullptr, u32 length = 0)
{
    BlkTokenInfoTag info;
    if (u32 rc = P11TokenReadInfo(slot, &info)) return rc;
    t->slot = slot;
    t->model = info.tokenType;
    t->serial.assign(reinterpret_cast<const char*>(info.serial), std::min<size_t>(info.serialLen, sizeof info.serial));
    if (t->model == 1) {
        t->app = slot;
        return 0;
    }
    if (t->model != 2) return SLOT_ERR_NOT_SUPPORTED;
    char name[64] = {};
    u32 nameLength = sizeof name;
    const u32 rc = record ? P11TokenGetObjectAppName(record, length, name, &nameLength)
                          : P11TokenGetAppName(name, &nameLength);
    if (rc) return rc;
    name[sizeof name - 1] = 0;
    t->appName = name;
    return P11TokenOpenApp(slot, name, &t->app);
}

CK_OBJECT_HANDLE MakeHandle(u32 model, u32 id, u32 kind)
{
    if (model == 1) return (static_cast<CK_OBJECT_HANDLE>(kind) << 24) | (id & 0xFFFFFF);
    return id;
}

// Slot object type → class (0x8000 marks the private variants).
bool TypeToClass(u32 type, CK_OBJECT_CLASS* cls, bool* priv)
{
    switch (type) {
    case kTypeData:
    case kTypeCert:
    case kTypePub:
    case kTypeSecret:
        *cls = type;
        *priv = false;
        return true;
    case kTypePriv:
        *cls = type;
        *priv = true;
        return true;
    case kPrivateFlag | kTypeData:
    case kPrivateFlag | kTypeSecret:
        *cls = type & 0xF;
        *priv = true;
        return true;
    default:
        return false;
    }
}

// Object id, Slot object type and application of a handle.
u32 ParseHandle(const TokenCtx& t, CK_OBJECT_HANDLE handle, u32* id, u32* type, u32* app)
{
    if (handle == 0 || handle > 0xFFFFFFFFUL || (handle & 0x80000000UL)) return CKR_OBJECT_HANDLE_INVALID;
    const u32 h = static_cast<u32>(handle);
    if (t.model == 1) {
        *type = h >> 24;
        *id = h & 0xFFFFFF;
        *app = t.slot;
        return *type <= kTypeSecret ? 0 : CKR_OBJECT_HANDLE_INVALID;
    }
    if (u32 rc = XSlotObjectParseHandle(t.slot, h, type, id, app)) return rc;
    CK_OBJECT_CLASS cls;
    bool priv;
    return TypeToClass(*type, &cls, &priv) ? 0 : CKR_OBJECT_HANDLE_INVALID;
}

// On a token without applications a handle does not say whether a data
// object or secret key is private: one that the public list lacks is (the
// public list is readable without the user).  The Slot type to make it
// again with follows: a private data object is type 0x8000; secret keys are
// type 4, which such tokens keep where only the user reaches them.
u32 Model1Privacy(const TokenCtx& t, u32 id, u32* type, bool* priv)
{
    u32 n = 0;
    if (u32 rc = XSlotObjectList(t.app, 0u, static_cast<u32*>(nullptr), &n)) return rc;
    std::vector<u32> ids(n, 0);
    if (n)
        if (u32 rc = XSlotObjectList(t.app, 0u, ids.data(), &n)) return rc;
    ids.resize(std::min<size_t>(n, ids.size()));
    *priv = std::find(ids.begin(), ids.end(), id) == ids.end();
    if (*priv && *type == kTypeData) *type = kPrivateFlag | kTypeData;
    return 0;
}

// ---- records --------------------------------------------------------------------------------

// The key specification's half of a container's information.
const BlkSlotCntHalfTag& Half(const BlkSlotCntInfoTag& info, u32 keySpec)
{
    return keySpec == 2 ? info.sign : info.exchange;
}

// Bit 0 present, bit 1 a stored record, for kind 1 certificate, 2 public
// key, 3 private key.
u32 KeyStatus(const BlkSlotCntInfoTag& info, u32 keySpec, u32 kind)
{
    const BlkSlotCntHalfTag& h = Half(info, keySpec);
    switch (kind) {
    case kTypeCert:
        return ((h.flags & kCntHalfCertPresent) ? 1 : 0) | (h.certObjLen ? 2 : 0);
    case kTypePub:
        return ((h.flags & kCntHalfKeyPresent) ? 1 : 0) | (h.pubObjLen ? 2 : 0);
    case kTypePriv:
        return ((h.flags & kCntHalfKeyUsable) ? 1 : 0) | (h.priObjLen ? 2 : 0);
    default:
        return 0;
    }
}

std::string CntName(const BlkSlotCntInfoTag& info)
{
    return std::string(info.name, strnlen(info.name, std::min<size_t>(info.nameLen, sizeof info.name)));
}

// One read into room for the largest record (a size query first would ask
// the card about the object twice).
u32 ReadStored(u32 app, u32 id, P11Wiped* out)
{
    out->assign(kP11TokenRecordMax, 0);
    u32 n = kP11TokenRecordMax;
    u32 rc = XSlotObjectRead(app, id, out->data(), &n);
    if (rc == SLOT_ERR_OUTPUT_SMALL || rc == QV_ERR_BUFFER_TOO_SMALL) return CKR_DEVICE_MEMORY;
    if (rc) return rc;
    if (n > kP11TokenRecordMax) return CKR_DEVICE_MEMORY;
    out->resize(n);
    return 0;
}

u32 ReadCert(u32 cnt, u32 keySpec, const BlkSlotCntInfoTag& info, std::vector<u8>* der)
{
    u32 n = Half(info, keySpec).certLen;
    if (n == 0 || n > kP11TokenRecordMax) n = kP11TokenRecordMax;
    der->assign(n, 0);
    if (u32 rc = XSlotCntReadCert(cnt, keySpec, der->data(), &n)) return rc;
    der->resize(n);
    return 0;
}

// The id of a container key through the model hook.
u32 MakeId(const BlkAsymKeyTag* key, const std::string& name, u32 keySpec, std::string* id)
{
    const auto hook = P11Hooks().pfnMakeObjectId;
    if (!hook) return kP11HookMissing;
    u8 buf[128];
    u32 len = sizeof buf;
    if (u32 rc = hook(key, name.c_str(), keySpec, buf, &len)) return rc;
    id->assign(reinterpret_cast<const char*>(buf), std::min<u32>(len, sizeof buf));
    return 0;
}

bool IsSm2(const BlkAsymKeyTag& key) { return key.keyType == QV_ASYM_SM2; }

void AppendPublicValues(std::vector<u8>* rec, const BlkAsymKeyTag& key)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    if (IsSm2(key)) {
        P11RecordAppend(rec, static_cast<u32>(v.attrSm2X), key.sm2.x, 32);
        P11RecordAppend(rec, static_cast<u32>(v.attrSm2Y), key.sm2.y, 32);
    } else {
        const u32 n = std::min<u32>(key.keyLen, sizeof key.rsa.modulus);
        const u32 e = std::min<u32>(key.rsa.exponentLen, sizeof key.rsa.exponent);
        P11RecordAppend(rec, CKA_MODULUS, key.rsa.modulus, n);
        P11RecordAppend(rec, CKA_PUBLIC_EXPONENT, key.rsa.exponent, e);
    }
}

void AppendBool(std::vector<u8>* rec, u32 type, bool v)
{
    const u8 b = v ? 1 : 0;
    P11RecordAppend(rec, type, &b, 1);
}

void AppendText(std::vector<u8>* rec, u32 type, const std::string& s)
{
    P11RecordAppend(rec, type, s.data(), static_cast<u32>(s.size()));
}

// The fixed sets of a container key without a stored record.
u32 BuildKeySet(u32 kind, u32 use, u32 keySpec, const std::string& name, const BlkAsymKeyTag& key,
                std::vector<u8>* rec)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    std::string id;
    if (u32 rc = MakeId(&key, name, keySpec, &id)) return rc;
    const bool sm2 = IsSm2(key);
    const u32 keyType = sm2 ? static_cast<u32>(v.keySm2) : CKK_RSA;
    rec->clear();
    if (kind == kTypePriv) {
        P11RecordAppendU32(rec, CKA_CLASS, CKO_PRIVATE_KEY);
        P11RecordAppendU32(rec, CKA_KEY_TYPE, keyType);
        AppendBool(rec, CKA_TOKEN, true);
        AppendBool(rec, CKA_PRIVATE, true);
        AppendBool(rec, CKA_DECRYPT, use != 3);
        AppendBool(rec, CKA_SIGN, use != 2);
        AppendText(rec, CKA_ID, id);
        AppendText(rec, CKA_LABEL, name);
        if (sm2) {
            AppendBool(rec, CKA_SENSITIVE, true);
            AppendBool(rec, CKA_UNWRAP, use != 3);
            AppendPublicValues(rec, key);
        } else {
            AppendPublicValues(rec, key);
            AppendBool(rec, CKA_SENSITIVE, true);
            AppendBool(rec, CKA_UNWRAP, use != 3);
        }
        return 0;
    }
    P11RecordAppendU32(rec, CKA_CLASS, CKO_PUBLIC_KEY);
    P11RecordAppendU32(rec, CKA_KEY_TYPE, keyType);
    AppendBool(rec, CKA_TOKEN, true);
    AppendBool(rec, CKA_PRIVATE, false);
    AppendBool(rec, CKA_VERIFY, use != 2);
    AppendText(rec, CKA_ID, id);
    AppendText(rec, CKA_LABEL, name);
    if (sm2) {
        AppendBool(rec, CKA_ENCRYPT, use != 3);
        AppendBool(rec, CKA_WRAP, use != 3);
        AppendText(rec, static_cast<u32>(v.attrSm2Curve), "ChinaSM2Curve");
        AppendPublicValues(rec, key);
    } else {
        AppendPublicValues(rec, key);
        AppendBool(rec, CKA_ENCRYPT, use != 3);
        AppendBool(rec, CKA_WRAP, use != 3);
    }
    return 0;
}

u32 BuildCertSet(u32 keySpec, const std::string& name, const std::vector<u8>& der, CK_ULONG certType,
                 std::vector<u8>* rec)
{
    BlkCertInfoTag ci;
    memset(&ci, 0, sizeof ci);
    ci.depth = 0;
    if (u32 rc = QvCertParse(der.data(), static_cast<int>(der.size()), nullptr, 0, &ci)) return rc;
    std::vector<u8> serial;
    u32 sn = 0;
    bool snOk = QvCertParseSn(ci.serial, static_cast<int>(ci.serialLen), nullptr, &sn) == 0;
    if (snOk) {
        serial.assign(sn, 0);
        snOk = sn == 0 || QvCertParseSn(ci.serial, static_cast<int>(ci.serialLen), serial.data(), &sn) == 0;
        serial.resize(sn);
    }
    std::string id;
    if (u32 rc = MakeId(nullptr, name, keySpec, &id)) return rc;
    rec->clear();
    P11RecordAppendU32(rec, CKA_CLASS, CKO_CERTIFICATE);
    P11RecordAppendU32(rec, CKA_CERTIFICATE_TYPE, static_cast<u32>(certType));
    AppendBool(rec, CKA_TOKEN, true);
    AppendBool(rec, CKA_PRIVATE, false);
    AppendText(rec, CKA_ID, id);
    AppendText(rec, CKA_LABEL, name);
    if (snOk) {
        P11RecordAppend(rec, CKA_SERIAL_NUMBER, serial.data(), static_cast<u32>(serial.size()));
        P11RecordAppend(rec, CKA_SUBJECT, ci.subject, ci.subjectLen);
        P11RecordAppend(rec, CKA_ISSUER, ci.issuer, ci.issuerLen);
    } else {
        P11RecordAppend(rec, CKA_SERIAL_NUMBER, nullptr, 0);
        P11RecordAppend(rec, CKA_SUBJECT, nullptr, 0);
        P11RecordAppend(rec, CKA_ISSUER, nullptr, 0);
    }
    P11RecordAppend(rec, CKA_VALUE, der.data(), static_cast<u32>(der.size()));
    return 0;
}

// ---- certificates kept in files beside a container (key specification 0) ---------------------

constexpr u32 kCertFileNameMax = 64;
// Fields of the extended file attributes the Slot layer fills.
constexpr u32 kFileAttrSize = 36;
constexpr u32 kFileRightsAnyone = 0xFF;

// "<container>Cert0" holds the certificate, "<container>CertA0" its stored
// record; false when the names do not fit.
bool CertFileNames(const BlkSlotCntInfoTag& info, std::string* der, std::string* record)
{
    const std::string name = CntName(info);
    *der = name + "Cert0";
    *record = name + "CertA0";
    return !name.empty() && record->size() <= kCertFileNameMax;
}

u32 ReadNamedFile(u32 app, const std::string& name, P11Wiped* out)
{
    u32 file = 0;
    if (u32 rc = XSlotFileFindEx(app, name.c_str(), &file)) return rc;
    u8 attrs[QV_TOKEN_FILEATTR_SIZE] = {};
    if (u32 rc = XSlotFileGetAttrEx(app, file, static_cast<u8*>(attrs))) return rc;
    u32 size = 0;
    memcpy(&size, attrs + kFileAttrSize, sizeof size);
    if (size > kP11TokenRecordMax) return CKR_DEVICE_MEMORY;
    out->assign(size, 0);
    if (size)
        if (u32 rc = XSlotFileRead(app, file, out->data(), 0u, size)) return rc;
    return 0;
}

// A new file of the application that anyone may read and write (what a
// certificate and its public description need), holding the bytes; none
// is left when it cannot be written whole.
u32 WriteNewFile(u32 app, const std::string& name, const u8* data, u32 length)
{
    u32 file = 0;
    if (u32 rc = XSlotFileCreateViaNameEx(app, name.c_str(), length, kFileRightsAnyone, kFileRightsAnyone, &file))
        return rc;
    if (length == 0) return 0;
    if (u32 rc = XSlotFileWrite(app, file, data, 0u, length)) {
        XSlotFileDelete(app, file);
        return rc;
    }
    return 0;
}

u32 DeleteNamedFile(u32 app, const std::string& name)
{
    u32 file = 0;
    if (u32 rc = XSlotFileFindEx(app, name.c_str(), &file)) return rc;
    return XSlotFileDelete(app, file);
}

// A certificate file's description: its stored record, then the certificate.
u32 ReadCertFiles(u32 app, const BlkSlotCntInfoTag& info, std::vector<u8>* rec)
{
    std::string derName, recName;
    if (!CertFileNames(info, &derName, &recName)) return CKR_BUFFER_TOO_SMALL;
    P11Wiped der, stored;
    if (u32 rc = ReadNamedFile(app, derName, &der)) return rc;
    if (u32 rc = ReadNamedFile(app, recName, &stored)) return rc;
    rec->assign(stored.begin(), stored.end());
    P11RecordAppend(rec, CKA_VALUE, der.data(), static_cast<u32>(der.size()));
    return 0;
}

// Writes a certificate into its two files.  Creating, neither may exist
// yet, and nothing is left when the second cannot be made.  Updating keeps
// what it replaces until the new one is in: a file that cannot be made
// again gets its old content back.
u32 WriteCertFiles(u32 app, const BlkSlotCntInfoTag& info, const u8* record, u32 length, bool update)
{
    std::string derName, recName;
    if (!CertFileNames(info, &derName, &recName)) return CKR_BUFFER_TOO_SMALL;
    const u8* der = nullptr;
    u32 derLen = 0;
    if (!P11RecordFind(record, length, CKA_VALUE, &der, &derLen) || derLen == 0) return CKR_FUNCTION_FAILED;
    const std::vector<u8> stored = P11RecordFilter(record, length, 1);
    const u32 storedLen = static_cast<u32>(stored.size());
    if (!update) {
        if (u32 rc = WriteNewFile(app, derName, der, derLen)) return rc;
        if (u32 rc = WriteNewFile(app, recName, stored.data(), storedLen)) {
            DeleteNamedFile(app, derName);
            return rc;
        }
        return 0;
    }
    auto replace = [app](const std::string& name, const u8* data, u32 n) -> u32 {
        P11Wiped old;
        if (u32 rc = ReadNamedFile(app, name, &old)) return rc;
        if (old.size() == n && (n == 0 || memcmp(old.data(), data, n) == 0)) return 0;
        if (u32 rc = DeleteNamedFile(app, name)) return rc;
        const u32 rc = WriteNewFile(app, name, data, n);
        if (rc) WriteNewFile(app, name, old.data(), static_cast<u32>(old.size()));
        return rc;
    };
    if (u32 rc = replace(derName, der, derLen)) return rc;
    return replace(recName, stored.data(), storedLen);
}

// Key specification, container and application of a container object.
u32 ResolveKey(const TokenCtx& t, CK_OBJECT_HANDLE handle, u32* keySpec, u32* cnt, u32* app)
{
    u32 id = 0, type = 0;
    if (u32 rc = ParseHandle(t, handle, &id, &type, app)) return rc;
    if (type < kTypeCert || type > kTypePriv) return CKR_OBJECT_HANDLE_INVALID;
    return XSlotObjectGetCntHandle(*app, id, cnt, keySpec);
}

// A container's information, read once while the token is unchanged: a
// search lists the containers and then describes their objects.
u32 ContainerInfo(P11TokenCacheView& cache, u32 cnt, BlkSlotCntInfoTag* info)
{
    if (cache.ContainerInfo(cnt, info)) return 0;
    memset(info, 0, sizeof *info);
    if (u32 rc = XSlotCntGetInfo(cnt, info)) return rc;
    cache.KeepContainerInfo(cnt, *info);
    return 0;
}

u32 ReadKeyObject(const TokenCtx& t, CK_OBJECT_HANDLE handle, u32 kind, P11TokenCacheView& cache,
                  std::vector<u8>* rec)
{
    u32 keySpec = 0, cnt = 0, app = 0;
    if (u32 rc = ResolveKey(t, handle, &keySpec, &cnt, &app)) return rc;
    BlkSlotCntInfoTag info;
    if (u32 rc = ContainerInfo(cache, cnt, &info)) return rc;
    const BlkSlotCntHalfTag& half = Half(info, keySpec);
    const std::string name = CntName(info);
    u32 pubId = 0, privId = 0, certId = 0;
    if (u32 rc = XSlotObjectGetKeyPairId(cnt, keySpec, &pubId, &privId, &certId)) return rc;

    if (kind == kTypeCert && keySpec == 0) return ReadCertFiles(app, info, rec);
    if (kind == kTypeCert) {
        if (!(half.flags & kCntHalfCertPresent)) return kKeyMissing;
        std::vector<u8> der;
        if (u32 rc = ReadCert(cnt, keySpec, info, &der)) return rc;
        if (half.certObjLen) {
            P11Wiped stored;
            if (u32 rc = ReadStored(app, certId, &stored)) return rc;
            rec->assign(stored.begin(), stored.end());
            P11RecordAppend(rec, CKA_VALUE, der.data(), static_cast<u32>(der.size()));
            return 0;
        }
        return BuildCertSet(keySpec, name, der, CKC_X_509, rec);
    }

    // The public half is present (bit 0), the private one usable (bit 1).
    if (!(half.flags & (kind == kTypePriv ? kCntHalfKeyUsable : kCntHalfKeyPresent))) return kKeyMissing;
    if (kind == kTypePriv && half.priObjLen) {
        // The private record carries its public values already.
        P11Wiped stored;
        if (u32 rc = ReadStored(app, privId, &stored)) return rc;
        rec->assign(stored.begin(), stored.end());
        // The card never gives a private key's parts back: the key is
        // sensitive and unextractable, whatever an older record says (an
        // import once stored the defaults, CKA_SENSITIVE false).
        const u8 yes = 1, no = 0;
        P11RecordSet(rec, CKA_SENSITIVE, &yes, 1);
        P11RecordSet(rec, CKA_EXTRACTABLE, &no, 1);
        return 0;
    }
    P11KeyRecord key;
    if (u32 rc = XSlotCntReadPubKey2(cnt, keySpec, static_cast<BlkAsymKeyTag*>(&key))) return rc;
    u32 use = 1;
    if (u32 rc = P11KeyUseOfContainerKey(cnt, info, keySpec, &use)) return rc;
    if (kind == kTypePub && half.pubObjLen) {
        P11Wiped stored;
        if (u32 rc = ReadStored(app, pubId, &stored)) return rc;
        rec->assign(stored.begin(), stored.end());
        AppendPublicValues(rec, key);
        return 0;
    }
    return BuildKeySet(kind, use, keySpec, name, key, rec);
}

// ---- writes cut short -------------------------------------------------------------------------
// The card has no transaction: a write of several card commands (an object
// replaced under its id, a certificate with its record, a key imported with
// its record) that a pull of the token or a kill cuts off leaves part of
// itself.  Each such write leaves a journal entry, a mark in the user's
// private IPC directory (common/QvMark.h) named by the token and the process
// ("write.<serial>.<owner>"), from before its first command until its last
// is answered; it says what the write was to make.  The next use of the
// token by any process of the user that finds an entry of a writer that has
// ended, or that left it for the token's going, puts the card right from
// what the card holds: to what the write made where its new state is there
// or can be finished from what the entry or the card keeps, else back to
// what was there before (WriteRecover).  A writer that stays loaded leaves
// its entry to the others once it finds its token gone; one that failed on
// a token still there puts the card right itself, at once.
//
// An entry never holds a secret: records of keys and certificates are
// their attribute descriptions (no private part ever is kept in one); a data
// object's new record, which may be one, goes to the card first as a
// pending copy that only the user may read where the object is private.

constexpr char kJournalVersion[] = "w1";
enum class WriteKind : char {
    kNewStored = 'O',    // a data object or secret key made
    kReplace = 'R',      // a data object or secret key made again under its id
    kKeyRecord = 'K',    // a container key's or certificate's record written again
    kCertificate = 'C',  // a certificate into a container's half, with its record
    kImport = 'I',       // a private key imported into a half, with its record
};

// A stored record that a pending copy holds: this attribute, naming the
// object it is for, then the object's new record.  A record with it is no
// object (see BrokenRecord), whoever reads it.
constexpr u32 kPendingCopy = 0x80000000u | 0x51560001u;

// What a journal keeps of a record: a SHA-256 of it, in hex.
std::string RecordDigest(const u8* data, size_t length)
{
    u8 d[QV_HASH_MAX_DIGEST];
    const u32 n = QvHashData(QV_HASH_SHA256, data, static_cast<u32>(length), d);
    return QvMarkHex(d, n);
}
template <typename V>
std::string RecordDigest(const V& v)
{
    return RecordDigest(v.data(), v.size());
}

// Whether a stored record is one a write cut short left, which no one
// reads as an object: a pending copy, or one whose attributes do not fill
// it exactly or that names a class other than once (zeros, or the card's
// fill, where bytes were still to come).
bool BrokenRecord(const u8* record, size_t length)
{
    size_t at = 0;
    int classes = 0;
    u32 type, n;
    const u8* v;
    while (P11RecordNext(record, length, &at, &type, &v, &n)) {
        if (type == kPendingCopy) return true;
        if (type == CKA_CLASS) ++classes;
    }
    return at != length || classes != 1;
}

// Whether a stored record is whole and describes an object of the class
// (in four bytes, as records keep every number).
bool WholeRecord(const u8* record, size_t length, u32 cls)
{
    const u8* v = nullptr;
    u32 n = 0;
    u32 got = 0;
    if (BrokenRecord(record, length) || !P11RecordFind(record, length, CKA_CLASS, &v, &n) || n != 4) return false;
    memcpy(&got, v, 4);
    return got == cls;
}

std::string JournalName(const std::string& serial, const std::string& owner)
{
    return "write." + QvMarkHex(serial.data(), serial.size()) + "." + owner;
}

// Whether this process found the slot's token gone.
bool TokenGone(u32 slot)
{
    BlkSlotDeparturesTag d{};
    u32 length = sizeof d;
    return XSlotGetParamEx(slot, kParamExDepartures, reinterpret_cast<u8*>(&d), &length, 0u) == 0 &&
           length == sizeof d && slot >= 1 && slot <= 32 && (d.goneSlots & (1u << (slot - 1))) != 0;
}

void WriteRecover(const TokenCtx& t);
std::string PublicValueOf(const BlkAsymKeyTag& key);

// One write's journal entry: fields after the kind, each a word (hex where
// it holds bytes); set before the first command and again as the write
// learns more (the id a card gave), cleared after the last.  One that goes
// uncleared puts the card right now, on a token still there, or is left to
// the next user of the token.
class WriteJournal {
public:
    WriteJournal(const TokenCtx& t, WriteKind kind, std::vector<std::string> fields);
    ~WriteJournal();
    WriteJournal(const WriteJournal&) = delete;
    WriteJournal& operator=(const WriteJournal&) = delete;
    std::vector<std::string> fields;
    u32 Set();
    void Done();

private:
    const TokenCtx& t_;
    WriteKind kind_;
    std::string name_;
    bool done_ = false;
};

std::string Hex32(u32 v)
{
    char text[9];
    snprintf(text, sizeof text, "%08x", v);
    return text;
}

// Hex digits of either case (QvMarkHex writes upper case).
constexpr char kHexDigits[] = "0123456789abcdefABCDEF";

bool ParseHex32(const std::string& word, u32* v)
{
    if (word.empty() || word.size() > 8 || word.find_first_not_of(kHexDigits) != std::string::npos) return false;
    *v = static_cast<u32>(strtoul(word.c_str(), nullptr, 16));
    return true;
}

bool ParseHexBytes(const std::string& word, std::vector<u8>* out)
{
    out->clear();
    if (word == "-") return true;
    if (word.size() % 2 || word.find_first_not_of(kHexDigits) != std::string::npos) return false;
    out->resize(word.size() / 2);
    for (size_t i = 0; i < out->size(); ++i)
        (*out)[i] = static_cast<u8>(strtoul(word.substr(2 * i, 2).c_str(), nullptr, 16));
    return true;
}

// Whether a failed command surely changed nothing: the card answered it
// with a refusal, or it was refused before it went.  One whose answer never
// came (the token gone, the link broken) may have been run.
bool SurelyRefused(u32 rc)
{
    if (QvIsDeviceLayerCode(rc)) return false;
    if (!QvIsCardStatus(rc)) return true;
    const u16 sw = QvStatusWord(rc);
    return sw >= 0x6200 && sw < 0x7000 && (sw & 0xFFF0) != 0x6FF0;
}

// A card id of an object made by a process whose application came to
// another index in its table than it has in this one: the object in this
// process's application (an id names the application by that index).
u32 ObjectInApp(const TokenCtx& t, u32 id)
{
    if (t.model != 2) return id;
    return (id & ~0x0FF00000u) | (((t.app >> 8) & 0xFFu) << 20);
}

// The object again under its id with a record; what was under the id goes
// first.  An object the card will not take whole is not left half made.
u32 MakeStoredAt(const TokenCtx& t, u32 id, u32 type, const u8* record, u32 length)
{
    u32 same = id;
    if (u32 rc = XSlotObjectCreate(t.app, type, length, &same)) return rc;
    if (u32 rc = XSlotObjectWrite(t.app, id, record, length)) {
        XSlotObjectDelete(t.app, id);
        return rc;
    }
    return 0;
}

// ---- writing ---------------------------------------------------------------------------------

bool Is6A80(u32 rc) { return (rc & 0xFFFF) == kSw6A80 && (rc >> 16) == 0xE061; }

// A stored record of a container key (kind 1..3) under its key-pair id: the
// old one goes, the new one is made and written.  A token without room for
// it (6A80) keeps the key without a record: its attributes are synthesised,
// which gives the id the container's name makes.  A client that chose its
// own id would lose its pairing that way: it is told the token has no room.
u32 WriteKeyRecord(u32 app, u32 kind, u32 id, const std::vector<u8>& record)
{
    XSlotObjectDelete(app, id);
    if (record.empty()) return 0;
    u32 made = id;
    if (u32 rc = XSlotObjectCreate(app, kind, static_cast<u32>(record.size()), &made)) return rc;
    const u32 rc = XSlotObjectWrite(app, id, record.data(), static_cast<u32>(record.size()));
    if (rc == 0) return 0;
    XSlotObjectDelete(app, id);
    if (Is6A80(rc))
        return P11RecordHasClientId(record.data(), record.size()) ? static_cast<u32>(CKR_DEVICE_MEMORY) : 0;
    return rc;
}

bool RecordBool(const u8* record, u32 length, u32 type)
{
    const u8* v = nullptr;
    u32 n = 0;
    return P11RecordFind(record, length, type, &v, &n) && n > 0 && v[0] != 0;
}

bool RecordU32(const u8* record, u32 length, u32 type, u32* out)
{
    const u8* v = nullptr;
    u32 n = 0;
    if (!P11RecordFind(record, length, type, &v, &n) || n != 4) return false;
    memcpy(out, v, 4);
    return true;
}

// The container and half an object goes to, and whether this call made the
// container (only the default member tells; another's counts as found).  A
// container the default member makes is named in the write's journal first.
u32 Container(const TokenCtx& t, CK_OBJECT_CLASS cls, const u8* record, u32 length, u32* cnt, u32* keySpec,
              bool* made, WriteJournal* j)
{
    *made = false;
    const auto hook = P11Hooks().pfnGetObjectContainer;
    if (!hook) return kP11HookMissing;
    if (hook == P11HookGetObjectContainer)
        return P11PlaceObject(t.app, cls, record, length, cnt, keySpec, made, [&](const std::string& name, u32 spec) {
            j->fields = {QvMarkHex(name.data(), name.size()), Hex32(spec), "1"};
            return j->Set();
        });
    return hook(t.slot, t.app, cls, record, length, cnt, keySpec);
}

// A big number right-aligned in a field of width w (leading zeros dropped
// first).  False when it does not fit, or is zero or empty: no key has such
// a part, and an empty one has no bytes to copy.
bool PutRight(u8* field, u32 w, const u8* v, u32 n)
{
    while (n > 0 && *v == 0) {
        ++v;
        --n;
    }
    if (n == 0 || n > w) return false;
    memset(field, 0, w);
    memcpy(field + (w - n), v, n);
    return true;
}

// The private key a record describes (CKR_MECHANISM_INVALID when it does not).
u32 RecordToPrivateKey(const u8* record, u32 length, P11KeyRecord* key)
{
    const BlkP11VendorNumbersTag& vn = gs_blkP11VendorNumbers;
    u32 keyType = 0;
    if (!RecordU32(record, length, CKA_KEY_TYPE, &keyType)) return CKR_MECHANISM_INVALID;
    auto get = [&](CK_ATTRIBUTE_TYPE type, const u8** v, u32* n) {
        return P11RecordFind(record, length, static_cast<u32>(type), v, n);
    };
    if (keyType == vn.keySm2) {
        const u8 *x = nullptr, *y = nullptr, *d = nullptr;
        u32 nx = 0, ny = 0, nd = 0;
        if (!get(vn.attrSm2Private, &d, &nd) || !get(vn.attrSm2X, &x, &nx) || !get(vn.attrSm2Y, &y, &ny))
            return CKR_MECHANISM_INVALID;
        key->keyType = QV_ASYM_SM2;
        key->keyLen = 32;
        if (!PutRight(key->sm2.x, 32, x, nx) || !PutRight(key->sm2.y, 32, y, ny) || !PutRight(key->sm2.d, 32, d, nd))
            return CKR_MECHANISM_INVALID;
        return 0;
    }
    if (keyType != CKK_RSA) return CKR_MECHANISM_INVALID;
    const u8 *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr,
             *qi = nullptr;
    u32 ln = 0, le = 0, ld = 0, lp = 0, lq = 0, ldp = 0, ldq = 0, lqi = 0;
    if (!get(CKA_MODULUS, &n, &ln) || !get(CKA_PUBLIC_EXPONENT, &e, &le) || !get(CKA_PRIME_1, &p, &lp) ||
        !get(CKA_PRIME_2, &q, &lq) || !get(CKA_EXPONENT_1, &dp, &ldp) || !get(CKA_EXPONENT_2, &dq, &ldq) ||
        !get(CKA_COEFFICIENT, &qi, &lqi))
        return CKR_MECHANISM_INVALID;
    const bool hasD = get(CKA_PRIVATE_EXPONENT, &d, &ld);
    while (ln > 0 && *n == 0) {
        ++n;
        --ln;
    }
    u32 bits = 0;
    if (!RecordU32(record, length, CKA_MODULUS_BITS, &bits) || bits == 0) bits = 8 * ln;
    bits = (bits + 255) / 256 * 256;
    if (bits != 1024 && bits != 2048 && bits != 4096) return CKR_MECHANISM_INVALID;
    const u32 w = bits / 8;
    while (le > 0 && *e == 0) {
        ++e;
        --le;
    }
    if (le == 0 || le > 4) return CKR_MECHANISM_INVALID;
    key->keyType = QV_ASYM_RSA;
    key->keyLen = w;
    key->rsa.exponentLen = le;
    memcpy(key->rsa.exponent, e, le);
    if (!PutRight(key->rsa.modulus, w, n, ln) || !PutRight(key->rsa.prime1, w / 2, p, lp) ||
        !PutRight(key->rsa.prime2, w / 2, q, lq) || !PutRight(key->rsa.exponent1, w / 2, dp, ldp) ||
        !PutRight(key->rsa.exponent2, w / 2, dq, ldq) || !PutRight(key->rsa.coefficient, w / 2, qi, lqi))
        return CKR_MECHANISM_INVALID;
    if (hasD && !PutRight(key->rsa.privateExponent, w, d, ld)) return CKR_MECHANISM_INVALID;
    return 0;
}

// The private key a record describes, refused as one that does not parse
// (CKR_MECHANISM_INVALID) when its parts do not make one key: RSA parts
// that disagree, an SM2 private value outside 1..n-2 (d + n, or n - 1, give
// the point of a good key, but no card can use them), an SM2 point that is
// not the private value's.  Checked before anything reaches the card.
u32 CheckedPrivateKey(const u8* record, u32 length, P11KeyRecord* key)
{
    if (u32 rc = RecordToPrivateKey(record, length, key)) return rc;
    if (!IsSm2(*key)) return QvRsaCheckKey(key) == QV_OK ? 0 : static_cast<u32>(CKR_MECHANISM_INVALID);
    u8 x[32], y[32];
    const bool same = P11CheckSm2PrivateValue(key->sm2.d, 32) == 0 && QvSm2ExportPubKey(key->sm2.d, x, y) == QV_OK &&
                      memcmp(x, key->sm2.x, 32) == 0 && memcmp(y, key->sm2.y, 32) == 0;
    return same ? 0 : static_cast<u32>(CKR_MECHANISM_INVALID);
}

// An imported private key on its way to the token: the envelope's parts
// (wiped when they go) and what the Slot call takes.
struct Envelope {
    P11Wiped wrapped = P11Wiped(1024, 0), encrypted = P11Wiped(4096, 0);
    u32 wrappedLen = 0, encryptedLen = 0;
    u32 format = 0, wrappingSpec = 0;
    bool passPublicKey = false;
};

// RSA private-key DER, padded with n bytes of value n to a multiple of the
// block, enciphered with the session key.
u32 EncipherRsaKey(const BlkAsymKeyTag& key, u32 alg, u32 block, bool cbc, const P11Wiped& session, Envelope* env)
{
    P11Wiped der(4096, 0);
    u32 derLen = static_cast<u32>(der.size());
    if (u32 rc = QvDerEncodePriKey(&key, der.data(), &derLen)) return rc;
    P11Wiped padded(derLen + block, 0);
    u32 paddedLen = static_cast<u32>(padded.size());
    if (u32 rc = QvPadding(der.data(), derLen, QV_PAD_PKCS5, block, padded.data(), &paddedLen)) return rc;
    env->encryptedLen = static_cast<u32>(env->encrypted.size());
    if (paddedLen > env->encryptedLen) return CKR_WRAPPED_KEY_INVALID;
    if (!cbc)
        return QvSymmEncEcb(alg, session.data(), padded.data(), paddedLen, env->encrypted.data(), &env->encryptedLen);
    // The driver names the RSA envelope's cipher SM4 in CBC mode (with a
    // zero IV), so the key is enciphered that way.
    const u8 zeroIv[16] = {};
    return QvSymmEncCbc(alg, session.data(), zeroIv, padded.data(), paddedLen, env->encrypted.data(),
                        &env->encryptedLen);
}

// The session key in a PKCS#1 v1.5 block enciphered to an RSA public key
// (the token's exponent is 65537 whatever the record says).
u32 WrapForRsa(const BlkAsymKeyTag& wrapKey, const P11Wiped& session, bool fixedExponent, Envelope* env)
{
    const u32 modLen = wrapKey.keyLen;
    if (modLen > env->wrapped.size() || modLen < 11 + session.size()) return CKR_BUFFER_TOO_SMALL;
    P11Wiped block(modLen, 0);
    u32 blockLen = modLen;
    if (u32 rc = QvPadding(session.data(), static_cast<u32>(session.size()), QV_PAD_PKCS1_TYPE2, modLen, block.data(),
                           &blockLen))
        return rc;
    static const u8 kF4[4] = {0, 1, 0, 1};
    const u8* e = fixedExponent ? kF4 : wrapKey.rsa.exponent;
    const u32 eLen = fixedExponent ? 4 : wrapKey.rsa.exponentLen;
    if (u32 rc = QvRsaEnc(modLen, wrapKey.rsa.modulus, e, eLen, block.data(), env->wrapped.data())) return rc;
    env->wrappedLen = modLen;
    return 0;
}

// Tokens without applications unwrap with a temporary key pair they make
// for the import: SM2 keys go as X, Y and the private value enciphered to
// it; RSA keys as their DER under a random three-key 3DES key (ECB) that is
// enciphered to it.
u32 EnvelopeForTemporaryKey(const TokenCtx& t, const P11KeyRecord& key, Envelope* env)
{
    P11KeyRecord temp;
    if (IsSm2(key)) {
        if (u32 rc = XSlotGenTempAsymKey2(t.slot, 2u, 256u, static_cast<BlkAsymKeyTag*>(&temp))) return rc;
        P11Wiped plain(96, 0);
        memcpy(plain.data(), key.sm2.x, 32);
        memcpy(plain.data() + 32, key.sm2.y, 32);
        memcpy(plain.data() + 64, key.sm2.d, 32);
        env->encryptedLen = static_cast<u32>(env->encrypted.size());
        if (u32 rc = QvSm2Enc(temp.sm2.x, temp.sm2.y, plain.data(), 96, env->encrypted.data(), &env->encryptedLen))
            return rc;
        env->format = 0;
    } else {
        if (u32 rc = XSlotGenTempAsymKey2(t.slot, 1u, 1024u, static_cast<BlkAsymKeyTag*>(&temp))) return rc;
        P11Wiped session(24, 0);
        QvGetRand(session.data(), 24);
        if (u32 rc = EncipherRsaKey(key, QV_SYMM_3DES_3KEY, 8, false, session, env)) return rc;
        if (u32 rc = WrapForRsa(temp, session, true, env)) return rc;
        env->format = 1;
    }
    env->wrappingSpec = 0;
    return 0;
}

// Tokens with applications unwrap with the container's signature key pair,
// made first when the container has none (*generated tells); one of the
// other algorithm is never replaced (its key, and any certificate of it,
// would be lost).
u32 EnvelopeForSignatureKey(u32 cnt, const P11KeyRecord& key, Envelope* env, bool* generated, WriteJournal* j)
{
    const bool sm2 = IsSm2(key);
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(cnt, &info)) return rc;
    if (info.sign.flags & kCntHalfKeyPresent) {
        const bool signSm2 = info.sign.keyType != 0;
        if (signSm2 != sm2) return CKR_KEY_TYPE_INCONSISTENT;
    } else {
        // The journal says the pair is the import's own before it is made.
        j->fields[3] = "1";
        if (u32 rc = j->Set()) return rc;
        const u32 alg = sm2 ? 2u : 1u, bits = sm2 ? 256u : 1024u, mode = 7u;
        if (u32 rc = XSlotCntGenKey(cnt, 2u, alg, bits, mode, static_cast<void*>(nullptr))) return rc;
        *generated = true;
    }
    P11KeyRecord wrapKey;
    if (u32 rc = XSlotCntReadPubKey2(cnt, 2u, static_cast<BlkAsymKeyTag*>(&wrapKey))) return rc;
    P11Wiped session(16, 0);
    QvGetRand(session.data(), 16);
    if (!sm2) {
        if (u32 rc = EncipherRsaKey(key, kSymmSm4, 16, true, session, env)) return rc;
        if (u32 rc = WrapForRsa(wrapKey, session, false, env)) return rc;
    } else {
        env->encryptedLen = static_cast<u32>(env->encrypted.size());
        if (u32 rc = QvSymmEncEcb(kSymmSm4, session.data(), key.sm2.d, 32, env->encrypted.data(), &env->encryptedLen))
            return rc;
        env->wrappedLen = static_cast<u32>(env->wrapped.size());
        if (u32 rc = QvSm2Enc(wrapKey.sm2.x, wrapKey.sm2.y, session.data(), 16, env->wrapped.data(), &env->wrappedLen))
            return rc;
    }
    env->format = kEnvFormatSm4;
    env->wrappingSpec = 2;
    env->passPublicKey = true;
    return 0;
}

// What an import has had the card do so far.
struct ImportSteps {
    bool generated = false;  // the container's signature pair made for the envelope
    bool imported = false;   // the key in its half
};

// A private key into a container: wrapped as the token's model asks,
// confirmed by the user, imported, and its record stored.
u32 ImportWrapped(const TokenCtx& t, u32 cnt, u32 keySpec, const u8* record, u32 length, ImportSteps* steps,
                  WriteJournal* j)
{
    P11KeyRecord key;
    if (u32 rc = RecordToPrivateKey(record, length, &key)) return rc;
    if (t.model != 1 && t.model != 2) return CKR_FUNCTION_NOT_SUPPORTED;
    P11Wiped stored;
    {
        std::vector<u8> filtered = P11RecordFilter(record, length, 3);
        stored.assign(filtered.begin(), filtered.end());
        QvMemSafeClear(filtered.data(), static_cast<u32>(filtered.size()));
    }
    // Before the first command in the half: the key the import brings (by
    // its public value) and the record it is to have.
    j->fields.resize(3);
    j->fields.insert(j->fields.end(), {"0", PublicValueOf(key), QvMarkHex(stored.data(), stored.size())});
    if (u32 rc = j->Set()) return rc;
    u32 sizeCode = 0x80;
    if (!IsSm2(key)) {
        if (key.keyLen == 128) sizeCode = 0;
        else if (key.keyLen == 256) sizeCode = 1;
        else if (key.keyLen == 512) sizeCode = 2;
        else return CKR_WRAPPED_KEY_INVALID;
    }
    Envelope env;
    if (u32 rc = t.model == 1 ? EnvelopeForTemporaryKey(t, key, &env)
                              : EnvelopeForSignatureKey(cnt, key, &env, &steps->generated, j))
        return rc;
    // Only the public half goes along.
    if (IsSm2(key)) QvMemSafeClear(key.sm2.d, sizeof key.sm2.d);
    else {
        QvMemSafeClear(key.rsa.privateExponent, sizeof key.rsa.privateExponent);
        QvMemSafeClear(key.rsa.prime1, 5 * sizeof key.rsa.prime1);
    }

    if (u32 rc = XSlotUiVerifyPinDefaultMode(t.app, kPinUser, 8u)) return rc;
    BlkSlotEnvelopeTag slotEnv{};
    slotEnv.algorithm = env.format;
    slotEnv.keyKind = sizeCode;
    slotEnv.wrappedKey = env.wrappedLen ? env.wrapped.data() : nullptr;
    slotEnv.wrappedKeyLen = env.wrappedLen;
    slotEnv.encryptedPriKey = env.encrypted.data();
    slotEnv.encryptedPriKeyLen = env.encryptedLen;
    const BlkAsymKeyTag* publicKey = env.passPublicKey ? static_cast<const BlkAsymKeyTag*>(&key) : nullptr;
    if (u32 rc = XSlotCntEnvImportAsymKey2(cnt, keySpec, env.wrappingSpec,
                                           static_cast<const BlkSlotEnvelopeTag*>(&slotEnv), publicKey))
        return rc;
    steps->imported = true;
    u32 privId = 0;
    if (u32 rc = XSlotObjectGetKeyPairId(cnt, keySpec, static_cast<u32*>(nullptr), &privId, static_cast<u32*>(nullptr)))
        return rc;
    return WriteKeyRecord(t.app, kTypePriv, privId, stored);
}

// An import that fails after the card made the signature pair for its
// envelope takes that pair back, with the key imported beside it (whose
// record its writer deleted): nothing the call made stays listed under the
// template's label and id.  A signature pair that was there before stays.
u32 ImportPrivateKey(const TokenCtx& t, u32 cnt, u32 keySpec, const u8* record, u32 length, WriteJournal* j)
{
    ImportSteps steps;
    const u32 rc = ImportWrapped(t, cnt, keySpec, record, length, &steps, j);
    if (rc && steps.generated) {
        if (steps.imported && keySpec != 2) XSlotCntDelete(cnt, keySpec | kCntDeleteKeyPair);
        XSlotCntDelete(cnt, 2u | kCntDeleteKeyPair);
    }
    return rc;
}

// A public key object only describes a pair its container already holds:
// the template's public values (modulus and exponent, or the SM2 point)
// must be the pair's, leading zero bytes aside.
u32 CheckSamePublicKey(u32 cnt, u32 keySpec, const u8* record, u32 length)
{
    P11KeyRecord key;
    if (u32 rc = XSlotCntReadPubKey2(cnt, keySpec, static_cast<BlkAsymKeyTag*>(&key))) return rc;
    std::vector<u8> held;
    AppendPublicValues(&held, key);
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    const u32 rsaTypes[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT};
    const u32 sm2Types[] = {static_cast<u32>(v.attrSm2X), static_cast<u32>(v.attrSm2Y)};
    auto strip = [](const u8*& p, u32& n) {
        while (n > 0 && p[0] == 0) ++p, --n;
    };
    for (u32 type : IsSm2(key) ? sm2Types : rsaTypes) {
        const u8 *mine = nullptr, *theirs = nullptr;
        u32 mineLen = 0, theirsLen = 0;
        if (!P11RecordFind(held.data(), held.size(), type, &mine, &mineLen) ||
            !P11RecordFind(record, length, type, &theirs, &theirsLen))
            return CKR_TEMPLATE_INCONSISTENT;
        strip(mine, mineLen);
        strip(theirs, theirsLen);
        if (mineLen != theirsLen || memcmp(mine, theirs, mineLen) != 0) return CKR_TEMPLATE_INCONSISTENT;
    }
    return 0;
}

u32 DropEmptyContainer(u32 app, u32 cnt);

u32 CreateInHalf(const TokenCtx& t, CK_OBJECT_CLASS cls, const u8* record, u32 length, u32 cnt, u32 keySpec,
                 CK_OBJECT_HANDLE* out, WriteJournal* j);

// The object into the container and half the model chooses.  An object
// that is refused leaves no container this call made (the object's own
// steps have emptied it again), nor one made for an object placed by its
// key; a container that was there before stays.  The write's journal names
// the container before it is made, and what the half is to hold before the
// first command in it.
u32 CreateInContainer(const TokenCtx& t, CK_OBJECT_CLASS cls, const u8* record, u32 length, CK_OBJECT_HANDLE* out)
{
    WriteJournal j(t,
                   cls == CKO_CERTIFICATE   ? WriteKind::kCertificate
                   : cls == CKO_PRIVATE_KEY ? WriteKind::kImport
                                            : WriteKind::kKeyRecord,
                   {});
    u32 cnt = 0, keySpec = 0;
    bool made = false;
    if (u32 rc = Container(t, cls, record, length, &cnt, &keySpec, &made, &j)) {
        // Named but refused by the card: no container was made.
        if (j.fields.empty() || SurelyRefused(rc)) j.Done();
        return rc;
    }
    const u32 rc = CreateInHalf(t, cls, record, length, cnt, keySpec, out, &j);
    if (rc && (made || P11RecordHasClientId(record, length))) DropEmptyContainer(t.app, cnt);
    // Refused before anything went to the half of a container that was
    // there: nothing to put right.
    if (rc == 0 || (j.fields.size() <= 3 && !made)) j.Done();
    return rc;
}

// A certificate into a half that holds one: written over it where the card
// allows (the GM card), so that the half is never without one; on a card
// that writes no certificate over another (SLOT_ERR_EXISTS: the FAT card)
// the old one is deleted first.  *emptied: a failure may have left the half
// without a certificate.
u32 WriteCertOver(u32 cnt, u32 keySpec, const u8* der, u32 derLen, bool* emptied)
{
    *emptied = false;
    u32 rc = XSlotCntWriteCert(cnt, keySpec, der, derLen);
    if (rc != SLOT_ERR_EXISTS) return rc;
    *emptied = true;
    if ((rc = XSlotCntDelete(cnt, keySpec | kCntDeleteCert)) != 0) return rc;
    rc = XSlotCntWriteCert(cnt, keySpec, der, derLen);
    *emptied = rc != 0;
    return rc;
}

// A certificate in place of the one its half holds.  The old certificate
// and its stored record are read first: when the new one or its record
// cannot be written after the old one was touched, both are put back, and
// the failure is reported.
u32 ReplaceCert(u32 app, u32 cnt, u32 keySpec, const BlkSlotCntInfoTag& info, u32 certId, const u8* der, u32 derLen,
                const u8* record, u32 length)
{
    std::vector<u8> oldDer;
    if (u32 rc = ReadCert(cnt, keySpec, info, &oldDer)) return rc;
    P11Wiped oldRecord;
    if (KeyStatus(info, keySpec, kTypeCert) & 2)
        if (u32 rc = ReadStored(app, certId, &oldRecord)) return rc;
    bool emptied = false;
    u32 rc = WriteCertOver(cnt, keySpec, der, derLen, &emptied);
    if (rc != 0 && !emptied) return rc;  // the card refused it: the old one is as it was
    if (rc == 0) rc = WriteKeyRecord(app, kTypeCert, certId, P11RecordFilter(record, length, 1));
    if (rc == 0) return 0;
    WriteCertOver(cnt, keySpec, oldDer.data(), static_cast<u32>(oldDer.size()), &emptied);
    WriteKeyRecord(app, kTypeCert, certId, oldRecord);
    return rc;
}

// Whether a record's CKA_ID is the half's own: the id its key reads, or in a
// half that holds no key, its certificate's.  An id of the client's own
// lives only in a stored record (a key without one reads the container's
// name and suffix, which no such id is), so only those are read; a key's
// private record may be unreadable (no login), which is answered.
u32 IsHalfsOwnId(u32 app, const BlkSlotCntInfoTag& info, u32 keySpec, u32 pubId, u32 privId, u32 certId,
                 const u8* record, u32 length, bool* own)
{
    *own = false;
    const u8* id = nullptr;
    u32 n = 0;
    if (!P11RecordFind(record, length, CKA_ID, &id, &n) || n == 0) return 0;
    const bool keyed = KeyStatus(info, keySpec, kTypePub) & 1;
    const struct {
        u32 kind, object;
    } holders[] = {{kTypePub, pubId}, {kTypePriv, privId}, {kTypeCert, certId}};
    for (const auto& h : holders) {
        if ((h.kind == kTypeCert) == keyed || !(KeyStatus(info, keySpec, h.kind) & 2)) continue;
        P11Wiped stored;
        if (u32 rc = ReadStored(app, h.object, &stored)) return rc;
        const u8* have = nullptr;
        u32 haveLen = 0;
        if (P11RecordFind(stored.data(), stored.size(), CKA_ID, &have, &haveLen) && haveLen == n &&
            memcmp(have, id, n) == 0) {
            *own = true;
            return 0;
        }
    }
    return 0;
}

u32 CreateInHalf(const TokenCtx& t, CK_OBJECT_CLASS cls, const u8* record, u32 length, u32 cnt, u32 keySpec,
                 CK_OBJECT_HANDLE* out, WriteJournal* j)
{
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(cnt, &info)) return rc;
    // A container that was there is the journal's too (made: "0").
    if (j->fields.empty()) {
        const std::string name = CntName(info);
        j->fields = {QvMarkHex(name.data(), name.size()), Hex32(keySpec), "0"};
    }
    u32 pubId = 0, privId = 0, certId = 0;
    if (u32 rc = XSlotObjectGetKeyPairId(cnt, keySpec, &pubId, &privId, &certId)) return rc;
    const u32 kind = static_cast<u32>(cls);
    if (keySpec == 0) {
        // Key specification 0 names the certificate files beside the
        // container; no key is kept there.
        if (kind != kTypeCert) return CKR_FUNCTION_FAILED;
        if (u32 rc = WriteCertFiles(t.app, info, record, length, false)) return rc;
        *out = MakeHandle(t.model, certId, kind);
        return 0;
    }
    switch (kind) {
    case kTypeCert: {
        const u8* der = nullptr;
        u32 derLen = 0;
        if (!P11RecordFind(record, length, CKA_VALUE, &der, &derLen) || derLen == 0) return CKR_FUNCTION_FAILED;
        const std::vector<u8> stored = P11RecordFilter(record, length, 1);
        // A half takes only the certificate of its key (of the key its
        // certificate is for, in a half without a key), whether it holds a
        // certificate or not: clients pair the two by the half's id, and
        // another key's certificate would speak for the wrong key; such a
        // certificate goes under an id of its own (placed by its key), or
        // into a half that holds nothing.
        const bool certified = KeyStatus(info, keySpec, kTypeCert) & 1;
        if ((certified || (KeyStatus(info, keySpec, kTypePub) & 1)) &&
            !P11CertIsForHalf(cnt, info, keySpec, record, length))
            return CKR_FUNCTION_FAILED;
        if (certified) {
            // The card keeps one certificate per key half: a renewed one,
            // under the half's own id (as NSS writes a renewal, with the id
            // it gave the key; or the label and "#1"/"#2" that name the
            // half), takes the old one's place.  One under another id or
            // none is not a renewal, and replacing it would leave the key
            // without the certificate that clients pair with it by id
            // (Java's key store loses the entry).
            if (P11RecordHasClientId(record, length)) {
                bool own = false;
                if (u32 rc = IsHalfsOwnId(t.app, info, keySpec, pubId, privId, certId, record, length, &own))
                    return rc;
                if (!own) return CKR_FUNCTION_FAILED;
            }
            j->fields.insert(j->fields.end(), {RecordDigest(der, derLen), QvMarkHex(stored.data(), stored.size())});
            if (u32 rc = j->Set()) return rc;
            if (u32 rc = ReplaceCert(t.app, cnt, keySpec, info, certId, der, derLen, record, length)) return rc;
            break;
        }
        j->fields.insert(j->fields.end(), {RecordDigest(der, derLen), QvMarkHex(stored.data(), stored.size())});
        if (u32 rc = j->Set()) return rc;
        if (u32 rc = XSlotCntWriteCert(cnt, keySpec, der, derLen)) return rc;
        if (u32 rc = WriteKeyRecord(t.app, kTypeCert, certId, stored)) {
            // Nothing is left of a certificate the call refuses.
            XSlotCntDelete(cnt, keySpec | kCntDeleteCert);
            return rc;
        }
        break;
    }
    case kTypePub:
        if (!(KeyStatus(info, keySpec, kTypePub) & 1)) return CKR_TEMPLATE_INCONSISTENT;
        if (u32 rc = CheckSamePublicKey(cnt, keySpec, record, length)) return rc;
        if (KeyStatus(info, keySpec, kTypePub) == 3) return CKR_FUNCTION_FAILED;
        {
            const std::vector<u8> stored = P11RecordFilter(record, length, 2);
            j->fields.insert(j->fields.end(), {Hex32(kTypePub), QvMarkHex(stored.data(), stored.size())});
            if (u32 rc = j->Set()) return rc;
            if (u32 rc = WriteKeyRecord(t.app, kTypePub, pubId, stored)) return rc;
        }
        break;
    case kTypePriv:
        // A record left without its key describes nothing, and the import's
        // own record replaces it.
        if (KeyStatus(info, keySpec, kTypePriv) & 1) return CKR_FUNCTION_FAILED;
        if (u32 rc = ImportPrivateKey(t, cnt, keySpec, record, length, j)) return rc;
        break;
    default:
        return CKR_ARGUMENTS_BAD;
    }
    *out = MakeHandle(t.model, kind == kTypeCert ? certId : kind == kTypePub ? pubId : privId, kind);
    return 0;
}

// Makes a stored object of a Slot type holding the record; none stays of
// it where a command is refused.  learnt hears the id the card gave it
// before its bytes go, and may stop it.  Here the Slot layer's "list full"
// means the card's region has no room for the object (FAT tokens): the
// caller learns the token is out of memory.
u32 MakeStored(const TokenCtx& t, u32 type, const u8* record, u32 length, u32* id,
               const std::function<u32(u32)>& learnt)
{
    *id = 0;
    auto noRoom = [](u32 rc) { return rc == SLOT_ERR_LIST_FULL ? static_cast<u32>(CKR_DEVICE_MEMORY) : rc; };
    if (u32 rc = XSlotObjectCreate(t.app, type, length, id)) return noRoom(rc);
    u32 rc = learnt(*id);
    if (rc == 0) rc = noRoom(XSlotObjectWrite(t.app, *id, record, length));
    if (rc != 0) XSlotObjectDelete(t.app, *id);
    return rc;
}

// A new stored object of a Slot type holding the record; none on failure.
// Its journal entry names it once the card gave its id: a making cut short
// leaves it whole or not at all.
u32 NewStoredObject(const TokenCtx& t, u32 type, const u8* record, u32 length, u32* id)
{
    WriteJournal j(t, WriteKind::kNewStored, {Hex32(type), "", RecordDigest(record, length)});
    if (u32 rc = j.Set()) return rc;
    const u32 rc = MakeStored(t, type, record, length, id, [&](u32 made) {
        j.fields[1] = Hex32(made);
        return j.Set();
    });
    // A creation the card refused made nothing to look for.
    if (rc == 0 || (*id == 0 && SurelyRefused(rc))) j.Done();
    if (rc) *id = 0;
    return rc;
}

// A data object or secret key takes a new record under the id it has, so
// that every process's handle keeps naming it.  The new record is first
// written whole into a pending copy, an object that reads as none: a card
// that refuses it leaves the old object untouched, and once it is whole a
// write cut short is finished from it (WriteRecover).  A card that will not
// take the new record under the id gets the old one back.
u32 ReplaceStored(const TokenCtx& t, u32 id, u32 type, const u8* record, u32 length)
{
    if (t.model == 1) {
        bool priv = false;
        if (u32 rc = Model1Privacy(t, id, &type, &priv)) return rc;
    }
    P11Wiped old;
    if (u32 rc = ReadStored(t.app, id, &old)) return rc;
    WriteJournal j(t, WriteKind::kReplace,
                   {Hex32(type), Hex32(id), RecordDigest(old), RecordDigest(record, length), ""});
    if (u32 rc = j.Set()) return rc;
    P11Wiped pending;
    {
        std::vector<u8> head;
        P11RecordAppendU32(&head, kPendingCopy, id);
        pending.assign(head.begin(), head.end());
        pending.insert(pending.end(), record, record + length);
    }
    u32 temp = 0;
    u32 rc = MakeStored(t, type, pending.data(), static_cast<u32>(pending.size()), &temp, [&](u32 made) {
        j.fields[4] = Hex32(made);
        return j.Set();
    });
    if (rc != 0) {
        if (temp == 0 && SurelyRefused(rc)) j.Done();
        return rc;
    }
    rc = XSlotObjectDelete(t.app, id);
    if (rc == 0) rc = MakeStoredAt(t, id, type, record, length);
    if (rc != 0 && SurelyRefused(rc)) MakeStoredAt(t, id, type, old.data(), static_cast<u32>(old.size()));
    if (rc != 0) return rc;
    // The object holds its new record: a copy left behind is the journal's.
    if (XSlotObjectDelete(t.app, temp) == 0) j.Done();
    return 0;
}

// Whether a container holds anything besides the objects of one half
// (kinds: a bit 1 << kind for each): a key or certificate elsewhere, or a
// certificate file beside it (which would be left where no listing finds
// it).  A record without the key or certificate it describes is nothing:
// it goes with the container.  A file that cannot be looked for counts as
// not there.
bool HoldsMore(u32 app, const BlkSlotCntInfoTag& info, u32 keySpec, u32 kinds)
{
    for (u32 spec : {1u, 2u})
        for (u32 kind : {kTypeCert, kTypePub, kTypePriv})
            if ((KeyStatus(info, spec, kind) & 1) && !(spec == keySpec && ((kinds >> kind) & 1))) return true;
    std::string derName, recName;
    u32 file = 0;
    return CertFileNames(info, &derName, &recName) && XSlotFileFindEx(app, derName.c_str(), &file) == 0;
}

// Deletes the container when it holds nothing more.  0 when it is gone or
// holds something; an error when that could not be told or the container
// could not be deleted.
u32 DropEmptyContainer(u32 app, u32 cnt)
{
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(cnt, &info)) return rc;
    if (HoldsMore(app, info, 0, 0)) return 0;
    return XSlotCntDelete(cnt, kP11CntDeleteAll);
}

// ---- interrupted key-pair generations ---------------------------------------------------------
// A generation's mark is named by the token and by the process that runs
// it: "keygen.<serial>.<owner>".  Two processes never share a mark, and a
// mark is taken back only where its process has ended (or is the caller):
// the work of one still running is its own (the slot lock keeps another
// process out while it generates; a mark it keeps after that is one its own
// clear-up could not finish yet).  A mark of an earlier version has no
// owner part.

std::string KeyGenMarkPrefix(const std::string& serial)
{
    return "keygen." + QvMarkHex(serial.data(), serial.size());
}

// The text: "v3 " and what the generation may take back ('0' the
// container, '1' its records only, '2' the key too), the key specification
// and the stage in one word; the device's write tally when the text was
// written (16 hex digits, "-" unknown) and the other users' news of writes
// to the token then (16 hex digits, "-" unknown); the process that wrote it
// (an owner part), whose own writes since do not count as another
// program's; the pair's public value ("-" not known yet); then the
// container's name.  A mark of version 2 has no news: another user may
// have written since.  A mark of the earliest version reads "MADE SPEC
// NAME": no stage, tally or value.
constexpr char kMarkVersion[] = "v3";
constexpr char kMarkVersionNoNews[] = "v2";

char KeyGenMadeCode(P11KeyGenMade made)
{
    return made == P11KeyGenMade::kContainer ? '0' : made == P11KeyGenMade::kRecords ? '1' : '2';
}

// The device's write tally, false when it cannot be read.
bool ReadWriteTally(u32 slot, QvMarkTallyTag* tally)
{
    u32 length = sizeof *tally;
    return XSlotGetParamEx(slot, kParamExWriteTally, reinterpret_cast<u8*>(tally), &length, 0u) == 0 &&
           length == sizeof *tally;
}

// The other users' news of writes to the token, false when it cannot be read.
bool ReadOthersNews(u32 slot, u64* news)
{
    u32 length = sizeof *news;
    return XSlotGetParamEx(slot, kParamExOthersNews, reinterpret_cast<u8*>(news), &length, 0u) == 0 &&
           length == sizeof *news;
}

// What the mark shows of a public key: a SHA-256 of its values as the
// records carry them.
std::string PublicValueOf(const BlkAsymKeyTag& key)
{
    std::vector<u8> values;
    AppendPublicValues(&values, key);
    u8 digest[QV_HASH_MAX_DIGEST];
    const u32 n = QvHashData(QV_HASH_SHA256, values.data(), static_cast<u32>(values.size()), digest);
    return QvMarkHex(digest, n);
}

struct KeyGenMarkText {
    char made = 0;
    u32 keySpec = 0;
    char stage = 0;  // 0: an earlier version's mark, which shows no stage
    bool tallyKnown = false, newsKnown = false;
    u64 tally = 0, news = 0;
    std::string writer, publicValue, container;

    // Taken at the tally and the news where they stand now, as this process's.
    void TakeTally(u32 slot)
    {
        QvMarkTallyTag now{};
        tallyKnown = ReadWriteTally(slot, &now);
        tally = now.count;
        newsKnown = ReadOthersNews(slot, &news);
        writer = QvMarkOwner();
    }
    // Whether nothing but the mark's writer has written to the token since
    // the mark: no other program of the user (the tally) nor of another
    // user (the news).  Unknown is not quiet.
    bool Quiet(u32 slot) const
    {
        QvMarkTallyTag nowTally;
        u64 nowNews = 0;
        return tallyKnown && newsKnown && ReadWriteTally(slot, &nowTally) &&
               QvMarkTallyOnlyBy(nowTally, tally, writer) && ReadOthersNews(slot, &nowNews) && nowNews == news;
    }
    std::string Text() const
    {
        char tallyText[17] = "-", newsText[17] = "-";
        if (tallyKnown) snprintf(tallyText, sizeof tallyText, "%016llx", static_cast<unsigned long long>(tally));
        if (newsKnown) snprintf(newsText, sizeof newsText, "%016llx", static_cast<unsigned long long>(news));
        return std::string(kMarkVersion) + " " + made + std::to_string(keySpec) + stage + " " + tallyText + " " +
               newsText + " " + (writer.empty() ? "-" : writer) + " " + (publicValue.empty() ? "-" : publicValue) +
               " " + container;
    }
};

// A count of 16 hex digits ("-": unknown).  False for anything else.
bool ParseCount(const std::string& word, bool* known, u64* value)
{
    *known = false;
    if (word == "-") return true;
    if (word.size() != 16 || word.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    *value = strtoull(word.c_str(), nullptr, 16);
    *known = true;
    return true;
}

// The next word of text from *at (to the next blank), *at past its blank.
bool NextWord(const std::string& text, size_t* at, std::string* word)
{
    const size_t blank = text.find(' ', *at);
    if (blank == std::string::npos || blank == *at) return false;
    *word = text.substr(*at, blank - *at);
    *at = blank + 1;
    return true;
}

bool ParseKeyGenMark(const std::string& text, KeyGenMarkText* m)
{
    size_t at = 0;
    std::string first, what, tally, news = "-";
    if (!NextWord(text, &at, &first)) return false;
    const bool withNews = first == kMarkVersion;
    if (withNews || first == kMarkVersionNoNews) {
        if (!NextWord(text, &at, &what) || !NextWord(text, &at, &tally) || (withNews && !NextWord(text, &at, &news)) ||
            !NextWord(text, &at, &m->writer) || !NextWord(text, &at, &m->publicValue) || what.size() != 3 ||
            !ParseCount(tally, &m->tallyKnown, &m->tally) || !ParseCount(news, &m->newsKnown, &m->news))
            return false;
        m->stage = what[2];
        if (m->writer == "-") m->writer.clear();
        if (m->publicValue == "-") m->publicValue.clear();
    } else {
        // "MADE SPEC NAME"
        if (first.size() != 1 || !NextWord(text, &at, &tally) || tally.size() != 1) return false;
        what = first + tally;
    }
    m->made = what[0];
    m->keySpec = static_cast<u32>(what[1] - '0');
    m->container = text.substr(at);
    return (m->made == '0' || m->made == '1' || m->made == '2') && (m->keySpec == 1 || m->keySpec == 2) &&
           !m->container.empty();
}

// A stored key record cut short between its making and its writing holds
// no class of its kind.  Unknown: it cannot be read now (no login), or the
// read failed on this side or on the way (a token removed, a timeout, a
// record larger than the room): only what the card itself says of the
// record may have it deleted.
enum class RecordState { kNone, kWhole, kTorn, kUnknown };
RecordState StoredRecordState(u32 app, u32 id, u32 kind)
{
    P11Wiped stored;
    if (u32 rc = ReadStored(app, id, &stored))
        return QvIsCardStatus(rc) && rc != QV_SW_NOT_VERIFIED ? RecordState::kTorn : RecordState::kUnknown;
    // Records keep the class in four bytes, as they keep every number.
    u32 cls = 0;
    if (!RecordU32(stored.data(), static_cast<u32>(stored.size()), CKA_CLASS, &cls)) return RecordState::kTorn;
    return cls == (kind == kTypePub ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY) ? RecordState::kWhole : RecordState::kTorn;
}

// Whether the key in the generation's half is the one it made.  Once the
// mark holds the pair's public value, only that value says so.  Before,
// while the generation was in flight or just done, the key is its own when
// nothing else has written to the token since the mark (the tally where the
// mark left it); otherwise, as before the generation was sent, it is not.
// False with *rc set when the key could not be read.
bool OwnKey(u32 cnt, const KeyGenMarkText& m, bool quiet, u32* rc)
{
    *rc = 0;
    if (m.stage == static_cast<char>(P11KeyGenStage::kRecording)) {
        P11KeyRecord key;
        if ((*rc = XSlotCntReadPubKey2(cnt, m.keySpec, static_cast<BlkAsymKeyTag*>(&key))) != 0) return false;
        return PublicValueOf(key) == m.publicValue;
    }
    return quiet && (m.stage == static_cast<char>(P11KeyGenStage::kGenerating) ||
                     m.stage == static_cast<char>(P11KeyGenStage::kGenerated));
}

// Clears up after the generation the mark of that name names.  True when
// nothing of it is left to do (the mark may go); false when something could
// not be read or deleted now, and a later use of the token tries again.
bool KeyGenTakeBack(u32 slot, u32 app, const std::string& name, const std::string& text)
{
    KeyGenMarkText m;
    if (!ParseKeyGenMark(text, &m)) return true;
    u32 cnt = 0;
    // No container of that name (CKR_DEVICE_ERROR): nothing of it is left.
    if (u32 rc = P11FindContainerNamed(app, m.container, &cnt)) return rc == CKR_DEVICE_ERROR;
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    u32 ids[3] = {};
    if (XSlotCntGetInfo(cnt, &info) != 0 || XSlotObjectGetKeyPairId(cnt, m.keySpec, &ids[0], &ids[1], &ids[2]) != 0)
        return false;
    const BlkSlotCntHalfTag& half = Half(info, m.keySpec);
    const bool keyThere = (half.flags & kCntHalfKeyPresent) != 0;
    // Nothing but the mark's writer has written to the token since the
    // mark: whatever is new on it came of the command the generation had in
    // flight.  An earlier version's mark shows no tally or no news: anything
    // may have.
    const bool quiet = m.Quiet(slot);
    u32 rc = 0;
    const bool ownKey = keyThere && OwnKey(cnt, m, quiet, &rc);
    if (rc) return false;
    const struct {
        u32 length, id, kind;
    } records[] = {{half.pubObjLen, ids[0], kTypePub}, {half.priObjLen, ids[1], kTypePriv}};
    RecordState states[2];
    for (size_t i = 0; i < 2; ++i) {
        const auto& r = records[i];
        // A record without the key it describes is never whole.
        states[i] = !r.length ? RecordState::kNone
                    : keyThere ? StoredRecordState(app, r.id, r.kind)
                               : RecordState::kTorn;
        // Looked at again by a caller that may read it.
        if (states[i] == RecordState::kUnknown) return false;
    }
    // A key with both its records written: the generation finished on the
    // card, or another program's generation did.
    if (keyThere && states[0] == RecordState::kWhole && states[1] == RecordState::kWhole) return true;
    // This clear-up's own writes must not read as another program's to the
    // next one, should a kill cut this one short too: the mark takes the
    // tally as it stands, as this process's.  (One that could not be
    // rewritten leaves the next clear-up the more careful.)
    if (quiet) {
        m.TakeTally(slot);
        QvMarkSet(name, m.Text());
    }
    // Anything less would list half a pair (or a pair under another id than
    // the one the client gave): the records go.  The key goes too where it
    // is the generation's own and took no other's place; one that replaced
    // another stays and shows with the attributes read from it, and so does
    // one the mark cannot show to be its own.
    for (size_t i = 0; i < 2; ++i)
        if (states[i] != RecordState::kNone && XSlotObjectDelete(app, records[i].id) != 0) return false;
    if (ownKey && m.made != '1' && XSlotCntDelete(cnt, m.keySpec | kCntDeleteKeyPair) != 0) return false;
    // The container it made, left empty: its own where it held its key or
    // where nothing has written since (a container of that name made after
    // the kill, or the generation's taken over by another program, moves
    // the tally).
    return m.made != '0' || !(ownKey || quiet) || DropEmptyContainer(app, cnt) == 0;
}

// What the generations of this user cut short on the token left, for every
// one whose process has ended (or is this one).
void KeyGenRecover(u32 slot, const std::string& serial, u32 app)
{
    const std::string prefix = KeyGenMarkPrefix(serial);
    std::string self;
    for (const std::string& name : QvMarkList(prefix)) {
        // Another token's serial may begin with this one's.
        if (name.size() > prefix.size() && name[prefix.size()] != '.') continue;
        const std::string owner = name.size() > prefix.size() ? name.substr(prefix.size() + 1) : std::string();
        if (!owner.empty()) {
            if (self.empty()) self = QvMarkOwner();
            if (owner != self && QvMarkOwnerRuns(owner)) continue;
        }
        std::string text;
        if (QvMarkGet(name, &text) && !KeyGenTakeBack(slot, app, name, text)) continue;
        QvMarkClear(name);
    }
}

// The stored objects of one list (0 public, 1 private): one listing, with
// room for the usual count so that no count query goes first; a token that
// stores more answers with the count it needs, and is asked again with that
// room (once more should another process add objects in between).
u32 ListStoredIds(u32 app, u32 privateFlag, std::vector<u32>* ids)
{
    constexpr u32 kUsual = 512;
    constexpr int kTries = 3;
    u32 n = kUsual;
    u32 rc = 0;
    for (int i = 0; i < kTries; ++i) {
        ids->assign(n, 0);
        rc = XSlotObjectList(app, privateFlag, ids->data(), &n);
        if (!((rc == QV_ERR_BUFFER_TOO_SMALL || rc == SLOT_ERR_OUTPUT_SMALL) && n > ids->size())) break;
    }
    if (rc) return rc;
    ids->resize(std::min<size_t>(n, ids->size()));
    return 0;
}

// Handles of the stored objects of one Slot type among a listing.
u32 ListStored(u32 app, const std::vector<u32>& listed, u32 type, std::vector<CK_OBJECT_HANDLE>* out, u32 model)
{
    if (listed.empty()) return 0;
    std::vector<u32> ids = listed;
    u32 n = static_cast<u32>(ids.size());
    if (u32 rc = XSlotObjectFilter(app, type, ids.data(), &n)) return rc;
    ids.resize(std::min<size_t>(n, ids.size()));
    for (u32 id : ids) out->push_back(MakeHandle(model, id, type & 0xF));
    return 0;
}

// ---- putting right what writes cut short left -------------------------------------------------

// A stored object's record as the card holds it: found, not there, one the
// card will not give (a record made and not written, which only what the
// card itself answers can tell), or not to be read now (no login, a link
// error, a record larger than the room: *rc).
enum class Stored { kThere, kMissing, kBroken, kUnread };
Stored ReadStoredState(u32 app, u32 id, P11Wiped* record, u32* rc)
{
    *rc = ReadStored(app, id, record);
    if (*rc == 0) return Stored::kThere;
    if (NoSuchObject(*rc) == SLOT_ERR_NOT_FOUND) return Stored::kMissing;
    return *rc != QV_SW_NOT_VERIFIED && SurelyRefused(*rc) && QvIsCardStatus(*rc) ? Stored::kBroken : Stored::kUnread;
}

// The stored objects of one privacy that a write cut short left (what a
// making of one that lost its card id left, a pending copy of a write
// that lost its own) go.  False when one could not be read or deleted.
bool ClearBrokenStored(const TokenCtx& t, u32 type)
{
    const bool priv = (type & kPrivateFlag) != 0 || (t.model == 1 && (type & 0xF) == kTypeSecret);
    std::vector<u32> ids, kept;
    if (ListStoredIds(t.app, priv ? 1u : 0u, &ids)) return false;
    kept = ids;
    u32 n = static_cast<u32>(kept.size());
    if (!kept.empty() && XSlotObjectFilter(t.app, type, kept.data(), &n)) return false;
    kept.resize(std::min<size_t>(n, kept.size()));
    for (u32 id : kept) {
        P11Wiped record;
        u32 rc = 0;
        const Stored s = ReadStoredState(t.app, id, &record, &rc);
        if (s == Stored::kUnread) return false;
        const bool broken = s == Stored::kBroken || (s == Stored::kThere && BrokenRecord(record.data(), record.size()));
        if (broken && XSlotObjectDelete(t.app, id) != 0) return false;
    }
    return true;
}

// A new data object or secret key: whole with the write's record, or gone.
bool RecoverNewStored(const TokenCtx& t, const std::vector<std::string>& f)
{
    u32 type = 0, id = 0;
    if (f.size() != 3 || !ParseHex32(f[0], &type)) return true;
    if (f[1] == "-") return ClearBrokenStored(t, type);
    if (!ParseHex32(f[1], &id)) return true;
    id = ObjectInApp(t, id);
    P11Wiped record;
    u32 rc = 0;
    switch (ReadStoredState(t.app, id, &record, &rc)) {
    case Stored::kMissing: return true;
    case Stored::kUnread: return false;
    case Stored::kBroken: return XSlotObjectDelete(t.app, id) == 0;
    case Stored::kThere: break;
    }
    if (RecordDigest(record) == f[2] && WholeRecord(record.data(), record.size(), type & 0xF)) return true;
    return XSlotObjectDelete(t.app, id) == 0;
}

// An object made again under its id: once its pending copy is whole, the
// object is finished from it (the state after); before, the object was not
// touched (the state before).
bool RecoverReplace(const TokenCtx& t, const std::vector<std::string>& f)
{
    u32 type = 0, id = 0, temp = 0;
    if (f.size() != 5 || !ParseHex32(f[0], &type) || !ParseHex32(f[1], &id)) return true;
    if (f[4] == "-") return ClearBrokenStored(t, type);
    if (!ParseHex32(f[4], &temp)) return true;
    id = ObjectInApp(t, id);
    temp = ObjectInApp(t, temp);
    P11Wiped pending, now;
    u32 rc = 0;
    const Stored copy = ReadStoredState(t.app, temp, &pending, &rc);
    if (copy == Stored::kUnread) return false;
    if (copy == Stored::kMissing) return true;
    const size_t head = 12;
    u32 type0 = 0, n0 = 0, target = 0;
    if (pending.size() >= head) {
        memcpy(&type0, pending.data(), 4);
        memcpy(&n0, pending.data() + 4, 4);
        memcpy(&target, pending.data() + 8, 4);
    }
    const bool whole = copy == Stored::kThere && pending.size() >= head && type0 == kPendingCopy && n0 == 4 &&
                       RecordDigest(pending.data() + head, pending.size() - head) == f[3];
    if (whole) {
        const Stored object = ReadStoredState(t.app, id, &now, &rc);
        if (object == Stored::kUnread) return false;
        const std::string digest = object == Stored::kThere ? RecordDigest(now) : std::string();
        const bool done = object == Stored::kThere && WholeRecord(now.data(), now.size(), type & 0xF) &&
                          (digest == f[3] || digest == f[2]);
        if (!done) {
            if (object != Stored::kMissing && XSlotObjectDelete(t.app, id) != 0) return false;
            if (MakeStoredAt(t, id, type, pending.data() + head, static_cast<u32>(pending.size() - head)) != 0)
                return false;
        }
    }
    return XSlotObjectDelete(t.app, temp) == 0;
}

// The container a journal names, by name: 0 with *cnt set; CKR_DEVICE_ERROR
// when there is none.
u32 JournalContainer(const TokenCtx& t, const std::string& hexName, u32* cnt)
{
    std::vector<u8> name;
    if (!ParseHexBytes(hexName, &name) || name.empty()) return CKR_DEVICE_ERROR;
    return P11FindContainerNamed(t.app, std::string(name.begin(), name.end()), cnt);
}

// A container key's or certificate's record as the write left it: written
// where it is not there whole, or where the record there is not the new
// one and the old one does not stand (a certificate's new record must
// follow its new certificate).  Nothing is written for a key or
// certificate the half no longer holds.
bool EnsureKeyRecord(const TokenCtx& t, u32 cnt, u32 keySpec, u32 kind, const std::vector<u8>& record,
                     bool oldStands)
{
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    u32 ids[3] = {};
    if (XSlotCntGetInfo(cnt, &info) != 0 || XSlotObjectGetKeyPairId(cnt, keySpec, &ids[0], &ids[1], &ids[2]) != 0)
        return false;
    const u32 status = KeyStatus(info, keySpec, kind);
    if (!(status & 1)) return true;
    const u32 id = kind == kTypePub ? ids[0] : kind == kTypePriv ? ids[1] : ids[2];
    if (status & 2) {
        P11Wiped now;
        u32 rc = 0;
        const Stored s = ReadStoredState(t.app, id, &now, &rc);
        if (s == Stored::kUnread) return false;
        // The kinds are the classes they describe.
        if (s == Stored::kThere && WholeRecord(now.data(), now.size(), kind) &&
            (oldStands || RecordDigest(now) == RecordDigest(record)))
            return true;
    }
    return WriteKeyRecord(t.app, kind, id, record) == 0;
}

// Fields of the writes into a container's half: the container's name, the
// key specification, whether the write made the container ("1"), then the
// write's own.
struct HalfFields {
    u32 cnt = 0, keySpec = 0;
    bool made = false;
};
// False: the journal cannot be acted on now.  *gone: no such container.
bool ParseHalf(const TokenCtx& t, const std::vector<std::string>& f, HalfFields* h, bool* gone)
{
    *gone = false;
    if (f.size() < 3 || !ParseHex32(f[1], &h->keySpec)) {
        *gone = true;
        return true;
    }
    h->made = f[2] == "1";
    const u32 rc = JournalContainer(t, f[0], &h->cnt);
    *gone = rc == CKR_DEVICE_ERROR;
    return rc == 0 || *gone;
}

// Where a write into a container cut short left nothing of its own in the
// half: the container goes when the write made it and it holds nothing.
bool RollBackHalf(const TokenCtx& t, const HalfFields& h)
{
    return !h.made || DropEmptyContainer(t.app, h.cnt) == 0;
}

// A record written again: the kind, the new record.  A whole record there
// is the old one (the write deletes it before it makes the new) or the new.
bool RecoverKeyRecord(const TokenCtx& t, const std::vector<std::string>& f)
{
    HalfFields h;
    bool gone = false;
    if (!ParseHalf(t, f, &h, &gone)) return false;
    u32 kind = 0;
    std::vector<u8> record;
    if (gone || f.size() != 5 || !ParseHex32(f[3], &kind) || !ParseHexBytes(f[4], &record)) return true;
    if (record.empty()) return RollBackHalf(t, h);
    return EnsureKeyRecord(t, h.cnt, h.keySpec, kind, record, true);
}

// A certificate into a half: the new certificate's digest and its record.
// Where the half holds it, its record is finished; else the old one (or
// none) stands with its old record, which the write touches only after.
bool RecoverCertificate(const TokenCtx& t, const std::vector<std::string>& f)
{
    HalfFields h;
    bool gone = false;
    if (!ParseHalf(t, f, &h, &gone)) return false;
    if (gone) return true;
    std::vector<u8> record;
    if (f.size() != 5 || !ParseHexBytes(f[4], &record)) return RollBackHalf(t, h);
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (XSlotCntGetInfo(h.cnt, &info) != 0) return false;
    if (KeyStatus(info, h.keySpec, kTypeCert) & 1) {
        std::vector<u8> der;
        if (ReadCert(h.cnt, h.keySpec, info, &der) != 0) return false;
        if (RecordDigest(der) == f[3]) return EnsureKeyRecord(t, h.cnt, h.keySpec, kTypeCert, record, false);
    }
    return RollBackHalf(t, h);
}

// A private key imported into a half: whether the write had the container's
// signature pair made for its envelope ("1"), the key's public value and
// its record.  Where the half holds that key, its record is finished; else
// what the write made for it goes.
bool RecoverImport(const TokenCtx& t, const std::vector<std::string>& f)
{
    HalfFields h;
    bool gone = false;
    if (!ParseHalf(t, f, &h, &gone)) return false;
    if (gone) return true;
    std::vector<u8> record;
    const bool generated = f.size() > 3 && f[3] == "1";
    if (f.size() == 6 && ParseHexBytes(f[5], &record) && !record.empty()) {
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        if (XSlotCntGetInfo(h.cnt, &info) != 0) return false;
        if (Half(info, h.keySpec).flags & kCntHalfKeyPresent) {
            P11KeyRecord key;
            if (XSlotCntReadPubKey2(h.cnt, h.keySpec, static_cast<BlkAsymKeyTag*>(&key)) != 0) return false;
            if (PublicValueOf(key) == f[4])
                return EnsureKeyRecord(t, h.cnt, h.keySpec, kTypePriv, record, false);
        }
    }
    if (generated) {
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        if (XSlotCntGetInfo(h.cnt, &info) != 0) return false;
        if ((info.sign.flags & kCntHalfKeyPresent) && XSlotCntDelete(h.cnt, 2u | kCntDeleteKeyPair) != 0)
            return false;
    }
    return RollBackHalf(t, h);
}

// One journal entry: true when nothing of it is left to do.
bool PutRight(const TokenCtx& base, const std::string& text)
{
    std::istringstream in(text);
    std::string version, kind, appWord;
    in >> version >> kind >> appWord;
    if (version != kJournalVersion || kind.size() != 1) return true;
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    TokenCtx t = base;
    if (appWord != "-") {
        std::vector<u8> name;
        if (!ParseHexBytes(appWord, &name)) return true;
        const std::string appName(name.begin(), name.end());
        if (appName != t.appName) {
            if (P11TokenOpenApp(t.slot, appName.c_str(), &t.app) != 0) return false;
            t.appName = appName;
        }
    }
    switch (static_cast<WriteKind>(kind[0])) {
    case WriteKind::kNewStored: return RecoverNewStored(t, f);
    case WriteKind::kReplace: return RecoverReplace(t, f);
    case WriteKind::kKeyRecord: return RecoverKeyRecord(t, f);
    case WriteKind::kCertificate: return RecoverCertificate(t, f);
    case WriteKind::kImport: return RecoverImport(t, f);
    }
    return true;
}

void WriteRecover(const TokenCtx& t)
{
    const std::string prefix = "write." + QvMarkHex(t.serial.data(), t.serial.size());
    std::string self;
    for (const std::string& name : QvMarkList(prefix)) {
        if (name.size() <= prefix.size() || name[prefix.size()] != '.') continue;
        const std::string owner = name.substr(prefix.size() + 1);
        if (self.empty()) self = QvMarkOwner();
        if (owner != self && QvMarkOwnerRuns(owner)) continue;
        std::string text;
        if (QvMarkGet(name, &text) && !PutRight(t, text)) continue;
        QvMarkClear(name);
    }
}

// What writes of this user cut short on the token left: key-pair
// generations and the other writes.
void RecoverCutShort(const TokenCtx& t)
{
    KeyGenRecover(t.slot, t.serial, t.app);
    WriteRecover(t);
}

WriteJournal::WriteJournal(const TokenCtx& t, WriteKind kind, std::vector<std::string> f)
    : fields(std::move(f)), t_(t), kind_(kind), name_(JournalName(t.serial, QvMarkOwner()))
{
}

u32 WriteJournal::Set()
{
    std::string text = std::string(kJournalVersion) + " " + static_cast<char>(kind_) + " " +
                       (t_.appName.empty() ? std::string("-") : QvMarkHex(t_.appName.data(), t_.appName.size()));
    for (const std::string& f : fields) text += " " + (f.empty() ? std::string("-") : f);
    return QvMarkSet(name_, text) == QV_OK ? 0 : static_cast<u32>(CKR_FUNCTION_FAILED);
}

void WriteJournal::Done()
{
    QvMarkClear(name_);
    done_ = true;
}

WriteJournal::~WriteJournal()
{
    if (done_) return;
    // A token still there is put right now; one that left, by whoever
    // finds it back.
    if (TokenGone(t_.slot)) QvMarkLeave(name_);
    else WriteRecover(t_);
}

// ---- file objects: named files of the application as PKCS#11 objects ------------------------
// A handle is 0x90000000 | a random 24-bit id, kept per process with the
// token's media id, the application and the file.  The file is kept by its
// name, which a file object never changes: the token's file handles are
// made afresh when another process changes the files.

constexpr CK_OBJECT_HANDLE kFileObjectNibble = 9;
constexpr u32 kFileAttrReadRights = 40, kFileAttrWriteRights = 44;
constexpr u32 kFileRightsUser = 0x10;
constexpr u32 kFileNameMax = 32;
constexpr u32 kFileObjectsListMax = 256;
constexpr u32 kMediaIdMax = 51;

struct FileObjectItem {
    CK_OBJECT_HANDLE handle;
    std::string mediaId;
    u32 app;
    std::string name;
};
// Made at the first use, so loading the library builds nothing; never
// destroyed (see QvNoDestroy), released by the final.
std::vector<FileObjectItem>& FileObjects()
{
    static QvNoDestroy<std::vector<FileObjectItem>> items;
    return *items;
}

bool IsFileObjectHandle(CK_OBJECT_HANDLE h) { return h <= 0xFFFFFFFFUL && (h >> 28) == kFileObjectNibble; }

u32 MediaIdOf(u32 slot, std::string* id)
{
    u8 buf[kMediaIdMax + 1] = {};
    u32 n = kMediaIdMax;
    if (u32 rc = XSlotGetMediaId(slot, static_cast<u8*>(buf), &n)) return rc;
    id->assign(reinterpret_cast<const char*>(buf), std::min(n, kMediaIdMax));
    return 0;
}

struct FileAttrs {
    std::string name;
    u32 size = 0, readRights = 0, writeRights = 0;
    u8 raw[QV_TOKEN_FILEATTR_SIZE] = {};
    bool Private() const { return !(readRights == kFileRightsAnyone && writeRights == kFileRightsAnyone); }
};

u32 ReadFileAttrs(u32 app, u32 file, FileAttrs* a)
{
    if (u32 rc = XSlotFileGetAttrEx(app, file, static_cast<u8*>(a->raw))) return rc;
    a->name.assign(reinterpret_cast<const char*>(a->raw), strnlen(reinterpret_cast<const char*>(a->raw), kFileNameMax));
    memcpy(&a->size, a->raw + kFileAttrSize, 4);
    memcpy(&a->readRights, a->raw + kFileAttrReadRights, 4);
    memcpy(&a->writeRights, a->raw + kFileAttrWriteRights, 4);
    return 0;
}

// The handle of a file: a given handle is pointed at it; without one the
// file's handle, made when it has none.
u32 FileObjectHandle(u32 slot, u32 app, u32 file, CK_OBJECT_HANDLE* handle)
{
    std::string media;
    if (u32 rc = MediaIdOf(slot, &media)) return rc;
    FileAttrs a;
    if (u32 rc = ReadFileAttrs(app, file, &a)) return rc;
    auto& items = FileObjects();
    if (*handle) {
        for (FileObjectItem& it : items)
            if (it.handle == *handle) {
                it = {*handle, media, app, a.name};
                return 0;
            }
        items.push_back({*handle, media, app, a.name});
        return 0;
    }
    for (const FileObjectItem& it : items)
        if (it.mediaId == media && it.app == app && it.name == a.name) {
            *handle = it.handle;
            return 0;
        }
    CK_OBJECT_HANDLE h = 0;
    for (bool taken = true; taken;) {
        u32 id = 0;
        QvGetRand(&id, sizeof id);
        h = (kFileObjectNibble << 28) | (id & 0xFFFFFF);
        taken = (id & 0xFFFFFF) == 0 ||
                std::any_of(items.begin(), items.end(), [h](const FileObjectItem& it) { return it.handle == h; });
    }
    items.push_back({h, media, app, a.name});
    *handle = h;
    return 0;
}

// Application and file of a file-object handle.  A handle made for the
// files of another token names nothing here.
u32 FileObjectLookup(u32 slot, CK_OBJECT_HANDLE handle, u32* app, u32* file)
{
    std::string media;
    if (u32 rc = MediaIdOf(slot, &media)) return rc;
    for (const FileObjectItem& it : FileObjects())
        if (it.handle == handle && it.mediaId == media) {
            *app = it.app;
            return XSlotFileFindEx(it.app, it.name.c_str(), file);
        }
    return CKR_OBJECT_HANDLE_INVALID;
}

void FileObjectDrop(CK_OBJECT_HANDLE handle)
{
    auto& items = FileObjects();
    items.erase(std::remove_if(items.begin(), items.end(),
                               [handle](const FileObjectItem& it) { return it.handle == handle; }),
                items.end());
}

// The fixed set of a file object: a data object named by the file.
u32 ReadFileObject(const TokenCtx& t, CK_OBJECT_HANDLE handle, std::vector<u8>* rec)
{
    u32 app = 0, file = 0;
    if (u32 rc = FileObjectLookup(t.slot, handle, &app, &file)) return rc;
    FileAttrs a;
    if (u32 rc = ReadFileAttrs(app, file, &a)) return rc;
    if (a.size > kP11TokenRecordMax) return CKR_DEVICE_MEMORY;
    P11Wiped content(a.size, 0);
    if (a.size)
        if (u32 rc = XSlotFileRead(app, file, content.data(), 0u, a.size)) return rc;
    std::string name = a.name;
    if (const auto hook = P11Hooks().pfnGetFileObjectName) {
        char buf[4096] = {};
        u32 cap = sizeof buf - 1;
        if (u32 rc = hook(t.slot, app, a.raw, buf, &cap)) return rc;
        name.assign(buf, strnlen(buf, std::min<size_t>(cap, sizeof buf - 1)));
    }
    rec->clear();
    P11RecordAppendU32(rec, CKA_CLASS, CKO_DATA);
    AppendBool(rec, CKA_TOKEN, true);
    AppendBool(rec, CKA_PRIVATE, a.Private());
    P11RecordAppend(rec, CKA_APPLICATION, nullptr, 0);
    AppendText(rec, CKA_LABEL, name);
    P11RecordAppend(rec, CKA_VALUE, content.data(), a.size);
    return 0;
}

// The file a file object's record names: through the hook, else (when
// updating) its CKA_LABEL.
u32 FileObjectName(u32 slot, const u8* record, u32 length, bool labelToo, std::string* name)
{
    if (const auto hook = P11Hooks().pfnGetFileObjectNameFromTemplate) {
        char buf[kFileNameMax + 1] = {};
        u32 cap = kFileNameMax;
        if (u32 rc = hook(slot, record, length, buf, &cap)) return rc;
        name->assign(buf, strnlen(buf, std::min<u32>(cap, kFileNameMax)));
        return name->empty() ? CKR_FUNCTION_FAILED : 0;
    }
    const u8* v = nullptr;
    u32 n = 0;
    if (!labelToo || !P11RecordFind(record, length, CKA_LABEL, &v, &n) || n == 0) return CKR_FUNCTION_FAILED;
    if (n > kFileNameMax) return CKR_DATA_LEN_RANGE;
    name->assign(reinterpret_cast<const char*>(v), n);
    return 0;
}

// Makes the file of a file object: its content is CKA_VALUE, private ones
// only the user reads and writes.
u32 WriteFileObject(u32 app, const std::string& name, const u8* record, u32 length, u32* file)
{
    const u8* v = nullptr;
    u32 n = 0;
    if (!P11RecordFind(record, length, CKA_VALUE, &v, &n)) return CKR_FUNCTION_FAILED;
    const u32 rights = RecordBool(record, length, CKA_PRIVATE) ? kFileRightsUser : kFileRightsAnyone;
    if (u32 rc = XSlotFileCreateViaNameEx(app, name.c_str(), n, rights, rights, file)) return rc;
    if (n == 0) return 0;
    if (u32 rc = XSlotFileWrite(app, *file, v, 0u, n)) {
        XSlotFileDelete(app, *file);
        return rc;
    }
    return 0;
}

u32 CreateFileObject(const TokenCtx& t, const u8* record, u32 length, CK_OBJECT_HANDLE* out)
{
    std::string name;
    if (u32 rc = FileObjectName(t.slot, record, length, false, &name)) return rc;
    // A file of that name is replaced.
    u32 old = 0;
    if (XSlotFileFindEx(t.app, name.c_str(), &old) == 0) {
        CK_OBJECT_HANDLE oldHandle = 0;
        if (FileObjectHandle(t.slot, t.app, old, &oldHandle) == 0) FileObjectDrop(oldHandle);
        if (u32 rc = XSlotFileDelete(t.app, old)) return rc;
    }
    u32 file = 0;
    if (u32 rc = WriteFileObject(t.app, name, record, length, &file)) return rc;
    CK_OBJECT_HANDLE h = 0;
    if (u32 rc = FileObjectHandle(t.slot, t.app, file, &h)) return rc;
    *out = h;
    return 0;
}

// The file is made again under its name with the new content; when that
// fails its old content is put back, so the object is not lost.
u32 UpdateFileObject(const TokenCtx& t, CK_OBJECT_HANDLE handle, const u8* record, u32 length)
{
    u32 app = 0, file = 0;
    if (u32 rc = FileObjectLookup(t.slot, handle, &app, &file)) return rc;
    std::string name;
    if (u32 rc = FileObjectName(t.slot, record, length, true, &name)) return rc;
    FileAttrs a;
    if (u32 rc = ReadFileAttrs(app, file, &a)) return rc;
    if (name != a.name) return CKR_TEMPLATE_INCONSISTENT;
    const u8* v = nullptr;
    u32 n = 0;
    if (!P11RecordFind(record, length, CKA_VALUE, &v, &n)) return CKR_FUNCTION_FAILED;
    if (a.size > kP11TokenRecordMax) return CKR_DEVICE_MEMORY;
    P11Wiped old(a.size, 0);
    if (a.size)
        if (u32 rc = XSlotFileRead(app, file, old.data(), 0u, a.size)) return rc;
    if (u32 rc = XSlotFileDelete(app, file)) return rc;
    u32 made = 0;
    if (u32 rc = WriteFileObject(app, name, record, length, &made)) {
        if (XSlotFileCreateViaNameEx(app, name.c_str(), a.size, a.readRights, a.writeRights, &made) == 0 &&
            (a.size == 0 || XSlotFileWrite(app, made, old.data(), 0u, a.size) == 0))
            FileObjectHandle(t.slot, app, made, &handle);
        return rc;
    }
    return FileObjectHandle(t.slot, app, made, &handle);
}

u32 DestroyFileObject(const TokenCtx& t, CK_OBJECT_HANDLE handle)
{
    u32 app = 0, file = 0;
    if (u32 rc = FileObjectLookup(t.slot, handle, &app, &file)) return rc;
    if (u32 rc = XSlotFileDelete(app, file)) return rc;
    // A later file may come to have the same file handle: this one names
    // nothing more.
    FileObjectDrop(handle);
    return 0;
}

// The application's files that the product lists as objects (hook; none
// without it).
u32 ListFileObjects(const TokenCtx& t, u32 privateFlag, std::vector<CK_OBJECT_HANDLE>* out)
{
    const auto hook = P11Hooks().pfnListFileObjects;
    if (!hook) return 0;
    u32 files[kFileObjectsListMax] = {};
    u32 n = kFileObjectsListMax;
    if (u32 rc = hook(t.slot, t.app, privateFlag, files, &n)) return rc;
    if (n > kFileObjectsListMax) return SLOT_ERR_OUTPUT_SMALL;
    for (u32 i = 0; i < n; ++i) {
        CK_OBJECT_HANDLE h = 0;
        if (u32 rc = FileObjectHandle(t.slot, t.app, files[i], &h)) return rc;
        out->push_back(h);
    }
    return 0;
}

}  // namespace

void P11FileObjectsForget() { QvReleaseStorage(FileObjects()); }

// ---- record helpers --------------------------------------------------------------------------

bool P11RecordNext(const u8* record, size_t length, size_t* at, u32* type, const u8** value, u32* valueLength)
{
    if (!record || *at > length || length - *at < 8) return false;
    u32 n;
    memcpy(type, record + *at, 4);
    memcpy(&n, record + *at + 4, 4);
    if (n > length - *at - 8) return false;
    *value = n ? record + *at + 8 : nullptr;
    *valueLength = n;
    *at += 8 + size_t{n};
    return true;
}

bool P11RecordFind(const u8* record, size_t length, u32 type, const u8** value, u32* valueLength)
{
    // What the caller holds is left as it is where the type is absent.
    size_t at = 0;
    u32 t, n;
    const u8* v;
    while (P11RecordNext(record, length, &at, &t, &v, &n))
        if (t == type) {
            *value = v;
            *valueLength = n;
            return true;
        }
    return false;
}

void P11RecordAppend(std::vector<u8>* record, u32 type, const void* value, u32 length)
{
    const size_t at = record->size();
    record->resize(at + 8 + length);
    memcpy(record->data() + at, &type, 4);
    memcpy(record->data() + at + 4, &length, 4);
    if (length) memcpy(record->data() + at + 8, value, length);
}

void P11RecordAppendU32(std::vector<u8>* record, u32 type, u32 value) { P11RecordAppend(record, type, &value, 4); }

void P11RecordSet(std::vector<u8>* record, u32 type, const void* value, u32 length)
{
    // The attributes of other types keep their order.  A record that does
    // not parse is left as it is, for its reader to refuse.
    std::vector<u8> out;
    out.reserve(record->size() + 8 + length);
    const u8* r = record->data();
    size_t at = 0, was = 0;
    u32 t, n;
    const u8* v;
    for (; P11RecordNext(r, record->size(), &at, &t, &v, &n); was = at)
        if (t != type) out.insert(out.end(), r + was, r + at);
    if (at != record->size()) return;
    P11RecordAppend(&out, type, value, length);
    if (!record->empty()) QvMemSafeClear(record->data(), static_cast<u32>(record->size()));
    record->swap(out);
}

std::vector<u8> P11RecordFilter(const u8* record, size_t length, u32 kind)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    std::vector<u8> out;
    size_t at = 0, was = 0;
    u32 t, n;
    const u8* value;
    for (; P11RecordNext(record, length, &at, &t, &value, &n); was = at) {
        bool drop = t == CKA_VALUE || (t >= CKA_PRIVATE_EXPONENT && t <= CKA_COEFFICIENT) || t == v.attrSm2Private;
        if (kind == 2)
            drop = drop || t == CKA_MODULUS || t == CKA_PUBLIC_EXPONENT || t == v.attrSm2X || t == v.attrSm2Y;
        if (!drop) out.insert(out.end(), record + was, record + at);
    }
    return out;
}

u32 P11KeyUseOfContainerKey(u32 container, const BlkSlotCntInfoTag& info, u32 keySpec, u32* use)
{
    *use = 1;
    if (!(Half(info, keySpec).flags & kCntHalfCertPresent)) return 0;
    std::vector<u8> der;
    if (u32 rc = ReadCert(container, keySpec, info, &der)) return rc;
    BlkCertInfoTag ci;
    memset(&ci, 0, sizeof ci);
    ci.depth = 1;
    if (QvCertParse(der.data(), static_cast<int>(der.size()), nullptr, 0, &ci)) return CKR_FUNCTION_FAILED;
    bool enc = true, sign = true;
    if (ci.extensions) {
        u32 bits = 0;
        if (QvCertParseKeyUsage(ci.extensions, static_cast<int>(ci.extensionsLen), &bits)) return CKR_FUNCTION_FAILED;
        enc = (bits & 0x19C) != 0;
        sign = (bits & 0x3) != 0;
    }
    const bool bothCerts = (info.sign.flags & kCntHalfCertPresent) && (info.exchange.flags & kCntHalfCertPresent);
    if (!(enc && sign) && bothCerts) *use = enc ? 2 : sign ? 3 : 1;
    return 0;
}

// ---- entries ----------------------------------------------------------------------------------

namespace {

u32 ObjectClass(u32 slot, CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS* cls, bool* isPrivate)
{
    TokenCtx t;
    if (u32 rc = OpenToken(slot, &t)) return rc;
    if (IsFileObjectHandle(handle)) {
        u32 app = 0, file = 0;
        FileAttrs a;
        if (u32 rc = FileObjectLookup(slot, handle, &app, &file)) return rc;
        if (u32 rc = ReadFileAttrs(app, file, &a)) return rc;
        *cls = kP11ClassFileObject;
        *isPrivate = a.Private();
        return 0;
    }
    u32 id = 0, type = 0, app = 0;
    if (u32 rc = ParseHandle(t, handle, &id, &type, &app)) return rc;
    TypeToClass(type, cls, isPrivate);
    if (t.model == 1 && (type == kTypeData || type == kTypeSecret)) return Model1Privacy(t, id, &type, isPrivate);
    return 0;
}

u32 ReadObject(u32 slot, CK_OBJECT_HANDLE handle, P11TokenCacheView& cache, std::vector<u8>* record)
{
    TokenCtx t;
    if (u32 rc = OpenToken(slot, &t)) return rc;
    if (IsFileObjectHandle(handle)) return ReadFileObject(t, handle, record);
    u32 id = 0, type = 0, app = 0;
    if (u32 rc = ParseHandle(t, handle, &id, &type, &app)) return rc;
    record->clear();
    switch (type & 0xF) {
    case kTypeData:
    case kTypeSecret: {
        P11Wiped stored;
        if (u32 rc = ReadStored(app, id, &stored)) return rc;
        // What a write cut short left (a record never finished, a pending
        // copy) is no object.
        if (BrokenRecord(stored.data(), stored.size())) return kKeyMissing;
        record->assign(stored.begin(), stored.end());
        return 0;
    }
    case kTypeCert:
    case kTypePub:
    case kTypePriv:
        return ReadKeyObject(t, handle, type, cache, record);
    default:
        return CKR_ARGUMENTS_BAD;
    }
}

}  // namespace

// The three reads below are served from this process's cache while the
// token is unchanged (p11_tokcache.h): browsers search the token many times
// a minute, and every signature starts by reading its key's description.

u32 P11TokenObjectClass(u32 slot, CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS* cls, bool* isPrivate)
{
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    P11TokenCacheView cache(slot);
    if (cache.Class(handle, cls, isPrivate)) return 0;
    const u32 rc = NoSuchObject(ObjectClass(slot, handle, cls, isPrivate));
    if (rc == 0) cache.KeepClass(handle, *cls, *isPrivate);
    return rc;
}

u32 P11TokenReadObject(u32 slot, CK_OBJECT_HANDLE handle, std::vector<u8>* record)
{
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    P11TokenCacheView cache(slot);
    if (cache.Record(handle, record)) return 0;
    const u32 rc = NoSuchObject(ReadObject(slot, handle, cache, record));
    if (rc == 0) cache.KeepRecord(handle, *record);
    return rc;
}

u32 P11CheckSm2PrivateValue(const u8* value, u32 length)
{
    u8 d[32] = {};
    const bool key = PutRight(d, sizeof d, value, length) && QvSm2CheckPrivateKey(d) == QV_OK;
    QvMemSafeClear(d, sizeof d);
    return key ? 0 : static_cast<u32>(CKR_MECHANISM_INVALID);
}

u32 P11TokenCreateObject(u32 slot, CK_OBJECT_CLASS cls, const u8* record, u32 length, CK_OBJECT_HANDLE* handle)
{
    *handle = 0;
    if (cls == CKO_PRIVATE_KEY) {
        P11KeyRecord key;
        if (u32 rc = CheckedPrivateKey(record, length, &key)) return rc;
    }
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    TokenCtx t;
    if (u32 rc = OpenToken(slot, &t, record, length)) return rc;
    RecoverCutShort(t);
    if (const auto check = P11Hooks().pfnCheckCreate)
        if (u32 rc = check(slot, t.app, record, length)) return rc;
    switch (cls) {
    case CKO_DATA:
    case CKO_SECRET_KEY: {
        // Private data objects, and secret keys that are private or
        // sensitive, are stored where only the user reaches them.
        bool priv = RecordBool(record, length, CKA_PRIVATE);
        if (cls == CKO_SECRET_KEY) priv = priv || RecordBool(record, length, CKA_SENSITIVE);
        u32 type = static_cast<u32>(cls) | (priv ? kPrivateFlag : 0);
        // Tokens without applications keep every secret key as type 4, where
        // only the user reaches it.
        if (t.model == 1 && cls == CKO_SECRET_KEY) type = kTypeSecret;
        u32 id = 0;
        if (u32 rc = NewStoredObject(t, type, record, length, &id)) return rc;
        *handle = MakeHandle(t.model, id, static_cast<u32>(cls));
        return 0;
    }
    case CKO_CERTIFICATE:
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        return CreateInContainer(t, cls, record, length, handle);
    case kP11ClassFileObject:
        return CreateFileObject(t, record, length, handle);
    default:
        return CKR_ARGUMENTS_BAD;
    }
}

namespace {

// A container key's or certificate's record written again.  Its journal
// holds the new record, which the next use finishes should the write be
// cut short between the old record's going and the new one's last byte; a
// card that refuses the new record gets the old one back.
u32 RewriteKeyRecord(const TokenCtx& t, u32 app, const BlkSlotCntInfoTag& info, u32 keySpec, u32 kind, u32 id,
                     const std::vector<u8>& record)
{
    P11Wiped old;
    if (KeyStatus(info, keySpec, kind) & 2)
        if (u32 rc = ReadStored(app, id, &old)) return rc;
    const std::string name = CntName(info);
    TokenCtx at = t;
    at.app = app;
    WriteJournal j(at, WriteKind::kKeyRecord,
                   {QvMarkHex(name.data(), name.size()), Hex32(keySpec), "0", Hex32(kind),
                    QvMarkHex(record.data(), record.size())});
    // An application of the object's own is named by the journal only where
    // it is the provider's: another is written as before, unjournalled.
    if (app == t.app)
        if (u32 rc = j.Set()) return rc;
    const u32 rc = WriteKeyRecord(app, kind, id, record);
    if (rc != 0 && SurelyRefused(rc) && !old.empty()) WriteKeyRecord(app, kind, id, old);
    if (rc == 0 || SurelyRefused(rc) || app != t.app) j.Done();
    return rc;
}

u32 UpdateObject(u32 slot, CK_OBJECT_HANDLE handle, const u8* record, u32 length)
{
    TokenCtx t;
    if (u32 rc = OpenToken(slot, &t)) return rc;
    RecoverCutShort(t);
    if (IsFileObjectHandle(handle)) return UpdateFileObject(t, handle, record, length);
    u32 id = 0, type = 0, app = 0;
    if (u32 rc = ParseHandle(t, handle, &id, &type, &app)) return rc;
    if ((type & 0xF) == kTypeData || (type & 0xF) == kTypeSecret) return ReplaceStored(t, id, type, record, length);
    u32 keySpec = 0, cnt = 0;
    if (u32 rc = ResolveKey(t, handle, &keySpec, &cnt, &app)) return rc;
    u32 pubId = 0, privId = 0, certId = 0;
    if (u32 rc = XSlotObjectGetKeyPairId(cnt, keySpec, &pubId, &privId, &certId)) return rc;
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(cnt, &info)) return rc;
    if (type == kTypeCert && keySpec == 0) return WriteCertFiles(app, info, record, length, true);
    if (type != kTypeCert && type != kTypePub && type != kTypePriv) return CKR_ARGUMENTS_BAD;
    P11Wiped stored;
    {
        std::vector<u8> filtered = P11RecordFilter(record, length, type);
        stored.assign(filtered.begin(), filtered.end());
        QvMemSafeClear(filtered.data(), static_cast<u32>(filtered.size()));
    }
    return RewriteKeyRecord(t, app, info, keySpec, type, type == kTypeCert ? certId : type == kTypePub ? pubId : privId,
                            stored);
}

u32 DestroyObject(u32 slot, CK_OBJECT_HANDLE handle)
{
    TokenCtx t;
    if (u32 rc = OpenToken(slot, &t)) return rc;
    RecoverCutShort(t);
    if (IsFileObjectHandle(handle)) return DestroyFileObject(t, handle);
    u32 id = 0, type = 0, app = 0;
    if (u32 rc = ParseHandle(t, handle, &id, &type, &app)) return rc;
    if ((type & 0xF) == kTypeData || (type & 0xF) == kTypeSecret) return XSlotObjectDelete(app, id);
    u32 keySpec = 0, cnt = 0;
    if (u32 rc = ResolveKey(t, handle, &keySpec, &cnt, &app)) return rc;
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(cnt, &info)) return rc;
    if (type == kTypeCert && keySpec == 0) {
        // A certificate file and its record file.
        std::string derName, recName;
        if (!CertFileNames(info, &derName, &recName)) return CKR_BUFFER_TOO_SMALL;
        if (u32 rc = DeleteNamedFile(app, derName)) return rc;
        if (u32 rc = DeleteNamedFile(app, recName)) return rc;
        DropEmptyContainer(app, cnt);
        return 0;
    }
    // A key or certificate that went meanwhile (another process destroyed
    // it, the container staying for what else it holds) is not there to
    // destroy: the card would answer the deletion of nothing with success.
    if (!KeyStatus(info, keySpec, type)) return kKeyMissing;
    // The card has no command that deletes a public key alone: while its
    // private key is there, the pair stays and so does the public key.
    // Destroying the private key takes both.
    if (type == kTypePub && (KeyStatus(info, keySpec, kTypePriv) & 1)) return CKR_ACTION_PROHIBITED;
    const BlkSlotCntHalfTag& half = Half(info, keySpec);
    const u32 both = kCntHalfKeyPresent | kCntHalfKeyUsable;
    const bool pair = type == kTypePriv && (half.flags & both) == both;
    // The last object of a container goes with it, in one command: a
    // destruction cut short leaves the container as it was or gone.
    if (!HoldsMore(app, info, keySpec, (1u << type) | (pair ? 1u << kTypePub : 0u)))
        return XSlotCntDelete(cnt, kP11CntDeleteAll);
    if (!pair) {
        const u32 what = type == kTypeCert ? kCntDeleteCert : type == kTypePub ? kCntDeletePubRecord
                                                                                : kCntDeletePriRecord;
        return XSlotCntDelete(cnt, keySpec | what);
    }
    // Destroying a private key destroys the pair on the card, and with it
    // both its objects; then the records that described them, which
    // describe nothing from then on (no search finds them, and a write into
    // the half replaces them), go.
    u32 pubId = 0, privId = 0;
    if (u32 rc = XSlotObjectGetKeyPairId(cnt, keySpec, &pubId, &privId, static_cast<u32*>(nullptr))) return rc;
    if (u32 rc = XSlotCntDelete(cnt, keySpec | kCntDeleteKeyPair)) return rc;
    if (half.priObjLen) XSlotObjectDelete(app, privId);
    if (half.pubObjLen) XSlotObjectDelete(app, pubId);
    return 0;
}

}  // namespace

u32 P11TokenUpdateObject(u32 slot, CK_OBJECT_HANDLE handle, const u8* record, u32 length)
{
    if (handle == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    return NoSuchObject(UpdateObject(slot, handle, record, length));
}

u32 P11TokenDestroyObject(u32 slot, CK_OBJECT_HANDLE handle)
{
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    return NoSuchObject(DestroyObject(slot, handle));
}

namespace {

// A listing is made of parts, each kept on its own in this process's cache
// of the token's objects under the class and privacy filters that list
// exactly that part: the containers' objects (a class of 1..3 lists all
// three kinds) and the stored ones (data objects, secret keys and file
// objects), each either public (privacy filter 1) or private (2).  A search
// with a template not used before, or the first one after a login, is then
// made of the parts already read while the token is unchanged.
constexpr CK_ULONG kPartContainers = CKO_CERTIFICATE, kPartStored = CKO_DATA;
constexpr u32 kSidePublic = 1, kSidePrivate = 2;

// The public or the private objects of every container, in container order;
// the public ones followed by the certificates kept in files beside them.
u32 ListContainerObjects(const TokenCtx& t, bool pub, P11TokenCacheView& cache,
                         std::vector<CK_OBJECT_HANDLE>* handles)
{
    std::vector<CK_OBJECT_HANDLE> certFiles;
    std::vector<u32> cnts;
    if (!cache.Containers(&cnts)) {
        if (u32 rc = P11TokenListContainers(t.app, &cnts)) return rc;
        cache.KeepContainers(cnts);
    }
    for (size_t i = 0; i < cnts.size(); ++i) {
        BlkSlotCntInfoTag info;
        if (u32 rc = ContainerInfo(cache, cnts[i], &info)) return rc;
        struct Item {
            bool pub;
            u32 spec, kind;
        };
        static const Item kOrder[] = {{true, 2, kTypePub},   {true, 2, kTypeCert},  {true, 1, kTypePub},
                                      {true, 1, kTypeCert},  {false, 2, kTypePriv}, {false, 1, kTypePriv}};
        for (const Item& item : kOrder) {
            if (item.pub != pub || !KeyStatus(info, item.spec, item.kind)) continue;
            u32 ids[3] = {};
            if (u32 rc = XSlotObjectGetKeyPairId(cnts[i], item.spec, &ids[0], &ids[1], &ids[2])) return rc;
            const u32 id = item.kind == kTypePub ? ids[0] : item.kind == kTypePriv ? ids[1] : ids[2];
            handles->push_back(MakeHandle(t.model, id, item.kind));
        }
        // A certificate kept in files beside the container; one that cannot
        // be looked for is skipped.
        std::string derName, recName;
        u32 file = 0, certId = 0;
        if (t.model == 2 && pub && CertFileNames(info, &derName, &recName) &&
            XSlotFileFindEx(t.app, derName.c_str(), &file) == 0 &&
            XSlotObjectGetKeyPairId(cnts[i], 0u, static_cast<u32*>(nullptr), static_cast<u32*>(nullptr),
                                    &certId) == 0 &&
            certId != 0)
            certFiles.push_back(MakeHandle(t.model, certId, kTypeCert));
    }
    handles->insert(handles->end(), certFiles.begin(), certFiles.end());
    return 0;
}

// The public or the private stored objects by Slot type (tokens without
// applications keep secret keys as type 4 among the private), then the
// files the product lists as objects.
u32 ListStoredObjects(const TokenCtx& t, bool pub, std::vector<CK_OBJECT_HANDLE>* handles)
{
    struct Item {
        u32 privateList, type;
    };
    static const Item kModel2[] = {{0, kTypeData},
                                   {0, kTypeSecret},
                                   {1, kPrivateFlag | kTypeData},
                                   {1, kPrivateFlag | kTypeSecret}};
    static const Item kModel1[] = {{0, kTypeData}, {1, kPrivateFlag | kTypeData}, {1, kTypeSecret}};
    const Item* items = t.model == 1 ? kModel1 : kModel2;
    const size_t count = t.model == 1 ? sizeof kModel1 / sizeof *kModel1 : sizeof kModel2 / sizeof *kModel2;
    const u32 list = pub ? 0 : 1;
    std::vector<u32> listed;
    if (u32 rc = ListStoredIds(t.app, list, &listed)) return rc;
    for (size_t i = 0; i < count; ++i)
        if (items[i].privateList == list)
            if (u32 rc = ListStored(t.app, listed, items[i].type, handles, t.model)) return rc;
    return ListFileObjects(t, list, handles);
}

}  // namespace

u32 P11TokenListObjects(u32 slot, std::vector<CK_OBJECT_HANDLE>* handles, CK_ULONG classFilter, u32 privacy)
{
    handles->clear();
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    P11TokenCacheView cache(slot);
    const bool containers = classFilter == 0xFFFFFFFF || (classFilter >= 1 && classFilter <= 3);
    const bool stored = classFilter == 0xFFFFFFFF || classFilter == CKO_DATA || classFilter == CKO_SECRET_KEY;
    std::vector<std::pair<CK_ULONG, u32>> parts;
    for (CK_ULONG part : {kPartContainers, kPartStored})
        for (u32 side : {kSidePublic, kSidePrivate})
            if ((part == kPartContainers ? containers : stored) &&
                (side == kSidePublic ? privacy < 2 : privacy == 0 || privacy == 2))
                parts.emplace_back(part, side);
    // Every part kept: nothing is asked of the token.
    bool kept = true;
    std::vector<std::vector<CK_OBJECT_HANDLE>> got(parts.size());
    for (size_t i = 0; i < parts.size() && kept; ++i) kept = cache.List(parts[i].first, parts[i].second, &got[i]);
    if (!kept) {
        // Opening the application may find it at another index than the
        // kept handles were made at, and drop them: the parts are looked up
        // again once it is open.
        TokenCtx t;
        if (u32 rc = OpenToken(slot, &t)) return rc;
        RecoverCutShort(t);
        for (size_t i = 0; i < parts.size(); ++i) {
            got[i].clear();
            if (cache.List(parts[i].first, parts[i].second, &got[i])) continue;
            const bool pub = parts[i].second == kSidePublic;
            const u32 rc = parts[i].first == kPartContainers ? ListContainerObjects(t, pub, cache, &got[i])
                                                             : ListStoredObjects(t, pub, &got[i]);
            if (rc) return rc;
            cache.KeepList(parts[i].first, parts[i].second, got[i]);
        }
    }
    for (const auto& part : got) handles->insert(handles->end(), part.begin(), part.end());
    return 0;
}

u32 P11TokenListContainers(u32 app, std::vector<u32>* containers)
{
    // Room for the most containers a token lists, so that no count query
    // (a second reading of the card's list) goes first.
    containers->assign(SLOT_CNT_LIST_MAX, 0);
    u32 n = SLOT_CNT_LIST_MAX;
    const u32 rc = XSlotCntList(app, containers->data(), &n);
    containers->resize(rc == 0 ? std::min<size_t>(n, containers->size()) : 0);
    return rc;
}

u32 P11ObjectResolveKey(u32 slot, CK_OBJECT_HANDLE handle, u32* keySpec, u32* container, CK_OBJECT_CLASS* cls,
                        u32* appHandle)
{
    TokenCtx t;
    if (u32 rc = OpenToken(slot, &t)) return NoSuchObject(rc);
    u32 id = 0, type = 0, app = 0;
    if (u32 rc = ParseHandle(t, handle, &id, &type, &app)) return NoSuchObject(rc);
    u32 spec = 0, cnt = 0;
    if (u32 rc = ResolveKey(t, handle, &spec, &cnt, &app)) return NoSuchObject(rc);
    if (keySpec) *keySpec = spec;
    if (container) *container = cnt;
    if (cls) *cls = type & 0xF;
    if (appHandle) *appHandle = app;
    return 0;
}

u32 P11TokenObjectApp(u32 slot, u32* model, u32* app, std::string* serial, const u8* record, u32 length)
{
    TokenCtx t;
    if (u32 rc = OpenToken(slot, &t, record, length)) return rc;
    *model = t.model;
    *app = t.app;
    if (serial) *serial = t.serial;
    return 0;
}

CK_OBJECT_HANDLE P11ObjectMakeHandle(u32 model, u32 id, u32 kind) { return MakeHandle(model, id, kind); }

u32 P11KeyGenMarkSet(u32 slot, const P11KeyGenMark& mark)
{
    KeyGenMarkText m;
    m.made = KeyGenMadeCode(mark.made);
    m.keySpec = mark.keySpec;
    m.stage = static_cast<char>(mark.stage);
    m.TakeTally(slot);
    m.publicValue = mark.publicValue;
    m.container = mark.container;
    const std::string name = KeyGenMarkPrefix(mark.serial) + "." + QvMarkOwner();
    if (!m.tallyKnown || !m.newsKnown) {
        // The token gone since this process marked last (a command's
        // answer lost): the counts as they stood then still tell, since
        // what this process wrote since counts as its own.
        std::string text;
        KeyGenMarkText before;
        if (QvMarkGet(name, &text) && ParseKeyGenMark(text, &before) && before.writer == m.writer) {
            if (!m.tallyKnown && before.tallyKnown) {
                m.tallyKnown = true;
                m.tally = before.tally;
            }
            if (!m.newsKnown && before.newsKnown) {
                m.newsKnown = true;
                m.news = before.news;
            }
        }
    }
    return QvMarkSet(name, m.Text());
}

void P11KeyGenMarkKey(P11KeyGenMark* mark, const BlkAsymKeyTag& key)
{
    mark->publicValue = PublicValueOf(key);
    mark->stage = P11KeyGenStage::kRecording;
}

void P11KeyGenMarkClear(const std::string& serial) { QvMarkClear(KeyGenMarkPrefix(serial) + "." + QvMarkOwner()); }

void P11KeyGenRecover(u32 slot, const std::string& serial, u32 app) { KeyGenRecover(slot, serial, app); }

void P11KeyGenUnfinished(u32 slot, const std::string& serial, u32 app)
{
    if (TokenGone(slot)) QvMarkLeave(KeyGenMarkPrefix(serial) + "." + QvMarkOwner());
    else KeyGenRecover(slot, serial, app);
}

bool P11RecordHasClientId(const u8* record, size_t length)
{
    const u8* id = nullptr;
    u32 n = 0;
    return !P11RecordFind(record, length, CKA_ID, &id, &n) || P11IdKeySpec(id, n) == kP11IdSpecNone;
}

u32 P11TokenWriteKeyRecord(u32 app, u32 kind, u32 id, const std::vector<u8>& record)
{
    return WriteKeyRecord(app, kind, id, record);
}

void P11RecordAppendPublicValues(std::vector<u8>* record, const BlkAsymKeyTag& key)
{
    AppendPublicValues(record, key);
}

std::vector<u8> P11KeyIdOf(const BlkAsymKeyTag& key)
{
    std::vector<u8> value;
    if (IsSm2(key)) {
        value.push_back(0x04);
        value.insert(value.end(), key.sm2.x, key.sm2.x + 32);
        value.insert(value.end(), key.sm2.y, key.sm2.y + 32);
    } else {
        value.assign(key.rsa.modulus, key.rsa.modulus + std::min<u32>(key.keyLen, sizeof key.rsa.modulus));
    }
    std::vector<u8> id(QV_HASH_MAX_DIGEST, 0);
    id.resize(QvHashData(QV_HASH_SHA1, value.data(), static_cast<u32>(value.size()), id.data()));
    return id;
}

void P11RecordGiveKeyId(std::vector<u8>* record, const BlkAsymKeyTag& key)
{
    const u8* id = nullptr;
    u32 n = 0;
    if (P11RecordFind(record->data(), record->size(), CKA_ID, &id, &n) && n != 0) return;
    const std::vector<u8> own = P11KeyIdOf(key);
    P11RecordSet(record, CKA_ID, own.data(), static_cast<u32>(own.size()));
}

bool P11LabelToContainerName(const u8* label, u32 length, std::string* name)
{
    // A caller that counts the label's terminating NUL names the same
    // container as one that does not.
    while (length > 0 && label[length - 1] == 0) --length;
    if (length == 0 || length > 64 || memchr(label, 0, length)) return false;
    name->assign(reinterpret_cast<const char*>(label), length);
    return true;
}
