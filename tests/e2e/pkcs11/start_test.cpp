// Starting the provider costs the token nothing: C_Initialize and C_Finalize
// send no card command and move no USB transfer, and start no USB back end;
// the first call that needs the slots lists them, and what it finds then
// is no slot event.  Against a private vtoken (its own socket, state,
// settings and IPC directory).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/vtoken_fixture.h"
#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "common/QvSettings.h"
#include "slot/usb/QvUsbBackend.h"

namespace {

std::string Field(const CK_UTF8CHAR* p, size_t n)
{
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The library as an outside program loads it.
struct LoadedModule {
    void* handle = dlopen(TOKENP11_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    CK_FUNCTION_LIST_PTR f = nullptr;
    LoadedModule()
    {
        if (!handle) return;
        auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(handle, "C_GetFunctionList"));
        if (get) get(&f);
    }
    ~LoadedModule()
    {
        if (handle) dlclose(handle);
    }
};

class P11StartE2E : public testing::Test {
protected:
    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
    }
    void TearDown() override
    {
        if (initialised) C_Finalize(nullptr);
    }
    long Commands() { return vt.Counter(serial, "commands"); }
    long Transfers() { return vt.Counter(serial, "usb_transfers"); }
    void Initialise()
    {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        initialised = true;
    }
    // Polls without blocking until an event comes (or about 5 s pass).
    CK_RV NextEvent(CK_SLOT_ID* slot)
    {
        CK_RV rv = CKR_NO_EVENT;
        for (int i = 0; i < 50 && rv == CKR_NO_EVENT; ++i) rv = C_WaitForSlotEvent(CKF_DONT_BLOCK, slot, nullptr);
        return rv;
    }

    vtokentest::Vtoken vt;
    std::string serial;
    bool initialised = false;
};

TEST_F(P11StartE2E, LoadInitialiseFinaliseAndUnloadSendTheTokenNothing)
{
    const long commands = Commands(), transfers = Transfers();
    ASSERT_GE(commands, 0);
    ASSERT_GE(transfers, 0);
    for (int round = 0; round < 3; ++round) {
        LoadedModule m;
        ASSERT_NE(m.f, nullptr) << dlerror();
        ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
        CK_INFO info;
        EXPECT_EQ(m.f->C_GetInfo(&info), CKR_OK) << "the library information needs no token";
        ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    }
    EXPECT_EQ(Commands(), commands);
    EXPECT_EQ(Transfers(), transfers);

    // The counters do see this library: a listing opens the token.
    LoadedModule m;
    ASSERT_NE(m.f, nullptr);
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(m.f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_GT(Commands(), commands);
    EXPECT_GT(Transfers(), transfers);
    ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(P11StartE2E, TheFirstSlotListFindsTheTokenAndItsInformationReads)
{
    ASSERT_NO_FATAL_FAILURE(Initialise());
    CK_SLOT_ID ids[32];
    CK_ULONG n = 32;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    ASSERT_EQ(n, 1u) << "found by the first listing, no retry";
    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(ids[0], &ti), CKR_OK);
    EXPECT_EQ(Field(ti.serialNumber, 16), serial.substr(0, 16));
    EXPECT_EQ(Field(ti.label, 32), "vtoken");
}

// Every road to the slots lists them first; a token present at that first
// listing is no event, and a token inserted after it is one, reported once.
struct FirstCall {
    const char* name;
    std::function<CK_RV()> call;
};

void PrintTo(const FirstCall& c, std::ostream* os) { *os << c.name; }

class P11StartFirstCallE2E : public P11StartE2E, public testing::WithParamInterface<FirstCall> {};

TEST_P(P11StartFirstCallE2E, ListsTheSlotsAndWhatItFindsIsNoEvent)
{
    ASSERT_NO_FATAL_FAILURE(Initialise());
    // The first token of a fresh IPC directory takes slot 1.
    ASSERT_EQ(GetParam().call(), CKR_OK);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(Field(ti.serialNumber, 16), serial.substr(0, 16));
    CK_SLOT_ID seen = 0;
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &seen, nullptr), CKR_NO_EVENT);

    const std::string second = vt.Insert("hid");
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(NextEvent(&seen), CKR_OK);
    EXPECT_EQ(seen, 2u);
    ASSERT_EQ(C_GetTokenInfo(2, &ti), CKR_OK);
    EXPECT_EQ(Field(ti.serialNumber, 16), second.substr(0, 16));
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &seen, nullptr), CKR_NO_EVENT) << "one report per event";
}

CK_RV ListSlots()
{
    CK_ULONG n = 0;
    return C_GetSlotList(CK_FALSE, nullptr, &n);
}
CK_RV SlotInfo()
{
    CK_SLOT_INFO si;
    return C_GetSlotInfo(1, &si);
}
CK_RV OpenAndClose()
{
    CK_SESSION_HANDLE h = 0;
    const CK_RV rv = C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    return rv != CKR_OK ? rv : C_CloseSession(h);
}
CK_RV MechanismList()
{
    CK_ULONG n = 0;
    return C_GetMechanismList(1, nullptr, &n);
}
CK_RV NoEvent()
{
    CK_SLOT_ID seen = 0;
    const CK_RV rv = C_WaitForSlotEvent(CKF_DONT_BLOCK, &seen, nullptr);
    return rv == CKR_NO_EVENT ? CKR_OK : rv;
}

INSTANTIATE_TEST_SUITE_P(Roads, P11StartFirstCallE2E,
                         testing::Values(FirstCall{"GetSlotList", ListSlots}, FirstCall{"GetSlotInfo", SlotInfo},
                                         FirstCall{"OpenSession", OpenAndClose},
                                         FirstCall{"GetMechanismList", MechanismList},
                                         FirstCall{"WaitForSlotEvent", NoEvent}),
                         [](const testing::TestParamInfo<FirstCall>& info) { return std::string(info.param.name); });

// A back end that cannot start: the first listing fails, and the caller of
// that first listing learns it (not an empty list that later succeeds);
// the next call tries again.
std::unique_ptr<QvUsb::IUsbBackend> NoBackend() { return nullptr; }

TEST_F(P11StartE2E, AFailedFirstListingIsTheCallersErrorAndIsTriedAgain)
{
    QvUsb::QvUsbSetBackendFactory(&NoBackend);
    ASSERT_NO_FATAL_FAILURE(Initialise());
    CK_SLOT_ID ids[32];
    CK_ULONG n = 32;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_DEVICE_ERROR);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(C_GetTokenInfo(1, &ti), CKR_DEVICE_ERROR);
    CK_SLOT_ID seen = 0;
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &seen, nullptr), CKR_DEVICE_ERROR);

    QvUsb::QvUsbSetBackendFactory(nullptr);
    n = 32;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &seen, nullptr), CKR_NO_EVENT);
}

// With no virtual bus set the library takes libusb, whose context and event
// thread its back end starts: a process that only initialises and finalises
// the provider never makes that back end.  The factory seam counts it.
std::atomic<int> g_libusbBackends{0};
std::unique_ptr<QvUsb::IUsbBackend> CountedBackend()
{
    ++g_libusbBackends;
    return QvUsb::QvUsbCreateBackend();
}

TEST(P11StartLibusb, InitialiseAndFinaliseStartNoLibusbBackEnd)
{
    const std::string dir = testtmp::MakeTempDir("p11start");
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/settings") << "ipc.dir = " << dir << "/ipc\n";
    setenv("TOKENP11_SETTINGS", (dir + "/settings").c_str(), 1);
    QvSettingsReload();
    QvUsb::QvUsbSetBackendFactory(&CountedBackend);

    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_INFO info;
        EXPECT_EQ(C_GetInfo(&info), CKR_OK);
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    }
    EXPECT_EQ(g_libusbBackends.load(), 0);

    // A listing does start it, once.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(g_libusbBackends.load(), 1);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);

    QvUsb::QvUsbSetBackendFactory(nullptr);
    unsetenv("TOKENP11_SETTINGS");
    QvSettingsReload();
    testtmp::RemoveTempDir(dir);
}

}  // namespace
