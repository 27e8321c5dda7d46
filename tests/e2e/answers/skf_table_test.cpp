// The common calls of the SKF interface, each command they send to the card
// answered badly once (see answer_table.h): the call answers SAR_FAIL or
// exactly what the token holds, and the same program's next call answers
// what the token holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "answer_base.h"

namespace answers {
namespace {

// ---- session keys, random bytes, PIN information ----------------------------------------------

constexpr ULONG kSm4Ecb = 0x401, kSm4Cbc = 0x402, kSm4Mac = 0x410;

Bytes Pattern(size_t n, BYTE seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(seed + 37 * i);
    return b;
}


// A session key of a fixed value set on the token, its work, and the key
// closed (the card destroys it): what the work gave, as hex; a close that
// fails is the call's failure.
template <class Work>
Answer WithKey(Skf& s, ULONG alg, Work work)
{
    Answer a;
    Bytes key = Pattern(16, 0x21);
    HANDLE h = nullptr;
    a.rv = s.c.SKF_SetSymmKey(s.dev, key.data(), alg, &h);
    if (a.rv != SAR_OK) return a;
    Bytes out;
    a.rv = work(h, &out);
    if (a.rv == SAR_OK) a.value = testhex::ToHex(out);
    const ULONG closed = s.c.SKF_CloseHandle(h);
    if (a.rv == SAR_OK) a.rv = closed;
    return a;
}

// One direction of SM4 in one call, its size asked first: SM4 ECB padded
// enciphers, SM4 CBC unpadded deciphers (any whole blocks decipher).
Answer Cipher(Skf& s, bool encrypt)
{
    return WithKey(s, encrypt ? kSm4Ecb : kSm4Cbc, [&](HANDLE h, Bytes* out) {
        const BLOCKCIPHERPARAM p = encrypt ? skftest::CipherParam({}, 1) : skftest::CipherParam(Pattern(16, 0x55), 0);
        ULONG rv = encrypt ? s.c.SKF_EncryptInit(h, p) : s.c.SKF_DecryptInit(h, p);
        if (rv != SAR_OK) return rv;
        Bytes in = Pattern(encrypt ? 37 : 48, 0x33);
        auto once = encrypt ? s.c.SKF_Encrypt : s.c.SKF_Decrypt;
        ULONG size = 0;
        if ((rv = once(h, in.data(), static_cast<ULONG>(in.size()), nullptr, &size)) != SAR_OK) return rv;
        out->assign(size, 0);
        rv = once(h, in.data(), static_cast<ULONG>(in.size()), out->data(), &size);
        out->resize(rv == SAR_OK ? std::min<size_t>(size, out->size()) : 0);
        return rv;
    });
}

// SM4 CBC padded in pieces (5 bytes, 20, the rest) and its final step, each
// step's output joined.
Answer CipherInPieces(Skf& s)
{
    return WithKey(s, kSm4Cbc, [&](HANDLE h, Bytes* out) {
        ULONG rv = s.c.SKF_EncryptInit(h, skftest::CipherParam(Pattern(16, 0x66), 1));
        if (rv != SAR_OK) return rv;
        Bytes in = Pattern(45, 0x44);
        size_t at = 0;
        for (size_t piece : {size_t(5), size_t(20), size_t(20)}) {
            Bytes chunk(piece + 32);
            ULONG n = static_cast<ULONG>(chunk.size());
            if ((rv = s.c.SKF_EncryptUpdate(h, in.data() + at, static_cast<ULONG>(piece), chunk.data(), &n)) != SAR_OK)
                return rv;
            out->insert(out->end(), chunk.begin(), chunk.begin() + std::min<size_t>(n, chunk.size()));
            at += piece;
        }
        Bytes last(32);
        ULONG n = static_cast<ULONG>(last.size());
        if ((rv = s.c.SKF_EncryptFinal(h, last.data(), &n)) != SAR_OK) return rv;
        out->insert(out->end(), last.begin(), last.begin() + std::min<size_t>(n, last.size()));
        return rv;
    });
}

// The SM4 CBC-MAC of 64 bytes in one call, its size asked first.
Answer Mac(Skf& s)
{
    return WithKey(s, kSm4Mac, [&](HANDLE h, Bytes* out) {
        BLOCKCIPHERPARAM p = skftest::CipherParam(Pattern(16, 0x77), 0);
        HANDLE mac = nullptr;
        ULONG rv = s.c.SKF_MacInit(h, &p, &mac);
        if (rv != SAR_OK) return rv;
        Bytes in = Pattern(64, 0x11);
        ULONG size = 0;
        rv = s.c.SKF_Mac(mac, in.data(), static_cast<ULONG>(in.size()), nullptr, &size);
        if (rv == SAR_OK) {
            out->assign(size, 0);
            rv = s.c.SKF_Mac(mac, in.data(), static_cast<ULONG>(in.size()), out->data(), &size);
            out->resize(rv == SAR_OK ? std::min<size_t>(size, out->size()) : 0);
        }
        s.c.SKF_CloseHandle(mac);
        return rv;
    });
}

// Random bytes drawn in two commands of the card (2048 bytes at most at
// once): a buffer that went back with a block of 16 bytes as it was given
// (zeros) was not filled.
Answer Random(Skf& s)
{
    Answer a;
    Bytes b(2100, 0);
    a.rv = s.c.SKF_GenRandom(s.dev, b.data(), static_cast<ULONG>(b.size()));
    if (a.rv != SAR_OK) return a;
    a.value = std::to_string(b.size()) + " bytes drawn";
    for (size_t at = 0; at + 16 <= b.size(); at += 16)
        if (std::all_of(b.begin() + at, b.begin() + at + 16, [](BYTE x) { return x == 0; }))
            a.value = "bytes left as they were from " + std::to_string(at);
    return a;
}

std::vector<Row<Skf>> Rows()
{
    std::vector<Row<Skf>> rows;
    rows.push_back({"SKF_EnumDev", Kind::kListing, [](Skf&) { return std::string(); },
                    [](Skf& s) {
                        return ListOf([&](char* b, ULONG* n) { return s.c.SKF_EnumDev(1, b, n); },
                                      Skf::kNothingListed);
                    },
                    nullptr, nullptr});
    rows.push_back({"SKF_EnumApplication", Kind::kRead, Connect,
                    [](Skf& s) { return ListOf([&](char* b, ULONG* n) { return s.c.SKF_EnumApplication(s.dev, b, n); }); },
                    nullptr, nullptr});
    rows.push_back({"SKF_EnumContainer", Kind::kRead, OpenApp,
                    [](Skf& s) { return ListOf([&](char* b, ULONG* n) { return s.c.SKF_EnumContainer(s.app, b, n); }); },
                    nullptr, nullptr});
    rows.push_back({"SKF_EnumFiles", Kind::kRead, OpenApp,
                    [](Skf& s) { return ListOf([&](char* b, ULONG* n) { return s.c.SKF_EnumFiles(s.app, b, n); }); },
                    nullptr, nullptr});
    for (const char* cnt : {kRsaLabel, kSm2Label}) {
        const std::string c = cnt;
        rows.push_back({"SKF_GetContainerType of " + c, Kind::kRead, [](Skf& s) { return OpenApp(s); },
                        [c](Skf& s) {
                            // What a client does: the container opened, its type asked.
                            HCONTAINER h = nullptr;
                            const Answer a = OpenedType(s, c, &h);
                            if (h) s.c.SKF_CloseContainer(h);
                            return a;
                        },
                        nullptr, nullptr});
        rows.push_back({"SKF_ExportPublicKey of " + c, Kind::kRead, [c](Skf& s) { return OpenCnt(s, c); },
                        [](Skf& s) {
                            return BytesOf([&](BYTE* b, ULONG* n) { return s.c.SKF_ExportPublicKey(s.cnt, 1, b, n); });
                        },
                        nullptr, nullptr});
    }
    rows.push_back({"SKF_ExportCertificate", Kind::kRead, [](Skf& s) { return OpenCnt(s, kRsaLabel); },
                    [](Skf& s) {
                        return BytesOf([&](BYTE* b, ULONG* n) { return s.c.SKF_ExportCertificate(s.cnt, 1, b, n); });
                    },
                    nullptr, nullptr});
    rows.push_back({"SKF_ReadFile", Kind::kRead, OpenApp,
                    [](Skf& s) {
                        Answer a;
                        std::string name = Base().fileName;
                        BYTE buf[256];
                        ULONG n = sizeof buf;
                        a.rv = s.c.SKF_ReadFile(s.app, &name[0], 0, 64, buf, &n);
                        if (a.rv == SAR_OK) a.value = testhex::ToHex(buf, std::min<ULONG>(n, sizeof buf));
                        return a;
                    },
                    nullptr, nullptr});
    rows.push_back({"SKF_SetSymmKey, SKF_EncryptInit and SKF_Encrypt", Kind::kRead, Connect,
                    [](Skf& s) { return Cipher(s, true); }, nullptr, nullptr});
    rows.push_back({"SKF_SetSymmKey, SKF_DecryptInit and SKF_Decrypt", Kind::kRead, Connect,
                    [](Skf& s) { return Cipher(s, false); }, nullptr, nullptr});
    rows.push_back({"SKF_EncryptUpdate and SKF_EncryptFinal", Kind::kRead, Connect, CipherInPieces, nullptr,
                    nullptr});
    rows.push_back({"SKF_MacInit and SKF_Mac", Kind::kRead, Connect, Mac, nullptr, nullptr});
    rows.push_back({"SKF_GenRandom", Kind::kRead, Connect, Random, nullptr, nullptr});
    rows.push_back({"SKF_GetPINInfo", Kind::kRead, OpenApp, PinInfo, nullptr, nullptr});
    return rows;
}

ANSWER_TABLE(SkfAnswerTable);

}  // namespace
}  // namespace answers
