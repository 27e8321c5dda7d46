// The writing calls of the SKF interface, each command they send to the
// card refused once or its answer cut (see answer_table.h, kind kLook): the
// call answers SAR_FAIL or success, and the same program's look at what it
// wrote answers exactly what a fresh program's look reads.  A success
// leaves the new state; a PIN change the card made answers success.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "answer_base.h"

namespace answers {
namespace {

// Each row pairs one SKF writing call with the steps around it: a ready step that opens and logs
// in as far as the call needs, the call itself, a look that turns the written state into text, and
// a read-back told whether the call succeeded. The steps pass their handles on through the device,
// application and container fields of Skf. Looks and read-backs may start with none of these open,
// so they first open what they need and keep what is already open.
constexpr ULONG kSgdSm2 = 0x00020100, kSgdSm4Ecb = 0x401;
constexpr const char* kNewPin = "87654321";

// Opens the application before the PIN is verified, since SKF_VerifyPIN needs its handle. PIN type
// 1 is the user's. An empty string means ready, other text tells which step failed.
std::string LoggedIn(Skf& s)
{
    if (std::string err = OpenApp(s); !err.empty()) return err;
    std::string pin = Base().pin;
    ULONG tries = 0;
    const ULONG rv = s.c.SKF_VerifyPIN(s.app, 1, &pin[0], &tries);
    return rv == SAR_OK ? "" : "SKF_VerifyPIN answered " + RvText(rv);
}

// An answer whole, as the looks compare it.
std::string Full(const Answer& a) { return a.rv == SAR_OK ? "OK " + a.value : RvText(a.rv) + " " + a.value; }

// The application opened where a fresh program has not opened it yet.
std::string App(Skf& s) { return s.app ? "" : OpenApp(s); }

// A container's type and both its public keys, read through a handle
// opened now (a fresh one in the writer too).
Answer ContainerLook(Skf& s, const std::string& container)
{
    // An application that will not open becomes SAR_FAIL with the reason as its value, so the look
    // still has an answer to compare.
    Answer a;
    if (std::string err = App(s); !err.empty()) {
        a.rv = SAR_FAIL;
        a.value = err;
        return a;
    }
    HCONTAINER h = nullptr;
    a = OpenedType(s, container, &h);
    // Without a handle there is nothing to export or close, so the answer of the opening stands
    // alone.
    if (!h) return a;
    // The signature key comes first because the key pair read-back matches the start of the value,
    // such as "type 1 sign OK". An export that fails is written into the text with its code and
    // leaves a.rv alone, so a container lacking one of its keys can still be looked at.
    for (const BOOL sign : {BOOL(1), BOOL(0)}) {
        const Answer key = BytesOf([&](BYTE* b, ULONG* n) { return s.c.SKF_ExportPublicKey(h, sign, b, n); });
        a.value += std::string(sign ? " sign " : " exchange ") + Full(key);
    }
    s.c.SKF_CloseContainer(h);
    return a;
}

Answer ContainerList(Skf& s)
{
    if (std::string err = App(s); !err.empty()) return {SAR_FAIL, err};
    return ListOf([&](char* b, ULONG* n) { return s.c.SKF_EnumContainer(s.app, b, n); });
}

// The file list, and each listed file's information and first 64 bytes.
Answer FilesLook(Skf& s)
{
    // The lambda lets a failed opening and the listing itself both end in one Answer.
    Answer a = [&] {
        if (std::string err = App(s); !err.empty()) return Answer{SAR_FAIL, err};
        return ListOf([&](char* b, ULONG* n) { return s.c.SKF_EnumFiles(s.app, b, n); });
    }();
    if (a.rv != SAR_OK) return a;
    std::vector<std::string> names;
    // Splits the list at its commas. For "A,B" the first pass takes "A" and moves to 2, the second
    // finds no comma, takes "B" up to the size 3 and moves to 4, which ends the loop. The test for
    // an empty value keeps an empty list from giving one empty name. The names are gathered before
    // the loop below appends to a.value.
    for (size_t at = 0; at <= a.value.size() && !a.value.empty();) {
        const size_t comma = std::min(a.value.find(',', at), a.value.size());
        names.push_back(a.value.substr(at, comma - at));
        at = comma + 1;
    }
    for (std::string name : names) {
        if (name.rfind("QVOBJ", 0) == 0) continue;  // object files: the PKCS#11 rows look at those
        FILEATTRIBUTE info{};
        a.rv = s.c.SKF_GetFileInfo(s.app, &name[0], &info);
        // The first file that cannot be read ends the look with its code; the value keeps the list
        // and the files described so far.
        if (a.rv != SAR_OK) return a;
        BYTE buf[64];
        // n goes in as the room in buf and comes back as the bytes read. The hex below takes the
        // smaller of n and the buffer size, so a wrong count cannot read past buf.
        ULONG n = sizeof buf;
        a.rv = s.c.SKF_ReadFile(s.app, &name[0], 0, sizeof buf, buf, &n);
        if (a.rv != SAR_OK) return a;
        a.value += " | " + name + " size " + std::to_string(info.FileSize) + " rights " +
                   std::to_string(info.ReadRights) + "/" + std::to_string(info.WriteRights) + " " +
                   testhex::ToHex(buf, std::min<ULONG>(n, sizeof buf));
    }
    return a;
}

// The administrator's and the user's PIN information, the application opened.
Answer PinLook(Skf& s)
{
    if (std::string err = App(s); !err.empty()) return {SAR_FAIL, err};
    return PinInfo(s);
}

// The label belongs to the device, so a connection is enough and no application is opened. A
// writer that is already connected keeps its handle.
Answer LabelLook(Skf& s)
{
    Answer a;
    if (!s.dev) {
        if (std::string err = Connect(s); !err.empty()) return {SAR_FAIL, err};
    }
    DEVINFO info{};
    a.rv = s.c.SKF_GetDevInfo(s.dev, &info);
    // strnlen stops at the end of the field, as a label that fills it need not have a closing
    // zero.
    if (a.rv == SAR_OK) a.value = std::string(info.Label, strnlen(info.Label, sizeof info.Label));
    return a;
}

// What a fresh program finds, held to what the write answered: "" when it
// holds what the call said.
std::string Holds(bool done, bool there, const std::string& what)
{
    // Only a success is held to the new state. After a failure the card may hold the old state or
    // the new one, so this check accepts both.
    return done && !there ? "the call answered success but the token holds no " + what : "";
}

// ---- the calls --------------------------------------------------------------------------------

Answer Called(ULONG rv) { return {rv, ""}; }

// Creates the container as part of the ready step and leaves its handle in s.cnt, where the key
// generation under test expects it.
std::string MadeContainer(Skf& s, const std::string& name)
{
    if (std::string err = LoggedIn(s); !err.empty()) return err;
    std::string n = name;
    const ULONG rv = s.c.SKF_CreateContainer(s.app, &n[0], &s.cnt);
    return rv == SAR_OK ? "" : "SKF_CreateContainer answered " + RvText(rv);
}

// The same for a container the token already has: logged in, with its handle left in s.cnt.
std::string InContainer(Skf& s, const std::string& name)
{
    if (std::string err = LoggedIn(s); !err.empty()) return err;
    std::string n = name;
    const ULONG rv = s.c.SKF_OpenContainer(s.app, &n[0], &s.cnt);
    return rv == SAR_OK ? "" : "SKF_OpenContainer answered " + RvText(rv);
}

// SM4-ECB of whole blocks, no padding.
Bytes Sm4Ecb(const Bytes& key, const Bytes& in)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    // Padding is turned off after the cipher is set and before any data, so 32 bytes in give 32
    // bytes out, not 48. The && chain stops at the first step that fails, a null context included.
    const bool ok = c && EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
                    EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_EncryptFinal_ex(c, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    // A failure gives an empty result, which Envelope notices by its size.
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

// Sets a big-endian number at the right end of a wider field, zeros to its left: 32 bytes in a
// field of 64 fill places 32 to 63. The value must not be longer than the field.
void PutRight(BYTE* field, size_t width, const Bytes& v)
{
    memset(field, 0, width);
    memcpy(field + width - v.size(), v.data(), v.size());
}

// The envelope of the first SM2 key made here for imports: its scalar
// under an SM4 key that travels enciphered to the SM2 container's
// signature key.
Bytes Envelope()
{
    // k holds the private scalar, then the X and Y of its public key.
    const std::vector<Bytes>& k = Base().sm2Imports[0];
    const Bytes session(16, 0x3C);
    EVP_PKEY* wrap = Sm2PublicKey(Base().sm2X, Base().sm2Y);
    const Bytes der = Encrypt(wrap, session);
    EVP_PKEY_free(wrap);
    // The ciphertext is turned from DER into plain fields: X in bytes 0 to 31, Y in 32 to 63, the
    // hash in 64 to 95, then the enciphered session key.
    const Bytes raw = der.empty() ? Bytes() : openssltest::Sm2DerToRaw(der);
    const Bytes encD = Sm4Ecb(session, k[0]);
    // For the session key of 16 bytes raw must be 112 bytes long, and the enciphered scalar 32.
    // Anything else, a failed encryption included, gives an empty envelope.
    if (raw.size() != 96 + session.size() || encD.size() != 32) return {};
    // The struct ends in a Cipher array of one byte that sizeof already counts, so one byte is
    // taken off before room for the 16 real ones is added.
    Bytes env(sizeof(ENVELOPEDKEYBLOB) - 1 + session.size(), 0);
    auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
    e->Version = 1;
    e->ulSymmAlgID = kSgdSm4Ecb;
    e->ulBits = 256;
    PutRight(e->cbEncryptedPriKey, 64, encD);
    e->PubKey.BitLen = 256;
    PutRight(e->PubKey.XCoordinate, 64, k[1]);
    PutRight(e->PubKey.YCoordinate, 64, k[2]);
    ECCCIPHERBLOB& c = e->ECCCipherBlob;
    PutRight(c.XCoordinate, 64, Bytes(raw.begin(), raw.begin() + 32));
    PutRight(c.YCoordinate, 64, Bytes(raw.begin() + 32, raw.begin() + 64));
    memcpy(c.HASH, raw.data() + 64, 32);
    c.CipherLen = static_cast<ULONG>(session.size());
    // The cipher bytes run past the declared one-byte array, so they are written by offset into
    // the whole buffer and not through the member.
    memcpy(env.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher), raw.data() + 96,
           session.size());
    return env;
}

// Bytes that depend only on length and seed, so a read-back can make them again. Each is 13 more
// than the last, kept to 8 bits: from 0x41 come 0x41, 0x4E, 0x5B, and the sixteenth wraps to 0x04.
Bytes Pattern(size_t n, BYTE seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(seed + 13 * i);
    return b;
}

// Builds the table. The lambdas capture cnt and rsa by value because they run after the loop that
// made them has ended.
std::vector<Row<Skf>> Rows()
{
    std::vector<Row<Skf>> rows;
    auto add = [&](std::string name, std::function<std::string(Skf&)> ready, std::function<Answer(Skf&)> run,
                   std::function<Answer(Skf&)> look, std::function<std::string(Skf&, bool)> readBack) {
        Row<Skf> r{name, Kind::kLook, ready, run, nullptr, readBack};
        r.look = look;
        rows.push_back(r);
    };
    // A key pair generated into an empty container: whatever the answer
    // said, the writer reads the container as the card holds it.
    for (const bool rsa : {true, false}) {
        const std::string cnt = rsa ? "GenR" : "GenS";
        add(rsa ? "SKF_GenRSAKeyPair" : "SKF_GenECCKeyPair", [cnt](Skf& s) { return MadeContainer(s, cnt); },
            [rsa](Skf& s) {
                if (rsa) {
                    RSAPUBLICKEYBLOB blob{};
                    // The returned blob is dropped; the check reads the key back from the
                    // container instead.
                    return Called(s.c.SKF_GenRSAKeyPair(s.cnt, 1024, &blob));
                }
                ECCPUBLICKEYBLOB blob{};
                return Called(s.c.SKF_GenECCKeyPair(s.cnt, kSgdSm2, &blob));
            },
            [cnt](Skf& s) { return ContainerLook(s, cnt); },
            [cnt, rsa](Skf& s, bool done) {
                const Answer a = ContainerLook(s, cnt);
                // The match is at the start of the value, so both the container type (1 for RSA, 2
                // for SM2) and a readable signature key are required.
                return Holds(done, a.value.rfind(rsa ? "type 1 sign OK" : "type 2 sign OK", 0) == 0, "key pair");
            });
    }
    add("SKF_ImportCertificate", [](Skf& s) { return InContainer(s, kSm2Label); },
        [](Skf& s) {
            Bytes cert = Base().cert;
            return Called(s.c.SKF_ImportCertificate(s.cnt, 1, cert.data(), static_cast<ULONG>(cert.size())));
        },
        [](Skf& s) {
            // ContainerLook has closed its own handle, so the certificate is read through another.
            // A failed export goes into the text and not into a.rv.
            Answer a = ContainerLook(s, kSm2Label);
            if (a.rv != SAR_OK) return a;
            std::string name = kSm2Label;
            HCONTAINER h = nullptr;
            a.rv = s.c.SKF_OpenContainer(s.app, &name[0], &h);
            if (a.rv != SAR_OK) return a;
            a.value += " certificate " +
                       Full(BytesOf([&](BYTE* b, ULONG* n) { return s.c.SKF_ExportCertificate(h, 1, b, n); }));
            s.c.SKF_CloseContainer(h);
            return a;
        },
        [](Skf& s, bool done) {
            std::string name = kSm2Label;
            HCONTAINER h = nullptr;
            if (App(s).empty()) s.c.SKF_OpenContainer(s.app, &name[0], &h);
            const Answer cert = BytesOf([&](BYTE* b, ULONG* n) { return s.c.SKF_ExportCertificate(h, 1, b, n); });
            if (h) s.c.SKF_CloseContainer(h);
            // The whole certificate is compared as hex, so one that is cut or different does not
            // pass for the imported one.
            return Holds(done, cert.rv == SAR_OK && cert.value == testhex::ToHex(Base().cert), "certificate");
        });
    add("SKF_CreateContainer", LoggedIn,
        [](Skf& s) {
            std::string name = "NewCnt";
            return Called(s.c.SKF_CreateContainer(s.app, &name[0], &s.cnt));
        },
        [](Skf& s) {
            Answer a = ContainerList(s);
            // The container is looked into only when the list names it, so before and after the
            // creation the look still answers with the list.
            if (a.rv == SAR_OK && a.value.find("NewCnt") != std::string::npos)
                a.value += " | " + Full(ContainerLook(s, "NewCnt"));
            return a;
        },
        [](Skf& s, bool done) {
            const Answer a = ContainerList(s);
            return Holds(done, a.value.find("NewCnt") != std::string::npos, "container NewCnt");
        });
    add("SKF_DeleteContainer", LoggedIn,
        [](Skf& s) {
            std::string name = kSm2Label;
            return Called(s.c.SKF_DeleteContainer(s.app, &name[0]));
        },
        [](Skf& s) {
            Answer a = ContainerList(s);
            if (a.rv == SAR_OK && a.value.find(kSm2Label) != std::string::npos)
                a.value += " | " + Full(ContainerLook(s, kSm2Label));
            return a;
        },
        [](Skf& s, bool done) {
            const Answer a = ContainerList(s);
            // The list must have been read: a failed listing names no container either, and would
            // otherwise pass for a deletion.
            return Holds(done, a.rv == SAR_OK && a.value.find(kSm2Label) == std::string::npos, "fewer containers");
        });
    add("SKF_CreateFile", LoggedIn,
        [](Skf& s) {
            std::string name = "NewFile";
            return Called(s.c.SKF_CreateFile(s.app, &name[0], 64, 0xFF, 0x10));
        },
        FilesLook,
        [](Skf& s, bool done) {
            const Answer a = FilesLook(s);
            // The size follows the name only in the part FilesLook adds per file, so the file must
            // answer for its information and not just be listed.
            return Holds(done, a.value.find("NewFile size 64") != std::string::npos, "file NewFile");
        });
    add("SKF_WriteFile", LoggedIn,
        [](Skf& s) {
            std::string name = Base().fileName;
            // 40 bytes from offset 0 lie within the first 64 that FilesLook shows, so their hex
            // appears whole in its value.
            Bytes data = Pattern(40, 0x41);
            return Called(s.c.SKF_WriteFile(s.app, &name[0], 0, data.data(), static_cast<ULONG>(data.size())));
        },
        FilesLook,
        [](Skf& s, bool done) {
            const Answer a = FilesLook(s);
            return Holds(done, a.value.find(testhex::ToHex(Pattern(40, 0x41))) != std::string::npos, "new bytes");
        });
    add("SKF_DeleteFile", LoggedIn,
        [](Skf& s) {
            std::string name = Base().fileName;
            return Called(s.c.SKF_DeleteFile(s.app, &name[0]));
        },
        FilesLook,
        [](Skf& s, bool done) {
            const Answer a = FilesLook(s);
            // As with the container, a.rv is checked first so that a failed look is not taken for
            // a file gone.
            return Holds(done, a.rv == SAR_OK && a.value.find(Base().fileName) == std::string::npos, "fewer files");
        });
    add("SKF_SetLabel", Connect,
        [](Skf& s) {
            std::string label = "Written label";
            return Called(s.c.SKF_SetLabel(s.dev, &label[0]));
        },
        LabelLook,
        [](Skf& s, bool done) { return Holds(done, LabelLook(s).value == "Written label", "new label"); });
    // The card's yes to the change is the call's answer, whatever its count
    // of tries then answers: a client told it failed would try the old PIN.
    add("SKF_ChangePIN", OpenApp,
        [](Skf& s) {
            // No login comes before this, as the call carries the old PIN itself.
            std::string old = Base().pin, fresh = kNewPin;
            ULONG tries = 0;
            return Called(s.c.SKF_ChangePIN(s.app, 1, &old[0], &fresh[0], &tries));
        },
        PinLook,
        [](Skf& s, bool done) {
            if (std::string err = App(s); !err.empty()) return err;
            std::string pin = kNewPin;
            ULONG tries = 0;
            const bool changed = s.c.SKF_VerifyPIN(s.app, 1, &pin[0], &tries) == SAR_OK;
            // The change's own answer lost: the call cannot tell what the card did.
            const bool unknown = s.faulted.kind == "lose-answer" && s.faulted.ins == 0x16;
            // Stricter than Holds: a new PIN that works after a reported failure is an error too.
            // Only when the answer to command 0x16 was lost are both outcomes accepted.
            if (changed != done && !unknown)
                return std::string(changed ? "the card took the new PIN but the call answered failure"
                                           : "the call answered success but the new PIN is refused");
            return std::string();
        });
    add("SKF_ImportECCKeyPair", [](Skf& s) { return InContainer(s, kSm2Label); },
        [](Skf& s) {
            // The session key in the envelope is enciphered to this container's signature key, so
            // the import must go to the SM2 container and no other.
            Bytes env = Envelope();
            if (env.empty()) return Answer{SAR_FAIL, "no envelope"};
            return Called(s.c.SKF_ImportECCKeyPair(s.cnt, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())));
        },
        [](Skf& s) { return ContainerLook(s, kSm2Label); },
        [](Skf& s, bool done) {
            const std::vector<Bytes>& k = Base().sm2Imports[0];
            // The expected blob starts as zeros, so the unused left half of each coordinate is
            // compared as well.
            ECCPUBLICKEYBLOB want{};
            want.BitLen = 256;
            PutRight(want.XCoordinate, 64, k[1]);
            PutRight(want.YCoordinate, 64, k[2]);
            const std::string hex = testhex::ToHex(reinterpret_cast<const BYTE*>(&want), sizeof want);
            // The word "exchange" ties the match to the imported pair; the signature key stands
            // under "sign" in the same text.
            return Holds(done, ContainerLook(s, kSm2Label).value.find("exchange OK " + hex) != std::string::npos,
                         "imported exchange key");
        });
    return rows;
}

ANSWER_TABLE(SkfWriteTable);

}  // namespace
}  // namespace answers
