// The SKF side of the table: a program that loads the library as an
// application does (the C client, the standard's own declarations), the
// steps that get it ready and the calls as text that compares whole.
#pragma once
#include <string>
#include <vector>

#include "tests/skf/skf_e2e.h"
#include "tests/skf/skf_std.h"
#include "tests/support/hex.h"
#include "answer_p11.h"
#include "answer_table.h"

namespace answers {

struct Skf {
    static constexpr unsigned long kDeviceError = SAR_FAIL;
    static constexpr const char* kNothingListed = "no device listed";
    SkfClient c{};
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cnt = nullptr;
    // A later program's read-back: the fault the writer's call met, where
    // its outcome depends on the command hit (kind empty: none).
    Fault faulted;

    std::string Start()
    {
        char missing[2048];
        const int n = skf_client_open(&c, TOKENP11_LIB_PATH, missing, sizeof missing);
        return n == SKF_STD_FUNCTION_COUNT ? "" : std::string("the library lacks ") + missing;
    }
    // The program ends at once after: the library stays loaded.
    void Finish()
    {
        if (cnt) c.SKF_CloseContainer(cnt);
        if (app) c.SKF_CloseApplication(app);
        if (dev) c.SKF_DisConnectDev(dev);
    }
};

// The names of a list of names (each ended by 00, the list by one more),
// joined by ","; what a list of size bytes holds.
inline std::string NamesOf(const char* list, ULONG size)
{
    std::string out;
    for (ULONG at = 0; at < size && list[at];) {
        const std::string name(list + at, strnlen(list + at, size - at));
        out += (out.empty() ? "" : ",") + name;
        at += static_cast<ULONG>(name.size()) + 1;
    }
    return out;
}

// A list by the standard's two steps: its size, then the list.
template <class F>
Answer ListOf(F call, const char* nothing = "")
{
    Answer a;
    ULONG size = 0;
    a.rv = call(nullptr, &size);
    if (a.rv != SAR_OK) return a;
    std::vector<char> buf(size + 1, '\x7F');
    ULONG got = size;
    a.rv = call(buf.data(), &got);
    if (a.rv != SAR_OK) return a;
    // A list ends with 00 00 (an empty one may be 00 alone, or nothing).
    if (got > size) a.value = "a list longer than its size";
    else if (got > 0 && (buf[got - 1] != 0 || (got > 1 && buf[got - 2] != 0)))
        a.value = "a list not ended by 00 00: " + NamesOf(buf.data(), got);
    else a.value = NamesOf(buf.data(), got);
    if (a.value.empty() && *nothing) a.value = nothing;
    return a;
}

// The token's device connected (10 s at most for it to be listed): "" when
// done.
inline std::string Connect(Skf& s)
{
    for (int i = 0; i < 100; ++i) {
        char list[256];
        ULONG size = sizeof list;
        if (s.c.SKF_EnumDev(1, list, &size) == SAR_OK && size > 1 && s.c.SKF_ConnectDev(list, &s.dev) == SAR_OK)
            return "";
        usleep(100000);
    }
    return "the device was not listed";
}

inline std::string OpenApp(Skf& s)
{
    if (std::string err = Connect(s); !err.empty()) return err;
    std::string name = Base().appName;
    const ULONG rv = s.c.SKF_OpenApplication(s.dev, &name[0], &s.app);
    return rv == SAR_OK ? "" : "SKF_OpenApplication answered " + RvText(rv);
}

inline std::string OpenCnt(Skf& s, const std::string& container)
{
    if (std::string err = OpenApp(s); !err.empty()) return err;
    std::string name = container;
    const ULONG rv = s.c.SKF_OpenContainer(s.app, &name[0], &s.cnt);
    return rv == SAR_OK ? "" : "SKF_OpenContainer answered " + RvText(rv);
}

// A container opened by name and its type asked, as "type N": the handle,
// for the caller to close, in *h (none where the open failed).
inline Answer OpenedType(Skf& s, const std::string& container, HCONTAINER* h)
{
    Answer a;
    std::string name = container;
    *h = nullptr;
    a.rv = s.c.SKF_OpenContainer(s.app, &name[0], h);
    if (a.rv != SAR_OK) {
        *h = nullptr;
        return a;
    }
    ULONG type = 0;
    a.rv = s.c.SKF_GetContainerType(*h, &type);
    a.value = "type " + std::to_string(type);
    return a;
}

// The administrator's and the user's PIN information.
inline Answer PinInfo(Skf& s)
{
    Answer a;
    for (const ULONG type : {ULONG(0), ULONG(1)}) {
        ULONG max = 0, left = 0;
        BOOL byDefault = 0;
        a.rv = s.c.SKF_GetPINInfo(s.app, type, &max, &left, &byDefault);
        if (a.rv != SAR_OK) return a;
        a.value += (type ? " user " : "admin ") + std::to_string(left) + " of " + std::to_string(max) +
                   (byDefault ? " default" : "");
    }
    return a;
}

// Bytes the standard's two steps give (a certificate, a key blob, a
// file's content): their hex.
template <class F>
Answer BytesOf(F call)
{
    Answer a;
    ULONG size = 0;
    a.rv = call(nullptr, &size);
    if (a.rv != SAR_OK) return a;
    std::vector<BYTE> buf(size + 16);
    ULONG got = size;
    a.rv = call(buf.data(), &got);
    if (a.rv == SAR_OK) a.value = got > size ? "more than its size" : testhex::ToHex(buf.data(), got);
    return a;
}

// The base token's file, written through the interface: "" when done.
inline std::string MakeBaseFile(Skf& s, Notes& notes)
{
    if (std::string err = Connect(s); !err.empty()) return err;
    const Answer apps = ListOf([&](char* b, ULONG* n) { return s.c.SKF_EnumApplication(s.dev, b, n); });
    if (apps.rv != SAR_OK || apps.value.empty() || apps.value.find(',') != std::string::npos)
        return "the applications list as " + Show(apps);
    notes.Put("app", apps.value);
    std::string name = apps.value;
    ULONG rv = s.c.SKF_OpenApplication(s.dev, &name[0], &s.app);
    ULONG tries = 0;
    std::string pin = Base().pin;
    if (rv == SAR_OK) rv = s.c.SKF_VerifyPIN(s.app, 1, &pin[0], &tries);
    std::string file = Base().fileName;
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>('a' + i % 26);
    if (rv == SAR_OK) rv = s.c.SKF_CreateFile(s.app, &file[0], static_cast<ULONG>(data.size()), 0xFF, 0x10);
    if (rv == SAR_OK) rv = s.c.SKF_WriteFile(s.app, &file[0], 0, data.data(), static_cast<ULONG>(data.size()));
    if (rv != SAR_OK) return "the file answered " + RvText(rv);
    notes.Put("file", Text(data));
    return "";
}

}  // namespace answers
