// user_probe: one user's program on the token, kept loaded for as long as a
// test needs it, driven one command a line on its input through PKCS#11.
//
//   user_probe serve
//       opens a read-write session on the first token, prints "ready", then
//       answers each line of its input with one line:
//         "login PIN", "logout"               -> "rc RC"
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
//                                                search finds, sorted
// RC is the PKCS#11 result in hex; LABEL and VALUE are text without blanks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_types.h"

namespace {

CK_SLOT_ID g_slot = 0;
CK_SESSION_HANDLE g_session = 0;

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

std::vector<CK_OBJECT_HANDLE> Search(CK_ATTRIBUTE* t, CK_ULONG n)
{
    std::vector<CK_OBJECT_HANDLE> all;
    if (C_FindObjectsInit(g_session, t, n) != CKR_OK) return all;
    CK_OBJECT_HANDLE hs[64];
    CK_ULONG got = 0;
    while (C_FindObjects(g_session, hs, 64, &got) == CKR_OK && got > 0) all.insert(all.end(), hs, hs + got);
    C_FindObjectsFinal(g_session);
    return all;
}

std::vector<CK_OBJECT_HANDLE> DataNamed(const std::string& label)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    return Search(t, 2);
}

std::string Text(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    char buf[1024];
    CK_ATTRIBUTE a{type, buf, sizeof buf};
    if (C_GetAttributeValue(g_session, h, &a, 1) != CKR_OK || a.ulValueLen > sizeof buf) return "?";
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

CK_RV OnOne(const std::string& label, CK_RV (*action)(CK_OBJECT_HANDLE, const std::string&), const std::string& arg)
{
    const std::vector<CK_OBJECT_HANDLE> found = DataNamed(label);
    if (found.size() != 1) return CKR_OBJECT_HANDLE_INVALID;
    return action(found[0], arg);
}

CK_RV SetValue(CK_OBJECT_HANDLE h, const std::string& value)
{
    CK_ATTRIBUTE a{CKA_VALUE, const_cast<char*>(value.data()), value.size()};
    return C_SetAttributeValue(g_session, h, &a, 1);
}

CK_RV Destroy(CK_OBJECT_HANDLE h, const std::string&) { return C_DestroyObject(g_session, h); }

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
    } else if (cmd == "put") {
        rc = Put(a, b, c == "1");
    } else if (cmd == "set") {
        rc = OnOne(a, SetValue, b);
    } else if (cmd == "del") {
        rc = OnOne(a, Destroy, "");
    } else if (cmd == "get") {
        const std::vector<CK_OBJECT_HANDLE> found = DataNamed(a);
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
    if (argc < 2 || std::string(argv[1]) != "serve") return 2;
    if (!Start()) {
        printf("no token\n");
        fflush(stdout);
        return 3;
    }
    printf("ready\n");
    fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        Answer(line);
        fflush(stdout);
    }
    C_Finalize(nullptr);
    return 0;
}
