// skf_writer: the smart-token side of the kill tests, loading the library
// as an outside application does (through the C client of tests/skf).
//
//   skf_writer write PIN FIRST [COUNT]
//       opens the token's first application, verifies the user PIN, makes
//       the 2048-byte file "torn" when missing, then writes it whole again
//       and again, every byte n & 0xFF for the n-th write (n from FIRST
//       up), printing "start n" before each write and "done n RC" after it,
//       until it is killed or has made COUNT writes.
//   skf_writer await PIN N
//       as write, for the one write n = N: prints "ready" (for "start n")
//       once the file is there and waits for a line before it writes.
//   skf_writer fill PIN BYTES
//       makes the file "filler" of BYTES bytes (the card's room taken) and
//       prints "filled", or "refused RC".
//   skf_writer list PIN
//       lists the application's files: "files NAME ...", or "refused RC".
//   skf_writer read PIN
//       reads the file whole and prints "same B" when every byte is B,
//       "mixed" when they differ, or "refused RC" when the read fails.
//   skf_writer reads PIN
//       as read, and again at each line it is given, until its input ends.
//   skf_writer login PIN
//       verifies the user PIN and prints "in".
//   skf_writer genkey PIN CONTAINER
//       creates the container (on a GM token a name that is there opens
//       it), generates an SM2 signature pair in it and prints "made POINT"
//       (X || Y in hex), or "refused RC".
//   skf_writer sign PIN CONTAINER
//       opens the container, signs a digest with its signature key, has the
//       token verify the signature under the exported public key and prints
//       "signed POINT", or "refused RC" at the first step that fails.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/skf/skf_std.h"

namespace {

constexpr ULONG kSize = 2048;
constexpr ULONG kSgdSm2_1 = 0x00020100;
char kName[] = "torn";

SkfClient skf;
DEVHANDLE dev = nullptr;
HAPPLICATION app = nullptr;

bool Open(const char* path, const char* pin)
{
    char missing[256];
    if (skf_client_open(&skf, path, missing, sizeof missing) != SKF_STD_FUNCTION_COUNT) return false;
    for (int i = 0; i < 200 && !dev; ++i) {
        char names[256];
        ULONG size = sizeof names;
        if (skf.SKF_EnumDev(1, names, &size) != SAR_OK || size < 16 || skf.SKF_ConnectDev(names, &dev) != SAR_OK) {
            dev = nullptr;
            struct timespec t = {0, 50000000};
            nanosleep(&t, nullptr);
        }
    }
    if (!dev) return false;
    char apps[256];
    ULONG size = sizeof apps;
    if (skf.SKF_EnumApplication(dev, apps, &size) != SAR_OK || size < 2) return false;
    if (skf.SKF_OpenApplication(dev, apps, &app) != SAR_OK) return false;
    ULONG retry = 0;
    return skf.SKF_VerifyPIN(app, 1, const_cast<char*>(pin), &retry) == SAR_OK;
}

int Write(long first, long count, bool await)
{
    FILEATTRIBUTE info;
    if (skf.SKF_GetFileInfo(app, kName, &info) != SAR_OK) {
        const ULONG rc = skf.SKF_CreateFile(app, kName, kSize, 0xFF, 0xFF);
        if (rc != SAR_OK) {
            printf("create %08lX\n", static_cast<unsigned long>(rc));
            return 1;
        }
    }
    std::vector<BYTE> data(kSize);
    for (long n = first; count < 0 || n < first + count; ++n) {
        memset(data.data(), static_cast<int>(n & 0xFF), kSize);
        if (await) {
            printf("ready\n");
            fflush(stdout);
            char line[16];
            if (!fgets(line, sizeof line, stdin)) return 1;
        } else {
            printf("start %ld\n", n);
            fflush(stdout);
        }
        const ULONG rc = skf.SKF_WriteFile(app, kName, 0, data.data(), kSize);
        printf("done %ld %08lX\n", n, static_cast<unsigned long>(rc));
        fflush(stdout);
        if (rc != SAR_OK) return 1;
    }
    return 0;
}

int Read()
{
    std::vector<BYTE> data(kSize);
    ULONG got = kSize;
    const ULONG rc = skf.SKF_ReadFile(app, kName, 0, kSize, data.data(), &got);
    if (rc != SAR_OK) {
        printf("refused %08lX\n", static_cast<unsigned long>(rc));
    } else if (got != kSize) {
        printf("short %lu\n", static_cast<unsigned long>(got));
    } else {
        bool same = true;
        for (BYTE b : data) same = same && b == data[0];
        if (same) printf("same %u\n", data[0]);
        else printf("mixed\n");
    }
    return 0;
}

// The point of a public key blob: X || Y, 32 bytes each (the blob keeps
// them right-aligned in 64).
std::string Point(const ECCPUBLICKEYBLOB& blob)
{
    std::string hex;
    char two[3];
    for (const BYTE* part : {blob.XCoordinate, blob.YCoordinate})
        for (int i = 32; i < 64; ++i) {
            snprintf(two, sizeof two, "%02x", part[i]);
            hex += two;
        }
    return hex;
}

// genkey (make) or sign: both print the point of the container's signature
// pair, or the first refusal.
int Key(bool make, char* container)
{
    HCONTAINER c = nullptr;
    ECCPUBLICKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    ULONG size = sizeof blob;
    ULONG rc = make ? skf.SKF_CreateContainer(app, container, &c) : skf.SKF_OpenContainer(app, container, &c);
    if (rc == SAR_OK)
        rc = make ? skf.SKF_GenECCKeyPair(c, kSgdSm2_1, &blob)
                  : skf.SKF_ExportPublicKey(c, 1, reinterpret_cast<BYTE*>(&blob), &size);
    if (rc == SAR_OK && !make) {
        BYTE digest[32];
        for (int i = 0; i < 32; ++i) digest[i] = static_cast<BYTE>(7 * i + 1);
        ECCSIGNATUREBLOB signature;
        memset(&signature, 0, sizeof signature);
        rc = skf.SKF_ECCSignData(c, digest, sizeof digest, &signature);
        if (rc == SAR_OK) rc = skf.SKF_ECCVerify(dev, &blob, digest, sizeof digest, &signature);
    }
    if (rc != SAR_OK) {
        printf("refused %08lX\n", static_cast<unsigned long>(rc));
        return 1;
    }
    printf("%s %s\n", make ? "made" : "signed", Point(blob).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    if (!Open(TOKENP11_LIB_PATH, argv[2])) {
        printf("no token\n");
        return 3;
    }
    const std::string cmd = argv[1];
    int rc = 2;
    if (cmd == "write" && argc > 3) rc = Write(atol(argv[3]), argc > 4 ? atol(argv[4]) : -1, false);
    if (cmd == "await" && argc > 3) rc = Write(atol(argv[3]), 1, true);
    if (cmd == "fill" && argc > 3) {
        char filler[] = "filler";
        const ULONG made = skf.SKF_CreateFile(app, filler, static_cast<ULONG>(atol(argv[3])), 0xFF, 0xFF);
        if (made == SAR_OK) printf("filled\n");
        else printf("refused %08lX\n", static_cast<unsigned long>(made));
        rc = made == SAR_OK ? 0 : 1;
    }
    if (cmd == "read") rc = Read();
    if (cmd == "reads") {
        char line[16];
        do {
            rc = Read();
            fflush(stdout);
        } while (fgets(line, sizeof line, stdin));
    }
    if (cmd == "list") {
        char names[1024] = {};
        ULONG size = sizeof names;
        const ULONG listed = skf.SKF_EnumFiles(app, names, &size);
        if (listed == SAR_OK) {
            std::string line = "files";
            for (ULONG at = 0; at < size && names[at]; at += static_cast<ULONG>(strlen(names + at)) + 1)
                line += std::string(" ") + (names + at);
            printf("%s\n", line.c_str());
        } else {
            printf("refused %08lX\n", static_cast<unsigned long>(listed));
        }
        rc = listed == SAR_OK ? 0 : 1;
    }
    if (cmd == "login") {
        printf("in\n");
        rc = 0;
    }
    if ((cmd == "genkey" || cmd == "sign") && argc > 3) rc = Key(cmd == "genkey", argv[3]);
    fflush(stdout);
    return rc;
}
