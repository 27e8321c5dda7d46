// The libusb back end, through the real libusb, against vtoken: usbfsbridge
// shows vtoken's tokens as usbfs devices of a umockdev test bed, and the
// library runs under umockdev's preload in libusb_client or tokendemo, with
// the setting `virtual_bus.socket` unset.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/openssl_peer.h"
#include "tests/support/vtoken_fixture.h"

namespace {

// A vtoken with a settings file that leaves the virtual bus out: the library
// takes the libusb back end.
struct LibusbBed {
    vtokentest::Vtoken vt;
    std::string settings;

    LibusbBed()
    {
        settings = vt.dir + "/settings-libusb";
        std::ofstream(settings) << "ipc.dir = " << vt.dir << "/ipc-libusb\n"
                                << "news.dir = " << vt.news << "\n"
                                << "pin.default_user = 12345678\n";
        setenv("TOKENP11_SETTINGS", settings.c_str(), 1);
    }

    // Runs a program under the bridge; its output in *out.
    int Run(std::vector<std::string> program, std::string* out)
    {
        std::vector<std::string> argv;
        if (*USB_LIBUSB_PRELOAD) {
            // libusb is not instrumented: AddressSanitizer does not see it
            // use memory that was freed, and its quarantine keeps what that
            // memory held, so such a use passes unseen where the plain
            // allocator's reuse of the memory crashes.  Freed memory filled
            // with the sanitizer's pattern makes it fail here too.
            const char* given = getenv("ASAN_OPTIONS");
            argv = {"/usr/bin/env",
                    std::string("ASAN_OPTIONS=") + (given && *given ? std::string(given) + ":" : "") +
                        "max_free_fill_size=65536"};
        }
        argv.insert(argv.end(), {USBFSBRIDGE, "--socket", vt.socket, "--timeout", "200"});
        if (*USB_LIBUSB_PRELOAD) {
            argv.push_back("--preload");
            argv.push_back(USB_LIBUSB_PRELOAD);
        }
        argv.push_back("--");
        argv.insert(argv.end(), program.begin(), program.end());
        testspawn::Stdio io;
        return testspawn::Run(argv, out, io, 240000);
    }
};

class LibusbTransport : public testing::TestWithParam<const char*> {};

TEST_P(LibusbTransport, FoundByVendorAndProductAndExchanges)
{
    LibusbBed bed;
    const std::string serial = bed.vt.Insert(GetParam());
    ASSERT_FALSE(serial.empty());
    // Bulk transports: the first transfer stalls, and the library clears
    // the halt and goes on.
    const bool bulk = std::string(GetParam()) != "hid";
    if (bulk) bed.vt.Ctl({"fault", "--serial", serial, "stall"});
    std::string out;
    EXPECT_EQ(bed.Run({LIBUSB_CLIENT, "exchange", GetParam()}, &out), 0) << out;
    if (bulk) {
        EXPECT_EQ(bed.vt.Counter(serial, "stalls"), 1);
    }
    EXPECT_NE(out.find("IOUSB#Vid_3A59&Pid_C11F#Bus_01#Location_01"), std::string::npos) << out;
    EXPECT_EQ(bed.vt.Counter(serial, "interleaved"), 0);
    EXPECT_EQ(bed.vt.Counter(serial, "claim_conflicts"), 0);
}

TEST_P(LibusbTransport, RemovedMidCommandThenFoundAgain)
{
    LibusbBed bed;
    const std::string serial = bed.vt.Insert(GetParam());
    ASSERT_FALSE(serial.empty());
    std::string out;
    // Over the virtual bus first: both back ends give the same code.
    setenv("TOKENP11_SETTINGS", bed.vt.settings.c_str(), 1);
    EXPECT_EQ(testspawn::Run({LIBUSB_CLIENT, "remove", GetParam(), vtokentest::VtokenPath(), bed.vt.socket, serial},
                             &out),
              0)
        << "virtual bus: " << out;
    setenv("TOKENP11_SETTINGS", bed.settings.c_str(), 1);
    EXPECT_EQ(bed.Run({LIBUSB_CLIENT, "remove", GetParam(), vtokentest::VtokenPath(), bed.vt.socket, serial}, &out),
              0)
        << "libusb: " << out;
    EXPECT_NE(out.find("remove ok"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Transports, LibusbTransport, testing::Values("hid", "ccid", "scsi"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(LibusbSlot, SecondProcessSeesTheSameToken)
{
    LibusbBed bed;
    const std::string serial = bed.vt.Insert("hid");
    ASSERT_FALSE(serial.empty());
    std::string out;
    ASSERT_EQ(bed.Run({LIBUSB_CLIENT, "pair", "10"}, &out), 0) << out;
    size_t seen = 0;
    for (size_t at = out.find("serial " + serial); at != std::string::npos; at = out.find("serial " + serial, at + 1))
        ++seen;
    EXPECT_EQ(seen, 20u) << out;  // both processes, every round
    EXPECT_EQ(bed.vt.Counter(serial, "interleaved"), 0);
}

// The libusb client's check of that name (in the order given, for those
// that take one), against a token on the mocked usbfs: it ends well and says
// "<check> ok".
void ClientCheckPasses(const std::string& check, const std::string& order = "")
{
    LibusbBed bed;
    const std::string serial = bed.vt.Insert("hid");
    ASSERT_FALSE(serial.empty());
    std::vector<std::string> argv = {LIBUSB_CLIENT, check};
    if (!order.empty()) argv.push_back(order);
    argv.insert(argv.end(), {vtokentest::VtokenPath(), bed.vt.socket, serial});
    std::string out;
    EXPECT_EQ(bed.Run(argv, &out), 0) << out;
    EXPECT_NE(out.find(check + " ok"), std::string::npos) << out;
}

// The libusb back end's answer to "is the device still on the bus", which
// the library asks after an exchange broke: yes while the token is there,
// no once it was pulled, before the library handled libusb's notice of it.
TEST(LibusbSlot, APulledTokenLeavesTheBusList) { ClientCheckPasses("listed"); }

// A pull and the end of the transports (their Final), in each order that
// matters: libusb's departure notice handled or still pending, the caller's
// device object let go before or after the Final, the pull before, during or
// after it (the orders are named in libusb_client.cpp).  libusb's devices
// are let go while their context lives: the program ends well, and
// transports started again find the token put back.
class LibusbFinal : public testing::TestWithParam<const char*> {};

TEST_P(LibusbFinal, AfterAPullEndsWell) { ClientCheckPasses("final", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Orders, LibusbFinal,
                         testing::Values("pending-released", "pending-held", "handled-released", "handled-held",
                                         "during-released", "during-held", "after-held", "pending-restart"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// What a user meets: a PKCS#11 client lists its token, the token is pulled,
// and the client ends (C_Finalize) before the library handled libusb's
// notice of the pull.
TEST(LibusbSlot, AClientEndsAfterAPull) { ClientCheckPasses("finalize"); }

// A PKCS#11 client on libusb that keeps the library loaded and polls only
// C_GetSlotInfo: the token pulled shows gone, put back shows again (no call
// begun two seconds after either still shows the old state), and a new
// session logs in and signs; libusb's own hot-plug news, through the mocked
// usbfs.
TEST(LibusbSlot, APollingClientSeesAPullAndAPutBack) { ClientCheckPasses("presence"); }

// The demo's session (list, token information, PIN, SM2 key pair, signature)
// once over the virtual bus and once over libusb, each against a fresh token:
// openssl verifies both signatures, and vtoken counts the same card commands
// and USB transfers on both roads.
TEST(LibusbSlot, DemoSessionMatchesTheVirtualBus)
{
    std::string counters[2];
    for (int road = 0; road < 2; ++road) {
        LibusbBed bed;
        const std::string serial = bed.vt.Insert("hid", "00112233AABBCCDD");
        ASSERT_FALSE(serial.empty());
        const std::string outDir = bed.vt.dir + "/out";
        mkdir(outDir.c_str(), 0700);
        setenv("TOKENDEMO_PIN", "12345678", 1);
        std::string out;
        int rc;
        if (road == 0) {
            // The fixture's own settings name the virtual bus.
            std::ofstream(bed.vt.settings, std::ios::app) << "pin.default_user = 12345678\n";
            setenv("TOKENP11_SETTINGS", bed.vt.settings.c_str(), 1);
            rc = testspawn::Run({TOKENDEMO, TOKENP11_LIB_PATH, outDir}, &out);
        } else {
            rc = bed.Run({TOKENDEMO, TOKENP11_LIB_PATH, outDir}, &out);
        }
        unsetenv("TOKENDEMO_PIN");
        ASSERT_EQ(rc, 0) << (road ? "libusb: " : "virtual bus: ") << out;
        std::string verified;
        EXPECT_EQ(openssltest::Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", outDir + "/public.pem", "-rawin",
                                        "-digest", "sm3", "-pkeyopt", "distid:1234567812345678", "-in",
                                        outDir + "/message.txt", "-sigfile", outDir + "/signature.der"},
                                       &verified),
                  0)
            << verified;
        counters[road] = bed.vt.Ctl({"counters", "--serial", serial});
        EXPECT_NE(counters[road].find("commands"), std::string::npos) << counters[road];
    }
    EXPECT_EQ(counters[1], counters[0]) << "virtual bus:\n" << counters[0] << "\nlibusb:\n" << counters[1];
}

}  // namespace
