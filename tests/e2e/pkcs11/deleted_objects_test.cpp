// A handle whose object another process deleted, against a private vtoken:
// every call that takes the handle answers that it names nothing
// (CKR_OBJECT_HANDLE_INVALID, or the code of the key argument of a call that
// takes a key), never a device error, and the other objects stay usable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/openssl_keys.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"

namespace {

using openssltest::Openssl;
using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;

// Each object is made, and its label read, through this process's session before another process
// deletes it by class and label. The test then passes the stale handles to calls that manage
// objects, start operations, wrap and unwrap, and checks which code each one answers. The reading
// has to come before the deletion, since the case is about handles this process already knows. A
// certificate on one key pair is left in place, so both a container that vanishes and one that
// stays are covered.
class P11DeletedObjects : public p11test::TokenSession {
protected:
    // An RSA pair in the container the label names, as its signature pair.
    void Generate(const std::string& label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
    {
        // Big-endian bytes of the public exponent: 1 * 65536 + 0 * 256 + 1 = 65537.
        const u8 e[] = {1, 0, 1};
        Tmpl pt, vt_;
        pt.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true).Ulong(CKA_MODULUS_BITS, 1024);
        pt.Raw(CKA_PUBLIC_EXPONENT, e, 3);
        vt_.Bool(CKA_TOKEN, true).Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true).Bool(CKA_UNWRAP, true);
        // Both halves get the same label and id, so "kc" gives the id "kc#1"; the certificate
        // written later must repeat both to join the pair's container.
        for (Tmpl* t : {&pt, &vt_}) t->Text(CKA_LABEL, label).Text(CKA_ID, label + "#1");
        auto a = pt.Get();
        auto b = vt_.Get();
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        // A fatal assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        ASSERT_EQ(C_GenerateKeyPair(session, &m, a.data(), a.size(), b.data(), b.size(), pub, priv), CKR_OK);
    }
};

// Destroys, in the other process's session, the object of a class with a label.
bool Destroy(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& label)
{
    // The attributes point at the caller's label and at cls without copying them. The cast is
    // needed because pValue is not const; a search template is only read.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    // At most one handle is asked for, so a label has to be unique within its class; no match
    // leaves n at 0 and the result is false.
    if (C_FindObjectsInit(s, t, 2) != CKR_OK || C_FindObjects(s, &h, 1, &n) != CKR_OK) return false;
    // Ends the search, because the session is used for several calls in a row and the next
    // C_FindObjectsInit would otherwise find one still active.
    C_FindObjectsFinal(s);
    return n == 1 && C_DestroyObject(s, h) == CKR_OK;
}

TEST_F(P11DeletedObjects, EveryCallOnTheHandleAnswersItNamesNothing)
{
    const Bytes aes(16, 0x42);
    Tmpl data;
    data.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_VALUE, "v");
    // Tmpl(data) copies the shared attributes, so the label added here does not end up in the next
    // object's template.
    const CK_OBJECT_HANDLE pubData = Create(std::move(Tmpl(data).Text(CKA_LABEL, "pd")));
    const CK_OBJECT_HANDLE privData = Create(std::move(Tmpl(data).Bool(CKA_PRIVATE, true).Text(CKA_LABEL, "vd")));
    const CK_OBJECT_HANDLE secret = Create(std::move(Tmpl()
                                                         .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                                         .Ulong(CKA_KEY_TYPE, CKK_AES)
                                                         .Bool(CKA_TOKEN, true)
                                                         .Text(CKA_LABEL, "sk")
                                                         .Raw(CKA_VALUE, aes.data(), aes.size())));
    // A pair whose container goes with it, and one whose container a
    // certificate keeps.
    CK_OBJECT_HANDLE pub = 0, priv = 0, keptPub = 0, keptPriv = 0;
    ASSERT_NO_FATAL_FAILURE(Generate("kp", &pub, &priv));
    ASSERT_NO_FATAL_FAILURE(Generate("kc", &keptPub, &keptPriv));
    const std::string pem = vt.dir + "/kc.pem", der = vt.dir + "/kc.der";
    // Only the public half is exported; openssl can issue a certificate for the key while the
    // private half stays on the token.
    ASSERT_TRUE(openssltest::RsaPublicPem(Attr(keptPub, CKA_MODULUS), Attr(keptPub, CKA_PUBLIC_EXPONENT), pem));
    // A throwaway CA signs the certificate, since openssl has no private key file for the token's
    // pair to self-sign with.
    ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", vt.dir + "/ca.key", "-out",
                       vt.dir + "/ca.pem", "-subj", "/CN=ca", "-days", "2"}),
              0);
    ASSERT_EQ(Openssl({"x509", "-new", "-force_pubkey", pem, "-subj", "/CN=kc", "-CA", vt.dir + "/ca.pem", "-CAkey",
                       vt.dir + "/ca.key", "-days", "2", "-outform", "DER", "-out", der}),
              0);
    const Bytes certDer = openssltest::ReadFile(der);
    // Same label and id as the "kc" pair, and a certificate of its very key, so it shares that
    // container and keeps it alive once the pair is deleted.
    const CK_OBJECT_HANDLE cert = Create(std::move(Tmpl()
                                                       .Ulong(CKA_CLASS, CKO_CERTIFICATE)
                                                       .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                                       .Bool(CKA_TOKEN, true)
                                                       .Text(CKA_LABEL, "kc")
                                                       .Text(CKA_ID, "kc#1")
                                                       .Text(CKA_SUBJECT, "s")
                                                       .Raw(CKA_VALUE, certDer.data(), certDer.size())));
    // This process reads every object (and keeps what it read) before the
    // other one deletes them.
    for (CK_OBJECT_HANDLE h : {pubData, privData, secret, pub, priv, keptPub, keptPriv, cert})
        ASSERT_FALSE(Attr(h, CKA_LABEL).empty());
    // Only the private key of each pair is destroyed by name, yet the rows below expect the public
    // handle to be gone too: a pair goes as a whole.
    ASSERT_TRUE(InAnotherProcess([](CK_SESSION_HANDLE s) {
        return Destroy(s, CKO_DATA, "pd") && Destroy(s, CKO_DATA, "vd") && Destroy(s, CKO_SECRET_KEY, "sk") &&
               Destroy(s, CKO_PRIVATE_KEY, "kp") && Destroy(s, CKO_PRIVATE_KEY, "kc");
    }));

    // The certificate is left out because it is the one token object that must survive.
    struct Row {
        const char* what;
        CK_OBJECT_HANDLE h;
    } rows[] = {{"public data object", pubData},
                {"private data object", privData},
                {"secret key", secret},
                {"public key, its container gone", pub},
                {"private key, its container gone", priv},
                {"public key, its container kept", keptPub},
                {"private key, its container kept", keptPriv}};
    for (const Row& r : rows) {
        char buf[64];
        // 64 bytes are ample for the two-character labels, so a short buffer cannot be the reason
        // for an error.
        CK_ATTRIBUTE get{CKA_LABEL, buf, sizeof buf};
        EXPECT_EQ(C_GetAttributeValue(session, r.h, &get, 1), CKR_OBJECT_HANDLE_INVALID) << r.what;
        CK_ULONG size = 0;
        EXPECT_EQ(C_GetObjectSize(session, r.h, &size), CKR_OBJECT_HANDLE_INVALID) << r.what;
        std::string label = "renamed";
        CK_ATTRIBUTE set{CKA_LABEL, &label[0], label.size()};
        EXPECT_EQ(C_SetAttributeValue(session, r.h, &set, 1), CKR_OBJECT_HANDLE_INVALID) << r.what;
        CK_OBJECT_HANDLE copy = 0;
        EXPECT_EQ(C_CopyObject(session, r.h, &set, 1, &copy), CKR_OBJECT_HANDLE_INVALID) << r.what;
        // Tried last, so the calls above meet a handle that only the other process has deleted.
        EXPECT_EQ(C_DestroyObject(session, r.h), CKR_OBJECT_HANDLE_INVALID) << r.what;
    }

    // The init functions in the table share one signature, which lets a single loop drive them
    // all.
    struct KeyRow {
        const char* what;
        CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
        CK_MECHANISM_TYPE mech;
        CK_OBJECT_HANDLE key;
    } keys[] = {
        {"sign", C_SignInit, CKM_SHA256_RSA_PKCS, priv},
        {"sign, container kept", C_SignInit, CKM_SHA256_RSA_PKCS, keptPriv},
        {"sign recover", C_SignRecoverInit, CKM_RSA_PKCS, priv},
        {"decrypt", C_DecryptInit, CKM_RSA_PKCS, priv},
        {"verify", C_VerifyInit, CKM_SHA256_RSA_PKCS, pub},
        {"verify recover", C_VerifyRecoverInit, CKM_RSA_PKCS, keptPub},
        {"encrypt", C_EncryptInit, CKM_RSA_PKCS, pub},
        {"secret key encrypt", C_EncryptInit, CKM_AES_ECB, secret},
        {"secret key decrypt", C_DecryptInit, CKM_AES_ECB, secret},
        {"secret key sign", C_SignInit, CKM_SHA256_HMAC, secret},
    };
    for (const KeyRow& k : keys) {
        CK_MECHANISM m{k.mech, nullptr, 0};
        // A refused init must leave no operation active. If "sign" were accepted, "sign, container
        // kept" could answer CKR_OPERATION_ACTIVE instead of the key code.
        EXPECT_EQ(k.init(session, &m, k.key), CKR_KEY_HANDLE_INVALID) << k.what;
    }
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    // C_DigestKey needs a digest in progress; without one the answer would be about the missing
    // operation, not the key.
    ASSERT_EQ(C_DigestInit(session, &sha), CKR_OK);
    EXPECT_EQ(C_DigestKey(session, secret), CKR_KEY_HANDLE_INVALID);

    // Wrapping and unwrapping with a key that went, and wrapping one.
    const CK_OBJECT_HANDLE live = Create(std::move(Tmpl()
                                                       .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                                       .Ulong(CKA_KEY_TYPE, CKK_AES)
                                                       .Raw(CKA_VALUE, aes.data(), aes.size())));
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    CK_ULONG n = 0;
    // With no output buffer this only asks for the length, and the stale handle must be refused
    // even then. One key is live in each of the two calls, so the code shows which argument was
    // rejected.
    EXPECT_EQ(C_WrapKey(session, &ecb, secret, live, nullptr, &n), CKR_WRAPPING_KEY_HANDLE_INVALID);
    EXPECT_EQ(C_WrapKey(session, &ecb, live, secret, nullptr, &n), CKR_KEY_HANDLE_INVALID);
    // 128 bytes is the length of a 1024-bit RSA block (1024 / 8); the AES call uses just the first
    // 16, one block. The zero content does not matter, as the key is expected to be refused.
    u8 wrapped[128] = {};
    CK_OBJECT_HANDLE unwrapped = 0;
    Tmpl st;
    st.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Ulong(CKA_VALUE_LEN, 16);
    auto u = st.Get();
    EXPECT_EQ(C_UnwrapKey(session, &ecb, secret, wrapped, 16, u.data(), u.size(), &unwrapped),
              CKR_UNWRAPPING_KEY_HANDLE_INVALID)
        << "on the host";
    Tmpl pt;
    pt.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_LABEL, "kc");
    auto p = pt.Get();
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(C_UnwrapKey(session, &pkcs, keptPriv, wrapped, sizeof wrapped, p.data(), p.size(), &unwrapped),
              CKR_UNWRAPPING_KEY_HANDLE_INVALID)
        << "an enveloped pair";
    // Neither failed unwrap may write a handle, so the initial 0 is still there.
    EXPECT_EQ(unwrapped, 0u);

    // What was not deleted is untouched: the certificate, in its container.
    EXPECT_EQ(Attr(cert, CKA_VALUE), certDer);
    // The key in live was created without CKA_TOKEN and is a session object, so this search skips
    // it and must return the certificate alone, with no leftover public key.
    EXPECT_EQ(Find(std::move(Tmpl().Bool(CKA_TOKEN, true))), std::vector<CK_OBJECT_HANDLE>{cert});
}

}  // namespace
