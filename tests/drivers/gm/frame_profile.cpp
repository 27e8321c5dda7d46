// The driver-frame tests look at what Open itself sends; the default
// application that Open opens afterwards is the application tests' business,
// so this program runs with the built-in profile minus that application.
#include <gtest/gtest.h>

#include "slot/QvProductCfg.h"
#include "slot/TokenDrvReg.h"

namespace {

u32 ProfileWithoutDefaultApp(const BlkProductCfgTag** out)
{
    static BlkProductCfgTag copy;
    const BlkProductCfgTag* builtIn = nullptr;
    if (u32 rc = GetProductConfig(&builtIn)) return rc;
    copy = *builtIn;
    copy.defaultAppNamePresent = 0;
    *out = &copy;
    return 0;
}

struct FrameProfile : ::testing::Environment {
    void SetUp() override { TokenDrvRegSetTestProductConfig(&ProfileWithoutDefaultApp); }
    void TearDown() override { TokenDrvRegClearTestOverrides(); }
};

[[maybe_unused]] ::testing::Environment* const gs_frameProfile =
    ::testing::AddGlobalTestEnvironment(new FrameProfile);

}  // namespace
