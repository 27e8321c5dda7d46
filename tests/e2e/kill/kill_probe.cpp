// kill_probe: the program the kill tests kill, and the one that then looks.
//
//   kill_probe keygen PIN FIRST
//       logs in through PKCS#11 and generates RSA-1024 signature pairs into
//       containers "G<n>" (n from FIRST up), printing "start n" before each
//       and "done n" after it, until it is killed.
//   kill_probe list PIN
//       logs in and lists (below), then exits.
//   kill_probe serve PIN
//       logs in, prints "ready", then runs one command a line from its input:
//       "gen rsa|sm2 LABEL ID" generates a pair (RSA 1024 bits; LABEL text,
//       ID hex, "-" for an attribute left out; a public half that verifies)
//       and prints "done RC" (hex); "list" lists; "clear" destroys every key
//       and prints "cleared N".
//
// A listing prints every key object as "key public|private LABEL ID VALUE"
// (label and id in hex, "-" when empty; VALUE the first bytes of the
// modulus or SM2 point in hex, which pairs the two halves), then every
// container of the token's application as "container NAME S X" (S and X: 1
// when the signature or exchange half holds a key), then "end".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "tests/support/hex.h"
#include "tests/support/p11_template.h"

namespace {

CK_SLOT_ID g_slot = 0;
CK_SESSION_HANDLE g_session = 0;

bool Start(const char* pin)
{
    if (C_Initialize(nullptr) != CKR_OK) return false;
    CK_SLOT_ID ids[32];
    CK_ULONG n = 32;
    if (C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n == 0) return false;
    g_slot = ids[0];
    if (C_OpenSession(g_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_session) != CKR_OK)
        return false;
    return C_Login(g_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), strlen(pin)) ==
           CKR_OK;
}

// Label text and id bytes, each left out when null.
CK_RV Generate(bool sm2, const std::string* label, const std::vector<uint8_t>* id)
{
    CK_ULONG bits = 1024;
    CK_BYTE e[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> pub = {{CKA_VERIFY, &yes, sizeof yes}}, priv = {{CKA_SIGN, &yes, sizeof yes}};
    if (!sm2) {
        pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        pub.push_back({CKA_PUBLIC_EXPONENT, e, sizeof e});
    }
    for (auto* t : {&pub, &priv}) {
        if (label) t->push_back({CKA_LABEL, const_cast<char*>(label->data()), label->size()});
        if (id) t->push_back({CKA_ID, const_cast<uint8_t*>(id->data()), id->size()});
    }
    CK_MECHANISM m{sm2 ? gs_blkP11VendorNumbers.sm2KeyPairGen : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hp = 0, hv = 0;
    return C_GenerateKeyPair(g_session, &m, pub.data(), pub.size(), priv.data(), priv.size(), &hp, &hv);
}

int Keygen(int first)
{
    for (int n = first;; ++n) {
        const std::string label = "G" + std::to_string(n), text = label + "#1";
        const std::vector<uint8_t> id(text.begin(), text.end());
        printf("start %d\n", n);
        fflush(stdout);
        const CK_RV rc = Generate(false, &label, &id);
        printf("done %d %lX\n", n, rc);
        fflush(stdout);
        if (rc != CKR_OK) return 1;
    }
}

std::string Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, size_t keep = 256)
{
    uint8_t buf[512];
    CK_ATTRIBUTE a{type, buf, sizeof buf};
    if (C_GetAttributeValue(g_session, h, &a, 1) != CKR_OK || a.ulValueLen > sizeof buf) return "?";
    if (a.ulValueLen == 0) return "-";
    return testhex::ToHex(buf, std::min<size_t>(a.ulValueLen, keep));
}

std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS cls)
{
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    return p11test::FindAll(g_session, &t, 1);
}

int List()
{
    // One search of everything first: the listing that a fresh process makes.
    CK_RV init;
    const std::vector<CK_OBJECT_HANDLE> all = p11test::FindAll(g_session, nullptr, 0, &init);
    if (init != CKR_OK) return 1;
    for (CK_OBJECT_HANDLE h : all) {
        CK_OBJECT_CLASS cls = ~0UL;
        CK_KEY_TYPE type = ~0UL;
        CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
        C_GetAttributeValue(g_session, h, a, 2);
        if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY) continue;
        const CK_ATTRIBUTE_TYPE value = type == CKK_RSA ? CKA_MODULUS : gs_blkP11VendorNumbers.attrSm2X;
        printf("key %s %s %s %s\n", cls == CKO_PUBLIC_KEY ? "public" : "private", Attr(h, CKA_LABEL).c_str(),
               Attr(h, CKA_ID).c_str(), Attr(h, value, 16).c_str());
    }
    u32 model = 0, app = 0;
    if (P11TokenObjectApp(static_cast<u32>(g_slot), &model, &app) != 0) return 1;
    u32 cnts[256];
    u32 count = 256;
    if (XSlotCntList(app, cnts, &count) != 0) return 1;
    for (u32 i = 0; i < count && i < 256; ++i) {
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        if (XSlotCntGetInfo(cnts[i], &info) != 0) return 1;
        printf("container %.*s %d %d\n", static_cast<int>(strnlen(info.name, sizeof info.name)), info.name,
               (info.sign.flags & kCntHalfKeyPresent) ? 1 : 0, (info.exchange.flags & kCntHalfKeyPresent) ? 1 : 0);
    }
    printf("end\n");
    return 0;
}

int Serve()
{
    printf("ready\n");
    fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string cmd, alg, label, id;
        in >> cmd >> alg >> label >> id;
        if (cmd == "gen") {
            const std::vector<uint8_t> bytes = testhex::Hex(id);
            const CK_RV rc = Generate(alg == "sm2", label == "-" ? nullptr : &label, id == "-" ? nullptr : &bytes);
            printf("done %lX\n", rc);
        } else if (cmd == "list") {
            if (List() != 0) printf("failed\n");
        } else if (cmd == "clear") {
            // A private key takes its pair with it; a public key left alone
            // after that goes by itself.
            int n = 0;
            for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
                for (CK_OBJECT_HANDLE h : Find(cls)) n += C_DestroyObject(g_session, h) == CKR_OK;
            printf("cleared %d\n", n);
        } else {
            printf("unknown %s\n", cmd.c_str());
        }
        fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const std::string cmd = argv[1];
    if (!Start(argv[2])) {
        printf("no token\n");
        fflush(stdout);
        return 3;
    }
    int rc = 2;
    if (cmd == "keygen" && argc > 3) rc = Keygen(atoi(argv[3]));
    if (cmd == "list") rc = List();
    if (cmd == "serve") rc = Serve();
    fflush(stdout);
    C_Finalize(nullptr);
    return rc;
}
