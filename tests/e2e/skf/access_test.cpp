// Device authentication, the device key, application PINs and fingerprints
// through the smart-token interface, against vtoken.
#include <dlfcn.h>

#include "skf_token.h"

namespace skfe2e {
namespace {

// ---- device authentication and its key ---------------------------------------------------------

TEST_F(SkfToken, DeviceAuthenticationAnswersTheChallenge)
{
    std::vector<u8> setting;
    ASSERT_TRUE(QvSettingHex("device.default_auth_key", "00", &setting));
    const Bytes key(setting.begin(), setting.end());
    // Both sources of the key must agree first; otherwise a failed authentication below could come
    // from a differing setting rather than from the device.
    ASSERT_EQ(key, CardKey()) << "the settings file names the blank card's key";
    EXPECT_EQ(DevAuth(key), SAR_OK);
    // One flipped bit is the smallest wrong key, so a comparison that skipped the first byte would
    // show here. The right key is then tried again to prove that the failure left the device
    // usable.
    Bytes wrong = key;
    wrong[0] ^= 1;
    EXPECT_NE(DevAuth(wrong), SAR_OK);
    EXPECT_EQ(DevAuth(key), SAR_OK) << "a wrong answer blocks nothing";

    // Each call spoils one argument and keeps the other usable: first a null pointer with length
    // 16, then a real buffer with length 0.
    BYTE data[16] = {};
    EXPECT_EQ(skf.SKF_DevAuth(dev, nullptr, 16), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_DevAuth(dev, data, 0), SAR_INVALIDPARAMERR);
}

// Walks one device through a chain of keys, where each step starts from the key the step before it
// left. After each accepted change the old key must fail and the new one must authenticate, except
// that the 6-byte step checks just the new key. That last authentication also gives the next
// change the rights it needs, so the steps cannot be reordered.
TEST_F(SkfToken, DeviceKeyChangesInEveryForm)
{
    Bytes current = CardKey();

    // 16 bytes, sent as they are.
    const Bytes k16 = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    // The interface takes a non-const pointer, so a copy is passed and k16 stays intact for the
    // comparison by authentication afterwards.
    Bytes copy = k16;
    EXPECT_EQ(skf.SKF_ChangeDevAuthKey(dev, copy.data(), 16), kSecurityStatus) << "only after authentication";
    ASSERT_EQ(DevAuth(current), SAR_OK);
    ASSERT_EQ(skf.SKF_ChangeDevAuthKey(dev, copy.data(), 16), SAR_OK);
    EXPECT_NE(DevAuth(current), SAR_OK);
    ASSERT_EQ(DevAuth(k16), SAR_OK);
    current = k16;

    // 6 bytes: the card takes them zero-padded to 16.
    Bytes k6 = {'s', 'e', 'c', 'r', 'e', 't'};
    ASSERT_EQ(skf.SKF_ChangeDevAuthKey(dev, k6.data(), 6), SAR_OK);
    // The card compares whole 16-byte keys, so the test must authenticate with the six letters
    // followed by ten zero bytes, and this padded form is the current key for the next step.
    Bytes padded = k6;
    padded.resize(16, 0);
    ASSERT_EQ(DevAuth(padded), SAR_OK);
    current = padded;

    // 36 bytes: the cryptogram of the new key under the current one and its
    // MAC over the command, chained from the card's challenge.
    const Bytes k36 = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    // The challenge feeds the MAC, so it is fetched right before the block is built, and no other
    // call to the device comes between it and the key change.
    Bytes challenge(8);
    ASSERT_EQ(skf.SKF_GenRandom(dev, challenge.data(), 8), SAR_OK);
    // Two bytes, the key length 16 and a 0, go ahead of the key. That makes 18 bytes, which
    // padding brings to 32, the size asserted below.
    Bytes plain = {16, 0};
    plain.insert(plain.end(), k36.begin(), k36.end());
    const Bytes cryptogram = Sm4Ecb(current, Pad80(plain));
    ASSERT_EQ(cryptogram.size(), 32u);
    // The MAC covers the command header as well as the data. The last header byte is 36, the full
    // data length: 32 bytes of cryptogram plus the 4 bytes of MAC that are not computed yet.
    // Header and cryptogram make 39 bytes, padded to 48 for the cipher's 16-byte blocks.
    Bytes macIn = {0x84, 0x12, 0x00, 0x00, 0x00, 0x00, 36};
    macIn.insert(macIn.end(), cryptogram.begin(), cryptogram.end());
    // The 8-byte challenge fills the first half of the 16-byte starting block and zeros fill the
    // rest.
    Bytes iv = challenge;
    iv.resize(16, 0);
    const Bytes mac = Sm4CbcMac(current, iv, Pad80(macIn));
    Bytes block = cryptogram;
    // Of the MAC just the first 4 bytes are sent, which gives 32 + 4 = 36, the length that selects
    // this form.
    block.insert(block.end(), mac.begin(), mac.begin() + 4);
    ASSERT_EQ(skf.SKF_ChangeDevAuthKey(dev, block.data(), 36), SAR_OK);
    EXPECT_NE(DevAuth(current), SAR_OK);
    ASSERT_EQ(DevAuth(k36), SAR_OK);
    current = k36;

    // The vendor form: the library builds the secure-messaging block itself.
    Bytes oldKey = current;
    // The new key is the blank card's key with another last byte, so the check after the restart
    // can tell the two apart.
    Bytes newKey = CardKey();
    newKey[15] = '9';
    using ExChange = ULONG (*)(DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG);
    auto exChange = reinterpret_cast<ExChange>(dlsym(skf.library, "SKF_Ex_ChangeDevAuthKey"));
    ASSERT_NE(exChange, nullptr);
    // An old key one byte short is refused by its length, and the key stays as it was: the next
    // call still succeeds with the same old key.
    EXPECT_EQ(exChange(dev, oldKey.data(), 15, newKey.data(), 16), kPinLenRange);
    ASSERT_EQ(exChange(dev, oldKey.data(), 16, newKey.data(), 16), SAR_OK);
    EXPECT_NE(DevAuth(current), SAR_OK);
    ASSERT_EQ(DevAuth(newKey), SAR_OK);

    // Lengths the interface refuses before anything is sent.
    for (ULONG len : {0u, 5u, 17u, 35u, 37u}) EXPECT_EQ(skf.SKF_ChangeDevAuthKey(dev, block.data(), len), kPinLenRange);

    // Only the new key opens the card after vtoken restarts.
    ASSERT_NO_FATAL_FAILURE(RestartToken());
    // Tries the blank card's key, then the key before the last change, then the last one, so a
    // restart that fell back to either earlier state would be caught.
    EXPECT_NE(DevAuth(CardKey()), SAR_OK);
    EXPECT_NE(DevAuth(current), SAR_OK);
    EXPECT_EQ(DevAuth(newKey), SAR_OK);
}

// ---- PINs ---------------------------------------------------------------------------------------------

TEST_F(SkfToken, WrongPinsCountDownAndTheAdministratorUnblocks)
{
    HAPPLICATION app = CreateApp("SKFPINS");
    ASSERT_NE(app, nullptr);
    ULONG maxTries = 0, remaining = 0;
    BOOL isDefault = 0;
    ASSERT_EQ(skf.SKF_GetPINInfo(app, 1, &maxTries, &remaining, &isDefault), SAR_OK);
    EXPECT_EQ(maxTries, 6u);
    EXPECT_EQ(remaining, 6u);
    EXPECT_EQ(isDefault, 1) << "a fresh PIN is the default one";

    // Five wrong tries report 5, 4, 3, 2, 1. The loop ends when the unsigned counter reaches 0.
    // Setting retry to 99 each time exposes a call that does not write its count.
    for (ULONG left = 5; left >= 1; --left) {
        ULONG retry = 99;
        EXPECT_EQ(skf.SKF_VerifyPIN(app, 1, const_cast<char*>("00000000"), &retry), kPinIncorrect);
        EXPECT_EQ(retry, left) << "the count vtoken holds";
    }
    // The sixth wrong try uses up the last one, and it already answers with the locked code
    // instead of the incorrect one.
    ULONG retry = 99;
    EXPECT_EQ(skf.SKF_VerifyPIN(app, 1, const_cast<char*>("00000000"), &retry), kPinLocked);
    EXPECT_EQ(retry, 0u);
    retry = 99;
    EXPECT_EQ(skf.SKF_VerifyPIN(app, 1, const_cast<char*>("87654321"), &retry), kPinLocked)
        << "even the right PIN, once blocked";
    EXPECT_EQ(retry, 0u);

    // The administrator's wrong PIN counts his own tries down.
    retry = 99;
    EXPECT_EQ(skf.SKF_UnblockPIN(app, const_cast<char*>("99999999"), const_cast<char*>("11112222"), &retry),
              kPinIncorrect);
    EXPECT_EQ(retry, 5u);
    retry = 99;
    // The right administrator PIN both lifts the block and sets 11112222 as the user PIN, which
    // the login after it proves with a full count of 6.
    ASSERT_EQ(skf.SKF_UnblockPIN(app, const_cast<char*>("12345678"), const_cast<char*>("11112222"), &retry), SAR_OK);
    EXPECT_EQ(retry, 6u) << "the administrator PIN's tries, back to the maximum";
    retry = 99;
    EXPECT_EQ(skf.SKF_VerifyPIN(app, 1, const_cast<char*>("11112222"), &retry), SAR_OK);
    EXPECT_EQ(retry, 6u);
    EXPECT_EQ(skf.SKF_UnblockPIN(app, nullptr, const_cast<char*>("1"), &retry), SAR_INVALIDPARAMERR);
}

// The card's count of tries with a bit flipped on the way ("left 7" of 6):
// refused as a bad answer, never passed on; the next read gives the card's
// own count.
TEST_F(SkfToken, ACountOfTriesAboveTheMaximumIsABadAnswer)
{
    HAPPLICATION app = CreateApp("SKFTAMPER");
    ASSERT_NE(app, nullptr);
    ULONG maxTries = 0, remaining = 0;
    BOOL isDefault = 0;
    // The answer is maximum, tries left, default flag: its byte 1 goes from
    // 6 to 7.
    vt.Ctl({"fault", "--serial", serial, "tamper", "1"});
    // The altered answer must fail as a whole. The same call is then repeated without a fault, and
    // it must succeed.
    EXPECT_EQ(skf.SKF_GetPINInfo(app, 1, &maxTries, &remaining, &isDefault), SAR_FAIL);
    ASSERT_EQ(skf.SKF_GetPINInfo(app, 1, &maxTries, &remaining, &isDefault), SAR_OK);
    EXPECT_EQ(maxTries, 6u);
    EXPECT_EQ(remaining, 6u);
}

// Changing a PIN checks the old one like a login does: a wrong old PIN costs a try (6 to 5), and
// the right one restores the count to 6.
TEST_F(SkfToken, ChangedPinPersistsAndClearsTheDefaultFlag)
{
    HAPPLICATION app = CreateApp("SKFCHANGE");
    ASSERT_NE(app, nullptr);
    ULONG retry = 99;
    EXPECT_EQ(skf.SKF_ChangePIN(app, 1, const_cast<char*>("00000000"), const_cast<char*>("24681357"), &retry),
              kPinIncorrect);
    EXPECT_EQ(retry, 5u);
    ASSERT_EQ(skf.SKF_ChangePIN(app, 1, const_cast<char*>("87654321"), const_cast<char*>("24681357"), &retry), SAR_OK);
    EXPECT_EQ(retry, 6u);
    ULONG maxTries = 0, remaining = 0;
    // Starts at 1 so that the 0 expected below must have been written by the call.
    BOOL isDefault = 1;
    ASSERT_EQ(skf.SKF_GetPINInfo(app, 1, &maxTries, &remaining, &isDefault), SAR_OK);
    EXPECT_EQ(isDefault, 0);
    ASSERT_EQ(skf.SKF_GetPINInfo(app, 0, &maxTries, &remaining, &isDefault), SAR_OK);
    EXPECT_EQ(isDefault, 1) << "the administrator PIN was not changed";

    ASSERT_NO_FATAL_FAILURE(RestartToken());
    // The restart ends the earlier session, so the application is opened again by name and app
    // takes the new handle.
    ASSERT_EQ(skf.SKF_OpenApplication(dev, const_cast<char*>("SKFCHANGE"), &app), SAR_OK);
    EXPECT_EQ(LoginUser(app, "87654321"), kPinIncorrect);
    EXPECT_EQ(LoginUser(app, "24681357"), SAR_OK);
}

TEST_F(SkfToken, PinTypesAndArguments)
{
    HAPPLICATION app = CreateApp("SKFTYPES");
    ASSERT_NE(app, nullptr);
    ULONG retry = 0, a = 0, b = 0;
    BOOL d = 0;
    EXPECT_EQ(skf.SKF_VerifyPIN(app, 2, const_cast<char*>("87654321"), nullptr), kUserTypeInvalid)
        << "the type comes first, even without a retry pointer";
    EXPECT_EQ(skf.SKF_VerifyPIN(app, 1, const_cast<char*>("87654321"), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_ChangePIN(app, 2, const_cast<char*>("1"), const_cast<char*>("2"), &retry), kUserTypeInvalid);
    EXPECT_EQ(skf.SKF_GetPINInfo(app, 2, &a, &b, &d), kUserTypeInvalid);
    EXPECT_EQ(skf.SKF_GetPINInfo(app, 1, &a, nullptr, &d), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_VerifyPIN(dev, 1, const_cast<char*>("87654321"), &retry), SAR_INVALIDHANDLEERR)
        << "a device handle is no application";
    // The administrator PIN verifies as type 0.
    EXPECT_EQ(skf.SKF_VerifyPIN(app, 0, const_cast<char*>("12345678"), &retry), SAR_OK);
    EXPECT_EQ(retry, 6u);
}

TEST_F(SkfToken, ClearSecureStateEndsTheLogin)
{
    // Anyone may make files here; this one is written by the user only.
    HAPPLICATION app = CreateApp("SKFCLEAR", 0xFF);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(skf.SKF_CreateFile(app, const_cast<char*>("userdata"), 64, 0xFF, 0x10), SAR_OK);
    // Sixteen bytes at offset 0 fit the 64-byte file, so the same write can be repeated three
    // times with the login state as the one thing that changes.
    BYTE data[16] = {1, 2, 3};
    EXPECT_EQ(skf.SKF_WriteFile(app, const_cast<char*>("userdata"), 0, data, sizeof data), kSecurityStatus)
        << "a user-rights write before the login";
    ASSERT_EQ(LoginUser(app), SAR_OK);
    EXPECT_EQ(skf.SKF_WriteFile(app, const_cast<char*>("userdata"), 0, data, sizeof data), SAR_OK);
    ASSERT_EQ(skf.SKF_ClearSecureState(app), SAR_OK);
    EXPECT_EQ(skf.SKF_WriteFile(app, const_cast<char*>("userdata"), 0, data, sizeof data), kSecurityStatus);
}

// ---- fingerprints ----------------------------------------------------------------------------------

TEST_F(SkfToken, FingerprintsRegisterListVerifyAndGo)
{
    using FpFn = ULONG (*)(HAPPLICATION, ULONG, ULONG);
    using FpVerifyFn = ULONG (*)(HAPPLICATION, ULONG, ULONG, ULONG*);
    using FpInfoFn = ULONG (*)(HAPPLICATION, ULONG, ULONG*, ULONG*);
    using FpHasFn = ULONG (*)(HAPPLICATION, ULONG, BOOL*);
    using FpEnumFn = ULONG (*)(HAPPLICATION, ULONG, BYTE*);
    // These entry points are looked up by name and cast, so the compiler cannot check the
    // signatures above against the library. A change to a parameter list there must be made here
    // too.
    auto reg = reinterpret_cast<FpFn>(dlsym(skf.library, "SKF_Ex_FpRegister"));
    auto unreg = reinterpret_cast<FpFn>(dlsym(skf.library, "SKF_Ex_FpUnregister"));
    auto verify = reinterpret_cast<FpVerifyFn>(dlsym(skf.library, "SKF_Ex_FpVerify"));
    auto info = reinterpret_cast<FpInfoFn>(dlsym(skf.library, "SKF_Ex_FpGetInfo"));
    auto has = reinterpret_cast<FpHasFn>(dlsym(skf.library, "SKF_Ex_HasFingerprint"));
    auto list = reinterpret_cast<FpEnumFn>(dlsym(skf.library, "SKF_Ex_FpEnum"));
    // A missing symbol gives a null pointer, so this must stop the test before any of them is
    // called.
    ASSERT_TRUE(reg && unreg && verify && info && has && list);

    HAPPLICATION app = CreateApp("SKFFINGERS");
    ASSERT_NE(app, nullptr);
    BOOL any = 1;
    ASSERT_EQ(has(app, 1, &any), SAR_OK);
    EXPECT_EQ(any, 0);

    Finger("press");
    ASSERT_EQ(reg(app, 1, 3), SAR_OK);
    Finger("press");
    ASSERT_EQ(reg(app, 1, 7), SAR_OK);
    // Fingers are numbered 0 to 9, so 10 is the first number refused. Neither this call nor the
    // one with user type 2 is given a finger press.
    EXPECT_EQ(reg(app, 1, 10), SAR_INVALIDPARAMERR);
    EXPECT_EQ(reg(app, 2, 4), kUserTypeInvalid);

    // The buffer is one byte longer than the answer. The 1s belong at indexes 3 and 7, the fingers
    // registered above, and the byte at index 10 must keep its 0xEE, or the library wrote past
    // ten.
    BYTE fingers[11];
    memset(fingers, 0xEE, sizeof fingers);
    ASSERT_EQ(list(app, 1, fingers), SAR_OK);
    const BYTE want[11] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0xEE};
    EXPECT_EQ(memcmp(fingers, want, sizeof want), 0) << "ten bytes, one per finger";
    ASSERT_EQ(has(app, 1, &any), SAR_OK);
    EXPECT_EQ(any, 1);
    ASSERT_EQ(has(app, 0, &any), SAR_OK);
    EXPECT_EQ(any, 0) << "the administrator has fingers of his own";

    ULONG maxTries = 0, remaining = 0;
    ASSERT_EQ(info(app, 1, &maxTries, &remaining), SAR_OK);
    // With more than one try, the single miss below leaves at least one, so it answers as
    // incorrect and not as locked.
    ASSERT_GT(maxTries, 1u);
    EXPECT_EQ(remaining, maxTries);

    ULONG retry = 99;
    Finger("finger=3");
    EXPECT_EQ(verify(app, 1, 1, &retry), SAR_OK);
    EXPECT_EQ(retry, maxTries);
    Finger("finger=5");
    retry = 99;
    EXPECT_EQ(verify(app, 1, 1, &retry), kPinIncorrect) << "a finger never registered";
    EXPECT_EQ(retry, maxTries - 1) << "the tries the card reports";
    Finger("finger=7");
    EXPECT_EQ(verify(app, 1, 0, &retry), SAR_OK) << "finger 0 goes as one attempt";
    // The miss with finger 5 had lowered the count by one; reading it back from the token shows
    // that finger 7 brought it to the maximum again.
    ASSERT_EQ(info(app, 1, &maxTries, &remaining), SAR_OK);
    EXPECT_EQ(remaining, maxTries) << "a recognised finger restores the tries";

    EXPECT_EQ(unreg(app, 1, 10), SAR_INVALIDPARAMERR);
    ASSERT_EQ(unreg(app, 1, 255), SAR_OK) << "255 reaches the token: every finger";
    // The buffer still holds the 1s of the earlier listing, so the zeros checked next must come
    // from this call.
    ASSERT_EQ(list(app, 1, fingers), SAR_OK);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(fingers[i], 0) << i;
    ASSERT_EQ(has(app, 1, &any), SAR_OK);
    EXPECT_EQ(any, 0);
}

}  // namespace
}  // namespace skfe2e
