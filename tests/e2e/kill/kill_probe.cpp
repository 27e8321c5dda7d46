// kill_probe: the program the kill tests kill, and the one that then looks.
//
//   kill_probe keygen PIN FIRST
//       logs in through PKCS#11 and generates RSA-1024 signature pairs into
//       containers "G<n>" (n from FIRST up), printing "start n" before each
//       and "done n" after it, until it is killed.
//   kill_probe list PIN
//       logs in and prints every key object as "key CLASS LABEL ID", then
//       every container of the token's application as "container NAME",
//       then "end".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"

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

int Keygen(int first)
{
    for (int n = first;; ++n) {
        const std::string label = "G" + std::to_string(n), id = label + "#1";
        CK_ULONG bits = 1024;
        CK_BYTE e[] = {1, 0, 1};
        CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, e, sizeof e},
                              {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                              {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        CK_ATTRIBUTE priv[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                               {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE hp = 0, hv = 0;
        printf("start %d\n", n);
        fflush(stdout);
        const CK_RV rc = C_GenerateKeyPair(g_session, &m, pub, 4, priv, 2, &hp, &hv);
        printf("done %d %lX\n", n, rc);
        fflush(stdout);
        if (rc != CKR_OK) return 1;
    }
}

std::string Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    char buf[256];
    CK_ATTRIBUTE a{type, buf, sizeof buf};
    if (C_GetAttributeValue(g_session, h, &a, 1) != CKR_OK || a.ulValueLen > sizeof buf) return "?";
    return std::string(buf, a.ulValueLen);
}

int List()
{
    if (C_FindObjectsInit(g_session, nullptr, 0) != CKR_OK) return 1;
    std::vector<CK_OBJECT_HANDLE> all;
    CK_OBJECT_HANDLE hs[64];
    CK_ULONG n = 0;
    while (C_FindObjects(g_session, hs, 64, &n) == CKR_OK && n > 0) all.insert(all.end(), hs, hs + n);
    C_FindObjectsFinal(g_session);
    for (CK_OBJECT_HANDLE h : all) {
        CK_OBJECT_CLASS cls = ~0UL;
        CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
        C_GetAttributeValue(g_session, h, &a, 1);
        if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY) continue;
        printf("key %s %s %s\n", cls == CKO_PUBLIC_KEY ? "public" : "private", Attr(h, CKA_LABEL).c_str(),
               Attr(h, CKA_ID).c_str());
    }
    u32 model = 0, app = 0;
    if (P11TokenObjectApp(static_cast<u32>(g_slot), &model, &app) != 0) return 1;
    u32 cnts[256];
    u32 count = 256;
    if (XSlotCntList(app, cnts, &count) != 0) return 1;
    for (u32 i = 0; i < count && i < 256; ++i) {
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        if (XSlotCntGetInfo(cnts[i], &info) == 0)
            printf("container %.*s\n", static_cast<int>(strnlen(info.name, sizeof info.name)), info.name);
    }
    printf("end\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const std::string cmd = argv[1];
    if (!Start(argv[2])) {
        printf("no token\n");
        return 3;
    }
    int rc = 2;
    if (cmd == "keygen" && argc > 3) rc = Keygen(atoi(argv[3]));
    if (cmd == "list") rc = List();
    fflush(stdout);
    C_Finalize(nullptr);
    return rc;
}
