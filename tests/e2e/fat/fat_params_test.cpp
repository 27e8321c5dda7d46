// The FAT driver's parameters, protect key, reset, cached PINs, driver
// parameters and SM2 key agreement end to end: the Slot function list, the
// FAT test registration and vtoken's FAT card, with the tokenui stand-in
// answering the confirmation dialogs.  The agreement's other side is the
// host's own SM2 key exchange; both sides must hold one key.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/QvSettings.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvSm2Agt.h"
#include "crypto/QvSymm.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatPin.h"
#include "drivers/fat/FatTokenInfo.h"
#include "fat_e2e_support.h"
#include "slot/QvDevSlot.h"
#include "slot/QvPinProtect.h"
#include "slot/SlotClient.h"
#include "slot/SlotPin.h"
#include "slot/SlotSKey.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"
#include "tests/support/attached_slot.h"
#include "tests/support/hex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using Bytes = std::vector<u8>;
using testhex::Hex;
using testhex::ToHex;

using fate2e::g_profile;
using fate2e::kUserPin;

// Returns a copy of a struct field, so that gtest's comparison macros, which take their arguments
// by const reference, bind to a temporary. A field of a packed struct cannot be bound to such a
// reference directly.
template <class T>
T Val(T v)
{
    return v;
}

// SetUp leaves the token attached but not logged in; the two tests that generate key pairs call
// Login() themselves first.
class FatParamsE2e : public fate2e::FatCardTest {
protected:
    FatParamsE2e() : FatCardTest("fatparamsui", 20000) {}

    void SetUp() override
    {
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_NO_FATAL_FAILURE(UseProfile([](BlkProductCfgTag& p) {
            p.customerTag = FAT_CUSTOMER_ZQBK;  // the edition of the protect key
            p.devCfg.tableId = fate2e::OwnTableId(0x0C000000u);
            p.singleKeyUsage = 0;
        }));
        ASSERT_NO_FATAL_FAILURE(InsertFormatted());
        Attach();
    }

    void Setting(const std::string& line)
    {
        // The line is appended, so settings already in the file stay. The temporary stream is
        // destroyed at the end of this statement, which flushes and closes the file before the
        // reload reads it.
        std::ofstream(vt.settings, std::ios::app) << line << "\n";
        QvSettingsReload();
    }
    // The count is a running total since the test began, not since the last call: three dialogs in
    // a row are checked with Closed(1), Closed(2) and Closed(3).
    size_t Closed(size_t expect) { return ClosedDialogs(expect, 150); }
};

// ---- parameters -------------------------------------------------------------------------------

TEST_F(FatParamsE2e, ExtendedParametersTheCardParameterAndTheSigningTimeOut)
{
    u8 record[QV_TOKEN_PARAMEX_SIZE];
    u32 len = sizeof record;
    ASSERT_EQ(XSlotGetParamEx(slot, kParamExRecord, record, &len, 0u), 0u);
    BlkFatParamExTag p;
    std::memcpy(&p, record, sizeof p);
    u32 ids = 0, size = 4;
    ASSERT_EQ(QvDevGetAttr(slot, QV_ATTR_DEVICE_ID, &ids, &size), 0u);
    // Vendor in the high half, product in the low half: 0x1234 and 0x5678 would compare as
    // 0x12345678. The cast comes before the shift so that the arithmetic is unsigned.
    EXPECT_EQ(static_cast<u32>(Val(p.vendorId)) << 16 | Val(p.productId), ids);
    EXPECT_EQ(Val(p.cosVersion), 0x0205u);
    EXPECT_EQ(Val(p.sm3), 0x80000006u);

    // The parameter set with its dialog shown and closed, read back here and
    // by a process that reads it from the card.
    BlkFatParamTag set = {{0, 0}, 1};
    ASSERT_EQ(XSlotSetParam(slot, static_cast<const void*>(&set)), 0u);
    EXPECT_EQ(Closed(1), 1u);
    // 7 is neither of the values this test sets, so a call that answers success without filling in
    // the value fails the next check.
    BlkFatParamTag got = {{0, 0}, 7};
    ASSERT_EQ(XSlotGetParam(slot, static_cast<void*>(&got)), 0u);
    EXPECT_EQ(Val(got.value), 1u);
    set.value = 0;
    ASSERT_EQ(XSlotSetParam(slot, static_cast<const void*>(&set)), 0u);
    EXPECT_EQ(Closed(2), 2u);
    // A negative counter is taken as 0. Otherwise a step from -1 to 0 would count as one command
    // sent, though none was.
    const long before = std::max(0L, vt.Counter(serial, "fat_cmd_8033"));
    ASSERT_EQ(XSlotSet2GSignTimeOut(slot, 45u), 0u);
    EXPECT_GE(vt.Counter(serial, "fat_cmd_8033") - before, 1);
    EXPECT_EQ(Closed(3), 3u) << "the time-out's dialog is closed too";
    // Ending and starting the library stands in for the new process. The value expected from it is
    // 0, the second one set; a 1 would mean that the second write never reached the card.
    XSlotLibFinal();
    ASSERT_EQ(XSlotLibInit(), 0u);
    Attach();
    got.value = 7;
    ASSERT_EQ(XSlotGetParam(slot, static_cast<void*>(&got)), 0u);
    EXPECT_EQ(Val(got.value), 0u);
}

// The protect key: unset tail, nothing sent; then the counter the card
// reports goes up by one with each update, the tail at the block's end.
TEST_F(FatParamsE2e, ProtectKeyCounterAndTailThroughTheCard)
{
    BlkFatProtectKeyTag key;
    std::memset(&key, 0, sizeof key);
    key.length = 24;
    for (u32 i = 0; i < 24; ++i) key.key[i] = static_cast<u8>(i + 1);
    // No tail is configured at this point, so the update fails although the key itself is filled
    // in. The zero counter and length read next show that it failed before anything was stored.
    EXPECT_EQ(XSlotUpdateProtectKey(slot, static_cast<const void*>(&key)), QV_ERR_INVALID_DATA);
    BlkFatProtectKeyInfoTag info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(XSlotGetProtectKeyInfo(slot, static_cast<void*>(&info)), 0u);
    EXPECT_EQ(Val(info.counter), 0u) << "no key reached the card";
    EXPECT_EQ(Val(info.second), 0u);

    Setting("fat.protect_key_tail = 0A0B0C0D");
    for (const char* expect : {"01", "02"}) {
        ASSERT_EQ(XSlotUpdateProtectKey(slot, static_cast<const void*>(&key)), 0u) << expect;
        ASSERT_EQ(XSlotGetProtectKeyInfo(slot, static_cast<void*>(&info)), 0u);
        // The counter is two ASCII digits in one u16, first digit in the high byte: "01" is
        // 0x3031, so the shift yields '0' and the mask yields '1'.
        const u16 c = info.counter;
        EXPECT_EQ(std::string({static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}), expect);
        // 24 bytes of key, then a 22-byte block: 2 counter digits, the 2 characters "00", 14
        // digits of time and the 4-byte tail.
        EXPECT_EQ(Val(info.second), 24u + 22u) << "the key and its time block";
        EXPECT_EQ(ToHex(Bytes(info.rest + 10, info.rest + 14)), "0a0b0c0d");
    }
    // Two dialogs for the two accepted updates: the refused one before them showed none.
    EXPECT_EQ(Closed(2), 2u);

    // A key whose time block the card kept with counter 09 (or 99), set by
    // a raw command through the secure channel: the next update says 10 (01).
    for (const auto& step : {std::pair<std::string, std::string>{"09", "10"}, {"99", "01"}}) {
        // The text part of the time block, 2 + 2 + 14 = 18 characters; the 4 raw tail bytes are
        // added after it.
        const std::string block = step.first + "00" + "20261215120000";
        // The lengths must agree with what is appended below: 0x2E is 46, for 24 key bytes, 18
        // characters and 4 tail bytes, and 0x30 is 48, those 46 plus the two bytes D2 2E.
        Bytes cmd = Hex("80330000 30 D2 2E");
        cmd.insert(cmd.end(), key.key, key.key + 24);
        cmd.insert(cmd.end(), block.begin(), block.end());
        const Bytes tail = Hex("0A0B0C0D");
        cmd.insert(cmd.end(), tail.begin(), tail.end());
        u8 answer[16];
        u32 n = sizeof answer;
        ASSERT_EQ(XSlotSendApduPlus(slot, cmd.data(), static_cast<u32>(cmd.size()), answer, &n, 1u), 0u);
        ASSERT_EQ(XSlotGetProtectKeyInfo(slot, static_cast<void*>(&info)), 0u);
        // Confirms that the raw command took effect before the update builds on it; "09" reads
        // back as 0x3039.
        ASSERT_EQ(Val(info.counter), static_cast<u32>(step.first[0] << 8 | step.first[1]));
        ASSERT_EQ(XSlotUpdateProtectKey(slot, static_cast<const void*>(&key)), 0u) << step.first;
        ASSERT_EQ(XSlotGetProtectKeyInfo(slot, static_cast<void*>(&info)), 0u);
        const u16 c = info.counter;
        // The counter runs in decimal digits, not in binary: 09 carries to 10, and 99 wraps to 01,
        // skipping 00.
        EXPECT_EQ(std::string({static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}), step.second);
    }
    // Two more than before, one for each update in the loop; the raw commands show no dialog.
    EXPECT_EQ(Closed(4), 4u);

    // Another edition: refused.
    XSlotLibFinal();
    // Changed while the library is down, so the attach below runs under the other tag. The tail is
    // still configured, so this refusal has another cause than the one at the start of the test,
    // and another code.
    g_profile.customerTag = 0x504C5800;
    ASSERT_EQ(XSlotLibInit(), 0u);
    Attach();
    EXPECT_EQ(XSlotUpdateProtectKey(slot, static_cast<const void*>(&key)), SLOT_ERR_NOT_SUPPORTED);
}

// After the reset the token information is read through the same slot handle, with no new attach
// in between.
TEST_F(FatParamsE2e, ResetAnswersTheAtrAndTheTokenWorksOn)
{
    u8 atr[64];
    u32 n = sizeof atr;
    ASSERT_EQ(XSlotReset(slot, atr, &n), 0u) << std::hex;
    EXPECT_EQ(ToHex(Bytes(atr, atr + n)), "3b0a51564641544341524401");
    BlkTokenInfoTag info;
    SlotTokenInfoPrepare(&info);
    EXPECT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(Val(info.labelLen), 12u);
}

// ---- cached PINs, PIN state, EncodePin type 17 ------------------------------------------------

TEST_F(FatParamsE2e, CachedPinGoesToTheCopyOfTheModeAndClearPinStateDropsBoth)
{
    // The second pass relies on the clearing at the end of the first: with mode 2 the local copy
    // must be empty, and it was the one filled under mode 1.
    for (u32 mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        // Set with the token still attached; the caching calls below must follow the new mode
        // without a new attach.
        g_profile.pinCacheMode = mode;
        // Form 1 caches the encoded user PIN (type 1: the 16-byte key),
        // form 2 the given value (type 17: unchanged).
        for (u32 form : {1u, 2u}) {
            ASSERT_EQ(XSlotCachePinSetEx(slot, form, reinterpret_cast<const u8*>(kUserPin.data()),
                                         static_cast<u32>(kUserPin.size())),
                      0u);
            BlkCachedPinRecTag local, shared;
            // Both copies are read under one lock. The last argument picks the copy, 1 for the
            // local and 2 for the shared one, and an error from the first read is kept.
            ASSERT_EQ(Locked([&] {
                          QvErrorCode rc = FatTokenCachePinGet(slot, 0, 1, 1, reinterpret_cast<BlkCachedPinTag*>(&local));
                          if (rc == 0) rc = FatTokenCachePinGet(slot, 0, 1, 2, reinterpret_cast<BlkCachedPinTag*>(&shared));
                          return rc;
                      }),
                      0u);
            const BlkCachedPinRecTag& used = mode == 1 ? local : shared;
            const BlkCachedPinRecTag& other = mode == 1 ? shared : local;
            EXPECT_EQ(Val(other.length), 0u) << "the other copy stays empty";
            ASSERT_GT(Val(used.length), 0u);
            u8 plain[64];
            u32 plainLen = sizeof plain;
            // The cached value is stored encrypted, so it has to be decrypted before its length or
            // text can be compared. plainLen goes in as the room in the buffer and comes back as
            // the length of the PIN.
            ASSERT_EQ(P11PinProtectDecrypt(slot, used.value, used.length, plain, &plainLen), 0u);
            if (form == 1) {
                EXPECT_EQ(plainLen, 16u) << "the PIN key";
            } else {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plainLen), kUserPin)
                    << "type 17 keeps the PIN as given";
            }
        }
        // Clearing must empty both copies, whichever the mode uses.
        ASSERT_EQ(XSlotSetParamEx(slot, kParamExClearPinState, static_cast<const u8*>(nullptr), 0u, 0u,
                                  static_cast<void*>(nullptr)),
                  0u);
        BlkCachedPinRecTag local, shared;
        ASSERT_EQ(Locked([&] {
                      FatTokenCachePinGet(slot, 0, 1, 1, reinterpret_cast<BlkCachedPinTag*>(&local));
                      return FatTokenCachePinGet(slot, 0, 1, 2, reinterpret_cast<BlkCachedPinTag*>(&shared));
                  }),
                  0u);
        EXPECT_EQ(Val(local.length), 0u);
        EXPECT_EQ(Val(shared.length), 0u);
    }
}

// ---- driver parameters ------------------------------------------------------------------------

TEST_F(FatParamsE2e, DriverParameter9IsKeptAnd10ListsTheCertificate)
{
    const u32 v = 0x5A;
    ASSERT_EQ(XSlotSetParamEx(slot, kParamExDrv9, reinterpret_cast<const u8*>(&v), 4u, 0u, static_cast<void*>(nullptr)),
              0u);
    u8 out[4] = {};
    // Reads the value straight from the driver under the lock, not through the Slot call that set
    // it.
    ASSERT_EQ(Locked([&] { return FatTokenGetDrvParam(slot, 9, out, 4); }), 0u);
    u32 got = 0;
    std::memcpy(&got, out, 4);
    EXPECT_EQ(got, v);

    // A certificate in a container's exchange slot, then driver parameter 10.
    Login();
    const u32 cnt = Container("listed");
    ASSERT_EQ(XSlotCntGenKey(cnt, 1u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    // A throwaway RSA key just to have a certificate; it does not match the SM2 pair in the
    // container, and the write is accepted all the same.
    EVP_PKEY* pk = EVP_RSA_gen(1024);
    ASSERT_NE(pk, nullptr);
    const Bytes cert = fate2e::SelfSignedCert(pk, 9, 30, "FAT params");
    EVP_PKEY_free(pk);
    ASSERT_EQ(XSlotCntWriteCert(cnt, 1u, cert.data(), static_cast<u32>(cert.size())), 0u);
    u8 list[2] = {};
    auto readList = [&] {
        return Locked([&] {
            BlkFatTokenCtxTag* ctx = nullptr;
            QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx);
            // The two bytes are copied out while the lock is held, so ctx is not used after it is
            // released.
            if (rc == 0) std::memcpy(list, ctx->certList, 2);
            return rc;
        });
    };
    ASSERT_EQ(readList(), 0u);
    EXPECT_EQ(list[0], 0u) << "writing the certificate lists nothing";
    const u32 usage = 1;
    // Takes the container's handle, where parameter 9 took the slot's. The usage 1 names the
    // exchange slot, where the certificate was written.
    ASSERT_EQ(XSlotSetParamEx(cnt, kParamExDrv10, reinterpret_cast<const u8*>(&usage), 4u, 0u,
                              static_cast<void*>(nullptr)),
              0u);
    ASSERT_EQ(readList(), 0u);
    EXPECT_EQ(list[0], 1u);
    EXPECT_NE(list[1], 0u) << "the certificate's unit entry";
    // Another process reads the list from the card's header.
    XSlotLibFinal();
    ASSERT_EQ(XSlotLibInit(), 0u);
    Attach();
    // Zeroed so that the 1 checked below cannot be left over from the earlier read.
    std::memset(list, 0, sizeof list);
    ASSERT_EQ(readList(), 0u);
    EXPECT_EQ(list[0], 1u);
}

// ---- SM2 key agreement ------------------------------------------------------------------------

// One block under the agreed key on the card, SM4-ECB.
Bytes CardEncrypt(u64 key, const Bytes& block)
{
    // The checks in this helper are EXPECT, since gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    BlkSymmParamTag p;
    std::memset(&p, 0, sizeof p);
    p.symmAlg = QV_SYMM_SM4;
    p.encrypt = 1;
    EXPECT_EQ(XSlotSKeyOperationInit(key, &p), 0u);
    Bytes out(16);
    u32 n = 16;
    EXPECT_EQ(XSlotSKeyOperationUpdate(key, block.data(), 16u, out.data(), &n), 0u);
    // The whole block has come out of the update; the final call ends the operation, and its
    // output goes to a scratch buffer that is not looked at.
    u8 rest[16];
    u32 m = sizeof rest;
    EXPECT_EQ(XSlotSKeyOperationFinal(key, rest, &m), 0u);
    return out;
}

// The host's counterpart of CardEncrypt. The agreed key on the card is known here just by its
// handle, so the tests compare one block encrypted on both sides instead of the keys themselves.
Bytes HostEncrypt(const u8* key, const Bytes& block)
{
    Bytes out(16);
    u32 n = 16;
    EXPECT_EQ(QvSymmEncEcb(QV_SYMM_SM4, key, block.data(), 16, out.data(), &n), 0u);
    return out;
}

// Copies the type, length and point into a zeroed record, so the private part of a host key pair
// is never handed to the card's side.
BlkAsymKeyTag PublicOnly(const BlkAsymKeyTag& k)
{
    BlkAsymKeyTag p;
    std::memset(&p, 0, sizeof p);
    p.keyType = k.keyType;
    p.keyLen = k.keyLen;
    std::memcpy(p.sm2.x, k.sm2.x, 32);
    std::memcpy(p.sm2.y, k.sm2.y, 32);
    return p;
}

// Runs the agreement once in each direction. In both, the sponsor's temporary public key must
// exist before the responder can derive, and the sponsor derives last, from the responder's
// temporary key.
TEST_F(FatParamsE2e, Sm2AgreementBetweenCardAndHostGivesOneKey)
{
    Login();
    const u32 cnt = Container("agree");
    ASSERT_EQ(XSlotCntGenKey(cnt, 1u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    BlkAsymKeyTag cardPub;
    std::memset(&cardPub, 0, sizeof cardPub);
    ASSERT_EQ(XSlotCntReadPubKey2(cnt, 1u, &cardPub), 0u);
    BlkAsymKeyTag host;
    std::memset(&host, 0, sizeof host);
    // Type and length are set before the call, as they tell it which kind of pair to make.
    host.keyType = QV_ASYM_SM2;
    host.keyLen = 32;
    ASSERT_EQ(QvAsymGenKeyPair(&host), 0u);
    const BlkAsymKeyTag hostPub = PublicOnly(host);
    const std::string cardId = "card@fat", hostId = "host@fat";
    const Bytes block = Hex("00112233445566778899AABBCCDDEEFF");
    {
        // A container without an SM2 key pair agrees nothing.
        const u32 empty = Container("keyless");
        BlkAsymKeyTag temp;
        u64 agreement = 0;
        EXPECT_EQ(XSlotSm2KeyAgreeGenData(empty, 1u, static_cast<u32>(QV_SYMM_SM4), 0u,
                                          reinterpret_cast<const u8*>(cardId.data()), static_cast<u32>(cardId.size()),
                                          &temp, &agreement),
                  SLOT_ERR_MISSING);
    }

    // The card sponsors, the host responds.
    {
        BlkAsymKeyTag cardTemp;
        std::memset(&cardTemp, 0, sizeof cardTemp);
        u64 agreement = 0;
        // Gives the card's temporary public key for the host and an agreement handle, which the
        // second call needs to finish with the same temporary pair.
        ASSERT_EQ(XSlotSm2KeyAgreeGenData(cnt, 1u, static_cast<u32>(QV_SYMM_SM4), 0u,
                                          reinterpret_cast<const u8*>(cardId.data()), static_cast<u32>(cardId.size()),
                                          &cardTemp, &agreement),
                  0u);
        BlkAsymKeyTag hostTemp;
        std::memset(&hostTemp, 0, sizeof hostTemp);
        u8 kHost[16];
        ASSERT_EQ(QvSm2AgtResponderGenSKey(cardId.c_str(), &cardPub, &cardTemp, hostId.c_str(), &host, 16, &hostTemp,
                                           kHost),
                  0u);
        // Both public keys travel as one run of bytes, the long-term key first and the temporary
        // one second.
        BlkAsymKeyTag peer[2] = {hostPub, PublicOnly(hostTemp)};
        u64 key = 0;
        ASSERT_EQ(XSlotSm2KeyAgreeGenKey(agreement, reinterpret_cast<const u8*>(peer), static_cast<u32>(sizeof peer),
                                         reinterpret_cast<const u8*>(hostId.data()), static_cast<u32>(hostId.size()),
                                         &key),
                  0u);
        EXPECT_GE(SlotKeyHandleId(key), 2u) << "an agreed key takes a record past the card's own";
        EXPECT_EQ(ToHex(CardEncrypt(key, block)), ToHex(HostEncrypt(kHost, block)));
        EXPECT_EQ(XSlotSKeyDestroy(key), 0u);
        // The record is free now; handle 17 names none.
        EXPECT_EQ(XSlotSKeyDestroy(key), SLOT_ERR_NOT_FOUND);
        // The low part is that of a handle that was valid a moment ago, so the id 17 alone causes
        // the range error, distinct from the not-found answer for a freed record.
        EXPECT_EQ(XSlotSKeyDestroy(SlotKeyHandle(17, SlotKeyHandleLow(key))), SLOT_ERR_RANGE);
    }
    // The host sponsors, the card responds.
    {
        BlkAsymKeyTag hostTemp;
        std::memset(&hostTemp, 0, sizeof hostTemp);
        BlkSm2AgtCtxTag* ctx = nullptr;
        // The context keeps the host's side of the agreement until the card has answered; it is
        // passed to the derivation below and then released.
        ASSERT_EQ(QvSm2AgtSponsorInit(hostId.c_str(), &host, &hostTemp, &ctx), 0u);
        const BlkAsymKeyTag sponsorTemp = PublicOnly(hostTemp);
        BlkAsymKeyTag cardTemp;
        std::memset(&cardTemp, 0, sizeof cardTemp);
        const u32 hostIdLen = static_cast<u32>(hostId.size());
        u64 key = 0;
        // As responder the card already has both of the host's public keys, so one call yields its
        // temporary key and the agreed key, with no agreement handle in between.
        ASSERT_EQ(XSlotSm2KeyAgreeGenDataAndKey(cnt, 1u, static_cast<u32>(QV_SYMM_SM4), 0u,
                                                reinterpret_cast<const u8*>(cardId.data()),
                                                static_cast<u32>(cardId.size()), &hostPub, &sponsorTemp, &cardTemp,
                                                reinterpret_cast<const u8*>(hostId.data()), &hostIdLen,
                                                static_cast<void*>(nullptr), &key),
                  0u);
        u8 kHost[16];
        ASSERT_EQ(QvSm2AgtSponsorGenSKey(ctx, cardId.c_str(), &cardPub, &cardTemp, 16, kHost), 0u);
        QvSm2AgtSponsorFinal(&ctx);
        EXPECT_EQ(ToHex(CardEncrypt(key, block)), ToHex(HostEncrypt(kHost, block)));
    }
}

}  // namespace
