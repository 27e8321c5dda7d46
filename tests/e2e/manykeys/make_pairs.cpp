// Makes the token the many-keys tests share: COUNT RSA-1024 pairs generated
// through PKCS#11 (label and CKA_ID "key-<n>", each pair in a container of
// its own, with the records a client's pair gets) on a private vtoken,
// whose state file is then left in OUTDIR as <SERIAL>.state beside the
// files "serial" that names it and "pin" that holds its user PIN.  It runs once per test run (the CTest fixture of
// the cases); each case starts a vtoken of its own on a copy.
//   make_pairs OUTDIR COUNT
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "tests/support/product_pins.h"
#include "tests/support/p11_token_slot.h"
#include "tests/support/vtoken_fixture.h"

namespace {

int Fail(const std::string& what, CK_RV rv = CKR_OK)
{
    fprintf(stderr, "make_pairs: %s (0x%lx)\n", what.c_str(), static_cast<unsigned long>(rv));
    return 1;
}

bool CopyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    return in.good() && out.good();
}

int Make(const std::string& outDir, int count)
{
    vtokentest::Vtoken vt;
    const std::string serial = vt.Insert("hid");
    if (serial.empty()) return Fail("no token inserted");
    // The token is written once, when it is made: vtoken stores the whole
    // card at every write otherwise, which grows with the token.
    auto deferWrites = [&](const char* onOff) {
        int status = -1;
        vt.Ctl({"fault", "--serial", serial, "defer-writes", onOff}, &status);
        return status == 0;
    };
    if (!deferWrites("on")) return Fail("vtoken cannot defer its writes");
    std::string pin = testpins::DefaultUserPin();
    if (pin.empty()) return Fail("no product configuration");
    if (CK_RV rv = C_Initialize(nullptr)) return Fail("C_Initialize", rv);
    CK_FUNCTION_LIST_PTR f = nullptr;
    const CK_SLOT_ID slot = C_GetFunctionList(&f) == CKR_OK ? p11_token_slot(f, 100) : 0;
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = slot ? C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) : CKR_SLOT_ID_INVALID;
    if (rv == CKR_OK) rv = C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
    if (rv != CKR_OK) return Fail("session and login", rv);
    const CK_BYTE e[] = {1, 0, 1};
    const CK_ULONG bits = 1024;
    const CK_BBOOL yes = CK_TRUE;
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    for (int i = 0; i < count; ++i) {
        std::string label = "key-" + std::to_string(i);
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                              {CKA_VERIFY, const_cast<CK_BBOOL*>(&yes), 1},
                              {CKA_MODULUS_BITS, const_cast<CK_ULONG*>(&bits), sizeof bits},
                              {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE*>(e), sizeof e},
                              {CKA_LABEL, &label[0], label.size()},
                              {CKA_ID, &label[0], label.size()}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                               {CKA_PRIVATE, const_cast<CK_BBOOL*>(&yes), 1},
                               {CKA_SIGN, const_cast<CK_BBOOL*>(&yes), 1},
                               {CKA_LABEL, &label[0], label.size()},
                               {CKA_ID, &label[0], label.size()}};
        CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
        rv = C_GenerateKeyPair(s, &m, pub, sizeof pub / sizeof *pub, priv, sizeof priv / sizeof *priv, &hPub, &hPriv);
        if (rv != CKR_OK) return Fail("C_GenerateKeyPair of " + label, rv);
    }
    C_Finalize(nullptr);
    if (!deferWrites("off")) return Fail("vtoken could not write the token");
    vt.Stop();
    // Left whole or not at all: a case never starts on half a file.
    const std::string made = outDir + "/" + serial + ".state";
    if (!CopyFile(vt.state + "/" + serial + ".state", made + ".tmp") || rename((made + ".tmp").c_str(), made.c_str()))
        return Fail("cannot keep the state file in " + outDir);
    std::ofstream(outDir + "/pin") << pin << "\n";
    std::ofstream(outDir + "/serial.tmp") << serial << "\n";
    if (rename((outDir + "/serial.tmp").c_str(), (outDir + "/serial").c_str())) return Fail("cannot name the serial");
    printf("%d pairs on token %s\n", count, serial.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || atoi(argv[2]) <= 0) {
        fputs("usage: make_pairs OUTDIR COUNT\n", stderr);
        return 2;
    }
    const std::string outDir = argv[1];
    mkdir(outDir.c_str(), 0700);
    // The token of an earlier run goes first.
    std::string old;
    std::ifstream(outDir + "/serial") >> old;
    if (!old.empty()) unlink((outDir + "/" + old + ".state").c_str());
    unlink((outDir + "/serial").c_str());
    return Make(outDir, atoi(argv[2]));
}
