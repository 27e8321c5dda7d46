// PIN protection and deadlines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/LinuxGlobalApi.h"
#include "slot/QvPinProtect.h"
#include "ui_test_util.h"

namespace {

std::vector<u8> Protect(u32 value, const std::string& pin)
{
    u32 len = 0;
    EXPECT_EQ(P11PinProtectEncrypt(value, reinterpret_cast<const u8*>(pin.data()), pin.size(), nullptr, &len), 0u);
    std::vector<u8> out(len);
    EXPECT_EQ(P11PinProtectEncrypt(value, reinterpret_cast<const u8*>(pin.data()), pin.size(), out.data(), &len), 0u);
    out.resize(len);
    return out;
}

}  // namespace

TEST(PinProtect, LengthsAndRoundTrip)
{
    struct Case {
        std::string pin;
        u32 protectedLength;
    } cases[] = {{"", 8}, {"1234567", 8}, {"12345678", 16}, {"0123456789abcdef", 24}, {std::string(255, 'p'), 256}};
    for (const Case& c : cases) {
        const std::vector<u8> p = Protect(7, c.pin);
        ASSERT_EQ(p.size(), c.protectedLength) << c.pin.size();
        u8 back[256];
        u32 len = sizeof back;
        ASSERT_EQ(P11PinProtectDecrypt(7, p.data(), p.size(), back, &len), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), len), c.pin);
    }
}

TEST(PinProtect, BoundToTheValue)
{
    const std::vector<u8> p = Protect(3, "12345678");
    u8 back[64];
    u32 len = sizeof back;
    const u32 rc = P11PinProtectDecrypt(4, p.data(), p.size(), back, &len);
    EXPECT_TRUE(rc != 0 || std::string(reinterpret_cast<char*>(back), len) != "12345678");
}

TEST(PinProtect, RefusesWhatDoesNotFit)
{
    const std::string longPin(256, 'x');
    u32 len = 0;
    EXPECT_EQ(P11PinProtectEncrypt(1, reinterpret_cast<const u8*>(longPin.data()), 256, nullptr, &len), 0xE0600004u);
    // Only whole blocks up to 256 bytes are deciphered.
    std::vector<u8> junk(264, 0x41);
    u8 out[300];
    for (u32 bad : {0u, 7u, 12u, 264u}) {
        len = sizeof out;
        EXPECT_EQ(P11PinProtectDecrypt(1, junk.data(), bad, out, &len), 0xE0600004u) << bad;
    }
    // A caller's buffer that is too small gets the length, not an overrun.
    const std::vector<u8> p = Protect(1, "0123456789");
    u8 small[4];
    len = sizeof small;
    EXPECT_EQ(P11PinProtectDecrypt(1, p.data(), p.size(), small, &len), 0xE0600005u);
    EXPECT_EQ(len, 10u);
    len = 99;
    EXPECT_EQ(P11PinProtectDecrypt(1, p.data(), p.size(), nullptr, &len), 0u);
    EXPECT_EQ(len, 10u);
}

// The cipher and padding, checked by the openssl command line under the
// derived key: two-key triple DES in ECB with PKCS#5 padding.
TEST(PinProtect, MatchesOpensslDesEde)
{
    u8 digest[20];
    u32 dlen = 0;
    P11PinProtectKeyDerive(0x11223344, digest, &dlen);
    ASSERT_EQ(dlen, 20u);
    const std::string pin = "314159265";
    const std::vector<u8> p = Protect(0x11223344, pin);
    char dir[] = "/tmp/pinprotXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/pin";
    std::ofstream(in) << pin;
    const std::string hex = UiTest::Run("openssl enc -des-ede -K " + UiTest::Hex(digest, 16) + " -in " + in +
                                        " | od -An -tx1 -v | tr -d ' \\n'");
    EXPECT_EQ(hex, UiTest::Hex(p.data(), p.size()));
    unlink(in.c_str());
    rmdir(dir);
}

TEST(Deadline, ZeroAndExpiry)
{
    EXPECT_EQ(P11DeadlineFromNow(0), 0u);
    EXPECT_FALSE(P11DeadlineExpired(0));
    // Seconds of the monotonic clock, read before and after each call: the
    // answers hold however long the machine keeps the test waiting.
    auto seconds = [] { return static_cast<u32>(QvOsGetTickCount64() / 1000); };
    const u32 before = seconds();
    const u32 d = P11DeadlineFromNow(5);
    EXPECT_GE(d, before + 5);
    EXPECT_LE(d, seconds() + 5);
    const bool expired = P11DeadlineExpired(d);
    EXPECT_TRUE(!expired || seconds() > d) << "expired before its five seconds";
    // The current second is not yet past: asked again until no second
    // began during the question.
    for (;;) {
        const u32 now = seconds();
        const bool past = P11DeadlineExpired(now);
        if (seconds() != now) continue;
        EXPECT_FALSE(past) << "the current second is not yet past";
        break;
    }
    EXPECT_TRUE(P11DeadlineExpired(seconds() - 2));
}
