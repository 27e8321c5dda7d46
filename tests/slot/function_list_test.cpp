// The Slot function list as an outside caller sees it: through dlopen of the
// built library, and through the library's dynamic symbol table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "slot/SlotApi.h"

namespace {

// The handle opens when the object is built, so a fixture holding a Library loads it once per
// test. A failed load leaves the handle null; the destructor then skips dlclose, and SetUp reports
// dlerror.
struct Library {
    void* handle = dlopen(TOKENP11_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library()
    {
        if (handle) dlclose(handle);
    }
    // dlsym gives null for a name that is not exported, so a result needs a null check before it
    // is called.
    template <typename T> T sym(const char* name) { return reinterpret_cast<T>(dlsym(handle, name)); }
};

// The three public interfaces: PKCS#11, SKF (with its extensions) and Slot.
bool Allowed(const std::string& name)
{
    // rfind with position 0 can only match at the start, which makes this a prefix test. "SKF_"
    // does not cover "SKFEX_", so both are listed.
    for (const char* prefix : {"C_", "SKF_", "SKFEX_", "Slot"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

using GetListFn = u32 (*)(BlkSlotFunListTag*);
using GetFunctionFn = void* (*)(const char*);

struct ListBuffer {
    // The alignment lets the bytes be viewed as a structure of 8-byte pointers. 2048 is more than
    // the 1168 bytes of the full list, so the tail can be checked too.
    alignas(8) u8 bytes[2048];
    BlkSlotFunListTag* list() { return reinterpret_cast<BlkSlotFunListTag*>(bytes); }
    // The caller's size goes in at offset 0 and the version at offset 4; both must be set before
    // each getList call.
    void setWords(u32 size, u32 version)
    {
        memcpy(bytes, &size, 4);
        memcpy(bytes + 4, &version, 4);
    }
    u32 word(size_t off) const
    {
        u32 v;
        memcpy(&v, bytes + off, 4);
        return v;
    }
    void* ptr(size_t off) const
    {
        void* p;
        memcpy(&p, bytes + off, sizeof p);
        return p;
    }
};

class SlotLibrary : public testing::Test {
protected:
    Library lib;
    GetListFn getList = nullptr;
    GetFunctionFn getFunction = nullptr;
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can call both
        // pointers without checking them.
        ASSERT_NE(lib.handle, nullptr) << dlerror();
        getList = lib.sym<GetListFn>("SlotGetFunctionList");
        getFunction = lib.sym<GetFunctionFn>("SlotGetFunction");
        ASSERT_NE(getList, nullptr);
        ASSERT_NE(getFunction, nullptr);
    }
};

TEST_F(SlotLibrary, CompleteListThroughDlopen)
{
    ListBuffer b;
    // The 0x5A pattern makes bytes the library never wrote stand out. It must come before
    // setWords, which it would otherwise overwrite.
    memset(b.bytes, 0x5A, sizeof b.bytes);
    b.setWords(sizeof b.bytes, 0);
    ASSERT_EQ(getList(b.list()), 0u);
    // 8 header bytes, 142 pointers of 8 bytes (1136) and 3 reserved pointers (24) make 1168.
    EXPECT_EQ(b.word(0), 1168u);
    EXPECT_EQ(b.word(4), 0x60300u);
    for (u32 n = 1; n <= 142; ++n) {
        const SlotFunInfo* info = SlotFunctionInfo(n);
        ASSERT_NE(info, nullptr);
        // The header takes the place of entry 0, so entry n lies at 8 * n: entry 1 at 8, entry 142
        // at 1136.
        void* entry = b.ptr(8 * n);
        EXPECT_NE(entry, nullptr) << info->name;
        EXPECT_EQ(getFunction(info->name), entry) << info->name << " by name and by entry differ";
        EXPECT_EQ(entry, lib.sym<void*>(info->name)) << info->name << " is exported under its own name";
    }
    for (size_t off : {1144, 1152, 1160}) EXPECT_EQ(b.ptr(off), nullptr) << "reserved pointer at " << off;
    // The caller offered 2048 bytes, so the 880 past the list must have been cleared from 0x5A to
    // 0.
    for (size_t off = 1168; off < sizeof b.bytes; ++off) ASSERT_EQ(b.bytes[off], 0) << off;

    EXPECT_EQ(getFunction("SlotVerifyPin"), b.ptr(8 * 36));
    EXPECT_EQ(getFunction("SlotGetEvent"), b.ptr(8 * 142));
}

TEST_F(SlotLibrary, ShortListsGetTheirLeadingEntries)
{
    ListBuffer b;
    memset(b.bytes, 0x5A, sizeof b.bytes);
    // 16 bytes hold the header and exactly one pointer.
    b.setWords(16, 0x1234);
    ASSERT_EQ(getList(b.list()), 0u);
    EXPECT_EQ(b.word(0), 16u);
    EXPECT_EQ(b.word(4), 0x1234u) << "a short caller keeps its own version word";
    EXPECT_EQ(b.ptr(8), getFunction("SlotLibInit"));
    EXPECT_EQ(b.bytes[16], 0x5A) << "nothing past the caller's size is written";

    // A size that ends inside an entry pointer would hand out half an address.
    b.setWords(20, 0x1234);
    EXPECT_EQ(getList(b.list()), 0xE0600007u);
    EXPECT_EQ(b.word(0), 20u) << "a refused list is left as it was";

    EXPECT_NE(getList(nullptr), 0u);
}

TEST_F(SlotLibrary, NameLookupIsExact)
{
    EXPECT_EQ(getFunction("slotgetevent"), nullptr);
    EXPECT_EQ(getFunction(""), nullptr);
    EXPECT_EQ(getFunction(nullptr), nullptr);
    EXPECT_EQ(getFunction("SlotNoSuchFunction"), nullptr);
    EXPECT_EQ(getFunction(std::string(65, 'S').c_str()), nullptr);
    EXPECT_EQ(getFunction("SlotGetFunctionList"), nullptr) << "only the 142 Slot functions are listed";
}

TEST(SlotTable, FrameKindsMatchTheInterface)
{
    // The five expected counts add up to 142, so no function can have a kind outside these five.
    std::map<SlotFrameKind, int> counts;
    for (u32 n = 1; n <= 142; ++n) counts[SlotFunctionInfo(n)->frame]++;
    EXPECT_EQ(counts[SlotFrameKind::Guarded], 52);
    EXPECT_EQ(counts[SlotFrameKind::Forwards], 12);
    EXPECT_EQ(counts[SlotFrameKind::Plain], 75);
    EXPECT_EQ(counts[SlotFrameKind::GuardOnly], 2);
    EXPECT_EQ(counts[SlotFrameKind::PreCallOnly], 1);
    // Function numbers start at 1; the numbers just outside the range give null.
    EXPECT_EQ(SlotFunctionInfo(0), nullptr);
    EXPECT_EQ(SlotFunctionInfo(143), nullptr);
}

TEST(SlotLibraryExports, OnlyTheThreePublicInterfaces)
{
    const std::string cmd = std::string("nm -D --defined-only ") + TOKENP11_LIB_PATH;
    // pclose as the deleter ends the nm process on every way out of the test.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::array<char, 512> line;
    int exported = 0;
    while (fgets(line.data(), line.size(), pipe.get())) {
        char addr[64], type[8], name[400];
        // Each width is one less than its buffer, which leaves room for the terminating zero.
        if (sscanf(line.data(), "%63s %7s %399s", addr, type, name) != 3) continue;
        // nm may append a version after '@'; only the bare name is compared.
        if (strchr(name, '@')) *strchr(name, '@') = '\0';
        if (std::string(type) == "A") continue;  // version-node markers
        ++exported;
        EXPECT_TRUE(Allowed(name)) << "leaked symbol: " << name;
    }
    // Without a floor, an empty listing would pass, because the loop would have checked nothing.
    EXPECT_GE(exported, 144);
}

}  // namespace
