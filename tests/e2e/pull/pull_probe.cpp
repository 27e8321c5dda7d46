// pull_probe: the programs of the pulled-write tests.
//
//   pull_probe setup KIND PIN ARG
//       makes on the token what the write of KIND starts from (a data
//       object, a key pair, a certificate, a file ...) and prints "done".
//   pull_probe write KIND PIN ARG
//       starts the library as a client does (PKCS#11, or SKF for the kinds
//       named skf-*), logs in, finds what the write needs, prints "ready"
//       and waits for a line; then makes the one writing call of KIND,
//       prints "rc HEX" and waits for another line before it ends (so that
//       it is still loaded while another process looks at the token).
//   pull_probe later ACTION PIN [keys|data] [held] [rsa] [dir=ARG]
//       another home's later write to the data objects of the writes (or
//       to the private keys, or through SKF to the containers' signature
//       halves), by a program loaded before the write with "held" (see
//       Later).
//   pull_probe reader PIN user|user-ro|public [held]
//       a program with the user logged in on a read-write session (or on a
//       read-only one), or with a read-write session alone; held: loaded
//       before a write, it finds the data objects of the writes first.  Prints "found N" (0 where it
//       did not look) and "ready"; then
//       makes one call for each line it reads and prints one line of it:
//       "open" a session again (and the login): "open RC"; "read" the first
//       object found by its handle: "read RC DIGEST" of its value; "write"
//       a newer value by that handle: "write RC DIGEST DIGEST" of the value
//       written and of the value read back; "search" the data objects of
//       the writes: "search RC DIGEST..." of their values; "private" the
//       private data objects: "private RC DIGEST...".  "end" ends it.
//   pull_probe look PIN NEWPIN [objects]
//       a fresh process's view of the token: logs in with PIN (else with
//       NEWPIN), prints "pin 1" or "pin 2", the token's label, every
//       PKCS#11 object, every container and every file of the application
//       as SKF shows them (with "objects": the PKCS#11 objects alone), each
//       as one line, then "end".
//
// ARG is a directory of the test's with the certificates and keys it made
// ("cert1.der" and "cert2.der": two certificates of one key; "rsa1024.pem"
// and "rsa2048.pem": RSA private keys).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_hooks.h"
#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "common/QvScopedOverride.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "skf/SkfExports.h"
#include "tests/e2e/pull/skf_start.h"
#include "slot/QvProductCfg.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/p11_template.h"

namespace {

using p11test::Bytes;
using p11test::Tmpl;

// The names the writes use.
constexpr char kData[] = "D", kKey[] = "K", kKeyId[] = "K#1", kCert[] = "C", kCertId[] = "C#1", kImported[] = "I",
               kImportedId[] = "I#1", kImportedRsa[] = "K3", kExchange[] = "X", kExchangeId[] = "X#2", kFile[] = "F",
               kSkfContainer[] = "S", kNewContainer[] = "N";
constexpr ULONG kFileSize = 5000;
constexpr ULONG kSgdSm2_1 = 0x00020100, kSgdSm4Ecb = 0x00000401;
constexpr ULONG kSkfUser = 1;  // the user PIN of an SKF application

const BlkP11VendorNumbersTag& Vendor() { return gs_blkP11VendorNumbers; }

Bytes Pattern(size_t n, u8 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
    return b;
}

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Hex(const Bytes& b, size_t keep = SIZE_MAX)
{
    if (b.empty()) return "-";
    return testhex::ToHex(b.data(), std::min(keep, b.size()));
}

std::string Digest(const Bytes& b)
{
    u8 d[64];
    const u32 n = QvHashData(QV_HASH_SHA256, b.data(), static_cast<u32>(b.size()), d);
    return testhex::ToHex(d, std::min<u32>(n, 8));
}

// ---- PKCS#11 -----------------------------------------------------------------------------------

CK_SLOT_ID g_slot = 0;
CK_SESSION_HANDLE g_session = 0;

// A session of the first token listed (waiting for the bus to show one),
// read-write unless said, logged in (or not, without a PIN).
CK_RV OpenP11(const std::string& pin, CK_USER_TYPE user = CKU_USER, bool readOnly = false)
{
    g_slot = 0;
    for (int i = 0; i < 100 && !g_slot; ++i) {
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        if (C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0) g_slot = ids[0];
        else usleep(100000);
    }
    if (!g_slot) return CKR_TOKEN_NOT_PRESENT;
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (readOnly ? 0 : CKF_RW_SESSION);
    if (CK_RV rv = C_OpenSession(g_slot, flags, nullptr, nullptr, &g_session)) return rv;
    if (pin.empty()) return CKR_OK;
    return C_Login(g_session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
}

CK_RV StartP11(const std::string& pin, CK_USER_TYPE user = CKU_USER)
{
    if (CK_RV rv = C_Initialize(nullptr)) return rv;
    return OpenP11(pin, user);
}

std::vector<CK_OBJECT_HANDLE> Find(Tmpl t)
{
    auto v = t.Get();
    return p11test::FindAll(g_session, v.data(), v.size());
}

// The one object of a class and label; 0 when there is not exactly one.
CK_OBJECT_HANDLE One(CK_OBJECT_CLASS cls, const std::string& label)
{
    const auto found = Find(std::move(Tmpl().Ulong(CKA_CLASS, cls).Text(CKA_LABEL, label)));
    return found.size() == 1 ? found[0] : 0;
}

Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (C_GetAttributeValue(g_session, h, &a, 1) != CKR_OK || a.ulValueLen > 0x10000) return Bytes();
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    if (C_GetAttributeValue(g_session, h, &a, 1) != CKR_OK) return Bytes();
    out.resize(a.ulValueLen);
    return out;
}

CK_RV CreateObject(Tmpl t, CK_OBJECT_HANDLE* h = nullptr)
{
    auto v = t.Get();
    CK_OBJECT_HANDLE got = 0;
    const CK_RV rv = C_CreateObject(g_session, v.data(), v.size(), &got);
    if (h) *h = got;
    return rv;
}

Tmpl DataObject(const std::string& label, const Bytes& value, bool priv = false)
{
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, priv).Text(CKA_LABEL, label);
    t.Text(CKA_APPLICATION, "pull").Data(CKA_VALUE, value);
    return t;
}

CK_RV GenerateSm2(const std::string& label, const std::string& id)
{
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, 1},
                                     {CKA_VERIFY, &yes, 1},
                                     {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                     {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    std::vector<CK_ATTRIBUTE> priv = {{CKA_TOKEN, &yes, 1},
                                      {CKA_SIGN, &yes, 1},
                                      {CKA_PRIVATE, &yes, 1},
                                      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                      {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    CK_MECHANISM m{Vendor().sm2KeyPairGen, nullptr, 0};
    CK_OBJECT_HANDLE hp = 0, hv = 0;
    return C_GenerateKeyPair(g_session, &m, pub.data(), pub.size(), priv.data(), priv.size(), &hp, &hv);
}

// One DER item at *at (short or long form lengths): its whole bytes, *at
// past it; empty when it does not fit.
Bytes DerItem(const Bytes& der, size_t* at)
{
    const size_t start = *at;
    if (start + 2 > der.size()) return Bytes();
    size_t len = der[start + 1], head = 2;
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        if (n == 0 || n > 3 || start + 2 + n > der.size()) return Bytes();
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | der[start + 2 + i];
        head += n;
    }
    if (start + head + len > der.size()) return Bytes();
    *at = start + head + len;
    return Bytes(der.begin() + static_cast<long>(start), der.begin() + static_cast<long>(*at));
}

// The subject name of a certificate: the sixth item of its
// tbsCertificate (after the version, serial, algorithm, issuer, validity).
Bytes Subject(const Bytes& der)
{
    size_t at = 0;
    const Bytes cert = DerItem(der, &at);
    size_t in = 0;
    // Into the certificate and its tbsCertificate: past two headers.
    auto enter = [](const Bytes& item, size_t* pos) {
        *pos = (item.size() > 1 && (item[1] & 0x80)) ? 2 + (item[1] & 0x7F) : 2;
    };
    enter(cert, &in);
    const Bytes tbs = DerItem(cert, &in);
    size_t pos = 0;
    enter(tbs, &pos);
    Bytes item;
    for (int i = 0; i < 6; ++i) item = DerItem(tbs, &pos);
    return item;
}

Tmpl Certificate(const Bytes& der, const std::string& label, const std::string& id)
{
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
    t.Text(CKA_LABEL, label).Text(CKA_ID, id).Data(CKA_SUBJECT, Subject(der)).Data(CKA_VALUE, der);
    return t;
}

// An SM2 key of the probe's own, the same in every run: d, then X and Y.
void ImportedKey(Bytes* d, Bytes* x, Bytes* y)
{
    d->assign(32, 0);
    static const char kSeed[] = "the key the pulled import brings";
    QvHashData(QV_HASH_SHA256, kSeed, sizeof kSeed - 1, d->data());
    x->assign(32, 0);
    y->assign(32, 0);
    QvSm2ExportPubKey(d->data(), x->data(), y->data());
}

// ---- SKF ---------------------------------------------------------------------------------------

DEVHANDLE g_dev = nullptr;
HAPPLICATION g_app = nullptr;

ULONG StartSkf(const std::string& pin) { return pullprobe::StartSkf(pin, &g_dev, &g_app); }

ULONG Container(const char* name, HCONTAINER* cnt) { return SKF_OpenContainer(g_app, const_cast<char*>(name), cnt); }

// An envelope that brings the probe's key to a container whose signature
// pair's public key is given.
Bytes Envelope(const ECCPUBLICKEYBLOB& signPub)
{
    Bytes d, x, y;
    ImportedKey(&d, &x, &y);
    const Bytes session = Pattern(16, 0x5A);
    Bytes wrapped(16 + QV_SM2_CIPHER_OVERHEAD);
    u32 n = static_cast<u32>(wrapped.size());
    QvSm2EncWithMode(signPub.XCoordinate + 32, signPub.YCoordinate + 32, session.data(), 16, wrapped.data(), &n,
                     QV_SM2_C1C3C2);
    Bytes encD(32);
    u32 m = 32;
    QvSymmEncEcb(QV_SYMM_SM4, session.data(), d.data(), 32, encD.data(), &m);
    Bytes env(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher) + 16, 0);
    auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
    e->Version = 1;
    e->ulSymmAlgID = kSgdSm4Ecb;
    e->ulBits = 256;
    memcpy(e->cbEncryptedPriKey + 32, encD.data(), 32);
    e->PubKey.BitLen = 256;
    memcpy(e->PubKey.XCoordinate + 32, x.data(), 32);
    memcpy(e->PubKey.YCoordinate + 32, y.data(), 32);
    ECCCIPHERBLOB* c = &e->ECCCipherBlob;
    memcpy(c->XCoordinate + 32, wrapped.data(), 32);
    memcpy(c->YCoordinate + 32, wrapped.data() + 32, 32);
    memcpy(c->HASH, wrapped.data() + 64, 32);
    const ULONG len = 16;
    memcpy(&c->CipherLen, &len, 4);
    memcpy(env.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher),
           wrapped.data() + 96, 16);
    return env;
}

// ---- the writes --------------------------------------------------------------------------------

struct Ctx {
    std::string pin, dir;
    // What the write found before it was asked to go.
    CK_OBJECT_HANDLE object = 0;
    HCONTAINER cnt = nullptr;
    Bytes blob;
};

struct Kind {
    const char* name;
    bool skf;  // through SKF; else PKCS#11, logged in as the user (the SO for init-pin)
    // Before: makes the state the write starts from (0: done).
    unsigned long (*setup)(Ctx&);
    // Finds what the write needs (0: found).
    unsigned long (*prepare)(Ctx&);
    unsigned long (*write)(Ctx&);
};

unsigned long None(Ctx&) { return 0; }

// The object the writes of a data object start from fits one card command;
// a new one of 3000 bytes takes two.
unsigned long MakeData(Ctx&) { return CreateObject(DataObject(kData, Pattern(1000, 1))); }
unsigned long MakePrivateData(Ctx&) { return CreateObject(DataObject(kData, Pattern(1000, 1), true)); }
unsigned long FindData(Ctx& c) { return (c.object = One(CKO_DATA, kData)) ? 0 : 1; }
unsigned long MakeKey(Ctx&) { return GenerateSm2(kKey, kKeyId); }
unsigned long FindPublicKey(Ctx& c) { return (c.object = One(CKO_PUBLIC_KEY, kKey)) ? 0 : 1; }
unsigned long FindPrivateKey(Ctx& c) { return (c.object = One(CKO_PRIVATE_KEY, kKey)) ? 0 : 1; }
unsigned long MakeCert(Ctx& c) { return CreateObject(Certificate(ReadBytes(c.dir + "/cert1.der"), kCert, kCertId)); }
unsigned long FindCert(Ctx& c) { return (c.object = One(CKO_CERTIFICATE, kCert)) ? 0 : 1; }

unsigned long SetAttr(Ctx& c, CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    CK_ATTRIBUTE a{type, const_cast<u8*>(value.data()), value.size()};
    return C_SetAttributeValue(g_session, c.object, &a, 1);
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

unsigned long ImportKey(Ctx&)
{
    Bytes d, x, y;
    ImportedKey(&d, &x, &y);
    const BlkP11VendorNumbersTag& v = Vendor();
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, v.keySm2).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
    t.Bool(CKA_SIGN, true).Text(CKA_LABEL, kImported).Text(CKA_ID, kImportedId);
    t.Data(v.attrSm2X, x).Data(v.attrSm2Y, y).Data(v.attrSm2Private, d);
    return CreateObject(std::move(t));
}

// The same SM2 key imported as an exchange key ("X#2": the exchange half of
// the container "X"): the card makes a signature pair for its envelope,
// which goes again once the key is in.
unsigned long ImportExchangeKey(Ctx&)
{
    Bytes d, x, y;
    ImportedKey(&d, &x, &y);
    const BlkP11VendorNumbersTag& v = Vendor();
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, v.keySm2).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
    t.Bool(CKA_DECRYPT, true).Text(CKA_LABEL, kExchange).Text(CKA_ID, kExchangeId);
    t.Data(v.attrSm2X, x).Data(v.attrSm2Y, y).Data(v.attrSm2Private, d);
    return CreateObject(std::move(t));
}

// A product's hook that keeps certificates in the files beside their
// container (key specification 0: "<container>Cert0" and its record
// "<container>CertA0"); the default hook never names it.
u32 CertFilesHook(u32 slot, u32 app, CK_OBJECT_CLASS cls, const u8* rec, u32 len, u32* cnt, u32* spec)
{
    const u32 rc = P11HookGetObjectContainer(slot, app, cls, rec, len, cnt, spec);
    if (rc == 0 && cls == CKO_CERTIFICATE) *spec = 0;
    return rc;
}

// A certificate in the files beside the container its label names ("C"),
// which holds nothing else, or (beside a key) the key pair "C" too.
unsigned long MakeCertFiles(Ctx& c)
{
    ScopedPatch<P11HooksInstall> hooks(P11Hooks(),
                                       [](BlkP11ModelHooksTag& h) { h.pfnGetObjectContainer = CertFilesHook; });
    return CreateObject(Certificate(ReadBytes(c.dir + "/cert1.der"), kCert, kCertId));
}
unsigned long MakeKeyAndCertFiles(Ctx& c)
{
    if (unsigned long rc = GenerateSm2(kCert, kCertId)) return rc;
    return MakeCertFiles(c);
}

// An RSA private key the test made with openssl ("rsa1024.pem",
// "rsa2048.pem" in ARG) imported as pkcs11-tool --write-object --type privkey
// --id 03 --label K3 does: an id of the client's own, so the key is placed
// by itself, in a container of a fresh name.
unsigned long ImportRsa(Ctx& c, int bits)
{
    std::vector<Bytes> parts;
    if (!openssltest::RsaPrivateParts(c.dir + "/rsa" + std::to_string(bits) + ".pem", &parts)) return 1;
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
    t.Text(CKA_LABEL, kImportedRsa).Data(CKA_ID, Bytes{0x03}).RsaParts(parts);
    return CreateObject(std::move(t));
}

// What a token in use holds beside an import: a key pair, a data object (a
// file of the card) and another container (a certificate's).
unsigned long MakeKeyFileAndContainer(Ctx& c)
{
    if (unsigned long rc = MakeKey(c)) return rc;
    if (unsigned long rc = MakeData(c)) return rc;
    return MakeCert(c);
}

unsigned long CopyData(Ctx& c)
{
    CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>("Copy"), 4};
    CK_OBJECT_HANDLE h = 0;
    return C_CopyObject(g_session, c.object, &a, 1, &h);
}

// The SO gives the user the PIN followed by "9".
unsigned long InitPin(Ctx& c)
{
    const std::string next = c.pin + "9";
    return C_InitPIN(g_session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(next.data())), next.size());
}

unsigned long SetPin(Ctx& c)
{
    const std::string next = c.pin + "9";
    return C_SetPIN(g_session, reinterpret_cast<CK_UTF8CHAR_PTR>(&c.pin[0]), c.pin.size(),
                    reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(next.data())), next.size());
}

// SKF: a container with a signature pair, a file of the application.
unsigned long SkfMakeContainer(Ctx&)
{
    HCONTAINER cnt = nullptr;
    if (ULONG rc = SKF_CreateContainer(g_app, const_cast<char*>(kSkfContainer), &cnt)) return rc;
    ECCPUBLICKEYBLOB pub{};
    return SKF_GenECCKeyPair(cnt, kSgdSm2_1, &pub);
}
unsigned long SkfFindContainer(Ctx& c)
{
    if (ULONG rc = Container(kSkfContainer, &c.cnt)) return rc;
    ECCPUBLICKEYBLOB pub{};
    ULONG n = sizeof pub;
    if (ULONG rc = SKF_ExportPublicKey(c.cnt, TRUE, reinterpret_cast<BYTE*>(&pub), &n)) return rc;
    c.blob = Envelope(pub);
    return 0;
}
unsigned long SkfMakeFile(Ctx&)
{
    if (ULONG rc = SKF_CreateFile(g_app, const_cast<char*>(kFile), kFileSize, 0xFF, 0xFF)) return rc;
    Bytes b = Pattern(kFileSize, 3);
    return SKF_WriteFile(g_app, const_cast<char*>(kFile), 0, b.data(), kFileSize);
}
unsigned long SkfWriteFile(Ctx&)
{
    Bytes b = Pattern(kFileSize, 4);
    return SKF_WriteFile(g_app, const_cast<char*>(kFile), 0, b.data(), kFileSize);
}
unsigned long SkfImportCert(Ctx& c)
{
    Bytes der = ReadBytes(c.dir + "/cert1.der");
    return SKF_ImportCertificate(c.cnt, TRUE, der.data(), static_cast<ULONG>(der.size()));
}
unsigned long SkfImportKey(Ctx& c)
{
    return SKF_ImportECCKeyPair(c.cnt, reinterpret_cast<ENVELOPEDKEYBLOB*>(c.blob.data()));
}
unsigned long SkfCreateContainer(Ctx&)
{
    HCONTAINER cnt = nullptr;
    return SKF_CreateContainer(g_app, const_cast<char*>(kNewContainer), &cnt);
}
unsigned long SkfDeleteContainer(Ctx&) { return SKF_DeleteContainer(g_app, const_cast<char*>(kSkfContainer)); }
unsigned long SkfChangePin(Ctx& c)
{
    const std::string next = c.pin + "9";
    ULONG retry = 0;
    return SKF_ChangePIN(g_app, kSkfUser, &c.pin[0], const_cast<char*>(next.c_str()), &retry);
}
unsigned long SkfSetLabel(Ctx&) { return SKF_SetLabel(g_dev, const_cast<char*>("pulled label")); }

const Kind kKinds[] = {
    {"create-data", false, None, None, [](Ctx&) { return CreateObject(DataObject(kData, Pattern(3000, 1))); }},
    // A second object whose record is as long as the first one's.
    {"create-data-again", false, [](Ctx&) { return CreateObject(DataObject(kData, Pattern(3000, 1))); }, None,
     [](Ctx&) { return CreateObject(DataObject(kData, Pattern(3000, 2))); }},
    {"create-private-data", false, None, None,
     [](Ctx&) { return CreateObject(DataObject(kData, Pattern(200, 2), true)); }},
    {"set-value", false, MakeData, FindData, [](Ctx& c) { return SetAttr(c, CKA_VALUE, Pattern(1200, 9)); }},
    {"set-label", false, MakeData, FindData, [](Ctx& c) { return SetAttr(c, CKA_LABEL, Text("E")); }},
    // A data object's id is its CKA_OBJECT_ID (a DER object identifier).
    {"set-id", false, MakeData, FindData,
     [](Ctx& c) { return SetAttr(c, CKA_OBJECT_ID, Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}); }},
    {"set-private-value", false, MakePrivateData, FindData,
     [](Ctx& c) { return SetAttr(c, CKA_VALUE, Pattern(1200, 9)); }},
    {"copy", false, MakeData, FindData, CopyData},
    {"destroy-data", false, MakeData, FindData, [](Ctx& c) { return C_DestroyObject(g_session, c.object); }},
    {"generate", false, None, None, [](Ctx&) { return GenerateSm2(kKey, kKeyId); }},
    {"set-key-label", false, MakeKey, FindPrivateKey, [](Ctx& c) { return SetAttr(c, CKA_LABEL, Text("L")); }},
    {"set-key-id", false, MakeKey, FindPublicKey, [](Ctx& c) { return SetAttr(c, CKA_ID, Text("an id")); }},
    {"destroy-key", false, MakeKey, FindPrivateKey, [](Ctx& c) { return C_DestroyObject(g_session, c.object); }},
    {"create-cert", false, None, None, MakeCert},
    {"renew-cert", false, MakeCert, None,
     [](Ctx& c) { return CreateObject(Certificate(ReadBytes(c.dir + "/cert2.der"), kCert, kCertId)); }},
    {"set-cert-id", false, MakeCert, FindCert, [](Ctx& c) { return SetAttr(c, CKA_ID, Text("C#2")); }},
    {"destroy-cert", false, MakeCert, FindCert, [](Ctx& c) { return C_DestroyObject(g_session, c.object); }},
    {"import-key", false, None, None, ImportKey},
    {"import-exchange-key", false, None, None, ImportExchangeKey},
    {"destroy-cert-files", false, MakeCertFiles, FindCert,
     [](Ctx& c) { return C_DestroyObject(g_session, c.object); }},
    {"destroy-cert-files-beside-key", false, MakeKeyAndCertFiles, FindCert,
     [](Ctx& c) { return C_DestroyObject(g_session, c.object); }},
    {"import-rsa1024", false, None, None, [](Ctx& c) { return ImportRsa(c, 1024); }},
    {"import-rsa2048", false, None, None, [](Ctx& c) { return ImportRsa(c, 2048); }},
    {"import-rsa1024-beside", false, MakeKeyFileAndContainer, None, [](Ctx& c) { return ImportRsa(c, 1024); }},
    {"import-rsa2048-beside", false, MakeKeyFileAndContainer, None, [](Ctx& c) { return ImportRsa(c, 2048); }},
    {"set-pin", false, None, None, SetPin},
    {"init-pin", false, None, None, InitPin},
    {"skf-write-file", true, SkfMakeFile, None, SkfWriteFile},
    {"skf-import-cert", true, SkfMakeContainer, SkfFindContainer, SkfImportCert},
    {"skf-import-key", true, SkfMakeContainer, SkfFindContainer, SkfImportKey},
    {"skf-create-container", true, None, None, SkfCreateContainer},
    {"skf-delete-container", true, SkfMakeContainer, None, SkfDeleteContainer},
    {"skf-change-pin", true, None, None, SkfChangePin},
    {"skf-set-label", true, None, None, SkfSetLabel},
};

const Kind* KindNamed(const std::string& name)
{
    for (const Kind& k : kKinds)
        if (name == k.name) return &k;
    return nullptr;
}

// ---- the look --------------------------------------------------------------------------------

std::string ObjectLine(CK_OBJECT_HANDLE h)
{
    const Bytes cls = Attr(h, CKA_CLASS);
    CK_OBJECT_CLASS c = ~0UL;
    if (cls.size() == sizeof c) memcpy(&c, cls.data(), sizeof c);
    std::string value = "-";
    if (c == CKO_DATA || c == CKO_CERTIFICATE) value = Digest(Attr(h, CKA_VALUE));
    if (c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY) {
        Bytes v = Attr(h, Vendor().attrSm2X);
        if (v.empty()) v = Attr(h, CKA_MODULUS);
        value = Hex(v, 8);
    }
    // A data object's id is its CKA_OBJECT_ID.
    const Bytes id = Attr(h, c == CKO_DATA ? CKA_OBJECT_ID : CKA_ID);
    return "object " + std::to_string(c) + " " + Hex(Attr(h, CKA_LABEL)) + " " + Hex(id) + " " + value;
}

void LookSkf(std::set<std::string>* lines)
{
    char names[4096] = {};
    ULONG size = sizeof names;
    if (SKF_EnumContainer(g_app, names, &size) != SAR_OK) {
        lines->insert("containers ?");
        size = 0;
    }
    for (ULONG at = 0; at < size && names[at]; at += static_cast<ULONG>(strlen(names + at)) + 1) {
        HCONTAINER cnt = nullptr;
        std::string line = std::string("container ") + (names + at);
        if (Container(names + at, &cnt) != SAR_OK) {
            lines->insert(line + " ?");
            continue;
        }
        for (BOOL sign : {TRUE, FALSE}) {
            ECCPUBLICKEYBLOB pub{};
            ULONG n = sizeof pub;
            const ULONG rc = SKF_ExportPublicKey(cnt, sign, reinterpret_cast<BYTE*>(&pub), &n);
            line += rc == SAR_OK ? " key:" + testhex::ToHex(pub.XCoordinate + 32, 8) : " nokey";
            Bytes cert(8192);
            n = static_cast<ULONG>(cert.size());
            if (SKF_ExportCertificate(cnt, sign, cert.data(), &n) == SAR_OK) {
                cert.resize(n);
                line += " cert:" + Digest(cert);
            } else {
                line += " nocert";
            }
        }
        SKF_CloseContainer(cnt);
        lines->insert(line);
    }
    size = sizeof names;
    memset(names, 0, sizeof names);
    if (SKF_EnumFiles(g_app, names, &size) != SAR_OK) {
        lines->insert("files ?");
        size = 0;
    }
    for (ULONG at = 0; at < size && names[at]; at += static_cast<ULONG>(strlen(names + at)) + 1) {
        FILEATTRIBUTE info{};
        std::string line = std::string("file ") + (names + at);
        if (SKF_GetFileInfo(g_app, names + at, &info) != SAR_OK) {
            lines->insert(line + " ?");
            continue;
        }
        Bytes data(info.FileSize);
        ULONG n = info.FileSize;
        const ULONG rc = SKF_ReadFile(g_app, names + at, 0, info.FileSize, data.data(), &n);
        data.resize(rc == SAR_OK ? n : 0);
        char rcText[16];
        snprintf(rcText, sizeof rcText, "%08lX", static_cast<unsigned long>(rc));
        lines->insert(line + " " + std::to_string(info.FileSize) + " " + (rc == SAR_OK ? Digest(data) : rcText));
    }
}

// The token's label and every PKCS#11 object, one line each.
void LookObjects(std::set<std::string>* lines)
{
    CK_TOKEN_INFO info;
    if (C_GetTokenInfo(g_slot, &info) == CKR_OK)
        lines->insert("label " + testhex::ToHex(info.label, sizeof info.label));
    std::multiset<std::string> objects;
    for (CK_OBJECT_HANDLE h : Find(Tmpl())) objects.insert(ObjectLine(h));
    for (const std::string& o : objects) {
        // The same object twice is what the tests look for: it stays two lines.
        std::string line = o;
        while (!lines->insert(line).second) line += " again";
    }
}

int Look(const std::string& pin, const std::string& newPin, bool objectsOnly)
{
    std::set<std::string> lines;
    CK_RV rv = StartP11(pin);
    int which = 1;
    if (rv == CKR_PIN_INCORRECT) {
        which = 2;
        rv = C_Login(g_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(newPin.data())),
                     newPin.size());
    }
    if (rv != CKR_OK) {
        printf("failed %lX\n", rv);
        return 1;
    }
    printf("pin %d\n", which);
    LookObjects(&lines);
    if (objectsOnly) {
        // The PKCS#11 objects alone.
    } else if (StartSkf(which == 1 ? pin : newPin) == SAR_OK) {
        LookSkf(&lines);
    } else {
        lines.insert("skf ?");
    }
    for (const std::string& l : lines) printf("%s\n", l.c_str());
    printf("end\n");
    return 0;
}

// ---- a later write of another home ---------------------------------------------------------------

void Print(const char* what, unsigned long rc)
{
    printf("%s %lX\n", what, rc);
    fflush(stdout);
}

// Through SKF, to the signature half of every container (where an import
// made the signature pair for its envelope): a certificate of the test's
// ("cert1.der" in dir) written there ("certify"), or a new signature pair
// made there ("regen": of the container's kind, an RSA pair where rsa says
// so in a container that holds none), with no PKCS#11 record beside it.
ULONG SkfToSignatureHalves(const std::string& action, const std::string& pin, const std::string& dir, bool rsa)
{
    if (ULONG rc = StartSkf(pin)) return rc;
    char names[4096] = {};
    ULONG size = sizeof names;
    if (ULONG rc = SKF_EnumContainer(g_app, names, &size)) return rc;
    const Bytes der = ReadBytes(dir + "/cert1.der");
    for (ULONG at = 0; at < size && names[at]; at += static_cast<ULONG>(strlen(names + at)) + 1) {
        HCONTAINER cnt = nullptr;
        if (ULONG rc = Container(names + at, &cnt)) return rc;
        ULONG type = 0, rc = SKF_GetContainerType(cnt, &type);
        if (rc == SAR_OK && action == "certify") {
            rc = SKF_ImportCertificate(cnt, TRUE, const_cast<BYTE*>(der.data()), static_cast<ULONG>(der.size()));
        } else if (rc == SAR_OK && (type == 1 || (type == 0 && rsa))) {
            RSAPUBLICKEYBLOB pub{};
            rc = SKF_GenRSAKeyPair(cnt, 1024, &pub);
        } else if (rc == SAR_OK) {
            ECCPUBLICKEYBLOB pub{};
            rc = SKF_GenECCKeyPair(cnt, kSgdSm2_1, &pub);
        }
        SKF_CloseContainer(cnt);
        if (rc) return rc;
    }
    return SAR_OK;
}

// What a program of another home does to the data objects of the writes
// (or, with keys, to the private keys) once the token is back: gives each a
// newer value (a key: another label) ("newer"), destroys each ("destroy"),
// destroys each and makes one again (a key: a new pair under its label)
// ("remake"), or makes a data object of its own, which the test cuts short
// ("create": it waits for a line first); or, through SKF, writes a
// certificate or makes a new pair in every container's signature half
// ("certify", "regen": SkfToSignatureHalves).  Prints "found N", then "rc
// HEX" of the first failure (0: none), "value DIGEST" of the value it wrote, and
// (but after its own making) what it left as a look shows it; then "end".
// Held: the program was loaded before the test's write, found the objects
// then and keeps their handles: it prints "ready" after "found N" and
// waits for a line (the write is cut meanwhile, the token pulled and put
// back), then opens a session again and acts by those handles, without
// looking for the objects again.
int Later(const std::string& action, const std::string& pin, bool keys, bool held, const std::string& dir, bool rsa)
{
    const Bytes newer = Pattern(1100, 77);
    if (CK_RV rv = StartP11(pin)) {
        Print("start", rv);
        return 3;
    }
    const auto found = keys ? Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY)))
                            : Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, "pull")));
    printf("found %zu\n", found.size());
    if (held) {
        printf("ready\n");
        fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        if (CK_RV rv = OpenP11(pin)) {
            Print("open", rv);
            return 3;
        }
    }
    CK_RV rv = CKR_OK;
    auto keep = [&rv](CK_RV r) {
        if (rv == CKR_OK) rv = r;
    };
    if (action == "newer") {
        Ctx c;
        for (CK_OBJECT_HANDLE h : found) {
            c.object = h;
            keep(keys ? SetAttr(c, CKA_LABEL, Text("Z")) : SetAttr(c, CKA_VALUE, newer));
        }
    } else if (action == "destroy" || action == "remake") {
        std::vector<std::string> labels;
        for (CK_OBJECT_HANDLE h : found) {
            const Bytes label = Attr(h, CKA_LABEL);
            labels.emplace_back(label.begin(), label.end());
            keep(C_DestroyObject(g_session, h));
        }
        if (action == "remake" && keys) {
            for (const std::string& l : labels) keep(GenerateSm2(l, l + "#1"));
        } else if (action == "remake") {
            keep(CreateObject(DataObject("N", newer)));
        }
    } else if (action == "certify" || action == "regen") {
        keep(SkfToSignatureHalves(action, pin, dir, rsa));
    } else if (action == "create") {
        printf("ready\n");
        fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        keep(CreateObject(DataObject("B", Pattern(3000, 66))));
    } else {
        return 2;
    }
    Print("rc", rv);
    printf("value %s\n", Digest(newer).c_str());
    // What this home left, as its look shows it (after its own making cut
    // short, the token is gone: no look).
    if (action != "create") {
        std::set<std::string> lines;
        printf("pin 1\n");
        LookObjects(&lines);
        for (const std::string& l : lines) printf("%s\n", l.c_str());
    }
    printf("end\n");
    fflush(stdout);
    return 0;
}

// ---- a program that reads what a cut write left ----------------------------------------------

// A value's digest ("-" where the read failed) and the read's answer.
CK_RV ValueOf(CK_OBJECT_HANDLE h, std::string* digest)
{
    *digest = "-";
    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    if (CK_RV rv = C_GetAttributeValue(g_session, h, &a, 1)) return rv;
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    if (CK_RV rv = C_GetAttributeValue(g_session, h, &a, 1)) return rv;
    out.resize(a.ulValueLen);
    *digest = Digest(out);
    return CKR_OK;
}

// See "reader" above.  A public program's login is none: pin "".
int Reader(const std::string& pin, bool readOnly, bool held)
{
    if (CK_RV rv = C_Initialize(nullptr)) {
        Print("start", rv);
        return 3;
    }
    if (CK_RV rv = OpenP11(pin, CKU_USER, readOnly)) {
        Print("start", rv);
        return 3;
    }
    auto tmpl = [] { return std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, "pull")); };
    const std::vector<CK_OBJECT_HANDLE> found = held ? Find(tmpl()) : std::vector<CK_OBJECT_HANDLE>();
    printf("found %zu\nready\n", found.size());
    fflush(stdout);
    for (std::string line; std::getline(std::cin, line) && line != "end";) {
        if (line == "open") {
            Print("open", OpenP11(pin, CKU_USER, readOnly));
            continue;
        }
        std::string text;
        CK_RV rv = CKR_OK;
        if (line == "read" || line == "write") {
            std::string digest;
            rv = found.empty() ? CKR_OBJECT_HANDLE_INVALID : CKR_OK;
            if (line == "write") {
                Ctx c;
                c.object = found.empty() ? 0 : found[0];
                const Bytes newer = Pattern(1100, 77);
                if (rv == CKR_OK) rv = SetAttr(c, CKA_VALUE, newer);
                text = " " + Digest(newer);
            }
            if (rv == CKR_OK) rv = ValueOf(found[0], &digest);
            text += " " + digest;
        } else if (line == "search" || line == "private") {
            Tmpl t = line == "search" ? tmpl() : std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_PRIVATE, true));
            auto v = t.Get();
            for (CK_OBJECT_HANDLE h : p11test::FindAll(g_session, v.data(), v.size(), &rv)) {
                std::string digest;
                ValueOf(h, &digest);
                text += " " + digest;
            }
        } else {
            return 2;
        }
        printf("%s %lX%s\n", line.c_str(), rv, text.c_str());
        fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
    const std::string cmd = argv[1];
    if (cmd == "reader") {
        const std::string who = argv[3];
        const bool held = argc > 4 && std::string(argv[4]) == "held";
        const int rc = Reader(who == "public" ? "" : argv[2], who == "user-ro", held);
        C_Finalize(nullptr);
        return rc;
    }
    if (cmd == "later") {
        // The words after the PIN: "keys", "held", "rsa", "dir=PATH".
        bool keys = false, held = false, rsa = false;
        std::string dir;
        for (int i = 4; i < argc; ++i) {
            const std::string w = argv[i];
            keys = keys || w == "keys";
            held = held || w == "held";
            rsa = rsa || w == "rsa";
            if (w.rfind("dir=", 0) == 0) dir = w.substr(4);
        }
        const int rc = Later(argv[2], argv[3], keys, held, dir, rsa);
        C_Finalize(nullptr);
        return rc;
    }
    if (cmd == "look") {
        const int rc = Look(argv[2], argv[3], argc > 4 && std::string(argv[4]) == "objects");
        fflush(stdout);
        C_Finalize(nullptr);
        return rc;
    }
    const Kind* kind = KindNamed(argv[2]);
    if (!kind || argc < 5) return 2;
    Ctx c;
    c.pin = argv[3];
    c.dir = argv[4];
    // The SO's PIN is the product's default one.
    const BlkProductCfgTag* cfg = nullptr;
    const bool so = std::string(kind->name) == "init-pin" && cmd == "write";
    std::string soPin;
    if (so && GetProductConfig(&cfg) == 0 && cfg)
        soPin.assign(reinterpret_cast<const char*>(cfg->defaultSoPin.data), cfg->defaultSoPin.length);
    const unsigned long started = kind->skf ? StartSkf(c.pin) : so ? StartP11(soPin, CKU_SO) : StartP11(c.pin);
    if (started != 0) {
        Print("start", started);
        return 3;
    }
    if (cmd == "setup") {
        Print("done", kind->setup(c));
    } else if (cmd == "write") {
        if (unsigned long rc = kind->prepare(c)) {
            Print("prepare", rc);
            return 3;
        }
        printf("ready\n");
        fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        Print("rc", kind->write(c));
        std::getline(std::cin, line);
    }
    if (!kind->skf) C_Finalize(nullptr);
    return 0;
}
