// End-to-end steps of the smart-token tests: a private vtoken, and the
// library loaded through the C client as an application loads it.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_vtoken.h"
#include "skf_std.h"

namespace skftest {

// The device names of an SKF_EnumDev list.
inline std::vector<std::string> Names(const char* list, ULONG size)
{
    std::vector<std::string> out;
    for (ULONG at = 0; at < size && list[at]; at += 16) out.emplace_back(list + at);
    return out;
}

// The block-cipher parameter of an IV (none for ECB) and a padding type.
inline BLOCKCIPHERPARAM CipherParam(const std::vector<BYTE>& iv, ULONG padding)
{
    BLOCKCIPHERPARAM p{};
    if (!iv.empty()) memcpy(p.IV, iv.data(), iv.size());
    p.IVLen = static_cast<ULONG>(iv.size());
    p.PaddingType = padding;
    return p;
}

// Whether the library lists no device, waited for (20 s at most): a case's
// tokens are gone for the library once its listing no longer shows them.
inline bool NoDeviceListed(SkfClient& skf)
{
    for (int i = 0; i < 2000; ++i) {
        ULONG size = 1;
        if (skf.SKF_EnumDev(1, nullptr, &size) == SAR_OK && size == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline std::string SlotName(unsigned slot)
{
    char name[32];
    snprintf(name, sizeof name, "ZUZORAR%08X", slot);
    return name;
}

class SkfE2e : public ::testing::Test {
protected:
    // The bus of the process (the loaded library reads its settings once),
    // with a server of this case's own.
    vtokentest::Vtoken& vt = vtokentest::ProcessVtoken();
    SkfClient skf{};

    void SetUp() override
    {
        vtokentest::FreshServer(vt);
        ASSERT_GT(vt.server, 0) << "vtoken did not start";
        char missing[2048];
        ASSERT_EQ(skf_client_open(&skf, TOKENP11_LIB_PATH, missing, sizeof missing), SKF_STD_FUNCTION_COUNT)
            << "missing: " << missing;
    }
    // The library stays loaded until the process ends, as applications keep
    // it; the provider then stops in the library's unload at exit.  (An
    // explicit dlclose would also drop the runtime's per-process registry,
    // which the runtime keeps for the whole process.)  The case's tokens go
    // with its server, and the next case begins once the library has seen
    // them go, with every slot free.
    void TearDown() override
    {
        vt.Stop();
        if (skf.SKF_EnumDev) {
            EXPECT_TRUE(NoDeviceListed(skf)) << "the case's tokens are still listed";
        }
    }

    // The present devices' names, once the list holds `count` of them (the
    // library sees an insertion at its next scan); waits at most 20 s.
    std::vector<std::string> WaitForDevices(size_t count)
    {
        std::vector<std::string> names;
        for (int i = 0; i < 2000; ++i) {
            char list[1024];
            ULONG size = sizeof list;
            if (skf.SKF_EnumDev(1, list, &size) == SAR_OK) names = Names(list, size);
            if (names.size() == count) return names;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return names;
    }

    DEVHANDLE Connect(const std::string& name)
    {
        DEVHANDLE h = nullptr;
        EXPECT_EQ(skf.SKF_ConnectDev(const_cast<char*>(name.c_str()), &h), SAR_OK) << name;
        return h;
    }
};

}  // namespace skftest
