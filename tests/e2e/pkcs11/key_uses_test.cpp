// A key reads the uses it was made with and does only those: each
// operation's init, C_WrapKey and C_UnwrapKey refuse a key whose use reads
// false with CKR_KEY_FUNCTION_NOT_PERMITTED and serve one whose use reads
// true, for RSA and SM2 pairs made on the token and for secret keys, as
// SoftHSM2, the reference module, answers.  A use the template leaves out
// reads true, as SoftHSM2's do; a pair the card made alone reads and does
// what its half does; and a key record written before the records kept the
// template's uses (CKA_DECRYPT and CKA_ENCRYPT false whatever the template
// said) reads and does what its key did then: it decrypts.  A key's history
// (CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE) reads as SoftHSM2's does, and
// one that may not leave the token is not wrapped.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_token.h"
#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/SlotObject.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"

namespace {

using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
const BlkP11VendorNumbersTag& Vendor() { return gs_blkP11VendorNumbers; }

enum class Kind { kRsa, kSm2, kAes, kHmac };
enum class Use { kEncrypt, kDecrypt, kSign, kVerify, kSignRecover, kVerifyRecover, kWrap, kUnwrap };

// The attribute of a use, and which key of a pair carries it.
struct UseOf {
    CK_ATTRIBUTE_TYPE attr;
    bool onPrivate;
    const char* name;
};
UseOf Of(Use u)
{
    switch (u) {
    case Use::kEncrypt: return {CKA_ENCRYPT, false, "encrypt"};
    case Use::kDecrypt: return {CKA_DECRYPT, true, "decrypt"};
    case Use::kSign: return {CKA_SIGN, true, "sign"};
    case Use::kVerify: return {CKA_VERIFY, false, "verify"};
    case Use::kSignRecover: return {CKA_SIGN_RECOVER, true, "sign-recover"};
    case Use::kVerifyRecover: return {CKA_VERIFY_RECOVER, false, "verify-recover"};
    case Use::kWrap: return {CKA_WRAP, false, "wrap"};
    case Use::kUnwrap: return {CKA_UNWRAP, true, "unwrap"};
    }
    return {0, false, "?"};
}
const Use kAllUses[] = {Use::kEncrypt,      Use::kDecrypt,        Use::kSign, Use::kVerify,
                        Use::kSignRecover, Use::kVerifyRecover, Use::kWrap, Use::kUnwrap};

// A pair's two keys, or a secret key as both.
struct Keys {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
};

// A module through its function list, with a read-write session of its
// logged-in user: ours, or SoftHSM2 loaded as any application loads it.
struct Module {
    std::string name;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE s = 0;
    // How it wraps a secret key under an AES key (SoftHSM2 has no AES CBC
    // unwrapping, the token no AES key wrap).
    CK_MECHANISM_TYPE aesWrap = 0;

    CK_OBJECT_HANDLE Create(Tmpl t) const
    {
        auto v = t.Get();
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f->C_CreateObject(s, v.data(), v.size(), &h), CKR_OK) << name;
        return h;
    }
    // A boolean as the module reads it: 1, 0, or -1 where it answers none.
    int Reads(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) const
    {
        CK_BBOOL b = 0xFF;
        CK_ATTRIBUTE a{type, &b, 1};
        if (f->C_GetAttributeValue(s, h, &a, 1) != CKR_OK || a.ulValueLen != 1) return -1;
        return b ? 1 : 0;
    }
    Bytes Value(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) const
    {
        Bytes out(4096);
        CK_ATTRIBUTE a{type, out.data(), out.size()};
        if (f->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return Bytes();
        out.resize(a.ulValueLen);
        return out;
    }
};

// A key of a kind whose use (on the side that carries it) is set as given,
// every other use left to the module.  A pair's keys are token keys.
CK_RV MakeKeys(const Module& m, Kind kind, Use use, bool value, Keys* out)
{
    const UseOf u = Of(use);
    if (kind == Kind::kAes || kind == Kind::kHmac) {
        const bool aes = kind == Kind::kAes;
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, aes ? CKK_AES : CKK_GENERIC_SECRET);
        t.Bool(CKA_TOKEN, true).Fill(CKA_VALUE, aes ? 16 : 32, '\x5a');
        t.Bool(u.attr, value);
        auto v = t.Get();
        const CK_RV rv = m.f->C_CreateObject(m.s, v.data(), v.size(), &out->pub);
        out->priv = out->pub;
        return rv;
    }
    const u8 f4[] = {1, 0, 1};
    Tmpl pub, priv;
    pub.Bool(CKA_TOKEN, true);
    priv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SENSITIVE, true);
    if (kind == Kind::kRsa) pub.Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, f4, sizeof f4);
    (u.onPrivate ? priv : pub).Bool(u.attr, value);
    CK_MECHANISM gen{kind == Kind::kRsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : Vendor().sm2KeyPairGen, nullptr, 0};
    auto a = pub.Get();
    auto b = priv.Get();
    return m.f->C_GenerateKeyPair(m.s, &gen, a.data(), a.size(), b.data(), b.size(), &out->pub, &out->priv);
}

void DestroyKeys(const Module& m, const Keys& k)
{
    // A token's private key takes its public half along.
    m.f->C_DestroyObject(m.s, k.priv);
    if (k.pub != k.priv) m.f->C_DestroyObject(m.s, k.pub);
}

// The cipher of a key kind, and its signature mechanism.
CK_MECHANISM_TYPE CipherOf(Kind kind)
{
    return kind == Kind::kRsa ? CKM_RSA_PKCS : kind == Kind::kSm2 ? Vendor().sm2Encrypt : CKM_AES_ECB;
}
CK_MECHANISM_TYPE SignatureOf(Kind kind)
{
    return kind == Kind::kRsa ? CKM_SHA256_RSA_PKCS : kind == Kind::kHmac ? CKM_SHA256_HMAC : Vendor().sm2Sm3Sign;
}

// The steps of a use with a module's keys.  Each answers what the call under
// test answered; what goes around it (the encryption a decryption needs,
// the check of a signature) must pass, and so must the result of a call
// that is served.
class Steps {
public:
    Steps(const Module& m, Kind kind, const Keys& k) : m_(m), f_(m.f), s_(m.s), kind_(kind), k_(k) {}

    CK_RV Run(Use use)
    {
        switch (use) {
        case Use::kEncrypt: {
            Bytes ct;
            const CK_RV rv = Encrypt(&ct);
            if (rv == CKR_OK) {
                EXPECT_EQ(Decrypt(ct, nullptr), data_) << "deciphered";
            }
            return rv;
        }
        case Use::kDecrypt: {
            Bytes ct, pt;
            EXPECT_EQ(Encrypt(&ct), CKR_OK);
            CK_RV rv = CKR_OK;
            pt = Decrypt(ct, &rv);
            if (rv == CKR_OK) {
                EXPECT_EQ(pt, data_);
            }
            return rv;
        }
        case Use::kSign:
        case Use::kSignRecover: {
            const bool recover = use == Use::kSignRecover;
            Bytes sig;
            const CK_RV rv = Sign(recover, &sig);
            if (rv == CKR_OK) {
                EXPECT_EQ(Verify(recover, sig), CKR_OK) << "verified";
            }
            return rv;
        }
        case Use::kVerify:
        case Use::kVerifyRecover: {
            const bool recover = use == Use::kVerifyRecover;
            Bytes sig;
            EXPECT_EQ(Sign(recover, &sig), CKR_OK);
            return Verify(recover, sig);
        }
        case Use::kWrap:
        case Use::kUnwrap: {
            const CK_OBJECT_HANDLE target = Target();
            Bytes wrapped;
            CK_RV rv = Wrap(target, &wrapped);
            if (use == Use::kWrap && rv != CKR_OK) return rv;
            EXPECT_EQ(rv, CKR_OK) << "wrapped";
            CK_OBJECT_HANDLE back = 0;
            const CK_RV unwrapped = Unwrap(wrapped, &back);
            if (use == Use::kUnwrap) {
                rv = unwrapped;
            } else {
                EXPECT_EQ(unwrapped, CKR_OK) << "unwrapped";
            }
            if (unwrapped == CKR_OK) {
                EXPECT_EQ(m_.Value(back, CKA_VALUE), m_.Value(target, CKA_VALUE)) << "the key that was wrapped";
            }
            return rv;
        }
        }
        return CKR_GENERAL_ERROR;
    }

private:
    CK_MECHANISM Cipher()
    {
        return {CipherOf(kind_), nullptr, 0};
    }
    CK_RV Encrypt(Bytes* ct)
    {
        CK_MECHANISM mech = Cipher();
        if (CK_RV rv = f_->C_EncryptInit(s_, &mech, k_.pub)) return rv;
        ct->assign(512, 0);
        CK_ULONG n = ct->size();
        const CK_RV rv = f_->C_Encrypt(s_, data_.data(), data_.size(), ct->data(), &n);
        ct->resize(rv == CKR_OK ? n : 0);
        return rv;
    }
    Bytes Decrypt(const Bytes& ct, CK_RV* out)
    {
        CK_MECHANISM mech = Cipher();
        CK_RV rv = f_->C_DecryptInit(s_, &mech, k_.priv);
        Bytes pt(512);
        CK_ULONG n = pt.size();
        if (rv == CKR_OK) rv = f_->C_Decrypt(s_, const_cast<u8*>(ct.data()), ct.size(), pt.data(), &n);
        pt.resize(rv == CKR_OK ? n : 0);
        if (out) *out = rv;
        return pt;
    }
    CK_RV Sign(bool recover, Bytes* sig)
    {
        CK_MECHANISM mech{recover ? CKM_RSA_PKCS : SignatureOf(kind_), nullptr, 0};
        auto init = recover ? f_->C_SignRecoverInit : f_->C_SignInit;
        auto run = recover ? f_->C_SignRecover : f_->C_Sign;
        if (CK_RV rv = init(s_, &mech, k_.priv)) return rv;
        sig->assign(512, 0);
        CK_ULONG n = sig->size();
        const CK_RV rv = run(s_, data_.data(), data_.size(), sig->data(), &n);
        sig->resize(rv == CKR_OK ? n : 0);
        return rv;
    }
    CK_RV Verify(bool recover, const Bytes& sig)
    {
        CK_MECHANISM mech{recover ? CKM_RSA_PKCS : SignatureOf(kind_), nullptr, 0};
        if (!recover) {
            if (CK_RV rv = f_->C_VerifyInit(s_, &mech, k_.pub)) return rv;
            return f_->C_Verify(s_, data_.data(), data_.size(), const_cast<u8*>(sig.data()), sig.size());
        }
        if (CK_RV rv = f_->C_VerifyRecoverInit(s_, &mech, k_.pub)) return rv;
        Bytes back(512);
        CK_ULONG n = back.size();
        const CK_RV rv = f_->C_VerifyRecover(s_, const_cast<u8*>(sig.data()), sig.size(), back.data(), &n);
        back.resize(rv == CKR_OK ? n : 0);
        if (rv == CKR_OK) {
            EXPECT_EQ(back, data_) << "recovered";
        }
        return rv;
    }
    // A key to wrap: a generic secret (whose length its unwrapping takes
    // from the bytes on both modules), in the session, whose value reads.
    CK_OBJECT_HANDLE Target()
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bool(CKA_TOKEN, false);
        t.Bool(CKA_EXTRACTABLE, true).Bool(CKA_SENSITIVE, false).Fill(CKA_VALUE, 16, '\x3c');
        return m_.Create(std::move(t));
    }
    CK_MECHANISM WrapMechanism()
    {
        if (kind_ != Kind::kAes) return {CKM_RSA_PKCS, nullptr, 0};
        return {m_.aesWrap, m_.aesWrap == CKM_AES_CBC ? iv_ : nullptr, m_.aesWrap == CKM_AES_CBC ? sizeof iv_ : 0};
    }
    CK_RV Wrap(CK_OBJECT_HANDLE target, Bytes* wrapped)
    {
        CK_MECHANISM mech = WrapMechanism();
        wrapped->assign(512, 0);
        CK_ULONG n = wrapped->size();
        const CK_RV rv = f_->C_WrapKey(s_, &mech, k_.pub, target, wrapped->data(), &n);
        wrapped->resize(rv == CKR_OK ? n : 0);
        return rv;
    }
    CK_RV Unwrap(const Bytes& wrapped, CK_OBJECT_HANDLE* key)
    {
        CK_MECHANISM mech = WrapMechanism();
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bool(CKA_TOKEN, false);
        t.Bool(CKA_EXTRACTABLE, true).Bool(CKA_SENSITIVE, false);
        auto v = t.Get();
        return f_->C_UnwrapKey(s_, &mech, k_.priv, const_cast<u8*>(wrapped.data()), wrapped.size(), v.data(), v.size(),
                               key);
    }

    const Module& m_;
    CK_FUNCTION_LIST_PTR f_;
    CK_SESSION_HANDLE s_;
    Kind kind_;
    Keys k_;
    Bytes data_ = Str("sixteen bytes!!!");
    u8 iv_[16] = {};
};

class P11KeyUses : public p11test::StandInSession {
protected:
    void SetUp() override
    {
        StandInSession::SetUp();
        if (HasFatalFailure()) return;
        ours.name = "ours";
        ASSERT_EQ(C_GetFunctionList(&ours.f), CKR_OK);
        ours.s = session;
        ours.aesWrap = CKM_AES_CBC;
    }
    void TearDown() override
    {
        if (reference.f) {
            reference.f->C_Finalize(nullptr);
            dlclose(softhsm);
            unsetenv("SOFTHSM2_CONF");
        }
        StandInSession::TearDown();
    }

    // SoftHSM2 with a token of its own in the test's directory, loaded and
    // logged in; false (the rows then run on ours alone) where it is not
    // installed.
    bool LoadReference()
    {
        struct stat st;
        if (stat(kSoftHsm, &st) != 0) return false;
        const std::string tokens = vt.dir + "/softhsm", conf = vt.dir + "/softhsm2.conf";
        EXPECT_EQ(mkdir(tokens.c_str(), 0700), 0);
        std::ofstream(conf) << "directories.tokendir = " << tokens << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        softhsm = dlopen(kSoftHsm, RTLD_NOW | RTLD_LOCAL);
        if (!softhsm) {
            ADD_FAILURE() << dlerror();
            return false;
        }
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(softhsm, "C_GetFunctionList"));
        if (!get || get(&reference.f) != CKR_OK) {
            ADD_FAILURE() << "no function list";
            dlclose(softhsm);
            reference.f = nullptr;
            return false;
        }
        CK_FUNCTION_LIST_PTR f = reference.f;
        EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
        // Its own entries, not ours under its names.
        CK_INFO info;
        EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 7), "SoftHSM");
        CK_SLOT_ID slots[4];
        CK_ULONG n = 4;
        EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
        EXPECT_GE(n, 1u);
        const std::string so = "12345678";
        u8 label[32];
        memset(label, ' ', sizeof label);
        memcpy(label, "reference", 9);
        EXPECT_EQ(f->C_InitToken(slots[0], reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(so.data())), so.size(),
                                 label),
                  CKR_OK);
        // The token moves to a slot of its own once initialised.
        n = 4;
        EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        EXPECT_EQ(f->C_Login(s, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(so.data())), so.size()),
                  CKR_OK);
        EXPECT_EQ(f->C_InitPIN(s, Pin(), userPin.size()), CKR_OK);
        EXPECT_EQ(f->C_Logout(s), CKR_OK);
        EXPECT_EQ(f->C_Login(s, CKU_USER, Pin(), userPin.size()), CKR_OK);
        reference.name = "SoftHSM2";
        reference.s = s;
        reference.aesWrap = CKM_AES_KEY_WRAP;
        return !HasFailure();
    }

    // The modules a row runs on: ours, and SoftHSM2 where it has the row.
    std::vector<const Module*> Modules(bool withReference) const
    {
        std::vector<const Module*> all = {&ours};
        if (withReference && reference.f) all.push_back(&reference);
        return all;
    }

    // A container whose signature half holds a pair the card made alone.
    void PairOnCard(const char* name)
    {
        char appName[64] = {};
        u32 len = sizeof appName, app = 0, cnt = 0;
        ASSERT_EQ(P11TokenGetAppName(appName, &len), 0u);
        ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), appName, &app), 0u);
        ASSERT_EQ(XSlotCntCreate(app, name, &cnt), 0u);
        ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 1u, 1024u, 7u, static_cast<void*>(nullptr)), 0u);
    }

    Module ours, reference;
    void* softhsm = nullptr;
};

// For each use, a key made with it false refuses it and one made with it
// true serves it, on ours and on SoftHSM2 alike; each reads as it was made.
TEST_F(P11KeyUses, AKeyDoesTheUsesItWasMadeWithAsTheReferenceDoes)
{
    const bool haveReference = LoadReference();
    const struct Row {
        Kind kind;
        Use use;
        bool reference;  // SoftHSM2 has it (no SM2, no signature with recovery)
    } rows[] = {
        {Kind::kRsa, Use::kEncrypt, true},       {Kind::kRsa, Use::kDecrypt, true},
        {Kind::kRsa, Use::kSign, true},          {Kind::kRsa, Use::kVerify, true},
        {Kind::kRsa, Use::kSignRecover, false},  {Kind::kRsa, Use::kVerifyRecover, false},
        {Kind::kRsa, Use::kWrap, true},          {Kind::kRsa, Use::kUnwrap, true},
        {Kind::kSm2, Use::kEncrypt, false},      {Kind::kSm2, Use::kDecrypt, false},
        {Kind::kSm2, Use::kSign, false},         {Kind::kSm2, Use::kVerify, false},
        {Kind::kAes, Use::kEncrypt, true},       {Kind::kAes, Use::kDecrypt, true},
        {Kind::kAes, Use::kWrap, true},          {Kind::kAes, Use::kUnwrap, true},
        {Kind::kHmac, Use::kSign, true},         {Kind::kHmac, Use::kVerify, true},
    };
    const char* kinds[] = {"RSA", "SM2", "AES", "HMAC"};
    for (const Row& r : rows)
        for (bool value : {false, true}) {
            std::vector<CK_RV> answers;
            for (const Module* m : Modules(r.reference && haveReference)) {
                SCOPED_TRACE(m->name + ": " + kinds[static_cast<int>(r.kind)] + " " + Of(r.use).name + " " +
                             (value ? "true" : "false"));
                Keys k;
                ASSERT_EQ(MakeKeys(*m, r.kind, r.use, value, &k), CKR_OK);
                EXPECT_EQ(m->Reads(Of(r.use).onPrivate ? k.priv : k.pub, Of(r.use).attr), value ? 1 : 0);
                answers.push_back(Steps(*m, r.kind, k).Run(r.use));
                EXPECT_EQ(answers.back(), value ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED);
                DestroyKeys(*m, k);
            }
            EXPECT_EQ(answers.front(), answers.back()) << "ours and the reference answer alike";
        }
}

// A key made or imported without a use named reads every use true and does
// each, as SoftHSM2's keys do: a generated pair, a private key written as
// pkcs11-tool --write-object writes one, and (ours) its public half.
TEST_F(P11KeyUses, UsesATemplateLeavesOutReadTrueAndServe)
{
    const bool haveReference = LoadReference();
    std::vector<Bytes> parts;
    ASSERT_EQ(openssltest::Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                                    vt.dir + "/k.pem"}),
              0);
    ASSERT_TRUE(openssltest::RsaPrivateParts(vt.dir + "/k.pem", &parts));
    for (const Module* m : Modules(haveReference)) {
        SCOPED_TRACE(m->name);
        Keys made, imported;
        const u8 f4[] = {1, 0, 1};
        Tmpl pub, priv;
        pub.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, f4, sizeof f4);
        priv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SENSITIVE, true);
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        auto a = pub.Get();
        auto b = priv.Get();
        ASSERT_EQ(m->f->C_GenerateKeyPair(m->s, &gen, a.data(), a.size(), b.data(), b.size(), &made.pub, &made.priv),
                  CKR_OK);
        Tmpl key;
        key.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
        key.Bool(CKA_PRIVATE, true).Bool(CKA_SENSITIVE, true).Text(CKA_LABEL, "I").Text(CKA_ID, "i").RsaParts(parts);
        imported.priv = m->Create(std::move(key));
        ASSERT_NE(imported.priv, 0u);
        // SoftHSM2 keeps no public half of an imported key: the generated
        // pair's stands in for it there.
        CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
        CK_ATTRIBUTE byId[] = {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_ID, const_cast<char*>("i"), 1}};
        CK_ULONG found = 0;
        ASSERT_EQ(m->f->C_FindObjectsInit(m->s, byId, 2), CKR_OK);
        EXPECT_EQ(m->f->C_FindObjects(m->s, &imported.pub, 1, &found), CKR_OK);
        EXPECT_EQ(m->f->C_FindObjectsFinal(m->s), CKR_OK);
        EXPECT_EQ(found, m == &ours ? 1u : 0u);
        for (const Use use : kAllUses) {
            SCOPED_TRACE(Of(use).name);
            EXPECT_EQ(m->Reads(Of(use).onPrivate ? made.priv : made.pub, Of(use).attr), 1) << "generated";
            if (Of(use).onPrivate || found) {
                EXPECT_EQ(m->Reads(Of(use).onPrivate ? imported.priv : imported.pub, Of(use).attr), 1) << "imported";
            }
            if (m != &ours && (use == Use::kSignRecover || use == Use::kVerifyRecover)) continue;
            EXPECT_EQ(Steps(*m, Kind::kRsa, made).Run(use), CKR_OK) << "generated";
            if (found) {
                EXPECT_EQ(Steps(*m, Kind::kRsa, imported).Run(use), CKR_OK) << "imported";
            }
        }
    }
}

// A pair the card made alone (no stored record) reads the uses its half
// gives it, and does each: one without a certificate does all of them,
// signatures with recovery too.
TEST_F(P11KeyUses, APairTheCardMadeAloneDoesWhatItsHalfReads)
{
    ASSERT_NO_FATAL_FAILURE(PairOnCard("bare"));
    const Bytes id = Str("bare#1");
    Keys k;
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        const auto found = Find(std::move(Tmpl().Ulong(CKA_CLASS, cls).Data(CKA_ID, id)));
        ASSERT_EQ(found.size(), 1u);
        (cls == CKO_PUBLIC_KEY ? k.pub : k.priv) = found[0];
    }
    for (const Use use : kAllUses) {
        SCOPED_TRACE(Of(use).name);
        EXPECT_EQ(ours.Reads(Of(use).onPrivate ? k.priv : k.pub, Of(use).attr), 1);
        EXPECT_EQ(Steps(ours, Kind::kRsa, k).Run(use), CKR_OK);
    }
}

// The mark of a record that keeps its key's uses is the library's own: no
// key shows it, and a client's template that names it is refused (a record
// it wrote so would keep uses it never gave), making or changing nothing.
TEST_F(P11KeyUses, TheMarkOfKeptUsesIsNoClientsAttribute)
{
    Keys k;
    ASSERT_EQ(MakeKeys(ours, Kind::kRsa, Use::kDecrypt, false, &k), CKR_OK);
    const CK_ATTRIBUTE_TYPE mark = kP11UsesKeptAttribute;
    for (CK_OBJECT_HANDLE h : {k.pub, k.priv}) {
        CK_ATTRIBUTE read{mark, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(session, h, &read, 1), CKR_ATTRIBUTE_TYPE_INVALID);
        CK_ATTRIBUTE set{mark, nullptr, 0};
        EXPECT_EQ(C_SetAttributeValue(session, h, &set, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    }
    const auto before = Find(Tmpl());
    Tmpl pub, priv;
    const u8 f4[] = {1, 0, 1};
    pub.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, f4, sizeof f4);
    priv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, false).Raw(mark, nullptr, 0);
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    auto a = pub.Get();
    auto b = priv.Get();
    Keys made;
    EXPECT_EQ(C_GenerateKeyPair(session, &gen, a.data(), a.size(), b.data(), b.size(), &made.pub, &made.priv),
              CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(Find(Tmpl()), before) << "nothing made";
    EXPECT_EQ(ours.Reads(k.priv, CKA_DECRYPT), 0) << "the key as it was";
}

// A key record written before the records kept the template's uses holds
// CKA_DECRYPT false (its public half's CKA_ENCRYPT false) whatever the
// template said, and the key decrypted all the same: it reads them true and
// still does both, in any process, and keeps them through a change of
// another attribute.  A record written now keeps a false one.
TEST_F(P11KeyUses, AKeyRecordOfAnEarlierVersionReadsAndDoesWhatItsKeyDid)
{
    // Each pair by its id, which names it in every process.
    auto pair = [&](const std::string& id, CK_SESSION_HANDLE s) {
        Keys k;
        for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            const auto found = Find(std::move(Tmpl().Ulong(CKA_CLASS, cls).Text(CKA_ID, id)), s);
            (cls == CKO_PUBLIC_KEY ? k.pub : k.priv) = found.size() == 1 ? found[0] : 0;
        }
        return k;
    };
    for (const char* id : {"old", "now"}) {
        const u8 f4[] = {1, 0, 1};
        Tmpl pub, priv;
        pub.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, f4, sizeof f4);
        pub.Bool(CKA_ENCRYPT, false);
        priv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, false);
        for (Tmpl* t : {&pub, &priv}) t->Text(CKA_ID, id);
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        auto a = pub.Get();
        auto b = priv.Get();
        Keys k;
        ASSERT_EQ(C_GenerateKeyPair(session, &gen, a.data(), a.size(), b.data(), b.size(), &k.pub, &k.priv), CKR_OK);
    }
    // The old pair's records as an earlier version wrote them: the same,
    // without the mark that the uses are the template's.
    const Keys old = pair("old", session);
    u32 keySpec = 0, cnt = 0, app = 0, pubId = 0, privId = 0;
    ASSERT_EQ(P11ObjectResolveKey(static_cast<u32>(slot), old.priv, &keySpec, &cnt, nullptr, &app), 0u);
    ASSERT_EQ(XSlotObjectGetKeyPairId(cnt, keySpec, &pubId, &privId, static_cast<u32*>(nullptr)), 0u);
    for (const auto& rec : {std::make_pair(p11tok::kTypePub, pubId), std::make_pair(p11tok::kTypePriv, privId)}) {
        P11Wiped stored;
        ASSERT_EQ(p11tok::ReadStored(app, rec.second, &stored), 0u);
        std::vector<u8> record(stored.begin(), stored.end());
        const u8* v = nullptr;
        u32 n = 0;
        ASSERT_TRUE(P11RecordFind(record.data(), record.size(), static_cast<u32>(kP11UsesKeptAttribute), &v, &n))
            << "a record written now says it keeps the uses";
        ASSERT_TRUE(P11RecordDrop(&record, static_cast<u32>(kP11UsesKeptAttribute)));
        ASSERT_EQ(P11TokenWriteKeyRecord(app, rec.first, rec.second, record), 0u);
    }

    // What another process reads and does; the codes name the step that
    // failed.  A key that does both deciphers what its public half
    // enciphered; one that does neither is refused at each init.
    auto check = [&](const std::string& id, bool uses) {
        return StatusInAnotherProcess([&](CK_SESSION_HANDLE s) {
            const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
            const int before = result.total_part_count();
            CK_FUNCTION_LIST_PTR f = nullptr;
            if (C_GetFunctionList(&f) != CKR_OK) return 30;
            const Module there{"another process", f, s, 0};
            const Keys k = pair(id, s);
            if (!k.pub || !k.priv) return 31;
            if (there.Reads(k.priv, CKA_DECRYPT) != (uses ? 1 : 0)) return 32;
            if (there.Reads(k.pub, CKA_ENCRYPT) != (uses ? 1 : 0)) return 33;
            CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
            if (uses ? Steps(there, Kind::kRsa, k).Run(Use::kDecrypt) != CKR_OK
                     : C_DecryptInit(s, &pkcs, k.priv) != CKR_KEY_FUNCTION_NOT_PERMITTED)
                return 34;
            if (uses ? Steps(there, Kind::kRsa, k).Run(Use::kEncrypt) != CKR_OK
                     : C_EncryptInit(s, &pkcs, k.pub) != CKR_KEY_FUNCTION_NOT_PERMITTED)
                return 35;
            // The other uses stay as the template left them.
            if (there.Reads(k.priv, CKA_SIGN) != 1 || there.Reads(k.pub, CKA_VERIFY) != 1) return 36;
            for (int i = before; i < result.total_part_count(); ++i)
                if (result.GetTestPartResult(i).failed()) return 37;
            return 0;
        });
    };
    const char* codes = "31: no pair, 32/33: reads, 34: decrypts, 35: encrypts, 36: other uses, 37: a result";
    EXPECT_EQ(check("old", true), 0) << "the old record; " << codes;
    EXPECT_EQ(check("now", false), 0) << "a record of now; " << codes;

    // A change of another attribute writes each record again, as it reads.
    for (const char* id : {"old", "now"}) {
        const Keys k = pair(id, session);
        for (CK_OBJECT_HANDLE h : {k.pub, k.priv}) {
            const std::string label = "relabelled";
            CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
            EXPECT_EQ(C_SetAttributeValue(session, h, &a, 1), CKR_OK);
        }
    }
    EXPECT_EQ(check("old", true), 0) << "the old record written again; " << codes;
    EXPECT_EQ(check("now", false), 0) << "a record of now written again; " << codes;
    EXPECT_TRUE(Flag(pair("old", session).priv, CKA_DECRYPT)) << "in this process too";
    EXPECT_FALSE(Flag(pair("now", session).priv, CKA_DECRYPT));

    // The old key given CKA_DECRYPT false now keeps it.
    const CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE decrypt{CKA_DECRYPT, const_cast<CK_BBOOL*>(&no), 1}, encrypt{CKA_ENCRYPT, decrypt.pValue, 1};
    EXPECT_EQ(C_SetAttributeValue(session, pair("old", session).priv, &decrypt, 1), CKR_OK);
    EXPECT_EQ(C_SetAttributeValue(session, pair("old", session).pub, &encrypt, 1), CKR_OK);
    EXPECT_EQ(check("old", false), 0) << "the old key, its uses taken away; " << codes;
}

// ---- a template's values, whichever call builds the object ----------------------------------------

// The calls that build an object from a template, each with a bad entry
// added to a template it would take.
enum class Build { kCreate, kGenerate, kUnwrap, kCopy, kSet };
const char* NameOf(Build b)
{
    const char* names[] = {"C_CreateObject", "C_GenerateKey", "C_UnwrapKey", "C_CopyObject", "C_SetAttributeValue"};
    return names[static_cast<int>(b)];
}

// The keys a template builds: a generic secret in the session, the private
// or the public key of an RSA pair (in the session where it is made from
// its parts; a generated pair is the token's, as pairs are on ours).
enum class Obj { kSecret, kPrivate, kPublic };

class P11TemplateValues : public P11KeyUses {
protected:
    void SetUp() override
    {
        P11KeyUses::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(openssltest::Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                                        vt.dir + "/parts.pem"}),
                  0);
        ASSERT_TRUE(openssltest::RsaPrivateParts(vt.dir + "/parts.pem", &parts));
    }

    // A session key of the module's (an AES key that wraps and unwraps, a
    // generic secret whose value reads).
    CK_OBJECT_HANDLE SessionKey(const Module& m, bool aes)
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, aes ? CKK_AES : CKK_GENERIC_SECRET);
        t.Bool(CKA_TOKEN, false);
        t.Bool(CKA_EXTRACTABLE, true).Bool(CKA_SENSITIVE, false).Fill(CKA_VALUE, 16, aes ? '\x5a' : '\x3c');
        return m.Create(std::move(t));
    }

    // The template of a key of the kind in the session, made from its value
    // or parts where the call takes them (a create); a private key is
    // extractable, so that it wraps.
    Tmpl Base(Obj obj, bool withValue) const
    {
        Tmpl t;
        t.Bool(CKA_TOKEN, false);
        if (obj == Obj::kSecret) {
            t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
            t.Bool(CKA_EXTRACTABLE, true).Bool(CKA_SENSITIVE, false);
            if (withValue) t.Fill(CKA_VALUE, 16, '\x3c');
        } else if (obj == Obj::kPrivate) {
            t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA);
            t.Bool(CKA_EXTRACTABLE, true).Bool(CKA_SENSITIVE, false);
            if (withValue) t.RsaParts(parts);
        } else {
            t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA);
            if (withValue) t.Data(CKA_MODULUS, parts[0]).Data(CKA_PUBLIC_EXPONENT, parts[1]);
        }
        return t;
    }

    // How a module wraps a key of the kind under an AES key, and unwraps it
    // (a private key travels as its PKCS#8, padded).
    static CK_MECHANISM WrapUnder(const Module& m, Obj obj, u8* iv)
    {
        if (obj == Obj::kPrivate && m.aesWrap == CKM_AES_CBC) return {CKM_AES_CBC_PAD, iv, 16};
        if (obj == Obj::kPrivate) return {CKM_AES_KEY_WRAP_PAD, nullptr, 0};
        return {m.aesWrap, m.aesWrap == CKM_AES_CBC ? iv : nullptr, m.aesWrap == CKM_AES_CBC ? 16u : 0u};
    }

    // What the call answers for the base template of the kind with the
    // extra entry (for a copy and a change, the entry alone, on a key made
    // from the base); *made: the key it made or changed.  A generated pair
    // is the token's and goes again (its half, made, is read first).
    CK_RV Run(const Module& m, Build b, const CK_ATTRIBUTE& extra, CK_OBJECT_HANDLE* made, Obj obj = Obj::kSecret,
              const std::function<void(CK_OBJECT_HANDLE)>& read = nullptr)
    {
        *made = 0;
        auto fromBase = [&] {
            Tmpl t = Base(obj, true);
            return m.Create(std::move(t));
        };
        switch (b) {
        case Build::kCreate: {
            Tmpl t = Base(obj, true);
            auto v = t.Get();
            v.push_back(extra);
            return m.f->C_CreateObject(m.s, v.data(), v.size(), made);
        }
        case Build::kGenerate: {
            if (obj == Obj::kSecret) {
                Tmpl t = Base(obj, false);
                t.Ulong(CKA_VALUE_LEN, 16);
                auto v = t.Get();
                v.push_back(extra);
                CK_MECHANISM gen{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
                return m.f->C_GenerateKey(m.s, &gen, v.data(), v.size(), made);
            }
            const u8 f4[] = {1, 0, 1};
            Tmpl pub, priv;
            pub.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, f4, sizeof f4);
            priv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SENSITIVE, true);
            auto a = pub.Get();
            auto c = priv.Get();
            (obj == Obj::kPrivate ? c : a).push_back(extra);
            CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            Keys k;
            const CK_RV rv = m.f->C_GenerateKeyPair(m.s, &gen, a.data(), a.size(), c.data(), c.size(), &k.pub, &k.priv);
            if (rv == CKR_OK && read) read(obj == Obj::kPrivate ? k.priv : k.pub);
            if (rv == CKR_OK) DestroyKeys(m, k);
            return rv;
        }
        case Build::kUnwrap: {
            const CK_OBJECT_HANDLE wrapping = SessionKey(m, true);
            const CK_OBJECT_HANDLE target = obj == Obj::kSecret ? SessionKey(m, false) : fromBase();
            u8 iv[16] = {};
            CK_MECHANISM mech = WrapUnder(m, obj, iv);
            Bytes wrapped(4096);
            CK_ULONG n = wrapped.size();
            EXPECT_EQ(m.f->C_WrapKey(m.s, &mech, wrapping, target, wrapped.data(), &n), CKR_OK) << m.name;
            Tmpl t = Base(obj, false);
            auto v = t.Get();
            v.push_back(extra);
            return m.f->C_UnwrapKey(m.s, &mech, wrapping, wrapped.data(), n, v.data(), v.size(), made);
        }
        case Build::kCopy: {
            CK_ATTRIBUTE one = extra;
            return m.f->C_CopyObject(m.s, obj == Obj::kSecret ? SessionKey(m, false) : fromBase(), &one, 1,
                                     made);
        }
        case Build::kSet: {
            *made = obj == Obj::kSecret ? SessionKey(m, false) : fromBase();
            CK_ATTRIBUTE one = extra;
            return m.f->C_SetAttributeValue(m.s, *made, &one, 1);
        }
        }
        return CKR_GENERAL_ERROR;
    }

    std::vector<Bytes> parts;  // an RSA key's, made by openssl
};

// A CK_BBOOL is one byte: any other length is refused with
// CKR_ATTRIBUTE_VALUE_INVALID (making or changing nothing), and a byte
// other than CK_FALSE is true and reads back as CK_TRUE, for every use a
// key carries, by every call that builds a key from a template (a public
// key is never unwrapped), on ours and on SoftHSM2 alike.
TEST_F(P11TemplateValues, ABooleanIsOneByteAndReadsBackTrueOrFalse)
{
    const bool haveReference = LoadReference();
    const u8 ff = 0xFF, two = 0x02, no = CK_FALSE, pair[2] = {1, 0};
    const CK_ULONG wide = 1;
    const struct {
        const char* what;
        const void* value;
        CK_ULONG length;
        CK_RV want;
        int reads;  // what the use reads after a call that took it
    } values[] = {
        {"FF", &ff, 1, CKR_OK, 1},
        {"02", &two, 1, CKR_OK, 1},
        {"00", &no, 1, CKR_OK, 0},
        {"two bytes", pair, 2, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {"a CK_ULONG", &wide, sizeof wide, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {"no bytes", nullptr, 0, CKR_ATTRIBUTE_VALUE_INVALID, 0},
    };
    const struct {
        Obj obj;
        const char* what;
        std::vector<CK_ATTRIBUTE_TYPE> uses;
    } keys[] = {
        {Obj::kSecret, "a secret key", {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP}},
        {Obj::kPrivate, "an RSA private key", {CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP}},
        {Obj::kPublic, "an RSA public key", {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP}},
    };
    for (const auto& key : keys)
        for (const CK_ATTRIBUTE_TYPE use : key.uses)
            for (const Build b : {Build::kCreate, Build::kGenerate, Build::kUnwrap, Build::kCopy, Build::kSet}) {
                if (key.obj == Obj::kPublic && b == Build::kUnwrap) continue;
                for (const auto& value : values)
                    for (const Module* m : Modules(haveReference)) {
                        char name[24];
                        snprintf(name, sizeof name, "0x%lX", static_cast<unsigned long>(use));
                        const bool pair = b == Build::kGenerate && key.obj != Obj::kSecret;
                        SCOPED_TRACE(m->name + ": " + (pair ? "C_GenerateKeyPair" : NameOf(b)) + " of " + key.what +
                                     " with use " + name + " " + value.what);
                        const CK_ATTRIBUTE entry{use, const_cast<void*>(value.value), value.length};
                        CK_OBJECT_HANDLE h = 0;
                        Bytes generated;
                        const CK_RV rv = Run(*m, b, entry, &h, key.obj,
                                             [&](CK_OBJECT_HANDLE half) { generated = m->Value(half, use); });
                        EXPECT_EQ(rv, value.want);
                        if (value.want != CKR_OK) {
                            // A change refused leaves the key as it was made.
                            if (b == Build::kSet) {
                                EXPECT_EQ(m->Value(h, use), Bytes{CK_TRUE});
                            } else {
                                EXPECT_EQ(h, 0u) << "a handle for a refused template";
                            }
                            continue;
                        }
                        const Bytes read = pair ? generated : m->Value(h, use);
                        EXPECT_EQ(read, Bytes{static_cast<u8>(value.reads)}) << "reads back";
                    }
            }
}

// A key's secret value reads only where the key is neither sensitive nor
// unextractable, as SoftHSM2 reads it: a key that may not leave the token
// in a wrapping does not leave it in the clear either (CKR_ATTRIBUTE_SENSITIVE).
TEST_F(P11TemplateValues, AnUnextractableKeyKeepsItsValue)
{
    const bool haveReference = LoadReference();
    const struct {
        const char* what;
        Obj obj;
        CK_ATTRIBUTE_TYPE secret;
    } keys[] = {
        {"a secret key", Obj::kSecret, CKA_VALUE},
        {"an RSA private key", Obj::kPrivate, CKA_PRIVATE_EXPONENT},
    };
    for (const auto& k : keys)
        for (bool extractable : {true, false})
            for (const Module* m : Modules(haveReference)) {
                SCOPED_TRACE(m->name + ": " + k.what + (extractable ? ", extractable" : ", not extractable"));
                Tmpl t;
                t.Bool(CKA_TOKEN, false).Bool(CKA_SENSITIVE, false).Bool(CKA_EXTRACTABLE, extractable);
                if (k.obj == Obj::kSecret)
                    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Fill(CKA_VALUE, 16, '\x3c');
                else
                    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).RsaParts(parts);
                const CK_OBJECT_HANDLE h = m->Create(std::move(t));
                ASSERT_NE(h, 0u);
                u8 value[512];
                CK_ATTRIBUTE a{k.secret, value, sizeof value};
                const CK_RV rv = m->f->C_GetAttributeValue(m->s, h, &a, 1);
                if (extractable) {
                    EXPECT_EQ(rv, CKR_OK);
                    EXPECT_GT(a.ulValueLen, 0u);
                } else {
                    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
                    EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
                }
                m->f->C_DestroyObject(m->s, h);
            }
}

// C_UnwrapKey answers a template that C_CreateObject refuses as
// C_CreateObject does, as SoftHSM2 answers both: an attribute type the
// module does not know (the library's own mark of a record that keeps its
// key's uses among them), a boolean of two bytes, a value its length says
// is there with no bytes.
TEST_F(P11TemplateValues, UnwrapAnswersATemplateAsCreateDoes)
{
    const bool haveReference = LoadReference();
    const u8 pair[2] = {1, 0};
    const struct {
        const char* what;
        CK_ATTRIBUTE entry;
        CK_RV want;
    } rows[] = {
        {"the mark of kept uses", {kP11UsesKeptAttribute, nullptr, 0}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"a type PKCS#11 does not name", {0x7FFFFF00UL, nullptr, 0}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"CKA_DECRYPT of two bytes", {CKA_DECRYPT, const_cast<u8*>(pair), 2}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a label of 4 bytes without them", {CKA_LABEL, nullptr, 4}, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const auto& row : rows)
        for (const Module* m : Modules(haveReference)) {
            SCOPED_TRACE(m->name + ": " + row.what);
            CK_OBJECT_HANDLE created = 0, unwrapped = 0;
            EXPECT_EQ(Run(*m, Build::kCreate, row.entry, &created), row.want);
            EXPECT_EQ(Run(*m, Build::kUnwrap, row.entry, &unwrapped), row.want);
            EXPECT_EQ(unwrapped, 0u);
        }
}

// ---- a key's history, and what may leave the token -------------------------------------------

// How a key of a history row came to be: C_GenerateKey (a generic secret,
// in the session or on the token), C_GenerateKeyPair (its private key, on
// the token), C_UnwrapKey (a generic secret, an RSA private key, in the
// session).
enum class Made { kGenerated, kGeneratedOnToken, kPair, kUnwrappedSecret, kUnwrappedPrivate };
// What is done to it after: nothing, a change, or a copy with one entry.
enum class Later { kNone, kSetSensitive, kSetUnextractable, kSetExtractable, kCopySensitive, kCopyUnextractable,
                   kCopyRelabelled };

class P11KeyHistory : public P11TemplateValues {
protected:
    // A key made as the row says, sensitive and extractable as given; 0
    // (and a failure) where the module refused it.
    CK_OBJECT_HANDLE Make(const Module& m, Made made, bool sensitive, bool extractable, const std::string& label)
    {
        Tmpl t;
        t.Text(CKA_LABEL, label).Bool(CKA_SENSITIVE, sensitive).Bool(CKA_EXTRACTABLE, extractable);
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = CKR_GENERAL_ERROR;
        switch (made) {
        case Made::kGenerated:
        case Made::kGeneratedOnToken: {
            t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Ulong(CKA_VALUE_LEN, 16);
            t.Bool(CKA_TOKEN, made == Made::kGeneratedOnToken);
            auto v = t.Get();
            CK_MECHANISM gen{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
            rv = m.f->C_GenerateKey(m.s, &gen, v.data(), v.size(), &h);
            break;
        }
        case Made::kPair: {
            const u8 f4[] = {1, 0, 1};
            Tmpl pub;
            pub.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, f4, sizeof f4);
            pub.Text(CKA_LABEL, label);
            t.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
            auto a = pub.Get();
            auto b = t.Get();
            CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_OBJECT_HANDLE pubKey = 0;
            rv = m.f->C_GenerateKeyPair(m.s, &gen, a.data(), a.size(), b.data(), b.size(), &pubKey, &h);
            break;
        }
        case Made::kUnwrappedSecret:
        case Made::kUnwrappedPrivate: {
            const Obj obj = made == Made::kUnwrappedSecret ? Obj::kSecret : Obj::kPrivate;
            const CK_OBJECT_HANDLE wrapping = SessionKey(m, true);
            const CK_OBJECT_HANDLE target = obj == Obj::kSecret ? SessionKey(m, false) : m.Create(Base(obj, true));
            u8 iv[16] = {};
            CK_MECHANISM mech = WrapUnder(m, obj, iv);
            Bytes wrapped(4096);
            CK_ULONG n = wrapped.size();
            EXPECT_EQ(m.f->C_WrapKey(m.s, &mech, wrapping, target, wrapped.data(), &n), CKR_OK) << m.name;
            t.Bool(CKA_TOKEN, false);
            if (obj == Obj::kSecret) t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
            else t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA);
            auto v = t.Get();
            rv = m.f->C_UnwrapKey(m.s, &mech, wrapping, wrapped.data(), n, v.data(), v.size(), &h);
            break;
        }
        }
        EXPECT_EQ(rv, CKR_OK) << m.name;
        return rv == CKR_OK ? h : 0;
    }

    // The later step on the key: its answer, and in *read the key whose
    // history then reads (the copy, for a copy).
    static CK_RV Step(const Module& m, Later later, CK_OBJECT_HANDLE h, CK_OBJECT_HANDLE* read)
    {
        *read = h;
        static const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>("copied"), 6};
        switch (later) {
        case Later::kNone: return CKR_OK;
        case Later::kSetSensitive:
        case Later::kCopySensitive: a = {CKA_SENSITIVE, const_cast<CK_BBOOL*>(&yes), 1}; break;
        case Later::kSetUnextractable:
        case Later::kCopyUnextractable: a = {CKA_EXTRACTABLE, const_cast<CK_BBOOL*>(&no), 1}; break;
        case Later::kSetExtractable: a = {CKA_EXTRACTABLE, const_cast<CK_BBOOL*>(&yes), 1}; break;
        case Later::kCopyRelabelled: break;
        }
        if (later == Later::kSetSensitive || later == Later::kSetUnextractable || later == Later::kSetExtractable)
            return m.f->C_SetAttributeValue(m.s, h, &a, 1);
        CK_OBJECT_HANDLE copy = 0;
        const CK_RV rv = m.f->C_CopyObject(m.s, h, &a, 1, &copy);
        if (rv == CKR_OK) *read = copy;
        return rv;
    }
};

// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE tell a key's history, as
// SoftHSM2 reads them: a key generated sensitive has always been, one
// generated unextractable never was extractable; an unwrapped key has been
// outside, and reads both false.  A later change or copy that makes a key
// sensitive or unextractable turns neither on, nor does one that restates
// what a key never was turn CKA_NEVER_EXTRACTABLE off; a key is never made
// extractable again.  A token key keeps its history for a fresh process.
// (SoftHSM2 refuses a change that restates a key's CKA_EXTRACTABLE false,
// which PKCS#11 allows: the answers differ there, what the key reads after
// does not.)
TEST_F(P11KeyHistory, AlwaysSensitiveAndNeverExtractableTellTheKeysHistoryAsTheReferenceDoes)
{
    const bool haveReference = LoadReference();
    const CK_RV ro = CKR_ATTRIBUTE_READ_ONLY;
    const struct Row {
        const char* what;
        Made made;
        bool sensitive, extractable;
        Later later;
        CK_RV ours, reference;  // the later step's answer
        int always, never;      // what the key (or its copy) reads after
    } rows[] = {
        {"generated sensitive, unextractable", Made::kGenerated, true, false, Later::kNone, CKR_OK, CKR_OK, 1, 1},
        {"generated neither", Made::kGenerated, false, true, Later::kNone, CKR_OK, CKR_OK, 0, 0},
        {"generated sensitive, extractable", Made::kGenerated, true, true, Later::kNone, CKR_OK, CKR_OK, 1, 0},
        {"generated unextractable", Made::kGenerated, false, false, Later::kNone, CKR_OK, CKR_OK, 0, 1},
        {"generated on the token", Made::kGeneratedOnToken, true, false, Later::kNone, CKR_OK, CKR_OK, 1, 1},
        {"made sensitive later", Made::kGenerated, false, true, Later::kSetSensitive, CKR_OK, CKR_OK, 0, 0},
        {"made sensitive later, on the token", Made::kGeneratedOnToken, false, true, Later::kSetSensitive, CKR_OK,
         CKR_OK, 0, 0},
        {"made unextractable later", Made::kGenerated, false, true, Later::kSetUnextractable, CKR_OK, CKR_OK, 0, 0},
        {"made unextractable later, on the token", Made::kGeneratedOnToken, true, true, Later::kSetUnextractable,
         CKR_OK, CKR_OK, 1, 0},
        {"never extractable, made so again", Made::kGenerated, true, false, Later::kSetUnextractable, CKR_OK, ro, 1,
         1},
        {"never extractable, made so again on the token", Made::kGeneratedOnToken, true, false,
         Later::kSetUnextractable, CKR_OK, ro, 1, 1},
        {"never extractable, made extractable", Made::kGenerated, true, false, Later::kSetExtractable, ro, ro, 1, 1},
        {"copied sensitive", Made::kGenerated, false, true, Later::kCopySensitive, CKR_OK, CKR_OK, 0, 0},
        {"copied unextractable", Made::kGenerated, false, true, Later::kCopyUnextractable, CKR_OK, CKR_OK, 0, 0},
        {"copied with its history", Made::kGenerated, true, false, Later::kCopyRelabelled, CKR_OK, CKR_OK, 1, 1},
        {"a pair's private key", Made::kPair, true, false, Later::kNone, CKR_OK, CKR_OK, 1, 1},
        {"a pair's private key made unextractable again", Made::kPair, true, false, Later::kSetUnextractable, CKR_OK,
         ro, 1, 1},
        {"an unwrapped secret key", Made::kUnwrappedSecret, true, false, Later::kNone, CKR_OK, CKR_OK, 0, 0},
        {"an unwrapped extractable secret key", Made::kUnwrappedSecret, false, true, Later::kNone, CKR_OK, CKR_OK, 0,
         0},
        {"an unwrapped private key", Made::kUnwrappedPrivate, true, false, Later::kNone, CKR_OK, CKR_OK, 0, 0},
    };
    for (const Row& r : rows)
        for (const Module* m : Modules(haveReference)) {
            SCOPED_TRACE(m->name + ": " + r.what);
            const std::string label = std::string("history ") + r.what;
            const CK_OBJECT_HANDLE h = Make(*m, r.made, r.sensitive, r.extractable, label);
            ASSERT_NE(h, 0u);
            CK_OBJECT_HANDLE read = 0;
            EXPECT_EQ(Step(*m, r.later, h, &read), m == &ours ? r.ours : r.reference);
            EXPECT_EQ(m->Reads(read, CKA_ALWAYS_SENSITIVE), r.always);
            EXPECT_EQ(m->Reads(read, CKA_NEVER_EXTRACTABLE), r.never);
            const bool onToken = r.made == Made::kGeneratedOnToken || r.made == Made::kPair;
            if (m == &ours && onToken) {
                const CK_OBJECT_CLASS cls = r.made == Made::kPair ? CKO_PRIVATE_KEY : CKO_SECRET_KEY;
                EXPECT_EQ(StatusInAnotherProcess([&](CK_SESSION_HANDLE s) {
                              Tmpl byLabel;
                              byLabel.Ulong(CKA_CLASS, cls).Text(CKA_LABEL, label);
                              const auto found = Find(std::move(byLabel), s);
                              if (found.size() != 1) return 20;
                              const Module there{"another process", m->f, s, 0};
                              return there.Reads(found[0], CKA_ALWAYS_SENSITIVE) * 2 +
                                     there.Reads(found[0], CKA_NEVER_EXTRACTABLE);
                          }),
                          r.always * 2 + r.never)
                    << "read by a fresh process (20: not found)";
            }
            if (read != h) m->f->C_DestroyObject(m->s, read);
            m->f->C_DestroyObject(m->s, h);
        }
}

// C_WrapKey of a private or secret key that may not leave the token answers
// CKR_KEY_UNEXTRACTABLE, as SoftHSM2 does; an extractable one wraps.
TEST_F(P11KeyHistory, WrappingAKeyThatMayNotLeaveIsUnextractable)
{
    const bool haveReference = LoadReference();
    const struct {
        const char* what;
        Made made;
        bool extractable;
        CK_RV want;
    } rows[] = {
        {"a generated secret key, extractable", Made::kGenerated, true, CKR_OK},
        {"a generated secret key, unextractable", Made::kGenerated, false, CKR_KEY_UNEXTRACTABLE},
        {"a generated token secret key, unextractable", Made::kGeneratedOnToken, false, CKR_KEY_UNEXTRACTABLE},
        {"a pair's private key", Made::kPair, false, CKR_KEY_UNEXTRACTABLE},
        {"an unwrapped secret key, unextractable", Made::kUnwrappedSecret, false, CKR_KEY_UNEXTRACTABLE},
    };
    for (const auto& r : rows)
        for (const Module* m : Modules(haveReference)) {
            SCOPED_TRACE(m->name + ": " + r.what);
            const CK_OBJECT_HANDLE key =
                Make(*m, r.made, r.made == Made::kPair, r.extractable, std::string("wrapped ") + r.what);
            ASSERT_NE(key, 0u);
            const CK_OBJECT_HANDLE wrapping = SessionKey(*m, true);
            u8 iv[16] = {};
            CK_MECHANISM mech = WrapUnder(*m, r.made == Made::kPair ? Obj::kPrivate : Obj::kSecret, iv);
            Bytes wrapped(4096);
            CK_ULONG n = wrapped.size();
            EXPECT_EQ(m->f->C_WrapKey(m->s, &mech, wrapping, key, wrapped.data(), &n), r.want);
            m->f->C_DestroyObject(m->s, key);
        }
}

}  // namespace
