// Applications, PINs, containers, files and object items.
#include <openssl/crypto.h>

#include <algorithm>

#include "VtGm.h"
#include "VtGmCrypto.h"

namespace vt {
namespace {

// A name field: the bytes up to the first zero.
std::string NameOf(const uint8_t* p, size_t n) {
    // An empty input returns before strnlen runs, because the data pointer of an empty Bytes may
    // be null.
    if (n == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}
std::string NameOf(const Bytes& b) { return NameOf(b.data(), b.size()); }

// A name list: each name with its zero, then one more zero.
Bytes NameList(const std::vector<std::string>& names) {
    // The names "A" and "BC" come out as 41 00 42 43 00 00. The callers answer an empty set with a
    // status word of their own, so the list they send holds at least one name.
    Bytes out;
    for (const std::string& n : names) {
        out.insert(out.end(), n.begin(), n.end());
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

// The extended header the host's MAC covers: CLA INS P1 P2 00 Lc-high Lc-low.
Bytes MacHeader(const Apdu& a) {
    // Lc counts the whole data field, including the 4 MAC bytes at its end, although NewPin leaves
    // those bytes out of the MAC input. For its shortest command, 22 bytes, the header ends in 00
    // 16.
    size_t lc = a.data.size();
    return Bytes{a.cla, a.ins, a.p1, a.p2, 0x00, static_cast<uint8_t>(lc >> 8), static_cast<uint8_t>(lc)};
}

// A PIN taken out of an SM4-ECB block "len | [00] | PIN | 80 | zeros".
bool PinFromBlock(const Bytes& plain, size_t lenBytes, Bytes* pin) {
    // This guarantees that plain[1] exists before the two-byte length is read; a block that is too
    // short is reported as a failure.
    if (plain.size() < lenBytes + 1) return false;
    // change: u8 length, 00; unblock: u16 length, low byte first
    size_t n = lenBytes == 1 ? plain[0] : (plain[0] | plain[1] << 8);
    // The PIN starts at byte 2 in both forms. With a one-byte length of 6 the PIN is bytes 2 to 7
    // and plain[8] must be 80. That marker has to lie inside the data, so a single 16-byte block
    // carries at most 13 PIN bytes.
    size_t at = 2;
    if (n == 0 || at + n >= plain.size() || plain[at + n] != 0x80) return false;
    pin->assign(plain.begin() + static_cast<long>(at), plain.begin() + static_cast<long>(at + n));
    return true;
}

}  // namespace

// The record must be 80 bytes: name at 0 (32), SO PIN at 32 (16), SO tries at 48, user PIN at 52
// (16), user tries at 68, create right at 72. The length is not tested here, so the caller must do
// it, as CreateAppCmd does. Names and PINs end at their first zero byte.
Bytes GmCard::CreateApp(const uint8_t* rec, bool extended, uint32_t extra1, uint32_t extra2) {
    std::string name = NameOf(rec, 32);
    std::string so = NameOf(rec + 32, 16), user = NameOf(rec + 52, 16);
    // The cursor starts at the SO try count and steps over the 16 bytes of the user PIN, which
    // were already taken above by offset.
    Field f(Bytes(rec, rec + 80), 48);
    uint32_t soTries = f.U32();
    f.Take(16);
    uint32_t userTries = f.U32(), rights = f.U32();
    // Try counts are limited to 1 to 15, so they fit the single byte that the PIN record and the
    // answers use. Malformed values are reported before a duplicate name, and a duplicate before a
    // full card.
    if (name.empty() || so.empty() || user.empty() || soTries == 0 || soTries > 15 || userTries == 0 || userTries > 15)
        return Sw(0x6A80);
    if (AppByName(name)) return Sw(0x6A89);
    if (m_.apps.size() >= 255) return Sw(0x6A84);
    GmApp app;
    app.id = m_.nextAppId++;
    // The values 0 and 0xFFFF are skipped when the counter advances: after handing out 0xFFFE it
    // goes back to 1.
    if (m_.nextAppId == 0 || m_.nextAppId == 0xFFFF) m_.nextAppId = 1;
    app.name = name;
    // The card stores no PIN text, just the 16-byte key that PinKey derives. VerifyPin and NewPin
    // work with that key, so every path that sets a PIN has to derive it the same way.
    Bytes k = PinKey(Bytes(so.begin(), so.end()));
    memcpy(app.so.key, k.data(), 16);
    app.so.maxTries = app.so.left = static_cast<uint8_t>(soTries);
    app.so.isDefault = 1;
    k = PinKey(Bytes(user.begin(), user.end()));
    memcpy(app.user.key, k.data(), 16);
    app.user.maxTries = app.user.left = static_cast<uint8_t>(userTries);
    app.user.isDefault = 1;
    // The PIN strings are wiped once their keys are made. so[0] and user[0] are valid because
    // empty PINs were refused above.
    OPENSSL_cleanse(&so[0], so.size());
    OPENSSL_cleanse(&user[0], user.size());
    app.createRight = rights;
    app.extended = extended;
    app.extra1 = extra1;
    app.extra2 = extra2;
    app.fpValue.resize(24);
    RandomBytes(app.fpValue.data(), app.fpValue.size());
    m_.apps.push_back(std::move(app));
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

Bytes GmCard::CreateAppCmd(GmCall& call) {
    // FlagPlain is called before the length check, so a command of the wrong size reaches it too.
    FlagPlain(call.a, call.ctx, "PINs");
    if (call.a.data.size() != 80) return Sw(0x6700);
    return CreateApp(call.a.data.data(), false, 0, 0);
}

Bytes GmCard::ListApps(GmCall&) {
    if (m_.apps.empty()) return Sw(0x6A88);
    std::vector<std::string> names;
    for (const GmApp& x : m_.apps) names.push_back(x.name);
    return Ok(NameList(names));
}

// Removing an application also drops what the card holds in memory under its id: login state, open
// count and session keys. No right is asked for here.
Bytes GmCard::DeleteApp(GmCall& call) {
    std::string name = NameOf(call.a.data);
    auto it = std::find_if(m_.apps.begin(), m_.apps.end(), [&](const GmApp& x) { return x.name == name; });
    if (name.empty() || it == m_.apps.end()) return Sw(0x6A8B);
    // The id is copied first, since erasing the vector element below invalidates the iterator.
    uint16_t id = it->id;
    login_.erase(id);
    openCount_.erase(id);
    for (auto k = skeys_.begin(); k != skeys_.end();) k = k->second.appId == id ? skeys_.erase(k) : std::next(k);
    m_.apps.erase(it);
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// Opening needs no PIN. The answer gives the host the try counters and the id that later commands
// use to name the application.
Bytes GmCard::OpenApp(GmCall& call) {
    GmApp* app = AppByName(NameOf(call.a.data));
    if (call.a.data.empty() || !app) return Sw(0x6A88);
    openCount_[app->id]++;
    Bytes r;
    Put32(&r, app->createRight);
    r.push_back(app->user.maxTries);
    r.push_back(app->user.left);
    // Both SO counters share one 16-bit value, maximum in the high byte: 10 tries with 9 left
    // gives 0x0A09.
    Put16(&r, static_cast<uint32_t>(app->so.maxTries) << 8 | app->so.left);
    Put16(&r, app->id);
    if (app->extended) {  // extended application: a marker and the low byte of its second word
        r.push_back(0x01);
        r.push_back(static_cast<uint8_t>(app->extra2));
    }
    return Ok(r);
}

Bytes GmCard::CloseApp(GmCall& call) {
    if (call.a.data.size() != 2) return Sw(0x6700);
    GmApp* app = AppById(Be16(call.a.data.data()));
    if (!app) return Sw(0x6A88);
    // Closing removes the whole open count however many times OpenApp raised it, and logs out both
    // the user and the SO.
    openCount_.erase(app->id);
    login_.erase(app->id);
    return Sw(0x9000);
}

// PIN commands name the PIN in P2: 01 the user's, 00 the SO's.
Bytes GmCard::PinInfo(GmCall& call) {
    if (call.a.p2 > 1) return Sw(0x6A86);
    const GmPin& pin = call.a.p2 == 0x01 ? call.app->user : call.app->so;
    return Ok(Bytes{pin.maxTries, pin.left, pin.isDefault});
}

Bytes GmCard::ClearSecurity(GmCall& call) {
    // Both logins of the application go at once, while its open count and session keys stay.
    login_.erase(call.app->id);
    return Sw(0x9000);
}

// SM4-ECB under the PIN key of 08 00 R 80 00 00 00 00 00.
Bytes GmCard::VerifyPin(GmCall& call) {
    const Apdu& a = call.a;
    GmApp* app = call.app;
    bool user = a.p2 == 0x01;
    if (a.p2 > 1) return Sw(0x6A86);
    GmPin& pin = user ? app->user : app->so;
    FlagPlain(a, call.ctx, "a PIN proof");
    // TakeChallenge runs before the checks on length and remaining tries, so a command refused by
    // those checks has called it as well.
    Bytes c = TakeChallenge();
    if (a.data.size() != 18) return Sw(0x6700);
    if (c.size() < 8) return Sw(0x6985);
    // An exhausted PIN is refused before the proof is looked at, so even the right PIN does not
    // log in until NewPin refills the counter.
    if (pin.left == 0) return Sw(0x6983);
    Bytes block = {0x08, 0x00};
    block.insert(block.end(), c.begin(), c.begin() + 8);
    block.push_back(0x80);
    block.resize(16, 0);
    Bytes expect;
    if (!Sm4Ecb(true, pin.key, block, &expect)) return Sw(0x6F00);
    // The comparison takes the same time wherever the bytes differ. A mismatch goes through
    // PinAnswerFail, which supplies the status word.
    if (CRYPTO_memcmp(expect.data(), &a.data[2], 16) != 0) return Sw(PinAnswerFail(pin));
    (user ? login_[app->id].user : login_[app->id].so) = true;
    // The login flag is already set at this point and lives in memory, so a failed Save below does
    // not take it back.
    if (pin.left == pin.maxTries) return Sw(0x9000);  // nothing to write
    // A correct proof restores the full number of tries: with a maximum of 10 and 7 left, the
    // counter returns to 10 and has to be stored.
    pin.left = pin.maxTries;
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// Change: the new PIN block under the old PIN key; unblock: the new user PIN
// block under the SO PIN key; both with a MAC under that key and the challenge.
Bytes GmCard::NewPin(GmCall& call) {
    const Apdu& a = call.a;
    GmApp* app = call.app;
    const bool change = call.variant == kPinChange;
    if (change && a.p2 > 1) return Sw(0x6A86);
    GmPin& pin = a.p2 == 0x01 ? app->user : app->so;
    FlagPlain(a, call.ctx, "a PIN");
    GmPin& key = change ? pin : app->so;
    Bytes c = TakeChallenge();
    // The data is 2 leading bytes, whole 16-byte cipher blocks and a 4-byte MAC, so 22 and 38
    // bytes pass while 30 does not.
    if (a.data.size() < 2 + 16 + 4 || (a.data.size() - 6) % 16) return Sw(0x6700);
    if (c.size() < 8) return Sw(0x6985);
    if (key.left == 0) return Sw(0x6983);
    // The MAC chain starts from the 8 challenge bytes followed by 8 zeros, which ties the command
    // to this challenge.
    uint8_t iv[16] = {};
    memcpy(iv, c.data(), 8);
    Bytes macData = MacHeader(a);
    macData.insert(macData.end(), a.data.begin(), a.data.end() - 4);
    // The MAC is checked before anything is decrypted, and a mismatch is charged to the
    // authorising PIN. Should Sm4Mac4 fail and return nothing, the empty value cannot equal 4
    // bytes, so the command is refused too.
    if (Sm4Mac4(key.key, iv, macData) != Bytes(a.data.end() - 4, a.data.end())) return Sw(PinAnswerFail(key));
    Bytes plain, newPin;
    bool ok = Sm4Ecb(false, key.key, Bytes(a.data.begin() + 2, a.data.end() - 4), &plain) &&
              PinFromBlock(plain, change ? 1 : 2, &newPin);
    OPENSSL_cleanse(plain.data(), plain.size());
    // The MAC has matched by now, so a malformed PIN block gives 6A80 without going through
    // PinAnswerFail, and no counter has changed.
    if (!ok) return Sw(0x6A80);
    // A valid MAC proves knowledge of the authorising PIN, so its counter is refilled as after a
    // login; in an unblock this refills the SO counter as well as the user's.
    key.left = key.maxTries;
    GmPin& target = change ? pin : app->user;
    Bytes k = PinKey(newPin);
    OPENSSL_cleanse(newPin.data(), newPin.size());
    memcpy(target.key, k.data(), 16);
    target.left = target.maxTries;
    target.isDefault = 0;
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// Container commands by name (40, 42, 48, 4A): the name after the
// application id, 1 to 64 bytes, else 6A80.
static bool CntName(GmCall& call, std::string* name) {
    *name = NameOf(call.f.Rest());
    // The 64-byte limit applies to the name after NameOf has cut it at the first zero, so trailing
    // zero padding does not count.
    return !name->empty() && name->size() <= 64;
}

// The pointer goes into the containers vector, so it is valid until a container is added or
// erased.
static GmContainer* CntByName(GmApp* app, const std::string& name) {
    for (GmContainer& c : app->containers)
        if (c.name == name) return &c;
    return nullptr;
}

Bytes GmCard::CreateCnt(GmCall& call) {
    GmApp* app = call.app;
    std::string name;
    if (!CntName(call, &name)) return Sw(0x6A80);
    if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);
    if (CntByName(app, name)) return Sw(0x6E02);
    GmContainer n;
    // One counter serves the containers of all applications, so its value moves on whichever
    // application gets the new container.
    n.id = m_.nextCntId++;
    if (m_.nextCntId == 0 || m_.nextCntId == 0xFFFF) m_.nextCntId = 1;
    n.name = name;
    app->containers.push_back(n);
    Bytes r;
    Put16(&r, n.id);
    return Save() ? Ok(r) : Sw(0x6581);
}

// The `containers APP=N[,sm2]` setting: the application is brought to N
// containers in one step (tests of applications with hundreds of them),
// the ones made here named by their number i from 1, 36 characters shaped
// as a UUID ("%08x-0000-4000-8000-%012x" of i and i); with sm2 each new one
// holds an SM2 signing key pair.  Containers already there count.
bool GmCard::FillContainers(const std::string& arg, std::string* err) {
    // The last equals sign separates the count, so an application name may itself contain one.
    const size_t eq = arg.rfind('=');
    std::string count = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    const bool sm2 = count.size() > 4 && count.compare(count.size() - 4, 4, ",sm2") == 0;
    if (sm2) count.resize(count.size() - 4);
    char* end = nullptr;
    // A leading minus is refused by hand because strtoul would accept it and wrap the value. With
    // an empty count strtoul is not called, end stays null, and the test below rejects the
    // argument.
    const unsigned long n = count.empty() || count[0] == '-' ? 0 : strtoul(count.c_str(), &end, 10);
    GmApp* app = eq == std::string::npos ? nullptr : AppByName(arg.substr(0, eq));
    if (!app || !end || *end || n == 0 || n > 0xFFFE) {
        *err = "containers takes APP=N[,sm2] (N 1..65534) of an application the card holds: " + arg;
        return false;
    }
    // The number i moves on past names already taken, while the vector size ends the loop: 2
    // containers and N=5 make 3 new ones. An application that already has N or more is left as it
    // is. Nothing here calls Save, so storing the result is up to the caller.
    for (unsigned long i = 1; app->containers.size() < n; ++i) {
        char name[40];
        snprintf(name, sizeof name, "%08lx-0000-4000-8000-%012lx", i, i);
        if (CntByName(app, name)) continue;
        GmContainer c;
        c.id = m_.nextCntId++;
        if (m_.nextCntId == 0 || m_.nextCntId == 0xFFFF) m_.nextCntId = 1;
        c.name = name;
        if (sm2) {
            PKey k = Sm2Generate();
            c.sign.type = 2;
            c.sign.pub = k ? PublicDer(k.get()) : Bytes();
            c.sign.priv = k ? PrivateDer(k.get()) : Bytes();
            if (c.sign.pub.empty() || c.sign.priv.empty()) {
                *err = "cannot generate an SM2 key";
                // Containers added in earlier rounds stay in the application when key generation
                // fails.
                return false;
            }
        }
        app->containers.push_back(std::move(c));
    }
    return true;
}

Bytes GmCard::OpenCnt(GmCall& call) {
    std::string name;
    if (!CntName(call, &name)) return Sw(0x6A80);
    GmContainer* c = CntByName(call.app, name);
    if (!c) return Sw(0x6A88);
    Bytes r;
    Put16(&r, c->id);
    return Ok(r);
}

Bytes GmCard::DeleteCnt(GmCall& call) {
    GmApp* app = call.app;
    std::string name;
    if (!CntName(call, &name)) return Sw(0x6A80);
    GmContainer* c = CntByName(app, name);
    if (!c) return Sw(0x6A88);
    if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);
    // The id is copied and the session keys are removed before the erase, after which c no longer
    // points at this container. The loop can match on cntId alone because ids are drawn from the
    // card-wide counter.
    uint16_t id = c->id;
    for (auto k = skeys_.begin(); k != skeys_.end();) k = k->second.cntId == id ? skeys_.erase(k) : std::next(k);
    app->containers.erase(app->containers.begin() + (c - app->containers.data()));
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// Type, u32 signing-key bits, u32 exchange-key bits, signing and exchange
// certificate present, u32 their lengths.
Bytes GmCard::CntInfo(GmCall& call) {
    std::string name;
    if (!CntName(call, &name)) return Sw(0x6A80);
    GmContainer* c = CntByName(call.app, name);
    if (!c) return Sw(0x6A88);
    // An SM2 half is 256 bits without parsing its key, an RSA half is measured from its stored
    // public key, and an empty or unreadable half gives 0.
    auto bits = [](const GmKeyHalf& h) -> uint32_t {
        if (h.type == 2) return 256;
        PKey k = KeyFromPublicDer(h.pub);
        return h.type == 1 && k ? static_cast<uint32_t>(EVP_PKEY_get_bits(k.get())) : 0;
    };
    Bytes r;
    // The type of the signing half wins, and the exchange half's type is reported when there is no
    // signing key.
    r.push_back(c->sign.type ? c->sign.type : c->exch.type);
    Put32(&r, bits(c->sign));
    Put32(&r, bits(c->exch));
    r.push_back(!c->sign.cert.empty());
    r.push_back(!c->exch.cert.empty());
    Put32(&r, static_cast<uint32_t>(c->sign.cert.size()));
    Put32(&r, static_cast<uint32_t>(c->exch.cert.size()));
    return Ok(r);
}

Bytes GmCard::ListCnts(GmCall& call) {
    if (call.app->containers.empty()) return Sw(0x6A94);
    std::vector<std::string> names;
    for (const GmContainer& c : call.app->containers) names.push_back(c.name);
    return Ok(NameList(names));
}

// Opening a container leaves no state on the card, so there is nothing to release.
Bytes GmCard::CloseCnt(GmCall&) { return Sw(0x9000); }

Bytes GmCard::WriteCert(GmCall& call) {
    Field& f = call.f;
    GmContainer* c = call.c;
    // The value 1 selects the signing certificate and any other value the exchange one. The
    // certificate is stored without being parsed or matched to the key pair.
    bool sign = f.U8() == 1;
    Bytes cert = f.Take(f.U32());
    if (!f.End() || cert.empty()) return Sw(0x6700);
    if (!Allowed(*call.app, gmrule::kKeyRight)) return Sw(0x6982);
    (sign ? c->sign : c->exch).cert = cert;
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

Bytes GmCard::ReadCert(GmCall& call) {
    GmContainer* c = call.c;
    const Bytes& cert = (call.a.p1 == 0x01 ? c->sign : c->exch).cert;
    // An empty certificate means none is stored, which is why WriteCert refuses to write one.
    if (cert.empty()) return Sw(0x6A88);
    Bytes r;
    Put32(&r, static_cast<uint32_t>(cert.size()));
    r.insert(r.end(), cert.begin(), cert.end());
    return Ok(r);
}

// Files: 30 to 36 carry the application id in P1-P2, 38 and 3A in the data.
static GmFile* FileByName(GmApp* app, const std::string& name) {
    for (GmFile& x : app->files)
        if (x.name == name) return &x;
    return nullptr;
}

Bytes GmCard::CreateFile(GmCall& call) {
    const Apdu& a = call.a;
    GmApp* app = call.app;
    // The two forms are a 32-byte or a 64-byte front part plus three u32. The name comes from the
    // first 32 bytes in either form, and the numbers are read from the last 12.
    if (a.data.size() != 44 && a.data.size() != 76) return Sw(0x6700);
    std::string name = NameOf(a.data.data(), 32);
    Field w(a.data, a.data.size() - 12);
    uint32_t size = w.U32(), rd = w.U32(), wr = w.U32();
    if (name.empty()) return Sw(0x6A80);
    if (!Allowed(*app, app->createRight)) return Sw(0x6982);
    if (FileByName(app, name)) return Sw(0x6A89);
    size_t used = 0;
    for (const GmApp& x : m_.apps)
        for (const GmFile& y : x.files) used += y.data.size();
    // The limit of 1 MiB covers the files of all applications together: with 0xFF000 bytes in use
    // a file of 0x1000 still fits, and one byte more does not.
    if (used + size > 0x00100000) return Sw(0x6A84);
    GmFile file;
    file.name = name;
    file.data.assign(size, 0);
    file.readRight = rd;
    file.writeRight = wr;
    app->files.push_back(std::move(file));
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

Bytes GmCard::DeleteFile(GmCall& call) {
    GmApp* app = call.app;
    GmFile* file = FileByName(app, NameOf(call.a.data));
    if (!file) return Sw(0x6A82);
    // Deleting asks for the file's own write right, while creating asks for the application's
    // create right.
    if (!Allowed(*app, file->writeRight)) return Sw(0x6982);
    app->files.erase(app->files.begin() + (file - app->files.data()));
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

Bytes GmCard::ListFiles(GmCall& call) {
    if (call.app->files.empty()) return Sw(0x6A94);
    std::vector<std::string> names;
    for (const GmFile& x : call.app->files) names.push_back(x.name);
    return Ok(NameList(names));
}

Bytes GmCard::FileInfo(GmCall& call) {
    GmFile* file = FileByName(call.app, NameOf(call.a.data));
    if (!file) return Sw(0x6A82);
    Bytes r;
    Put32(&r, static_cast<uint32_t>(file->data.size()));
    Put32(&r, file->readRight);
    Put32(&r, file->writeRight);
    return Ok(r);
}

Bytes GmCard::ReadFile(GmCall& call) {
    const Apdu& a = call.a;
    Field& f = call.f;
    GmApp* app = call.app;
    // P2 supplies the bits above the 16-bit field: P2 = 01 with 0x0200 is offset 0x010200.
    size_t off = static_cast<size_t>(a.p2) << 16 | f.U16();
    size_t len = f.U16();
    std::string name = NameOf(f.Take(f.U16()));
    if (!f.End() || len > m_.maxData) return Sw(0x6700);  // an answer the card cannot give at once
    GmFile* file = FileByName(app, name);
    if (!file) return Sw(0x6A82);
    if (!Allowed(*app, file->readRight)) return Sw(0x6982);
    // An offset equal to the file size passes and gives an empty answer with 9000. The check also
    // keeps the subtraction below from wrapping: 100 bytes read from offset 90 with length 20
    // return 10.
    if (off > file->data.size()) return Sw(0x6B00);
    len = std::min(len, file->data.size() - off);
    return Ok(Bytes(file->data.begin() + static_cast<long>(off), file->data.begin() + static_cast<long>(off + len)));
}

Bytes GmCard::WriteFile(GmCall& call) {
    const Apdu& a = call.a;
    Field& f = call.f;
    GmApp* app = call.app;
    size_t off = static_cast<size_t>(a.p2) << 16 | f.U16();
    std::string name = NameOf(f.Take(f.U16()));
    Bytes data = f.Take(f.U16());
    if (!f.End() || a.data.size() > m_.maxData) return Sw(0x6700);  // more than the card takes at once
    GmFile* file = FileByName(app, name);
    if (!file) return Sw(0x6A82);
    if (!Allowed(*app, file->writeRight)) return Sw(0x6982);
    // A write cannot extend a file; one that would pass its end is refused whole, so no part of it
    // is stored.
    if (off + data.size() > file->data.size()) return Sw(0x6A84);
    std::copy(data.begin(), data.end(), file->data.begin() + static_cast<long>(off));
    return Save() ? Sw(0x9000) : Sw(0x6581);
}

// Object items of a container (E5-E9), and deleting its key pairs (EB) and
// certificates (EC).  E6 answers seven u32: the sizes of items 1 to 6, then a
// mask of the items present (bit i for item i).
Bytes GmCard::Objects(uint8_t tag, const Bytes& v) {
    Field f(v);
    GmApp* app = AppById(f.U16());
    GmContainer* c = Cnt(app, f.U16());
    // Truncated ids are reported as a length error before the lookups are judged.
    if (!f.ok) return Sw(0x6700);
    if (!app || !c) return Sw(0x6A88);
    if (tag == 0xE6) {
        if (!f.End()) return Sw(0x6700);
        Bytes r;
        uint32_t mask = 0;
        for (uint8_t i = 1; i <= 6; i++) {
            auto it = c->objects.find(i);
            Put32(&r, it == c->objects.end() ? 0 : static_cast<uint32_t>(it->second.size()));
            // Items 1 and 3 present give a mask of 0x0A. An item of zero length has its bit set
            // too, which tells it apart from a missing one.
            if (it != c->objects.end()) mask |= 1u << i;
        }
        Put32(&r, mask);
        return Ok(r);
    }
    if (tag == 0xEB || tag == 0xEC) {
        f.Take(3);
        bool sign = f.U8() == 1;
        if (!f.End()) return Sw(0x6700);
        if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);
        GmKeyHalf& h = sign ? c->sign : c->exch;
        if (tag == 0xEB) {
            if (!h.type) return Sw(0x6A88);
            // Type 0 marks the half as having no key. Its certificate stays, since EC deletes that
            // separately.
            h.type = 0;
            OPENSSL_cleanse(h.priv.data(), h.priv.size());
            h.priv.clear();
            h.pub.clear();
        } else {
            if (h.cert.empty()) return Sw(0x6A88);
            h.cert.clear();
        }
        return Save() ? Sw(0x9000) : Sw(0x6581);
    }
    uint8_t idx = f.U8();
    if (!f.ok) return Sw(0x6700);
    if (idx < 1 || idx > 6) return Sw(0x6A80);
    auto it = c->objects.find(idx);
    switch (tag) {
    case 0xE5: {
        uint32_t size = f.U32();
        f.Take(12);
        // A size above 64 KiB takes precedence over a wrong command length when choosing the
        // status word.
        if (!f.End() || size > 0x10000) return Sw(size > 0x10000 ? 0x6A84 : 0x6700);
        if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);
        // An existing item is replaced by zeros of the new size, so its old content is lost.
        c->objects[idx].assign(size, 0);
        return Save() ? Sw(0x9000) : Sw(0x6581);
    }
    case 0xE7: {
        uint32_t len = f.U32();
        if (!f.End()) return Sw(0x6700);
        if (it == c->objects.end()) return Sw(0x6A93);
        Bytes r;
        // The read starts at the item's first byte and is cut to its size, and the count in front
        // tells the host how much came back. No right is asked for.
        size_t n = std::min<size_t>(len, it->second.size());
        Put32(&r, static_cast<uint32_t>(n));
        r.insert(r.end(), it->second.begin(), it->second.begin() + static_cast<long>(n));
        return Ok(r);
    }
    case 0xE8: {
        Bytes data = f.Take(f.U32());
        if (!f.End() || data.size() > 0x10000) return Sw(0x6700);
        if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);
        // The item is created or replaced as a whole, so E5 need not come first and a shorter
        // value leaves no old tail.
        c->objects[idx] = data;
        return Save() ? Sw(0x9000) : Sw(0x6581);
    }
    case 0xE9:
        f.U8();
        if (!f.End()) return Sw(0x6700);
        if (it == c->objects.end()) return Sw(0x6A93);
        if (!Allowed(*app, gmrule::kKeyRight)) return Sw(0x6982);
        c->objects.erase(it);
        return Save() ? Sw(0x9000) : Sw(0x6581);
    }
    return Sw(0x6A86);
}

}  // namespace vt
