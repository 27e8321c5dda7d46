// Files, session keys and SM2 key agreement end to end: the Slot function
// list, the Slot layer, the GM driver and a private vtoken.  The openssl
// command line is the outside judge of every cipher result and unwraps every
// key the token wraps; the MAC is recomputed here with OpenSSL's EVP; the
// host side of the key agreement is the library's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/attached_slot.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/vtoken_fixture.h"
#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvCommonLib.h"
#include "crypto/QvHash.h"
#include "crypto/QvSm2Agt.h"
#include "crypto/QvSymm.h"
#include "drivers/gm/GmHooks.h"
#include "drivers/gm/GmToken.h"
#include "slot/QvProductCfg.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotClient.h"
#include "slot/SlotCtx.h"
#include "slot/SlotKeys.h"
#include "slot/SlotSKey.h"

namespace {

using namespace openssltest;

// Exercises the token's files, session keys, key agreement, media id and remote unblock through a
// private vtoken, and compares the results with data computed on the host. FilesE2E inserts the
// card, attaches it and logs the user in before a test body runs; its helpers make keys, run
// ciphers in pieces and get openssl's answer through files in the vtoken's directory. Derived
// fixtures alter the card before the attach or add a host key pair after it. Tests that expect no
// card traffic compare vtoken's command counter before and after a call.
constexpr u32 kRightAnyone = 0xFF;
constexpr u32 kRightUser = 0x10;
// The low half of this code and the next is the card's ISO 7816 status word: 6982 for a security
// condition that is not met, 6A82 for a file that is not found. A test can so tell a refusal by
// the card from one with another code.
constexpr u32 kCardNotAllowed = 0xE0616982;
constexpr u32 kCardNoFile = 0xE0616A82;
constexpr u32 kPartialBlock = 0xE0603004;

// ---- outside tools --------------------------------------------------------------------------------
std::string Hex(const Bytes& b) { return testhex::ToHex(b); }
Bytes FromHex(const std::string& s) { return testhex::Hex(s); }
Bytes Pattern(u32 n, u32 seed)
{
    Bytes b(n);
    // The term i >> 8 keeps the pattern from repeating every 256 bytes. With seed 17, byte 0 is 17
    // and byte 256 is 18, so data that lands 256 bytes off its place does not compare equal.
    for (u32 i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 131 + seed + (i >> 8));
    return b;
}

// The MAC the token computes: the last block of CBC encryption with the IV,
// by OpenSSL's EVP.
Bytes EvpCbcLastBlock(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 32);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), iv.data());
    // With padding on, OpenSSL would append a block and the last block would no longer be the MAC.
    // With it off, the data must be whole blocks.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    const size_t b = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
    // n + m is the total output. For 64 bytes under SM4 the result is bytes 48 to 63.
    return Bytes(out.begin() + (n + m) - static_cast<long>(b), out.begin() + (n + m));
}

// One symmetric algorithm as the token and openssl enc name it.
struct Alg {
    // The id goes to the token as symmAlg, the two strings go to openssl enc as options, and
    // evpCbc is called for the MAC. All of them must name the same algorithm, or the comparison
    // means nothing. The lengths are in bytes.
    u32 id;
    u32 keyLen;
    u32 block;
    const char* ecb;
    const char* cbc;
    const EVP_CIPHER* (*evpCbc)();
};
const Alg kSm4 = {QV_SYMM_SM4, 16, 16, "-sm4-ecb", "-sm4-cbc", EVP_sm4_cbc};
// In openssl enc the plain name -des-ede3 is three-key 3DES in ECB mode; it carries no mode suffix
// as the SM4 name does.
const Alg k3Des = {QV_SYMM_3DES_3KEY, 24, 8, "-des-ede3", "-des-ede3-cbc", EVP_des_ede3_cbc};

class FilesE2E : public testing::Test {
protected:
    vtokentest::Vtoken vt;
    u32 slot = 0;
    u32 app = 0;
    std::string dir;
    // Names the card to vtoken in the counter and fault commands, so it must be set before
    // BeforeAttach runs.
    std::string serial;
    // Filled by OpenDefaultApp; the default user and SO PINs are taken from here.
    const BlkProductCfgTag* cfg = nullptr;

    // Card settings a test needs before the library first sees the token.
    virtual void BeforeAttach() {}

    void SetUp() override
    {
        dir = vt.dir;
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        BeforeAttach();
        // Yields the slot, the application and the product configuration together. Login needs the
        // last two, so it can only follow.
        ASSERT_EQ(e2etest::OpenDefaultApp(&slot, &app, &cfg), 0u);
        Login();
    }
    void TearDown() override { XSlotLibFinal(); }

    // Kept apart from SetUp because a test that clears the secure state has to log in again.
    void Login() { ASSERT_EQ(XSlotVerifyPin(app, 1u, cfg->defaultUserPin.data, cfg->defaultUserPin.length), 0u); }
    // Tests use the difference between two readings, since attach and login have already sent
    // commands by the time a test body starts.
    long Commands() { return vt.Counter(serial, "commands"); }

    u32 FindFile(const char* name, u32* rc = nullptr)
    {
        u32 file = 0;
        const u32 r = XSlotFileFindEx(app, name, &file);
        // A caller that passes rc judges the result itself; without rc a lookup that fails is a
        // test failure. This lets one helper serve both the found and the not-found cases.
        if (rc) *rc = r;
        EXPECT_TRUE(rc != nullptr || r == 0) << std::hex << r;
        return file;
    }
    std::vector<std::string> FileNames()
    {
        u32 len = 0;
        EXPECT_EQ(XSlotFileEnumName(app, static_cast<char*>(nullptr), &len), 0u);
        std::vector<char> buf(len);
        EXPECT_EQ(XSlotFileEnumName(app, buf.data(), &len), 0u);
        std::vector<std::string> names;
        // Names lie one after another, each ended by a zero byte, and an empty name ends the list.
        // For "report.bin" and "notes" the steps are 0, 11 and 17, where the zero at 17 stops the
        // loop. A list of one zero byte gives no names.
        for (size_t at = 0; at < len && buf[at] != 0; at += names.back().size() + 1) names.emplace_back(&buf[at]);
        return names;
    }

    u32 NewContainer(const char* name, u32 exchKeyType = 0)
    {
        u32 cnt = 0;
        EXPECT_EQ(XSlotCntCreate(app, name, &cnt), 0u);
        // Other values leave the container without a key pair. That is enough for tests that only
        // make session keys in it; unwrapping and key agreement need the pair.
        if (exchKeyType == QV_ASYM_SM2) {
            EXPECT_EQ(XSlotCntGenKey(cnt, 1u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
        }
        return cnt;
    }
    BlkAsymKeyTag PublicKey(u32 cnt, u32 spec)
    {
        BlkAsymKeyTag key;
        memset(&key, 0, sizeof key);
        EXPECT_EQ(XSlotCntReadPubKey2(cnt, spec, &key), 0u);
        return key;
    }

    // ---- session keys ------------------------------------------------------------------------------
    // A plain key value at slot level (usage: the driver word after the five the Slot layer reads).
    u64 ImportPlain(const Alg& alg, const Bytes& key, u32 usage = 0)
    {
        BlkSKeyDescTag d;
        memset(&d, 0, sizeof d);
        // Five 4-byte words for the Slot layer make 20 bytes, and the usage word at the start of
        // driverData makes 24. Leaving it out of the length would put the usage outside the
        // described data.
        d.length = 24;
        d.mode = 1;
        d.symmAlg = alg.id;
        memcpy(d.driverData, &usage, 4);
        u64 kh = 0;
        EXPECT_EQ(XSlotSKeyImport(slot, &d, key.data(), static_cast<u32>(key.size()), &kh), 0u);
        return kh;
    }
    // Init, updates of the given piece sizes, final; the joined output.
    Bytes Cipher(u64 kh, const Alg& alg, u32 encrypt, u32 mode, u32 padding, const Bytes& iv, const Bytes& in,
                 std::vector<u32> pieces, u32* finalRc = nullptr)
    {
        BlkSymmParamTag p;
        memset(&p, 0, sizeof p);
        p.symmAlg = alg.id;
        p.encrypt = encrypt;
        p.mode = mode;
        p.padding = padding;
        p.ivLen = static_cast<u32>(iv.size());
        if (!iv.empty()) memcpy(p.iv, iv.data(), iv.size());
        EXPECT_EQ(XSlotSKeyOperationInit(kh, &p), 0u);
        Bytes out;
        size_t at = 0;
        for (u32 piece : pieces) {
            // An update can give out more than it was given, because bytes held from earlier
            // pieces complete a block. With 7 bytes held, a piece of 44 makes 51 and gives out 48
            // under SM4, hence the spare room.
            Bytes buf(piece + 32);
            u32 len = static_cast<u32>(buf.size());
            EXPECT_EQ(XSlotSKeyOperationUpdate(kh, in.data() + at, piece, buf.data(), &len), 0u);
            out.insert(out.end(), buf.begin(), buf.begin() + len);
            at += piece;
        }
        // The pieces must add up to the input exactly. A smaller sum would leave input untested,
        // and a larger one would read beyond it.
        EXPECT_EQ(at, in.size());
        Bytes buf(64);
        u32 len = static_cast<u32>(buf.size());
        const u32 rc = XSlotSKeyOperationFinal(kh, buf.data(), &len);
        // As in FindFile, a given finalRc hands the judgement to the caller. When the final fails,
        // the result holds just what the updates gave out.
        if (finalRc) *finalRc = rc;
        EXPECT_TRUE(finalRc != nullptr || rc == 0) << std::hex << rc;
        if (rc == 0) out.insert(out.end(), buf.begin(), buf.begin() + len);
        return out;
    }
    // openssl enc on the same key and IV (mode 0 ECB, 1 CBC).
    Bytes OpensslEnc(const Alg& alg, bool encrypt, u32 mode, bool pad, const Bytes& key, const Bytes& iv,
                     const Bytes& in)
    {
        // The input and output files are reused by each call, so the result is read into memory
        // before returning and a later call cannot change it.
        WriteFile(dir + "/enc.in", in);
        std::vector<std::string> args = {kOpenssl, "enc", encrypt ? "-e" : "-d", mode == 0 ? alg.ecb : alg.cbc,
                                         "-K", Hex(key), "-in", dir + "/enc.in", "-out", dir + "/enc.out"};
        // ECB has no IV, and callers pass an empty one for it.
        if (mode == 1) args.insert(args.end(), {"-iv", Hex(iv)});
        if (!pad) args.push_back("-nopad");
        EXPECT_EQ(vtokentest::Run(args), 0);
        return ReadFile(dir + "/enc.out");
    }
    // Every mode and direction of a key against openssl enc.
    void CheckCiphers(u64 kh, const Alg& alg, const Bytes& key)
    {
        const Bytes iv = Pattern(alg.block, 0x5A);
        const Bytes whole = Pattern(6 * alg.block, 3);
        const Bytes odd = Pattern(5 * alg.block + 3, 4);
        // For SM4 the pieces are 20, 44 and 32 bytes, 96 in total. The first ends 4 bytes into the
        // second block, so the driver must carry a partial block over to the next update.
        const std::vector<u32> piecesWhole = {alg.block + 4, 3 * alg.block - 4, 2 * alg.block};
        // For SM4 these are 7, 32 and 44 bytes, 83 in total. The first piece fills no block at
        // all, and 3 bytes remain for the final to pad.
        const std::vector<u32> piecesOdd = {7, 2 * alg.block, 3 * alg.block - 4};
        for (u32 mode : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "algorithm " << alg.id << " mode " << mode);
            // Without padding: whole blocks in pieces that split them.
            const Bytes ct = OpensslEnc(alg, true, mode, false, key, iv, whole);
            EXPECT_EQ(Cipher(kh, alg, 1, mode, 0, iv, whole, piecesWhole), ct);
            EXPECT_EQ(Cipher(kh, alg, 0, mode, 0, iv, ct, piecesWhole), whole);
            // With padding: the driver pads and strips, as openssl does.
            const Bytes padded = OpensslEnc(alg, true, mode, true, key, iv, odd);
            // Five blocks and 3 bytes pad up to six blocks: 83 to 96 for SM4, 43 to 48 for 3DES.
            // The pieces of the decryption below rely on this size, so a mismatch stops here.
            ASSERT_EQ(padded.size(), 6u * alg.block);
            EXPECT_EQ(Cipher(kh, alg, 1, mode, 1, iv, odd, piecesOdd), padded);
            EXPECT_EQ(Cipher(kh, alg, 0, mode, 1, iv, padded, {alg.block, 5 * alg.block}), odd);
            EXPECT_EQ(OpensslEnc(alg, false, mode, true, key, iv, padded), odd);
        }
        // MAC: the last CBC block, the data in pieces that split its blocks.
        const Bytes data = Pattern(4 * alg.block, 9);
        // Mode 4 asks for the MAC. The joined output is compared whole with one block, so an
        // update that gave out cipher text on the way would fail the test too.
        const Bytes mac = Cipher(kh, alg, 1, 4, 0, iv, data, {5, 3 * alg.block - 5, alg.block});
        EXPECT_EQ(mac, EvpCbcLastBlock(alg.evpCbc(), key, iv, data));
    }

    // A key pair made by openssl, its public half as the token takes it.
    BlkAsymKeyTag OpensslSm2Key(const std::string& pem)
    {
        EXPECT_EQ(Openssl({"genpkey", "-algorithm", "SM2", "-out", pem}), 0);
        EXPECT_EQ(Openssl({"pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", pem + ".pub"}), 0);
        const Bytes spki = ReadFile(pem + ".pub");
        BlkAsymKeyTag key;
        memset(&key, 0, sizeof key);
        key.keyType = QV_ASYM_SM2;
        key.keyLen = 32;
        EXPECT_GE(spki.size(), 65u);
        // The DER form ends with the uncompressed point, whose last 64 bytes are x and then y. The
        // check above does not stop the helper, so this condition keeps a failed export from
        // reading before the start of the data.
        if (spki.size() >= 65) {
            memcpy(key.sm2.x, spki.data() + spki.size() - 64, 32);
            memcpy(key.sm2.y, spki.data() + spki.size() - 32, 32);
        }
        return key;
    }
    BlkAsymKeyTag OpensslRsaKey(const std::string& pem, u32 bits)
    {
        EXPECT_EQ(Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits),
                           "-out", pem}),
                  0);
        std::string text;
        EXPECT_EQ(Openssl({"rsa", "-in", pem, "-noout", "-modulus"}, &text), 0);
        // openssl prints the modulus as a name, an equals sign and hex digits. Without the sign
        // the hex stays empty and the size check below reports it; the trailing line end must go
        // before the digits are converted.
        const size_t at = text.find('=');
        std::string hex = at == std::string::npos ? "" : text.substr(at + 1);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
        const Bytes n = FromHex(hex);
        BlkAsymKeyTag key;
        memset(&key, 0, sizeof key);
        key.keyType = QV_ASYM_RSA;
        key.keyLen = bits / 8;
        EXPECT_EQ(n.size(), bits / 8);
        // The size check above records a failure but goes on, so the copy is bounded here as well.
        memcpy(key.rsa.modulus, n.data(), n.size() < 512 ? n.size() : 512);
        // The exponent is 65537, the bytes 01 00 01. The middle byte is zero from the memset
        // above.
        key.rsa.exponentLen = 3;
        key.rsa.exponent[0] = 1;
        key.rsa.exponent[2] = 1;
        return key;
    }
    Bytes OpensslDecrypt(const std::string& pem, const Bytes& ct)
    {
        // pkeyutl reads an SM2 cipher text as DER, so callers convert the token's raw form with
        // Sm2RawToDer first. An RSA cipher text goes in as it is and is unwrapped with PKCS#1
        // v1.5, the default.
        WriteFile(dir + "/wrapped", ct);
        EXPECT_EQ(Openssl({"pkeyutl", "-decrypt", "-inkey", pem, "-in", dir + "/wrapped", "-out", dir + "/unwrapped"}),
                  0);
        return ReadFile(dir + "/unwrapped");
    }
};

// ---- files ------------------------------------------------------------------------------------------

TEST_F(FilesE2E, TenKilobytesWrittenInPiecesReadBackEnumeratedAndDeleted)
{
    constexpr u32 kSize = 10240;
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaNameEx(app, "report.bin", kSize, kRightAnyone, kRightUser, &file), 0u);
    // Bits 20 to 27 of the file handle repeat bits 8 to 15 of the application handle, which ties a
    // file to its application.
    EXPECT_EQ(file >> 20 & 0xFF, app >> 8 & 0xFF);
    u32 other = 0;
    ASSERT_EQ(XSlotFileCreateViaNameEx(app, "notes", 16u, kRightAnyone, kRightAnyone, &other), 0u);
    EXPECT_NE(other, file);

    // Pieces that straddle the card's command size, in an order that is not
    // the file's.
    const Bytes data = Pattern(kSize, 17);
    // Neighbouring values bound a piece. The order below starts with bytes 4095 and 4096, a
    // two-byte piece across the 4 KiB line, then writes 0 to 999, 7000 to the end, 1000 to 4094
    // and last 4097 to 6999. Together they cover the file once, without overlap.
    const u32 cuts[] = {0, 1000, 4095, 4097, 7000, kSize};
    for (int i : {2, 0, 4, 1, 3}) {
        const u32 at = cuts[i], n = cuts[i + 1] - cuts[i];
        ASSERT_EQ(XSlotFileWrite(app, file, data.data() + at, at, n), 0u) << "piece " << i;
    }
    // The buffer starts out filled with 0xEE, so a read that reported success without filling it
    // would not match the pattern.
    Bytes back(kSize, 0xEE);
    ASSERT_EQ(XSlotFileRead(app, file, back.data(), 0u, kSize), 0u);
    EXPECT_EQ(back, data);
    Bytes middle(3000);
    ASSERT_EQ(XSlotFileRead(app, file, middle.data(), 2500u, 3000u), 0u);
    EXPECT_EQ(middle, Bytes(data.begin() + 2500, data.begin() + 5500));

    // A read past the end leaves nothing that could pass for file content.
    Bytes tail(200);
    // The read starts inside the file, at 10140, but would end at 10340, 100 bytes past the end.
    // It is refused as a whole instead of being shortened.
    EXPECT_EQ(XSlotFileRead(app, file, tail.data(), kSize - 100, 200u), 0xE0603102u);

    EXPECT_EQ(FileNames(), (std::vector<std::string>{"report.bin", "notes"}));
    EXPECT_EQ(FindFile("report.bin"), file);

    u8 attr[QV_TOKEN_FILEATTR_SIZE];
    // The filling makes untouched bytes visible: byte 175 can only be zero below if the call wrote
    // it. The name stands at the start, the size at 36 and the read and write rights at 40 and 44.
    memset(attr, 0xCC, sizeof attr);
    ASSERT_EQ(XSlotFileGetAttrEx(app, file, attr), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(attr), "report.bin");
    u32 size, rd, wr;
    memcpy(&size, attr + 36, 4);
    memcpy(&rd, attr + 40, 4);
    memcpy(&wr, attr + 44, 4);
    EXPECT_EQ(size, kSize);
    EXPECT_EQ(rd, kRightAnyone);
    EXPECT_EQ(wr, kRightUser);
    EXPECT_EQ(attr[175], 0);

    char name[40] = {};
    u32 len = 0;
    // The length counts the name without a closing zero, 10 for "report.bin". A null buffer only
    // asks for it, a length of 4 is refused, and a large enough buffer returns the name with the
    // length set to its size.
    ASSERT_EQ(XSlotFileGetName(app, file, static_cast<char*>(nullptr), &len), 0u);
    EXPECT_EQ(len, 10u);
    len = 4;
    EXPECT_EQ(XSlotFileGetName(app, file, name, &len), QV_ERR_BUFFER_TOO_SMALL);
    len = sizeof name;
    ASSERT_EQ(XSlotFileGetName(app, file, name, &len), 0u);
    EXPECT_EQ(std::string(name, len), "report.bin");

    ASSERT_EQ(XSlotFileDelete(app, file), 0u);
    // The remaining name shows that the deletion took the file it was given and left its neighbour
    // in place.
    EXPECT_EQ(FileNames(), (std::vector<std::string>{"notes"}));
    u32 rc = 0;
    FindFile("report.bin", &rc);
    EXPECT_EQ(rc, kCardNoFile);
    other = FindFile("notes");
    ASSERT_EQ(XSlotFileDelete(app, other), 0u);
    EXPECT_TRUE(FileNames().empty());
}

TEST_F(FilesE2E, OffsetsBeyondSixtyFourKilobytesReachTheirPlace)
{
    // The commands carry the offset's low 16 bits in the data and bits
    // 16-23 in P2: a piece that crosses 64 KiB is split across both forms.
    constexpr u32 kSize = 70000;
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaNameEx(app, "big", kSize, kRightAnyone, kRightUser, &file), 0u);
    const Bytes data = Pattern(5000, 29);
    // The piece covers 63000 to 67999, so its first 2536 bytes lie below 65536 and the other 2464
    // above it.
    ASSERT_EQ(XSlotFileWrite(app, file, data.data(), 63000u, 5000u), 0u);
    Bytes back(5000);
    ASSERT_EQ(XSlotFileRead(app, file, back.data(), 63000u, 5000u), 0u);
    EXPECT_EQ(back, data);
    // Nothing landed 64 KiB too low.
    Bytes low(5000);
    // Were the upper offset bits lost, the bytes meant for 65536 and on would land at 0. The start
    // of the file was not written in this test and must read as zeros.
    ASSERT_EQ(XSlotFileRead(app, file, low.data(), 0u, 5000u), 0u);
    EXPECT_EQ(low, Bytes(5000, 0));
    Bytes edge(10);
    // Ten bytes, five on either side of 65536. The file offset 65531 is offset 2531 in the data,
    // because the data begins at 63000.
    ASSERT_EQ(XSlotFileRead(app, file, edge.data(), 65531u, 10u), 0u);
    EXPECT_EQ(edge, Bytes(data.begin() + 2531, data.begin() + 2541));
}

TEST_F(FilesE2E, WritesNeedTheRightsTheFileWasCreatedWith)
{
    const Bytes data = Pattern(300, 1);
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaNameEx(app, "guarded", 300u, kRightAnyone, kRightUser, &file), 0u);
    ASSERT_EQ(XSlotFileWrite(app, file, data.data(), 0u, 300u), 0u);

    // This ends the login from SetUp. The file was created with reading open to anyone and writing
    // left to the user, so from here the write and the deletion must fail while the read still
    // works.
    ASSERT_EQ(XSlotClearSecureState(app), 0u);
    file = FindFile("guarded");
    const Bytes other = Pattern(300, 2);
    EXPECT_EQ(XSlotFileWrite(app, file, other.data(), 0u, 300u), kCardNotAllowed);
    EXPECT_EQ(XSlotFileDelete(app, file), kCardNotAllowed);
    Bytes back(300);
    file = FindFile("guarded");
    ASSERT_EQ(XSlotFileRead(app, file, back.data(), 0u, 300u), 0u);  // anyone may read
    // The old content also shows that the refused write left no bytes behind, not just that it
    // returned an error.
    EXPECT_EQ(back, data);

    Login();
    file = FindFile("guarded");
    ASSERT_EQ(XSlotFileWrite(app, file, other.data(), 0u, 300u), 0u);
    ASSERT_EQ(XSlotFileRead(app, file, back.data(), 0u, 300u), 0u);
    EXPECT_EQ(back, other);
}

TEST_F(FilesE2E, NamesAreCheckedAndTheObjectStoreStaysHidden)
{
    u32 file = 0;
    // The object store's own files are neither made nor found here.
    EXPECT_EQ(XSlotFileCreateViaNameEx(app, "QVOBJ000000001234", 16u, kRightAnyone, kRightAnyone, &file),
              0xE0603004u);
    u32 rc = 0;
    FindFile("QVOBJ000000001234", &rc);
    // The lookup has a code of its own, different from the refusal to create such a name and from
    // the card's answer for a missing file. The driver's answer can so be told from a real search.
    EXPECT_EQ(rc, 0xE060310Au);
    FindFile("QVOB", &rc);  // short enough to be a plain name: the card is asked
    EXPECT_EQ(rc, kCardNoFile);
    // A name of 33 characters is refused with the same code as the reserved name at creation, not
    // with a status word from the card.
    EXPECT_EQ(XSlotFileFindEx(app, std::string(33, 'n').c_str(), &file), 0xE0603004u);
    // An application without files lists one empty name.
    u32 len = 0;
    ASSERT_EQ(XSlotFileEnumName(app, static_cast<char*>(nullptr), &len), 0u);
    EXPECT_EQ(len, 1u);
    // A handle the driver never gave out.
    u8 attr[QV_TOKEN_FILEATTR_SIZE];
    EXPECT_EQ(XSlotFileGetAttrEx(app, 0x1234u, attr), QV_ERR_NOT_FOUND);
    EXPECT_EQ(XSlotFileDelete(app, 0x1234u), QV_ERR_NOT_FOUND);
}

// ---- session keys ----------------------------------------------------------------------------------

// A handle for a session key by its card id: refused for a key this process
// already holds and for a usage the driver does not know.
TEST_F(FilesE2E, HandlesForSessionKeysByTheirCardId)
{
    const u64 kh = ImportPlain(kSm4, Pattern(16, 5));
    const u32 id = SlotKeyHandleId(kh);
    // The low half of a handle is its owner and the high half is the key's card id. SlotKeyHandle
    // puts the two together again in the last check.
    const u32 owner = static_cast<u32>(kh);
    u64 other = 0;
    EXPECT_EQ(XSlotSKeyCreateHandle(owner, QV_SYMM_SM4, 0u, id, &other), 0xE0600012u) << "held already";
    EXPECT_EQ(XSlotSKeyCreateHandle(owner, QV_SYMM_SM4, 2u, id + 1000, &other), 0xE0603004u) << "an unknown usage";
    EXPECT_EQ(XSlotSKeyCreateHandle(owner, QV_SYMM_SM4, 0u, id + 1000, static_cast<u64*>(nullptr)), 0xE0603004u);
    // This test made no key with the id + 1000, so the success shows that a handle can be had for
    // an id alone, with usage 1 accepted where 2 was refused.
    ASSERT_EQ(XSlotSKeyCreateHandle(owner, QV_SYMM_SM4, 1u, id + 1000, &other), 0u);
    EXPECT_EQ(other, SlotKeyHandle(id + 1000, owner));
}

TEST_F(FilesE2E, ImportedSm4And3DesKeysMatchOpensslInEveryMode)
{
    for (const Alg* alg : {&kSm4, &k3Des}) {
        const Bytes key = Pattern(alg->keyLen, 40 + alg->keyLen);
        const u64 kh = ImportPlain(*alg, key);
        // The high half carries the card's key id, and zero there would mean that no key was
        // named.
        ASSERT_NE(kh >> 32, 0u);
        CheckCiphers(kh, *alg, key);
        EXPECT_EQ(XSlotSKeyDestroy(kh), 0u);
        BlkSymmParamTag p;
        memset(&p, 0, sizeof p);
        p.symmAlg = alg->id;
        p.encrypt = 1;
        // The destroyed handle is tried once more with otherwise ordinary parameters, so the
        // failure comes from the missing key.
        EXPECT_NE(XSlotSKeyOperationInit(kh, &p), 0u);  // gone from the card
    }
}

TEST_F(FilesE2E, KeysWrappedToAContainerKeyAreImported)
{
    const u32 cnt = NewContainer("unwrap", QV_ASYM_SM2);
    const BlkAsymKeyTag exch = PublicKey(cnt, 1);
    // openssl wraps the key to the container's exchange key.
    const std::string pub = dir + "/exch.der";
    {
        // The token's key as openssl reads it: the SubjectPublicKeyInfo of an SM2 point.
        static const u8 kSpkiHead[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                       0x02, 0x01, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x82,
                                       0x2d, 0x03, 0x42, 0x00, 0x04};
        // The 27 head bytes are followed by x and y of 32 bytes each, which makes 91 bytes for
        // openssl to read.
        Bytes spki(kSpkiHead, kSpkiHead + sizeof kSpkiHead);
        spki.insert(spki.end(), exch.sm2.x, exch.sm2.x + 32);
        spki.insert(spki.end(), exch.sm2.y, exch.sm2.y + 32);
        WriteFile(pub, spki);
    }
    const Bytes key = Pattern(16, 77);
    WriteFile(dir + "/plain", key);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", pub, "-in", dir + "/plain",
                       "-out", dir + "/ct"}),
              0);
    // openssl writes the cipher text as DER while the token takes the plain parts joined: 32 bytes
    // each of x, y and hash, then as many bytes as the key has. For a 16-byte key that is 112.
    const Bytes raw = Sm2DerToRaw(ReadFile(dir + "/ct"));
    ASSERT_EQ(raw.size(), 16u + 96u);

    BlkSKeyDescTag d;
    memset(&d, 0, sizeof d);
    d.length = 24;
    // Mode 2 marks the value as wrapped, and keySpec 1 chooses the exchange key, the same pair
    // whose public half was read above. With another key the card could not unwrap it.
    d.mode = 2;
    d.keySpec = 1;
    d.symmAlg = QV_SYMM_SM4;
    u64 kh = 0;
    ASSERT_EQ(XSlotSKeyImport(cnt, &d, raw.data(), static_cast<u32>(raw.size()), &kh), 0u);
    // A key imported through a container belongs to that container, where a plain import belongs
    // to the slot.
    EXPECT_EQ(static_cast<u32>(kh), cnt);
    const Bytes in = Pattern(32, 8);
    // The import returns no key value, so equal cipher text is the proof that the card unwrapped
    // the right bytes.
    EXPECT_EQ(Cipher(kh, kSm4, 1, 0, 0, {}, in, {32}), OpensslEnc(kSm4, true, 0, false, key, {}, in));

    // A usage the driver does not know is refused before the card holds a
    // key nobody could use.
    const u32 badUsage = 2;
    // The descriptor is reused as a plain import, so the usage is the one thing left to refuse.
    // The counter shows that the refusal comes before any command is sent.
    d.mode = 1;
    memcpy(d.driverData, &badUsage, 4);
    const long before = Commands();
    EXPECT_EQ(XSlotSKeyImport(slot, &d, key.data(), 16u, &kh), 0xE0603004u);
    EXPECT_EQ(Commands(), before);
}

TEST_F(FilesE2E, KeysMadeOnTheTokenComeBackWrappedAndExport)
{
    const u32 cnt = NewContainer("make");
    const std::string sm2Pem = dir + "/host-sm2.pem", rsaPem = dir + "/host-rsa.pem";
    const BlkAsymKeyTag sm2 = OpensslSm2Key(sm2Pem);
    const BlkAsymKeyTag rsa = OpensslRsaKey(rsaPem, 1024);

    // SM4 under an SM2 key: x, y, hash, cipher; openssl unwraps it.
    Bytes wrapped(200);
    u32 len = static_cast<u32>(wrapped.size());
    u64 kh = 0;
    ASSERT_EQ(XSlotSKeyCreate(cnt, QV_SYMM_SM4, 0u, &sm2, wrapped.data(), &len, &kh), 0u);
    ASSERT_EQ(len, 16u + 96u);
    wrapped.resize(len);
    const Bytes sm4 = OpensslDecrypt(sm2Pem, Sm2RawToDer(wrapped));
    ASSERT_EQ(sm4.size(), 16u);
    CheckCiphers(kh, kSm4, sm4);

    // 3DES under an RSA key (PKCS#1 v1.5).
    len = static_cast<u32>(wrapped.size() < 128 ? 128 : wrapped.size());
    wrapped.assign(len, 0);
    u64 kh3 = 0;
    ASSERT_EQ(XSlotSKeyCreate(cnt, QV_SYMM_3DES_3KEY, 1u, &rsa, wrapped.data(), &len, &kh3), 0u);
    ASSERT_EQ(len, 128u);
    const Bytes des = OpensslDecrypt(rsaPem, wrapped);
    ASSERT_EQ(des.size(), 24u);
    CheckCiphers(kh3, k3Des, des);

    // Both export again, under either kind of key.
    Bytes out(128);
    len = static_cast<u32>(out.size());
    // The keys swap their protection here: the 3DES key made under RSA leaves under SM2, and the
    // SM4 key made under SM2 leaves under RSA. The export therefore does not depend on how a key
    // was made.
    ASSERT_EQ(XSlotSKeyExport(kh3, QV_SYMM_3DES_3KEY, &sm2, out.data(), &len), 0u);
    ASSERT_EQ(len, 24u + 96u);
    out.resize(len);
    EXPECT_EQ(OpensslDecrypt(sm2Pem, Sm2RawToDer(out)), des);
    // The buffer was shrunk to 120 bytes, 24 for the key and 96 for SM2, and must grow again for
    // the 128 bytes of RSA.
    out.assign(128, 0);
    len = 128;
    ASSERT_EQ(XSlotSKeyExport(kh, QV_SYMM_SM4, &rsa, out.data(), &len), 0u);
    ASSERT_EQ(len, 128u);
    EXPECT_EQ(OpensslDecrypt(rsaPem, out), sm4);

    // A key that stays on the token: no protecting key, no output.
    u64 kept = 0;
    ASSERT_EQ(XSlotSKeyCreate(cnt, QV_SYMM_SM4, 0u, static_cast<const BlkAsymKeyTag*>(nullptr),
                              static_cast<u8*>(nullptr), static_cast<u32*>(nullptr), &kept),
              0u);
    const Bytes block = Pattern(16, 1);
    const Bytes once = Cipher(kept, kSm4, 1, 0, 0, {}, block, {16});
    // With no wrapped copy, the host cannot recompute the cipher text yet, so the key is first
    // checked against itself. The export below then yields the value, and openssl must reach the
    // same block.
    EXPECT_EQ(Cipher(kept, kSm4, 0, 0, 0, {}, once, {16}), block);
    Bytes keptOut(112);
    len = 112;
    ASSERT_EQ(XSlotSKeyExport(kept, QV_SYMM_SM4, &sm2, keptOut.data(), &len), 0u);
    EXPECT_EQ(OpensslEnc(kSm4, true, 0, false, OpensslDecrypt(sm2Pem, Sm2RawToDer(keptOut)), {}, block), once);
}

TEST_F(FilesE2E, ShortBuffersGetTheNeededLengthAndLeaveTheCardAlone)
{
    const u32 cnt = NewContainer("short");
    const BlkAsymKeyTag sm2 = OpensslSm2Key(dir + "/host.pem");
    const u64 kh = ImportPlain(kSm4, Pattern(16, 3));
    const long before = Commands();

    Bytes out(200);
    // One byte short of the 112 that a 16-byte key needs under SM2. The call must fail and still
    // report 112.
    u32 len = 111;
    EXPECT_EQ(XSlotSKeyExport(kh, QV_SYMM_SM4, &sm2, out.data(), &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 112u);
    len = 0;
    // A null buffer is a question for the length and succeeds, unlike a buffer that is too short.
    EXPECT_EQ(XSlotSKeyExport(kh, QV_SYMM_SM4, &sm2, static_cast<u8*>(nullptr), &len), 0u);
    EXPECT_EQ(len, 112u);
    u64 made = 0;
    len = 50;
    EXPECT_EQ(XSlotSKeyCreate(cnt, QV_SYMM_SM4, 0u, &sm2, out.data(), &len, &made), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 112u);
    // The handle must stay zero, since a caller that got one here would own a key whose wrapped
    // form it never received.
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(Commands(), before);  // no key was made or wrapped on the card
}

TEST_F(FilesE2E, TheDriverItselfAnswersShortBuffersBeforeTheCardMakesAKey)
{
    // The driver's own operations, under the slot's lock as the Slot layer
    // calls them: a short buffer is answered before any card command.
    const u32 cnt = NewContainer("driver");
    const BlkAsymKeyTag sm2 = OpensslSm2Key(dir + "/host.pem");
    const BlkAsymKeyTag rsa = OpensslRsaKey(dir + "/rsa.pem", 1024);
    const u64 kh = ImportPlain(kSm4, Pattern(16, 3));
    // The driver takes indexes in place of the handle: the application is in bits 8 to 15 of the
    // container handle, the container in bits 16 to 31.
    const u8 appIndex = static_cast<u8>(cnt >> 8);
    const u16 cntIndex = static_cast<u16>(cnt >> 16);
    BlkSlotCntInfoTag info;
    // Reading the record inside the counted stretch would raise the counter and hide the point of
    // the test, so it is done first.
    ASSERT_EQ(XSlotCntGetInfo(cnt, &info), 0u);  // the container's record is read from the card now
    // The guard takes the slot's lock and keeps it to the end of the test body; its rc tells
    // whether that worked, and the driver calls may follow only then.
    SlotCtxGuard g(slot);
    ASSERT_EQ(g.rc, 0u);
    const long before = Commands();
    Bytes out(200);
    u32 len = 111, keyId = 0;
    EXPECT_EQ(GmTokenSKeyCreate(slot, appIndex, cntIndex, QV_SYMM_SM4, 0u, &sm2, out.data(), &len, &keyId),
              QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 112u);
    // One byte short of the 128 that a 1024-bit RSA key gives. The needed size depends on the
    // protecting key: 112 under SM2 above, 128 here, for the same SM4 key.
    len = 127;
    EXPECT_EQ(GmTokenSKeyCreate(slot, appIndex, cntIndex, QV_SYMM_SM4, 0u, &rsa, out.data(), &len, &keyId),
              QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    len = 100;
    // The key was imported at slot level, so 0xFF and 0xFFFF stand where an application and a
    // container index would go. The key id is the high half of the handle.
    EXPECT_EQ(GmTokenSKeyExport(slot, 0xFF, 0xFFFF, static_cast<u32>(kh >> 32), QV_SYMM_SM4, &rsa, out.data(), &len),
              QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(keyId, 0u);
    EXPECT_EQ(Commands(), before);
}

TEST_F(FilesE2E, PartialBlocksAndTheBlocksAnUpdateHoldsBack)
{
    const Bytes key = Pattern(16, 11);
    const u64 kh = ImportPlain(kSm4, key);
    // Without padding a partial block at the final ends the operation.
    u32 rc = 0;
    // Of the 20 bytes 16 make a block and 4 are left over, which only the final can notice. The
    // second run on the same handle shows that the failed final does not block a new operation.
    Cipher(kh, kSm4, 1, 0, 0, {}, Pattern(20, 1), {20}, &rc);
    EXPECT_EQ(rc, kPartialBlock);
    Cipher(kh, kSm4, 0, 0, 0, {}, Pattern(20, 1), {20}, &rc);
    EXPECT_EQ(rc, kPartialBlock);

    // An update gives out only whole blocks; a decryption that strips
    // padding keeps the last one for the final.
    BlkSymmParamTag p;
    memset(&p, 0, sizeof p);
    p.symmAlg = QV_SYMM_SM4;
    p.encrypt = 1;
    ASSERT_EQ(XSlotSKeyOperationInit(kh, &p), 0u);
    Bytes buf(64);
    u32 len = 0;
    const Bytes in = Pattern(20, 2);
    // Without a buffer the update only tells the length, 16 for 20 bytes of input. The same input
    // is offered again with a buffer one byte short and then with enough room, and the length
    // stays 16.
    EXPECT_EQ(XSlotSKeyOperationUpdate(kh, in.data(), 20u, static_cast<u8*>(nullptr), &len), 0u);
    EXPECT_EQ(len, 16u);
    len = 15;
    EXPECT_EQ(XSlotSKeyOperationUpdate(kh, in.data(), 20u, buf.data(), &len), 0xE060300Cu);
    EXPECT_EQ(len, 16u);
    len = 64;
    ASSERT_EQ(XSlotSKeyOperationUpdate(kh, in.data(), 20u, buf.data(), &len), 0u);
    EXPECT_EQ(len, 16u);

    // Sixteen bytes already fill a block, so the padding adds a full one and the cipher text is 32
    // bytes long.
    const Bytes ct = OpensslEnc(kSm4, true, 0, true, key, {}, Pattern(16, 5));
    ASSERT_EQ(ct.size(), 32u);
    p.encrypt = 0;
    p.padding = 1;
    // The encryption above was left without a final and still has 4 bytes waiting. This init must
    // start afresh on the same handle, or those bytes would spoil the decryption.
    ASSERT_EQ(XSlotSKeyOperationInit(kh, &p), 0u);
    len = 64;
    ASSERT_EQ(XSlotSKeyOperationUpdate(kh, ct.data(), 32u, buf.data(), &len), 0u);
    // All 32 bytes went in, but only the first block comes out. The driver cannot know yet whether
    // more data follows, and the last block may hold padding that must be removed.
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 16), Pattern(16, 5));
    len = 64;
    ASSERT_EQ(XSlotSKeyOperationFinal(kh, buf.data(), &len), 0u);
    EXPECT_EQ(len, 0u);  // the held block was all padding
}

// ---- SM2 key agreement ----------------------------------------------------------------------------

class Sm2AgreementE2E : public FilesE2E {
protected:
    // Both identities enter the key derivation, so the token and the host must be given the same
    // bytes for each. With a difference the two sides would reach different keys.
    static constexpr const char* kTokenId = "token@example.org";
    static constexpr const char* kHostId = "host@example.org";
    // Holds the private half as well, so the token is handed a copy made by PublicOnly.
    BlkAsymKeyTag hostKey{};

    void SetUp() override
    {
        // The base attaches the library and logs in first; the host pair is added to that state.
        FilesE2E::SetUp();
        memset(&hostKey, 0, sizeof hostKey);
        hostKey.keyType = QV_ASYM_SM2;
        hostKey.keyLen = 32;
        ASSERT_EQ(QvAsymGenKeyPair(&hostKey), 0u);
    }
    static BlkAsymKeyTag PublicOnly(const BlkAsymKeyTag& k)
    {
        BlkAsymKeyTag p = k;
        memset(p.sm2.d, 0, sizeof p.sm2.d);
        return p;
    }
    // The token's side of the key, judged by openssl: one block in ECB.
    void ExpectTokenKeyIs(u64 kh, const Bytes& hostSide)
    {
        // The token's key has no readable value here, so it is compared through its effect: the
        // same block under both keys must give the same cipher text.
        const Bytes block = Pattern(16, 99);
        EXPECT_EQ(Cipher(kh, kSm4, 1, 0, 0, {}, block, {16}), OpensslEnc(kSm4, true, 0, false, hostSide, {}, block));
    }
};

TEST_F(Sm2AgreementE2E, TokenAsSponsorAndHostAsResponderAgree)
{
    const u32 cnt = NewContainer("agree-a", QV_ASYM_SM2);
    const BlkAsymKeyTag tokenPub = PublicKey(cnt, 1);
    BlkAsymKeyTag tokenTemp;
    memset(&tokenTemp, 0, sizeof tokenTemp);
    u64 agreement = 0;
    // The first of three steps. The token gives out its temporary public key and a handle for the
    // unfinished agreement; the host then answers with its own temporary key, and the token
    // completes the agreement through the handle.
    ASSERT_EQ(XSlotSm2KeyAgreeGenData(cnt, 0u, QV_SYMM_SM4, 0u, reinterpret_cast<const u8*>(kTokenId),
                                      static_cast<u32>(strlen(kTokenId)), &tokenTemp, &agreement),
              0u);
    EXPECT_EQ(tokenTemp.keyType, static_cast<u32>(QV_ASYM_SM2));

    BlkAsymKeyTag hostTemp;
    memset(&hostTemp, 0, sizeof hostTemp);
    u8 hostSide[16];
    ASSERT_EQ(QvSm2AgtResponderGenSKey(kTokenId, &tokenPub, &tokenTemp, kHostId, &hostKey, 16u, &hostTemp, hostSide),
              0u);

    // The fixed key comes first and the temporary key second. They are passed as one run of bytes,
    // so they must lie next to each other, as the array ensures, and the length covers both.
    BlkAsymKeyTag peer[2] = {PublicOnly(hostKey), PublicOnly(hostTemp)};
    u64 kh = 0;
    ASSERT_EQ(XSlotSm2KeyAgreeGenKey(agreement, reinterpret_cast<const u8*>(peer), static_cast<u32>(sizeof peer),
                                     reinterpret_cast<const u8*>(kHostId), static_cast<u32>(strlen(kHostId)), &kh),
              0u);
    ExpectTokenKeyIs(kh, Bytes(hostSide, hostSide + 16));
    EXPECT_EQ(XSlotSKeyDestroy(kh), 0u);

    // An agreement serves once.
    u64 again = 0;
    EXPECT_NE(XSlotSm2KeyAgreeGenKey(agreement, reinterpret_cast<const u8*>(peer), static_cast<u32>(sizeof peer),
                                     reinterpret_cast<const u8*>(kHostId), static_cast<u32>(strlen(kHostId)), &again),
              0u);
}

TEST_F(Sm2AgreementE2E, HostAsSponsorAndTokenAsResponderAgree)
{
    const u32 cnt = NewContainer("agree-b", QV_ASYM_SM2);
    const BlkAsymKeyTag tokenPub = PublicKey(cnt, 1);
    BlkAsymKeyTag hostTemp;
    memset(&hostTemp, 0, sizeof hostTemp);
    BlkSm2AgtCtxTag* ctx = nullptr;
    // The context carries the sponsor's state from here to the derivation below. It must therefore
    // live through the token's call and is given back with QvSm2AgtSponsorFinal afterwards.
    ASSERT_EQ(QvSm2AgtSponsorInit(kHostId, &hostKey, &hostTemp, &ctx), 0u);

    const BlkAsymKeyTag hostPub = PublicOnly(hostKey);
    BlkAsymKeyTag tokenTemp;
    memset(&tokenTemp, 0, sizeof tokenTemp);
    const u32 hostIdLen = static_cast<u32>(strlen(kHostId));
    u64 kh = 0;
    // As responder the token already has what it needs from the host, so one call yields both its
    // temporary key and the session key. The host can derive its side only after this, from
    // tokenTemp.
    ASSERT_EQ(XSlotSm2KeyAgreeGenDataAndKey(cnt, 0u, QV_SYMM_SM4, 0u, reinterpret_cast<const u8*>(kTokenId),
                                            static_cast<u32>(strlen(kTokenId)), &hostPub,
                                            static_cast<const BlkAsymKeyTag*>(&hostTemp), &tokenTemp,
                                            reinterpret_cast<const u8*>(kHostId), &hostIdLen,
                                            static_cast<void*>(nullptr), &kh),
              0u);
    u8 hostSide[16];
    ASSERT_EQ(QvSm2AgtSponsorGenSKey(ctx, kTokenId, &tokenPub, &tokenTemp, 16u, hostSide), 0u);
    QvSm2AgtSponsorFinal(&ctx);
    ExpectTokenKeyIs(kh, Bytes(hostSide, hostSide + 16));
}

// ---- a card that takes little data per command --------------------------------------------------------

class SmallCardE2E : public FilesE2E {
protected:
    // The limit is set through the serial, so the card must already be inserted. An empty answer
    // from vtoken means the setting was accepted.
    void BeforeAttach() override { ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "max-data", "64"}), ""); }
};

TEST_F(SmallCardE2E, FilesAndCiphersGoInPiecesTheCardTakes)
{
    // vtoken refuses any read, write or cipher data beyond 64 bytes a
    // command, so success means the driver cut everything to fit.
    const Bytes data = Pattern(1000, 23);
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaNameEx(app, "a-file-with-a-longer-name.dat", 1000u, kRightAnyone, kRightUser, &file),
              0u);
    const long before = Commands();
    ASSERT_EQ(XSlotFileWrite(app, file, data.data(), 0u, 1000u), 0u);
    // The integer division gives 43, so the write must take at least 43 commands, about 23 bytes
    // in each on average. This counts the pieces, while the comparison below checks that they were
    // joined correctly.
    EXPECT_GE(Commands() - before, 1000 / 23);
    Bytes back(1000);
    ASSERT_EQ(XSlotFileRead(app, file, back.data(), 0u, 1000u), 0u);
    EXPECT_EQ(back, data);

    const Bytes key = Pattern(16, 8);
    const u64 kh = ImportPlain(kSm4, key);
    const Bytes iv = Pattern(16, 1);
    const Bytes plain = Pattern(100, 6);
    // The 100 bytes pad to 112, more than one command may carry. CBC must chain across the cuts,
    // or the blocks after the first cut would differ from openssl's.
    const Bytes ct = Cipher(kh, kSm4, 1, 1, 1, iv, plain, {100});
    EXPECT_EQ(ct, OpensslEnc(kSm4, true, 1, true, key, iv, plain));
    EXPECT_EQ(Cipher(kh, kSm4, 0, 1, 1, iv, ct, {static_cast<u32>(ct.size())}), plain);
}

// The media id is the token's to change (tag D0; the token answers it back
// under tag D1), and the device information is read afresh after it.
TEST_F(FilesE2E, MediaIdChangesOnTheToken)
{
    u8 id[64];
    u32 len = sizeof id;
    ASSERT_EQ(XSlotGetMediaId(slot, id, &len), 0u);
    const std::string before(reinterpret_cast<char*>(id), len);
    EXPECT_EQ(before, serial) << "the serial text of the device information";
    // Taken after the first read, so a second read without a new command proves that the answer is
    // kept on the host.
    long commands = Commands();
    len = sizeof id;
    ASSERT_EQ(XSlotGetMediaId(slot, id, &len), 0u);
    EXPECT_EQ(Commands(), commands) << "kept with the device information";

    const std::string fresh = "MEDIA-0042";
    ASSERT_EQ(XSlotChangeMediaId(slot, reinterpret_cast<const u8*>(fresh.data()), static_cast<u32>(fresh.size())), 0u);
    u8 d1[64];
    u32 d1Len = sizeof d1;
    ASSERT_EQ(GmTokenReadTagD1(slot, d1, &d1Len), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d1), d1Len), fresh);
    // Taken again after the direct read of tag D1, which would otherwise be counted and make the
    // next check pass by itself.
    commands = Commands();
    len = sizeof id;
    ASSERT_EQ(XSlotGetMediaId(slot, id, &len), 0u);
    EXPECT_GT(Commands(), commands) << "the device information is read again";

    const std::string tooLong(33, 'x');
    // A text of 33 bytes and a null pointer with a length both get the code used for bad arguments
    // elsewhere in these tests.
    EXPECT_EQ(XSlotChangeMediaId(slot, reinterpret_cast<const u8*>(tooLong.data()), 33u), 0xE0603004u);
    EXPECT_EQ(XSlotChangeMediaId(slot, static_cast<const u8*>(nullptr), 4u), 0xE0603004u);
}

// Remote unblock: the token hands out a challenge, the remote authority (who
// knows the SO PIN) answers it with SM4 under the SO PIN key, and the new
// user PIN reaches the token enciphered to its one-time key.
TEST_F(FilesE2E, RemoteUnblockSetsANewUserPin)
{
    // SHA-1 gives 20 bytes and SM4 takes 16, so the key is the first 16 bytes of the digest of the
    // SO PIN.
    auto soPinKey = [&] {
        u8 digest[20];
        unsigned n = 0;
        EVP_Digest(cfg->defaultSoPin.data, cfg->defaultSoPin.length, digest, &n, EVP_sha1(), nullptr);
        return Bytes(digest, digest + 16);
    };
    auto answer = [&](const Bytes& key, const Bytes& challenge) {
        Bytes out(32);
        int n1 = 0, n2 = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
        // The 16-byte challenge is exactly one block. With padding on, the answer would become 32
        // bytes.
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, out.data(), &n1, challenge.data(), static_cast<int>(challenge.size()));
        EVP_EncryptFinal_ex(c, out.data() + n1, &n2);
        EVP_CIPHER_CTX_free(c);
        out.resize(static_cast<size_t>(n1 + n2));
        return out;
    };
    auto challenge = [&](bool extended) {
        Bytes c(64);
        u32 len = static_cast<u32>(c.size());
        const u32 rc = extended ? XSlotGetRemoteAuthParamEx(app, 1u, c.data(), 0u, &len, static_cast<void*>(nullptr))
                                : XSlotGetRemoteAuthParam(app, 1u, c.data(), &len, static_cast<void*>(nullptr));
        EXPECT_EQ(rc, 0u);
        // A failed request yields an empty challenge, which the size checks in the test body then
        // stop on.
        c.resize(rc == 0 ? len : 0);
        return c;
    };
    const std::string newPin = "remote-77";
    const u8* pin = reinterpret_cast<const u8*>(newPin.data());
    const u32 pinLen = static_cast<u32>(newPin.size());

    // A wrong answer costs an SO try and changes nothing.
    Bytes c = challenge(false);
    ASSERT_EQ(c.size(), 16u);
    Bytes wrong = answer(soPinKey(), c);
    // One flipped bit keeps the length right, so the refusal is about the value of the answer and
    // not its form.
    wrong[0] ^= 1;
    BlkRemoteAuthTag auth{};
    auth.kind = 1;
    // Must name the digest that soPinKey uses, since both sides have to derive the same key from
    // the SO PIN.
    auth.hashAlg = QV_HASH_SHA1;
    // The structure only points at the answer, so the vector has to outlive the calls. The pointer
    // is set again below for the second answer.
    auth.dataA = wrong.data();
    auth.dataALen = static_cast<u32>(wrong.size());
    // The last hex digit of status 63Cx is the number of tries left, which depends on the card's
    // state. The mask drops it, so for example 0xE06163C9 compares as 0xE06163C0.
    EXPECT_EQ(XSlotUnblockPinRemote(app, &auth, 0u, pin, pinLen, static_cast<void*>(nullptr)) & 0xFFFFFFF0u,
              0xE06163C0u);
    EXPECT_NE(XSlotUnblockPinRemote(app, &auth, 0u, pin, pinLen, static_cast<void*>(nullptr)), 0u)
        << "a one-time key serves one attempt";

    // The right answer to a new challenge sets the new PIN.
    c = challenge(true);
    ASSERT_EQ(c.size(), 16u);
    const Bytes right = answer(soPinKey(), c);
    auth.dataA = right.data();
    auth.dataALen = static_cast<u32>(right.size());
    ASSERT_EQ(XSlotUnblockPinRemote(app, &auth, 0u, pin, pinLen, static_cast<void*>(nullptr)), 0u);
    // The new PIN must work and the old one must not, which shows that the PIN was replaced and
    // not just that the call returned success.
    EXPECT_EQ(XSlotVerifyPin(app, 1u, pin, pinLen), 0u);
    EXPECT_NE(XSlotVerifyPin(app, 1u, cfg->defaultUserPin.data, cfg->defaultUserPin.length), 0u);
    EXPECT_EQ(XSlotUnblockPinRemote(app, static_cast<const BlkRemoteAuthTag*>(nullptr), 0u, pin, pinLen,
                                    static_cast<void*>(nullptr)),
              0xE0603004u);
}

}  // namespace
