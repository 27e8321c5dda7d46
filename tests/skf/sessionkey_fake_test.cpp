// Session keys against a scripted Slot function list: what no GM token shows
// (a file-based token's host-side SM4-ECB with its carry buffer, a driver
// whose MAC update writes the chained blocks) and the algorithm table.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfSessionKeys.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/SlotTokenInfo.h"
#include "tests/skf/scripted_slot.h"

namespace {

using skftest::Put;

using Bytes = std::vector<u8>;

constexpr u32 kSlot = 3;
constexpr u32 kCnt = kSlot | (1u << 8) | (2u << 16);
constexpr u64 kSlotKey = (7ull << 32) | 0xFFFF0003u;

struct Script {
    u32 imports = 0;
    u32 inits = 0;
    u32 updateWrites = 0;  // bytes the update writes per byte fed (a driver that hands back blocks)
    std::vector<u32> updateRoom;
    std::vector<u32> finalRoom;
    Bytes importedKey;
    u32 importHandle = 0, importMode = 0, importSpec = 0;
    BlkSKeyDescTag found{};
    u32 decrypts = 0;
    Bytes plainKey;  // what the container key unwraps
} g;

u32 FakeSKeyImport(u32 handle, const BlkSKeyDescTag* desc, const u8* data, u32 length, u64* key)
{
    g.importHandle = handle;
    g.importMode = desc->mode;
    g.importSpec = desc->keySpec;
    g.imports++;
    g.importedKey.assign(data, data + length);
    *key = kSlotKey;
    return 0;
}
u32 FakeSKeyDestroy(u64 key)
{
    EXPECT_EQ(key, kSlotKey);
    return 0;
}
u32 FakeSKeyInit(u64, const BlkSymmParamTag*)
{
    g.inits++;
    return 0;
}
u32 FakeSKeyUpdate(u64, const u8*, u32 inLen, u8* out, u32* outLen)
{
    g.updateRoom.push_back(outLen ? *outLen : 0xFFFFFFFF);
    if (!outLen) return SLOT_ERR_PARAM;  // the Slot layer refuses a null length
    const u32 n = inLen * g.updateWrites;
    if (*outLen < n) return SLOT_ERR_OUTPUT_SMALL;
    if (n) memset(out, 0xEE, n);
    *outLen = n;
    return 0;
}
u32 FakeSKeyFinal(u64, u8* out, u32* outLen)
{
    g.finalRoom.push_back(*outLen);
    if (!out) {
        *outLen = 16;
        return 0;
    }
    memset(out, 0xCC, 16);
    *outLen = 16;
    return 0;
}

u32 FakeSKeyFind(u32 handle, const BlkSKeyDescTag* desc, u64* key)
{
    EXPECT_EQ(handle, kCnt);
    g.found = *desc;
    *key = kSlotKey;
    return 0;
}
u32 FakeCntGetInfo(u32, BlkSlotCntInfoTag* info)
{
    memset(info, 0, sizeof *info);  // an RSA exchange key: the wrapped bytes go as they are
    info->exchange.flags = 3;
    return 0;
}
u32 FakeCntDec(u32 cnt, u32 spec, u32, const u8*, u32, u8* out, u32* outLen)
{
    EXPECT_EQ(cnt, kCnt);
    EXPECT_EQ(spec, 1u) << "the exchange key unwraps";
    g.decrypts++;
    return QvGetReturnData(g.plainKey.data(), static_cast<u32>(g.plainKey.size()), out, outLen);
}
u32 FakeCachePinVerify(u32, u32) { return 0; }

u32 FakeGetList(BlkSlotFunListTag* list)
{
    skftest::PutScriptedBase(list);
    Put(list, kXEntry_SlotSKeyImport, &FakeSKeyImport);
    Put(list, kXEntry_SlotSKeyDestroy, &FakeSKeyDestroy);
    Put(list, kXEntry_SlotSKeyOperationInit, &FakeSKeyInit);
    Put(list, kXEntry_SlotSKeyOperationUpdate, &FakeSKeyUpdate);
    Put(list, kXEntry_SlotSKeyOperationFinal, &FakeSKeyFinal);
    Put(list, kXEntry_SlotSKeyFind, &FakeSKeyFind);
    Put(list, kXEntry_SlotCntGetInfo, &FakeCntGetInfo);
    Put(list, kXEntry_SlotCntDec, &FakeCntDec);
    Put(list, kXEntry_SlotCachePinVerifyEx, &FakeCachePinVerify);
    return 0;
}

// SM4-ECB with PKCS#7 padding (OpenSSL).
Bytes Sm4EcbPadded(const Bytes& key, const Bytes& in)
{
    Bytes out(in.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

BLOCKCIPHERPARAM Padding(ULONG type)
{
    BLOCKCIPHERPARAM p{};
    p.PaddingType = type;
    return p;
}

class SkfSessionKeyScripted : public skftest::ScriptedSlotTest {
protected:
    Bytes key = Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

    void SetUp() override
    {
        g = Script{};
        ASSERT_NO_FATAL_FAILURE(StartScripted(&FakeGetList, 1));
        ASSERT_EQ(SkfHostCipher()->softAlgId, 0x401u) << "this product's host cipher is SM4-ECB";
        // A container whose application has no record of its own.
        ASSERT_NO_FATAL_FAILURE(AddRecords(kSlot, nullptr, kCnt & 0xFFFF, kCnt, 0x01000001));
    }

    HANDLE SetKey(ULONG alg)
    {
        HANDLE h = nullptr;
        EXPECT_EQ(QvSKF_SetSymmKey(dev, key.data(), alg, &h), SAR_OK);
        return h;
    }
};

TEST(SkfSymmAlgTable, SgdIdsToSlotCodes)
{
    struct Case {
        u32 sgd;
        u32 rc;
        u32 alg, mode, internalMode;
    };
    const Case cases[] = {
        {0x401, 0, 1024, 0, 0},          {0x402, 0, 1024, 1, 1},
        {0x404, 0, 1024, 2, 2},          {0x408, 0, 1024, 8, 8},
        {0x410, 0, 1024, 4, 8},          {0x101, 0, 512, 0, 0},
        {0x202, 0, 256, 1, 1},           {0x002, 0, 2, 1, 1},
        {0x80000101, 0, 1, 0, 0},        {0x80000202, 0, 2, 1, 1},
        {0x80000401, 0, 4, 0, 0},        {0xF1000001, 0, 1, 0, 0},
        {0xF2000002, 0, 4, 1, 1},        {0x405, SAR_NOTSUPPORTYETERR, 0, 0, 0},
        {0x400, SAR_NOTSUPPORTYETERR, 0, 0, 0}, {0x801, SAR_NOTSUPPORTYETERR, 0, 0, 0},
        {0x80000801, SAR_NOTSUPPORTYETERR, 0, 0, 0},
    };
    for (const Case& c : cases) {
        u32 alg = 0, mode = 0, internal = 0, internalMode = 0;
        EXPECT_EQ(SkfSymmAlgToSlot(c.sgd, &alg, &mode), c.rc) << std::hex << c.sgd;
        EXPECT_EQ(SkfSymmAlgToInternal(c.sgd, &internal, &internalMode), c.rc) << std::hex << c.sgd;
        if (c.rc) continue;
        EXPECT_EQ(alg, c.alg) << std::hex << c.sgd;
        EXPECT_EQ(mode, c.mode) << std::hex << c.sgd;
        EXPECT_EQ(internal, c.alg) << std::hex << c.sgd;
        EXPECT_EQ(internalMode, c.internalMode) << std::hex << c.sgd;
    }
}

// On a file-based token an SM4-ECB key encrypts on the host: updates keep a
// carry short of a block, the final pads it; the token only holds the key.
TEST_F(SkfSessionKeyScripted, HostCipherCarriesPartialBlocks)
{
    HANDLE h = SetKey(0x401);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(g.importedKey, key) << "the token still receives the key";
    const Bytes data(30, 0x5C);
    ASSERT_EQ(QvSKF_EncryptInit(h, Padding(1)), SAR_OK);
    EXPECT_EQ(g.inits, 0u) << "no operation on the token";
    Bytes out(64);
    ULONG n = 0;
    EXPECT_EQ(QvSKF_EncryptUpdate(h, const_cast<BYTE*>(data.data()), 10, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 0u) << "size query: nothing whole yet";
    n = 64;
    EXPECT_EQ(QvSKF_EncryptUpdate(h, const_cast<BYTE*>(data.data()), 10, out.data(), &n), SAR_OK);
    EXPECT_EQ(n, 0u) << "10 bytes stay in the carry";
    ULONG m = 8;
    EXPECT_EQ(QvSKF_EncryptUpdate(h, const_cast<BYTE*>(data.data()) + 10, 20, out.data(), &m), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(m, 16u);
    m = 64;
    EXPECT_EQ(QvSKF_EncryptUpdate(h, const_cast<BYTE*>(data.data()) + 10, 20, out.data(), &m), SAR_OK);
    EXPECT_EQ(m, 16u) << "one block out, 14 bytes kept";
    ULONG f = 0;
    EXPECT_EQ(QvSKF_EncryptFinal(h, nullptr, &f), SAR_OK);
    EXPECT_EQ(f, 16u);
    EXPECT_EQ(QvSKF_EncryptFinal(h, out.data() + 16, &f), SAR_OK);
    EXPECT_EQ(f, 16u);
    out.resize(32);
    EXPECT_EQ(out, Sm4EcbPadded(key, data));
    EXPECT_EQ(QvSKF_EncryptFinal(h, out.data(), nullptr), SAR_INDATALENERR);

    // One call: 32 bytes padded are 48, equal to OpenSSL's.
    ASSERT_EQ(QvSKF_EncryptInit(h, Padding(1)), SAR_OK);
    const Bytes whole(32, 0x3A);
    ULONG size = 0;
    EXPECT_EQ(QvSKF_Encrypt(h, const_cast<BYTE*>(whole.data()), 32, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 48u);
    Bytes cipher(48);
    EXPECT_EQ(QvSKF_Encrypt(h, const_cast<BYTE*>(whole.data()), 32, cipher.data(), &size), SAR_OK);
    EXPECT_EQ(cipher, Sm4EcbPadded(key, whole));
    // Without padding only whole blocks go.
    ASSERT_EQ(QvSKF_EncryptInit(h, Padding(0)), SAR_OK);
    size = 48;
    EXPECT_EQ(QvSKF_Encrypt(h, const_cast<BYTE*>(whole.data()), 31, cipher.data(), &size), SAR_INVALIDPARAMERR);
    ASSERT_EQ(QvSKF_EncryptInit(h, Padding(0)), SAR_OK);
    m = 64;
    EXPECT_EQ(QvSKF_EncryptUpdate(h, const_cast<BYTE*>(whole.data()), 20, out.data(), &m), SAR_OK);
    f = 64;
    EXPECT_EQ(QvSKF_EncryptFinal(h, out.data(), &f), SAR_INDATALENERR) << "4 bytes left over";
    EXPECT_EQ(QvSKF_CloseHandle(h), SAR_OK);
}

// Encryption and decryption share one cipher step; what stays their own is
// which check comes first (the arguments or the handle) and the one-shot's
// size answer.  A handle of another type and missing arguments together
// show the order.
TEST_F(SkfSessionKeyScripted, EachDirectionKeepsItsCheckOrderAndSizeRule)
{
    HANDLE notAKey = dev;  // a device handle
    u8 buf[64] = {};
    ULONG n = sizeof buf;
    struct Case {
        const char* what;
        ULONG rc;
        ULONG want;
    };
    const Case cases[] = {
        {"Encrypt: arguments first", QvSKF_Encrypt(notAKey, nullptr, 16, buf, &n), SAR_INVALIDPARAMERR},
        {"EncryptUpdate: the handle first", QvSKF_EncryptUpdate(notAKey, nullptr, 16, buf, nullptr),
         SAR_INVALIDHANDLEERR},
        {"EncryptFinal: the handle first", QvSKF_EncryptFinal(notAKey, buf, nullptr), SAR_INVALIDHANDLEERR},
        {"Decrypt: arguments first", QvSKF_Decrypt(notAKey, nullptr, 16, buf, &n), SAR_INVALIDPARAMERR},
        {"DecryptUpdate: arguments first", QvSKF_DecryptUpdate(notAKey, nullptr, 16, buf, nullptr),
         SAR_INVALIDPARAMERR},
        {"DecryptFinal: arguments first", QvSKF_DecryptFinal(notAKey, buf, nullptr), SAR_INVALIDPARAMERR},
        {"Encrypt: a valid handle of another type", QvSKF_Encrypt(notAKey, buf, 16, buf, &n),
         SAR_INVALIDHANDLEERR},
        {"Decrypt: a valid handle of another type", QvSKF_Decrypt(notAKey, buf, 16, buf, &n),
         SAR_INVALIDHANDLEERR},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, c.want) << c.what;

    // The one-shot's size query: encryption answers the padded length,
    // decryption the input length; neither reaches the token.
    skftest::g_family = 2;
    HANDLE h = SetKey(0x402);
    ASSERT_EQ(QvSKF_EncryptInit(h, Padding(1)), SAR_OK);
    const u32 updates = static_cast<u32>(g.updateRoom.size());
    n = 0;
    EXPECT_EQ(QvSKF_Encrypt(h, buf, 20, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 32u);
    n = 0;
    EXPECT_EQ(QvSKF_Encrypt(h, buf, 32, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 48u) << "a whole input gains a block of padding";
    n = 40;
    EXPECT_EQ(QvSKF_Encrypt(h, buf, 32, buf, &n), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 48u) << "too little room is refused before any work";
    ASSERT_EQ(QvSKF_DecryptInit(h, Padding(1)), SAR_OK);
    n = 0;
    EXPECT_EQ(QvSKF_Decrypt(h, buf, 48, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 48u);
    EXPECT_EQ(g.updateRoom.size(), updates) << "size queries send nothing";
    EXPECT_EQ(QvSKF_EncryptUpdate(h, nullptr, 16, buf, &n), SAR_INVALIDPARAMERR) << "a key, no data";
    EXPECT_EQ(QvSKF_CloseHandle(h), SAR_OK);
}

// The same key on a GM token, and a CBC key anywhere, run on the token.
TEST_F(SkfSessionKeyScripted, OtherKeysRunOnTheToken)
{
    HANDLE cbc = SetKey(0x402);
    ASSERT_EQ(QvSKF_EncryptInit(cbc, Padding(0)), SAR_OK);
    EXPECT_EQ(g.inits, 1u);
    skftest::g_family = 2;
    HANDLE ecb = SetKey(0x401);
    ASSERT_EQ(QvSKF_EncryptInit(ecb, Padding(0)), SAR_OK);
    EXPECT_EQ(g.inits, 2u);
    EXPECT_EQ(QvSKF_CloseHandle(cbc), SAR_OK);
    EXPECT_EQ(QvSKF_CloseHandle(ecb), SAR_OK);
}

// A MAC update gets room for what a driver may write, and the one-call MAC
// hands its update a length word.
TEST_F(SkfSessionKeyScripted, MacUpdatesHaveRoomAndALengthWord)
{
    g.updateWrites = 1;  // this driver hands back every chained block
    HANDLE h = SetKey(0x402);
    BLOCKCIPHERPARAM p{};
    p.IVLen = 16;
    HANDLE mac = nullptr;
    ASSERT_EQ(QvSKF_MacInit(h, &p, &mac), SAR_OK) << "a file-based token MACs with any key";
    Bytes data(100, 0x42);
    EXPECT_EQ(QvSKF_MacUpdate(mac, data.data(), 100), SAR_OK);
    ASSERT_EQ(g.updateRoom.size(), 1u);
    EXPECT_GE(g.updateRoom[0], 100u);
    Bytes out(16);
    ULONG n = 16;
    EXPECT_EQ(QvSKF_Mac(mac, data.data(), 100, out.data(), &n), SAR_OK);
    ASSERT_EQ(g.updateRoom.size(), 2u);
    EXPECT_NE(g.updateRoom[1], 0xFFFFFFFFu) << "a length word";
    EXPECT_EQ(out, Bytes(16, 0xCC));
    n = 15;
    EXPECT_EQ(QvSKF_Mac(mac, data.data(), 100, out.data(), &n), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    BLOCKCIPHERPARAM longIv = p;
    longIv.IVLen = 33;
    HANDLE other = nullptr;
    EXPECT_EQ(QvSKF_MacInit(h, &longIv, &other), SAR_INVALIDPARAMERR) << "the IV field holds 32 bytes";
    EXPECT_EQ(QvSKF_CloseHandle(h), SAR_OK);
    EXPECT_EQ(QvSKF_MacFinal(mac, out.data(), &n), SAR_INVALIDHANDLEERR) << "closed with its key";
}

// A file-based token cannot hand a session key out again, so the host keeps
// the value it unwrapped: the key then leaves by handle.  The vendor's
// lookup of a key the token keeps asks for a wrapped exchange-key form.
TEST_F(SkfSessionKeyScripted, ImportOnAFileBasedTokenKeepsTheValue)
{
    g.plainKey = key;
    Bytes wrapped(128, 0x6B);
    HANDLE h = nullptr;
    ASSERT_EQ(QvSKF_ImportSessionKey(cnt, 0x401, wrapped.data(), 128, &h), SAR_OK);
    EXPECT_EQ(g.decrypts, 1u);
    EXPECT_EQ(g.importHandle, kCnt);
    EXPECT_EQ(g.importMode, 2u) << "the token still takes the wrapped form";
    EXPECT_EQ(g.importSpec, 1u);
    // The key value is there to wrap: an RSA key of 1024 bits with e = 3
    // and n = 2^1024 - 1 is enough to see the padded block leave.
    RSAPUBLICKEYBLOB pub{};
    pub.AlgID = 0x00010000;
    pub.BitLen = 1024;
    memset(pub.Modulus + 128, 0xFF, 128);
    pub.PublicExponent[3] = 3;
    Bytes out(128);
    ULONG n = 128;
    EXPECT_EQ(QvSKF_Ex_RSAExportSessionKeyByHandle(h, &pub, out.data(), &n), SAR_OK);
    EXPECT_EQ(n, 128u);

    g.plainKey.assign(33, 0x01);  // longer than any key
    EXPECT_EQ(QvSKF_ImportSessionKey(cnt, 0x401, wrapped.data(), 128, &h), SAR_INVALIDPARAMERR);

    HANDLE found = nullptr;
    ASSERT_EQ(QvSKF_Ex_GetSessionKey(cnt, 0x402, &found), SAR_OK);
    EXPECT_EQ(g.found.mode, 2u);
    EXPECT_EQ(g.found.keySpec, 1u);
    EXPECT_EQ(g.found.symmAlg, 1024u);
    u32 mode = 9;
    memcpy(&mode, g.found.driverData, sizeof mode);
    EXPECT_EQ(mode, 1u) << "CBC";
    EXPECT_EQ(QvSKF_Ex_GetSessionKey(cnt, 0x402, nullptr), SAR_INVALIDPARAMERR);
}

}  // namespace
