// Applications, containers, certificates and files through the
// smart-token interface, against vtoken.
#include <dlfcn.h>

#include <cstdlib>

#include "skf_token.h"
#include "tests/support/spawn.h"

namespace skfe2e {
namespace {

// Asks for the size with a null buffer, then fetches the list and splits it with NameList. The
// checks are EXPECT because gtest's ASSERT needs a function returning void; a failed call here is
// recorded and the test goes on.
std::vector<std::string> Apps(SkfClient& skf, DEVHANDLE dev)
{
    ULONG size = 0;
    EXPECT_EQ(skf.SKF_EnumApplication(dev, nullptr, &size), SAR_OK);
    // Filled with 'x', so the two NULs checked below must have been written by the call and not
    // left by the vector. The spare byte is not counted in the size passed on.
    std::vector<char> list(size + 1, 'x');
    EXPECT_EQ(skf.SKF_EnumApplication(dev, list.data(), &size), SAR_OK);
    EXPECT_GE(size, 2u);
    // ULONG is unsigned: with a size of 0 or 1, size - 2 would wrap to a huge index.
    if (size >= 2) {
        EXPECT_EQ(list[size - 1], 0) << "a double NUL ends the list";
        EXPECT_EQ(list[size - 2], 0) << "a double NUL ends the list";
    }
    return NameList(list.data(), size);
}

bool Has(const std::vector<std::string>& names, const std::string& name)
{
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}

// ---- applications -----------------------------------------------------------------------------------

TEST_F(SkfToken, ApplicationsRightsListOpenAndDelete)
{
    HAPPLICATION h = nullptr;
    EXPECT_EQ(skf.SKF_CreateApplication(dev, const_cast<char*>("BADRIGHTS"), const_cast<char*>("12345678"), 6,
                                        const_cast<char*>("87654321"), 6, 0x02, &h),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_CreateApplication(dev, const_cast<char*>("NOHANDLE"), const_cast<char*>("12345678"), 6,
                                        const_cast<char*>("87654321"), 6, 0x11, nullptr),
              SAR_INVALIDPARAMERR);
    // Rights the call accepts. The name carries the value in decimal, so 0x11 makes RIGHTS17, the
    // application used below. Closing the handle leaves the application on the token, where the
    // listing still finds it.
    for (DWORD rights : {0x00u, 0x01u, 0x10u, 0x11u, 0xFFu}) {
        const std::string name = "RIGHTS" + std::to_string(rights);
        HAPPLICATION a = CreateApp(name.c_str(), rights);
        ASSERT_NE(a, nullptr) << rights;
        EXPECT_EQ(skf.SKF_CloseApplication(a), SAR_OK);
    }
    const std::vector<std::string> names = Apps(skf, dev);
    EXPECT_TRUE(Has(names, "RIGHTS17")) << "0x11 accepted";
    EXPECT_FALSE(Has(names, "BADRIGHTS")) << "0x02 refused before the token";
    ULONG size = 0;
    ASSERT_EQ(skf.SKF_EnumApplication(dev, nullptr, &size), SAR_OK);
    // Four bytes cannot hold five names of seven characters or more. The refusal must still report
    // the size needed, the same one the null query gave.
    char small[4];
    ULONG smallSize = sizeof small;
    EXPECT_EQ(skf.SKF_EnumApplication(dev, small, &smallSize), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(smallSize, size);

    // Opened twice: two handles; deleting the application closes both.
    HAPPLICATION first = nullptr, second = nullptr;
    ASSERT_EQ(skf.SKF_OpenApplication(dev, const_cast<char*>("RIGHTS17"), &first), SAR_OK);
    ASSERT_EQ(skf.SKF_OpenApplication(dev, const_cast<char*>("RIGHTS17"), &second), SAR_OK);
    EXPECT_NE(first, second);
    HCONTAINER below = nullptr;
    // The login goes through one handle and the container is made through the other: the login
    // belongs to the application, not to the handle that verified the PIN.
    ASSERT_EQ(LoginUser(first), SAR_OK);
    ASSERT_EQ(skf.SKF_CreateContainer(second, const_cast<char*>("below"), &below), SAR_OK);
    ASSERT_EQ(skf.SKF_DeleteApplication(dev, const_cast<char*>("RIGHTS17")), SAR_OK);
    // Only places for the outputs; the return code alone is checked, since a dead handle has
    // nothing to report.
    ULONG a = 0, b = 0;
    BOOL d = 0;
    EXPECT_EQ(skf.SKF_GetPINInfo(first, 1, &a, &b, &d), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_GetPINInfo(second, 1, &a, &b, &d), SAR_INVALIDHANDLEERR) << "not only the newest handle";
    ULONG type = 0;
    EXPECT_EQ(skf.SKF_GetContainerType(below, &type), SAR_INVALIDHANDLEERR) << "what hung on them went too";
    EXPECT_FALSE(Has(Apps(skf, dev), "RIGHTS17"));
    EXPECT_NE(skf.SKF_OpenApplication(dev, const_cast<char*>("RIGHTS17"), &first), SAR_OK);

    // A new application of the same name is not reachable through the old handles.
    HAPPLICATION fresh = CreateApp("RIGHTS17");
    ASSERT_NE(fresh, nullptr);
    // Tried with second, which no call has been given as an output since it was opened, so it
    // surely still holds the old handle.
    EXPECT_EQ(skf.SKF_ClearSecureState(second), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_ClearSecureState(fresh), SAR_OK);
}

// A token swapped into the same slot: the application's handle reports the
// removal, and closing it still frees the handles here.
TEST_F(SkfToken, ClosingAnApplicationOfASwappedTokenStillFreesItsHandles)
{
    HAPPLICATION app = CreateApp("SKFSWAP");
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(LoginUser(app), SAR_OK);
    // Something hanging below the application, so that the close at the end has a child handle to
    // free as well.
    HCONTAINER c = nullptr;
    ASSERT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>("swap"), &c), SAR_OK);
    vt.Ctl({"remove", "--serial", serial});
    ASSERT_FALSE(vt.Insert("hid").empty());
    ULONG retry = 0;
    ULONG rc = SAR_OK;
    // At most 2000 rounds with 10 ms of sleep in each, so about 20 seconds before giving up. The
    // last code stays in rc, and the check after the loop shows it if the removal was never
    // reported.
    for (int i = 0; i < 2000; ++i) {
        // The library notices the swap at its next scan of the bus.
        ULONG size = 0;
        // Called only to make the library look at the bus; its result does not matter.
        skf.SKF_EnumDev(1, nullptr, &size);
        if ((rc = skf.SKF_VerifyPIN(app, 1, const_cast<char*>("87654321"), &retry)) == SAR_DEVICE_REMOVED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(rc, SAR_DEVICE_REMOVED);
    // The token that held the application is gone, yet the close must succeed. Afterwards the same
    // PIN call changes from SAR_DEVICE_REMOVED to SAR_INVALIDHANDLEERR, which tells a freed handle
    // from one whose token is missing.
    EXPECT_EQ(skf.SKF_CloseApplication(app), SAR_OK);
    ULONG type = 0;
    EXPECT_EQ(skf.SKF_GetContainerType(c, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_VerifyPIN(app, 1, const_cast<char*>("87654321"), &retry), SAR_INVALIDHANDLEERR);
}

// ---- containers and certificates --------------------------------------------------------------------------

TEST_F(SkfToken, ContainersAndCertificates)
{
    HAPPLICATION app = CreateApp("SKFCNT");
    ASSERT_NE(app, nullptr);
    HCONTAINER c = nullptr;
    EXPECT_NE(skf.SKF_CreateContainer(app, const_cast<char*>("signing"), &c), SAR_OK)
        << "the user must be logged in";
    ASSERT_EQ(LoginUser(app), SAR_OK);
    ASSERT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>("signing"), &c), SAR_OK);
    HCONTAINER other = nullptr;
    ASSERT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>("other"), &other), SAR_OK);

    ULONG size = 0;
    ASSERT_EQ(skf.SKF_EnumContainer(app, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    ASSERT_EQ(skf.SKF_EnumContainer(app, list.data(), &size), SAR_OK);
    const std::vector<std::string> names = NameList(list.data(), size);
    EXPECT_TRUE(Has(names, "signing") && Has(names, "other")) << list.data();

    HCONTAINER again = nullptr;
    ASSERT_EQ(skf.SKF_OpenContainer(app, const_cast<char*>("signing"), &again), SAR_OK);
    EXPECT_NE(again, c);
    // Starts at 99 so that the 0 expected below can only come from the call.
    ULONG type = 99;
    ASSERT_EQ(skf.SKF_GetContainerType(c, &type), SAR_OK);
    EXPECT_EQ(type, 0u) << "no key pair yet";
    EXPECT_EQ(skf.SKF_GetContainerType(c, nullptr), SAR_INVALIDPARAMERR);

    // A certificate from openssl, in and out byte for byte.
    const std::string dir = testtmp::MakeTempDir("skfcert");
    // Only the certificate is used; its key is thrown away with the directory. The container has
    // no key pair at this point, so the import below also shows that a certificate is taken
    // without a matching key.
    ASSERT_EQ(testspawn::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              dir + "/key.pem", "-out", dir + "/cert.der", "-outform", "DER", "-days", "30", "-subj",
                              "/CN=skf test"}),
              0);
    std::ifstream in(dir + "/cert.der", std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function named
    // cert.
    Bytes cert((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    testtmp::RemoveTempDir(dir);
    // A guard against a missing or cut file: an RSA 2048 modulus and signature alone take 256 +
    // 256 = 512 bytes.
    ASSERT_GT(cert.size(), 500u);
    // Imported through c and exported through again: both handles must see the same container.
    ASSERT_EQ(skf.SKF_ImportCertificate(c, 1, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
    ULONG certLen = 0;
    ASSERT_EQ(skf.SKF_ExportCertificate(again, 1, nullptr, &certLen), SAR_OK);
    EXPECT_EQ(certLen, cert.size());
    Bytes out(certLen);
    // One byte short is enough to be refused, and the length then comes back as the full size, so
    // a caller can retry with it.
    ULONG shortLen = certLen - 1;
    EXPECT_EQ(skf.SKF_ExportCertificate(again, 1, out.data(), &shortLen), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLen, cert.size());
    ASSERT_EQ(skf.SKF_ExportCertificate(again, 1, out.data(), &certLen), SAR_OK);
    EXPECT_EQ(out, cert) << "byte-identical";
    // The length is both input and output, so it is set to the buffer's size again before the next
    // call.
    certLen = static_cast<ULONG>(out.size());
    EXPECT_NE(skf.SKF_ExportCertificate(c, 0, out.data(), &certLen), SAR_OK) << "no exchange certificate";
    EXPECT_EQ(skf.SKF_ImportCertificate(c, 1, cert.data(), 0), SAR_INVALIDPARAMERR);

    // Closing one handle leaves the other; deleting the container, open
    // through both, closes both.
    ASSERT_EQ(skf.SKF_CloseContainer(again), SAR_OK);
    EXPECT_EQ(skf.SKF_GetContainerType(again, &type), SAR_INVALIDHANDLEERR);
    // Opened again so that two handles are live when the container is deleted.
    ASSERT_EQ(skf.SKF_OpenContainer(app, const_cast<char*>("signing"), &again), SAR_OK);
    ASSERT_EQ(skf.SKF_DeleteContainer(app, const_cast<char*>("signing")), SAR_OK);
    EXPECT_EQ(skf.SKF_GetContainerType(c, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_GetContainerType(again, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_GetContainerType(other, &type), SAR_OK) << "another container is untouched";
    EXPECT_NE(skf.SKF_OpenContainer(app, const_cast<char*>("signing"), &again), SAR_OK);

    // Closing the application closes its containers.
    ASSERT_EQ(skf.SKF_CloseApplication(app), SAR_OK);
    EXPECT_EQ(skf.SKF_GetContainerType(other, &type), SAR_INVALIDHANDLEERR);
}

// ---- files ------------------------------------------------------------------------------------------------

TEST_F(SkfToken, FilesWrittenInPiecesReadBackWhole)
{
    HAPPLICATION app = CreateApp("SKFFILES", 0xFF);
    ASSERT_NE(app, nullptr);
    char name[] = "bigfile";
    ASSERT_EQ(skf.SKF_CreateFile(app, name, 10240, 0xFF, 0xFF), SAR_OK);
    // A second file of the same name is refused, and the first stays usable: the writes below go
    // to it.
    EXPECT_EQ(skf.SKF_CreateFile(app, name, 10240, 0xFF, 0xFF), kFileExists);
    EXPECT_EQ(skf.SKF_CreateFile(app, const_cast<char*>("rights"), 16, 0x02, 0xFF), SAR_INVALIDPARAMERR);
    // The name refused just above for its rights is free, so that refusal left no file behind.
    EXPECT_EQ(skf.SKF_CreateFile(app, const_cast<char*>("rights"), 16, 0x11, 0xFF), SAR_OK);
    EXPECT_EQ(skf.SKF_CreateFile(app, const_cast<char*>(""), 16, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_CreateFile(app, const_cast<char*>("a23456789012345678901234567890123"), 16, 0xFF, 0xFF),
              SAR_INVALIDPARAMERR)
        << "33 characters";

    Bytes data(10240);
    // i * 7 alone repeats every 256 bytes; adding i / 256 shifts each block by one. Byte 0 is 0
    // and byte 256 is (1792 + 1) & 0xFF = 1, so a piece stored a whole block off its place would
    // show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>((i * 7 + i / 256) & 0xFF);
    // Ten pieces of 1000 bytes and a last one of 240, each written at its own offset. The read
    // below takes all 10240 in a single call.
    for (size_t at = 0; at < data.size(); at += 1000) {
        const ULONG n = static_cast<ULONG>(std::min<size_t>(1000, data.size() - at));
        ASSERT_EQ(skf.SKF_WriteFile(app, name, static_cast<ULONG>(at), data.data() + at, n), SAR_OK) << at;
    }
    Bytes back(10240);
    ULONG got = static_cast<ULONG>(back.size());
    ASSERT_EQ(skf.SKF_ReadFile(app, name, 0, 10240, back.data(), &got), SAR_OK);
    EXPECT_EQ(got, 10240u);
    EXPECT_EQ(back, data) << "byte-identical";

    FILEATTRIBUTE attr;
    // Filled with a non-zero byte so that each value checked was written by the call, including
    // the last byte of the name field, far beyond the end of "rights".
    memset(&attr, 0x5A, sizeof attr);
    ASSERT_EQ(skf.SKF_GetFileInfo(app, const_cast<char*>("rights"), &attr), SAR_OK);
    EXPECT_STREQ(attr.FileName, "rights");
    EXPECT_EQ(attr.FileSize, 16u);
    // The file was created with different read and write rights, so a mix-up of the two fields
    // would fail here.
    EXPECT_EQ(attr.ReadRights, 0x11u);
    EXPECT_EQ(attr.WriteRights, 0xFFu);
    EXPECT_EQ(attr.FileName[31], 0);

    ULONG size = 0;
    ASSERT_EQ(skf.SKF_EnumFiles(app, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    ASSERT_EQ(skf.SKF_EnumFiles(app, list.data(), &size), SAR_OK);
    const std::vector<std::string> names = NameList(list.data(), size);
    EXPECT_TRUE(Has(names, "bigfile") && Has(names, "rights"));

    ASSERT_EQ(skf.SKF_DeleteFile(app, const_cast<char*>("rights")), SAR_OK);
    EXPECT_NE(skf.SKF_GetFileInfo(app, const_cast<char*>("rights"), &attr), SAR_OK);
}

// The file holds the bytes 1 to 120. Asking for 100 from offset 90 gives the 120 - 90 = 30 that
// remain, bytes 91 to 120, and reports success with the shorter length.
TEST_F(SkfToken, ReadsAreShortenedToTheFile)
{
    HAPPLICATION app = CreateApp("SKFSHORT", 0xFF);
    ASSERT_NE(app, nullptr);
    char name[] = "short";
    ASSERT_EQ(skf.SKF_CreateFile(app, name, 120, 0xFF, 0xFF), SAR_OK);
    Bytes data(120);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i + 1);
    ASSERT_EQ(skf.SKF_WriteFile(app, name, 0, data.data(), 120), SAR_OK);

    Bytes out(100, 0xEE);
    ULONG got = 100;
    ASSERT_EQ(skf.SKF_ReadFile(app, name, 90, 100, out.data(), &got), SAR_OK);
    EXPECT_EQ(got, 30u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 30), Bytes(data.begin() + 90, data.end()));

    // The buffer must hold what was asked, even of a shorter file.
    got = 99;
    EXPECT_EQ(skf.SKF_ReadFile(app, name, 90, 100, out.data(), &got), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(skf.SKF_ReadFile(app, name, 0, 0, out.data(), &got), SAR_INVALIDPARAMERR);
}

// Writes 11 bytes at offset 5 through one interface and reads all 64 through the other, so both
// must agree on the application, the file and its offsets.
TEST_F(SkfToken, FileWrittenThroughTheInterfaceReadsBackThroughTheSlotLayer)
{
    HAPPLICATION app = CreateApp("SKFSLOT", 0xFF);
    ASSERT_NE(app, nullptr);
    char name[] = "shared";
    ASSERT_EQ(skf.SKF_CreateFile(app, name, 64, 0xFF, 0xFF), SAR_OK);
    const Bytes data = {'s', 'k', 'f', ' ', 't', 'o', ' ', 's', 'l', 'o', 't'};
    // SKF_WriteFile takes a non-const pointer, so it gets a copy and data stays const for the
    // comparison.
    Bytes copy = data;
    ASSERT_EQ(skf.SKF_WriteFile(app, name, 5, copy.data(), static_cast<ULONG>(copy.size())), SAR_OK);

    // The same library's Slot interface, by name, as its own callers reach it.
    using AppOpen = uint32_t (*)(uint32_t, const char*, uint32_t*);
    using FileFind = uint32_t (*)(uint32_t, const char*, uint32_t*);
    using FileRead = uint32_t (*)(uint32_t, uint32_t, uint8_t*, uint32_t, uint32_t);
    using AppClose = uint32_t (*)(uint32_t);
    // Looked up in the library already loaded for the SKF calls. dlsym gives null for a name it
    // cannot find, so all four are checked before the first call.
    auto appOpen = reinterpret_cast<AppOpen>(dlsym(skf.library, "SlotAppOpen"));
    auto fileFind = reinterpret_cast<FileFind>(dlsym(skf.library, "SlotFileFindEx"));
    auto fileRead = reinterpret_cast<FileRead>(dlsym(skf.library, "SlotFileRead"));
    auto appClose = reinterpret_cast<AppClose>(dlsym(skf.library, "SlotAppClose"));
    ASSERT_TRUE(appOpen && fileFind && fileRead && appClose);
    char list[64];
    ULONG size = sizeof list;
    ASSERT_EQ(skf.SKF_EnumDev(1, list, &size), SAR_OK);
    // The slot number is read as hexadecimal from the first device name, after its first seven
    // characters; strtoul stops at the NUL that ends the name.
    const uint32_t slot = static_cast<uint32_t>(strtoul(list + 7, nullptr, 16));
    uint32_t slotApp = 0, file = 0;
    ASSERT_EQ(appOpen(slot, "SKFSLOT", &slotApp), 0u);
    ASSERT_EQ(fileFind(slotApp, "shared", &file), 0u);
    // Filled with 0xEE, so the zeros expected before offset 5 must come from the file and not from
    // the buffer.
    Bytes back(64, 0xEE);
    ASSERT_EQ(fileRead(slotApp, file, back.data(), 0, 64), 0u);
    EXPECT_EQ(Bytes(back.begin() + 5, back.begin() + 5 + data.size()), data);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 5), Bytes(5, 0)) << "a new file is zeros";
    appClose(slotApp);
}

}  // namespace
}  // namespace skfe2e
