// Loading and unloading the library as a host program does, with another
// module that exports the same PKCS#11, SKF and Slot names loaded globally
// first: the library's own tables and its own calls must reach its own
// functions, never the other module's, and every unload must really unmap it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/vtoken_fixture.h"

namespace {

struct Module {
    void* handle = nullptr;
    Module(const char* path, int mode) : handle(dlopen(path, mode)) {}
    ~Module() { Close(); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    void Close()
    {
        if (handle) dlclose(handle);
        handle = nullptr;
    }
    void* Sym(const char* name) const { return dlsym(handle, name); }
};

bool StillMapped()
{
    void* h = dlopen(TOKENP11_LIB_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// The stand-in stays loaded for the whole program, as a host's other module
// would; each test looks at how many of its functions were called.
class LoadBesideAnotherModule : public testing::Test {
protected:
    static Module* standin;
    static void SetUpTestSuite() { standin = new Module(LOAD_STANDIN_PATH, RTLD_NOW | RTLD_GLOBAL); }
    static void TearDownTestSuite()
    {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(standin->handle, nullptr) << dlerror();
        ASSERT_NE(lib.handle, nullptr) << dlerror();
        calls = static_cast<int*>(standin->Sym("standin_calls"));
        ASSERT_NE(calls, nullptr);
        *calls = 0;
    }
    Module lib{TOKENP11_LIB_PATH, RTLD_NOW | RTLD_LOCAL};
    int* calls = nullptr;
};
Module* LoadBesideAnotherModule::standin = nullptr;

TEST_F(LoadBesideAnotherModule, Pkcs11ListHoldsTheLibrarysOwnFunctions)
{
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(lib.Sym("C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    ASSERT_NE(reinterpret_cast<void*>(getList), standin->Sym("C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(getList(&list), CKR_OK);
    ASSERT_NE(list, nullptr);
    const struct {
        const char* name;
        void* entry;
    } entries[] = {
        {"C_GetFunctionList", reinterpret_cast<void*>(list->C_GetFunctionList)},
        {"C_Initialize", reinterpret_cast<void*>(list->C_Initialize)},
        {"C_Finalize", reinterpret_cast<void*>(list->C_Finalize)},
        {"C_GetSlotList", reinterpret_cast<void*>(list->C_GetSlotList)},
        {"C_Sign", reinterpret_cast<void*>(list->C_Sign)},
    };
    for (const auto& e : entries) {
        EXPECT_EQ(e.entry, lib.Sym(e.name)) << e.name;
        EXPECT_NE(e.entry, standin->Sym(e.name)) << e.name << " points into the other module";
    }
    EXPECT_EQ(*calls, 0);
}

TEST_F(LoadBesideAnotherModule, SlotListHoldsTheLibrarysOwnFunctions)
{
    auto getList = reinterpret_cast<uint32_t (*)(void*)>(lib.Sym("SlotGetFunctionList"));
    auto getFunction = reinterpret_cast<void* (*)(const char*)>(lib.Sym("SlotGetFunction"));
    ASSERT_NE(getList, nullptr);
    ASSERT_NE(getFunction, nullptr);
    alignas(8) unsigned char bytes[2048] = {};
    const uint32_t size = sizeof bytes;
    memcpy(bytes, &size, sizeof size);
    ASSERT_EQ(getList(bytes), 0u);
    for (const char* name : {"SlotLibInit", "SlotLibFinal", "SlotList", "SlotVerifyPin", "SlotGetEvent"}) {
        void* entry = getFunction(name);
        EXPECT_EQ(entry, lib.Sym(name)) << name;
        EXPECT_NE(entry, standin->Sym(name)) << name << " points into the other module";
    }
    // The list's first entry is library initialisation, the last the event wait.
    void* first;
    void* last;
    memcpy(&first, bytes + 8, sizeof first);
    memcpy(&last, bytes + 8 * 142, sizeof last);
    EXPECT_EQ(first, lib.Sym("SlotLibInit"));
    EXPECT_EQ(last, lib.Sym("SlotGetEvent"));
    EXPECT_EQ(*calls, 0);
}

// Both providers bind the Slot interface through the library's own list
// while starting; with a token present they find it through their own code.
TEST_F(LoadBesideAnotherModule, ProvidersStartOnTheirOwnSlotLayer)
{
    vtokentest::Vtoken vt;
    ASSERT_GT(vt.server, 0) << "vtoken did not start";
    vt.Insert();

    CK_FUNCTION_LIST_PTR p11 = nullptr;
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(lib.Sym("C_GetFunctionList"));
    ASSERT_EQ(getList(&p11), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    for (int i = 0; i < 2000 && count == 0; ++i) {
        ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count, 1u);

    using EnumDevFn = uint32_t (*)(int32_t, char*, uint32_t*);
    auto enumDev = reinterpret_cast<EnumDevFn>(lib.Sym("SKF_EnumDev"));
    ASSERT_NE(enumDev, nullptr);
    char names[256] = {};
    uint32_t size = sizeof names;
    EXPECT_EQ(enumDev(1, names, &size), 0u);
    EXPECT_GT(size, 2u) << "the token is listed by name";
    EXPECT_NE(names[0], '\0');

    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(*calls, 0) << "a call reached the other module";
}

// A real unload each time: nothing pins the library in memory, and the
// loaded-process record of each load is its own.
TEST(LoadUnload, EveryCloseUnmapsTheLibrary)
{
    vtokentest::Vtoken vt;  // its settings keep the runtime's files in a private directory
    ASSERT_FALSE(StillMapped());
    for (int round = 0; round < 3; ++round) {
        Module lib(TOKENP11_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib.handle, nullptr) << dlerror();
        EXPECT_TRUE(StillMapped());
        auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(lib.Sym("C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR p11 = nullptr;
        ASSERT_EQ(getList(&p11), CKR_OK);
        EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK) << "round " << round;
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK) << "round " << round;
        lib.Close();
        EXPECT_FALSE(StillMapped()) << "round " << round << ": the library stayed mapped after its last close";
    }
}

// The SKF provider starts itself on its first call and stops only when the
// library is unloaded in the loading process: the stop releases the Slot
// layer, which closes what it opened on the token.  Without a start, the
// unload says nothing to the token.
TEST(LoadUnload, UnloadStopsARunningSkfProviderOnly)
{
    vtokentest::Vtoken vt;
    ASSERT_GT(vt.server, 0) << "vtoken did not start";
    const std::string serial = vt.Insert("hid");
    using EnumDevFn = uint32_t (*)(int32_t, char*, uint32_t*);

    for (bool start : {false, true}) {
        Module lib(TOKENP11_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib.handle, nullptr) << dlerror();
        auto enumDev = reinterpret_cast<EnumDevFn>(lib.Sym("SKF_EnumDev"));
        ASSERT_NE(enumDev, nullptr);
        if (start) {
            uint32_t size = 0;
            for (int i = 0; i < 2000 && size <= 2; ++i) {
                char names[256] = {};
                size = sizeof names;
                ASSERT_EQ(enumDev(1, names, &size), 0u);
                if (size <= 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_GT(size, 2u) << "the token was never listed";
        }
        const long before = vt.Counter(serial, "commands");
        ASSERT_GE(before, 0);
        lib.Close();
        EXPECT_FALSE(StillMapped());
        if (start)
            EXPECT_GT(vt.Counter(serial, "commands"), before) << "the unload did not stop the provider";
        else
            EXPECT_EQ(vt.Counter(serial, "commands"), before) << "an unused library spoke to the token";
    }
}

}  // namespace
