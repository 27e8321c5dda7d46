// The Slot functions on containers, key pairs and hash handles, over a
// stand-in driver whose operations record what the Slot layer hands them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "../slotctx/slot_layer_fixture.h"
#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvCommonLib.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "slot/SlotKeys.h"
#include "slot/SlotModelHooks.h"
#include "slot/SlotTokenInfo.h"

namespace {

// The tests compare returned codes with these literals, so renumbering an error in the library
// shows up as a failure here.
constexpr u32 kErrParam = 0xE0603004;
constexpr u32 kErrBadHash = 0xE0603005;
constexpr u32 kErrFinished = 0xE060300B;
constexpr u32 kErrSmall = 0xE060300C;
constexpr u32 kErrNoCert = 0xE0603106;

// ---- what the stand-in driver saw and answers ------------------------------------------------
struct Seen {
    // Only the byte counts are kept, in call order, which is enough to show how the Slot layer
    // cuts its input into blocks.
    std::vector<u32> hashUpdates, hashFinals;
    std::vector<u32> deletes;
    u32 genKeys = 0, decCalls = 0;
    // Starts all zero, so neither half has a key or certificate until a test sets its flags.
    BlkSlotCntInfoTag info{};
    std::vector<u8> cert;
    u32 writeCertRc = 0;
    BlkAsymKeyTag key{};
    // When nonzero, CntDec returns this before it touches the output; the call and its input are
    // still recorded.
    u32 decRc = 0;
    std::vector<u8> decOut;
    std::vector<u8> lastDecIn;
    // Signing and verification.
    u32 signAlg = 0;
    std::vector<u8> signValue;
    BlkSignDescTag desc{};
    std::vector<u8> descData;
    u32 verifyAlg = 0;
    std::vector<u8> verifyValue;
};
// Shared by the plain driver functions below, which have no object to keep state in. It outlives a
// single test, so SetUp must replace it each time.
Seen g;

u32 HashInit(u32, u32, u32, u32) { return 0; }
u32 HashUpdate(u32, u32, const u8*, u32 len, u8*, u32*)
{
    g.hashUpdates.push_back(len);
    return 0;
}
// Gives 32 bytes of 0xAB whatever the algorithm, so a value read back from an on-token hash shows
// where it came from, not whether a digest is right. The buffer must hold 32 bytes.
u32 HashFinal(u32, u32, const u8*, u32 len, u8* out, u32* outLen)
{
    g.hashFinals.push_back(len);
    memset(out, 0xAB, 32);
    *outLen = 32;
    return 0;
}
// The record travels as raw bytes, so rec must have room for a whole BlkSlotCntInfoTag.
u32 CntGetInfo(u32, u8, u16, u8* rec)
{
    memcpy(rec, &g.info, sizeof g.info);
    return 0;
}
u32 CntReadCert(u32, u8, u16, u32, u8* out, u32* len)
{
    return QvGetReturnData(g.cert.data(), static_cast<u32>(g.cert.size()), out, len);
}
u32 CntWriteCert(u32, u8, u16, u32, const u8*, u32) { return g.writeCertRc; }
// Writes two ids without reading the capacity in count, so the list handed in must hold at least
// two.
u32 CntList(u32, u8, u32* list, u32* count)
{
    list[0] = 0x8000;
    list[1] = 0x8001;
    *count = 2;
    return 0;
}
// Ignores the name and answers 0x8005, the same id SetUp packs into cnt. SetUp installs it for
// CntCreate as well.
u32 CntFind(u32, u8, const char*, u32* cnt)
{
    *cnt = 0x8005;
    return 0;
}
u32 CntDelete(u32, u8, u16, u32 what)
{
    g.deletes.push_back(what);
    return 0;
}
u32 CntGenKey(u32, u8, u16, u32, u32, u32, u32)
{
    ++g.genKeys;
    return 0;
}
u32 CntReadPubKey(u32, u8, u16, u32, BlkAsymKeyTag* key)
{
    memcpy(key, &g.key, sizeof g.key);
    return 0;
}
// The call is counted before decRc is looked at, so decCalls includes refused attempts and a retry
// would show up as 2.
u32 CntDec(u32, u8, u16, u32, u8, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    ++g.decCalls;
    g.lastDecIn.assign(in, in + inLen);
    if (g.decRc)
        return g.decRc;
    return QvGetReturnData(g.decOut.data(), static_cast<u32>(g.decOut.size()), out, outLen);
}
// Half 2 answers mode 1 and other halves answer 4. The signing tests use half 2, so they run with
// mode 1.
u32 CntGetSignMode(u32, u8, u16, u32 spec, u32* mode)
{
    *mode = spec == 2 ? 1 : 4;
    return 0;
}
// Writes 64 bytes and reports 64 for every key type, even an RSA-2048 key, so tests look at the
// recorded value and algorithm rather than the signature.
u32 CntSignHash(u32, u8, u16, u32, u32 alg, const u8* value, u32 len, u32, u8* sig, u32* sigLen)
{
    g.signAlg = alg;
    g.signValue.assign(value, value + len);
    memset(sig, 0x5A, 64);
    *sigLen = 64;
    return 0;
}
u32 VerifySignHash(u32, const BlkAsymKeyTag*, u32 alg, const u8* value, u32 len, const u8*, u32)
{
    g.verifyAlg = alg;
    g.verifyValue.assign(value, value + len);
    return 0;
}
// The bytes are copied into descData because desc itself keeps just a pointer to the caller's
// buffer, which need not outlive the call.
u32 VerifySignHash2(u32, const BlkAsymKeyTag*, const BlkSignDescTag* d, const u8*, u32)
{
    g.desc = *d;
    g.descData.assign(d->data, d->data + d->dataLen);
    return 0;
}

// ---- the product hooks a test runs with -----------------------------------------------------------
u32 g_preHashLimit = 0;
// Describes the data without copying it: out->data points into the caller's buffer. The limit
// comes from g_preHashLimit, so a test picks how many data bytes the host may hash by setting that
// before it signs or verifies.
u32 ParseSignData(u32, u32 alg, const u8* data, u32 len, BlkSignDataTag* out)
{
    out->hashId = alg;
    out->data = data;
    out->dataLen = len;
    out->kind = kSignDataPlain;
    out->xmlEncoding = kSignDataNoXmlEncoding;
    out->preHashLimit = g_preHashLimit;
    out->sm2ZFlag = 1;
    memcpy(out->signerId, "1234567812345678", 16);
    out->signerIdLen = 16;
    return 0;
}
// Type 2 has a signature of two values as long as the key, so 256 bits give 64 bytes; otherwise it
// is as long as the modulus, so 2048 bits give 256 bytes.
u32 SignatureLength(u32, u32 keyType, u32 bits, u32, u32* len)
{
    *len = keyType == 2 ? bits / 4 : bits / 8;
    return 0;
}
BlkSlotModelHooksTag MakeHooks(bool withParse)
{
    // The build's hooks, with the container and signing members of this test
    // (the override now reaches every Slot function, not only these).
    BlkSlotModelHooksTag t = gs_blkSlotModelHooks;
    // The copy still carries the build's functions for these steps; clearing them leaves the
    // driver's records to the Slot layer's own work.
    t.pfnCntCreatePrepare = t.pfnCntDelete = t.pfnCertWriteBegin = t.pfnCertWriteEnd = nullptr;
    t.pfnCntCreated = t.pfnCntSignHash = t.pfnVerifySignHash = nullptr;
    // The cast hides the real signature from the compiler, so a change to the parameters of
    // ParseSignData or SignatureLength must be matched by hand where the hook is called.
    t.pfnParseSignData = withParse ? reinterpret_cast<SlotHookFn>(ParseSignData) : nullptr;
    t.pfnGetSignatureLength = reinterpret_cast<SlotHookFn>(SignatureLength);
    return t;
}
// Made on first use: the build's table is only filled in once the library's
// own static initialisation has run.
const BlkSlotModelHooksTag* Hooks(bool withParse)
{
    // Static storage keeps both tables alive for as long as the override may point at them. Each
    // is a snapshot, so later changes to the build's table do not reach it.
    static const BlkSlotModelHooksTag with = MakeHooks(true), without = MakeHooks(false);
    return withParse ? &with : &without;
}

std::vector<u8> Hex(const std::string& h)
{
    std::vector<u8> out;
    // Two digits make one byte, so "6a09" gives 0x6A, 0x09. A last odd digit is dropped, and text
    // that is not hex makes stoul throw.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Z of GM/T 0009 for the default signer id, computed here from the curve's
// published constants with OpenSSL's SM3.
std::vector<u8> Sm2Z(const u8* x, const u8* y)
{
    // The hash input opens with the id's length in bits as two big-endian bytes: 16 characters are
    // 128 bits, 0x0080.
    std::vector<u8> m = {0x00, 0x80};
    const char* id = "1234567812345678";
    m.insert(m.end(), id, id + 16);
    for (const char* c : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                          "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                          "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                          "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"}) {
        const std::vector<u8> v = Hex(c);
        m.insert(m.end(), v.begin(), v.end());
    }
    // The public key goes in last. Hashed in all are 2 + 16 + 4 * 32 + 64 = 210 bytes, and their
    // order decides the digest.
    m.insert(m.end(), x, x + 32);
    m.insert(m.end(), y, y + 32);
    std::vector<u8> z(32);
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), z.data(), &n, EVP_sm3(), nullptr);
    return z;
}

// Gives the expected digests through OpenSSL, so an error in the library's own SM3 cannot cancel
// itself out in a comparison.
std::vector<u8> Sm3(const std::vector<u8>& m)
{
    std::vector<u8> d(32);
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sm3(), nullptr);
    return d;
}

// Each test gets a fresh record, one inserted token and a container handle on it. Tests set g and
// g_preHashLimit first, call the Slot functions, then read back from g what arrived at the driver.
class SlotKeys : public slottest::SlotLayer {
protected:
    u32 slot = 0;
    u32 app = 0;  // application handle (index 0)
    u32 cnt = 0;  // container handle

    void SetUp() override
    {
        g = Seen();
        g_preHashLimit = 0;
        QvCommonLibInit();
        drv.ops.HashInit = HashInit;
        drv.ops.HashUpdate = HashUpdate;
        drv.ops.HashFinal = HashFinal;
        drv.ops.CntGetInfo = CntGetInfo;
        drv.ops.CntReadCert = CntReadCert;
        drv.ops.CntWriteCert = CntWriteCert;
        drv.ops.CntList = CntList;
        drv.ops.CntFind = CntFind;
        drv.ops.CntCreate = CntFind;
        drv.ops.CntDelete = CntDelete;
        drv.ops.CntGenKey = CntGenKey;
        drv.ops.CntReadPubKey = CntReadPubKey;
        drv.ops.CntDec = CntDec;
        drv.ops.CntGetSignMode = CntGetSignMode;
        drv.ops.CntSignHash = CntSignHash;
        drv.ops.VerifySignHash = VerifySignHash;
        drv.ops.VerifySignHash2 = VerifySignHash2;
        // The operations are in place before the base SetUp and the insertion, so whatever these
        // call in the driver already finds the functions of this test.
        SlotLayer::SetUp();
        slot = InsertAndList();
        ASSERT_NE(slot, 0u);
        // The application index sits above the low eight bits of the handle, so index 0 leaves
        // just the slot number.
        app = slot;
        cnt = SlotHandlePack(slot, 0, 0x8005);
        SlotModelHooksSetTest(Hooks(true));
    }
    void TearDown() override
    {
        // The override is not tied to the fixture object, so without this reset it would carry
        // over into whatever test runs next.
        SlotModelHooksSetTest(nullptr);
        SlotLayer::TearDown();
    }

    u32 NewHash(u32 alg)
    {
        u32 h = 0;
        // ASSERT_EQ needs a function returning void, so a failure is noted here and the test goes
        // on with handle 0.
        EXPECT_EQ(SlotHashInit(slot, alg, &h), 0u);
        return h;
    }
    void Sm2Key(BlkAsymKeyTag* key)
    {
        memset(key, 0, sizeof *key);
        key->keyType = QV_ASYM_SM2;
        key->keyLen = 32;
        // A new pair is made on each run, so expected digests must be computed from its x and y. A
        // failed ASSERT leaves just this helper, and the calling test continues.
        ASSERT_EQ(QvSm2GenKey(key->sm2.d, key->sm2.x, key->sm2.y), 0u);
    }
};

// ---- hash handles -------------------------------------------------------------------------------

TEST_F(SlotKeys, HostHashGivesTheStandardDigest)
{
    const u32 h = NewHash(QV_HASH_SHA256);
    // The top byte of a hash handle holds its slot.
    EXPECT_EQ(h >> 24, slot);
    // The last argument marks the end of the data; with 1 the digest is settled by this call.
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("abc"), 3, 1), 0u);
    u8 out[32];
    u32 len = sizeof out;
    ASSERT_EQ(SlotHashGetValue(h, out, &len), 0u);
    EXPECT_EQ(std::vector<u8>(out, out + len),
              Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(SlotHashRelease(h), 0u);
}

TEST_F(SlotKeys, FinishedHashRefusesDataAndShortBuffersGetTheLength)
{
    const u32 h = NewHash(QV_HASH_SHA256);
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("abc"), 3, 1), 0u);
    // The call above passed 1 as its last argument, so even a single further byte is refused.
    EXPECT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("d"), 1, 0), kErrFinished);
    u8 small[16];
    u32 len = sizeof small;
    EXPECT_EQ(SlotHashGetValue(h, small, &len), kErrSmall);
    EXPECT_EQ(len, 32u);
    // A null buffer asks for the length, so a capacity of 0 is no error here, while the 16-byte
    // buffer above was.
    len = 0;
    EXPECT_EQ(SlotHashGetValue(h, nullptr, &len), 0u);
    EXPECT_EQ(len, 32u);
}

TEST_F(SlotKeys, ValueBeforeTheEndIsTheIntermediateState)
{
    // Fewer bytes than a block leave the chaining value at SHA-256's initial value.
    const u32 h = NewHash(QV_HASH_SHA256);
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("0123456789"), 10, 0), 0u);
    u8 out[32];
    u32 len = sizeof out;
    ASSERT_EQ(SlotHashGetValue(h, out, &len), 0u);
    // Eight bytes are compared, the first two 32-bit words of that initial value.
    EXPECT_EQ(std::vector<u8>(out, out + 8), Hex("6a09e667bb67ae85"));
}

TEST_F(SlotKeys, ParameterTwoHandsOutTheDataKeptForSigning)
{
    const u32 h = NewHash(QV_HASH_SM3);
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("hello "), 6, 0), 0u);
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("world"), 5, 1), 0u);
    u32 len = 0;
    ASSERT_EQ(SlotGetParamEx(slot, 2, nullptr, &len, h), 0u);
    ASSERT_EQ(len, 11u);
    u8 out[16] = {};
    // Four bytes cannot hold the eleven kept ones. The call fails but still sets len to 11, so a
    // caller can allocate and ask again.
    len = 4;
    EXPECT_EQ(SlotGetParamEx(slot, 2, out, &len, h), 0xE0600005u);
    EXPECT_EQ(len, 11u);
    len = sizeof out;
    ASSERT_EQ(SlotGetParamEx(slot, 2, out, &len, h), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "hello world");
    // The slot is right, but this handle was never issued; slot and handle must both fit.
    EXPECT_EQ(SlotGetParamEx(slot, 2, out, &len, h + 1), kErrBadHash);
    ASSERT_EQ(SlotHashRelease(h), 0u);
    EXPECT_EQ(SlotGetParamEx(slot, 2, out, &len, h), kErrBadHash);
}

TEST_F(SlotKeys, UnknownAndReleasedHandlesAreRefused)
{
    const u32 h = NewHash(QV_HASH_SM3);
    EXPECT_EQ(SlotHashRelease(h), 0u);
    // A second release is reported rather than ignored, so a handle must be released exactly once.
    EXPECT_EQ(SlotHashRelease(h), kErrBadHash);
    u32 len = 32;
    EXPECT_EQ(SlotHashGetValue(h, nullptr, &len), kErrBadHash);
    EXPECT_EQ(SlotHashData((slot << 24) | 0x123456, reinterpret_cast<const u8*>("x"), 1, 0), kErrBadHash);
    EXPECT_EQ(SlotHashInit(slot, QV_HASH_SM3, nullptr), kErrParam);
}

TEST_F(SlotKeys, OnTokenHashingSendsWholeBlocksAndTheRestWithTheFinalStep)
{
    const u32 h = NewHash(3);  // SHA-256 on the token
    std::vector<u8> data(200, 0x61);
    // 200 bytes are three blocks of 64 and 8 left over: 192 go out now, and 8 wait for the final
    // call even though that call brings no data.
    ASSERT_EQ(SlotHashData(h, data.data(), 200, 0), 0u);
    EXPECT_EQ(g.hashUpdates, std::vector<u32>({192}));
    ASSERT_EQ(SlotHashData(h, nullptr, 0, 1), 0u);
    EXPECT_EQ(g.hashFinals, std::vector<u32>({8}));
    u8 out[32];
    u32 len = sizeof out;
    ASSERT_EQ(SlotHashGetValue(h, out, &len), 0u);
    EXPECT_EQ(out[0], 0xAB);  // the token's answer

    // SHA-512 works in 128-byte blocks; pending bytes join the next piece.
    g.hashUpdates.clear();
    g.hashFinals.clear();
    const u32 h5 = NewHash(5);
    ASSERT_EQ(SlotHashData(h5, data.data(), 100, 0), 0u);
    // 100 pending and 100 new bytes make 200, more than one block, yet they all go with the final
    // call and no update comes before it.
    ASSERT_EQ(SlotHashData(h5, data.data(), 100, 1), 0u);
    EXPECT_EQ(g.hashUpdates, std::vector<u32>());
    EXPECT_EQ(g.hashFinals, std::vector<u32>({200}));
}

TEST_F(SlotKeys, SetValueIsBoundedByItsField)
{
    const u32 h = NewHash(QV_HASH_RAW);
    std::vector<u8> v(4 + 600, 0x11);
    u32 n = 600;
    // For QV_HASH_RAW the value starts with a four-byte length in host byte order, followed by
    // that many bytes. 600 exceeds what the handle can store, 20 fits.
    memcpy(v.data(), &n, 4);
    EXPECT_EQ(SlotHashSetValue(h, v.data()), kErrParam);
    n = 20;
    memcpy(v.data(), &n, 4);
    ASSERT_EQ(SlotHashSetValue(h, v.data()), 0u);
    u8 out[64];
    u32 len = sizeof out;
    ASSERT_EQ(SlotHashGetValue(h, out, &len), 0u);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(out[19], 0x11);
}

// ---- settling what a signature covers ------------------------------------------------------------

TEST_F(SlotKeys, SplitExampleHashesZAndWholeBlocksOnTheHost)
{
    BlkAsymKeyTag key;
    Sm2Key(&key);
    std::vector<u8> msg(100);
    for (u32 i = 0; i < msg.size(); ++i) msg[i] = static_cast<u8>(i * 7 + 1);
    g_preHashLimit = 40;
    const u32 h = NewHash(QV_HASH_SM3);
    ASSERT_EQ(SlotHashData(h, msg.data(), 100, 1), 0u);
    const u8 sig[64] = {};
    ASSERT_EQ(SlotVerifySignHash2(slot, &key, h, sig, sizeof sig), 0u);

    // Z (32) + 40 = 72: the host hashed Z and 32 data bytes, one 64-byte block.
    EXPECT_EQ(g.desc.hashedCount, 64u);
    // Of the 64 hashed bytes 32 were Z, so 100 - 32 = 68 data bytes remain, and 40 - 32 = 8 of the
    // limit are left over.
    EXPECT_EQ(g.desc.dataLen, 68u);
    EXPECT_EQ(g.desc.preHashLimit, 8u);
    EXPECT_EQ(g.descData, std::vector<u8>(msg.begin() + 32, msg.end()));
    ASSERT_EQ(g.desc.valueLen, 32u);

    // Continuing from the handed-over state gives SM3(Z || message).
    QvHashHandle cont = nullptr;
    ASSERT_EQ(QvHashInit(&cont, nullptr, QV_HASH_SM3), 0u);
    // The byte count must go in with the state, because SM3's padding encodes the total length,
    // here 64 + 68 = 132 bytes.
    ASSERT_EQ(QvHashSetMidValue(cont, g.desc.value, g.desc.hashedCount), 0u);
    ASSERT_EQ(QvHashUpdate(cont, g.descData.data(), static_cast<u32>(g.descData.size())), 0u);
    u8 digest[32];
    ASSERT_EQ(QvHashFinal(cont, digest), 0u);
    QvHashRelease(cont);
    std::vector<u8> zm = Sm2Z(key.sm2.x, key.sm2.y);
    zm.insert(zm.end(), msg.begin(), msg.end());
    EXPECT_EQ(std::vector<u8>(digest, digest + 32), Sm3(zm));
}

TEST_F(SlotKeys, WholePreHashLimitSignsTheDigestOfZAndTheData)
{
    BlkAsymKeyTag key;
    Sm2Key(&key);
    std::vector<u8> msg(100, 0x42);
    // The limit equals the message length, so nothing is left for the token to hash and the call
    // arrives at VerifySignHash with a finished digest instead of a descriptor.
    g_preHashLimit = 100;
    const u32 h = NewHash(QV_HASH_SM3);
    ASSERT_EQ(SlotHashData(h, msg.data(), 100, 1), 0u);
    const u8 sig[64] = {};
    ASSERT_EQ(SlotVerifySignHash2(slot, &key, h, sig, sizeof sig), 0u);
    std::vector<u8> zm = Sm2Z(key.sm2.x, key.sm2.y);
    zm.insert(zm.end(), msg.begin(), msg.end());
    EXPECT_EQ(g.verifyAlg, static_cast<u32>(QV_HASH_SM3));
    EXPECT_EQ(g.verifyValue, Sm3(zm));
}

TEST_F(SlotKeys, ShortPreHashLeavesAllDataToTheToken)
{
    BlkAsymKeyTag key;
    Sm2Key(&key);
    std::vector<u8> msg(100, 0x42);
    g_preHashLimit = 10;  // Z + 10 stays below one block
    const u32 h = NewHash(QV_HASH_SM3);
    ASSERT_EQ(SlotHashData(h, msg.data(), 100, 1), 0u);
    const u8 sig[64] = {};
    ASSERT_EQ(SlotVerifySignHash2(slot, &key, h, sig, sizeof sig), 0u);
    // Z and 10 bytes are 42, short of a 64-byte block, so no state is handed over. The count
    // carries a marker rather than 0, and the message goes out whole.
    EXPECT_EQ(g.desc.hashedCount, kSignDescNoCount);
    EXPECT_EQ(g.desc.preHashLimit, 0u);
    EXPECT_EQ(g.descData, msg);
}

TEST_F(SlotKeys, SigningWithTheTokensModeHashesEverythingOnTheHost)
{
    Sm2Key(&g.key);
    g.info.sign.flags = kCntHalfKeyPresent | kCntHalfKeyUsable;
    g.info.sign.keyType = 1;
    std::vector<u8> msg(100, 0x37);
    // With mode 1 from CntGetSignMode the limit plays no part: it is 0 here, yet the token still
    // receives the digest of Z and all 100 bytes.
    g_preHashLimit = 0;
    const u32 h = NewHash(QV_HASH_SM3);
    ASSERT_EQ(SlotHashData(h, msg.data(), 100, 1), 0u);
    u32 len = 0;
    ASSERT_EQ(SlotCntSignHash(cnt, 2, h, nullptr, &len, nullptr, nullptr), 0u);
    EXPECT_EQ(len, 64u);
    u8 sig[64];
    len = 10;
    // Unlike SlotHashGetValue, a short signature buffer answers with the parameter error, but the
    // needed length is still set.
    EXPECT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), kErrParam);
    EXPECT_EQ(len, 64u);
    ASSERT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), 0u);
    std::vector<u8> zm = Sm2Z(g.key.sm2.x, g.key.sm2.y);
    zm.insert(zm.end(), msg.begin(), msg.end());
    EXPECT_EQ(g.signValue, Sm3(zm));
    EXPECT_EQ(g.signAlg, static_cast<u32>(QV_HASH_SM3));
}

TEST_F(SlotKeys, SigningChecksTheKeyTheHashAndTheHooks)
{
    Sm2Key(&g.key);
    const u32 h = NewHash(QV_HASH_SM3);
    u8 sig[64];
    u32 len = sizeof sig;
    // The half is not usable.
    EXPECT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), 0xE0603006u);
    g.info.sign.flags = kCntHalfKeyUsable;
    EXPECT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), 0xE060300Eu);  // not finished
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("abc"), 3, 1), 0u);
    EXPECT_EQ(SlotCntSignHash(cnt, 3, h, sig, &len, nullptr, nullptr), kErrParam);
    EXPECT_EQ(SlotCntSignHash(cnt, 2, h ^ 1, sig, &len, nullptr, nullptr), kErrBadHash);
    // Without a parse hook nothing can settle what the signature covers, so signing fails even
    // though key and hash are now in order.
    SlotModelHooksSetTest(Hooks(false));
    EXPECT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), 0xE0600003u);
}

TEST_F(SlotKeys, SetValueAfterSigningIsSignedAnew)
{
    g.key.keyType = QV_ASYM_RSA;
    g.key.keyLen = 256;
    g.info.sign.flags = kCntHalfKeyUsable;
    const u32 h = NewHash(QV_HASH_SHA256);
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("abc"), 3, 1), 0u);
    u8 sig[256];
    u32 len = sizeof sig;
    ASSERT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), 0u);
    EXPECT_EQ(g.signValue, Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    std::vector<u8> other(32, 0x99);
    // A SHA-256 handle takes the 32 bytes as they are, without the length prefix QV_HASH_RAW
    // needs. The new value must replace the digest the first signature used.
    ASSERT_EQ(SlotHashSetValue(h, other.data()), 0u);
    // The driver left 64 in len, less than the 256 bytes an RSA-2048 signature needs, so the
    // capacity must be set again before the next call.
    len = sizeof sig;
    ASSERT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), 0u);
    EXPECT_EQ(g.signValue, other);
}

// ---- containers ------------------------------------------------------------------------------------

TEST_F(SlotKeys, ContainerNamesAndSelectorsAreChecked)
{
    u32 out = 0;
    // Names may have 1 to 64 characters: 64 passes, while 65 and the empty name are refused.
    EXPECT_EQ(SlotCntFind(app, std::string(64, 'n').c_str(), &out), 0u);
    EXPECT_EQ(out, SlotHandlePack(slot, 0, 0x8005));
    EXPECT_EQ(SlotCntFind(app, std::string(65, 'n').c_str(), &out), kErrParam);
    EXPECT_EQ(SlotCntFind(app, "", &out), kErrParam);
    EXPECT_EQ(SlotCntCreate(app, "c", nullptr), kErrParam);
    for (u32 ok : {0x33u, 0x01u, 0x12u, 0x1001u, 0x2002u}) EXPECT_EQ(SlotCntDelete(cnt, ok), 0u) << ok;
    for (u32 bad : {0x40u, 0x1003u, 0u, 0x3001u}) EXPECT_EQ(SlotCntDelete(cnt, bad), kErrParam) << bad;
    // The five accepted selectors are the ones that arrived; the four bad ones were stopped before
    // the driver.
    EXPECT_EQ(g.deletes.size(), 5u);
}

TEST_F(SlotKeys, ListedContainersCarryTheCallersSlotAndApplication)
{
    // Application index 3 sits in bits 8 and up. The driver reports bare ids, so slot and index in
    // the listed handles must come from this handle.
    const u32 appHandle = slot | (3 << 8);
    u32 list[4];
    u32 n = 4;
    ASSERT_EQ(SlotCntList(appHandle, list, &n), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(list[0], SlotHandlePack(slot, 3, 0x8000));
    EXPECT_EQ(list[1], SlotHandlePack(slot, 3, 0x8001));
    n = 1;
    EXPECT_EQ(SlotCntList(appHandle, list, &n), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
}

TEST_F(SlotKeys, CertificatePresenceAndLength)
{
    u32 len = 0;
    EXPECT_EQ(SlotCntReadCert(cnt, 2, nullptr, &len), kErrNoCert);
    g.cert.assign(300, 0x30);
    g.info.sign.certLen = 300;
    g.info.sign.flags = kCntHalfCertPresent;
    ASSERT_EQ(SlotCntReadCert(cnt, 2, nullptr, &len), 0u);
    EXPECT_EQ(len, 300u);
    std::vector<u8> buf(300);
    len = 299;
    EXPECT_EQ(SlotCntReadCert(cnt, 2, buf.data(), &len), kErrSmall);
    EXPECT_EQ(len, 300u);
    len = 300;
    ASSERT_EQ(SlotCntReadCert(cnt, 2, buf.data(), &len), 0u);
    EXPECT_EQ(buf, g.cert);
    // The certificate was set for the half chosen by 2, so half 1 still reports none.
    EXPECT_EQ(SlotCntReadCert(cnt, 1, buf.data(), &len), kErrNoCert);
}

TEST_F(SlotKeys, FailingCertificateWriteAnnouncesOnlyItsStart)
{
    const u8 cert[4] = {0x30, 0x02, 0x05, 0x00};
    u32 bits = 0;
    // Takes the events already pending, so the bits read later stem from the calls below.
    SlotGetEvent(slot, &bits);
    g.writeCertRc = 0xE0616A80;
    EXPECT_EQ(SlotCntWriteCert(cnt, 2, cert, sizeof cert), 0xE0616A80u);
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    // The mask covers bits 0x100, 0x80 and 0x10. The failed write leaves just 0x80; the successful
    // one further down sets all three.
    EXPECT_EQ(bits & 0x190, 0x80u);
    g.writeCertRc = 0;
    ASSERT_EQ(SlotCntWriteCert(cnt, 2, cert, sizeof cert), 0u);
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits & 0x190, 0x190u);
    EXPECT_EQ(SlotCntWriteCert(cnt, 2, cert, 0), kErrParam);
}

// ---- key pairs -----------------------------------------------------------------------------------

TEST_F(SlotKeys, KeyGenerationRefusesUnsupportedSizesBeforeAnyEvent)
{
    u32 bits = 0;
    SlotGetEvent(slot, &bits);
    // Type 1 with 3072 bits, type 2 with 512 bits and half 3 are each refused before the driver is
    // called, so genKeys stays 0 and bit 0x40 is not raised.
    EXPECT_EQ(SlotCntGenKey(cnt, 2, 1, 3072, 0, nullptr), kErrParam);
    EXPECT_EQ(SlotCntGenKey(cnt, 2, 2, 512, 0, nullptr), kErrParam);
    EXPECT_EQ(SlotCntGenKey(cnt, 3, 2, 256, 0, nullptr), kErrParam);
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits & 0x40, 0u);
    EXPECT_EQ(g.genKeys, 0u);
    EXPECT_EQ(SlotCntGenKey(cnt, 2, 2, 256, 0, nullptr), 0u);
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits & 0x40, 0x40u);
    EXPECT_EQ(g.genKeys, 1u);
}

TEST_F(SlotKeys, CompactPublicKeyOfAnRsa2048Key)
{
    g.key.keyType = QV_ASYM_RSA;
    g.key.keyLen = 256;
    g.key.rsa.exponentLen = 3;
    memcpy(g.key.rsa.exponent, "\x01\x00\x01", 3);
    // The byte values change with their position, so a copy shifted or reversed by the conversion
    // would not compare equal.
    for (u32 i = 0; i < 256; ++i) g.key.rsa.modulus[i] = static_cast<u8>(i + 1);
    BlkSlotKeyPairTag kp;
    // Filling the record with 0xEE keeps a field the call forgets to write from passing as zero.
    memset(&kp, 0xEE, sizeof kp);
    ASSERT_EQ(SlotCntReadPubKey(cnt, 1, &kp), 0u);
    EXPECT_EQ(kp.keyLen, 256u);
    EXPECT_EQ(kp.rsa.exponentLen, 3u);
    EXPECT_EQ(0, memcmp(kp.rsa.modulus, g.key.rsa.modulus, 256));

    BlkAsymKeyTag wide;
    ASSERT_EQ(SlotKeyPairToAsymKey(&kp, &wide), 0u);
    EXPECT_EQ(0, memcmp(wide.rsa.modulus, g.key.rsa.modulus, 256));
    // The compact record does not take a 512-byte modulus, so the length is refused before
    // anything is copied; 4096 bits below are the same size.
    kp.keyLen = 512;
    EXPECT_EQ(SlotKeyPairToAsymKey(&kp, &wide), kErrParam);
    EXPECT_EQ(SlotGenTempAsymKey(slot, 1, 4096, &kp), kErrParam);
}

TEST_F(SlotKeys, RsaDecryptionRemovesThePaddingUnlessRawIsAsked)
{
    g.key.keyType = QV_ASYM_RSA;
    g.key.keyLen = 128;
    // The decrypted block is 00 02, then 118 padding bytes at 2 to 119, a zero at 120 and the
    // message at 121 to 127.
    std::vector<u8> block(128, 0x77);
    block[0] = 0x00;
    block[1] = 0x02;
    block[120] = 0x00;  // 7 bytes of message follow
    g.decOut = block;
    const std::vector<u8> in(128, 0x01);
    u8 out[256];
    u32 len = sizeof out;
    ASSERT_EQ(SlotCntDec(cnt, 1, 0, in.data(), 128, out, &len), 0u);
    EXPECT_EQ(len, 7u);
    len = sizeof out;
    // The top flag bit asks for the raw block, so all 128 bytes come back with their padding.
    ASSERT_EQ(SlotCntDec(cnt, 1, 0x80000000, in.data(), 128, out, &len), 0u);
    EXPECT_EQ(std::vector<u8>(out, out + len), block);
    len = 3;
    EXPECT_EQ(SlotCntDec(cnt, 1, 0, in.data(), 128, out, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 7u);

    // Every malformed block answers alike.
    std::vector<u32> codes;
    // All three kinds must give one code, so the result does not tell which check of the padding
    // failed.
    for (int kind = 0; kind < 3; ++kind) {
        std::vector<u8> bad = block;
        if (kind == 0) bad[1] = 0x01;                            // wrong block type
        if (kind == 1) std::fill(bad.begin() + 2, bad.end(), 0x55);  // no separator
        if (kind == 2) bad.resize(100);                          // short block
        g.decOut = bad;
        len = sizeof out;
        codes.push_back(SlotCntDec(cnt, 1, 0, in.data(), 128, out, &len));
    }
    EXPECT_EQ(codes, std::vector<u32>(3, QV_ERR_BAD_CIPHERTEXT));
    EXPECT_EQ(SlotCntDec(cnt, 1, 0x100, in.data(), 128, out, &len), kErrParam);
}

TEST_F(SlotKeys, Sm2DecryptionRefusedForTheMissingPinIsNotRetried)
{
    Sm2Key(&g.key);
    g.decRc = 0xE0616982;
    std::vector<u8> in(120, 0x21);
    u8 out[64];
    u32 len = sizeof out;
    EXPECT_EQ(SlotCntDec(cnt, 1, 1, in.data(), 120, out, &len), 0xE0616982u);
    // One driver call means the card's refusal was passed straight back, with no second attempt on
    // the same ciphertext.
    EXPECT_EQ(g.decCalls, 1u);
}

TEST(SlotKeyRecords, Sm2CiphertextOrders)
{
    std::vector<u8> c123(64 + 5 + 32);
    for (u32 i = 0; i < 64; ++i) c123[i] = 1;
    for (u32 i = 64; i < 69; ++i) c123[i] = 2;
    for (u32 i = 69; i < 101; ++i) c123[i] = 3;
    std::vector<u8> c132(c123.size()), back(c123.size());
    // Direction 1 moves the last 32 bytes in front of the middle part: 64, 5, 32 becomes 64, 32,
    // 5. Direction 0 undoes it.
    ASSERT_EQ(SlotSm2CipherReorder(c123.data(), 101, 1, c132.data()), 0u);
    EXPECT_EQ(c132[63], 1);
    EXPECT_EQ(c132[64], 3);
    EXPECT_EQ(c132[95], 3);
    EXPECT_EQ(c132[96], 2);
    ASSERT_EQ(SlotSm2CipherReorder(c132.data(), 101, 0, back.data()), 0u);
    EXPECT_EQ(back, c123);
    // The two fixed parts need 64 + 32 = 96 bytes, so 95 cannot be a ciphertext.
    EXPECT_EQ(SlotSm2CipherReorder(c123.data(), 95, 1, back.data()), kErrParam);
}

}  // namespace
