// Key pairs and signatures against a scripted Slot function list: exactly
// what reaches the Slot layer (key specifications, hash values, envelope
// records), the tables of the family, and the length words a caller can
// make lie, which must be refused before they size a copy.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvScopedOverride.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "skf/SkfDevice.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfKeys.h"
#include "skf/SkfModelHooks.h"
#include "skf/SkfSign.h"
#include "slot/QvSgd.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/SlotTokenInfo.h"
#include "tests/skf/scripted_slot.h"
#include "tests/support/sm2_bad_scalars.h"

namespace {

using skftest::Put;

using Bytes = std::vector<u8>;

constexpr u32 kSlot = 1;
// Container ids nest: the slot in the low byte, the application from bit 8, the container from bit
// 16. Here kApp is 0x301 and kCnt is 0x20301, so a test that finds one of them in an argument can
// tell which level was passed.
constexpr u32 kApp = kSlot | (3u << 8);
constexpr u32 kCnt = kApp | (2u << 16);

// A deep copy of one envelope import. The record given to the fake holds bare pointers into the
// caller's buffers, so the bytes are copied during the call and can still be compared after the
// SKF function has returned.
struct EnvSeen {
    u32 spec = 0, usage = 0, algorithm = 0, keyKind = 0;
    Bytes wrapped, encrypted;
    bool hasPub = false;
    BlkAsymKeyTag pub{};
};

// The script and the log of one test in a single global, because the fakes are plain function
// pointers and can carry no state of their own. The first four members are answers a test sets
// beforehand; the rest is what the fakes recorded. SetUp assigns a new Script, so nothing passes
// from one test to the next.
struct Script {
    // Zeroed, both halves of the container read as absent. A test that needs a key pair calls Half
    // for it first; one that wants a missing key leaves the half alone or zeroes it again.
    BlkSlotCntInfoTag info{};
    BlkAsymKeyTag key{};
    Bytes plain = Bytes(16, 0x5C);
    // 64 bytes is the raw r || s of an SM2 signature. Tests with a 1024-bit RSA key set 128, since
    // FakeSignHash reports and writes this length whatever key is described in info.
    u32 sigLen = 64;
    // what was asked
    std::vector<u32> genKey;  // spec, type, bits, mode
    std::vector<u32> hashInits;
    Bytes hashValue;
    std::vector<u32> signSpecs;
    // These count calls that reached a fake. Tests often take the value before a step and compare
    // the difference afterwards, so a refused argument shows up as a counter that did not move.
    u32 signCalls = 0, decCalls = 0, cachePinChecks = 0, signHooks = 0, releases = 0;
    u32 decSpec = 0, decMode = 0;
    Bytes decIn;
    EnvSeen env;
    u32 envCalls = 0;
} g;

u32 FakeCntGetInfo(u32, BlkSlotCntInfoTag* info)
{
    *info = g.info;
    return 0;
}
// Overwrites the record instead of adding to it, so genKey holds the last request. A test clears
// it before a run of bad arguments, and an empty vector afterwards proves that none of them came
// this far.
u32 FakeCntGenKey(u32, u32 spec, u32 type, u32 bits, u32 mode, void*)
{
    g.genKey = {spec, type, bits, mode};
    return 0;
}
// Hands out the scripted key for either half without looking at which one was asked for, so the
// answer does not show whether the right pair was chosen.
u32 FakeReadPubKey2(u32, u32, BlkAsymKeyTag* key)
{
    *key = g.key;
    return 0;
}
u32 FakeEnvImport(u32, u32 spec, u32 usage, const BlkSlotEnvelopeTag* env, const BlkAsymKeyTag* pub)
{
    ++g.envCalls;
    g.env.spec = spec;
    g.env.usage = usage;
    g.env.algorithm = env->algorithm;
    g.env.keyKind = env->keyKind;
    // Both vectors are emptied first because the pointers may be null. Without this, a second
    // import in the same test that carries no wrapped key would still show the bytes of the first.
    g.env.wrapped.clear();
    g.env.encrypted.clear();
    if (env->wrappedKey) g.env.wrapped.assign(env->wrappedKey, env->wrappedKey + env->wrappedKeyLen);
    if (env->encryptedPriKey)
        g.env.encrypted.assign(env->encryptedPriKey, env->encryptedPriKey + env->encryptedPriKeyLen);
    g.env.hasPub = pub != nullptr;
    if (pub) g.env.pub = *pub;
    return 0;
}
// Stands in for the private-key operation: it records the input and answers g.plain whatever that
// input was. The call is counted before the length test, so an attempt with a short buffer counts
// too. There is no size-query branch, so the provider has to bring a buffer with room for the
// plain text.
u32 FakeCntDec(u32, u32 spec, u32 mode, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    ++g.decCalls;
    g.decSpec = spec;
    g.decMode = mode;
    g.decIn.assign(in, in + inLen);
    if (*outLen < g.plain.size()) return QV_ERR_BUFFER_TOO_SMALL;
    memcpy(out, g.plain.data(), g.plain.size());
    *outLen = static_cast<u32>(g.plain.size());
    return 0;
}
// One fixed handle serves all hash objects. SignHashTakesAHashOfTheSameSlot puts the same 0x77
// into the record it builds by hand.
u32 FakeHashInit(u32, u32 alg, u32* handle)
{
    g.hashInits.push_back(alg);
    *handle = 0x77;
    return 0;
}
// The Slot call passes no length, so the fake derives it from the algorithm of the latest
// FakeHashInit. That call must have come first, since back() on an empty vector is undefined.
u32 FakeHashSetValue(u32, const u8* value)
{
    const u32 alg = g.hashInits.back();
    u32 n = 0;
    // A raw value starts with its own length in four bytes of host order, and the recorded value
    // keeps them. A padded block of 128 bytes is therefore seen as 132 bytes, with the data
    // starting at index 4.
    if (alg == QV_HASH_RAW) {
        memcpy(&n, value, 4);
        n += 4;
    } else {
        n = alg == QV_HASH_MD5_SHA1 ? 36 : alg == QV_HASH_SHA1 ? 20 : alg == QV_HASH_MD5 ? 16 : 32;
    }
    g.hashValue.assign(value, value + n);
    return 0;
}
// Accepts the message without recording it. Tests that sign data through the hash object can
// therefore look at the result and its length, but not at what was hashed.
u32 FakeHashData(u32, const u8*, u32, u32) { return 0; }
u32 FakeHashRelease(u32)
{
    ++g.releases;
    return 0;
}
// A null sig is a size query and leaves the counters alone, which lets a test prove that asking
// for the length signs nothing. Otherwise g.sigLen bytes of 0xAB are written, so the buffer must
// hold that many; the incoming *sigLen is not read.
u32 FakeSignHash(u32, u32 spec, u32, u8* sig, u32* sigLen, void*, void*)
{
    if (!sig) {
        *sigLen = g.sigLen;
        return 0;
    }
    ++g.signCalls;
    g.signSpecs.push_back(spec);
    memset(sig, 0xAB, g.sigLen);
    *sigLen = g.sigLen;
    return 0;
}
u32 FakeCachePinVerifyEx(u32, u32)
{
    ++g.cachePinChecks;
    return 0;
}

// Session keys of a file-based token: the cipher runs here on Final over
// everything the updates gave, so the test sees the whole operation.
struct FakeKey {
    u32 alg = 0;
    // The input gathers here over the updates and is not emptied by Init or Final, so one imported
    // key is good for one operation.
    Bytes key, in;
    BlkSymmParamTag param{};
    bool live = true;
};
// A handle is the position plus one: the first key is 1, and 0 is no handle. Destroyed keys stay
// in the vector, which keeps later handles steady and lets AllDestroyed look back at them; at()
// throws on a handle that was not given out.
std::vector<FakeKey> g_keys;
Bytes g_encIn;  // what the token enciphered with the container key

u32 FakeSKeyImport(u32, const BlkSKeyDescTag* desc, const u8* data, u32 length, u64* handle)
{
    FakeKey k;
    k.alg = desc->symmAlg;
    k.key.assign(data, data + length);
    g_keys.push_back(k);
    *handle = g_keys.size();
    return 0;
}
// Marks the key instead of erasing it, since erasing would shift the handles of the keys behind it
// and hide the fact that it had existed.
u32 FakeSKeyDestroy(u64 h)
{
    g_keys.at(h - 1).live = false;
    return 0;
}
u32 FakeOpInit(u64 h, const BlkSymmParamTag* p)
{
    g_keys.at(h - 1).param = *p;
    return 0;
}
// Reports zero bytes of output and keeps the input, so a caller that adds up the output of its
// updates gets the whole result from Final.
u32 FakeOpUpdate(u64 h, const u8* in, u32 inLen, u8*, u32* outLen)
{
    g_keys.at(h - 1).in.insert(g_keys.at(h - 1).in.end(), in, in + inLen);
    *outLen = 0;
    return 0;
}
// Runs the real cipher over the gathered input. Encryption pads when the parameters ask for it;
// decryption hands back the text with any padding still on it, so the caller has to find the end
// itself.
u32 FakeOpFinal(u64 h, u8* out, u32* outLen)
{
    FakeKey& k = g_keys.at(h - 1);
    u32 block = 0;
    QvSymmGetInfo(k.alg, &block, nullptr);
    Bytes in = k.in;
    if (k.param.encrypt && k.param.padding) {
        // PKCS#5 adds between one byte and a whole block, so a block of extra room is enough. With
        // 610 bytes and a block of 8, n goes in as 618 and comes out as 616, and the second resize
        // cuts the vector to that.
        u32 n = static_cast<u32>(in.size() + block);
        in.resize(n);
        QvPadding(k.in.data(), static_cast<u32>(k.in.size()), QV_PAD_PKCS5, block, in.data(), &n);
        in.resize(n);
    }
    // The test uses the padded size, so a caller that allows room for its plain text alone is
    // turned away here before the cipher writes anything.
    if (*outLen < in.size()) return QV_ERR_BUFFER_TOO_SMALL;
    u32 n = *outLen;
    // CBC runs with a zero vector here, and mode 1 selects it; any other mode value runs as ECB.
    const u8 iv[16] = {};
    u32 rc = k.param.mode == 1 ? (k.param.encrypt ? QvSymmEncCbc : QvSymmDecCbc)(k.alg, k.key.data(), iv, in.data(),
                                                                              static_cast<u32>(in.size()), out, &n)
                               : (k.param.encrypt ? QvSymmEncEcb : QvSymmDecEcb)(k.alg, k.key.data(), in.data(),
                                                                              static_cast<u32>(in.size()), out, &n);
    *outLen = n;
    return rc;
}
// The container key's "encryption" hands the value back, so the test can
// open what the provider wrapped.
u32 FakeCntEnc(u32, u32, u32, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    // The copy is the clear value of the key that the provider made for itself. File-token tests
    // read it from here to open the re-encrypted private key; an empty vector means that no such
    // key was wrapped.
    g_encIn.assign(in, in + inLen);
    memcpy(out, in, inLen);
    *outLen = inLen;
    return 0;
}

u32 FakeGetList(BlkSlotFunListTag* list)
{
    // The base entries go in before the Put calls, so where both name the same entry the fake from
    // this list is the one that stays.
    skftest::PutScriptedBase(list);
    Put(list, kXEntry_SlotCntGetInfo, &FakeCntGetInfo);
    Put(list, kXEntry_SlotCntGenKey, &FakeCntGenKey);
    Put(list, kXEntry_SlotCntReadPubKey2, &FakeReadPubKey2);
    Put(list, kXEntry_SlotCntEnvImportAsymKey2, &FakeEnvImport);
    Put(list, kXEntry_SlotCntDec, &FakeCntDec);
    Put(list, kXEntry_SlotHashInit, &FakeHashInit);
    Put(list, kXEntry_SlotHashSetValue, &FakeHashSetValue);
    Put(list, kXEntry_SlotHashData, &FakeHashData);
    Put(list, kXEntry_SlotHashRelease, &FakeHashRelease);
    Put(list, kXEntry_SlotCntSignHash, &FakeSignHash);
    Put(list, kXEntry_SlotCachePinVerifyEx, &FakeCachePinVerifyEx);
    Put(list, kXEntry_SlotSKeyImport, &FakeSKeyImport);
    Put(list, kXEntry_SlotSKeyDestroy, &FakeSKeyDestroy);
    Put(list, kXEntry_SlotSKeyOperationInit, &FakeOpInit);
    Put(list, kXEntry_SlotSKeyOperationUpdate, &FakeOpUpdate);
    Put(list, kXEntry_SlotSKeyOperationFinal, &FakeOpFinal);
    Put(list, kXEntry_SlotCntEnc, &FakeCntEnc);
    return 0;
}

// The build's hooks, but the sign check only counts (the real one asks the
// Slot layer's key-use policy, which has no token here).
u32 CountingCheckSign(u32, u32, u32, u32, u32, u32)
{
    // Both sign hooks are pointed at this function, so signHooks adds up the checks for data and
    // for ready hashes. Answering 0 lets the signature go ahead.
    ++g.signHooks;
    return 0;
}
void PatchHooks(BlkSkfModelHooksTag& t)
{
    t.pfnCheckSignData = &CountingCheckSign;
    t.pfnCheckSignHash = t.pfnCheckSignData;
}

// Describes one half of the container as present and usable. The key type here is 0 for RSA and 1
// for ECC, unlike the key type in genKey and in the algorithm maps, where RSA is 1 and SM2 is 2.
void Half(BlkSlotCntHalfTag* h, u32 keyType, u32 bits)
{
    h->flags = kCntHalfKeyPresent | kCntHalfKeyUsable;
    h->keyType = keyType;
    h->keyBits = bits;
}

// Starts the provider on the scripted list with one container record in place. A test then fills g
// with the key halves and answers it needs, calls the SKF function on cnt or dev, and reads g for
// what arrived. Tests that need another token family set skftest::g_family themselves.
class SkfKeysScripted : public skftest::ScriptedSlotTest {
protected:
    // Optional, so that the patch can be made after the scripted start and undone at a chosen
    // moment rather than when the fixture object is destroyed.
    std::optional<ScopedPatch<SkfModelHooksInstall>> hooks;
    void SetUp() override
    {
        // The globals are cleared before the start, so anything the start itself asks of the fakes
        // already meets the default answers. ASSERT_NO_FATAL_FAILURE is needed around the helpers
        // because a failed ASSERT inside one returns from that helper alone.
        g = Script{};
        g_keys.clear();
        g_encIn.clear();
        ASSERT_NO_FATAL_FAILURE(StartScripted(&FakeGetList, 2));
        hooks.emplace(*SkfModelHooks(), PatchHooks);
        ASSERT_NO_FATAL_FAILURE(AddRecords(kSlot, "", kApp, kCnt));
    }
    void TearDown() override
    {
        // Taken down in the reverse order of SetUp: the model hooks get their former members back
        // before the base fixture ends the scripted session.
        hooks.reset();
        ScriptedSlotTest::TearDown();
    }
};

// Bytes that count up from a start value and wrap at 256: Seq(0x80, 128) ends in 0xFF and Seq(0,
// 256) holds each byte value once. Neighbouring bytes differ, so a copy that is shifted or cut
// short does not compare equal.
Bytes Seq(u8 from, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(from + i);
    return b;
}

// ---- tables -------------------------------------------------------------------------------------------

TEST(SkfKeyTables, DigestInfoDetection)
{
    u8 sha1Prefix[32], sha256Prefix[32];
    // QvHashGetOid writes the DER prefix and returns its length. For SHA-1 that is 15 bytes, and
    // with the 20-byte digest it makes the 35 bytes the signing tests pass.
    const u32 p1 = QvHashGetOid(QV_HASH_SHA1, sha1Prefix);
    const u32 p256 = QvHashGetOid(QV_HASH_SHA256, sha256Prefix);
    ASSERT_EQ(p1, 15u);
    auto with = [](const u8* prefix, u32 n, size_t tail) {
        Bytes b(prefix, prefix + n);
        const Bytes t = Seq(1, tail);
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    // Two of the forms are known by length alone: any 36 bytes count as MD5 || SHA-1 and any 32
    // bytes as an SM3 digest. A DigestInfo needs both its prefix and a tail of exactly the
    // digest's length. What fits none of these is raw data, not an error.
    struct Case {
        const char* name;
        Bytes in;
        u32 hashId;
        u32 digestLen;
    } cases[] = {
        {"SHA-1 DigestInfo, 35 bytes", with(sha1Prefix, p1, 20), QV_HASH_SHA1, 20},
        {"SHA-256 DigestInfo", with(sha256Prefix, p256, 32), QV_HASH_SHA256, 32},
        {"MD5 || SHA-1", Seq(0, 36), QV_HASH_MD5_SHA1, 36},
        {"an SM3 digest", Seq(0, 32), QV_HASH_SM3, 32},
        {"20 bytes of data", Seq(0, 20), QV_HASH_RAW, 20},
        // A prefix with a short tail is data: the hash object would read 32 bytes.
        {"SHA-256 prefix and 5 bytes", with(sha256Prefix, p256, 5), QV_HASH_RAW, p256 + 5},
        {"SHA-256 prefix and 40 bytes", with(sha256Prefix, p256, 40), QV_HASH_RAW, p256 + 40},
    };
    for (const Case& c : cases) {
        SkfDigestInfo d{};
        ASSERT_EQ(SkfParseDigestInfo(c.in.data(), static_cast<u32>(c.in.size()), &d), 0u) << c.name;
        EXPECT_EQ(d.hashId, c.hashId) << c.name;
        EXPECT_EQ(d.digestLen, c.digestLen) << c.name;
        // The digest is a pointer into the caller's input, not a copy, and it has to end where the
        // input ends. For raw data it covers the whole input, prefix included.
        EXPECT_EQ(d.digest + d.digestLen, c.in.data() + c.in.size()) << c.name;
    }
}

// The names stand for the GM/T 0006 numbers callers send.
static_assert(SGD_SM1 + SGD_ECB == 0x00000101 && SGD_SSF33 + SGD_ECB == 0x00000201 && SGD_SMS4_ECB == 0x00000401 &&
                  SGD_SMS4_CBC == 0x00000402,
              "symmetric ids");
static_assert(SGD_RSA == 0x00010000 && SGD_SM2 == 0x00020100 && SGD_SM2_1 == 0x00020200 && SGD_SM2_2 == 0x00020400 &&
                  SGD_SM2_3 == 0x00020800,
              "public-key ids");
// A signature id is the public-key id with the hash id in its low bits: 0x00010000 with 4 gives
// 0x00010004, SHA-256 with RSA, and 0x00020200 with 1 gives 0x00020201, SM3 with SM2.
static_assert(SGD_SM3 == 1 && SGD_SHA1 == 2 && SGD_SHA256 == 4 && SGD_SHA1_RSA == 0x00010002 &&
                  SGD_SHA256_RSA == 0x00010004 && SGD_SM3_SM2 == 0x00020201,
              "hash and signature ids");

TEST(SkfKeyTables, DeviceCapabilityMaps)
{
    // In the cipher rows a cipher flag brings bit 0 of the result with it even without a mode
    // flag, as 0x200 gives 0x80000201. Mode flags add to that: 0x01 adds 0x02 and 0x04 adds 0x10,
    // so 0x40000 | 0x04 gives 0x411. No flags at all give 0.
    struct Cap {
        u32 (*map)(u32);
        u32 flags, expected;
    } caps[] = {
        {SkfSymCapFromFlags, 0x100 | 0x01 | 0x02 | 0x04 | 0x08, 0x8000011F},
        {SkfSymCapFromFlags, 0x200, 0x80000201},
        {SkfSymCapFromFlags, 0x400 | 0x01, 0x80000403},
        {SkfSymCapFromFlags, 0x20000 | 0x10000 | 0x40000 | 0x01 | 0x02 | 0x04 | 0x08, 0x0000071F},
        {SkfSymCapFromFlags, 0x40000 | 0x04, 0x00000411},
        {SkfSymCapFromFlags, 0, 0},
        {SkfAsymCapFromFlags, 0x01, 0x00010000},
        {SkfAsymCapFromFlags, 0x02, 0x00020300},
        {SkfAsymCapFromFlags, 0x04 | 0x08, 0x00020C00},
        {SkfHashCapFromFlags, 0x02 | 0x04, 0x06},
        {SkfHashCapFromFlags, 0x08 | 0x10 | 0x20, 0x31},
    };
    for (const Cap& c : caps)
        EXPECT_EQ(c.map(c.flags), c.expected) << std::hex << c.flags;
}

TEST(SkfKeyTables, AlgorithmMaps)
{
    // The key type is 1 for RSA and 2 for SM2. An id that names a key but no hash, such as
    // 0x00020100, has nothing to map to and is refused.
    struct Sign {
        u32 sgd, result, keyType, hashId;
    } signs[] = {
        {0x00010002, 0, 1, QV_HASH_SHA1},       {0x00010004, 0, 1, QV_HASH_SHA256},
        {0x00010001, 0, 1, QV_HASH_SM3},        {0x00020201, 0, 2, QV_HASH_SM3},
        {0x00020100, SAR_NOTSUPPORTYETERR, 0, 0}, {0x00010008, SAR_NOTSUPPORTYETERR, 0, 0},
    };
    for (const Sign& s : signs) {
        u32 type = 0, hash = 0;
        EXPECT_EQ(SkfSignAlgToSlot(s.sgd, &type, &hash), s.result) << std::hex << s.sgd;
        // The outputs are compared after a success alone; on a refusal the test makes no claim
        // about what they hold.
        if (s.result == 0) {
            EXPECT_EQ(type, s.keyType) << std::hex << s.sgd;
            EXPECT_EQ(hash, s.hashId) << std::hex << s.sgd;
        }
    }
    // The top bit of the Slot code marks CBC: 0x401 becomes 8 and 0x402 becomes 0x80000008. The
    // low byte of the caller's id carries the mode, and 0x404, which is neither ECB nor CBC, is
    // refused.
    struct Env {
        u32 sgd, result, code;
    } envs[] = {
        {0x00000401, 0, 8},          {0x00000402, 0, 0x80000008}, {0x00000101, 0, 4},
        {0x00000201, 0, 3},          {0x80000201, 0, 2},          {0x80000401, 0, 1},
        {0x80000801, 0, 5},          {0x80001001, 0, 6},          {0x80002002, 0, 0x80000007},
        {0x00000404, SAR_NOTSUPPORTYETERR, 0}, {0x00000801, SAR_NOTSUPPORTYETERR, 0},
    };
    for (const Env& e : envs) {
        u32 code = 0;
        EXPECT_EQ(SkfEnvAlgToSlot(e.sgd, &code), e.result) << std::hex << e.sgd;
        if (e.result == 0) {
            EXPECT_EQ(code, e.code) << std::hex << e.sgd;
        }
    }
}

TEST(SkfKeyTables, BlobsToKeysRightAligned)
{
    RSAPRIVATEKEYBLOB rsa{};
    rsa.AlgID = SGD_RSA;
    rsa.BitLen = 1024;
    const Bytes n = Seq(0x80, 128), p = Seq(0x11, 64);
    // Blob fields have the size of the largest key, and shorter numbers sit at their right end. A
    // 1024-bit modulus takes 128 of 256 bytes and so starts at offset 128; in the converted key
    // the same number starts at index 0.
    memcpy(rsa.Modulus + 128, n.data(), 128);
    // The four exponent bytes are 00 01 00 01, which is 65537. The conversion drops the leading
    // zero, hence a length of 3 and the bytes 1, 0, 1.
    rsa.PublicExponent[1] = 1;
    rsa.PublicExponent[3] = 1;
    memcpy(rsa.Prime1 + 64, p.data(), 64);
    BlkAsymKeyTag key;
    ASSERT_EQ(SkfBlobToKey(&rsa, SGD_RSA, 0, &key), 0u);
    EXPECT_EQ(key.keyType, static_cast<u32>(QV_ASYM_RSA));
    EXPECT_EQ(key.keyLen, 128u);
    EXPECT_EQ(Bytes(key.rsa.modulus, key.rsa.modulus + 128), n);
    EXPECT_EQ(key.rsa.exponentLen, 3u);
    EXPECT_EQ(Bytes(key.rsa.exponent, key.rsa.exponent + 3), (Bytes{1, 0, 1}));
    // The key variable was not initialised by the test, so this zero has to come from the
    // conversion itself. The blob does hold a prime at this point, and it must not get into a key
    // meant to be public.
    EXPECT_EQ(key.rsa.prime1[0], 0) << "the public conversion leaves the private part zero";
    ASSERT_EQ(SkfBlobToKey(&rsa, SGD_RSA, 1, &key), 0u);
    EXPECT_EQ(Bytes(key.rsa.prime1, key.rsa.prime1 + 64), p);
    // Bit lengths the fields cannot hold.
    for (ULONG bits : {0u, 4096u, 1000u}) {
        // 4096 bits need 512 bytes, twice the modulus field, and 0 describes no key at all. 1000
        // bits would fit as 125 bytes but is refused as well, so fitting the field is not enough.
        rsa.BitLen = bits;
        EXPECT_EQ(SkfBlobToKey(&rsa, SGD_RSA, 0, &key), SAR_INVALIDPARAMERR) << bits;
    }
    ECCPUBLICKEYBLOB ecc{};
    ecc.BitLen = 256;
    memcpy(ecc.XCoordinate + 32, Seq(1, 32).data(), 32);
    memcpy(ecc.YCoordinate + 32, Seq(2, 32).data(), 32);
    ASSERT_EQ(SkfBlobToKey(&ecc, SGD_SM2, 0, &key), 0u);
    EXPECT_EQ(Bytes(key.sm2.x, key.sm2.x + 32), Seq(1, 32));
    EXPECT_EQ(Bytes(key.sm2.y, key.sm2.y + 32), Seq(2, 32));
    // A 64-byte coordinate field has room for 512 bits, but SM2 works on 256, so the size of the
    // field must not be taken as the limit.
    ecc.BitLen = 512;
    EXPECT_EQ(SkfBlobToKey(&ecc, SGD_SM2, 0, &key), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SkfBlobToKey(&ecc, 0x00020200, 0, &key), SAR_INVALIDPARAMERR);
}

// ---- generation and export ----------------------------------------------------------------------------

TEST_F(SkfKeysScripted, GenerationSpecsModesAndArguments)
{
    g.key.keyType = QV_ASYM_SM2;
    g.key.keyLen = 32;
    memset(g.key.sm2.x, 0x31, 32);
    ECCPUBLICKEYBLOB ecc{};
    ASSERT_EQ(SKF_GenECCKeyPair(cnt, 0x00020400, &ecc), SAR_OK);
    // The values are key specification, key type, bits and mode, in the order FakeCntGenKey stores
    // them. Specification 2 is the signature pair and 1 the exchange pair, here and in the other
    // Slot calls.
    EXPECT_EQ(g.genKey, (std::vector<u32>{2, 2, 256, 5})) << "the signature pair, SM2, the SM2 mode";
    EXPECT_EQ(ecc.BitLen, 256u);
    // The token's 32-byte coordinate goes to the right end of the 64-byte blob field, so its last
    // byte is at index 63.
    EXPECT_EQ(ecc.XCoordinate[63], 0x31);
    EXPECT_EQ(g.cachePinChecks, 1u) << "the cached PIN is verified again before a key is made";

    g.key = BlkAsymKeyTag{};
    g.key.keyType = QV_ASYM_RSA;
    // The Slot key gives its length in bytes and the blob in bits: 256 here comes back as a BitLen
    // of 2048.
    g.key.keyLen = 256;
    g.key.rsa.exponentLen = 3;
    RSAPUBLICKEYBLOB rsa{};
    ASSERT_EQ(QvSKF_Ex_GenRSAKeyPair(cnt, 1, 2048, &rsa), SAR_OK);
    EXPECT_EQ(g.genKey, (std::vector<u32>{1, 1, 2048, 7}));
    EXPECT_EQ(rsa.BitLen, 2048u);

    // Emptied so that the last check of the test covers all the refused calls at once.
    g.genKey.clear();
    EXPECT_EQ(QvSKF_Ex_GenRSAKeyPair(cnt, 3, 1024, &rsa), SAR_INVALIDPARAMERR);
    // This call has two faults, a device handle and a pair number of 3, and the handle's error is
    // the one that comes back. Swapping the two checks would change the code that applications
    // see.
    EXPECT_EQ(QvSKF_Ex_GenRSAKeyPair(dev, 3, 1024, &rsa), SAR_INVALIDHANDLEERR) << "the handle is resolved first";
    EXPECT_EQ(SKF_GenRSAKeyPair(cnt, 4096, &rsa), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenRSAKeyPair(cnt, 1024, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenECCKeyPair(cnt, 0x00020101, &ecc), SAR_INVALIDPARAMERR);
    EXPECT_TRUE(g.genKey.empty());
}

TEST_F(SkfKeysScripted, ExportPublicKeyPicksTheHalfByTheLowByte)
{
    // With the exchange half alone in place, success or SAR_KEYNOTFOUNTERR tells which half a flag
    // selects. Of the low bytes tried, 1 means the signature pair while 0 and 2 mean the exchange
    // pair; 0x100 counts as 0 because the higher bits are ignored.
    Half(&g.info.exchange, 1, 256);
    g.key.keyType = QV_ASYM_SM2;
    g.key.keyLen = 32;
    ULONG n = 0;
    EXPECT_EQ(SKF_ExportPublicKey(cnt, 1, nullptr, &n), SAR_KEYNOTFOUNTERR) << "no signature pair";
    for (BOOL flag : {0, 2, 0x100}) {
        n = 0;
        EXPECT_EQ(SKF_ExportPublicKey(cnt, flag, nullptr, &n), SAR_OK) << flag;
        // The ECC blob is a 4-byte bit length and two 64-byte coordinates, 132 bytes. The RSA blob
        // further down is 4 + 4 + 256 + 4, or 268.
        EXPECT_EQ(n, 132u) << flag;
    }
    // The scripted key is still an SM2 key, yet the size becomes that of an RSA blob. The answer
    // to a size query thus follows the key type in the container information.
    Half(&g.info.sign, 0, 1024);
    EXPECT_EQ(SKF_ExportPublicKey(cnt, 0x101, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 268u);
    BYTE blob[268];
    n = 267;
    EXPECT_EQ(SKF_ExportPublicKey(cnt, 1, blob, &n), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(SKF_ExportPublicKey(cnt, 1, blob, nullptr), SAR_INVALIDPARAMERR);
}

// ---- envelopes ----------------------------------------------------------------------------------------

TEST_F(SkfKeysScripted, EccEnvelopeRecordOnAGmToken)
{
    const Bytes cipher = Seq(0x40, 16);
    // The cipher text is the variable-length tail of the blob, so the buffer is the structure plus
    // the 16 cipher bytes. The bytes are placed by offset further down because they run on past
    // the declared structure.
    Bytes buf(sizeof(ENVELOPEDKEYBLOB) + cipher.size(), 0);
    auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
    e->ulSymmAlgID = 0x401;
    e->ulBits = 256;
    // The field is 64 bytes wide and the key 32, so the enciphered value sits in the second half.
    // The first half stays zero, and a copy taken from the wrong end would show zeros instead of
    // 0x90 and up.
    memcpy(e->cbEncryptedPriKey + 32, Seq(0x90, 32).data(), 32);
    e->PubKey.BitLen = 256;
    e->PubKey.XCoordinate[63] = 0x0A;
    memset(e->ECCCipherBlob.XCoordinate + 32, 0x01, 32);
    memset(e->ECCCipherBlob.YCoordinate + 32, 0x02, 32);
    memset(e->ECCCipherBlob.HASH, 0x03, 32);
    e->ECCCipherBlob.CipherLen = static_cast<ULONG>(cipher.size());
    memcpy(buf.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher), cipher.data(),
           cipher.size());
    ASSERT_EQ(SKF_ImportECCKeyPair(cnt, e), SAR_OK);
    ASSERT_EQ(g.envCalls, 1u);
    EXPECT_EQ(g.env.spec, 1u) << "the exchange pair";
    EXPECT_EQ(g.env.usage, 2u) << "wrapped for the signature pair";
    EXPECT_EQ(g.env.algorithm, 8u);
    EXPECT_EQ(g.env.keyKind, 128u);
    // The padded coordinates are cut to 32 bytes each: 32 + 32 + 32 + 16 makes 112 bytes for the
    // token.
    Bytes raw(32, 0x01);
    raw.insert(raw.end(), 32, 0x02);
    raw.insert(raw.end(), 32, 0x03);
    raw.insert(raw.end(), cipher.begin(), cipher.end());
    EXPECT_EQ(g.env.wrapped, raw) << "x || y || hash || cipher";
    EXPECT_EQ(g.env.encrypted, Seq(0x90, 32)) << "the last ulBits/8 bytes of the field";
    ASSERT_TRUE(g.env.hasPub);
    EXPECT_EQ(g.env.pub.sm2.x[31], 0x0A);

    // Lengths that claim more than their fields never reach the token.
    struct Bad {
        // The large values aim at 32-bit arithmetic: 96 + 0xFFFFFFA0 wraps to 0 and 96 +
        // 0xFFFFFFFF to 95, either of which would pass a check made on the sum. The length must be
        // tested by itself before it is added to anything.
        ULONG bits, cipherLen;
    } bads[] = {{1024, 16}, {0, 16}, {257, 16}, {256, 0}, {256, 65}, {256, 0xFFFFFFFFu}, {256, 0xFFFFFFA0u}};
    for (const Bad& b : bads) {
        e->ulBits = b.bits;
        e->ECCCipherBlob.CipherLen = b.cipherLen;
        EXPECT_EQ(SKF_ImportECCKeyPair(cnt, e), SAR_INVALIDPARAMERR) << b.bits << " " << b.cipherLen;
    }
    EXPECT_EQ(g.envCalls, 1u);
    EXPECT_EQ(SKF_ImportECCKeyPair(cnt, nullptr), SAR_INVALIDPARAMERR);
    skftest::g_family = 3;
    // Both lengths are put back to good values first, so the family is the one thing left that can
    // cause the refusal.
    e->ulBits = 256;
    e->ECCCipherBlob.CipherLen = 16;
    EXPECT_EQ(SKF_ImportECCKeyPair(cnt, e), SAR_INVALIDPARAMERR) << "an unknown token family";
}

TEST_F(SkfKeysScripted, RsaEnvelopeRecordOnAGmToken)
{
    const Bytes wrapped = Seq(1, 128);
    // 872 and 873 lie on both sides of the border between the two key sizes. Neither is a multiple
    // of 16, and both go through unchanged: on this family the enciphered key is passed on as it
    // is, without looking at cipher blocks.
    for (u32 len : {640u, 872u, 873u, 1232u}) {
        const Bytes data = Seq(7, len);
        ASSERT_EQ(SKF_ImportRSAKeyPair(cnt, 0x402, const_cast<u8*>(wrapped.data()), 128, const_cast<u8*>(data.data()),
                                       len),
                  SAR_OK);
        EXPECT_EQ(g.env.algorithm, 0x80000008u) << "SM4, CBC";
        EXPECT_EQ(g.env.keyKind, len > 872 ? 1u : 0u) << "an enciphered key longer than 872 bytes is 2048 bits";
        EXPECT_EQ(g.env.wrapped, wrapped);
        EXPECT_EQ(g.env.encrypted, data);
        EXPECT_FALSE(g.env.hasPub);
    }
    // Taken before the refused calls. The first of them claims 200 wrapped bytes while the vector
    // holds 128, so the refusal has to come before anything is read.
    const u32 calls = g.envCalls;
    Bytes data(640, 1);
    EXPECT_EQ(SKF_ImportRSAKeyPair(cnt, 0x401, const_cast<u8*>(wrapped.data()), 200, data.data(), 640),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportRSAKeyPair(cnt, 0x401, nullptr, 128, data.data(), 640), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportRSAKeyPair(cnt, 0x401, const_cast<u8*>(wrapped.data()), 128, data.data(), 0),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportRSAKeyPair(cnt, 0x404, const_cast<u8*>(wrapped.data()), 128, data.data(), 640),
              SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(g.envCalls, calls);
}

// ---- signing ------------------------------------------------------------------------------------------

// The DER DigestInfo of a SHA-1 digest: its prefix, then the digest.
Bytes Sha1DigestInfo(const Bytes& digest)
{
    u8 prefix[32];
    const u32 n = QvHashGetOid(QV_HASH_SHA1, prefix);
    Bytes info(prefix, prefix + n);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

TEST_F(SkfKeysScripted, RsaSignDataHashValuesAndLimits)
{
    Half(&g.info.sign, 0, 1024);
    g.sigLen = 128;
    const Bytes digest = Seq(0x20, 20);
    Bytes info = Sha1DigestInfo(digest);
    Bytes sig(128);
    ULONG n = 128;
    // 35 bytes are the 15-byte SHA-1 prefix and the digest. The provider recognises the form,
    // opens a SHA-1 hash object and hands over the digest alone, since the prefix is implied by
    // the algorithm of the object.
    ASSERT_EQ(SKF_RSASignData(cnt, info.data(), 35, sig.data(), &n), SAR_OK);
    EXPECT_EQ(g.hashInits.back(), static_cast<u32>(QV_HASH_SHA1));
    EXPECT_EQ(g.hashValue, digest) << "the token gets the 20-byte digest";
    EXPECT_EQ(g.signSpecs, (std::vector<u32>{2}));
    EXPECT_EQ(g.signHooks, 1u);
    EXPECT_EQ(g.cachePinChecks, 1u);
    EXPECT_EQ(g.releases, 1u);

    // 20 bytes of data: padded with PKCS#1 type 1 to the modulus length.
    ASSERT_EQ(SKF_RSASignData(cnt, const_cast<u8*>(digest.data()), 20, sig.data(), &n), SAR_OK);
    EXPECT_EQ(g.hashInits.back(), static_cast<u32>(QV_HASH_RAW));
    // Four bytes of length and a block of the modulus size. The block is 00 01, then 105 filler
    // bytes, a 00 and the 20 data bytes: 2 + 105 + 1 + 20 = 128.
    ASSERT_EQ(g.hashValue.size(), 4u + 128u);
    u32 len = 0;
    memcpy(&len, g.hashValue.data(), 4);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(g.hashValue[4], 0x00);
    EXPECT_EQ(g.hashValue[5], 0x01);
    // The last 21 bytes are the 00 that ends the filler and the 20 bytes of data, which shows that
    // the data is at the very end of the block.
    EXPECT_EQ(Bytes(g.hashValue.end() - 21, g.hashValue.end()), (Bytes{0x00, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                                                      0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C,
                                                                      0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33}));
    // 36 bytes: MD5 || SHA-1.
    const Bytes both = Seq(0, 36);
    ASSERT_EQ(SKF_RSASignData(cnt, const_cast<u8*>(both.data()), 36, sig.data(), &n), SAR_OK);
    EXPECT_EQ(g.hashInits.back(), static_cast<u32>(QV_HASH_MD5_SHA1));

    // A size query asks no policy and signs nothing.
    const u32 hooks = g.signHooks, pins = g.cachePinChecks, signs = g.signCalls;
    n = 0;
    ASSERT_EQ(SKF_RSASignData(cnt, info.data(), 35, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 128u);
    EXPECT_EQ(g.signHooks, hooks);
    EXPECT_EQ(g.cachePinChecks, pins);
    EXPECT_EQ(g.signCalls, signs);

    // PKCS#1 type 1 needs at least 11 bytes of its own: 00 01, eight filler bytes and 00. A
    // 128-byte modulus therefore takes 117 bytes of data, and 118 is one too many.
    const Bytes longest = Seq(0, 117), tooLong = Seq(0, 118);
    n = 128;
    EXPECT_EQ(SKF_RSASignData(cnt, const_cast<u8*>(longest.data()), 117, sig.data(), &n), SAR_OK);
    EXPECT_EQ(SKF_RSASignData(cnt, const_cast<u8*>(tooLong.data()), 118, sig.data(), &n), SAR_INVALIDPARAMERR);
    g.info.sign = BlkSlotCntHalfTag{};
    EXPECT_EQ(SKF_RSASignData(cnt, info.data(), 35, sig.data(), &n), SAR_INVALIDPARAMERR)
        << "no signature key: no length passes";
    EXPECT_EQ(SKF_RSASignData(cnt, nullptr, 35, sig.data(), &n), SAR_INVALIDPARAMERR);
}

TEST_F(SkfKeysScripted, SignDataAndEccSignData)
{
    Half(&g.info.sign, 1, 256);
    const Bytes msg = Seq(0, 50);
    ULONG n = 0;
    EXPECT_EQ(QvSKF_SignData(0x00010001, cnt, const_cast<u8*>(msg.data()), 50, nullptr, &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(QvSKF_SignData(0x00010004, cnt, const_cast<u8*>(msg.data()), 50, nullptr, &n), SAR_INVALIDPARAMERR)
        << "an RSA algorithm for an ECC key";
    ASSERT_EQ(QvSKF_SignData(0x00020201, cnt, const_cast<u8*>(msg.data()), 50, nullptr, &n), SAR_OK);
    // The caller gets a blob with two 64-byte fields, so the size is 128 although the token's
    // signature is 64 bytes. A buffer of 127 bytes must be refused before the blob is filled.
    EXPECT_EQ(n, 128u);
    ECCSIGNATUREBLOB blob;
    n = 127;
    EXPECT_EQ(QvSKF_SignData(0x00020201, cnt, const_cast<u8*>(msg.data()), 50, reinterpret_cast<u8*>(&blob), &n),
              SAR_BUFFER_TOO_SMALL);
    n = 128;
    ASSERT_EQ(QvSKF_SignData(0x00020201, cnt, const_cast<u8*>(msg.data()), 50, reinterpret_cast<u8*>(&blob), &n),
              SAR_OK);
    // The blob is not initialised by the test, so the zeros before each 32-byte number have to be
    // written by the provider. r fills bytes 32 to 63 of its field, and s is laid out the same
    // way.
    EXPECT_EQ(blob.r[0], 0);
    EXPECT_EQ(blob.r[63], 0xAB);
    EXPECT_EQ(blob.s[31], 0);

    const Bytes e = Seq(9, 32);
    EXPECT_EQ(SKF_ECCSignData(cnt, const_cast<u8*>(e.data()), 31, &blob), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_ECCSignData(cnt, const_cast<u8*>(e.data()), 32, &blob), SAR_OK);
    EXPECT_EQ(g.hashValue, e);
    // The blob can be built from exactly two 32-byte halves. A signature of another length, 72
    // here, has to be refused and not split somewhere in the middle.
    g.sigLen = 72;
    EXPECT_EQ(SKF_ECCSignData(cnt, const_cast<u8*>(e.data()), 32, &blob), SAR_INVALIDPARAMERR)
        << "anything but r || s";
}

TEST_F(SkfKeysScripted, SignHashTakesAHashOfTheSameSlot)
{
    Half(&g.info.sign, 0, 1024);
    g.sigLen = 128;
    void* rec = nullptr;
    // The record made by AddRecords supplies the device handle, so the hash built here belongs to
    // the same device as the container and can pass the check on its origin.
    ASSERT_EQ(SkfFindRecord(SkfHandleValue(cnt), &rec), 0u);
    BlkSkfHashTag h{};
    h.devHandle = static_cast<BlkSkfCntTag*>(rec)->devHandle;
    h.slotHash = 0x77;
    h.slotId = kSlot;
    h.hashAlg = QV_HASH_SHA256;
    ASSERT_EQ(SkfNewHashHandle(&h), 0u);
    Bytes sig(128);
    ULONG n = 0;
    // A size query for a hash signature is answered without signing, as the untouched signCalls
    // shows.
    ASSERT_EQ(SKF_RSASignHash(cnt, 0, SkfHandleOf(h.handle), nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 128u);
    EXPECT_EQ(g.signCalls, 0u);
    n = 128;
    ASSERT_EQ(SKF_RSASignHash(cnt, 0x101, SkfHandleOf(h.handle), sig.data(), &n), SAR_OK);
    EXPECT_EQ(g.signSpecs, (std::vector<u32>{2})) << "a non-zero low byte selects the signature pair";
    EXPECT_EQ(g.signHooks, 1u);
    ASSERT_EQ(SKF_RSASignHash(cnt, 0x100, SkfHandleOf(h.handle), sig.data(), &n), SAR_OK);
    EXPECT_EQ(g.signSpecs.back(), 1u);
    // A container handle in place of a hash handle is a live handle of the wrong kind, so finding
    // the record is not enough: its kind is tested too.
    EXPECT_EQ(SKF_RSASignHash(cnt, 1, cnt, sig.data(), &n), SAR_INVALIDHANDLEERR);

    // The same hash with one difference, the slot number, registered under a handle of its own. A
    // Slot hash handle means something in its own slot alone, so signing it with this container
    // has to fail.
    BlkSkfHashTag other = h;
    other.slotId = kSlot + 1;
    ASSERT_EQ(SkfNewHashHandle(&other), 0u);
    EXPECT_EQ(SKF_RSASignHash(cnt, 1, SkfHandleOf(other.handle), sig.data(), &n), SAR_INVALIDHANDLEERR)
        << "a hash object of another slot";
    g.sigLen = 64;
    ECCSIGNATUREBLOB blob;
    ASSERT_EQ(SKF_ECCSignHash(cnt, 1, SkfHandleOf(h.handle), &blob), SAR_OK);
    EXPECT_EQ(blob.s[63], 0xAB);
    EXPECT_EQ(SKF_ECCSignHash(cnt, 1, SkfHandleOf(h.handle), nullptr), SAR_INVALIDPARAMERR);
}

// ---- decryption ---------------------------------------------------------------------------------------

TEST_F(SkfKeysScripted, RsaDecryptChecksTheKeyAndTheBuffer)
{
    Half(&g.info.sign, 0, 2048);
    const Bytes in = Seq(0, 256);
    Bytes out(256);
    ULONG n = 256;
    // The plain form works with the exchange pair, which this container lacks; the form with a
    // type argument reaches the signature pair through type 2.
    EXPECT_EQ(SKF_RSADecrypt(cnt, const_cast<u8*>(in.data()), 256, out.data(), &n), SAR_KEYNOTFOUNTERR);
    // 128 bytes is a modulus length that some RSA key has, so it passes the general length check
    // and fails against this 2048-bit key. 100 bytes, further down, fails the general check and
    // gets a different code, even though the exchange key is missing there as well.
    EXPECT_EQ(SKFEX_RSADecrypt(cnt, const_cast<u8*>(in.data()), 128, out.data(), &n, 2), SAR_KEYINFOTYPEERR)
        << "128 bytes on a 2048-bit key";
    EXPECT_EQ(SKFEX_RSADecrypt(cnt, const_cast<u8*>(in.data()), 256, out.data(), &n, 3), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(SKF_RSADecrypt(cnt, const_cast<u8*>(in.data()), 100, out.data(), &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(g.decCalls, 0u);
    n = 0;
    // The plain length is not known before the padding is off, so even a size query performs the
    // decryption on the token; decSpec shows that the call got there.
    ASSERT_EQ(SKFEX_RSADecrypt(cnt, const_cast<u8*>(in.data()), 256, nullptr, &n, 2), SAR_OK);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(g.decSpec, 2u);
    n = 15;
    // A buffer one byte short fails but still reports the 16 bytes needed, so the caller can go on
    // without another size query.
    EXPECT_EQ(SKFEX_RSADecrypt(cnt, const_cast<u8*>(in.data()), 256, out.data(), &n, 2), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    ASSERT_EQ(SKFEX_RSADecrypt(cnt, const_cast<u8*>(in.data()), 256, out.data(), &n, 2), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), g.plain);
    Half(&g.info.exchange, 1, 256);
    EXPECT_EQ(SKF_RSADecrypt(cnt, const_cast<u8*>(in.data()), 256, out.data(), &n), SAR_KEYINFOTYPEERR)
        << "an ECC exchange key";
}

TEST_F(SkfKeysScripted, EccDecryptBoundsTheCipherLength)
{
    Half(&g.info.exchange, 1, 256);
    Bytes buf(sizeof(ECCCIPHERBLOB) + 16, 0);
    auto* c = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
    memset(c->XCoordinate + 32, 0x0C, 32);
    c->CipherLen = 16;
    Bytes out(64);
    ULONG n = 0;
    ASSERT_EQ(SKF_ECCDecrypt(cnt, c, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 16u);
    n = 64;
    ASSERT_EQ(SKF_ECCDecrypt(cnt, c, out.data(), &n), SAR_OK);
    EXPECT_EQ(g.decSpec, 1u);
    ASSERT_EQ(g.decIn.size(), 96u + 16u) << "the raw cipher text: x, y, hash and the cipher";
    EXPECT_EQ(g.decIn[0], 0x0C);
    ECCPRIVATEKEYBLOB pri{};
    pri.BitLen = 256;
    // BitLen/8 x 3 + CipherLen would wrap to a few bytes and be overrun.
    for (ULONG bad : {0xFFFFFFFFu, 0xFFFFFFA0u, kSkfEccCipherMax + 1}) {
        c->CipherLen = bad;
        n = 64;
        EXPECT_EQ(SKF_ECCDecrypt(cnt, c, out.data(), &n), SAR_INVALIDPARAMERR) << std::hex << bad;
        EXPECT_EQ(QvSKF_ExtECCDecrypt(dev, &pri, c, out.data(), &n),
                  SAR_INVALIDPARAMERR);
    }
    // Two calls succeeded before the bad lengths, yet the token was asked once. For ECC the plain
    // text is as long as the cipher part, so the size query is answered from CipherLen, unlike the
    // RSA form, which decrypts to find out.
    EXPECT_EQ(g.decCalls, 1u);
    g.info.exchange = BlkSlotCntHalfTag{};
    c->CipherLen = 16;
    EXPECT_EQ(SKF_ECCDecrypt(cnt, c, out.data(), &n), SAR_KEYNOTFOUNTERR);
    Half(&g.info.sign, 0, 1024);
    EXPECT_EQ(SKF_Ex_PrvKeyDecrypt(cnt, 1, c, out.data(), &n), SAR_KEYINFOTYPEERR) << "an RSA signature key";
}

// ---- the product's twins of exported routines ---------------------------------------------

// The by-type decryptions: the same answer as the exported form for types 1
// and 2, SAR_INVALIDPARAMERR (where the export says QV_ERR_INVALID_PARAM) for
// any other type, which reaches no token.
TEST_F(SkfKeysScripted, ByTypeTwinsAnswerAsTheExportsForTheTwoTypes)
{
    const Bytes in = Seq(0, 256);
    Bytes ecc(sizeof(ECCCIPHERBLOB) + 16, 0);
    auto* c = reinterpret_cast<ECCCIPHERBLOB*>(ecc.data());
    c->CipherLen = 16;
    using Call = ULONG (*)(HCONTAINER, const Bytes&, ECCCIPHERBLOB*, Bytes*, ULONG);
    // One row for each key type, with the twin and the export behind a common signature. The
    // lambdas hide that the RSA functions take the type as their last argument and the ECC
    // functions as their second; they capture nothing, so they convert to plain function pointers.
    struct Pair {
        const char* name;
        u32 keyType, bits;  // of both halves
        Call twin, exported;
    };
    const Pair pairs[] = {
        {"RSA", 0, 2048,
         [](HCONTAINER h, const Bytes& i, ECCCIPHERBLOB*, Bytes* out, ULONG type) {
             ULONG n = static_cast<ULONG>(out->size());
             const ULONG rc = SkfRsaDecryptByType(h, const_cast<u8*>(i.data()), 256, out->data(), &n, type);
             // On a failure the output is cut to nothing, so that comparing the two vectors does
             // not compare leftover bytes.
             out->resize(rc == SAR_OK ? n : 0);
             return rc;
         },
         [](HCONTAINER h, const Bytes& i, ECCCIPHERBLOB*, Bytes* out, ULONG type) {
             ULONG n = static_cast<ULONG>(out->size());
             const ULONG rc = SKFEX_RSADecrypt(h, const_cast<u8*>(i.data()), 256, out->data(), &n, type);
             out->resize(rc == SAR_OK ? n : 0);
             return rc;
         }},
        {"ECC", 1, 256,
         [](HCONTAINER h, const Bytes&, ECCCIPHERBLOB* blob, Bytes* out, ULONG type) {
             ULONG n = static_cast<ULONG>(out->size());
             const ULONG rc = SkfEccDecryptByType(h, type, blob, out->data(), &n);
             out->resize(rc == SAR_OK ? n : 0);
             return rc;
         },
         [](HCONTAINER h, const Bytes&, ECCCIPHERBLOB* blob, Bytes* out, ULONG type) {
             ULONG n = static_cast<ULONG>(out->size());
             const ULONG rc = SKFEX_ECCDecrypt(h, type, blob, out->data(), &n);
             out->resize(rc == SAR_OK ? n : 0);
             return rc;
         }},
    };
    for (const Pair& p : pairs) {
        // Both halves get the same kind of key. Either valid type then finds a key to use, and
        // decSpec alone shows which pair was chosen.
        Half(&g.info.sign, p.keyType, p.bits);
        Half(&g.info.exchange, p.keyType, p.bits);
        for (ULONG type : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(std::string(p.name) + " type " + std::to_string(type));
            const u32 calls = g.decCalls;
            Bytes fromTwin(64), fromExport(64);
            const ULONG twinRc = p.twin(cnt, in, c, &fromTwin, type);
            // Saved at once, because the exported call that follows overwrites decSpec with its
            // own choice.
            const u32 twinSpec = g.decSpec;
            const ULONG exportRc = p.exported(cnt, in, c, &fromExport, type);
            if (type == 1 || type == 2) {
                EXPECT_EQ(twinRc, SAR_OK);
                EXPECT_EQ(twinRc, exportRc);
                EXPECT_EQ(fromTwin, fromExport);
                EXPECT_EQ(fromTwin, g.plain);
                EXPECT_EQ(twinSpec, type == 2 ? 2u : 1u) << "type 2 is the signature pair";
                EXPECT_EQ(g.decSpec, twinSpec);
                EXPECT_EQ(g.decCalls, calls + 2);
            } else {
                EXPECT_EQ(twinRc, SAR_INVALIDPARAMERR);
                EXPECT_EQ(exportRc, QV_ERR_INVALID_PARAM);
                EXPECT_EQ(g.decCalls, calls) << "an unknown type reaches no token";
            }
        }
    }
}

namespace {

// What member 13 of the model hooks was asked, and what it answers.
struct PriKeyHookSeen {
    // Kept apart from the script g, so SetUp does not clear it; the test that installs the hook
    // resets it itself.
    u32 calls = 0;
    u32 args[4] = {};
    Bytes in;
    u32 modeIn = 0;
    u32 modeOut = 0;
    u32 result = 0;
} g_priKeyHook;

u32 PriKeyEncryptHook(u32 slotId, u32 slotAppId, u32 slotCntId, u32 keySpec, const u8* in, u32 length, u32* mode)
{
    PriKeyHookSeen& h = g_priKeyHook;
    ++h.calls;
    const u32 args[4] = {slotId, slotAppId, slotCntId, keySpec};
    memcpy(h.args, args, sizeof args);
    h.in.assign(in, in + length);
    h.modeIn = *mode;
    // The mode is changed on success alone, so a refusal leaves the caller's word as it was.
    if (h.result == 0) *mode = h.modeOut;
    return h.result;
}

}  // namespace

// The private-key "encryption" is the decryption with its mode word from
// hook member 13: without the hook both ask the token with mode 1; with it
// the twin passes the hook's mode (the exported decryption never asks), and
// a hook that refuses is the twin's answer, the token unasked.
TEST_F(SkfKeysScripted, PriKeyEncryptAsksHookThirteenForTheMode)
{
    // The row without the hook relies on this: if the build filled the member, the expected mode
    // and the count of hook calls would both be different. TearDown puts the original member back.
    ASSERT_EQ(gs_blkSkfModelHooks.pfnRsaPriKeyEncrypt, nullptr) << "this build leaves member 13 empty";
    Half(&g.info.sign, 0, 1024);
    const Bytes in = Seq(0x40, 128);
    auto twin = [&](ULONG len, ULONG* rcOut) {
        Bytes out(256);
        ULONG n = static_cast<ULONG>(out.size());
        *rcOut = QvSKF_Ex_RsaPriKeyEncrypt(cnt, 1, const_cast<u8*>(in.data()), len, out.data(), &n);
        out.resize(*rcOut == SAR_OK ? n : 0);
        return out;
    };
    auto exported = [&](ULONG len, ULONG* rcOut) {
        Bytes out(256);
        ULONG n = static_cast<ULONG>(out.size());
        *rcOut = QvSKF_RSADecrypt(cnt, 1, const_cast<u8*>(in.data()), len, out.data(), &n);
        out.resize(*rcOut == SAR_OK ? n : 0);
        return out;
    };
    g_priKeyHook = PriKeyHookSeen{};
    // Any value other than the decryption's own mode 1 would serve here; being different is what
    // shows that the hook's answer travelled to the token.
    g_priKeyHook.modeOut = 0x27;

    // The two length rows expect no hook call although the hook is installed: lengths are judged
    // before the hook is asked. In the row with 256 bytes the input vector holds 128, so the
    // refusal also has to come before the input is read.
    struct Case {
        const char* what;
        bool hook;          // member 13 installed
        u32 hookResult;     // its answer
        ULONG length;
        ULONG twinRc;
        u32 twinMode;       // the mode the token got from the twin (0: not asked)
        u32 hookCalls;      // the hook's calls by this case
    };
    const Case cases[] = {
        {"no hook", false, 0, 128, SAR_OK, 1, 0},
        {"the hook's mode", true, 0, 128, SAR_OK, 0x27, 1},
        {"the hook refuses", true, SAR_KEYUSAGEERR, 128, SAR_KEYUSAGEERR, 0, 1},
        {"a length no key has", true, 0, 100, SAR_INVALIDPARAMERR, 0, 0},
        {"a length of another key", true, 0, 256, SAR_KEYINFOTYPEERR, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (*hooks)->pfnRsaPriKeyEncrypt = c.hook ? &PriKeyEncryptHook : nullptr;
        g_priKeyHook.result = c.hookResult;
        // Both counters run on over the rows, so each row is judged by its differences.
        const u32 hookCalls = g_priKeyHook.calls, decCalls = g.decCalls;
        ULONG twinRc = 0, exportRc = 0;
        const Bytes fromTwin = twin(c.length, &twinRc);
        EXPECT_EQ(twinRc, c.twinRc);
        EXPECT_EQ(g.decCalls - decCalls, c.twinMode ? 1u : 0u);
        if (c.twinMode) {
            EXPECT_EQ(g.decMode, c.twinMode);
        }
        EXPECT_EQ(g_priKeyHook.calls - hookCalls, c.hookCalls);
        const Bytes fromExport = exported(c.length, &exportRc);
        EXPECT_EQ(g_priKeyHook.calls - hookCalls, c.hookCalls) << "the exported decryption never asks the hook";
        // A refusing hook is the one case in which the twin and the export part: the export goes
        // on to the token with mode 1 and succeeds. In the other rows the fake token answers the
        // same text for any mode, so the outputs have to agree.
        if (c.hookResult == 0) {
            EXPECT_EQ(twinRc, exportRc);
            EXPECT_EQ(fromTwin, fromExport);
        }
        if (exportRc == SAR_OK) {
            EXPECT_EQ(g.decMode, 1u);
        }
    }
    // What the hook was told: the container's place, the signature pair
    // (selector 1) and the input.
    EXPECT_EQ(g_priKeyHook.args[0], kSlot);
    EXPECT_EQ(g_priKeyHook.args[1], kApp);
    EXPECT_EQ(g_priKeyHook.args[2], kCnt);
    // The record is from the last row that reached the hook, the refusing one. The rows after it
    // were turned away by their length and left it untouched, which is why the input is still the
    // 128 bytes.
    EXPECT_EQ(g_priKeyHook.args[3], 2u);
    EXPECT_EQ(g_priKeyHook.in, in);
    EXPECT_EQ(g_priKeyHook.modeIn, 1u) << "the hook starts from the decryption's mode";
}

// The signing twin takes the same inputs as SKF_RSASignData, but hands raw
// data to the token as it stands: such data may fill the whole block, and
// the token sees no padding; digests and DigestInfos go as the export sends
// them.  Both ask hook member 2 before signing.
TEST_F(SkfKeysScripted, RsaSignDataTwinHandsRawDataOverUnpadded)
{
    Half(&g.info.sign, 0, 1024);
    g.sigLen = 128;
    const Bytes info = Sha1DigestInfo(Seq(0x20, 20));

    struct Seen {
        ULONG rc;
        u32 hashId;
        Bytes value;
        u32 signs, hooks;
    };
    // Runs one signature and returns what it caused. The hash records are emptied first, so a
    // refused call shows hash id 0 and an empty value and not those of the call before; the
    // counters are returned as differences.
    auto run = [&](bool useTwin, const Bytes& data) {
        const u32 signs = g.signCalls, hookCalls = g.signHooks;
        g.hashInits.clear();
        g.hashValue.clear();
        Bytes sig(128);
        ULONG n = 128;
        u8* d = const_cast<u8*>(data.data());
        const ULONG len = static_cast<ULONG>(data.size());
        const ULONG rc = useTwin ? QvSKF_RSASignData(cnt, d, len, sig.data(), &n)
                                 : SKF_RSASignData(cnt, d, len, sig.data(), &n);
        return Seen{rc, g.hashInits.empty() ? 0u : g.hashInits.back(), g.hashValue, g.signCalls - signs,
                    g.signHooks - hookCalls};
    };
    // Builds the value the token should see for raw data: the length in four bytes, then the data.
    // Twenty bytes give a value of 24 bytes.
    auto raw = [](const Bytes& data) {
        Bytes v(4);
        const u32 n = static_cast<u32>(data.size());
        memcpy(v.data(), &n, 4);
        v.insert(v.end(), data.begin(), data.end());
        return v;
    };

    // Digests and DigestInfos: the twin does what the export does.
    for (const Bytes& data : {info, Seq(0, 36), Seq(0, 32)}) {
        SCOPED_TRACE(data.size());
        const Seen t = run(true, data), e = run(false, data);
        EXPECT_EQ(t.rc, SAR_OK);
        EXPECT_EQ(t.rc, e.rc);
        EXPECT_EQ(t.hashId, e.hashId);
        // Guards the comparison with the export: two raw values could also agree, and the data
        // would then not have been recognised as a digest at all.
        EXPECT_NE(t.hashId, static_cast<u32>(QV_HASH_RAW));
        EXPECT_EQ(t.value, e.value);
        EXPECT_EQ(t.signs, 1u);
        EXPECT_EQ(t.hooks, 1u);
    }

    // The twin's limit is the modulus itself, 128 bytes, since it adds nothing; the export's is
    // 117, as it needs 11 bytes for padding. The lengths avoid 32, 35 and 36, which could be taken
    // for a digest or a DigestInfo.
    struct RawCase {
        size_t length;
        ULONG twinRc, exportRc;
    };
    const RawCase cases[] = {
        {20, SAR_OK, SAR_OK},
        {117, SAR_OK, SAR_OK},                   // the export's limit: room for the padding
        {118, SAR_OK, SAR_INVALIDPARAMERR},
        {128, SAR_OK, SAR_INVALIDPARAMERR},      // the whole block
        {129, SAR_INVALIDPARAMERR, SAR_INVALIDPARAMERR},
        {512, SAR_INVALIDPARAMERR, SAR_INVALIDPARAMERR},
        {513, SAR_INVALIDPARAMERR, SAR_INVALIDPARAMERR},  // more than the twin's copy holds
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes data = Seq(0x51, c.length);
        const Seen t = run(true, data);
        EXPECT_EQ(t.rc, c.twinRc);
        if (c.twinRc == SAR_OK) {
            EXPECT_EQ(t.hashId, static_cast<u32>(QV_HASH_RAW));
            // The whole value is compared, so a longer length word or a single padding byte would
            // show. For 118 bytes the token sees 4 + 118.
            EXPECT_EQ(t.value, raw(data)) << "the data as it stands, no padding";
            EXPECT_EQ(t.hooks, 1u);
        } else {
            EXPECT_EQ(t.signs, 0u);
        }
        const Seen e = run(false, data);
        EXPECT_EQ(e.rc, c.exportRc);
        if (c.exportRc == SAR_OK) {
            ASSERT_EQ(e.value.size(), 4u + 128u);
            EXPECT_EQ(e.value[5], 0x01) << "the export pads with PKCS#1 type 1";
        }
    }
    ULONG n = 128;
    EXPECT_EQ(QvSKF_RSASignData(cnt, nullptr, 20, nullptr, &n), SAR_INVALIDPARAMERR);
    const Bytes data = Seq(0, 20);
    EXPECT_EQ(QvSKF_RSASignData(cnt, const_cast<u8*>(data.data()), 20, nullptr, nullptr), SAR_INVALIDPARAMERR);
    n = 0;
    ASSERT_EQ(QvSKF_RSASignData(cnt, const_cast<u8*>(data.data()), 20, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 128u) << "the size query";
}

}  // namespace

namespace {

// ---- file-based tokens --------------------------------------------------------------------------------

Bytes Ecb(u32 alg, const Bytes& key, const Bytes& in, bool encrypt)
{
    // No padding is added or removed, so the input must be whole blocks, 16 bytes for SM4 and 8
    // for 3DES. Tests use it both to make what a caller would send and to open what the provider
    // sent on.
    Bytes out(in.size());
    u32 n = static_cast<u32>(out.size());
    EXPECT_EQ((encrypt ? QvSymmEncEcb : QvSymmDecEcb)(alg, key.data(), in.data(), static_cast<u32>(in.size()),
                                                     out.data(), &n),
              0u);
    out.resize(n);
    return out;
}

bool AllDestroyed()
{
    // An empty list passes as well, so a call refused before it imported a session key meets the
    // check too.
    for (const FakeKey& k : g_keys)
        if (k.live) return false;
    return true;
}

// A PKCS#1 DER of length len (the content does not matter to the route).
Bytes FakeDer(u32 len)
{
    // The header is a SEQUENCE tag, 0x82 for two length bytes, and the length of what follows. For
    // 610 bytes that is 606, so the DER starts 30 82 02 5E. The length must be at least 4 for the
    // header to fit.
    Bytes der(len, 0x42);
    der[0] = 0x30;
    der[1] = 0x82;
    der[2] = static_cast<u8>((len - 4) >> 8);
    der[3] = static_cast<u8>(len - 4);
    return der;
}

TEST_F(SkfKeysScripted, RsaEnvelopeOnAFileTokenIsWrappedAgain)
{
    skftest::g_family = 1;
    const Bytes session = Seq(0x61, 16);
    g.plain = session;  // what the signature key opens
    const Bytes der = FakeDer(610);
    Bytes padded = der;
    // The padded text is 39 blocks of 16 bytes: 610 + 14 = 624.
    padded.resize(624, 14);  // PKCS#5 to whole blocks; the route reads the DER length, not the padding
    const Bytes enc = Ecb(QV_SYMM_SM4, session, padded, true);
    const Bytes wrapped = Seq(3, 128);
    ASSERT_EQ(SKF_ImportRSAKeyPair(cnt, 0x401, const_cast<u8*>(wrapped.data()), 128, const_cast<u8*>(enc.data()),
                                   static_cast<ULONG>(enc.size())),
              SAR_OK);
    EXPECT_EQ(g.decSpec, 2u) << "the session key opens with the signature pair";
    EXPECT_EQ(g.decIn, wrapped);
    ASSERT_EQ(g.envCalls, 1u);
    EXPECT_EQ(g.env.algorithm, 1u) << "three-key 3DES in ECB";
    EXPECT_EQ(g.env.keyKind, 0u);
    // FakeCntEnc records its input and hands it back unchanged, so this is the new session key in
    // the clear. It is 24 bytes, three keys of 8, and has to be the same value that went out as
    // the wrapped key.
    const Bytes fresh = g_encIn;
    ASSERT_EQ(fresh.size(), 24u);
    EXPECT_EQ(g.env.wrapped, fresh);
    Bytes back = Ecb(QV_SYMM_3DES_3KEY, fresh, g.env.encrypted, false);
    // The provider pads anew for the other cipher: 610 bytes and 6 of padding make 77 blocks of 8.
    // Had it kept the caller's 624 bytes, the padding of the first cipher would have become part
    // of the key.
    ASSERT_EQ(back.size(), 616u) << "the DER padded to whole 3DES blocks";
    u32 n = static_cast<u32>(back.size());
    ASSERT_EQ(QvPaddingRemove(back.data(), n, QV_PAD_PKCS5, 8, back.data(), &n), 0u);
    back.resize(n);
    EXPECT_EQ(back, der);
    EXPECT_TRUE(AllDestroyed()) << "no session key is left on the token";
}

TEST_F(SkfKeysScripted, RsaEnvelopeOnAFileTokenRefusesLyingLengths)
{
    skftest::g_family = 1;
    const Bytes session = Seq(0x61, 16);
    g.plain = session;
    const Bytes wrapped = Seq(3, 128);
    // The plain texts are whole blocks and decrypt without trouble, so what fails is the DER
    // length found afterwards. In the last row the header claims 127 bytes after the first two, in
    // a text of 16.
    struct Case {
        const char* name;
        Bytes plain;
        ULONG sar;
    } cases[] = {
        // The DER header claims 64 KiB: the family-1 route read that far past 1,420 bytes.
        {"a DER length beyond the plain text", [] { Bytes d = FakeDer(640); d[2] = 0xFF; d[3] = 0xFF; return d; }(),
         SAR_INDATAERR},
        {"no SEQUENCE", Bytes(640, 0x42), SAR_INDATAERR},
        {"a short-form length beyond the text", [] { Bytes d(16, 0); d[0] = 0x30; d[1] = 0x7F; return d; }(),
         SAR_INDATAERR},
    };
    for (const Case& c : cases) {
        const Bytes enc = Ecb(QV_SYMM_SM4, session, c.plain, true);
        EXPECT_EQ(SKF_ImportRSAKeyPair(cnt, 0x401, const_cast<u8*>(wrapped.data()), 128,
                                       const_cast<u8*>(enc.data()), static_cast<ULONG>(enc.size())),
                  c.sar)
            << c.name;
    }
    // 1424 is 89 blocks of 16, so the block check cannot be what refuses it; 1000 bytes is well
    // within the limit but ends in the middle of a block. Each call fails for one reason alone.
    Bytes big(1424, 0);
    EXPECT_EQ(SKF_ImportRSAKeyPair(cnt, 0x401, const_cast<u8*>(wrapped.data()), 128, big.data(), 1424),
              SAR_INVALIDPARAMERR)
        << "more than the plain buffer holds";
    EXPECT_EQ(SKF_ImportRSAKeyPair(cnt, 0x401, const_cast<u8*>(wrapped.data()), 128, big.data(), 1000),
              SAR_INVALIDPARAMERR)
        << "not whole blocks";
    // The signature key now opens the wrapped value to 24 bytes, while SM4 takes a key of 16. The
    // length of what came out must be compared with the cipher's key length before it is used.
    g.plain = Seq(0x61, 24);
    EXPECT_EQ(SKF_ImportRSAKeyPair(cnt, 0x401, const_cast<u8*>(wrapped.data()), 128, big.data(), 640),
              SAR_INVALIDPARAMERR)
        << "a session key of the wrong length";
    EXPECT_EQ(g.envCalls, 0u);
    EXPECT_TRUE(AllDestroyed());
}

TEST_F(SkfKeysScripted, EccEnvelopeOnAFileToken)
{
    skftest::g_family = 1;
    const Bytes session = Seq(0x71, 16), d = Seq(0xA0, 32);
    g.plain = session;
    // The private value is 32 bytes, exactly two SM4 blocks, so it is enciphered without padding
    // and keeps its length.
    const Bytes encD = Ecb(QV_SYMM_SM4, session, d, true);
    const Bytes cipher = Seq(0x40, 16);
    Bytes buf(sizeof(ENVELOPEDKEYBLOB) + cipher.size(), 0);
    auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
    e->ulSymmAlgID = 0x401;
    e->ulBits = 256;
    memcpy(e->cbEncryptedPriKey + 32, encD.data(), 32);
    e->PubKey.BitLen = 256;
    memset(e->ECCCipherBlob.XCoordinate + 32, 0x01, 32);
    memset(e->ECCCipherBlob.YCoordinate + 32, 0x02, 32);
    memset(e->ECCCipherBlob.HASH, 0x03, 32);
    e->ECCCipherBlob.CipherLen = 16;
    memcpy(buf.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher), cipher.data(),
           cipher.size());
    ASSERT_EQ(SKF_ImportECCKeyPair(cnt, e), SAR_OK);
    EXPECT_EQ(g.decSpec, 2u);
    ASSERT_EQ(g.envCalls, 1u);
    EXPECT_EQ(g.env.algorithm, 8u) << "SM4 ECB";
    EXPECT_EQ(g.env.keyKind, 128u);
    const Bytes fresh = g_encIn;
    ASSERT_EQ(fresh.size(), 16u);
    EXPECT_NE(fresh, session) << "a new key of the provider's";
    // Opening the token's copy with the new key gives the original private value, so it was
    // deciphered with the caller's session key and enciphered again, not passed through.
    EXPECT_EQ(Ecb(QV_SYMM_SM4, fresh, g.env.encrypted, false), d);
    EXPECT_TRUE(g.env.hasPub);
    EXPECT_TRUE(AllDestroyed());

    // Without a session key the SM2 cipher text of the key goes as C1 || C2 || C3.
    e->ulSymmAlgID = 0;
    ASSERT_EQ(SKF_ImportECCKeyPair(cnt, e), SAR_OK);
    EXPECT_EQ(g.env.algorithm, 0u);
    // x and y make up C1, then comes the cipher, and the hash is last: 64 + 16 + 32 = 112 bytes.
    // The GM token test expects the same parts with the hash before the cipher, so the two routes
    // cannot share one layout.
    Bytes c1c2c3(32, 0x01);
    c1c2c3.insert(c1c2c3.end(), 32, 0x02);
    c1c2c3.insert(c1c2c3.end(), cipher.begin(), cipher.end());
    c1c2c3.insert(c1c2c3.end(), 32, 0x03);
    EXPECT_EQ(g.env.encrypted, c1c2c3);
    // The import before this one did carry a wrapped key and a public key. Both are absent now
    // because FakeEnvImport sets its record anew on each call.
    EXPECT_TRUE(g.env.wrapped.empty());
    EXPECT_FALSE(g.env.hasPub);
}

// A private value that comes out of the envelope in the clear and is no
// key (0, n - 1, n, n + 1, 2^256 - 1) goes no further: neither wrapped
// again for the token nor imported, and no session key is left behind.
TEST_F(SkfKeysScripted, EccEnvelopeOnAFileTokenWithAPrivateValueOutsideTheRange)
{
    skftest::g_family = 1;
    const Bytes session = Seq(0x71, 16);
    const auto rows = sm2test::BadScalars();
    ASSERT_EQ(rows.size(), 5u);
    for (const sm2test::BadScalar& row : rows) {
        g.plain = session;
        // Emptied for each row, so the later check speaks for this row alone. The range can be
        // tested only after the session key has opened the value, which is why a session key may
        // have been made by then and its removal is checked too.
        g_encIn.clear();
        const Bytes encD = Ecb(QV_SYMM_SM4, session, row.d, true);
        Bytes buf(sizeof(ENVELOPEDKEYBLOB) + 16, 0);
        auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
        e->ulSymmAlgID = 0x401;
        e->ulBits = 256;
        memcpy(e->cbEncryptedPriKey + 32, encD.data(), 32);
        e->PubKey.BitLen = 256;
        // The row brings its own public point along with the bad value, so the envelope is
        // complete and the private value is what the import has to object to.
        memcpy(e->PubKey.XCoordinate + 32, row.x.data(), 32);
        memcpy(e->PubKey.YCoordinate + 32, row.y.data(), 32);
        e->ECCCipherBlob.CipherLen = 16;
        const u32 imports = g.envCalls;
        EXPECT_EQ(SKF_ImportECCKeyPair(cnt, e), SAR_INVALIDPARAMERR) << row.what;
        EXPECT_EQ(g.envCalls, imports) << row.what;
        EXPECT_TRUE(g_encIn.empty()) << row.what << ": no new key wrapped for it";
        EXPECT_TRUE(AllDestroyed()) << row.what;
    }
}

}  // namespace
