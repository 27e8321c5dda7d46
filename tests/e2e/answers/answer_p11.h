// The PKCS#11 side of the table: a program of the module (the library
// linked in, started by C_Initialize in the child), the steps that get it
// ready, the calls as text that compares whole, and the base token the
// table's runs start from.
#pragma once
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_token.h"
#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_template.h"
#include "answer_peers.h"
#include "answer_table.h"

namespace answers {

using p11test::Tmpl;

inline std::string RvText(CK_RV rv)
{
    char b[24];
    snprintf(b, sizeof b, "0x%lX", static_cast<unsigned long>(rv));
    return b;
}

// A program of the module.
struct P11 {
    static constexpr unsigned long kDeviceError = CKR_DEVICE_ERROR;
    static constexpr const char* kNothingListed = "no token listed";
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    // Objects a ready step found, by label.
    std::map<std::string, CK_OBJECT_HANDLE> held;
    // A later program's read-back: the fault the writer's call met, where
    // its outcome depends on the command hit (kind empty: none).
    Fault faulted;

    std::string Start()
    {
        const CK_RV rv = C_Initialize(nullptr);
        return rv == CKR_OK ? "" : "C_Initialize answered " + RvText(rv);
    }
    void Finish() { C_Finalize(nullptr); }
};

// The labels of the base token's key pairs, the names of their containers:
// long enough that a list of them cut a few bytes short is cut inside a
// name.
constexpr const char* kRsaLabel = "RsaKey";
constexpr const char* kSm2Label = "Sm2Key";

// What the table's token holds, as the fault-free calls read it and the
// test's own peer computed it.
struct BaseToken {
    std::string pin;
    Bytes rsaN, rsaE, sm2X, sm2Y;
    Bytes cert;                       // the certificate of the RSA key
    Bytes rsaCipher, sm2Cipher;       // Secret() enciphered to each key (SM2's as C1 C3 C2)
    std::string appName, fileName = "AnswerFile";
    Bytes fileData;
    std::string containers;              // the names of the application's containers, sorted, joined by ","
    std::vector<Bytes> rsaImports[2], sm2Imports[2];  // keys made here for imports (PrivateParts)
};
inline BaseToken& Base()
{
    static BaseToken base;
    return base;
}
inline const Bytes& Secret()
{
    static const Bytes s = {'w', 'h', 'a', 't', ' ', 't', 'h', 'e', ' ', 'c', 'a', 'r', 'd', ' ', 'o', 'p', 'e', 'n', 's'};
    return s;
}
inline const Bytes& Message()
{
    static const Bytes m(32, 0x5A);  // signed as it stands: SHA-256 of it (RSA), as the digest (SM2)
    return m;
}

// ---- steps of a program ------------------------------------------------------------------

inline CK_RV AttrOf(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes* out)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = C_GetAttributeValue(s, h, &a, 1);
    if (rv != CKR_OK) return rv;
    if (a.ulValueLen > 0x100000) return CKR_GENERAL_ERROR;
    out->assign(a.ulValueLen, 0);
    a.pValue = out->data();
    rv = C_GetAttributeValue(s, h, &a, 1);
    out->resize(rv == CKR_OK ? a.ulValueLen : 0);
    return rv;
}

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The names of the containers of the provider's application, as this
// program reads them from the token, sorted and joined by ",": "" when
// read, else what went wrong.
inline std::string Containers(P11& p, std::string* names)
{
    char appName[64] = {};
    u32 len = sizeof appName, app = 0;
    std::vector<u32> cnts;
    if (P11TokenGetAppName(appName, &len) != 0 || P11TokenOpenApp(static_cast<u32>(p.slot), appName, &app) != 0 ||
        P11TokenListContainers(app, &cnts) != 0)
        return "the containers could not be listed";
    std::vector<std::string> all;
    for (u32 c : cnts) {
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        if (XSlotCntGetInfo(c, &info) != 0) return "a container's information could not be read";
        all.emplace_back(info.name, strnlen(info.name, sizeof info.name));
    }
    std::sort(all.begin(), all.end());
    names->clear();
    for (const std::string& n : all) *names += (names->empty() ? "" : ",") + n;
    return "";
}

// Whether a file of the provider's application stands on the token: ""
// when told, else what went wrong.
inline std::string FileThere(P11& p, const std::string& name, bool* there)
{
    char appName[64] = {};
    u32 len = sizeof appName, app = 0, file = 0;
    if (P11TokenGetAppName(appName, &len) != 0 || P11TokenOpenApp(static_cast<u32>(p.slot), appName, &app) != 0)
        return "the application could not be opened";
    const u32 rc = XSlotFileFindEx(app, name.c_str(), &file);
    *there = rc == 0;
    return rc == 0 || p11tok::NoSuchObject(rc) == SLOT_ERR_NOT_FOUND ? "" : "the look for the file " + name + " failed";
}

// The slot the token shows in (10 s at most), a read-write session and,
// where asked, the user's login: "" when done.
inline std::string Open(P11& p, bool login)
{
    for (int i = 0; i < 100 && p.slot == 0; ++i) {
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        if (C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0) p.slot = ids[0];
        else usleep(100000);
    }
    if (p.slot == 0) return "no token listed";
    CK_RV rv = C_OpenSession(p.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &p.session);
    if (rv != CKR_OK) return "C_OpenSession answered " + RvText(rv);
    if (!login) return "";
    std::string pin = Base().pin;
    rv = C_Login(p.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
    return rv == CKR_OK ? "" : "C_Login answered " + RvText(rv);
}

// A search: every object the template finds, as "class:label" sorted.
inline Answer Search(P11& p, Tmpl t, std::vector<CK_OBJECT_HANDLE>* handles = nullptr)
{
    Answer a;
    auto v = t.Get();
    a.rv = C_FindObjectsInit(p.session, v.empty() ? nullptr : v.data(), v.size());
    if (a.rv != CKR_OK) return a;
    std::vector<CK_OBJECT_HANDLE> found;
    for (;;) {
        CK_OBJECT_HANDLE hs[64];
        CK_ULONG got = 0;
        a.rv = C_FindObjects(p.session, hs, 64, &got);
        if (a.rv != CKR_OK || got == 0) break;
        found.insert(found.end(), hs, hs + got);
    }
    const CK_RV fin = C_FindObjectsFinal(p.session);
    if (a.rv == CKR_OK) a.rv = fin;
    if (a.rv != CKR_OK) return a;
    std::vector<std::string> items;
    for (CK_OBJECT_HANDLE h : found) {
        Bytes cls, label;
        a.rv = AttrOf(p.session, h, CKA_CLASS, &cls);
        if (a.rv == CKR_OK) a.rv = AttrOf(p.session, h, CKA_LABEL, &label);
        if (a.rv != CKR_OK) return a;
        CK_ULONG c = ~0UL;
        if (cls.size() == sizeof c) memcpy(&c, cls.data(), sizeof c);
        const char* names[] = {"data", "cert", "pub", "priv", "secret"};
        items.push_back(std::string(c < 5 ? names[c] : "class?") + ":" + Text(label));
        if (handles) handles->push_back(h);
    }
    std::sort(items.begin(), items.end());
    for (const std::string& i : items) a.value += (a.value.empty() ? "" : ",") + i;
    return a;
}

inline Tmpl ByClass(CK_OBJECT_CLASS c) { return std::move(Tmpl().Ulong(CKA_CLASS, c)); }
inline Tmpl ByLabel(CK_OBJECT_CLASS c, const std::string& label)
{
    return std::move(Tmpl().Ulong(CKA_CLASS, c).Text(CKA_LABEL, label));
}

// The one object of a class under a label, kept in p.held under the name
// given ("priv R"): "" when found.
inline std::string Hold(P11& p, CK_OBJECT_CLASS c, const std::string& label, const std::string& as)
{
    std::vector<CK_OBJECT_HANDLE> hs;
    const Answer a = Search(p, ByLabel(c, label), &hs);
    if (a.rv != CKR_OK || hs.size() != 1) return "the search for " + as + " answered " + Show(a);
    p.held[as] = hs[0];
    return "";
}

inline std::string HoldData(P11& p)
{
    if (std::string err = Open(p, true); !err.empty()) return err;
    if (std::string err = Hold(p, CKO_DATA, "D1", "D1"); !err.empty()) return err;
    return Hold(p, CKO_DATA, "D3", "D3");
}

// The public values of a key pair's public half: the RSA modulus and
// exponent, or the SM2 point's coordinates.
inline CK_RV PublicValues(P11& p, CK_OBJECT_HANDLE pub, bool rsa, Bytes* a, Bytes* b)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    CK_RV rv = AttrOf(p.session, pub, rsa ? CKA_MODULUS : v.attrSm2X, a);
    if (rv == CKR_OK) rv = AttrOf(p.session, pub, rsa ? CKA_PUBLIC_EXPONENT : v.attrSm2Y, b);
    return rv;
}

// A key pair generated on the token under a label (its id LABEL#1).
inline CK_RV Generate(P11& p, bool rsa, const std::string& label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
{
    const std::string id = label + "#1";
    const u8 e[] = {1, 0, 1};
    Tmpl pt, kt;
    pt.Bool(CKA_TOKEN, true).Text(CKA_LABEL, label).Text(CKA_ID, id).Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true);
    kt.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Text(CKA_LABEL, label).Text(CKA_ID, id).Bool(CKA_SIGN, true)
        .Bool(CKA_DECRYPT, true);
    if (rsa) pt.Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, sizeof e);
    CK_MECHANISM m{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : gs_blkP11VendorNumbers.sm2KeyPairGen, nullptr, 0};
    auto a = pt.Get();
    auto b = kt.Get();
    return C_GenerateKeyPair(p.session, &m, a.data(), a.size(), b.data(), b.size(), pub, priv);
}

// A signature by a private key: RSA PKCS#1 v1.5 with SHA-256, SM2 over a
// digest; its bytes.
inline Answer SignWith(P11& p, CK_OBJECT_HANDLE key, bool rsa, Bytes* sig)
{
    Answer a;
    CK_MECHANISM m{rsa ? CKM_SHA256_RSA_PKCS : gs_blkP11VendorNumbers.sm2Sign, nullptr, 0};
    a.rv = C_SignInit(p.session, &m, key);
    if (a.rv != CKR_OK) return a;
    sig->assign(512, 0);
    CK_ULONG n = sig->size();
    Bytes data = Message();
    a.rv = C_Sign(p.session, data.data(), data.size(), sig->data(), &n);
    sig->resize(a.rv == CKR_OK ? n : 0);
    return a;
}

// A key pair's two halves are whole: its public values make a key of the
// kind, and the private half signs what that key verifies.  "" when so.
inline std::string PairWhole(P11& p, const std::string& label, bool rsa)
{
    std::vector<CK_OBJECT_HANDLE> pubs, privs;
    const Answer a = Search(p, ByLabel(CKO_PUBLIC_KEY, label), &pubs);
    const Answer b = Search(p, ByLabel(CKO_PRIVATE_KEY, label), &privs);
    if (a.rv != CKR_OK || b.rv != CKR_OK || pubs.size() != 1 || privs.size() != 1)
        return "the pair " + label + " reads as " + Show(a) + " / " + Show(b);
    Bytes x, y, sig;
    CK_RV rv = PublicValues(p, pubs[0], rsa, &x, &y);
    if (rv != CKR_OK) return "the public values of " + label + " answered " + RvText(rv);
    const Answer s = SignWith(p, privs[0], rsa, &sig);
    if (s.rv != CKR_OK) return "the private key of " + label + " signs with " + Show(s);
    EVP_PKEY* key = rsa ? RsaPublicKey(x, y) : Sm2PublicKey(x, y);
    const bool ok = (!rsa || x.size() == 128) && Verifies(key, Message(), sig);
    EVP_PKEY_free(key);
    return ok ? "" : "the pair " + label + " is not whole: its signature does not verify";
}

inline std::string Data(P11& p, const std::string& label, Bytes* value)
{
    std::vector<CK_OBJECT_HANDLE> hs;
    const Answer a = Search(p, ByLabel(CKO_DATA, label), &hs);
    if (a.rv != CKR_OK || hs.size() != 1) return "the data object " + label + " reads as " + Show(a);
    const CK_RV rv = AttrOf(p.session, hs[0], CKA_VALUE, value);
    return rv == CKR_OK ? "" : "the value of " + label + " answered " + RvText(rv);
}

inline Tmpl DataObject(const std::string& label, const std::string& value, bool priv)
{
    return std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, priv)
                         .Text(CKA_LABEL, label).Text(CKA_VALUE, value));
}

// A token's information as text that compares whole (what does not change
// between two programs: no session counts, memory or time).
inline Answer TokenInfo(CK_SLOT_ID slot)
{
    Answer a;
    CK_TOKEN_INFO info;
    a.rv = C_GetTokenInfo(slot, &info);
    if (a.rv != CKR_OK) return a;
    auto field = [](const CK_UTF8CHAR* f, size_t n) { return std::string(reinterpret_cast<const char*>(f), n); };
    char flags[64];
    snprintf(flags, sizeof flags, "flags=0x%lX pin=%lu..%lu", static_cast<unsigned long>(info.flags),
             static_cast<unsigned long>(info.ulMinPinLen), static_cast<unsigned long>(info.ulMaxPinLen));
    a.value = field(info.label, 32) + "|" + field(info.manufacturerID, 32) + "|" + field(info.model, 16) + "|" +
              field(info.serialNumber, 16) + "|" + flags;
    return a;
}

inline Answer Generated(CK_RV rv) { return Answer{rv, ""}; }

// The objects of the base token, "class:label" sorted, as a search of all
// lists them with the user logged in.
inline std::vector<std::string> BaseListing()
{
    const std::string r = kRsaLabel, s = kSm2Label;
    return {"cert:" + r, "data:D1", "data:D2", "data:D3", "priv:" + r, "priv:" + s, "pub:" + r, "pub:" + s, "secret:K"};
}

inline std::string Joined(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

// The containers a later program finds: the base's, and those named, no
// other (a container left empty by a write that failed would stay with no
// object to take it later).
inline std::string ContainersAre(P11& p, std::vector<std::string> more)
{
    std::string names;
    if (std::string err = Containers(p, &names); !err.empty()) return err;
    if (!Base().containers.empty()) more.push_back(Base().containers);
    std::vector<std::string> all;
    for (const std::string& m : more) {
        std::istringstream in(m);
        for (std::string n; std::getline(in, n, ',');) all.push_back(n);
    }
    const std::string want = Joined(all);
    return names == want ? "" : "the token holds the containers " + names + " where it should hold " + want;
}

// The base token's objects, made by a fresh program of the module: "" when
// done.  Its public values go into Base().
inline std::string MakeBaseObjects(P11& p, Notes& notes)
{
    if (std::string err = Open(p, true); !err.empty()) return err;
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    Bytes a, b;
    for (const bool rsa : {true, false}) {
        CK_RV rv = Generate(p, rsa, rsa ? kRsaLabel : kSm2Label, &pub, &priv);
        if (rv != CKR_OK) return std::string("the key pair answered ") + RvText(rv);
        rv = PublicValues(p, pub, rsa, &a, &b);
        if (rv != CKR_OK) return "its public values answered " + RvText(rv);
        notes.Put(rsa ? "rsaN" : "sm2X", Text(a));
        notes.Put(rsa ? "rsaE" : "sm2Y", Text(b));
        if (rsa) {
            EVP_PKEY* key = RsaPublicKey(a, b);
            const Bytes der = CertificateOf(key, kRsaLabel);
            EVP_PKEY_free(key);
            if (der.empty()) return "no certificate";
            notes.Put("cert", Text(der));
            Tmpl t;
            t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true)
                .Text(CKA_LABEL, kRsaLabel).Text(CKA_ID, std::string(kRsaLabel) + "#1").Text(CKA_SUBJECT, kRsaLabel)
                .Data(CKA_VALUE, der);
            auto v = t.Get();
            CK_OBJECT_HANDLE h = 0;
            rv = C_CreateObject(p.session, v.data(), v.size(), &h);
            if (rv != CKR_OK) return "the certificate answered " + RvText(rv);
        }
    }
    struct Made {
        const char* label;
        const char* value;
        bool priv;
    };
    for (const Made& m : {Made{"D1", "the first public value", false}, Made{"D2", "a private value", true},
                          Made{"D3", "the second public value", false}}) {
        Tmpl t = DataObject(m.label, m.value, m.priv);
        auto v = t.Get();
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = C_CreateObject(p.session, v.data(), v.size(), &h);
        if (rv != CKR_OK) return std::string("the data object ") + m.label + " answered " + RvText(rv);
    }
    Tmpl k;
    k.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true)
        .Text(CKA_LABEL, "K").Fill(CKA_VALUE, 16, 'k');
    auto v = k.Get();
    CK_OBJECT_HANDLE h = 0;
    const CK_RV rv = C_CreateObject(p.session, v.data(), v.size(), &h);
    if (rv != CKR_OK) return "the secret key answered " + RvText(rv);
    const Answer all = Search(p, Tmpl());
    if (all.rv != CKR_OK || all.value != Joined(BaseListing())) return "the base token lists " + Show(all);
    std::string containers;
    if (std::string err = Containers(p, &containers); !err.empty()) return err;
    notes.Put("containers", containers);
    return "";
}

}  // namespace answers
