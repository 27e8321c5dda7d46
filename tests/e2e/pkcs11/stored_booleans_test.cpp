// A boolean an earlier version stored at the length its template gave (it
// took 01 00, 02 or FF) reads back as every reader of the library takes it,
// the use check among them: CK_TRUE where its first byte is not CK_FALSE,
// else CK_FALSE, in one byte.  So a client's one-byte buffer reads it, a
// search for the value finds the key, pkcs11-tool lists the use, and the
// key does what it reads; a change of another attribute writes it back in
// one byte.  Checked for a key pair's record and for a secret key's stored
// object, read by a fresh process.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_token.h"
#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/SlotObject.h"
#include "tests/support/p11_token_session.h"

namespace {

using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;

// A stored boolean as the earlier version may have left it, and what it
// reads as.
struct Stored {
    const char* what;
    Bytes bytes;
    bool reads;
};
const Stored kStored[] = {
    {"01 00", {0x01, 0x00}, true},
    {"02", {0x02}, true},
    {"FF", {0xFF}, true},
    {"FF FF FF FF", {0xFF, 0xFF, 0xFF, 0xFF}, true},
    {"00 01", {0x00, 0x01}, false},
    {"no bytes", {}, false},
};

// The uses pkcs11-tool's listing gives an object of a kind ("Private Key
// Object") under a label, one word each; "?" where it lists no such object.
std::vector<std::string> ListedUses(const std::string& listing, const std::string& kind, const std::string& label)
{
    auto valueOf = [](const std::string& line) {
        const size_t colon = line.find(':');
        const size_t at = line.find_first_not_of(' ', colon + 1);
        return at == std::string::npos ? std::string() : line.substr(at);
    };
    std::string object, objectLabel;
    for (size_t at = 0; at < listing.size();) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] != ' ') {
            object = line;
            objectLabel.clear();
        } else if (line.rfind("  label:", 0) == 0) {
            objectLabel = valueOf(line);
        } else if (line.rfind("  Usage:", 0) == 0 && object.rfind(kind, 0) == 0 && objectLabel == label) {
            std::vector<std::string> uses;
            const std::string all = valueOf(line) + ",";
            for (size_t from = 0, comma; (comma = all.find(',', from)) != std::string::npos; from = comma + 1) {
                const size_t first = all.find_first_not_of(' ', from);
                if (first < comma) uses.push_back(all.substr(first, comma - first));
            }
            return uses;
        }
    }
    return {"?"};
}

class P11StoredBooleans : public p11test::TokenSession {
protected:
    void SetUp() override
    {
        TokenSession::SetUp();
        if (HasFatalFailure()) return;
        char appName[64] = {};
        u32 len = sizeof appName;
        ASSERT_EQ(P11TokenGetAppName(appName, &len), 0u);
        ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), appName, &app), 0u);
    }

    // A stored record with one attribute's value replaced, through write.
    void Rewrite(u32 id, CK_ATTRIBUTE_TYPE type, const Bytes& value, const std::function<u32(const Bytes&)>& write)
    {
        P11Wiped stored;
        ASSERT_EQ(p11tok::ReadStored(app, id, &stored), 0u);
        Bytes record(stored.begin(), stored.end());
        const u8* v = nullptr;
        u32 n = 0;
        ASSERT_TRUE(P11RecordFind(record.data(), record.size(), static_cast<u32>(type), &v, &n));
        ASSERT_EQ(n, 1u) << "written now in one byte";
        P11RecordSet(&record, static_cast<u32>(type), value.data(), static_cast<u32>(value.size()));
        ASSERT_EQ(write(record), 0u);
    }
    Bytes StoredValue(u32 id, CK_ATTRIBUTE_TYPE type)
    {
        P11Wiped stored;
        EXPECT_EQ(p11tok::ReadStored(app, id, &stored), 0u);
        const u8* v = nullptr;
        u32 n = 0;
        if (!P11RecordFind(stored.data(), stored.size(), static_cast<u32>(type), &v, &n)) return Bytes{0xEE};
        return Bytes(v, v + n);
    }

    // What a fresh process reads of the one object of a class under a label:
    // the attribute in a one-byte buffer (0 or 1; 7 where the read failed,
    // 8 where the object is not found), and whether a search for the value
    // the attribute should read finds it (9 where it does not).
    int ReadsInAnotherProcess(CK_OBJECT_CLASS cls, const std::string& label, CK_ATTRIBUTE_TYPE type, bool reads)
    {
        return StatusInAnotherProcess([&](CK_SESSION_HANDLE s) {
            const auto found = Find(std::move(Tmpl().Ulong(CKA_CLASS, cls).Text(CKA_LABEL, label)), s);
            if (found.size() != 1) return 8;
            CK_BBOOL b = 0xEE;
            CK_ATTRIBUTE a{type, &b, 1};
            if (C_GetAttributeValue(s, found[0], &a, 1) != CKR_OK || a.ulValueLen != 1) return 7;
            const auto searched =
                Find(std::move(Tmpl().Ulong(CKA_CLASS, cls).Text(CKA_LABEL, label).Bool(type, reads)), s);
            if (searched != found) return 9;
            return static_cast<int>(b);
        });
    }

    u32 app = 0;
};

// A private key's CKA_SIGN: read, searched, listed by pkcs11-tool, and used.
TEST_F(P11StoredBooleans, AKeyRecordsBooleanReadsInOneByte)
{
    for (const Stored& row : kStored) {
        SCOPED_TRACE(std::string("CKA_SIGN stored as ") + row.what);
        const std::string label = std::string("wide ") + row.what;
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(p11test::GenerateRsaPair(session, 1024, label, label, &pub, &priv), CKR_OK);
        u32 keySpec = 0, cnt = 0, keyApp = 0, pubId = 0, privId = 0;
        ASSERT_EQ(P11ObjectResolveKey(static_cast<u32>(slot), priv, &keySpec, &cnt, nullptr, &keyApp), 0u);
        ASSERT_EQ(XSlotObjectGetKeyPairId(cnt, keySpec, &pubId, &privId, static_cast<u32*>(nullptr)), 0u);
        ASSERT_NO_FATAL_FAILURE(Rewrite(privId, CKA_SIGN, row.bytes, [&](const Bytes& record) {
            return P11TokenWriteKeyRecord(keyApp, p11tok::kTypePriv, privId, record);
        }));

        EXPECT_EQ(ReadsInAnotherProcess(CKO_PRIVATE_KEY, label, CKA_SIGN, row.reads), row.reads ? 1 : 0)
            << "7: unread in one byte, 8: not found, 9: a search for the value misses it";
        std::string listed;
        EXPECT_EQ(vtokentest::Pkcs11Tool(TOKENP11_LIB_PATH, {"--login", "--pin", userPin, "-O"}, &listed), 0)
            << listed;
        const std::vector<std::string> uses = ListedUses(listed, "Private Key Object", label);
        ASSERT_NE(uses, std::vector<std::string>{"?"}) << listed;
        EXPECT_EQ(std::find(uses.begin(), uses.end(), "sign") != uses.end(), row.reads) << listed;
        EXPECT_NE(std::find(uses.begin(), uses.end(), "decrypt"), uses.end()) << "the other uses as made";
        CK_RV rv = CKR_OK;
        Sign(CKM_SHA256_RSA_PKCS, priv, Str("signed"), &rv);
        EXPECT_EQ(rv, row.reads ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED) << "the key does what it reads";

        // Written again for another attribute, the record keeps one byte.
        const std::string relabelled = label + "'";
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(relabelled.data()), relabelled.size()};
        ASSERT_EQ(C_SetAttributeValue(session, priv, &a, 1), CKR_OK);
        EXPECT_EQ(StoredValue(privId, CKA_SIGN), Bytes{static_cast<u8>(row.reads ? CK_TRUE : CK_FALSE)});
        EXPECT_EQ(ReadsInAnotherProcess(CKO_PRIVATE_KEY, relabelled, CKA_SIGN, row.reads), row.reads ? 1 : 0);
    }
}

// A secret key kept as a stored object: its CKA_ENCRYPT.
TEST_F(P11StoredBooleans, AStoredObjectsBooleanReadsInOneByte)
{
    for (const Stored& row : kStored) {
        SCOPED_TRACE(std::string("CKA_ENCRYPT stored as ") + row.what);
        const std::string label = std::string("wide ") + row.what;
        const CK_OBJECT_HANDLE key = Create(std::move(Tmpl()
                                                          .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                                          .Ulong(CKA_KEY_TYPE, CKK_AES)
                                                          .Bool(CKA_TOKEN, true)
                                                          .Bool(CKA_PRIVATE, false)
                                                          .Bool(CKA_ENCRYPT, true)
                                                          .Text(CKA_LABEL, label)
                                                          .Fill(CKA_VALUE, 16, '\x5a')));
        ASSERT_NE(key, 0u);
        const u32 id = static_cast<u32>(key);
        p11tok::TokenCtx t;
        t.slot = static_cast<u32>(slot);
        ASSERT_EQ(P11TokenObjectApp(t.slot, &t.model, &t.app, &t.serial), 0u);
        ASSERT_EQ(t.model, 2u);
        ASSERT_NO_FATAL_FAILURE(Rewrite(id, CKA_ENCRYPT, row.bytes, [&](const Bytes& record) {
            const u32 rc = XSlotObjectDelete(app, id);
            return rc ? rc : p11tok::MakeStoredAt(t, id, p11tok::kTypeSecret, record.data(),
                                                  static_cast<u32>(record.size()));
        }));

        EXPECT_EQ(ReadsInAnotherProcess(CKO_SECRET_KEY, label, CKA_ENCRYPT, row.reads), row.reads ? 1 : 0)
            << "7: unread in one byte, 8: not found, 9: a search for the value misses it";
        CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
        EXPECT_EQ(C_EncryptInit(session, &ecb, key), row.reads ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED);
        if (row.reads) {
            Bytes in(16, 1), out(16);
            CK_ULONG n = out.size();
            EXPECT_EQ(C_Encrypt(session, in.data(), in.size(), out.data(), &n), CKR_OK);
        }

        const std::string relabelled = label + "'";
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(relabelled.data()), relabelled.size()};
        ASSERT_EQ(C_SetAttributeValue(session, key, &a, 1), CKR_OK);
        EXPECT_EQ(StoredValue(id, CKA_ENCRYPT), Bytes{static_cast<u8>(row.reads ? CK_TRUE : CK_FALSE)});
    }
}

}  // namespace
