// tokendemo: a short session through the Slot interface, run the way an
// application runs it: load the library, take its functions by name, list the
// token, read its information, log in, make a container, generate an SM2 key
// pair on the token and sign a message with it.
//
// It leaves the message, the public key (PEM) and the signature (DER) in the
// directory it is given, so that an independent peer (the openssl command
// line, run by scripts/demo.sh) can check the signature.
//
//   tokendemo LIBRARY OUTDIR
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/QvAsymKey.h"
#include "slot/SlotApi.h"
#include "slot/SlotApp.h"
#include "slot/SlotKeys.h"
#include "slot/SlotLib.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"

namespace {

// The Slot functions as the library hands them out.  The types come from the
// library's headers; the addresses from SlotGetFunction, as any application
// that loads the library at run time gets them.
struct SlotFunctions {
    // decltype does not evaluate its operand, so naming the functions here takes their types
    // without needing the library at link time.
    decltype(&SlotLibInit) LibInit;
    decltype(&SlotLibFinal) LibFinal;
    decltype(&SlotList) List;
    decltype(&SlotGetTokenInfo) GetTokenInfo;
    decltype(&SlotAppEnum) AppEnum;
    decltype(&SlotAppOpen) AppOpen;
    decltype(&SlotAppClose) AppClose;
    decltype(&SlotGetPinInfo) GetPinInfo;
    decltype(&SlotVerifyPin) VerifyPin;
    decltype(&SlotCntCreate) CntCreate;
    decltype(&SlotCntFind) CntFind;
    decltype(&SlotCntDelete) CntDelete;
    decltype(&SlotCntGenKey) CntGenKey;
    decltype(&SlotCntReadPubKey2) CntReadPubKey2;
    // One hash runs through these in order: HashInit yields the handle, HashData feeds it,
    // CntSignHash signs from it and HashRelease gives it back.
    decltype(&SlotHashInit) HashInit;
    decltype(&SlotHashData) HashData;
    decltype(&SlotHashRelease) HashRelease;
    decltype(&SlotCntSignHash) CntSignHash;
};

// F is deduced from the field that out points to, so the cast gives the address the type declared
// in SlotFunctions. The caller must pair the name with the right field; nothing here can detect a
// mismatch.
template <typename F>
bool Bind(void* (*get)(const char*), const char* name, F* out)
{
    *out = reinterpret_cast<F>(get(name));
    if (!*out) fprintf(stderr, "The library has no function %s\n", name);
    return *out != nullptr;
}

// Takes only SlotGetFunction from dlsym and everything else through it. The && chain stops at the
// first missing name, so one name is reported and the later fields keep the null they had in main.
bool BindAll(void* library, SlotFunctions* f)
{
    auto get = reinterpret_cast<void* (*)(const char*)>(dlsym(library, "SlotGetFunction"));
    if (!get) {
        fprintf(stderr, "The library does not export SlotGetFunction\n");
        return false;
    }
    return Bind(get, "SlotLibInit", &f->LibInit) && Bind(get, "SlotLibFinal", &f->LibFinal) &&
           Bind(get, "SlotList", &f->List) && Bind(get, "SlotGetTokenInfo", &f->GetTokenInfo) &&
           Bind(get, "SlotAppEnum", &f->AppEnum) && Bind(get, "SlotAppOpen", &f->AppOpen) &&
           Bind(get, "SlotAppClose", &f->AppClose) && Bind(get, "SlotGetPinInfo", &f->GetPinInfo) &&
           Bind(get, "SlotVerifyPin", &f->VerifyPin) && Bind(get, "SlotCntCreate", &f->CntCreate) &&
           Bind(get, "SlotCntFind", &f->CntFind) && Bind(get, "SlotCntDelete", &f->CntDelete) &&
           Bind(get, "SlotCntGenKey", &f->CntGenKey) && Bind(get, "SlotCntReadPubKey2", &f->CntReadPubKey2) &&
           Bind(get, "SlotHashInit", &f->HashInit) && Bind(get, "SlotHashData", &f->HashData) &&
           Bind(get, "SlotHashRelease", &f->HashRelease) && Bind(get, "SlotCntSignHash", &f->CntSignHash);
}

// Text of a field that may or may not end in a NUL. The reported length is cut to the field's
// capacity, then the text stops at the first NUL: with len 40 and cap 32 at most 32 bytes are
// read.
std::string Field(const void* p, u32 len, u32 cap)
{
    const char* s = static_cast<const char*>(p);
    if (len > cap) len = cap;
    return std::string(s, strnlen(s, len));
}

// Creates or overwrites the file. fclose comes first in the return, so the file is closed even
// after a short write, and an error that shows only when the buffer is flushed still counts as
// failure.
bool WriteFile(const std::string& path, const void* data, size_t len)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

// DER INTEGER of a 32-byte big-endian value.
void DerInteger(std::vector<u8>& out, const u8* v)
{
    // Leading zeros are dropped, but at most 31, so a value of zero keeps one byte and becomes 02
    // 01 00.
    u32 skip = 0;
    while (skip < 31 && v[skip] == 0) ++skip;
    // DER integers are signed: a top bit that is set would read as negative, so a zero byte goes
    // in front. A value starting 00 8F skips one byte and pads one, giving length 32 - 1 + 1 = 32.
    const bool pad = v[skip] & 0x80;
    out.push_back(0x02);
    out.push_back(static_cast<u8>(32 - skip + (pad ? 1 : 0)));
    if (pad) out.push_back(0);
    out.insert(out.end(), v + skip, v + 32);
}

// The SM2 signature as r || s, re-encoded as the SEQUENCE { r, s } that
// verifiers read.
std::vector<u8> SignatureDer(const u8* rs)
{
    std::vector<u8> body;
    DerInteger(body, rs);
    DerInteger(body, rs + 32);
    // The one-byte length form holds up to 127. Each integer takes at most 2 + 33 bytes, so the
    // body never exceeds 70.
    std::vector<u8> der = {0x30, static_cast<u8>(body.size())};
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

// SubjectPublicKeyInfo of an SM2 point, as PEM.
std::string PublicKeyPem(const BlkSm2KeyTag& k)
{
    static const u8 prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
    // The 27 prefix bytes and the two 32-byte coordinates make 91 bytes.
    std::vector<u8> der(prefix, prefix + sizeof prefix);
    der.insert(der.end(), k.x, k.x + 32);
    der.insert(der.end(), k.y, k.y + 32);
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < der.size(); i += 3) {
        // Packs three bytes into 24 bits, which are then cut into four 6-bit indexes. Bytes past
        // the end count as zero and their characters become '='. The 91 bytes make 31 groups, 124
        // characters, the last group ending in "==".
        u32 v = der[i] << 16 | (i + 1 < der.size() ? der[i + 1] << 8 : 0) | (i + 2 < der.size() ? der[i + 2] : 0);
        text += b64[v >> 18 & 63];
        text += b64[v >> 12 & 63];
        text += i + 1 < der.size() ? b64[v >> 6 & 63] : '=';
        text += i + 2 < der.size() ? b64[v & 63] : '=';
    }
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    // PEM lines hold 64 characters, so the 124 become lines of 64 and 60.
    for (size_t i = 0; i < text.size(); i += 64) pem += text.substr(i, 64) + "\n";
    return pem + "-----END PUBLIC KEY-----\n";
}

// Returns 1 so that a caller can report and leave in one statement; that value ends up as the exit
// status.
int Failed(const char* what, u32 rc)
{
    printf("  %s failed: 0x%08X\n", what, rc);
    return 1;
}

// Needs every pointer in f bound and LibInit done. Each step uses the handle of the one before:
// slot, application, container, then a hash on the slot. Returns 0 once all three files are
// written, 1 at the first checked step that fails.
int Session(const SlotFunctions& f, const std::string& outDir)
{
    u32 slots[32];
    // Goes in as the room in slots and comes back as the number of tokens.
    u32 count = 32;
    if (u32 rc = f.List(1, slots, &count)) return Failed("Listing the tokens", rc);
    if (count == 0) {
        printf("  No token is plugged in.\n");
        return 1;
    }
    const u32 slot = slots[0];
    printf("Tokens found: %u; using the one in slot %u.\n", count, slot);

    BlkTokenInfoTag info = {};
    // Size and version are filled in before the call; everything else starts as zero.
    info.size = sizeof info;
    info.version = 2;
    if (u32 rc = f.GetTokenInfo(slot, &info)) return Failed("Reading the token information", rc);
    printf("  Label:        %s\n", Field(info.label, info.labelLen, sizeof info.label).c_str());
    printf("  Serial:       %s\n", Field(info.serial, info.serialLen, sizeof info.serial).c_str());
    printf("  Manufacturer: %s\n", Field(info.manufacturer, info.manufacturerLen, sizeof info.manufacturer).c_str());
    printf("  User PIN:     %u to %u characters\n", info.userPinMin, info.userPinMax);

    char apps[1024] = {};
    u32 appsLen = sizeof apps;
    if (u32 rc = f.AppEnum(slot, apps, &appsLen)) return Failed("Listing the applications", rc);
    if (!apps[0]) {
        printf("  The token has no application.\n");
        return 1;
    }
    u32 app = 0;
    // apps is passed as a C string, so the name ends at the first NUL and only the first
    // application is opened.
    if (u32 rc = f.AppOpen(slot, apps, &app)) return Failed("Opening the application", rc);
    printf("Opened the application \"%s\".\n", apps);

    const std::string pin = getenv("TOKENDEMO_PIN") ? getenv("TOKENDEMO_PIN") : "";
    u32 maxTries = 0, left = 0, isDefault = 0;
    // Only maxTries is used afterwards, in the line printed once the PIN is verified.
    f.GetPinInfo(app, 1, &maxTries, &left, &isDefault);
    if (u32 rc = f.VerifyPin(app, 1, reinterpret_cast<const u8*>(pin.data()), static_cast<u32>(pin.size())))
        return Failed("Verifying the user PIN", rc);
    printf("Verified the user PIN (%u tries allowed).\n", maxTries);

    const char* name = "tokendemo";
    u32 cnt = 0;
    // A container of this name, such as one from an earlier run, is deleted before the new one is
    // made. When none is found the delete is skipped, and cnt is set again by CntCreate.
    if (f.CntFind(app, name, &cnt) == 0) f.CntDelete(cnt, 0x33);
    if (u32 rc = f.CntCreate(app, name, &cnt)) return Failed("Creating a container", rc);
    printf("Created the container \"%s\".\n", name);

    // The same value must go to generating, reading and signing, so that the exported public key
    // belongs to the key that signs.
    const u32 kSignKeyPair = 2;
    if (u32 rc = f.CntGenKey(cnt, kSignKeyPair, QV_ASYM_SM2, 256, 0, nullptr))
        return Failed("Generating an SM2 key pair", rc);
    BlkAsymKeyTag pub = {};
    if (u32 rc = f.CntReadPubKey2(cnt, kSignKeyPair, &pub)) return Failed("Reading the public key", rc);
    printf("Generated an SM2 signing key pair on the token.\n");

    const std::string message = "Pay 100.00 to the order of the demo, 14 December 2026.";
    u32 hash = 0;
    const u32 kSm3 = 0x80000006;
    if (u32 rc = f.HashInit(slot, kSm3, &hash)) return Failed("Starting the hash", rc);
    u8 sig[128];
    u32 sigLen = sizeof sig;
    // From here the result is kept in rc instead of returning at once, so that the hash is
    // released whether hashing or signing fails.
    u32 rc = f.HashData(hash, reinterpret_cast<const u8*>(message.data()), static_cast<u32>(message.size()), 1);
    if (rc == 0) rc = f.CntSignHash(cnt, kSignKeyPair, hash, sig, &sigLen, nullptr, nullptr);
    f.HashRelease(hash);
    if (rc) return Failed("Signing", rc);
    // SignatureDer reads exactly 64 bytes, r and then s, so another length must stop here. The
    // length is printed in the place of an error code, in hexadecimal: 70 shows as 0x00000046.
    if (sigLen != 64) return Failed("Signing (unexpected signature length)", sigLen);
    printf("Signed the message \"%s\" with SM2/SM3 on the token.\n", message.c_str());

    const std::vector<u8> der = SignatureDer(sig);
    const std::string pem = PublicKeyPem(pub.sm2);
    // Writing stops at the first failure, and files already written stay in the directory.
    if (!WriteFile(outDir + "/message.txt", message.data(), message.size()) ||
        !WriteFile(outDir + "/signature.der", der.data(), der.size()) ||
        !WriteFile(outDir + "/public.pem", pem.data(), pem.size())) {
        printf("  Cannot write the results to %s\n", outDir.c_str());
        return 1;
    }
    f.AppClose(app);
    return 0;
}

}  // namespace

// Ends with 2 on wrong usage and 1 on failure. All functions are bound before the first is called,
// so a library lacking one is turned down before LibInit.
int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: tokendemo LIBRARY OUTDIR\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "Cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    SlotFunctions f = {};
    if (!BindAll(library, &f)) return 1;
    if (u32 rc = f.LibInit()) return Failed("Starting the Slot interface", rc);
    // The result is held until LibFinal has run, so the library is finalised after a failed
    // session too.
    const int result = Session(f, argv[2]);
    f.LibFinal();
    return result;
}
