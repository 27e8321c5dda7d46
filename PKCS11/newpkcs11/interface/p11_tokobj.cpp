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
#include "crypto/QvAsymKey.h"
#include "crypto/QvCert.h"
#include "crypto/QvDerKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "p11_hooks.h"
#include "p11_journal.h"
#include "p11_session.h"
#include "p11_tokcache.h"
#include "p11_token.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/SlotObject.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"

using namespace p11tok;

namespace p11tok {

// The card's answers that what a handle names is not there: no file for a
// stored object (6A82), no container for a key or certificate (6A88), no
// object item for a key's or certificate's record (6A93); and the file
// system's of a token without applications (no such item).  In a
// call that reaches an object by its handle they mean that another process
// deleted it while this one held the handle: the handle names nothing, which
// the exports answer as an invalid object (or key) handle.  Elsewhere the
// same words are faults and stay as they are.
u32 NoSuchObject(u32 rc)
{
    return rc == QV_SW_NO_FILE || rc == QV_SW_NO_DATA || rc == QV_SW_NO_ITEM || rc == SLOT_ERR_MISSING
               ? SLOT_ERR_NOT_FOUND
               : rc;
}

}  // namespace p11tok

namespace {

// The one curve of SM2 keys, as their records name it.
constexpr char kSm2CurveName[] = "ChinaSM2Curve";
// A key or certificate its container no longer holds: the handle names nothing.
constexpr u32 kKeyMissing = SLOT_ERR_NOT_FOUND;
constexpr u32 kSw6A80 = 0x6A80;
// Wrapping of an imported private key on tokens with applications: SM4.
constexpr u32 kEnvFormatSm4 = 8;
constexpr u32 kSymmSm4 = 1024;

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

// Whether this program may write the slot's token objects, to put right
// what a cut write left while it lists or reads them: the user logged in
// (a login is the program's own) on a read-write session.
bool ProgramMayWrite(u32 slot)
{
    const BlkP11SlotTag* record = P11SlotRecord(slot);
    if (!record) return false;
    for (const auto& entry : record->sessions)
        if (entry.second->state == CKS_RW_USER_FUNCTIONS) return true;
    return false;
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
    // A pending copy is never an object a client may hold.
    if (P11IsPendingCopyId(t, *id)) return CKR_OBJECT_HANDLE_INVALID;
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

}  // namespace

namespace p11tok {

const BlkSlotCntHalfTag& Half(const BlkSlotCntInfoTag& info, u32 keySpec)
{
    return keySpec == 2 ? info.sign : info.exchange;
}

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
u32 ReadStored(u32 app, u32 id, P11Wiped* out, u32 room)
{
    out->assign(room, 0);
    u32 n = room;
    u32 rc = XSlotObjectRead(app, id, out->data(), &n);
    if (rc == SLOT_ERR_OUTPUT_SMALL || rc == QV_ERR_BUFFER_TOO_SMALL) return CKR_DEVICE_MEMORY;
    if (rc) return rc;
    if (n > room) return CKR_DEVICE_MEMORY;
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

}  // namespace p11tok

namespace {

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
        AppendBool(rec, CKA_SIGN_RECOVER, use != 2);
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
    AppendBool(rec, CKA_VERIFY_RECOVER, use != 2);
    AppendText(rec, CKA_ID, id);
    AppendText(rec, CKA_LABEL, name);
    if (sm2) {
        AppendBool(rec, CKA_ENCRYPT, use != 3);
        AppendBool(rec, CKA_WRAP, use != 3);
        AppendText(rec, static_cast<u32>(v.attrSm2Curve), kSm2CurveName);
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

// The longest name of a file of the application (the Slot layer refuses
// a longer one).
constexpr u32 kFileNameMax = 32;

}  // namespace

namespace p11tok {

// "<container>Cert0" holds the certificate, "<container>CertA0" its stored
// record; a container named by a UUID has no such files, and none is
// looked for.
bool CertFileNames(const BlkSlotCntInfoTag& info, std::string* der, std::string* record)
{
    const std::string name = CntName(info);
    *der = name + "Cert0";
    *record = name + "CertA0";
    return !name.empty() && record->size() <= kFileNameMax;
}

// Any failure of the look but "no such file" (a refusal, an answer cut
// short, the link) is answered, and says nothing.
u32 CertFileBeside(u32 app, const BlkSlotCntInfoTag& info, bool* there)
{
    *there = false;
    std::string derName, recName;
    if (!CertFileNames(info, &derName, &recName)) return 0;
    u32 file = 0;
    const u32 rc = XSlotFileFindEx(app, derName.c_str(), &file);
    if (rc != 0 && NoSuchObject(rc) == SLOT_ERR_NOT_FOUND) return 0;
    *there = rc == 0;
    return rc;
}

u32 DeleteNamedFile(u32 app, const std::string& name)
{
    u32 file = 0;
    if (u32 rc = XSlotFileFindEx(app, name.c_str(), &file)) return rc;
    return XSlotFileDelete(app, file);
}

}  // namespace p11tok

namespace {

// Fields of the extended file attributes the Slot layer fills.
constexpr u32 kFileAttrSize = 36;
constexpr u32 kFileRightsAnyone = 0xFF;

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

// A key's or certificate's stored record; false (with *rc 0) where the half
// keeps none that tells anything: none at all, one the card no longer holds,
// or one a write cut short never finished.  The key or certificate is there
// all the same, and reads with the attributes its half gives it.
bool ReadKeyRecord(u32 app, u32 objLen, u32 id, P11Wiped* stored, u32* rc)
{
    *rc = 0;
    if (objLen == 0) return false;
    *rc = ReadStored(app, id, stored);
    if (NoSuchObject(*rc) == SLOT_ERR_NOT_FOUND) *rc = 0;
    else if (*rc == 0 && !P11RecordNeverFinished(stored->data(), stored->size())) return true;
    return false;
}

constexpr u32 kUsesKept = static_cast<u32>(kP11UsesKeptAttribute);

bool KeepsUses(const u8* record, size_t length)
{
    const u8* v = nullptr;
    u32 n = 0;
    return P11RecordFind(record, length, kUsesKept, &v, &n);
}

// A key's stored record as its object reads: with the uses the key was
// made with where the record says it keeps them (kP11UsesKeptAttribute,
// which is no attribute of the object); an older one, whose CKA_DECRYPT or
// CKA_ENCRYPT false says nothing of the template, reads what the key did
// all the same: it decrypted (encrypted).
void ReadKeptUses(std::vector<u8>* rec, u32 kind)
{
    if (KeepsUses(rec->data(), rec->size())) {
        P11RecordDrop(rec, kUsesKept);
        return;
    }
    const u8 yes = 1;
    P11RecordSet(rec, kind == kTypePriv ? CKA_DECRYPT : CKA_ENCRYPT, &yes, 1);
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
        P11Wiped stored;
        u32 rc = 0;
        if (ReadKeyRecord(app, half.certObjLen, certId, &stored, &rc)) {
            rec->assign(stored.begin(), stored.end());
            P11RecordAppend(rec, CKA_VALUE, der.data(), static_cast<u32>(der.size()));
            return 0;
        }
        if (rc) return rc;
        return BuildCertSet(keySpec, name, der, CKC_X_509, rec);
    }

    // The public half is present (bit 0), the private one usable (bit 1).
    if (!(half.flags & (kind == kTypePriv ? kCntHalfKeyUsable : kCntHalfKeyPresent))) return kKeyMissing;
    P11Wiped stored;
    u32 rc = 0;
    if (kind == kTypePriv && ReadKeyRecord(app, half.priObjLen, privId, &stored, &rc)) {
        // The private record carries its public values already.
        rec->assign(stored.begin(), stored.end());
        // The card never gives a private key's parts back: the key is
        // sensitive and unextractable, whatever an older record says (an
        // import once stored the defaults, CKA_SENSITIVE false).
        const u8 yes = 1, no = 0;
        P11RecordSet(rec, CKA_SENSITIVE, &yes, 1);
        P11RecordSet(rec, CKA_EXTRACTABLE, &no, 1);
        ReadKeptUses(rec, kind);
        return 0;
    }
    if (rc) return rc;
    P11KeyRecord key;
    if (u32 rc = XSlotCntReadPubKey2(cnt, keySpec, static_cast<BlkAsymKeyTag*>(&key))) return rc;
    u32 use = 1;
    if (u32 rc = P11KeyUseOfContainerKey(cnt, info, keySpec, &use)) return rc;
    if (kind == kTypePub && ReadKeyRecord(app, half.pubObjLen, pubId, &stored, &rc)) {
        rec->assign(stored.begin(), stored.end());
        ReadKeptUses(rec, kind);
        AppendPublicValues(rec, key);
        return 0;
    }
    if (rc) return rc;
    return BuildKeySet(kind, use, keySpec, name, key, rec);
}

// ---- writing ---------------------------------------------------------------------------------

bool Is6A80(u32 rc) { return (rc & 0xFFFF) == kSw6A80 && (rc >> 16) == 0xE061; }

}  // namespace

namespace p11tok {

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

// A token without room for a key's record (6A80) keeps the key without a
// record: its attributes are synthesised, which gives the id the
// container's name makes.  A client that chose its own id would lose its
// pairing that way: it is told the token has no room.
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

}  // namespace p11tok

namespace {

// What a journal keeps of a record a write replaces ("" for none).
std::string DigestOrNone(const std::vector<u8>& record)
{
    return record.empty() ? std::string() : P11RecordDigest(record.data(), record.size());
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
              bool* made, P11WriteJournal* j)
{
    *made = false;
    const auto hook = P11Hooks().pfnGetObjectContainer;
    if (!hook) return kP11HookMissing;
    if (hook == P11HookGetObjectContainer)
        return P11PlaceObject(t.app, cls, record, length, cnt, keySpec, made,
                              [&](const std::string& name, u32 spec) { return j->Half(name, spec, true); });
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
u32 EnvelopeForSignatureKey(u32 cnt, const P11KeyRecord& key, Envelope* env, bool* generated, P11WriteJournal* j)
{
    const bool sm2 = IsSm2(key);
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(cnt, &info)) return rc;
    if (info.sign.flags & kCntHalfKeyPresent) {
        const bool signSm2 = info.sign.keyType != 0;
        if (signSm2 != sm2) return CKR_KEY_TYPE_INCONSISTENT;
    } else {
        // The journal says the pair is the import's own before it is made,
        // and which pair it is once it is read.
        if (u32 rc = j->ImportPair(std::string())) return rc;
        const u32 alg = sm2 ? 2u : 1u, bits = sm2 ? 256u : 1024u, mode = 7u;
        if (u32 rc = XSlotCntGenKey(cnt, 2u, alg, bits, mode, static_cast<void*>(nullptr))) return rc;
        *generated = true;
    }
    P11KeyRecord wrapKey;
    if (u32 rc = XSlotCntReadPubKey2(cnt, 2u, static_cast<BlkAsymKeyTag*>(&wrapKey))) return rc;
    if (*generated)
        if (u32 rc = j->ImportPair(P11PublicValueOf(wrapKey))) return rc;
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

// The records an import leaves in its half: the private key's (without its
// private parts), and its public half's, described as the key is.
void ImportRecords(const u8* record, u32 length, P11Wiped* stored, std::vector<u8>* pubRecord)
{
    std::vector<u8> filtered = P11RecordFilter(record, length, 3);
    stored->assign(filtered.begin(), filtered.end());
    QvMemSafeClear(filtered.data(), static_cast<u32>(filtered.size()));
    P11RecordPublicHalf(stored->data(), static_cast<u32>(stored->size()), pubRecord);
}

// What an import has had the card do so far.
struct ImportSteps {
    bool generated = false;  // the container's signature pair made for the envelope
    bool imported = false;   // the key in its half
    bool pairGone = false;   // that pair taken again once the key was in
};

// The digests of the records a half kept before a write into it ("": none).
struct LeftDigests {
    std::string priv, pub;
};

// A private key into a container: wrapped as the token's model asks,
// confirmed by the user, imported, and the records of both its halves
// stored: the public half is described as the private key is (its label,
// its id), as a pair generated on the token is, not by the container's name.
u32 ImportWrapped(const TokenCtx& t, u32 cnt, u32 keySpec, const u8* record, u32 length, const LeftDigests& left,
                  ImportSteps* steps, P11WriteJournal* j)
{
    P11KeyRecord key;
    if (u32 rc = RecordToPrivateKey(record, length, &key)) return rc;
    if (t.model != 1 && t.model != 2) return CKR_FUNCTION_NOT_SUPPORTED;
    P11Wiped stored;
    std::vector<u8> pubRecord;
    ImportRecords(record, length, &stored, &pubRecord);
    // Before the first command in the half: the key the import brings (by
    // its public value) and the records it is to have.
    if (u32 rc = j->Import(P11PublicValueOf(key), left.priv, stored, left.pub, pubRecord)) return rc;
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
    // A signature pair made for the envelope served it alone: it goes
    // before the key is described, so that the import leaves the key and
    // nothing beside it.  The journal names that pair (its public value):
    // a cut from here on is finished without it.  One the key replaced (an
    // import into the signature half) is the key.
    if (steps->generated && keySpec != 2) {
        if (u32 rc = XSlotCntDelete(cnt, 2u | kCntDeleteKeyPair)) return rc;
        steps->pairGone = true;
    }
    u32 pubId = 0, privId = 0;
    if (u32 rc = XSlotObjectGetKeyPairId(cnt, keySpec, &pubId, &privId, static_cast<u32*>(nullptr))) return rc;
    if (u32 rc = WriteKeyRecord(t.app, kTypePriv, privId, stored)) return rc;
    // The halves are described together or not at all (the key then reads
    // as one the card holds without records, both halves under the
    // container's name, until the journal finishes them).
    if (u32 rc = WriteKeyRecord(t.app, kTypePub, pubId, pubRecord)) {
        XSlotObjectDelete(t.app, privId);
        return rc;
    }
    return 0;
}

// An import that fails after the card made the signature pair for its
// envelope takes that pair back (where it is still there), with the key
// imported beside it (whose records its writer deleted): nothing the call
// made stays listed under the template's label and id.  A signature pair
// that was there before stays.
u32 ImportPrivateKey(const TokenCtx& t, u32 cnt, u32 keySpec, const u8* record, u32 length, const LeftDigests& left,
                     P11WriteJournal* j)
{
    ImportSteps steps;
    const u32 rc = ImportWrapped(t, cnt, keySpec, record, length, left, &steps, j);
    if (rc && steps.generated) {
        if (steps.imported && keySpec != 2) XSlotCntDelete(cnt, keySpec | kCntDeleteKeyPair);
        if (!steps.pairGone) XSlotCntDelete(cnt, 2u | kCntDeleteKeyPair);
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

u32 CreateInHalf(const TokenCtx& t, CK_OBJECT_CLASS cls, const u8* record, u32 length, u32 cnt, u32 keySpec,
                 CK_OBJECT_HANDLE* out, P11WriteJournal* j);

// The object into the container and half the model chooses.  An object
// that is refused leaves no container this call made (the object's own
// steps have emptied it again), nor one made for an object placed by its
// key; a container that was there before stays.  The write's journal names
// the container before it is made, and what the half is to hold before the
// first command in it.
u32 CreateInContainer(const TokenCtx& t, CK_OBJECT_CLASS cls, const u8* record, u32 length, CK_OBJECT_HANDLE* out)
{
    P11WriteJournal j(t, cls == CKO_CERTIFICATE   ? P11WriteKind::kCertificate
                         : cls == CKO_PRIVATE_KEY ? P11WriteKind::kImport
                                                  : P11WriteKind::kKeyRecord);
    u32 cnt = 0, keySpec = 0;
    bool made = false;
    if (u32 rc = Container(t, cls, record, length, &cnt, &keySpec, &made, &j)) {
        // Named but refused by the card: no container was made.
        if (!j.HalfNamed() || P11SurelyRefused(rc)) j.Done();
        return rc;
    }
    const u32 rc = CreateInHalf(t, cls, record, length, cnt, keySpec, out, &j);
    if (rc && (made || P11RecordHasClientId(record, length))) DropEmptyContainer(t.app, cnt);
    // Refused before anything went to the half of a container that was
    // there: nothing to put right.
    if (rc == 0 || (!j.Declared() && !made)) j.Done();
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
// and its stored record are read first (the journal keeps the record's
// digest): when the new one or its record cannot be written after the old
// one was touched, both are put back, and the failure is reported.
u32 ReplaceCert(u32 app, u32 cnt, u32 keySpec, const BlkSlotCntInfoTag& info, u32 certId, const u8* der, u32 derLen,
                const std::vector<u8>& stored, P11WriteJournal* j)
{
    std::vector<u8> oldDer;
    if (u32 rc = ReadCert(cnt, keySpec, info, &oldDer)) return rc;
    P11Wiped oldRecord;
    if (KeyStatus(info, keySpec, kTypeCert) & 2)
        if (u32 rc = ReadStored(app, certId, &oldRecord)) return rc;
    if (u32 rc = j->Certificate(P11RecordDigest(der, derLen), DigestOrNone(oldRecord), stored)) return rc;
    bool emptied = false;
    u32 rc = WriteCertOver(cnt, keySpec, der, derLen, &emptied);
    if (rc != 0 && !emptied) return rc;  // the card refused it: the old one is as it was
    if (rc == 0) rc = WriteKeyRecord(app, kTypeCert, certId, stored);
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

// Whether the half's public record is the one an import derived from its
// private key's (P11RecordPublicHalf) and says nothing more; *digest gets
// the public record's.  A private record that cannot be read (no login) is
// answered.
u32 IsDerivedPublicRecord(u32 app, const BlkSlotCntInfoTag& info, u32 keySpec, u32 pubId, u32 privId, bool* derived,
                          std::string* digest)
{
    *derived = false;
    P11Wiped pub, priv;
    if (u32 rc = ReadStored(app, pubId, &pub)) return rc;
    *digest = P11RecordDigest(pub.data(), pub.size());
    if (!(KeyStatus(info, keySpec, kTypePriv) & 2)) return 0;
    if (u32 rc = ReadStored(app, privId, &priv)) return rc;
    std::vector<u8> fromPrivate;
    P11RecordPublicHalf(priv.data(), static_cast<u32>(priv.size()), &fromPrivate);
    *derived = fromPrivate.size() == pub.size() && std::equal(fromPrivate.begin(), fromPrivate.end(), pub.begin());
    return 0;
}

// Whether the half holds the key a private key's record describes, with
// the very records its import leaves.  A record that cannot be read (no
// login, a card error) is answered.
u32 HoldsImport(u32 app, u32 cnt, const BlkSlotCntInfoTag& info, u32 keySpec, u32 pubId, u32 privId, const u8* record,
                u32 length, bool* same)
{
    *same = false;
    if ((KeyStatus(info, keySpec, kTypePriv) & 2) == 0 || (KeyStatus(info, keySpec, kTypePub) & 2) == 0) return 0;
    const u32 key = CheckSamePublicKey(cnt, keySpec, record, length);
    if (key == CKR_TEMPLATE_INCONSISTENT) return 0;
    if (key) return key;
    P11Wiped stored, priv, pub;
    std::vector<u8> pubRecord;
    ImportRecords(record, length, &stored, &pubRecord);
    if (u32 rc = ReadStored(app, privId, &priv)) return rc;
    if (u32 rc = ReadStored(app, pubId, &pub)) return rc;
    *same = priv.size() == stored.size() && std::equal(stored.begin(), stored.end(), priv.begin()) &&
            pub.size() == pubRecord.size() && std::equal(pubRecord.begin(), pubRecord.end(), pub.begin());
    return 0;
}

// The digest of the record a half keeps of a kind ("" for none), which a
// write into the half replaces.
u32 LeftRecordDigest(u32 app, const BlkSlotCntInfoTag& info, u32 keySpec, u32 kind, u32 id, std::string* digest)
{
    digest->clear();
    if (!(KeyStatus(info, keySpec, kind) & 2)) return 0;
    P11Wiped left;
    if (u32 rc = ReadStored(app, id, &left)) return rc;
    *digest = P11RecordDigest(left.data(), left.size());
    return 0;
}

u32 CreateInHalf(const TokenCtx& t, CK_OBJECT_CLASS cls, const u8* record, u32 length, u32 cnt, u32 keySpec,
                 CK_OBJECT_HANDLE* out, P11WriteJournal* j)
{
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(cnt, &info)) return rc;
    // A container that was there is the journal's too.
    if (!j->HalfNamed())
        if (u32 rc = j->Half(CntName(info), keySpec, false)) return rc;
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
        if (certified || (KeyStatus(info, keySpec, kTypePub) & 1)) {
            bool isFor = false;
            if (u32 rc = P11CertIsForHalf(cnt, info, keySpec, record, length, &isFor)) return rc;
            if (!isFor) return CKR_FUNCTION_FAILED;
        }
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
            if (u32 rc = ReplaceCert(t.app, cnt, keySpec, info, certId, der, derLen, stored, j)) return rc;
            break;
        }
        // A record left without its certificate describes nothing, and the
        // new certificate's replaces it.
        std::string oldDigest;
        if (u32 rc = LeftRecordDigest(t.app, info, keySpec, kTypeCert, certId, &oldDigest)) return rc;
        if (u32 rc = j->Certificate(P11RecordDigest(der, derLen), oldDigest, stored)) return rc;
        if (u32 rc = XSlotCntWriteCert(cnt, keySpec, der, derLen)) return rc;
        if (u32 rc = WriteKeyRecord(t.app, kTypeCert, certId, stored)) {
            // Nothing is left of a certificate the call refuses.
            XSlotCntDelete(cnt, keySpec | kCntDeleteCert);
            return rc;
        }
        break;
    }
    case kTypePub: {
        if (!(KeyStatus(info, keySpec, kTypePub) & 1)) return CKR_TEMPLATE_INCONSISTENT;
        if (u32 rc = CheckSamePublicKey(cnt, keySpec, record, length)) return rc;
        // A key whose public half is described already takes no second
        // public key object.  The description an import derived from the
        // private key is no client's: a client that writes the key's public
        // half after its private key (as it must on a token that keeps none)
        // describes it in that one's place.
        std::string oldDigest;
        if (KeyStatus(info, keySpec, kTypePub) == 3) {
            bool derived = false;
            if (u32 rc = IsDerivedPublicRecord(t.app, info, keySpec, pubId, privId, &derived, &oldDigest)) return rc;
            if (!derived) return CKR_FUNCTION_FAILED;
        }
        const std::vector<u8> stored = P11RecordFilter(record, length, 2);
        P11KeyRecord key;
        if (u32 rc = XSlotCntReadPubKey2(cnt, keySpec, static_cast<BlkAsymKeyTag*>(&key))) return rc;
        if (u32 rc = j->KeyRecord(kTypePub, P11PublicValueOf(key), oldDigest, stored)) return rc;
        if (u32 rc = WriteKeyRecord(t.app, kTypePub, pubId, stored)) return rc;
        break;
    }
    case kTypePriv:
        if (KeyStatus(info, keySpec, kTypePriv) & 1) {
            // The import the half already holds whole (a retry of one whose
            // answer was lost with the token, and which the journal then
            // finished) is that key: it stands, and no second one is made.
            // Another key there stays, and the import is refused.
            bool same = false;
            if (u32 rc = HoldsImport(t.app, cnt, info, keySpec, pubId, privId, record, length, &same)) return rc;
            if (!same) return CKR_FUNCTION_FAILED;
            break;
        }
        // Records left without their key describe nothing, and the import's
        // own records replace them.
        {
            LeftDigests left;
            if (u32 rc = LeftRecordDigest(t.app, info, keySpec, kTypePriv, privId, &left.priv)) return rc;
            if (u32 rc = LeftRecordDigest(t.app, info, keySpec, kTypePub, pubId, &left.pub)) return rc;
            if (u32 rc = ImportPrivateKey(t, cnt, keySpec, record, length, left, j)) return rc;
        }
        break;
    default:
        return CKR_ARGUMENTS_BAD;
    }
    *out = MakeHandle(t.model, kind == kTypeCert ? certId : kind == kTypePub ? pubId : privId, kind);
    return 0;
}

// Makes a stored object of a Slot type holding the record, under *id where
// it is given, else under the id the card gives (which learnt hears before
// the record's bytes go, and may stop it); none stays of it where a command
// is refused, and *id is 0 where the card made none.  Here the Slot layer's "list full" means the card's region
// has no room for the object (FAT tokens): the caller learns the token is
// out of memory.
u32 MakeStored(const TokenCtx& t, u32 type, const u8* record, u32 length, u32* id,
               const std::function<u32(u32)>& learnt)
{
    auto noRoom = [](u32 rc) { return rc == SLOT_ERR_LIST_FULL ? static_cast<u32>(CKR_DEVICE_MEMORY) : rc; };
    const bool given = *id != 0;
    if (u32 rc = XSlotObjectCreate(t.app, type, length, id)) {
        *id = 0;
        return noRoom(rc);
    }
    u32 rc = given ? 0 : learnt(*id);
    if (rc == 0) rc = noRoom(XSlotObjectWrite(t.app, *id, record, length));
    if (rc != 0) XSlotObjectDelete(t.app, *id);
    return rc;
}

// A new stored object of a Slot type holding the record; none on failure.
// Its journal entry names it once the card gave its id: a making cut short
// leaves it whole or not at all.
u32 NewStoredObject(const TokenCtx& t, u32 type, const u8* record, u32 length, u32* id)
{
    P11WriteJournal j(t, P11WriteKind::kNewStored);
    if (u32 rc = j.NewStored(type, length)) return rc;
    *id = 0;
    const u32 rc = MakeStored(t, type, record, length, id, [&](u32 made) { return j.NewStoredId(made); });
    // A creation the card refused made nothing to look for.
    if (rc == 0 || (*id == 0 && P11SurelyRefused(rc))) j.Done();
    if (rc) *id = 0;
    return rc;
}

// A data object or secret key takes a new record under the id it has, so
// that every process's handle keeps naming it.  The new record is first
// written whole into the object's pending copy (P11PendingCopyOf), which
// reads as no object: a card that refuses it leaves the old object
// untouched, and once it is whole a write cut short is finished from it
// (p11_journal.h).  A card that will not take the new record under the id
// gets the old one back.  A copy found in the way, which a write cut short
// elsewhere left, is settled first.
u32 ReplaceStored(const TokenCtx& t, u32 id, u32 type, const u8* record, u32 length)
{
    if (t.model == 1) {
        bool priv = false;
        if (u32 rc = Model1Privacy(t, id, &type, &priv)) return rc;
    }
    const u32 copy = P11PendingCopyId(t, id);
    P11Wiped old;
    u32 rc = ReadStored(t.app, id, &old);
    // An object that a write cut short took down lives in its copy alone:
    // it is made again from it first.  A copy the card would not let be
    // read or made into the object says nothing of its absence: that
    // failure is the answer.
    const bool down =
        NoSuchObject(rc) == SLOT_ERR_NOT_FOUND || (rc == 0 && P11RecordNeverFinished(old.data(), old.size()));
    if (copy && down) {
        P11Settled settled;
        P11SettleCopy(t, type, id, &settled);
        if (settled.remade) rc = ReadStored(t.app, id, &old);
        else if (settled.rc) return settled.rc;
    }
    if (rc) return rc;
    if (P11RecordBroken(old.data(), old.size())) return kKeyMissing;
    const P11Wiped pending = P11PendingCopyOf(id, record, length);
    const u32 size = static_cast<u32>(pending.size());
    P11WriteJournal j(t, P11WriteKind::kReplace);
    if (u32 rc = j.Replace(type, id, copy, size)) return rc;
    auto makeCopy = [&](u32* made) {
        *made = copy;
        return MakeStored(t, type, pending.data(), size, made, [&](u32 given) { return j.ReplaceCopy(given); });
    };
    u32 made = 0;
    rc = makeCopy(&made);
    if (rc == QV_SW_EXISTS && copy) {
        P11Settled settled;
        P11SettleCopy(t, type, id, &settled);
        if (settled.done) rc = makeCopy(&made);
        else if (settled.rc) rc = settled.rc;
    }
    if (rc != 0) {
        if (made == 0 && P11SurelyRefused(rc)) j.Done();
        return rc;
    }
    rc = XSlotObjectDelete(t.app, id);
    if (rc == 0) rc = MakeStoredAt(t, id, type, record, length);
    if (rc != 0 && P11SurelyRefused(rc)) MakeStoredAt(t, id, type, old.data(), static_cast<u32>(old.size()));
    if (rc != 0) return rc;
    // The object holds its new record: a copy left behind is the journal's.
    if (XSlotObjectDelete(t.app, made) == 0) j.Done();
    return 0;
}

// Whether a container's halves hold anything besides the objects of one
// half (kinds: a bit 1 << kind for each): a key or certificate elsewhere.
// A record without the key or certificate it describes is nothing: it goes
// with the container.
bool HalvesHoldMore(const BlkSlotCntInfoTag& info, u32 keySpec, u32 kinds)
{
    for (u32 spec : {1u, 2u})
        for (u32 kind : {kTypeCert, kTypePub, kTypePriv})
            if ((KeyStatus(info, spec, kind) & 1) && !(spec == keySpec && ((kinds >> kind) & 1))) return true;
    return false;
}

// The same, or a certificate file beside it (which would be left where no
// listing finds it).  A look for the certificate file that says nothing is
// the answer (the container must stay while that cannot be told).
u32 HoldsMore(u32 app, const BlkSlotCntInfoTag& info, u32 keySpec, u32 kinds, bool* more)
{
    *more = true;
    if (HalvesHoldMore(info, keySpec, kinds)) return 0;
    return CertFileBeside(app, info, more);
}

}  // namespace

namespace p11tok {

u32 DropEmptyContainer(u32 app, u32 cnt)
{
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(cnt, &info)) return rc;
    bool more = true;
    if (u32 rc = HoldsMore(app, info, 0, 0, &more)) return rc;
    return more ? 0 : XSlotCntDelete(cnt, kP11CntDeleteAll);
}


// One listing, with room for the usual count so that no count query goes
// first; a token that stores more answers with the count it needs, and is
// asked again with that room (once more should another process add objects
// in between).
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

}  // namespace p11tok

namespace {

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

// ---- file objects: named files of the application as PKCS#11 objects ------------------------
// A handle is 0x90000000 | a random 24-bit id, kept per process with the
// token's media id, the application and the file.  The file is kept by its
// name, which a file object never changes: the token's file handles are
// made afresh when another process changes the files.

constexpr CK_OBJECT_HANDLE kFileObjectNibble = 9;
constexpr u32 kFileAttrReadRights = 40, kFileAttrWriteRights = 44;
constexpr u32 kFileRightsUser = 0x10;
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

bool P11RecordDrop(std::vector<u8>* record, u32 type)
{
    // The attributes of other types keep their order.  A record that does
    // not parse is left as it is, for its reader to refuse.
    std::vector<u8> out;
    out.reserve(record->size());
    const u8* r = record->data();
    size_t at = 0, was = 0;
    u32 t, n;
    const u8* v;
    for (; P11RecordNext(r, record->size(), &at, &t, &v, &n); was = at)
        if (t != type) out.insert(out.end(), r + was, r + at);
    if (at != record->size()) return false;
    if (!record->empty()) QvMemSafeClear(record->data(), static_cast<u32>(record->size()));
    record->swap(out);
    return true;
}

void P11RecordSet(std::vector<u8>* record, u32 type, const void* value, u32 length)
{
    if (P11RecordDrop(record, type)) P11RecordAppend(record, type, value, length);
}

std::vector<u8> P11RecordFilter(const u8* record, size_t length, u32 kind)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    std::vector<u8> out;
    size_t at = 0, was = 0;
    u32 t, n;
    const u8* value;
    for (; P11RecordNext(record, length, &at, &t, &value, &n); was = at) {
        bool drop = t == CKA_VALUE || (t >= CKA_PRIVATE_EXPONENT && t <= CKA_COEFFICIENT) || t == v.attrSm2Private ||
                    t == kUsesKept;
        if (kind == 2)
            drop = drop || t == CKA_MODULUS || t == CKA_PUBLIC_EXPONENT || t == v.attrSm2X || t == v.attrSm2Y;
        if (!drop) out.insert(out.end(), record + was, record + at);
    }
    // A key's record keeps the uses its template gave, and says so.
    if (kind == kTypePub || kind == kTypePriv) P11RecordAppend(&out, kUsesKept, nullptr, 0);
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
        u32 rc = ReadStored(app, id, &stored);
        // An object that a write cut short took down or left unfinished,
        // with its whole pending copy beside it, is the copy: made again
        // from it first where this program may write, as a listing or a
        // rewrite that meets the copy does, else read from it as it stands.
        // A program that holds its handle from before reads it either way.
        // A read of the copy the card refused says nothing of the object:
        // its failure is the answer, never that the handle names nothing.
        if (NoSuchObject(rc) == SLOT_ERR_NOT_FOUND || (rc == 0 && P11RecordBroken(stored.data(), stored.size()))) {
            TokenCtx at = t;
            at.app = app;
            at.mayWrite = ProgramMayWrite(slot);
            const u32 got = P11ObjectFromCopy(at, type, id, &stored);
            if (NoSuchObject(got) != SLOT_ERR_NOT_FOUND) rc = got;
        }
        if (rc) return rc;
        // What a write cut short left (a record never finished, a pending
        // copy) is no object.
        if (P11RecordBroken(stored.data(), stored.size())) return kKeyMissing;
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

// A stored record's booleans as every reader takes them (the uses an
// operation checks among them): CK_TRUE where the first byte is not
// CK_FALSE, else CK_FALSE, in one byte.  An earlier version kept a
// template's boolean at the length it came in (01 00, 02, FF): read as it
// stands, it would answer a client's one-byte buffer with
// CKR_BUFFER_TOO_SMALL and match no search for CK_TRUE, while the key does
// what it reads.
void OneByteBooleans(std::vector<u8>* record)
{
    auto oneByte = [](u32 type, u32 n, const u8* v) {
        return !P11AttrTypeIsBool(type) || (n == 1 && (v[0] == CK_FALSE || v[0] == CK_TRUE));
    };
    size_t at = 0;
    u32 type, n;
    const u8* v;
    bool all = true;
    while (all && P11RecordNext(record->data(), record->size(), &at, &type, &v, &n)) all = oneByte(type, n, v);
    if (all) return;
    std::vector<u8> out;
    out.reserve(record->size());
    for (at = 0; P11RecordNext(record->data(), record->size(), &at, &type, &v, &n);) {
        if (oneByte(type, n, v)) {
            P11RecordAppend(&out, type, v, n);
            continue;
        }
        const u8 b = n > 0 && v[0] != CK_FALSE ? CK_TRUE : CK_FALSE;
        P11RecordAppend(&out, type, &b, 1);
    }
    // Whatever follows the last whole attribute stays, for the reader to
    // refuse as it would have.
    out.insert(out.end(), record->begin() + static_cast<std::ptrdiff_t>(at), record->end());
    QvMemSafeClear(record->data(), static_cast<u32>(record->size()));
    record->swap(out);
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
    if (rc != 0) return rc;
    OneByteBooleans(record);
    cache.KeepRecord(handle, *record);
    return 0;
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
    P11RecoverCutShort(t);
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
// holds the new record and what it describes, which the next use finishes
// should the write be cut short between the old record's going and the new
// one's last byte; a card that refuses the new record gets the old one back.
u32 RewriteKeyRecord(const TokenCtx& t, u32 app, const BlkSlotCntInfoTag& info, u32 keySpec, u32 kind, u32 id,
                     const std::string& describes, const std::vector<u8>& old, const std::vector<u8>& record)
{
    TokenCtx at = t;
    at.app = app;
    P11WriteJournal j(at, P11WriteKind::kKeyRecord);
    // An application of the object's own is named by the journal only where
    // it is the provider's: another is written as before, unjournalled.
    if (app == t.app) {
        if (u32 rc = j.Half(CntName(info), keySpec, false)) return rc;
        if (u32 rc = j.KeyRecord(kind, describes, DigestOrNone(old), record)) return rc;
    }
    const u32 rc = WriteKeyRecord(app, kind, id, record);
    if (rc != 0 && P11SurelyRefused(rc) && !old.empty()) WriteKeyRecord(app, kind, id, old);
    if (rc == 0 || P11SurelyRefused(rc) || app != t.app) j.Done();
    return rc;
}

u32 UpdateObject(u32 slot, CK_OBJECT_HANDLE handle, const u8* record, u32 length)
{
    TokenCtx t;
    if (u32 rc = OpenToken(slot, &t)) return rc;
    P11RecoverCutShort(t);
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
    // What the record describes: the certificate (the record carries it, as
    // read from the card) or the key.
    std::string describes;
    const u8* der = nullptr;
    u32 derLen = 0;
    if (type == kTypeCert && P11RecordFind(record, length, CKA_VALUE, &der, &derLen)) {
        describes = P11RecordDigest(der, derLen);
    } else if (type == kTypeCert) {
        std::vector<u8> cert;
        if (u32 rc = ReadCert(cnt, keySpec, info, &cert)) return rc;
        describes = P11RecordDigest(cert.data(), cert.size());
    } else {
        P11KeyRecord key;
        if (u32 rc = XSlotCntReadPubKey2(cnt, keySpec, static_cast<BlkAsymKeyTag*>(&key))) return rc;
        describes = P11PublicValueOf(key);
    }
    // The old record, for a card that refuses the new one: as the caller
    // read it just before (this process's cache keeps it), else from the card.
    const u32 objectId = type == kTypeCert ? certId : type == kTypePub ? pubId : privId;
    P11Wiped old;
    if (KeyStatus(info, keySpec, type) & 2) {
        P11TokenCacheView cache(slot);
        std::vector<u8> full;
        if (cache.Record(handle, &full)) {
            std::vector<u8> filtered = P11RecordFilter(full.data(), full.size(), type);
            old.assign(filtered.begin(), filtered.end());
            QvMemSafeClear(filtered.data(), static_cast<u32>(filtered.size()));
            QvMemSafeClear(full.data(), static_cast<u32>(full.size()));
        } else if (u32 rc = ReadStored(app, objectId, &old)) {
            return rc;
        }
    }
    return RewriteKeyRecord(t, app, info, keySpec, type, objectId, describes, old, stored);
}

u32 DestroyObject(u32 slot, CK_OBJECT_HANDLE handle)
{
    TokenCtx t;
    if (u32 rc = OpenToken(slot, &t)) return rc;
    P11RecoverCutShort(t);
    if (IsFileObjectHandle(handle)) return DestroyFileObject(t, handle);
    u32 id = 0, type = 0, app = 0;
    if (u32 rc = ParseHandle(t, handle, &id, &type, &app)) return rc;
    if ((type & 0xF) == kTypeData || (type & 0xF) == kTypeSecret) {
        // Its pending copy goes first: a copy left beside an object that is
        // gone would make it again.  An object that lived in its copy alone
        // (a write cut short had taken it down) goes with the copy.
        bool copyGone = false;
        if (const u32 copy = P11PendingCopyId(t, id)) {
            const u32 rc = XSlotObjectDelete(app, copy);
            if (rc != 0 && NoSuchObject(rc) != SLOT_ERR_NOT_FOUND) return rc;
            copyGone = rc == 0;
        }
        const u32 rc = XSlotObjectDelete(app, id);
        return copyGone && NoSuchObject(rc) == SLOT_ERR_NOT_FOUND ? 0 : rc;
    }
    u32 keySpec = 0, cnt = 0;
    if (u32 rc = ResolveKey(t, handle, &keySpec, &cnt, &app)) return rc;
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(cnt, &info)) return rc;
    if (type == kTypeCert && keySpec == 0) {
        // A certificate file and its record file, then the container where
        // its halves hold nothing: told from the information read above,
        // before anything goes, so that no look after the files went can
        // leave an empty container that nothing would take later.  The
        // container's deletion is answered like the files'.
        std::string derName, recName;
        if (!CertFileNames(info, &derName, &recName)) return CKR_BUFFER_TOO_SMALL;
        const bool more = HalvesHoldMore(info, 0, 0);
        // Declared before the first file goes: once the certificate's file
        // is gone, what the destruction was to take with it (the record's
        // file, the container) is taken by whoever finds the entry, this
        // call first, should a deletion fail or be cut short.
        // The entry names the certificate's application, the provider's or
        // another one its handle reached: the container of that name there
        // is the one put right.
        TokenCtx at = t;
        if (app != t.app) {
            at.app = app;
            if (u32 rc = P11TokenAppName(app, &at.appName)) return rc;
        }
        P11WriteJournal j(at, P11WriteKind::kCertFiles);
        if (u32 rc = j.Half(CntName(info), 0, !more)) return rc;
        if (u32 rc = DeleteNamedFile(app, derName)) {
            if (P11SurelyRefused(rc)) j.Done();
            return rc;
        }
        if (u32 rc = DeleteNamedFile(app, recName)) return rc;
        if (!more)
            if (u32 rc = XSlotCntDelete(cnt, kP11CntDeleteAll)) return rc;
        j.Done();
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
    bool more = true;
    if (u32 rc = HoldsMore(app, info, keySpec, (1u << type) | (pair ? 1u << kTypePub : 0u), &more)) return rc;
    if (!more) return XSlotCntDelete(cnt, kP11CntDeleteAll);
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
    const bool listKept = cache.Containers(&cnts);
    if (!listKept)
        if (u32 rc = P11TokenListContainers(t.app, &cnts)) return rc;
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
        // A certificate kept in files beside the container.  A look that
        // says nothing is the listing's answer (a list without the
        // certificate would say the token holds less than it does).
        if (t.model != 2 || !pub) continue;
        bool there = false;
        if (u32 rc = CertFileBeside(t.app, info, &there)) return rc;
        if (!there) continue;
        u32 certId = 0;
        if (u32 rc = XSlotObjectGetKeyPairId(cnts[i], 0u, static_cast<u32*>(nullptr), static_cast<u32*>(nullptr),
                                             &certId))
            return rc;
        if (certId != 0) certFiles.push_back(MakeHandle(t.model, certId, kTypeCert));
    }
    handles->insert(handles->end(), certFiles.begin(), certFiles.end());
    // Kept once every container of it was read: a list that could not be
    // used is read again by the next search.
    if (!listKept) cache.KeepContainers(cnts);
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
    // With the pending copies that writes cut short left (here or on the
    // token's way elsewhere): they are put right first, and the objects
    // listed again.  An object that stands in its whole copy alone (this
    // program may not write it back, or the card would not take it) is
    // listed all the same, under its own id: its handle reads it from the
    // copy, and names it still once a writer has made it again.
    if (u32 rc = ListStoredIds(t.app, list | kSlotObjectListCopies, &listed)) return rc;
    bool changed = false;
    std::vector<u32> standing;
    if (u32 rc = P11SettleCopies(t, listed, &changed, &standing)) return rc;
    if (changed)
        if (u32 rc = ListStoredIds(t.app, list, &listed)) return rc;
    for (u32 id : standing)
        if (std::find(listed.begin(), listed.end(), id) == listed.end()) listed.push_back(id);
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
        t.mayWrite = ProgramMayWrite(slot);
        P11RecoverCutShort(t);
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

void P11RecordPublicHalf(const u8* priv, u32 privLen, std::vector<u8>* pub)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    pub->clear();
    P11RecordAppendU32(pub, CKA_CLASS, CKO_PUBLIC_KEY);
    u32 keyType = 0;
    if (RecordU32(priv, privLen, CKA_KEY_TYPE, &keyType)) P11RecordAppendU32(pub, CKA_KEY_TYPE, keyType);
    AppendBool(pub, CKA_TOKEN, true);
    AppendBool(pub, CKA_PRIVATE, false);
    const u32 shared[] = {CKA_ID, CKA_LABEL, CKA_SUBJECT, CKA_START_DATE, CKA_END_DATE, CKA_MODIFIABLE, CKA_LOCAL};
    for (u32 type : shared) {
        const u8* value = nullptr;
        u32 n = 0;
        if (P11RecordFind(priv, privLen, type, &value, &n)) P11RecordAppend(pub, type, value, n);
    }
    const struct {
        u32 priv, pub;
    } uses[] = {{CKA_DECRYPT, CKA_ENCRYPT}, {CKA_SIGN, CKA_VERIFY}, {CKA_SIGN_RECOVER, CKA_VERIFY_RECOVER},
                {CKA_UNWRAP, CKA_WRAP}};
    for (const auto& use : uses) AppendBool(pub, use.pub, RecordBool(priv, privLen, use.priv));
    if (KeepsUses(priv, privLen)) P11RecordAppend(pub, kUsesKept, nullptr, 0);
    if (keyType != v.keySm2) return;
    // A private key's template rarely names the curve: the one curve there is.
    const u8* curve = nullptr;
    u32 n = 0;
    if (P11RecordFind(priv, privLen, static_cast<u32>(v.attrSm2Curve), &curve, &n)) {
        P11RecordAppend(pub, static_cast<u32>(v.attrSm2Curve), curve, n);
    } else {
        P11RecordAppend(pub, static_cast<u32>(v.attrSm2Curve), kSm2CurveName, sizeof kSm2CurveName - 1);
    }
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
