// The device functions as an application sees them: the library loaded by
// the C client, a private vtoken as the token.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/own_process.h"
#include "tests/support/spawn.h"
#include "skf_e2e.h"
#include "skf_peer.h"

namespace {

using skftest::Names;
using skftest::Peer;
using skftest::SkfE2e;
using skftest::SlotName;

std::string Trim(const std::string& s)
{
    std::string t = s;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

// ---- the export list --------------------------------------------------------------------------

TEST(SkfExports, DynamicSymbolTableHoldsExactlyTheCheckedInNames)
{
    std::string out;
    ASSERT_EQ(testspawn::Run({"/usr/bin/nm", "-D", "--defined-only", TOKENP11_LIB_PATH}, &out), 0);
    std::set<std::string> exported;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(line.rfind(' ') + 1);
        if (name.rfind("SKF", 0) == 0 || name.find("Skf") != std::string::npos || name.find("SKF_") != std::string::npos)
            exported.insert(name);
    }
    std::set<std::string> expected;
    std::ifstream file(std::string(TOKENP11_SOURCE_DIR) + "/tests/skf/skf_exports.txt");
    for (std::string name; std::getline(file, name);)
        if (!name.empty()) expected.insert(name);
    ASSERT_EQ(expected.size(), 101u);
    EXPECT_EQ(exported, expected);
    // The implementations and the unexported vendor functions stay inside.
    for (const char* inner : {"QvSKF_EnumDev", "SKF_Ex_SetDevSn", "SKF_Ex_RsaPriKeyEncrypt", "HAppParse",
                              "HCntParse", "SkfFinishCall"})
        EXPECT_EQ(exported.count(inner), 0u) << inner;
}

TEST(SkfExports, ClientResolvesEveryStandardFunction)
{
    SkfClient skf;
    char missing[2048];
    EXPECT_EQ(skf_client_open(&skf, TOKENP11_LIB_PATH, missing, sizeof missing), SKF_STD_FUNCTION_COUNT) << missing;
    EXPECT_STREQ(missing, "");
    // A null handle is refused with a code, never a crash.
    EXPECT_EQ(skf.SKF_DigestUpdate(nullptr, nullptr, 0), SAR_INVALIDHANDLEERR);
    skf_client_close(&skf);
}

// ---- listing -------------------------------------------------------------------------------------

TEST_F(SkfE2e, EnumDevWithNoTokenGivesSizeZero)
{
    char list[64];
    memset(list, 0x5A, sizeof list);
    ULONG size = sizeof list;
    EXPECT_EQ(skf.SKF_EnumDev(1, list, &size), SAR_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(static_cast<unsigned char>(list[0]), 0x5Au) << "the list is left untouched";
    EXPECT_EQ(skf.SKF_EnumDev(1, list, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(SkfE2e, EnumDevListsOneAndSeveralTokens)
{
    // The slots of several tokens: numbered on the library's first sight of each.
    if (testproc::RanInOwnProcess()) return;
    ASSERT_FALSE(vt.Insert().empty());
    EXPECT_EQ(WaitForDevices(1), std::vector<std::string>{SlotName(1)});

    const std::string second = Trim(vt.Insert());
    ASSERT_FALSE(vt.Insert().empty());
    ASSERT_EQ(WaitForDevices(3).size(), 3u);
    vt.Ctl({"remove", "--serial", second});
    ASSERT_EQ(WaitForDevices(2).size(), 2u);

    // Size query, then a short buffer, then the list itself.
    ULONG size = 0;
    ASSERT_EQ(skf.SKF_EnumDev(1, nullptr, &size), SAR_OK);
    ASSERT_EQ(size, 33u);
    char list[64];
    memset(list, 0x5A, sizeof list);
    ULONG shortSize = 32;
    EXPECT_EQ(skf.SKF_EnumDev(1, list, &shortSize), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortSize, 33u);
    ASSERT_EQ(skf.SKF_EnumDev(1, list, &size), SAR_OK);
    ASSERT_EQ(size, 33u);
    static const char kExpected[33] = "ZUZORAR00000001\0ZUZORAR00000003";
    EXPECT_EQ(memcmp(list, kExpected, 33), 0) << std::string(list, 33);
    EXPECT_EQ(static_cast<unsigned char>(list[33]), 0x5Au) << "nothing past the list is written";
}

TEST_F(SkfE2e, DeviceNamesAreCheckedAndReadInEitherCase)
{
    ASSERT_FALSE(vt.Insert().empty());
    ASSERT_EQ(WaitForDevices(1).size(), 1u);
    DEVHANDLE h = nullptr;
    struct Case {
        const char* name;
        ULONG connect;
        ULONG state;  // of SKF_GetDevState; 2: its result is SAR_INVALIDPARAMERR
    };
    const Case cases[] = {
        {"ZUZORAR00000001", SAR_OK, 1},
        {"ZUZORAR0000000a", 0x0A10000D, 0},  // slot 10: well formed, no device
        {"ZUZORAR0000000A", 0x0A10000D, 0},
        {"zuzorar00000001", SAR_INVALIDPARAMERR, 2},  // the prefix is case-sensitive
        {"ZUZORAR0000001", SAR_INVALIDPARAMERR, 2},   // 14 characters
        {"ZUZORAR0000000G", SAR_INVALIDPARAMERR, 2},
        {"ZUZORAR000000010", SAR_INVALIDPARAMERR, 1},  // GetDevState looks at 15 characters only
    };
    for (const Case& c : cases) {
        EXPECT_EQ(skf.SKF_ConnectDev(const_cast<char*>(c.name), &h), c.connect) << c.name;
        if (c.connect == SAR_OK) {
            EXPECT_EQ(skf.SKF_DisConnectDev(h), SAR_OK);
        }
        ULONG state = 7;
        const ULONG rc = skf.SKF_GetDevState(const_cast<char*>(c.name), &state);
        if (c.state == 2) {
            EXPECT_EQ(rc, SAR_INVALIDPARAMERR) << c.name;
        } else {
            EXPECT_EQ(rc, SAR_OK) << c.name;
            EXPECT_EQ(state, c.state) << c.name;
        }
    }
    EXPECT_EQ(skf.SKF_ConnectDev(nullptr, &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_ConnectDev(const_cast<char*>("ZUZORAR00000001"), nullptr), SAR_INVALIDPARAMERR);
}

// ---- information, label, random numbers, commands -------------------------------------------------

TEST_F(SkfE2e, DevInfoShowsTheTokensLabelSerialAndVersions)
{
    const std::string serial = Trim(vt.Insert());
    ASSERT_EQ(WaitForDevices(1).size(), 1u);
    DEVHANDLE h = Connect(SlotName(1));
    DEVINFO info;
    memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(skf.SKF_GetDevInfo(h, &info), SAR_OK);
    EXPECT_EQ(info.Version.major, 2);
    EXPECT_EQ(info.Version.minor, 0);
    EXPECT_EQ(std::string(info.Label, strnlen(info.Label, 32)), "vtoken");
    EXPECT_EQ(std::string(info.SerialNumber, strnlen(info.SerialNumber, 32)), serial);
    EXPECT_NE(std::string(info.Manufacturer, strnlen(info.Manufacturer, 64)), "");
    // The card's operating system 2.0 and firmware 1.0.
    EXPECT_EQ(info.HWVersion.major, 2);
    EXPECT_EQ(info.HWVersion.minor, 0);
    EXPECT_EQ(info.FirmwareVersion.major, 1);
    EXPECT_EQ(info.FirmwareVersion.minor, 0);
    ULONG asym = 0;
    memcpy(&asym, &info.AlgAsymCap, sizeof asym);  // a packed field: copied, never bound by reference
    EXPECT_NE(asym, 0u);
    EXPECT_EQ(std::count(info.Reserved, info.Reserved + 64, 0), 64);
    EXPECT_EQ(skf.SKF_GetDevInfo(h, nullptr), SAR_INVALIDPARAMERR);

    // The vendor form: the same fields, the words from byte 200.
    unsigned char p0[300];
    memset(p0, 0x5A, sizeof p0);
    ASSERT_EQ(skf.SKF_GetDevInfoP0(h, p0), SAR_OK);
    const unsigned char* packed = reinterpret_cast<const unsigned char*>(&info);
    EXPECT_EQ(memcmp(p0, packed, 198), 0);
    EXPECT_EQ(p0[198], 0);
    EXPECT_EQ(p0[199], 0);
    EXPECT_EQ(memcmp(p0 + 200, packed + 198, 32 + 64), 0);
    EXPECT_EQ(p0[296], 0x5A) << "296 bytes exactly";
    EXPECT_EQ(skf.SKF_GetDevInfoP0(h, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_DisConnectDev(h), SAR_OK);
}

TEST_F(SkfE2e, SetLabelPersistsOnTheToken)
{
    const std::string serial = Trim(vt.Insert());
    ASSERT_EQ(WaitForDevices(1).size(), 1u);
    DEVHANDLE h = Connect(SlotName(1));
    EXPECT_EQ(skf.SKF_SetLabel(h, nullptr), SAR_NAMELENERR);
    EXPECT_EQ(skf.SKF_SetLabel(h, const_cast<char*>("123456789012345678901234567890123")), SAR_NAMELENERR);
    ASSERT_EQ(skf.SKF_SetLabel(h, const_cast<char*>("payroll key")), SAR_OK);
    EXPECT_EQ(skf.SKF_DisConnectDev(h), SAR_OK);

    // Unplugged and plugged in again: the card kept it.
    vt.Ctl({"remove", "--serial", serial});
    ASSERT_EQ(WaitForDevices(0).size(), 0u);
    vt.Insert("hid", serial);
    ASSERT_EQ(WaitForDevices(1).size(), 1u);
    h = Connect(SlotName(1));
    DEVINFO info;
    ASSERT_EQ(skf.SKF_GetDevInfo(h, &info), SAR_OK);
    EXPECT_EQ(std::string(info.Label, strnlen(info.Label, 32)), "payroll key");
    EXPECT_EQ(skf.SKF_DisConnectDev(h), SAR_OK);
}

TEST_F(SkfE2e, GenRandomAndTransmitReachTheCard)
{
    ASSERT_FALSE(vt.Insert().empty());
    ASSERT_EQ(WaitForDevices(1).size(), 1u);
    DEVHANDLE h = Connect(SlotName(1));
    unsigned char a[48] = {0}, b[48] = {0};
    ASSERT_EQ(skf.SKF_GenRandom(h, a, sizeof a), SAR_OK);
    ASSERT_EQ(skf.SKF_GenRandom(h, b, sizeof b), SAR_OK);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(skf.SKF_GenRandom(h, a, 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_GenRandom(h, nullptr, 8), SAR_INVALIDPARAMERR);

    // The card's random command, sent as it stands.
    unsigned char command[] = {0x80, 0x50, 0x00, 0x00, 0x08};
    unsigned char answer[64];
    ULONG answerLen = sizeof answer;
    ASSERT_EQ(skf.SKF_Transmit(h, command, sizeof command, answer, &answerLen), SAR_OK);
    ASSERT_GE(answerLen, 8u);
    if (answerLen == 10) {
        EXPECT_EQ(answer[8], 0x90);
        EXPECT_EQ(answer[9], 0x00);
    } else {
        EXPECT_EQ(answerLen, 8u);
    }
    EXPECT_EQ(skf.SKF_DisConnectDev(h), SAR_OK);
}

// ---- handles -------------------------------------------------------------------------------------

TEST_F(SkfE2e, HandlesBeforeStartAndUnknownHandles)
{
    // Nothing has started the provider yet.
    if (testproc::RanInOwnProcess()) return;
    EXPECT_EQ(skf.SKF_GenRandom(nullptr, nullptr, 0), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_GenRandom(reinterpret_cast<DEVHANDLE>(0x123456), nullptr, 0), SAR_FAIL);
    ULONG size = 0;
    ASSERT_EQ(skf.SKF_EnumDev(1, nullptr, &size), SAR_OK);  // the first listing starts it
    unsigned char r[8];
    EXPECT_EQ(skf.SKF_GenRandom(reinterpret_cast<DEVHANDLE>(0x123456), r, 8), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_GenRandom(reinterpret_cast<DEVHANDLE>(0x07123456), r, 8), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_DisConnectDev(reinterpret_cast<DEVHANDLE>(0x123456)), SAR_INVALIDHANDLEERR);
}

TEST_F(SkfE2e, ConnectingTwiceGivesTwoHandlesAndCloseHandleRefusesDevices)
{
    ASSERT_FALSE(vt.Insert().empty());
    ASSERT_EQ(WaitForDevices(1).size(), 1u);
    DEVHANDLE a = Connect(SlotName(1));
    DEVHANDLE b = Connect(SlotName(1));
    ASSERT_NE(a, b);
    EXPECT_EQ(skf.SKF_CloseHandle(a), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_DisConnectDev(a), SAR_OK);
    unsigned char r[8];
    EXPECT_EQ(skf.SKF_GenRandom(a, r, 8), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_GenRandom(b, r, 8), SAR_OK);
    EXPECT_EQ(skf.SKF_DisConnectDev(b), SAR_OK);
}

TEST_F(SkfE2e, SwappedTokenIsReportedRemovedAndStillDisconnects)
{
    // The new token takes the free slot only where no earlier token of the
    // process has named it.
    if (testproc::RanInOwnProcess()) return;
    const std::string first = Trim(vt.Insert());
    ASSERT_EQ(WaitForDevices(1).size(), 1u);
    DEVHANDLE h = Connect(SlotName(1));
    vt.Ctl({"remove", "--serial", first});
    ASSERT_EQ(WaitForDevices(0).size(), 0u);
    ASSERT_FALSE(vt.Insert().empty());  // another token
    ASSERT_EQ(WaitForDevices(1), std::vector<std::string>{SlotName(1)});

    DEVINFO info;
    unsigned char r[8];
    EXPECT_EQ(skf.SKF_GetDevInfo(h, &info), SAR_DEVICE_REMOVED);
    EXPECT_EQ(skf.SKF_GenRandom(h, r, 8), SAR_DEVICE_REMOVED);
    EXPECT_EQ(skf.SKF_SetLabel(h, const_cast<char*>("x")), SAR_DEVICE_REMOVED);
    EXPECT_EQ(skf.SKF_LockDev(h, 1000), SAR_DEVICE_REMOVED);
    EXPECT_EQ(skf.SKF_DisConnectDev(h), SAR_OK);
    EXPECT_EQ(skf.SKF_GenRandom(h, r, 8), SAR_INVALIDHANDLEERR);
    // A fresh connection reaches the new token.
    DEVHANDLE fresh = Connect(SlotName(1));
    EXPECT_EQ(skf.SKF_GenRandom(fresh, r, 8), SAR_OK);
    EXPECT_EQ(skf.SKF_DisConnectDev(fresh), SAR_OK);
}

// ---- the device lock across processes --------------------------------------------------------------

struct PeerResult {
    unsigned rc = 0xFFFFFFFF;
    long ms = -1;
};

PeerResult PeerLock(Peer& peer, unsigned timeoutMs)
{
    peer.Send("lock " + std::to_string(timeoutMs) + "\n");
    const std::string line = peer.Line();
    PeerResult r;
    EXPECT_EQ(sscanf(line.c_str(), "rc=%X ms=%ld", &r.rc, &r.ms), 2) << line;
    return r;
}

TEST_F(SkfE2e, LockDevExcludesAnotherProcessUntilUnlocked)
{
    ASSERT_FALSE(vt.Insert().empty());
    ASSERT_EQ(WaitForDevices(1).size(), 1u);
    DEVHANDLE h = Connect(SlotName(1));
    Peer peer;
    ASSERT_EQ(peer.Line(), "ready");

    ASSERT_EQ(skf.SKF_LockDev(h, 0xFFFFFFFF), SAR_OK);
    // The lock is this thread's own: its calls go on.
    unsigned char r[8];
    EXPECT_EQ(skf.SKF_GenRandom(h, r, 8), SAR_OK);
    // Another thread cannot give it back, and is told so.
    ULONG foreign = 0;
    std::thread([&] { foreign = skf.SKF_UnlockDev(h); }).join();
    EXPECT_EQ(foreign, SAR_FAIL);

    // The peer gives up while this process still holds the lock: a wait
    // that ignored its 200 ms would last until the unlock below, and the
    // peer's answer would not come.
    const PeerResult blocked = PeerLock(peer, 200);
    EXPECT_EQ(blocked.rc, SAR_FAIL) << "a lock time-out is SAR_FAIL";
    EXPECT_GE(blocked.ms, 150) << "the peer waited for the lock";

    EXPECT_EQ(skf.SKF_UnlockDev(h), SAR_OK);
    const PeerResult free = PeerLock(peer, 200);
    EXPECT_EQ(free.rc, SAR_OK);
    EXPECT_EQ(skf.SKF_DisConnectDev(h), SAR_OK);
}

// A digest needs no card: another process's PKCS#11 digest answers, with
// the right value, while this process holds the device, where any call
// that may reach the token would wait for it.
TEST_F(SkfE2e, APkcs11DigestOfAnotherProcessGoesOnWhileTheDeviceIsLocked)
{
    ASSERT_FALSE(vt.Insert().empty());
    ASSERT_EQ(WaitForDevices(1).size(), 1u);
    DEVHANDLE h = Connect(SlotName(1));
    Peer peer;
    ASSERT_EQ(peer.Line(), "ready");
    // SHA-256 of "abc" (FIPS 180-2's first example).
    const std::string abc = "rc=00000000 digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // The peer's session is made before the lock: opening one reaches the token.
    peer.Send("p11digest abc\n");
    ASSERT_EQ(peer.Line(), abc);

    ASSERT_EQ(skf.SKF_LockDev(h, 0xFFFFFFFF), SAR_OK);
    // A digest that waited for the lock would answer only after the unlock
    // below, and the peer's line would not come.
    peer.Send("p11digest abc\n");
    EXPECT_EQ(peer.Line(), abc) << "the digest waited for the device";
    EXPECT_EQ(skf.SKF_UnlockDev(h), SAR_OK);
    EXPECT_EQ(skf.SKF_DisConnectDev(h), SAR_OK);
}

// ---- fork ---------------------------------------------------------------------------------------------

TEST_F(SkfE2e, UnloadingInAForkedChildStopsNothingOfTheParent)
{
    ASSERT_FALSE(vt.Insert().empty());
    ASSERT_EQ(WaitForDevices(1).size(), 1u);
    DEVHANDLE h = Connect(SlotName(1));
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's copy of the library goes away with the child's unload.
        dlclose(skf.library);
        _exit(0);
    }
    int status = -1;
    for (int i = 0; i < 2000 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    DEVINFO info;
    EXPECT_EQ(skf.SKF_GetDevInfo(h, &info), SAR_OK);
    EXPECT_EQ(WaitForDevices(1).size(), 1u);
    EXPECT_EQ(skf.SKF_DisConnectDev(h), SAR_OK);
}

}  // namespace
