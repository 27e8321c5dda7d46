// user_probe: one user's program on the token, kept loaded for as long as a
// test needs it, driven one command a line on its input through PKCS#11.
//
//   user_probe serve
//       opens a read-write session on the first token, prints "ready", then
//       answers each line of its input with one line:
//         "login PIN", "logout"               -> "rc RC"
//         "setpin OLD NEW"                    -> "rc RC"  C_SetPIN
//         "init SOPIN LABEL"                  -> "rc RC"  C_InitToken (the
//                                                          session closed
//                                                          and opened again)
//         "put LABEL VALUE 0|1"               -> "rc RC"  a token data object,
//                                                          private when 1
//         "set LABEL VALUE"                   -> "rc RC"  its CKA_VALUE
//         "del LABEL"                         -> "rc RC"
//         "get LABEL"                         -> "value VALUE", "none", or
//                                                "many N" (a search by label)
//         "list"                              -> "list L1 L2 ..." the labels
//                                                of every object an empty
//                                                search finds, sorted; "rc RC"
//                                                when the search fails
//         "hold LABEL"                        -> "rc RC"  the handle of the
//                                                data object a search by
//                                                label finds, kept
//         "read LABEL"                        -> "value VALUE" or "rc RC":
//                                                its CKA_VALUE through the
//                                                kept handle, no search
//         "keygen LABEL"                      -> "rc RC"  an RSA-1024 token
//                                                pair, both halves labelled
//         "sign LABEL"                        -> "rc RC"  SHA256-RSA-PKCS
//                                                with that private key
//         "session"                           -> "state STATE" or "rc RC":
//                                                C_GetSessionInfo's state
//         "tries"                             -> "tries N" or "rc SAR": the
//                                                user PIN's tries left, as
//                                                SKF_GetPINInfo reads them
//                                                (the first application)
//         "skfpin PIN"                        -> "rc SAR"  SKF_VerifyPIN of
//                                                the user PIN there
//         "pininfo"                           -> "pin FLAGS" the user PIN's
//                                                flags of C_GetTokenInfo
//                                                (count low, final try,
//                                                locked) in hex: 0 while no
//                                                try is spent
//         "fput NAME VALUE"                   -> "rc SAR"  through SKF, in
//                                                the token's first
//                                                application: VALUE into
//                                                the file NAME (made, only
//                                                the user reading and
//                                                writing it, when missing)
//         "fget NAME"                         -> "value VALUE" or "rc SAR":
//                                                the whole file through SKF
//   user_probe once LINE...
//       the same on a fresh session, one command an argument, answered in
//       order; then the program finalises the library and exits, as a short
//       run of a command-line client does.
// RC is the PKCS#11 result in hex, SAR the SKF one; LABEL, NAME and VALUE are
// text without blanks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "skf/SkfExports.h"
#include "tests/support/p11_template.h"

namespace {

CK_SLOT_ID g_slot = 0;
CK_SESSION_HANDLE g_session = 0;
std::map<std::string, CK_OBJECT_HANDLE> g_held;
HAPPLICATION g_app = nullptr;  // through SKF, opened at its first use

bool Start()
{
    if (C_Initialize(nullptr) != CKR_OK) return false;
    CK_SLOT_ID ids[32];
    CK_ULONG n = 32;
    if (C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n == 0) return false;
    g_slot = ids[0];
    return C_OpenSession(g_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_session) == CKR_OK;
}

CK_RV InitToken(std::string soPin, const std::string& label)
{
    CK_UTF8CHAR text[32];
    memset(text, ' ', sizeof text);
    memcpy(text, label.data(), std::min(label.size(), sizeof text));
    C_CloseAllSessions(g_slot);
    const CK_RV rc = C_InitToken(g_slot, reinterpret_cast<CK_UTF8CHAR_PTR>(&soPin[0]), soPin.size(), text);
    const CK_RV reopened = C_OpenSession(g_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_session);
    return rc != CKR_OK ? rc : reopened;
}

// What the last search's C_FindObjectsInit answered.
CK_RV g_searchRc = CKR_OK;

std::vector<CK_OBJECT_HANDLE> Search(CK_ATTRIBUTE* t, CK_ULONG n)
{
    return p11test::FindAll(g_session, t, n, &g_searchRc);
}

std::vector<CK_OBJECT_HANDLE> Named(const std::string& label, CK_OBJECT_CLASS cls = CKO_DATA)
{
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    return Search(t, 2);
}

// "?" when it cannot be read, with the reason in *why when asked.
std::string Text(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* why = nullptr)
{
    char buf[1024];
    CK_ATTRIBUTE a{type, buf, sizeof buf};
    const CK_RV rc = C_GetAttributeValue(g_session, h, &a, 1);
    if (why) *why = rc != CKR_OK ? rc : a.ulValueLen > sizeof buf ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    if (rc != CKR_OK || a.ulValueLen > sizeof buf) return "?";
    return std::string(buf, a.ulValueLen);
}

CK_RV Put(const std::string& label, const std::string& value, bool isPrivate)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_PRIVATE, &priv, sizeof priv},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    return C_CreateObject(g_session, t, 5, &h);
}

CK_RV OnOne(const std::string& label, CK_RV (*action)(CK_OBJECT_HANDLE, const std::string&), const std::string& arg,
            CK_OBJECT_CLASS cls = CKO_DATA)
{
    const std::vector<CK_OBJECT_HANDLE> found = Named(label, cls);
    if (found.size() != 1) return CKR_OBJECT_HANDLE_INVALID;
    return action(found[0], arg);
}

CK_RV SetValue(CK_OBJECT_HANDLE h, const std::string& value)
{
    CK_ATTRIBUTE a{CKA_VALUE, const_cast<char*>(value.data()), value.size()};
    return C_SetAttributeValue(g_session, h, &a, 1);
}

CK_RV Destroy(CK_OBJECT_HANDLE h, const std::string&) { return C_DestroyObject(g_session, h); }

CK_RV Hold(CK_OBJECT_HANDLE h, const std::string& label)
{
    g_held[label] = h;
    return CKR_OK;
}

CK_RV KeyGen(const std::string& label)
{
    CK_ULONG bits = 1024;
    CK_BYTE e[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                          {CKA_VERIFY, &yes, sizeof yes},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, e, sizeof e},
                          {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                           {CKA_PRIVATE, &yes, sizeof yes},
                           {CKA_SIGN, &yes, sizeof yes},
                           {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hp = 0, hv = 0;
    return C_GenerateKeyPair(g_session, &m, pub, 5, priv, 4, &hp, &hv);
}

CK_RV Sign(CK_OBJECT_HANDLE key, const std::string&)
{
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    if (CK_RV rc = C_SignInit(g_session, &m, key)) return rc;
    CK_BYTE message[] = "a message", sig[512];
    CK_ULONG n = sizeof sig;
    return C_Sign(g_session, message, sizeof message - 1, sig, &n);
}

// The first application of the first token through SKF.
ULONG SkfApp(HAPPLICATION* app)
{
    if (!g_app) {
        char names[256] = {}, apps[256] = {};
        ULONG n = sizeof names, m = sizeof apps;
        DEVHANDLE dev = nullptr;
        if (ULONG rc = SKF_EnumDev(1, names, &n)) return rc;
        if (ULONG rc = SKF_ConnectDev(names, &dev)) return rc;
        if (ULONG rc = SKF_EnumApplication(dev, apps, &m)) return rc;
        if (ULONG rc = SKF_OpenApplication(dev, apps, &g_app)) return rc;
    }
    *app = g_app;
    return SAR_OK;
}

constexpr ULONG kUserOnly = 0x10;

ULONG FilePut(std::string name, std::string value)
{
    HAPPLICATION app = nullptr;
    if (ULONG rc = SkfApp(&app)) return rc;
    FILEATTRIBUTE info;
    if (SKF_GetFileInfo(app, &name[0], &info) != SAR_OK)
        if (ULONG rc = SKF_CreateFile(app, &name[0], static_cast<ULONG>(value.size()), kUserOnly, kUserOnly))
            return rc;
    return SKF_WriteFile(app, &name[0], 0, reinterpret_cast<BYTE*>(&value[0]), static_cast<ULONG>(value.size()));
}

ULONG FileGet(std::string name, std::string* value)
{
    HAPPLICATION app = nullptr;
    if (ULONG rc = SkfApp(&app)) return rc;
    FILEATTRIBUTE info;
    if (ULONG rc = SKF_GetFileInfo(app, &name[0], &info)) return rc;
    value->assign(info.FileSize, 0);
    ULONG n = info.FileSize;
    if (ULONG rc = SKF_ReadFile(app, &name[0], 0, info.FileSize, reinterpret_cast<BYTE*>(&(*value)[0]), &n))
        return rc;
    value->resize(n);
    return SAR_OK;
}

std::string SessionState()
{
    CK_SESSION_INFO info;
    char text[32];
    const CK_RV rc = C_GetSessionInfo(g_session, &info);
    if (rc != CKR_OK)
        snprintf(text, sizeof text, "rc %lX", rc);
    else
        snprintf(text, sizeof text, "state %lu", info.state);
    return text;
}

std::string Tries()
{
    HAPPLICATION app = nullptr;
    ULONG max = 0, left = 0, rc = SkfApp(&app);
    BOOL isDefault = FALSE;
    if (rc == SAR_OK) rc = SKF_GetPINInfo(app, 1 /* the user */, &max, &left, &isDefault);
    char text[32];
    if (rc != SAR_OK)
        snprintf(text, sizeof text, "rc %lX", static_cast<unsigned long>(rc));
    else
        snprintf(text, sizeof text, "tries %lu", static_cast<unsigned long>(left));
    return text;
}

ULONG SkfPin(std::string pin)
{
    HAPPLICATION app = nullptr;
    if (ULONG rc = SkfApp(&app)) return rc;
    ULONG left = 0;
    return SKF_VerifyPIN(app, 1 /* the user */, &pin[0], &left);
}

std::string PinState()
{
    CK_TOKEN_INFO info;
    const CK_RV rc = C_GetTokenInfo(g_slot, &info);
    char text[32];
    if (rc != CKR_OK)
        snprintf(text, sizeof text, "rc %lX", rc);
    else
        snprintf(text, sizeof text, "pin %lX",
                 info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED));
    return text;
}

void Answer(const std::string& line)
{
    std::istringstream in(line);
    std::string cmd, a, b, c;
    in >> cmd >> a >> b >> c;
    CK_RV rc = CKR_OK;
    if (cmd == "login") {
        rc = C_Login(g_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&a[0]), a.size());
    } else if (cmd == "init") {
        rc = InitToken(a, b);
    } else if (cmd == "logout") {
        rc = C_Logout(g_session);
    } else if (cmd == "setpin") {
        rc = C_SetPIN(g_session, reinterpret_cast<CK_UTF8CHAR_PTR>(&a[0]), a.size(),
                      reinterpret_cast<CK_UTF8CHAR_PTR>(&b[0]), b.size());
    } else if (cmd == "put") {
        rc = Put(a, b, c == "1");
    } else if (cmd == "set") {
        rc = OnOne(a, SetValue, b);
    } else if (cmd == "del") {
        rc = OnOne(a, Destroy, "");
    } else if (cmd == "hold") {
        rc = OnOne(a, Hold, a);
    } else if (cmd == "read") {
        const auto held = g_held.find(a);
        if (held == g_held.end()) {
            printf("not held\n");
            return;
        }
        const std::string value = Text(held->second, CKA_VALUE, &rc);
        if (rc == CKR_OK) {
            printf("value %s\n", value.c_str());
            return;
        }
    } else if (cmd == "keygen") {
        rc = KeyGen(a);
    } else if (cmd == "sign") {
        rc = OnOne(a, Sign, "", CKO_PRIVATE_KEY);
    } else if (cmd == "session") {
        printf("%s\n", SessionState().c_str());
        return;
    } else if (cmd == "tries") {
        printf("%s\n", Tries().c_str());
        return;
    } else if (cmd == "skfpin") {
        rc = SkfPin(a);
    } else if (cmd == "pininfo") {
        printf("%s\n", PinState().c_str());
        return;
    } else if (cmd == "fput") {
        rc = FilePut(a, b);
    } else if (cmd == "fget") {
        std::string value;
        rc = FileGet(a, &value);
        if (rc == SAR_OK) {
            printf("value %s\n", value.c_str());
            return;
        }
    } else if (cmd == "get") {
        const std::vector<CK_OBJECT_HANDLE> found = Named(a);
        if (found.empty())
            printf("none\n");
        else if (found.size() > 1)
            printf("many %zu\n", found.size());
        else
            printf("value %s\n", Text(found[0], CKA_VALUE).c_str());
        return;
    } else if (cmd == "list") {
        std::vector<std::string> labels;
        for (CK_OBJECT_HANDLE h : Search(nullptr, 0)) labels.push_back(Text(h, CKA_LABEL));
        if (g_searchRc != CKR_OK) {
            printf("rc %lX\n", g_searchRc);
            return;
        }
        std::sort(labels.begin(), labels.end());
        std::string out = "list";
        for (const std::string& l : labels) out += " " + (l.empty() ? std::string("-") : l);
        printf("%s\n", out.c_str());
        return;
    } else {
        printf("unknown %s\n", cmd.c_str());
        return;
    }
    printf("rc %lX\n", rc);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc < 2 ? "" : argv[1];
    if (mode != "serve" && mode != "once") return 2;
    if (!Start()) {
        printf("no token\n");
        fflush(stdout);
        return 3;
    }
    if (mode == "once") {
        for (int i = 2; i < argc; ++i) Answer(argv[i]);
    } else {
        printf("ready\n");
        fflush(stdout);
        for (std::string line; std::getline(std::cin, line);) {
            Answer(line);
            fflush(stdout);
        }
    }
    C_Finalize(nullptr);
    return 0;
}
