// An entry of the wrong kind (a FIFO, a directory, a link) at one of the
// fixed names of a token in the user's IPC directory: its device lock
// ("mtx.QvDevMutex_<table id>_<slot index>") or its token cache
// ("shm.GMTOKEN_630_<serial in hex>").  Every program of the user meets on
// those names, so none steps around them: the token stays listed (PKCS#11,
// SKF and the Slot interface), each call on it answers a clear failure, and
// once the entry is gone the next listing and use take the token up in the
// same program.  The library is loaded as an application loads it, in a
// program of its own for each look (this test program run again: the other
// cases of this program keep the library loaded, with their own settings),
// ended if it ever waits for good.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "skf_std.h"
#include "tests/support/bounded_child.h"
#include "tests/support/spawn.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using SlotCall0 = unsigned (*)();
using SlotListCall = unsigned (*)(unsigned, unsigned*, unsigned*);
using SlotGetInfoCall = unsigned (*)(unsigned, void*);

// The library's answers, as one line: PKCS#11 (the slots with a token, the
// slot's token flag, the token information, a session), SKF (the present
// devices, their state, a connection) and the Slot interface (the slots with
// a token, the slot information).
std::string Answers(SkfClient& skf, CK_FUNCTION_LIST_PTR p11, void* library)
{
    auto hex = [](unsigned long v) { return testbound::Code(v); };
    std::string out = "p11";
    CK_SLOT_ID ids[32];
    CK_ULONG n = 32;
    CK_RV rv = p11->C_GetSlotList(CK_TRUE, ids, &n);
    out += " list=" + hex(rv) + " slots=" + std::to_string(rv == CKR_OK ? n : 0);
    if (rv == CKR_OK && n > 0) {
        CK_SLOT_INFO si;
        out += " present=" + std::to_string(p11->C_GetSlotInfo(ids[0], &si) == CKR_OK &&
                                            (si.flags & CKF_TOKEN_PRESENT) != 0);
        CK_TOKEN_INFO ti;
        out += " token=" + hex(p11->C_GetTokenInfo(ids[0], &ti));
        CK_SESSION_HANDLE h = 0;
        rv = p11->C_OpenSession(ids[0], CKF_SERIAL_SESSION, nullptr, nullptr, &h);
        out += " session=" + hex(rv);
        if (rv == CKR_OK) p11->C_CloseSession(h);
    }

    out += " | skf";
    char names[1024] = {};
    ULONG size = sizeof names;
    ULONG sar = skf.SKF_EnumDev(1, names, &size);
    out += " enum=" + hex(sar) + " devices=" + std::to_string(sar == SAR_OK && size > 0 ? (size - 1) / 16 : 0);
    if (sar == SAR_OK && size > 0) {
        ULONG state = 0;
        skf.SKF_GetDevState(names, &state);
        out += " state=" + std::to_string(state);
        DEVHANDLE dev = nullptr;
        sar = skf.SKF_ConnectDev(names, &dev);
        out += " connect=" + hex(sar);
        if (sar == SAR_OK) skf.SKF_DisConnectDev(dev);
    }

    out += " | slot";
    auto list = reinterpret_cast<SlotListCall>(dlsym(library, "SlotList"));
    auto info = reinterpret_cast<SlotGetInfoCall>(dlsym(library, "SlotGetInfo"));
    if (!list || !info) return out + " missing";
    unsigned slots[32], count = 32;
    const unsigned rc = list(1, slots, &count);
    out += " list=" + hex(rc) + " slots=" + std::to_string(rc == 0 ? count : 0);
    if (rc == 0 && count > 0) {
        unsigned char record[268];
        out += " info=" + hex(info(slots[0], record));
    }
    return out;
}

// What an application of the user sees with the entry in place, and then
// (the same program, the library started once) after removeEntry.
std::string RefusedThenTakenUp(const std::function<void()>& removeEntry)
{
    SkfClient skf{};
    char missing[2048];
    if (skf_client_open(&skf, TOKENP11_LIB_PATH, missing, sizeof missing) != SKF_STD_FUNCTION_COUNT)
        return std::string("not loaded: ") + missing;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(skf.library, "C_GetFunctionList"));
    auto slotInit = reinterpret_cast<SlotCall0>(dlsym(skf.library, "SlotLibInit"));
    auto slotFinal = reinterpret_cast<SlotCall0>(dlsym(skf.library, "SlotLibFinal"));
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (!getList || getList(&p11) != CKR_OK || !slotInit || !slotFinal) return "no entry points";
    if (p11->C_Initialize(nullptr) != CKR_OK || slotInit() != 0) return "no start";
    std::string out = Answers(skf, p11, skf.library);
    removeEntry();
    out += "\n" + Answers(skf, p11, skf.library);
    p11->C_Finalize(nullptr);
    slotFinal();
    return out;
}

// The child-only case below takes its removal from here: "" leaves the
// entry, "rmdir PATH" or "unlink PATH" removes it between the two looks.
constexpr const char* kChildEnv = "IPC_NAMES_TEST_REMOVAL";
constexpr const char* kBegin = "<<answers>>";
constexpr const char* kEnd = "<</answers>>";

// RefusedThenTakenUp in a new program, with the given removal; what it said,
// or all the program printed when it said nothing.
std::string InFreshProgram(const std::string& removal)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "<no program path>";
    self[n] = 0;
    setenv(kChildEnv, removal.c_str(), 1);
    std::string out;
    const int rc = testspawn::Run({self, "--gtest_filter=IpcNameTakenProgram.Looks"}, &out, {}, 60000);
    unsetenv(kChildEnv);
    const size_t b = out.find(kBegin), e = out.find(kEnd);
    if (rc != 0 || b == std::string::npos || e == std::string::npos || e < b)
        return "<exit " + std::to_string(rc) + ">\n" + out;
    return out.substr(b + strlen(kBegin), e - b - strlen(kBegin));
}

// The program InFreshProgram starts (skipped when run otherwise).
TEST(IpcNameTakenProgram, Looks)
{
    const char* removal = getenv(kChildEnv);
    if (removal == nullptr) GTEST_SKIP() << "runs as a program of the IPC name cases";
    const std::string r = removal;
    const std::string said = RefusedThenTakenUp([&] {
        if (r.rfind("rmdir ", 0) == 0) rmdir(r.c_str() + 6);
        if (r.rfind("unlink ", 0) == 0) unlink(r.c_str() + 7);
    });
    printf("%s%s%s\n", kBegin, said.c_str(), kEnd);
}

struct EntryCase {
    const char* name;
    bool cache;  // the token cache's name; else the device lock's
    int kind;    // 0 a FIFO, 1 a directory, 2 a link to a file
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class IpcNameTaken : public testing::TestWithParam<EntryCase> {
protected:
    // A token in slot 1 and the entry at its name, before any program of
    // the user looks.
    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        ASSERT_TRUE(mkdir(vt.ipc.c_str(), 0700) == 0 || errno == EEXIST);
        entry = EntryPath();
        target = vt.dir + "/plain";
        std::ofstream(target) << "x";
        switch (GetParam().kind) {
        case 0: ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0); break;
        case 1: ASSERT_EQ(mkdir(entry.c_str(), 0700), 0); break;
        default: ASSERT_EQ(symlink(target.c_str(), entry.c_str()), 0); break;
        }
        ASSERT_EQ(lstat(entry.c_str(), &placed), 0);
    }

    // The entry's path in the user's IPC directory, for the token in slot 1
    // under the built-in product profile (table id 0x00584B54).
    std::string EntryPath() const
    {
        if (!GetParam().cache) return vt.ipc + "/mtx.QvDevMutex_00584B54_00";
        std::string name = vt.ipc + "/shm.GMTOKEN_630_";
        char hex[3];
        for (unsigned char c : serial) {
            snprintf(hex, sizeof hex, "%02X", c);
            name += hex;
        }
        return name;
    }

    // The removal InFreshProgram hands on.
    std::string Removal() const { return (GetParam().kind == 1 ? "rmdir " : "unlink ") + entry; }

    vtokentest::Vtoken vt;
    std::string serial, entry, target;
    struct stat placed;
};

const std::string kRefused = "p11 list=0x00000000 slots=1 present=1 token=0x00000006 session=0x00000006"
                             " | skf enum=0x00000000 devices=1 state=1 connect=0x0A000001"
                             " | slot list=0x00000000 slots=1 info=0xE0600015";
const std::string kTakenUp = "p11 list=0x00000000 slots=1 present=1 token=0x00000000 session=0x00000000"
                             " | skf enum=0x00000000 devices=1 state=1 connect=0x00000000"
                             " | slot list=0x00000000 slots=1 info=0x00000000";

// With the entry: CKR_FUNCTION_FAILED, SAR_FAIL and 0xE0600015 on a listed
// token; once it is gone, the same program's next listing and use take the
// token up.
TEST_P(IpcNameTaken, TheTokenStaysListedAndEveryCallSaysWhy)
{
    EXPECT_EQ(InFreshProgram(Removal()), kRefused + "\n" + kTakenUp);
}

// The entry is never stepped around, changed or removed: every program of
// the user meets the same refusal.
TEST_P(IpcNameTaken, TheEntryIsLeftAsItIs)
{
    for (int program = 0; program < 2; ++program)
        EXPECT_EQ(InFreshProgram(""), kRefused + "\n" + kRefused);
    struct stat after;
    ASSERT_EQ(lstat(entry.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, placed.st_mode & S_IFMT);
    EXPECT_EQ(after.st_ino, placed.st_ino);
    EXPECT_EQ(std::ifstream(target).get(), 'x') << "nothing written through the link";
}

INSTANTIATE_TEST_SUITE_P(
    Entries, IpcNameTaken,
    testing::Values(EntryCase{"fifo_at_the_device_lock", false, 0}, EntryCase{"directory_at_the_device_lock", false, 1},
                    EntryCase{"link_at_the_device_lock", false, 2}, EntryCase{"fifo_at_the_cache", true, 0},
                    EntryCase{"directory_at_the_cache", true, 1}, EntryCase{"link_at_the_cache", true, 2}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

}  // namespace
