// Access control, files and certificates against a scripted Slot function
// list: the answers a real token rarely gives on demand (a fingerprint
// match's device failures, a file-based token's reserved files, a list
// longer than any fixed buffer), and what exactly reaches the Slot layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfModelHooks.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"
#include "tests/skf/scripted_slot.h"

namespace {

using skftest::Put;

constexpr u32 kSlot = 1;
constexpr u32 kApp = kSlot | (3u << 8);
constexpr u32 kCnt = kApp | (2u << 16);

// What the scripted token answers and what it was asked.
struct Script {
    u32 setParamResult = 0;
    std::vector<u32> setParamValues;
    u32 remaining = 5;
    u32 remainingAfterSensor = 5;  // what the card counts once the sensor answered
    u32 pinInfoResult = 0;
    u32 pinInfoResultAfterSensor = 0;  // how a read of the tries fails once the sensor answered
    u32 verifyResult = 0;
    std::vector<u8> changeValue;
    std::string files;  // NUL-separated names, as the Slot layer lists them (with the final NUL)
    std::vector<std::string> created, written, deleted;
    std::vector<u32> cntDeletes;
    std::vector<u32> certSpecs;
} g;

u32 FakeSetParamEx(u32, u32 id, const u8*, u32, u32 value, void*)
{
    if (id == kParamExFpMatch) g.setParamValues.push_back(value);
    g.remaining = g.remainingAfterSensor;
    g.pinInfoResult = g.pinInfoResultAfterSensor;
    return g.setParamResult;
}
u32 FakeGetPinInfo(u32, u32, u32* maxTries, u32* remaining, u32* isDefault)
{
    if (g.pinInfoResult) return g.pinInfoResult;
    if (maxTries) *maxTries = 10;
    if (remaining) *remaining = g.remaining;
    if (isDefault) *isDefault = 1;
    return 0;
}
u32 FakeVerifyPin(u32, u32, const u8*, u32) { return g.verifyResult; }
u32 FakeChangePin(u32, u32, const u8*, u32, const u8* value, u32 length)
{
    g.changeValue.assign(value, value + length);
    return 0;
}
u32 FakeFileEnumName(u32, char* names, u32* length)
{
    return QvGetReturnData(g.files.data(), static_cast<u32>(g.files.size()), names, length);
}
u32 FakeFileCreate(u32, const char* name, u32, u32, u32, u32* file)
{
    g.created.push_back(name);
    *file = 7;
    return 0;
}
u32 FakeFileFind(u32, const char*, u32* file)
{
    *file = 7;
    return 0;
}
u32 FakeFileWrite(u32, u32, const u8*, u32, u32)
{
    g.written.push_back("7");
    return 0;
}
u32 FakeFileDelete(u32, u32)
{
    g.deleted.push_back("7");
    return 0;
}
u32 FakeCntDelete(u32, u32 selector)
{
    g.cntDeletes.push_back(selector);
    return 0;
}
u32 FakeCntWriteCert(u32, u32 spec, const u8*, u32)
{
    g.certSpecs.push_back(spec);
    return 0;
}

u32 FakeGetList(BlkSlotFunListTag* list)
{
    skftest::PutScriptedBase(list);
    Put(list, kXEntry_SlotSetParamEx, &FakeSetParamEx);
    Put(list, kXEntry_SlotGetPinInfo, &FakeGetPinInfo);
    Put(list, kXEntry_SlotVerifyPin, &FakeVerifyPin);
    Put(list, kXEntry_SlotChangePin, &FakeChangePin);
    Put(list, kXEntry_SlotFileEnumName, &FakeFileEnumName);
    Put(list, kXEntry_SlotFileCreateViaNameEx, &FakeFileCreate);
    Put(list, kXEntry_SlotFileFindEx, &FakeFileFind);
    Put(list, kXEntry_SlotFileWrite, &FakeFileWrite);
    Put(list, kXEntry_SlotFileDelete, &FakeFileDelete);
    Put(list, kXEntry_SlotCntDelete, &FakeCntDelete);
    Put(list, kXEntry_SlotCntWriteCert, &FakeCntWriteCert);
    return 0;
}

class SkfScripted : public skftest::ScriptedSlotTest {
protected:
    void SetUp() override
    {
        g = Script{};
        ASSERT_NO_FATAL_FAILURE(StartScripted(&FakeGetList, 2));
        ASSERT_NO_FATAL_FAILURE(AddRecords(kSlot, "APP", kApp, kCnt));
    }
};

// ---- fingerprint verification ----------------------------------------------------------------------

// Only the card's PIN answers read as a wrong or blocked finger; the others
// that share their bits (0x6FFx, 0xFFFF) are device failures and go through
// the common mapping.  After a wrong finger the tries are read again: a read
// that finds the token gone answers its removal, any other failed read still
// a wrong finger.
TEST_F(SkfScripted, FingerprintVerificationResultMap)
{
    struct Case {
        u32 slotResult;
        u32 remainingAfter;
        u32 readAfter;  // the tries read after the sensor answered
        ULONG sar;
        ULONG retry;
    };
    const Case cases[] = {
        {0, 5, 0, SAR_OK, 5},
        {0xE06163C3, 3, 0, SAR_PIN_INCORRECT, 3},  // a wrong finger: the tries are read again
        {0xE06163C0, 0, 0, SAR_PIN_LOCKED, 0},     // the last try went
        {0xE0616983, 0, 0, SAR_PIN_LOCKED, 0},     // blocked
        {0xE0616FF0, 5, 0, SAR_FAIL, 5},
        {0xE061FFFF, 5, 0, SAR_FAIL, 5},
        {0xE0603008, 5, 0, SAR_TIMEOUTERR, 5},  // the sensor gave up
        // A wrong finger, then the token pulled before the tries are read
        // again: the count read before the sensor stays.
        {0xE06163C3, 3, QV_DEV_ERR_NOT_OPEN, SAR_DEVICE_REMOVED, 5},
        {0xE06163C3, 3, QV_DEV_ERR_GONE, SAR_DEVICE_REMOVED, 5},
        // A read that failed with no sign of the token gone: still a wrong finger.
        {0xE06163C3, 3, QV_DEV_ERR_READ, SAR_PIN_INCORRECT, 5},
    };
    for (const Case& c : cases) {
        g.remaining = 5;
        g.remainingAfterSensor = c.remainingAfter;
        g.pinInfoResult = 0;
        g.pinInfoResultAfterSensor = c.readAfter;
        g.setParamResult = c.slotResult;
        g.setParamValues.clear();
        ULONG retry = 99;
        EXPECT_EQ(QvSKF_Ex_FpVerify(app, 1, 2, &retry), c.sar) << std::hex << c.slotResult << " " << c.readAfter;
        EXPECT_EQ(retry, c.retry) << std::hex << c.slotResult << " " << c.readAfter;
        ASSERT_EQ(g.setParamValues.size(), 1u);
        EXPECT_EQ(g.setParamValues[0], (6u << 24) | 2u) << "the user's fingerprint type and the low byte";
    }
}

TEST_F(SkfScripted, FingerprintVerificationArguments)
{
    ULONG retry = 0;
    EXPECT_EQ(QvSKF_Ex_FpVerify(app, 0, 0x300, &retry), SAR_OK);
    ASSERT_EQ(g.setParamValues.size(), 1u);
    EXPECT_EQ(g.setParamValues[0], (7u << 24) | 1u) << "the administrator's type; a low byte of 0 goes as 1";

    EXPECT_EQ(QvSKF_Ex_FpVerify(app, 2, 1, &retry), SAR_USER_TYPE_INVALID);
    EXPECT_EQ(QvSKF_Ex_FpVerify(app, 1, 1, nullptr), SAR_INVALIDPARAMERR);
    g.remaining = 0;
    g.setParamValues.clear();
    EXPECT_EQ(QvSKF_Ex_FpVerify(app, 1, 1, &retry), SAR_PIN_LOCKED);
    EXPECT_TRUE(g.setParamValues.empty()) << "a blocked finger PIN never reaches the sensor";
    EXPECT_EQ(QvSKF_Ex_FpVerify(cnt, 1, 1, &retry), SAR_INVALIDHANDLEERR) << "a container is no application";
}

// ---- PINs and the device key ------------------------------------------------------------------------

TEST_F(SkfScripted, PinResultsCarryTheTriesLeft)
{
    struct Case {
        u32 card;
        ULONG sar;
        ULONG retry;
    };
    const Case cases[] = {
        {0, SAR_OK, 5},
        {0xE06163C4, SAR_PIN_INCORRECT, 4},
        {0xE06163C0, SAR_PIN_LOCKED, 0},
        {0xE0616983, SAR_PIN_LOCKED, 0},
        {0xE0616982, 0x0A100016, 99},
    };
    for (const Case& c : cases) {
        g.verifyResult = c.card;
        ULONG retry = 99;
        EXPECT_EQ(QvSKF_VerifyPIN(app, 1, const_cast<char*>("1234"), &retry), c.sar) << std::hex << c.card;
        EXPECT_EQ(retry, c.retry) << std::hex << c.card;
    }
    EXPECT_EQ(QvSKF_VerifyPIN(app, 2, const_cast<char*>("1234"), nullptr), SAR_USER_TYPE_INVALID)
        << "the type is checked before the retry pointer";
}

TEST_F(SkfScripted, DeviceKeyIsPaddedToSixteenBytes)
{
    u8 six[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(QvSKF_ChangeDevAuthKey(dev, six, 6), SAR_OK);
    std::vector<u8> want(16, 0);
    memcpy(want.data(), six, 6);
    EXPECT_EQ(g.changeValue, want);

    u8 block[36];
    for (u32 i = 0; i < sizeof block; ++i) block[i] = static_cast<u8>(i + 1);
    ASSERT_EQ(QvSKF_ChangeDevAuthKey(dev, block, 36), SAR_OK);
    EXPECT_EQ(g.changeValue, std::vector<u8>(block, block + 36));

    for (ULONG len : {0u, 5u, 17u, 35u, 37u}) EXPECT_EQ(QvSKF_ChangeDevAuthKey(dev, block, len), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(QvSKF_ChangeDevAuthKey(dev, nullptr, 16), SAR_INVALIDPARAMERR);
    EXPECT_EQ(QvSKF_ChangeDevAuthKey(app, block, 16), SAR_INVALIDHANDLEERR);
}

TEST_F(SkfScripted, SecureKeyChangeNeedsAGmToken)
{
    skftest::g_family = 1;
    u8 oldKey[16] = {}, newKey[16] = {};
    g.changeValue.clear();
    EXPECT_EQ(QvSKF_Ex_ChangeDevAuthKey(dev, oldKey, 16, newKey, 16), SAR_NOTSUPPORTYETERR);
    EXPECT_TRUE(g.changeValue.empty());
    EXPECT_EQ(QvSKF_Ex_ChangeDevAuthKey(dev, oldKey, 15, newKey, 16), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(QvSKF_Ex_ChangeDevAuthKey(dev, oldKey, 16, nullptr, 16), SAR_INVALIDPARAMERR);
}

// ---- a file-based token's reserved files ------------------------------------------------------------

std::string NameList(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names) s += n + std::string(1, '\0');
    return s + std::string(1, '\0');
}

TEST_F(SkfScripted, FileBasedTokenHidesItsOwnFiles)
{
    skftest::g_family = 1;
    g.files = NameList({"alpha", "rhm_app_keys", "beta", "rhm_app_", "rhm_ap"});
    ULONG size = 0;
    ASSERT_EQ(QvSKF_EnumFiles(app, nullptr, &size), SAR_OK);
    const std::string shown = NameList({"alpha", "beta", "rhm_ap"});
    EXPECT_EQ(size, shown.size());
    std::vector<char> out(size + 4, 'x');
    ULONG small = size - 1;
    EXPECT_EQ(QvSKF_EnumFiles(app, out.data(), &small), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, size);
    ASSERT_EQ(QvSKF_EnumFiles(app, out.data(), &size), SAR_OK);
    EXPECT_EQ(std::string(out.data(), size), shown);

    // The driver's own files can be neither made, written nor removed.
    char reserved[] = "rhm_app_keys";
    u8 data[4] = {};
    EXPECT_EQ(QvSKF_CreateFile(app, reserved, 16, 0xFF, 0xFF), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(QvSKF_WriteFile(app, reserved, 0, data, 4), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(QvSKF_DeleteFile(app, reserved), SAR_NOTSUPPORTYETERR);
    EXPECT_TRUE(g.created.empty() && g.written.empty() && g.deleted.empty());

    // On a GM token the same names are plain files.
    skftest::g_family = 2;
    EXPECT_EQ(QvSKF_CreateFile(app, reserved, 16, 0xFF, 0xFF), SAR_OK);
    EXPECT_EQ(QvSKF_WriteFile(app, reserved, 0, data, 4), SAR_OK);
    EXPECT_EQ(QvSKF_DeleteFile(app, reserved), SAR_OK);
    size = 0;
    ASSERT_EQ(QvSKF_EnumFiles(app, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, g.files.size()) << "listed as the Slot layer gives it";
}

// A list longer than the fixed buffer a file-based token's list was once
// read into: it comes back whole.
TEST_F(SkfScripted, FullFileListOfAFileBasedToken)
{
    skftest::g_family = 1;
    std::vector<std::string> names, visible;
    for (int i = 0; i < 700; ++i) {
        char name[33];
        snprintf(name, sizeof name, "%s%04d_%.15s", i % 7 == 0 ? "rhm_app_" : "file", i, "abcdefghijklmnopqrstuvwxyz");
        names.push_back(name);
        if (i % 7) visible.push_back(name);
    }
    g.files = NameList(names);
    ASSERT_GT(g.files.size(), 16897u);
    ULONG size = 0;
    ASSERT_EQ(QvSKF_EnumFiles(app, nullptr, &size), SAR_OK);
    std::vector<char> out(size);
    ASSERT_EQ(QvSKF_EnumFiles(app, out.data(), &size), SAR_OK);
    EXPECT_EQ(std::string(out.data(), size), NameList(visible));
}

TEST_F(SkfScripted, FileBasedTokenReplacesTheCertificate)
{
    u8 cert[8] = {0x30, 6};
    skftest::g_family = 1;
    ASSERT_EQ(QvSKF_ImportCertificate(cnt, 1, cert, sizeof cert), SAR_OK);
    ASSERT_EQ(QvSKF_ImportCertificate(cnt, 0, cert, sizeof cert), SAR_OK);
    EXPECT_EQ(g.cntDeletes, (std::vector<u32>{18, 17})) << "the signature certificate, then the exchange one";
    EXPECT_EQ(g.certSpecs, (std::vector<u32>{2, 1}));
    skftest::g_family = 2;
    g.cntDeletes.clear();
    ASSERT_EQ(QvSKF_ImportCertificate(cnt, 1, cert, sizeof cert), SAR_OK);
    EXPECT_TRUE(g.cntDeletes.empty()) << "a GM token replaces it itself";
    EXPECT_EQ(QvSKF_ImportCertificate(cnt, 1, cert, 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(QvSKF_ImportCertificate(app, 1, cert, sizeof cert), SAR_INVALIDHANDLEERR);
}

}  // namespace
