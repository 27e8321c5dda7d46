// The host-side mechanism families against outside peers: digests against
// `openssl dgst`, HMAC against the RFC 2202/4231 vectors, the SSL 3.0 MAC
// against Python's hashlib, DES/3DES/AES against `openssl enc`, RSA public
// operations against `openssl pkeyutl`; and the tables of context states and
// end-of-operation rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_ops.h"
#include "PKCS11/newpkcs11/interface/p11_tokencrypto.h"
#include "crypto/QvHash.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using openssltest::Bytes;
using openssltest::Openssl;
using openssltest::ReadFile;
using openssltest::WriteFile;

std::string Hex(const Bytes& b) { return testhex::ToHex(b); }
Bytes Unhex(const std::string& s) { return testhex::Hex(s); }
// The bytes carry no terminating zero, so Str("Jefe") is a 4-byte key, as the HMAC vectors need.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Repeatable test data, so a failure can be reproduced from length and seed alone. i * 131 repeats
// every 256 bytes in its low byte, and the i >> 8 term shifts each following run: with seed 3,
// byte 0 is 21 and byte 256 is 22. A misplaced 256-byte stretch therefore changes the result.
Bytes Pattern(size_t n, u32 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

// Gives each test its own directory for the files exchanged with openssl. A failed ASSERT in SetUp
// skips the test body, so no test writes to a path built on an empty directory name.
class TempFiles : public testing::Test {
protected:
    void SetUp() override
    {
        dir = testtmp::MakeTempDir("p11crypto");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { testtmp::RemoveTempDir(dir); }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

// A context started on a mechanism (as P11OpRecord leaves it) with a key.
struct Op {
    BlkP11OpCtxTag ctx;
    P11KeyObject key;
    // The call holds the addresses of this object's own ctx and key, so an Op is used where it was
    // built. A copy would still point at the members of its source.
    BlkP11OpCallTag call{1, nullptr, &ctx, &key, 0};

    // Only fills in the context; no family function runs here. Tests whose family needs more do it
    // afterwards: HmacStart calls pfnInit, and the SSL 3.0 test calls P11OpDigestStart. The cipher
    // and RSA tests go straight to the data calls.
    void Start(u32 kind, CK_MECHANISM_TYPE m, const Bytes& param = {})
    {
        call.kind = kind;
        ctx.mechanism = m;
        // The buffer is zero-filled and never smaller than kP11ParamRoom, while paramLen below
        // keeps the real length. A mechanism without a parameter thus has a full buffer of zeros
        // and paramLen 0.
        ctx.param.assign(std::max<size_t>(param.size(), kP11ParamRoom), 0);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!param.empty()) memcpy(ctx.param.data(), param.data(), param.size());
        ctx.paramLen = param.size();
        ctx.active = true;
    }
    // The type and the value are stored without being compared, which lets tests build keys that
    // do not fit together, such as CKK_AES with 20 bytes.
    void SecretKey(CK_KEY_TYPE type, const Bytes& value)
    {
        key.SetUlong(CKA_CLASS, CKO_SECRET_KEY);
        key.SetUlong(CKA_KEY_TYPE, type);
        key.Set(CKA_VALUE, value.data(), value.size());
    }
    // Frees whatever digest or HMAC object is still on the context, for example when an ASSERT
    // returns from the test between init and final.
    ~Op()
    {
        if (ctx.hash) QvHashRelease(ctx.hash);
        if (ctx.hmac) QvHmacRelease(ctx.hmac);
    }
};

// ---- tables of states and endings ----------------------------------------------------------------

TEST(P11OpTables, StageChecksFollowTheContextState)
{
    // An init wants an idle context and the other stages an active one; a single-part call also
    // wants that no update has run. Stages 0 and 6 and kind 3 are refused although the context is
    // active, each with its own code.
    struct Case {
        bool active, updated;
        u32 stage, kind;
        CK_RV want;
    } cases[] = {
        {false, false, kP11StageInit, kP11KindEncrypt, CKR_OK},
        {true, false, kP11StageInit, kP11KindSign, CKR_OPERATION_ACTIVE},
        {false, false, kP11StageSingle, kP11KindDigest, CKR_OPERATION_NOT_INITIALIZED},
        {true, true, kP11StageSingle, kP11KindEncrypt, CKR_OPERATION_ACTIVE},  // C_Encrypt after an update
        {true, false, kP11StageSingle, kP11KindVerify, CKR_OK},
        {false, false, kP11StageUpdate, kP11KindEncrypt, CKR_OPERATION_NOT_INITIALIZED},
        {true, true, kP11StageUpdate, kP11KindDecrypt, CKR_OK},
        {true, true, kP11StageFinal, kP11KindSign, CKR_OK},
        {false, false, kP11StageRecover, kP11KindVerify, CKR_OPERATION_NOT_INITIALIZED},
        {true, false, 0, kP11KindSign, CKR_FUNCTION_FAILED},
        {true, false, 6, kP11KindSign, CKR_FUNCTION_FAILED},
        {true, false, kP11StageSingle, 3, CKR_MECHANISM_INVALID},
    };
    for (const Case& c : cases) {
        // Each row gets a new context, so flags set for one case cannot reach the next.
        BlkP11OpCtxTag ctx;
        ctx.active = c.active;
        ctx.updated = c.updated;
        EXPECT_EQ(P11OpCheckStage(&ctx, c.stage, c.kind), c.want) << c.stage << "/" << c.kind;
    }
}

TEST(P11OpTables, EndOfOperationRules)
{
    // output tells whether the caller gave a buffer, len is the length reported, and ends is
    // whether the operation is over. Under kP11EndOnOutput, CKR_OK with 16 bytes ends it if there
    // was a buffer, but without one it was a size query. Ending there would make the caller's
    // second, real call fail as not initialized.
    struct Case {
        P11EndRule rule;
        CK_RV rc;
        bool output;
        CK_ULONG len;
        bool ends;
    } cases[] = {
        // single parts and finals: a size query and a small buffer keep it
        {kP11EndOnOutput, CKR_OK, true, 16, true},
        {kP11EndOnOutput, CKR_OK, false, 16, false},
        {kP11EndOnOutput, CKR_BUFFER_TOO_SMALL, true, 16, false},
        {kP11EndOnOutput, CKR_DATA_LEN_RANGE, true, 0, true},
        {kP11EndOnOutput, CKR_DATA_LEN_RANGE, false, 0, true},
        // cipher finals: a size query answering 0 bytes ends it as well
        {kP11EndOnOutputOrEmpty, CKR_OK, false, 0, true},
        {kP11EndOnOutputOrEmpty, CKR_OK, false, 16, false},
        {kP11EndOnOutputOrEmpty, CKR_BUFFER_TOO_SMALL, true, 16, false},
        // verify ends whatever the result
        {kP11EndAlways, CKR_OK, false, 0, true},
        {kP11EndAlways, CKR_SIGNATURE_INVALID, false, 0, true},
        // cipher updates: any failure but a small buffer
        {kP11EndOnHardFailure, CKR_OK, true, 0, false},
        {kP11EndOnHardFailure, CKR_BUFFER_TOO_SMALL, true, 16, false},
        {kP11EndOnHardFailure, CKR_ARGUMENTS_BAD, true, 0, true},
        // digest, sign and verify updates: any failure
        {kP11EndOnFailure, CKR_OK, false, 0, false},
        {kP11EndOnFailure, CKR_BUFFER_TOO_SMALL, false, 0, true},
        {kP11EndOnFailure, CKR_KEY_INDIGESTIBLE, false, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(P11OpShouldEnd(c.rule, c.rc, c.output, c.len), c.ends)
            << int(c.rule) << " rc " << c.rc << " output " << c.output;
}

TEST(P11OpTables, FamiliesAndDigestsByMechanism)
{
    // The tables are compared by address, so each mechanism must lead to the one shared table of
    // its family, not to an equal copy.
    EXPECT_EQ(P11MechFamilyOps(CKM_AES_CBC_PAD), &gs_blkP11SymmOps);
    EXPECT_EQ(P11MechFamilyOps(CKM_DES3_ECB), &gs_blkP11SymmOps);
    // Vendor mechanism numbers are read from gs_blkP11VendorNumbers instead of being written here
    // as constants, so the test follows that table if its values change.
    EXPECT_EQ(P11MechFamilyOps(gs_blkP11VendorNumbers.b16Cbc), &gs_blkP11SymmOps);
    EXPECT_EQ(P11MechFamilyOps(CKM_SHA256_HMAC_GENERAL), &gs_blkP11HmacOps);
    EXPECT_EQ(P11MechFamilyOps(CKM_SSL3_SHA1_MAC), &gs_blkP11Ssl3Ops);
    // A mechanism that combines hash and RSA belongs to the RSA family, not to a digest family.
    EXPECT_EQ(P11MechFamilyOps(CKM_SHA1_RSA_PKCS), &gs_blkP11RsaOps);
    EXPECT_EQ(P11MechFamilyOps(gs_blkP11VendorNumbers.sm2Sm3Sign), &gs_blkP11Sm2Ops);
    // A plain digest has no keyed family, so this lookup gives nullptr; digests are found through
    // P11MechDigestOps instead.
    EXPECT_EQ(P11MechFamilyOps(CKM_SHA256), nullptr);
    EXPECT_NE(P11MechDigestOps(gs_blkP11VendorNumbers.sm3), nullptr);
    EXPECT_EQ(P11MechDigestOps(CKM_MD2), nullptr);  // listed, no implementation
}

// ---- digests ---------------------------------------------------------------------------------------

using P11Digests = TempFiles;

TEST_F(P11Digests, EqualOpensslDgstEmptyAndOneMebibyteInOddPieces)
{
    struct Row {
        CK_MECHANISM_TYPE mech;
        const char* name;
    } rows[] = {{CKM_MD5, "-md5"},       {CKM_SHA_1, "-sha1"},     {CKM_SHA256, "-sha256"},
                {CKM_SHA384, "-sha384"}, {CKM_SHA512, "-sha512"}, {gs_blkP11VendorNumbers.sm3, "-sm3"}};
    const Bytes big = Pattern(1 << 20, 3);
    // The null pointer stands for the empty message. It needs the cast because all elements of a
    // braced list in a range for must have one type.
    for (const Bytes* msg : {static_cast<const Bytes*>(nullptr), &big}) {
        const Bytes data = msg ? *msg : Bytes();
        // The message file is written once per message and read by openssl for every algorithm;
        // the digest file d is overwritten for each row.
        WriteFile(Path("msg"), data);
        for (const Row& r : rows) {
            ASSERT_EQ(Openssl({"dgst", r.name, "-binary", "-out", Path("d"), Path("msg")}), 0) << r.name;
            const Bytes want = ReadFile(Path("d"));
            // one part
            Op one;
            ASSERT_EQ(gs_blkP11DigestOps.pfnInit(&one.ctx, r.mech), CKR_OK);
            // 64 bytes hold the longest digest in the table, SHA-512. The call replaces len with
            // the real length, and the resize below cuts the buffer to it before the comparison.
            Bytes got(64);
            CK_ULONG len = got.size();
            // The empty message is passed as a null pointer with length 0, so this also checks
            // that null input with no length is accepted.
            ASSERT_EQ(gs_blkP11DigestOps.pfnDigest(&one.ctx, got.data(), &len, data.empty() ? nullptr : data.data(),
                                                   data.size()),
                      CKR_OK);
            got.resize(len);
            EXPECT_EQ(Hex(got), Hex(want)) << r.name << " one part of " << data.size();
            // odd pieces: 1, 7, 63, 64, 65, 4093 bytes ... to the end
            Op parts;
            ASSERT_EQ(gs_blkP11DigestOps.pfnInit(&parts.ctx, r.mech), CKR_OK);
            const size_t sizes[] = {1, 7, 63, 64, 65, 4093};
            size_t at = 0;
            // The sizes repeat until the data runs out, and min trims the last piece. One round is
            // 4293 bytes, with running totals 1, 8, 71, 135, 200 and 4293, so pieces start and end
            // off the 64-byte block boundary. One mebibyte takes 244 rounds, then five pieces and
            // a last one of 884 bytes. For the empty message the loop does not run and Final
            // directly follows Init.
            for (int i = 0; at < data.size(); ++i) {
                const size_t n = std::min(sizes[i % 6], data.size() - at);
                ASSERT_EQ(gs_blkP11DigestOps.pfnUpdate(&parts.ctx, data.data() + at, n), CKR_OK);
                at += n;
            }
            // got was cut to the digest length above, so it has to grow back to 64 bytes before it
            // can serve as the output buffer again.
            got.assign(64, 0);
            len = got.size();
            ASSERT_EQ(gs_blkP11DigestOps.pfnFinal(&parts.ctx, got.data(), &len), CKR_OK);
            got.resize(len);
            EXPECT_EQ(Hex(got), Hex(want)) << r.name << " in pieces of " << data.size();
        }
    }
}

TEST(P11DigestSizes, QueryAndSmallBuffer)
{
    Op op;
    ASSERT_EQ(gs_blkP11DigestOps.pfnInit(&op.ctx, CKM_SHA256), CKR_OK);
    CK_ULONG len = 0;
    // A null output pointer asks only for the size. The operation has to survive the question,
    // because the next call uses the same context.
    EXPECT_EQ(gs_blkP11DigestOps.pfnDigest(&op.ctx, nullptr, &len, nullptr, 0), CKR_OK);
    EXPECT_EQ(len, 32u);
    u8 out[32];
    // One byte less than SHA-256 needs. The call must refuse it and still report 32, so that a
    // caller can retry with enough room.
    len = 31;
    EXPECT_EQ(gs_blkP11DigestOps.pfnDigest(&op.ctx, out, &len, nullptr, 0), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(gs_blkP11DigestOps.pfnInit(&op.ctx, CKM_MD2), CKR_MECHANISM_INVALID);
}

// Block, state and digest sizes by hash id; ids outside MD5..MD5+SHA-1 are
// refused without touching the outputs.
TEST(P11DigestSizes, ByHashId)
{
    // State and digest differ where the hash truncates: SHA-384 works on a 64-byte state but
    // returns 48 bytes. The combined MD5 and SHA-1 entry is 16 + 20 = 36 bytes for both.
    const struct {
        u32 id, block, state, digest;
    } rows[] = {{QV_HASH_MD5, 64, 16, 16},    {QV_HASH_SHA1, 64, 20, 20},    {QV_HASH_SHA256, 64, 32, 32},
                {QV_HASH_SHA384, 128, 64, 48}, {QV_HASH_SHA512, 128, 64, 64}, {QV_HASH_SM3, 64, 32, 32},
                {QV_HASH_MD5_SHA1, 64, 36, 36}};
    for (const auto& r : rows) {
        u32 block = 0, state = 0, digest = 0;
        ASSERT_EQ(HashAlgGetSizes(r.id, &block, &state, &digest), 0u) << std::hex << r.id;
        EXPECT_EQ(block, r.block) << std::hex << r.id;
        EXPECT_EQ(state, r.state) << std::hex << r.id;
        EXPECT_EQ(digest, r.digest) << std::hex << r.id;
        EXPECT_EQ(HashAlgGetSizes(r.id, nullptr, nullptr, nullptr), 0u) << "every output is optional";
    }
    // The bad ids include the direct neighbours of the valid range, one below MD5 and one above
    // MD5_SHA1, so a bound that is off by one shows up.
    for (u32 bad : {0u, QV_HASH_MD5 - 1, QV_HASH_MD5_SHA1 + 1, 0xFFFFFFFFu}) {
        // Each output starts at 7, so three untouched values add up to 21 after the refused call.
        u32 block = 7, state = 7, digest = 7;
        EXPECT_EQ(HashAlgGetSizes(bad, &block, &state, &digest), 0xFFFFFFFEu) << std::hex << bad;
        EXPECT_EQ(block + state + digest, 21u) << "outputs untouched";
    }
}

// ---- HMAC ---------------------------------------------------------------------------------------------

CK_RV HmacStart(Op& op, u32 kind, CK_MECHANISM_TYPE m, const Bytes& key, const CK_ULONG* general = nullptr)
{
    op.SecretKey(CKK_GENERIC_SECRET, key);
    // The parameter and its length are set only when a general length is given; otherwise the
    // mechanism carries a null pointer and length 0. The cast is needed because CK_MECHANISM holds
    // a pointer to non-const data.
    CK_MECHANISM mech = {m, const_cast<CK_ULONG*>(general), general ? sizeof(CK_ULONG) : 0};
    // Start comes before pfnInit because the init receives op.call, whose kind and context Start
    // fills in.
    op.Start(kind, m);
    return gs_blkP11HmacOps.pfnInit(op.call, mech, false);
}

TEST(P11Hmac, Rfc2202And4231Vectors)
{
    // The published vectors use a key of 16 bytes for MD5 and 20 bytes for the SHA hashes, hence
    // two keys of the same byte value.
    const Bytes k0b16(16, 0x0b), k0b20(20, 0x0b), jefe = Str("Jefe");
    const Bytes hi = Str("Hi There"), what = Str("what do ya want for nothing?");
    struct Row {
        CK_MECHANISM_TYPE mech;
        Bytes key, data;
        const char* mac;
    } rows[] = {
        {CKM_MD5_HMAC, k0b16, hi, "9294727a3638bb1c13f48ef8158bfc9d"},
        {CKM_MD5_HMAC, jefe, what, "750c783e6ab0b503eaa86e310a5db738"},
        {CKM_SHA_1_HMAC, k0b20, hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {CKM_SHA_1_HMAC, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {CKM_SHA256_HMAC, k0b20, hi, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {CKM_SHA256_HMAC, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {CKM_SHA384_HMAC, jefe, what,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {CKM_SHA512_HMAC, jefe, what,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
         "6b4b636e070a38bce737"},
    };
    for (const Row& r : rows) {
        // one part
        Op one;
        ASSERT_EQ(HmacStart(one, kP11KindSign, r.mech, r.key), CKR_OK);
        Bytes mac(64);
        CK_ULONG len = mac.size();
        ASSERT_EQ(gs_blkP11HmacOps.pfnSign(one.call, mac.data(), &len, r.data.data(), r.data.size()), CKR_OK);
        mac.resize(len);
        EXPECT_EQ(Hex(mac), r.mac) << r.mech;
        // parts: the first byte, then the rest
        Op parts;
        ASSERT_EQ(HmacStart(parts, kP11KindSign, r.mech, r.key), CKR_OK);
        // The update entries have the same argument order as the cipher updates: call, output,
        // output length, input, input length. A MAC update returns no data, so both output
        // arguments are null.
        ASSERT_EQ(gs_blkP11HmacOps.pfnSignUpdate(parts.call, nullptr, nullptr, r.data.data(), 1), CKR_OK);
        ASSERT_EQ(gs_blkP11HmacOps.pfnSignUpdate(parts.call, nullptr, nullptr, r.data.data() + 1, r.data.size() - 1),
                  CKR_OK);
        mac.assign(64, 0);
        len = mac.size();
        ASSERT_EQ(gs_blkP11HmacOps.pfnSignFinal(parts.call, mac.data(), &len, nullptr, 0), CKR_OK);
        mac.resize(len);
        EXPECT_EQ(Hex(mac), r.mac) << r.mech << " in parts";
        // verify: right, one byte short, one bit wrong
        const Bytes want = Unhex(r.mac);
        // Each verification has its own context, since a verify ends the operation whatever its
        // result.
        Op v1, v2, v3;
        ASSERT_EQ(HmacStart(v1, kP11KindVerify, r.mech, r.key), CKR_OK);
        EXPECT_EQ(gs_blkP11HmacOps.pfnVerify(v1.call, r.data.data(), r.data.size(), want.data(), want.size()), CKR_OK);
        ASSERT_EQ(HmacStart(v2, kP11KindVerify, r.mech, r.key), CKR_OK);
        // The bytes passed are a correct prefix of the MAC, so only the length can be the reason
        // for the refusal. It must be reported as a length error and not as a wrong signature.
        EXPECT_EQ(gs_blkP11HmacOps.pfnVerify(v2.call, r.data.data(), r.data.size(), want.data(), want.size() - 1),
                  CKR_SIGNATURE_LEN_RANGE);
        Bytes wrong = want;
        // The length stays right and one bit changes, which leaves the comparison of the bytes as
        // the only check that can fail.
        wrong[3] ^= 1;
        ASSERT_EQ(HmacStart(v3, kP11KindVerify, r.mech, r.key), CKR_OK);
        EXPECT_EQ(gs_blkP11HmacOps.pfnVerify(v3.call, r.data.data(), r.data.size(), wrong.data(), wrong.size()),
                  CKR_SIGNATURE_INVALID);
    }
}

TEST(P11Hmac, GeneralLengthTruncatesAndEmptyDataIsAMessage)
{
    // RFC 4231 test case 5: the MAC truncated to 128 bits.
    const CK_ULONG sixteen = 16;
    Op op;
    // The general length asks for 16 of the 32 bytes that HMAC-SHA256 produces. The expected value
    // below is the first half of the full MAC, so keeping the last bytes instead would fail.
    ASSERT_EQ(HmacStart(op, kP11KindSign, CKM_SHA256_HMAC_GENERAL, Bytes(20, 0x0c), &sixteen), CKR_OK);
    const Bytes data = Str("Test With Truncation");
    Bytes mac(64);
    CK_ULONG len = mac.size();
    ASSERT_EQ(gs_blkP11HmacOps.pfnSign(op.call, mac.data(), &len, data.data(), data.size()), CKR_OK);
    mac.resize(len);
    EXPECT_EQ(Hex(mac), "a3b6167473100ee06e0c796c2955552b");

    // HMAC-SHA1 of the empty message (key "key").
    Op empty;
    ASSERT_EQ(HmacStart(empty, kP11KindSign, CKM_SHA_1_HMAC, Str("key")), CKR_OK);
    mac.assign(64, 0);
    len = mac.size();
    // Null data with length 0 is a complete message here, and the call must return a full 20-byte
    // MAC.
    ASSERT_EQ(gs_blkP11HmacOps.pfnSign(empty.call, mac.data(), &len, nullptr, 0), CKR_OK);
    mac.resize(len);
    EXPECT_EQ(Hex(mac), "f42bb0eeb018ebbd4597ae7213711ec60760843f");
}

TEST(P11Hmac, InitRefusals)
{
    // 33 is one more than the 32 bytes SHA-256 can give. param is a valid number, but it goes to a
    // mechanism that takes no parameter, so its mere presence must be refused.
    const CK_ULONG tooLong = 33, param = 1;
    struct Case {
        CK_MECHANISM_TYPE mech;
        const CK_ULONG* general;
        CK_KEY_TYPE type;
        CK_RV want;
    } cases[] = {
        {CKM_MD2_HMAC, nullptr, CKK_GENERIC_SECRET, CKR_MECHANISM_INVALID},  // listed, refused
        {CKM_SHA_1_HMAC, &param, CKK_GENERIC_SECRET, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SHA256_HMAC_GENERAL, &tooLong, CKK_GENERIC_SECRET, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SHA256_HMAC_GENERAL, nullptr, CKK_GENERIC_SECRET, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SHA_1_HMAC, nullptr, CKK_AES, CKR_KEY_TYPE_INCONSISTENT},
    };
    for (const Case& c : cases) {
        Op op;
        // Every case uses the same 16 key bytes, so the CKK_AES row can only be refused for its
        // key type and not for the key's length.
        op.SecretKey(c.type, Bytes(16, 1));
        CK_MECHANISM mech = {c.mech, const_cast<CK_ULONG*>(c.general), c.general ? sizeof(CK_ULONG) : 0};
        op.Start(kP11KindSign, c.mech);
        EXPECT_EQ(gs_blkP11HmacOps.pfnInit(op.call, mech, false), c.want) << c.mech;
    }
}

// ---- SSL 3.0 MAC ---------------------------------------------------------------------------------------

// The MAC as Python computes it from the construction.
std::string PythonSsl3Mac(const char* hash, const Bytes& secret, const Bytes& data, size_t m)
{
    // The inner hash covers secret, n bytes of 0x36 and the data; the outer one covers secret, n
    // bytes of 0x5c and the inner digest. n is 48 for MD5 and 40 for SHA-1. The result is hex, so
    // keeping m bytes means keeping 2 * m characters, 16 for m = 8. The doubled backslashes leave
    // the escapes for Python to read.
    const std::string script =
        "import hashlib,sys\n"
        "h,s,d,m=sys.argv[1],bytes.fromhex(sys.argv[2]),bytes.fromhex(sys.argv[3]),int(sys.argv[4])\n"
        "n=48 if h=='md5' else 40\n"
        "i=hashlib.new(h,s+b'\\x36'*n+d).digest()\n"
        "print(hashlib.new(h,s+b'\\x5c'*n+i).hexdigest()[:2*m])\n";
    std::string out;
    vtokentest::Run({"/usr/bin/python3", "-c", script, hash, Hex(secret), Hex(data), std::to_string(m)}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(P11Ssl3Mac, EqualsTheConstructionInOneAndSeveralParts)
{
    const Bytes secret = Pattern(20, 9), data = Pattern(300, 4);
    struct Row {
        CK_MECHANISM_TYPE mech;
        const char* hash;
        CK_ULONG m;
    } rows[] = {{CKM_SSL3_SHA1_MAC, "sha1", 8}, {CKM_SSL3_MD5_MAC, "md5", 16}, {CKM_SSL3_SHA1_MAC, "sha1", 20}};
    for (const Row& r : rows) {
        const std::string want = PythonSsl3Mac(r.hash, secret, data, r.m);
        // The exit status of the Python run is not looked at, so this length check is what stops
        // the test when the script printed nothing.
        ASSERT_EQ(want.size(), 2 * r.m);
        const CK_MECHANISM_TYPE digest = r.mech == CKM_SSL3_MD5_MAC ? CKM_MD5 : CKM_SHA_1;
        // The mechanism parameter is the wanted MAC length as a CK_ULONG in the machine's own byte
        // order, which is why it is copied as raw memory.
        Bytes param(sizeof(CK_ULONG));
        memcpy(param.data(), &r.m, sizeof r.m);
        // 1 means a single sign call; 3 means two updates and a final. The updates take 100 and
        // 200 bytes, together the same 300 bytes, so both ways must give the same MAC.
        for (int parts : {1, 3}) {
            Op op;
            op.SecretKey(CKK_GENERIC_SECRET, secret);
            op.Start(kP11KindSign, r.mech, param);
            // Start only records the mechanism, so the digest has to be opened on the context
            // before the first data call. It must match the MAC mechanism: MD5 for
            // CKM_SSL3_MD5_MAC, otherwise SHA-1.
            ASSERT_EQ(P11OpDigestStart(&op.ctx, digest), CKR_OK);
            Bytes mac(64);
            CK_ULONG len = mac.size();
            if (parts == 1) {
                ASSERT_EQ(gs_blkP11Ssl3Ops.pfnSign(op.call, mac.data(), &len, data.data(), data.size()), CKR_OK);
            } else {
                ASSERT_EQ(gs_blkP11Ssl3Ops.pfnSignUpdate(op.call, nullptr, nullptr, data.data(), 100), CKR_OK);
                ASSERT_EQ(gs_blkP11Ssl3Ops.pfnSignUpdate(op.call, nullptr, nullptr, data.data() + 100, 200), CKR_OK);
                ASSERT_EQ(gs_blkP11Ssl3Ops.pfnSignFinal(op.call, mac.data(), &len, nullptr, 0), CKR_OK);
            }
            mac.resize(len);
            EXPECT_EQ(Hex(mac), want) << r.hash << " m=" << r.m << " parts " << parts;
        }
        Op bad;
        bad.SecretKey(CKK_GENERIC_SECRET, secret);
        bad.Start(kP11KindVerify, r.mech, param);
        ASSERT_EQ(P11OpDigestStart(&bad.ctx, digest), CKR_OK);
        // The altered MAC keeps its length of m bytes, so the refusal has to come from its
        // content.
        Bytes wrong = Unhex(want);
        wrong[0] ^= 0x80;
        EXPECT_EQ(gs_blkP11Ssl3Ops.pfnVerify(bad.call, data.data(), data.size(), wrong.data(), wrong.size()),
                  CKR_SIGNATURE_INVALID);
    }
}

// ---- symmetric ciphers ------------------------------------------------------------------------------------

using P11Symm = TempFiles;

// One cipher as both sides see it. padded decides whether openssl gets -nopad, cbc whether an IV
// is passed, and legacy whether openssl must load its legacy provider, which holds single DES.
// keyLen has to suit both the key type and the openssl name.
struct CipherRow {
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE keyType;
    size_t keyLen;
    const char* openssl;  // -cipher name
    bool padded, cbc, legacy;
};
// The order matters: later tests take entry 0 as DES-ECB and entry 8 as AES-256-CBC-PAD by index,
// so new rows belong at the end. The CKK_DES2 row runs a 16-byte key through a DES3 mechanism,
// which openssl calls des-ede.
const CipherRow kCiphers[] = {
    {CKM_DES_ECB, CKK_DES, 8, "-des-ecb", false, false, true},
    {CKM_DES_CBC, CKK_DES, 8, "-des-cbc", false, true, true},
    {CKM_DES_CBC_PAD, CKK_DES, 8, "-des-cbc", true, true, true},
    {CKM_DES3_ECB, CKK_DES3, 24, "-des-ede3-ecb", false, false, false},
    {CKM_DES3_CBC, CKK_DES3, 24, "-des-ede3-cbc", false, true, false},
    {CKM_DES3_CBC_PAD, CKK_DES2, 16, "-des-ede-cbc", true, true, false},
    {CKM_AES_ECB, CKK_AES, 16, "-aes-128-ecb", false, false, false},
    {CKM_AES_CBC, CKK_AES, 24, "-aes-192-cbc", false, true, false},
    {CKM_AES_CBC_PAD, CKK_AES, 32, "-aes-256-cbc", true, true, false},
};

Bytes OpensslEnc(const std::string& dir, const CipherRow& r, const Bytes& key, const Bytes& iv, const Bytes& in,
                 bool decrypt)
{
    WriteFile(dir + "/in", in);
    // -K passes the raw key in hex, so openssl derives nothing from a password and uses the same
    // key bytes as the library.
    std::vector<std::string> argv = {openssltest::kOpenssl, "enc", r.openssl, "-K", Hex(key), "-out", dir + "/out",
                                     "-in", dir + "/in"};
    if (decrypt) argv.push_back("-d");
    if (r.cbc) argv.insert(argv.end(), {"-iv", Hex(iv)});
    if (!r.padded) argv.push_back("-nopad");
    // Naming any provider turns off the automatic loading of the default one, so it has to be
    // named next to legacy.
    if (r.legacy) argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
    // A failed run gives an empty result, which is also the right ciphertext for empty unpadded
    // input. The caller therefore checks for emptiness wherever output must exist.
    if (vtokentest::Run(argv) != 0) return {};
    return ReadFile(dir + "/out");
}

// Runs the family in pieces of the given sizes (0: one part).
CK_RV RunCipher(const CipherRow& r, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt,
                std::initializer_list<size_t> pieces, Bytes* out)
{
    Op op;
    op.SecretKey(r.keyType, key);
    op.Start(encrypt ? kP11KindEncrypt : kP11KindDecrypt, r.mech, r.cbc ? iv : Bytes());
    const BlkP11MechOpsTag& f = gs_blkP11SymmOps;
    out->clear();
    // An empty list selects the single-part call, made twice on the same operation: first without
    // a buffer to learn the size, then with one. This works only if the size query leaves the
    // operation active.
    if (pieces.size() == 0) {
        CK_ULONG len = 0;
        const auto single = encrypt ? f.pfnEncrypt : f.pfnDecrypt;
        // CKR_OK is 0, so the condition holds only for a failure, whose code is returned unchanged
        // to the test.
        if (CK_RV rc = single(op.call, nullptr, &len, in.data(), in.size())) return rc;
        out->resize(len);
        if (CK_RV rc = single(op.call, out->data(), &len, in.data(), in.size())) return rc;
        // The second resize takes the length reported by the real call, which replaces the one
        // from the size query.
        out->resize(len);
        return CKR_OK;
    }
    const auto update = encrypt ? f.pfnEncryptUpdate : f.pfnDecryptUpdate;
    const auto final = encrypt ? f.pfnEncryptFinal : f.pfnDecryptFinal;
    size_t at = 0;
    for (size_t i = 0; at < in.size(); ++i) {
        // The piece sizes repeat and the last piece is trimmed to what is left. Sixteen bytes with
        // sizes 1, 7, 13, 3 go in as 1, 7 and 8.
        const size_t n = std::min(*(pieces.begin() + i % pieces.size()), in.size() - at);
        // An update can return more than it was given, because bytes held from earlier calls come
        // out with it: a single byte after 15 held ones can release a 16-byte block. The extra 64
        // bytes leave room for that.
        Bytes part(n + 64);
        CK_ULONG len = part.size();
        if (CK_RV rc = update(op.call, part.data(), &len, in.data() + at, n)) return rc;
        out->insert(out->end(), part.begin(), part.begin() + static_cast<long>(len));
        at += n;
    }
    Bytes last(64);
    CK_ULONG len = last.size();
    // The final call delivers what the updates kept back, such as the padded last block, and is
    // needed even when the input was empty.
    if (CK_RV rc = final(op.call, last.data(), &len, nullptr, 0)) return rc;
    out->insert(out->end(), last.begin(), last.begin() + static_cast<long>(len));
    return CKR_OK;
}

TEST_F(P11Symm, EqualOpensslEncInOnePartAndOddSplits)
{
    for (const CipherRow& r : kCiphers) {
        // The IV is as long as the cipher's block, 16 bytes for AES and 8 for the DES ciphers.
        // Rows without CBC get one too, but RunCipher and OpensslEnc leave it out.
        const Bytes key = Pattern(r.keyLen, 5), iv = Pattern(r.keyType == CKK_AES ? 16 : 8, 6);
        const size_t block = r.keyType == CKK_AES ? 16 : 8;
        for (size_t n : {size_t(0), block, 5 * block, size_t(1000)}) {
            // Without padding only whole blocks are possible. 1000 is 125 blocks of 8, so the
            // unpadded DES rows run it, but it is 8 bytes over a multiple of 16 and is skipped for
            // unpadded AES.
            if (!r.padded && n % block) continue;
            // Padded rows get 3 bytes more, so their last block is always partly filled: 0 becomes
            // 3, and 1000 becomes 1003, which AES pads to 1008.
            const Bytes plain = Pattern(n + (r.padded ? 3 : 0), 7);
            const Bytes want = OpensslEnc(dir, r, key, iv, plain, false);
            // Empty ciphertext is right only for empty input without padding; anywhere else it
            // means that the openssl run failed.
            if (!plain.empty() || r.padded) {
                ASSERT_FALSE(want.empty()) << r.openssl;
            }
            Bytes got;
            ASSERT_EQ(RunCipher(r, key, iv, plain, true, {}, &got), CKR_OK) << r.openssl;
            EXPECT_EQ(Hex(got), Hex(want)) << r.openssl << " one part, " << plain.size();
            ASSERT_EQ(RunCipher(r, key, iv, plain, true, {1, 7, 13, 3}, &got), CKR_OK) << r.openssl;
            EXPECT_EQ(Hex(got), Hex(want)) << r.openssl << " odd pieces, " << plain.size();
            // and back
            Bytes back;
            // The decryption starts from openssl's ciphertext and not from the library's own, so
            // an error made the same way in both directions cannot cancel itself out.
            ASSERT_EQ(RunCipher(r, key, iv, want, false, {}, &back), CKR_OK) << r.openssl;
            EXPECT_EQ(Hex(back), Hex(plain)) << r.openssl << " decrypt one part";
            // Empty ciphertext cannot be split, and the one-part call above has already covered
            // it.
            if (!want.empty()) {
                ASSERT_EQ(RunCipher(r, key, iv, want, false, {5, 11, 1}, &back), CKR_OK) << r.openssl;
                EXPECT_EQ(Hex(back), Hex(plain)) << r.openssl << " decrypt odd pieces";
            }
        }
    }
}

TEST(P11SymmPadding, EveryBadPadIsRefusedWithOneCode)
{
    const CipherRow& r = kCiphers[8];  // AES-256-CBC-PAD
    const Bytes key = Pattern(32, 1), iv(16, 0);
    // Despite its name this row is AES-CBC without padding. It lets the test encrypt a last block
    // of its own choice. The openssl name is empty because only RunCipher uses the row.
    const CipherRow ecb = {CKM_AES_CBC, CKK_AES, 32, "", false, true, false};
    struct Case {
        const char* what;
        // The whole plaintext is this one block, and its last byte claims the pad length. 0 is too
        // small and 0x11 = 17 exceeds the 16-byte block. In the third case the last byte says 4,
        // so bytes 12 to 15 must all be 4, but byte 13 is 5.
        Bytes lastBlock;
    } cases[] = {
        {"pad 0", Bytes(16, 0)},
        {"pad above the block", Bytes(16, 0x11)},
        {"pad bytes that differ", [] {
             Bytes b(16, 4);
             b[13] = 5;
             return b;
         }()},
    };
    for (const Case& c : cases) {
        // Encrypt the crafted plaintext raw, then decrypt it as padded.
        Bytes ct;
        // Raw encryption uses the same key and IV as the padded decryption below, so that
        // decryption recovers exactly the crafted block.
        ASSERT_EQ(RunCipher(ecb, key, iv, c.lastBlock, true, {}, &ct), CKR_OK);
        Bytes out;
        EXPECT_EQ(RunCipher(r, key, iv, ct, false, {}, &out), CKR_DATA_LEN_RANGE) << c.what;
        // The 16 bytes arrive as 7 + 9. RunCipher returns the first failure from an update or the
        // final, and it must be the same code as in one part.
        EXPECT_EQ(RunCipher(r, key, iv, ct, false, {7, 9}, &out), CKR_DATA_LEN_RANGE) << c.what << " in parts";
    }
}

TEST(P11SymmSizes, EdgeCases)
{
    // CBC-PAD: 16 bytes give 32, 0 give 16.
    const CipherRow& pad = kCiphers[8];
    const Bytes key = Pattern(32, 2), iv(16, 0);
    Bytes out;
    // Input that already fills its block still gets a whole block of padding, so the pad length
    // can be read back without doubt.
    ASSERT_EQ(RunCipher(pad, key, iv, Bytes(16, 1), true, {}, &out), CKR_OK);
    EXPECT_EQ(out.size(), 32u);
    ASSERT_EQ(RunCipher(pad, key, iv, Bytes(), true, {}, &out), CKR_OK);
    EXPECT_EQ(out.size(), 16u);
    // ECB of 12 bytes: data and ciphertext length refused.
    const CipherRow& ecb = kCiphers[0];
    // The same 12 bytes are refused in both directions, but with different codes: one for plain
    // data when encrypting, one for encrypted data when decrypting. The IV is ignored because
    // entry 0 is an ECB row.
    EXPECT_EQ(RunCipher(ecb, Pattern(8, 1), iv, Bytes(12, 1), true, {}, &out), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(RunCipher(ecb, Pattern(8, 1), iv, Bytes(12, 1), false, {}, &out), CKR_ENCRYPTED_DATA_LEN_RANGE);
    // An update of 5 bytes gives nothing; 11 more give one 16-byte block.
    Op op;
    op.SecretKey(CKK_AES, Pattern(16, 3));
    op.Start(kP11KindEncrypt, CKM_AES_ECB);
    u8 buf[64];
    CK_ULONG len = sizeof buf;
    ASSERT_EQ(gs_blkP11SymmOps.pfnEncryptUpdate(op.call, buf, &len, buf, 5), CKR_OK);
    EXPECT_EQ(len, 0u);
    // len is both input and output, and the first update set it to 0. Without this reset the
    // second update would be told that there is no room.
    len = sizeof buf;
    ASSERT_EQ(gs_blkP11SymmOps.pfnEncryptUpdate(op.call, buf, &len, buf, 11), CKR_OK);
    EXPECT_EQ(len, 16u);
    // A padded final with 8 bytes of room for a 16-byte block.
    Op fin;
    fin.SecretKey(CKK_AES, Pattern(16, 3));
    fin.Start(kP11KindEncrypt, CKM_AES_CBC_PAD);
    // No data came before this final, so the output is one full block of padding. The refused call
    // must report 16 in place of the 8 that were offered.
    len = 8;
    EXPECT_EQ(gs_blkP11SymmOps.pfnEncryptFinal(fin.call, buf, &len, nullptr, 0), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    // A generic secret for AES fails at the data call; an AES key of 20 bytes too.
    Op gen;
    gen.SecretKey(CKK_GENERIC_SECRET, Pattern(16, 3));
    gen.Start(kP11KindEncrypt, CKM_AES_CBC);
    len = sizeof buf;
    EXPECT_EQ(gs_blkP11SymmOps.pfnEncrypt(gen.call, buf, &len, buf, 16), CKR_FUNCTION_FAILED);
    Op odd;
    // AES keys have 16, 24 or 32 bytes. The check accepts any error code, so only the refusal
    // itself is fixed here.
    odd.SecretKey(CKK_AES, Pattern(20, 3));
    odd.Start(kP11KindEncrypt, CKM_AES_ECB);
    len = sizeof buf;
    EXPECT_NE(gs_blkP11SymmOps.pfnEncrypt(odd.call, buf, &len, buf, 16), CKR_OK);
}

// ---- RSA on the host -----------------------------------------------------------------------------------

using P11RsaHost = TempFiles;

TEST_F(P11RsaHost, EncryptionOpensCleanWithOpensslAndVerifyRecoverReadsItsSignature)
{
    ASSERT_EQ(Openssl({"genrsa", "-out", Path("key.pem"), "2048"}), 0);
    std::string modulus;
    ASSERT_EQ(Openssl({"rsa", "-in", Path("key.pem"), "-noout", "-modulus"}, &modulus), 0);
    // openssl prints the modulus as Modulus= followed by hex digits and a newline, so the text up
    // to the equals sign and the newline are cut off before decoding.
    modulus = modulus.substr(modulus.find('=') + 1);
    while (!modulus.empty() && (modulus.back() == '\n')) modulus.pop_back();
    // The exponent bytes 1, 0, 1 are 65537 in big-endian order, the default of genrsa. They have
    // to match the generated key, because only the modulus is read back from it.
    const Bytes n = Unhex(modulus), e = {1, 0, 1};
    ASSERT_EQ(n.size(), 256u);

    // Sets up an operation with the public half of the key only. The private key stays in
    // openssl's file, so everything tested here must work without it.
    auto key = [&](Op& op, u32 kind, CK_MECHANISM_TYPE m) {
        op.key.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
        op.key.SetUlong(CKA_KEY_TYPE, CKK_RSA);
        op.key.Set(CKA_MODULUS, n.data(), n.size());
        op.key.Set(CKA_PUBLIC_EXPONENT, e.data(), e.size());
        op.Start(kind, m);
    };
    const Bytes msg = Str("the host encrypts to the token's public key");
    // PKCS#1 encryption padding is random, so the ciphertext cannot be compared with one made by
    // openssl. Instead openssl decrypts it with the private key and the plaintexts are compared.
    for (CK_MECHANISM_TYPE m : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
        Op op;
        key(op, kP11KindEncrypt, m);
        CK_ULONG len = 0;
        ASSERT_EQ(gs_blkP11RsaOps.pfnEncrypt(op.call, nullptr, &len, msg.data(), msg.size()), CKR_OK);
        EXPECT_EQ(len, 256u);
        Bytes ct(len);
        ASSERT_EQ(gs_blkP11RsaOps.pfnEncrypt(op.call, ct.data(), &len, msg.data(), msg.size()), CKR_OK);
        WriteFile(Path("ct"), ct);
        std::vector<std::string> argv = {openssltest::kOpenssl, "pkeyutl", "-decrypt", "-inkey", Path("key.pem"),
                                         "-in", Path("ct"), "-out", Path("pt")};
        // pkeyutl removes PKCS#1 padding unless told otherwise, which would fail on a raw RSA
        // block.
        if (m == CKM_RSA_X_509) argv.insert(argv.end(), {"-pkeyopt", "rsa_padding_mode:none"});
        ASSERT_EQ(vtokentest::Run(argv), 0);
        Bytes pt = ReadFile(Path("pt"));
        if (m == CKM_RSA_X_509) {
            ASSERT_EQ(pt.size(), 256u);  // zeros in front
            // Raw RSA works on a number as long as the modulus, so the 43-byte message comes back
            // behind 213 filler bytes. Only the tail is kept for the comparison.
            pt.erase(pt.begin(), pt.end() - static_cast<long>(msg.size()));
        }
        EXPECT_EQ(Hex(pt), Hex(msg));
    }
    // Too long for PKCS#1 v1.5: 246 bytes on k = 256.
    Op big;
    key(big, kP11KindEncrypt, CKM_RSA_PKCS);
    CK_ULONG len = 256;
    Bytes out(256);
    // PKCS#1 v1.5 needs at least 11 bytes of the block for itself, so a 256-byte modulus takes at
    // most 245 bytes of data. 246 is the first length that must fail.
    const Bytes long246(246, 1);
    EXPECT_EQ(gs_blkP11RsaOps.pfnEncrypt(big.call, out.data(), &len, long246.data(), long246.size()),
              CKR_DATA_LEN_RANGE);

    // openssl signs (type-1 block over raw data); the host recovers it.
    WriteFile(Path("msg"), msg);
    ASSERT_EQ(Openssl({"pkeyutl", "-sign", "-inkey", Path("key.pem"), "-in", Path("msg"), "-out", Path("sig")}), 0);
    const Bytes sig = ReadFile(Path("sig"));
    Op rec;
    key(rec, kP11KindVerify, CKM_RSA_PKCS);
    len = out.size();
    // Recovery applies the public key to the signature, strips the padding and returns the signed
    // bytes, so the result must equal the message itself.
    ASSERT_EQ(gs_blkP11RsaOps.pfnVerifyRecover(rec.call, out.data(), &len, sig.data(), sig.size()), CKR_OK);
    out.resize(len);
    EXPECT_EQ(Hex(out), Hex(msg));
    // A signature is as long as the modulus. With 255 of the 256 bytes it must be refused for its
    // length, not as an invalid signature.
    Op shortSig;
    key(shortSig, kP11KindVerify, CKM_RSA_PKCS);
    len = 256;
    EXPECT_EQ(gs_blkP11RsaOps.pfnVerifyRecover(shortSig.call, out.data(), &len, sig.data(), 255),
              CKR_SIGNATURE_LEN_RANGE);
}

}  // namespace
