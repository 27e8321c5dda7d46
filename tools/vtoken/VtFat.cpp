// The FAT card: files, information items, format, settings and state.
#include "VtFat.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vt {
namespace {

// Big-endian, high byte first. Bits above the low 16 are dropped, which Put32 relies on when it
// passes the two halves of its value.
void Put16(Bytes* b, uint32_t v) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes* b, uint32_t v) {
    Put16(b, v >> 16);
    Put16(b, v & 0xFFFF);
}
// Little-endian, and it overwrites bytes that are already there: the vector must hold at least at
// + n bytes beforehand, since nothing here grows it.
void PutLe(Bytes* b, size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; i++) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Takes its argument by value, so the status word 9000 is added to a copy and callers can pass a
// stored field such as lastSignature_ without changing it.
Bytes Ok(Bytes data) {
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}


// A number of the control request: decimal, or hex with 0x.
bool Number(const std::string& s, unsigned long max, unsigned long* v) {
    // strtoul accepts a minus sign and wraps the result to a large positive number, so a leading
    // one is refused before the call.
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success; a value left by an earlier
    // call would otherwise make a good number fail.
    errno = 0;
    *v = strtoul(s.c_str(), &end, 0);
    // The end check refuses trailing text. It also covers callers that put "0x" before an empty
    // field: strtoul then stops at the x, so the result is false rather than zero.
    return errno == 0 && *end == 0 && *v <= max;
}

// Keeps empty parts: n separators give n + 1 strings, so "a," gives "a" and "", and an empty
// string gives one empty part. Callers check the count or skip the empties themselves.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t e = s.find(sep, at);
        out.push_back(s.substr(at, e == std::string::npos ? std::string::npos : e - at));
        if (e == std::string::npos) return out;
        at = e + 1;
    }
}

}  // namespace

// State keys are lower case: an id written with upper-case digits (the
// header file 1C4D) would be refused by the state and lost at a restart.
std::string FileKey(uint16_t id) {
    // The key has a fixed width of 13 characters, for example fat.file.1c4d for 0x1C4D, and fits
    // with its terminator.
    char k[24];
    snprintf(k, sizeof k, "fat.file.%04x", id);
    return k;
}

// Sets up identity defaults first, then lets the stored state replace them. The order matters:
// Load overwrites vendor, product, serial and device id with the saved values, and a card without
// usable state saves the defaults prepared here.
FatCard::FatCard(Card& card, uint16_t vendor, uint16_t product) : card_(card) {
    set_.vendor = vendor;
    set_.product = product;
    // The card serial: the last 8 bytes of the token's serial, zero-filled.
    Bytes s;
    std::string text = card.serial();
    // Hex needs whole bytes, so an odd digit count gets a leading zero, which keeps the number's
    // value.
    if (text.size() % 2) text = "0" + text;
    FromHex(text, &s);
    set_.serial.assign(8, 0);
    // Copies from the end so that the serial is right-aligned: the text 12345 becomes 01 23 45 and
    // is stored as 00 00 00 00 00 01 23 45. Of a longer serial the leading bytes are dropped.
    for (size_t i = 0; i < s.size() && i < 8; i++) set_.serial[7 - i] = s[s.size() - 1 - i];
    // The default device id is the serial's hex digits as text, so 16 character bytes and not the
    // 8 raw ones.
    const std::string idText = Hex(set_.serial);
    set_.deviceId.assign(idText.begin(), idText.end());
    if (!Load()) {
        MakeBlankFiles();
        // These Set calls change the state in memory; the SaveState inside SaveSettings then
        // writes files and settings out together.
        for (auto& f : files_) card_.state().Set(FileKey(f.first), Hex(f.second));
        SaveSettings();
    }
    Bytes lang;
    // Both language bytes are taken or neither: a missing, malformed or differently sized entry
    // leaves the members' initial values.
    if (FromHex(card_.state().Get("fat.lang"), &lang) && lang.size() == 2) {
        charSet_ = lang[0];
        lang_ = lang[1];
    }
    // PINs have their own state key and are restored apart from the settings, so a card can keep
    // its files and still fall back to the default PINs, external authentication key and key-write
    // constant here.
    if (!card_.state().Has("fat.pins") || !LoadPins()) {
        std::string err;
        SetPins(fatrule::kDefaultUserPin, fatrule::kDefaultSoPin, &err);
        std::string k = fatrule::kDefaultExtAuthKey, c = fatrule::kDefaultKeyWriteConstant;
        extAuthKey_.assign(k.begin(), k.end());
        keyWriteConstant_.assign(c.begin(), c.end());
        SavePins();
    }
    LoadPinForms();
}

// ---- state

bool FatCard::Load() {
    CardState& st = card_.state();
    if (!st.Has("fat.settings")) return false;
    Bytes b;
    // The fixed part is 24 bytes, offsets 0 to 23, and at least one two-byte field length must
    // follow, hence 26. The offsets below mirror the order in which SaveSettings writes.
    if (!FromHex(st.Get("fat.settings"), &b) || b.size() < 26) return false;
    set_.cosVersion = Be16(&b[0]);
    set_.readLimit = Be16(&b[2]);
    set_.writeLimit = Be16(&b[4]);
    set_.feature = b[6];
    set_.flags = b[7];
    set_.kind = b[8];
    set_.capacity1 = static_cast<uint32_t>(Be16(&b[9])) << 16 | Be16(&b[11]);
    set_.capacity2 = static_cast<uint32_t>(Be16(&b[13])) << 16 | Be16(&b[15]);
    set_.vendor = Be16(&b[17]);
    set_.product = Be16(&b[19]);
    param_ = b[21];
    d5_ = Be16(&b[22]);
    size_t at = 24;
    // Reads one field, a big-endian u16 length and then its bytes, and moves the shared position
    // past it. Both bounds are checked before anything is read, so a cut-off record gives false
    // and leaves the position where it was.
    auto field = [&](Bytes* out) {
        if (at + 2 > b.size()) return false;
        size_t n = Be16(&b[at]);
        if (at + 2 + n > b.size()) return false;
        out->assign(b.begin() + static_cast<long>(at) + 2, b.begin() + static_cast<long>(at + 2 + n));
        at += 2 + n;
        return true;
    };
    Bytes items;
    // The third field held a media id apart from the device id once; the
    // card has one device id, so an older state's value is read and dropped.
    Bytes unused;
    // The || chain reads the fields from left to right and stops at the first failure. Its order
    // is the storage format: it must stay the same as the field calls in SaveSettings.
    if (!field(&set_.serial) || !field(&set_.deviceId) || !field(&unused) || !field(&protectKey_) ||
        !field(&items))
        return false;
    // Stored items: u8 kind (0xD7, 0x88), u16 item, u16 n, n bytes.
    for (size_t i = 0; i + 5 <= items.size();) {
        uint8_t kind = items[i];
        uint16_t item = Be16(&items[i + 1]);
        size_t n = Be16(&items[i + 3]);
        // An item whose length runs past the end makes the whole load fail. Example: D7 00 01 00
        // 02 AA BB is item 1 with two bytes; i + 5 + n is 7, exactly the size, so it is accepted.
        if (i + 5 + n > items.size()) return false;
        Bytes v(items.begin() + static_cast<long>(i) + 5, items.begin() + static_cast<long>(i + 5 + n));
        (kind == 0xD7 ? dataItems_ : items88_)[item] = v;
        i += 5 + n;
    }
    files_.clear();
    // Every file the card has is a fat.file.XXXX key.
    for (unsigned id = 0; id <= 0xFFFF; id++) {
        // The loop counter is wider than the 16-bit id on purpose: a uint16_t would wrap from FFFF
        // to 0 and the loop would not end.
        std::string key = FileKey(static_cast<uint16_t>(id));
        if (!st.Has(key)) continue;
        Bytes f;
        // One file with unreadable hex fails the load as a whole, and the constructor then starts
        // from blank files.
        if (!FromHex(st.Get(key), &f)) return false;
        files_[static_cast<uint16_t>(id)] = std::move(f);
    }
    return true;
}

// Writes all settings as one hex string under a single state key and then saves the state. Any
// change in order, width or field count here needs the same change in Load, or existing states are
// misread.
bool FatCard::SaveSettings() {
    Bytes b;
    Put16(&b, set_.cosVersion);
    Put16(&b, set_.readLimit);
    Put16(&b, set_.writeLimit);
    b.push_back(set_.feature);
    b.push_back(set_.flags);
    b.push_back(set_.kind);
    Put32(&b, set_.capacity1);
    Put32(&b, set_.capacity2);
    Put16(&b, set_.vendor);
    Put16(&b, set_.product);
    b.push_back(param_);
    Put16(&b, d5_);
    auto field = [&](const Bytes& v) {
        // The two-byte length in front is what lets Load step over a field, an empty one included.
        Put16(&b, static_cast<uint32_t>(v.size()));
        b.insert(b.end(), v.begin(), v.end());
    };
    field(set_.serial);
    field(set_.deviceId);
    field(Bytes());  // no longer used (see Load)
    field(protectKey_);
    Bytes items;
    // The first pass writes dataItems_ with kind D7, the second items88_ with kind 88; Load sorts
    // them back into the two maps by that byte.
    for (int pass = 0; pass < 2; pass++)
        for (auto& kv : pass ? items88_ : dataItems_) {
            items.push_back(pass ? 0x88 : 0xD7);
            Put16(&items, kv.first);
            Put16(&items, static_cast<uint32_t>(kv.second.size()));
            items.insert(items.end(), kv.second.begin(), kv.second.end());
        }
    field(items);
    card_.state().Set("fat.settings", Hex(b));
    return card_.SaveState();
}

// Rewrites the whole file's entry, however few bytes changed. An id that is not in files_ gives
// false, and success needs both the Set and the save to succeed.
bool FatCard::SaveFile(uint16_t id) {
    auto it = files_.find(id);
    if (it == files_.end()) return false;
    return card_.state().Set(FileKey(id), Hex(it->second)) && card_.SaveState();
}

// A blank card: the file-system files of the default geometry, all zeros
// (not formatted), and the key files.
void FatCard::MakeBlankFiles() {
    // The header file's size is a fixed 481 bytes, two bitmaps of n bytes, the chain of a bytes
    // and region 1 of r1 bytes, the same sum as headerSize in Format. The files are made in
    // memory; storing them is up to the caller.
    fatrule::Geometry g;
    files_[fatrule::kHeaderFile] = Bytes(481 + 2 * g.n + g.a + g.r1, 0);
    files_[fatrule::kDataFile] = Bytes(g.r2, 0);
    files_[fatrule::kUnitStore] = Bytes(static_cast<size_t>(g.units) * g.unitSize, 0);
    for (unsigned k = 0; k < g.keys; k++) {
        files_[static_cast<uint16_t>(fatrule::kPublicKeyBase + k)] = Bytes(fatrule::kPublicKeyFileSize, 0);
        files_[static_cast<uint16_t>(fatrule::kPrivateKeyBase + k)] = Bytes(fatrule::kPrivateKeyFileSize, 0);
    }
}

// Drops what a real card keeps in volatile memory: the selection, session and agreement keys,
// running operations, the last signature and the PIN and authentication states. Files, settings,
// counters and armed faults are not touched, so a test can aim a fault across a power cycle.
void FatCard::PowerLoss() {
    current_ = -1;
    // The bytes are wiped before clear, because clear sets the size to zero but leaves the old
    // contents in the buffer.
    OPENSSL_cleanse(agreedKey_.data(), agreedKey_.size());
    agreedKey_.clear();
    agreedAlg_ = nullptr;
    // Same reason as for the agreed key: the temporary private value must be overwritten before
    // the assignment below lets go of its buffer.
    OPENSSL_cleanse(agreement_.tempD.data(), agreement_.tempD.size());
    agreement_ = Agreement();
    cipher_.Reset();
    EVP_MD_CTX_free(hash_);
    // Freeing a null context does nothing, so with the pointer reset a second power loss in a row
    // does not free the context twice.
    hash_ = nullptr;
    sm2_.Stop();
    lastSignature_.clear();
    display_.Reset();
    envelope_.Reset();
    for (bool& v : verified_) v = false;
    extAuthed_ = false;
    challenge_.clear();
}

// ---- commands

Bytes FatCard::Command(const Apdu& a, const CommandContext& ctx) {
    // Negative means that no cut is armed; 0 is a real cut that removes all the data.
    long cut = -1;
    bool lost = false;
    for (auto it = aimed_.begin(); it != aimed_.end(); ++it) {
        // A fault fits by instruction byte and, if it names a tag, by the first data byte as well;
        // a command without data does not match a tagged fault. The first fit in the order of
        // arming is used.
        if (it->ins != a.ins || (it->tag >= 0 && (a.data.empty() || a.data[0] != it->tag))) continue;
        // The values are copied out first, because erase destroys the entry that the iterator
        // points to. Erasing makes each fault work once.
        const uint16_t sw = it->sw;
        cut = it->cut;
        lost = it->lost;
        aimed_.erase(it);
        // A status fault answers in place of the command: Dispatch is not called, so nothing is
        // changed or counted.
        if (cut < 0 && !lost) return Sw(sw);
        break;
    }
    Bytes answer = Dispatch(a, ctx);
    // The answer is lost after the command has run, so its effects on the card stay, unlike with a
    // status fault.
    if (lost) card_.LoseAnswer();
    // Only an answer ending in 9000 is shortened. An error answer goes back as it is, and the
    // fault is used up all the same.
    if (cut < 0 || answer.size() < 2 || answer[answer.size() - 2] != 0x90 || answer[answer.size() - 1] != 0x00)
        return answer;
    // The command ran; a successful answer loses its data's tail.
    answer.resize(std::min<size_t>(answer.size() - 2, static_cast<size_t>(cut)));
    // The cut also took the status word, so it is put back. With a cut of 4, 12 data bytes and
    // 9000 become 4 data bytes and 9000; a cut longer than the data changes nothing.
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
}

// Parses one fault and queues it for Command. Each kind tries the form with a tag first and then
// the one without; if neither fits the whole argument, nothing is queued.
bool FatCard::Aim(const std::string& kind, const std::string& arg, std::string* err) {
    // fail-command INS[.TAG]=SW (hex); cut-command INS[.TAG]=N (INS and TAG
    // hex, N decimal).
    const bool fail = kind == "fail-command";
    unsigned ins = 0, tag = 0, sw = 0;
    long n = -1;
    int used = 0;
    AimedFault f;
    const int whole = static_cast<int>(arg.size());
    bool ok = false;
    if (kind == "lose-answer") {
        // %n stores how many characters were consumed; comparing that with the full length refuses
        // trailing text, which the count of converted fields alone would let through.
        if (sscanf(arg.c_str(), "%2x.%2x%n", &ins, &tag, &used) == 2 && used == whole) {
            f.tag = static_cast<int>(tag);
            ok = true;
        } else {
            ok = sscanf(arg.c_str(), "%2x%n", &ins, &used) == 1 && used == whole;
        }
        f.lost = true;
    } else if (fail) {
        // For 33.BB=6F00 this gives ins 33, tag BB and status 6F00; 33=6F00 fails at the dot and
        // is read by the second pattern.
        if (sscanf(arg.c_str(), "%2x.%2x=%4x%n", &ins, &tag, &sw, &used) == 3 && used == whole) {
            f.tag = static_cast<int>(tag);
            ok = true;
        } else {
            ok = sscanf(arg.c_str(), "%2x=%4x%n", &ins, &sw, &used) == 2 && used == whole;
        }
        f.sw = static_cast<uint16_t>(sw);
    } else {
        if (sscanf(arg.c_str(), "%2x.%2x=%ld%n", &ins, &tag, &n, &used) == 3 && used == whole) {
            f.tag = static_cast<int>(tag);
            ok = true;
        } else {
            ok = sscanf(arg.c_str(), "%2x=%ld%n", &ins, &n, &used) == 2 && used == whole;
        }
        // A negative count is refused because Command takes a negative cut to mean none.
        ok = ok && n >= 0;
        f.cut = n;
    }
    if (!ok) {
        *err = fail ? "fail-command takes INS[.TAG]=SW in hex, e.g. 33.BB=6F00"
               : f.lost ? "lose-answer takes INS[.TAG] in hex, e.g. D6"
                        : "cut-command takes INS[.TAG]=N, INS and TAG in hex and N decimal, e.g. 38=10 or 33.BB=4";
        return false;
    }
    f.ins = static_cast<uint8_t>(ins);
    aimed_.push_back(f);
    return true;
}

Bytes FatCard::Dispatch(const Apdu& a, const CommandContext& ctx) {
    // Counted by class and instruction together, so 80 33 is counted under 8033. Nothing is
    // counted while inConfirm_ is set.
    if (!inConfirm_) commandCount_[static_cast<uint16_t>(a.cla << 8 | a.ins)]++;
    // Commands that carry PIN or key material are flagged when they come
    // outside the secure channel.
    const bool secret = a.ins == 0x82 || a.ins == 0x24 || a.ins == 0x12 || a.ins == 0x2C || a.ins == 0xD4 || a.ins == 0xFA ||
                        (a.ins == 0x3B && a.p1 == 0x01) ||
                        (a.ins == 0x33 && !a.data.empty() && a.data[0] == 0x86) ||
                        (a.ins == 0xD6 && current_ >= fatrule::kPrivateKeyBase && current_ < fatrule::kPrivateKeyBase + 0x100);
    // Three instructions count as secret only in part: 3B with P1 01, 33 with tag 86, and D6 while
    // one of the 256 private key file ids is selected. The call's result is not used, so the
    // command goes on either way.
    if (secret) PlainSecret(a, ctx);
    // Asked before the class is looked at, so a command that needs confirming is diverted whatever
    // its class byte.
    if (NeedsConfirm(a)) return StartConfirm(a, ctx);
    if (a.cla == 0x00) {
        switch (a.ins) {
        case 0xA4: return Select(a);
        case 0x84: return Challenge(a);
        case 0x82: return Verify(a);
        default: return Sw(0x6D00);
        }
    }
    if (a.cla == 0x84) {
        switch (a.ins) {
        case 0x12: return ChangeDevAuthKey(a);
        case 0xD4: return WriteKey(a);
        default: return Sw(0x6D00);
        }
    }
    // An unknown class answers 6E00, an unknown instruction within a known class 6D00.
    if (a.cla != 0x80) return Sw(0x6E00);
    switch (a.ins) {
    case 0xB0: return ReadBinary(a);
    case 0xD6: return UpdateBinary(a);
    case 0x33: return Info(a, ctx);
    case 0x82: return Verify(a);
    case 0x24: return ChangePin(a);
    case 0x12: return ChangeDevAuthKey(a);
    case 0x2C: return Unblock(a);
    case 0x3B: return Remote(a);
    case 0x30: return Command30(a);
    case 0x46: return GenKeyPair(a);
    case 0x38:
        // The display test comes before P1 is examined, so a command it claims does not reach the
        // P1 cases below.
        if (IsDisplaySign(a)) return DisplaySign(a);
        if (a.p1 == 0x01) return SignHash(a);
        // Repeats the stored signature without signing again; PowerLoss clears it, and from then
        // on the answer is 6985.
        if (a.p1 == 0x03) return lastSignature_.empty() ? Sw(0x6985) : Ok(lastSignature_);
        if (a.p1 == 0x02) return ConfirmControl(a);
        return Sw(0x6A86);
    case 0x8A: return RsaDecrypt(a);
    case 0x34: return Sm2DecryptPiece(a);
    case 0x37: return a.p1 <= 2 ? ExportPublicKeys(a) : KeyQuery(a);
    case 0xFA: return ImportEnvelope(a);
    case 0xFB: return DeviceSignature(a);
    case 0x39: return RangeWipe(a);
    case 0x47: return DeviceSign(a);
    case 0x36: return Language(a);
    case 0x83:
    case 0x85:
    case 0x87: return Agree(a);
    case 0xCC:
        // One instruction serves two groups: P1 06 to 08 is hashing, 01 to 04 session keys. The
        // value 05 between them belongs to neither and gets 6A86.
        if (a.p1 >= 0x06 && a.p1 <= 0x08) return Hash(a);
        if (a.p1 >= 0x01 && a.p1 <= 0x04) return SessionKey(a, ctx);
        return Sw(0x6A86);
    default: return Sw(0x6D00);
    }
}

// The selection changes only once every check has passed, so a refused select leaves the earlier
// file current.
Bytes FatCard::Select(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) return Sw(0x6A86);
    if (a.data.size() != 2) return Sw(0x6700);
    uint16_t id = Be16(a.data.data());
    if (!files_.count(id)) return Sw(0x6A82);
    current_ = id;
    return Sw(0x9000);
}

Bytes FatCard::ReadBinary(const Apdu& a) {
    if (current_ < 0) return Sw(0x6986);
    const uint16_t id = static_cast<uint16_t>(current_);
    // Private key files can be selected and written, but a read is refused whatever the offset or
    // length.
    if (id >= fatrule::kPrivateKeyBase && id < fatrule::kPrivateKeyBase + 0x100) return Sw(0x6982);
    if (!a.data.empty() || a.le == 0 || a.le > set_.readLimit) return Sw(0x6700);
    // Indexing a map creates a missing entry. That does not happen here because Select accepts
    // existing ids only and Format clears the selection when it replaces the files.
    const Bytes& f = files_[id];
    size_t off = static_cast<size_t>(a.p1) << 8 | a.p2;
    // A read that would pass the end is refused, not shortened: in a 56-byte file, offset 48 with
    // length 8 works and length 9 gives 6B00.
    if (off + a.le > f.size()) return Sw(0x6B00);
    readBytes_ += a.le;
    return Ok(Bytes(f.begin() + static_cast<long>(off), f.begin() + static_cast<long>(off + a.le)));
}

// Writes within the file's present size; an update that would pass the end gets 6A84 and does not
// grow the file, as RawWrite would.
Bytes FatCard::UpdateBinary(const Apdu& a) {
    if (current_ < 0) return Sw(0x6986);
    if (a.data.empty() || a.data.size() > set_.writeLimit) return Sw(0x6700);
    const uint16_t id = static_cast<uint16_t>(current_);
    Bytes& f = files_[id];
    size_t off = static_cast<size_t>(a.p1) << 8 | a.p2;
    if (off + a.data.size() > f.size()) return Sw(0x6A84);
    std::copy(a.data.begin(), a.data.end(), f.begin() + static_cast<long>(off));
    writtenBytes_ += a.data.size();
    return SaveFile(id) ? Sw(0x9000) : Sw(0x6581);
}

// 80 33 00 00 Lc tag length value: reads or sets one information item.  The
// answer repeats tag and length, then the value.
Bytes FatCard::Info(const Apdu& a, const CommandContext& ctx) {
    const Bytes& d = a.data;
    if (a.p1 != 0 || a.p2 != 0) return Sw(0x6A86);
    // The length byte must match the bytes that follow exactly: E0 01 05 is three bytes, and 3 - 2
    // is 1. The cases below rely on this when they read v up to len.
    if (d.size() < 2 || d[1] != d.size() - 2) return Sw(0x6700);
    const uint8_t tag = d[0], len = d[1];
    const uint8_t* v = d.data() + 2;
    // The length sent back is that of the real value, not the one asked for. Most cases make the
    // two equal by resizing first; the device id relies on the difference.
    auto answer = [&](Bytes value) {
        Bytes r{tag, static_cast<uint8_t>(value.size())};
        r.insert(r.end(), value.begin(), value.end());
        return Ok(r);
    };
    switch (tag) {
    case 0xBB: {  // capability: limits, capability bytes 4..8, flag byte, card kind
        // The fields below add up to 10 bytes, two limits of 2 and six single bytes; the 11-byte
        // form adds the card kind.
        if (len != 0x0A && len != 0x0B) return Sw(0x6700);
        Bytes r;
        Put16(&r, set_.readLimit);
        Put16(&r, set_.writeLimit);
        r.insert(r.end(), {0, 0, 0, 0, set_.feature, set_.flags});
        if (len == 0x0B) r.push_back(set_.kind);
        return answer(r);
    }
    case 0xB3: {  // capacity: two words
        if (len != 8) return Sw(0x6700);
        Bytes r;
        Put32(&r, set_.capacity1);
        Put32(&r, set_.capacity2);
        return answer(r);
    }
    case 0xB6: {  // identification: USB ids and card serial; the long form from version 512 on
        if (len != 0x1C && len != 0x14) return Sw(0x6700);
        if (len == 0x1C && set_.cosVersion < 0x200) return Sw(0x6A80);
        Bytes r;
        Put16(&r, set_.vendor);
        Put16(&r, set_.product);
        r.insert(r.end(), set_.serial.begin(), set_.serial.end());
        // The ids and the serial take 12 bytes; the rest, up to 20 or 28, is zeros.
        r.resize(len, 0);
        return answer(r);
    }
    case 0xBD: {  // version item 0x0201 (the long form: the version and six zero bytes)
        // Length is tested first, so that Be16 has two bytes to read. The inner choice then tells
        // a good length with an unknown item, 6A88, from a bad length, 6700.
        if ((len != 2 && len != 8) || Be16(v) != 0x0201) return len == 2 || len == 8 ? Sw(0x6A88) : Sw(0x6700);
        Bytes r;
        Put16(&r, set_.cosVersion);
        r.resize(len, 0);
        return answer(r);
    }
    case 0xD7: {  // device data item: its stored bytes, zero-filled to the length asked
        if (len != 6) return Sw(0x6700);
        uint16_t item = Be16(v);
        size_t n = Be16(v + 4);
        if (n > set_.readLimit) return Sw(0x6700);
        // An item that is not stored answers as all zeros and not as an error. The resize also
        // cuts a stored item that is longer than the length asked.
        Bytes r = dataItems_.count(item) ? dataItems_[item] : Bytes();
        r.resize(n, 0);
        Bytes out{tag, static_cast<uint8_t>(n)};
        out.insert(out.end(), r.begin(), r.end());
        return Ok(out);
    }
    case 0xD0:  // the device id, set (what the `device-id` setting sets)
        if (len == 0 || len > fatrule::kDeviceIdMax) return Sw(0x6700);
        set_.deviceId.assign(v, v + len);
        return SaveSettings() ? Sw(0x9000) : Sw(0x6581);
    case 0xD1:  // the device id, whole: the host asks with any length and reads the length from the answer
        return answer(set_.deviceId);
    case 0xE0:  // the parameter, set
        if (len != 1) return Sw(0x6700);
        param_ = v[0];
        return SaveSettings() ? Sw(0x9000) : Sw(0x6581);
    case 0xE1:
        if (len != 1) return Sw(0x6700);
        return answer(Bytes{param_});
    case 0xD5: {
        if (len != 2) return Sw(0x6700);
        Bytes r;
        Put16(&r, d5_);
        return answer(r);
    }
    case 0x88: {  // the card's own format, or items the card only stores
        // The format codes are compared before the stored items, so an item stored under the plain
        // format or unlock number is not reachable through this tag. Each test checks len before
        // it reads v.
        if (len == 2 && Be16(v) == fatrule::kFormatCode) return CardFormat({}, ctx);
        if (len == 2 && Be16(v) == fatrule::kFormatUnlock) return verified_[2] ? Sw(0x9000) : Sw(0x6982);
        if (len >= 2 && Be16(v) == fatrule::kFormatRemote) return RemoteFormat(v, len, ctx);
        if (len >= 4 && Be16(v) == fatrule::kFormatWithPin) {
            // The embedded command's own length must fill the rest of the value: with len 20 it
            // has to be 16.
            if (Be16(v + 2) != len - 4u) return Sw(0x6700);
            return CardFormat(Bytes(v + 4, v + len), ctx);
        }
        if (len != 2) return Sw(0x6700);
        auto it = items88_.find(Be16(v));
        if (it == items88_.end()) return Sw(0x6A88);
        return answer(it->second);
    }
    case 0xD2:  // the protection key, set (key blob and the optional tail, kept as sent)
        if (len == 0) return Sw(0x6700);
        protectKey_.assign(v, v + len);
        return SaveSettings() ? Sw(0x9000) : Sw(0x6581);
    case 0xD6: {  // protection key information: u16 counter, u16 blob length, 14 bytes of its tail
        if (len != 0x18) return Sw(0x6700);
        Bytes r;
        // The counter is the one the last key's time block carried (two
        // ASCII digits, "00", 14 time digits, 4 bytes); a key without one: 1.
        const Bytes& k = protectKey_;
        const size_t n = k.size();
        auto digits = [&](size_t from, size_t count) {
            return std::all_of(k.begin() + static_cast<long>(from), k.begin() + static_cast<long>(from + count),
                               [](uint8_t c) { return c >= '0' && c <= '9'; });
        };
        // The time block is the last 22 bytes: 2 + 2 + 14 + 4. In a 100-byte key the counter is at
        // 78, "00" at 80, the time at 82 and the final four bytes at 96. Testing n first keeps the
        // subtractions from wrapping. The counter goes out as its two ASCII characters, so "07" is
        // sent as 30 37.
        if (n > 22 && digits(n - 22, 2) && k[n - 20] == '0' && k[n - 19] == '0' && digits(n - 18, 14))
            r.insert(r.end(), {k[n - 22], k[n - 21]});
        else
            Put16(&r, k.empty() ? 0 : 1);
        Put16(&r, static_cast<uint32_t>(protectKey_.size()));
        // A key of 14 bytes or fewer sends no tail; the resize below leaves zeros there.
        if (protectKey_.size() > 14) r.insert(r.end(), protectKey_.end() - 14, protectKey_.end());
        r.resize(len, 0);
        return answer(r);
    }
    case 0xFA:  // device data for a device signature
        if (len != 1) return Sw(0x6700);
        return DeviceData();
    case 0xD4:  // the signing confirmation's time-out, seconds
        if (len != 2) return Sw(0x6700);
        // Zero selects 60 seconds. The value is not part of the saved settings, so there is no
        // save here.
        confirmTimeoutS_ = Be16(v) ? Be16(v) : 60;
        return Sw(0x9000);
    case 0xB9:  // PIN information: type 00 00 00 [00 00]
        if (len != 4 && len != 6) return Sw(0x6700);
        return PinInfo(Bytes(v, v + len));
    case 0x86:  // external authentication
        return ExternalAuth(Bytes(v, v + len));
    default:
        return Sw(0x6A88);
    }
}

// ---- format and raw writes

// 88 6B2F: the card formats itself (default geometry and PINs); 88 3E5D g
// command: the same, then runs the embedded change-PIN command (the host
// built it from the default user PIN to the new one, over a challenge it
// fetched before).
Bytes FatCard::CardFormat(const Bytes& changePin, const CommandContext& ctx) {
    std::string err;
    // The format comes before the embedded command is even parsed, because that command starts
    // from the default PIN that the format sets. A 6A80 below therefore comes from a card that is
    // already formatted.
    if (!Format("", &err)) return Sw(0x6581);
    if (changePin.empty()) return Sw(0x9000);
    Apdu inner = Apdu::Parse(changePin);
    if (!inner.ok || inner.cla != 0x80 || inner.ins != 0x24 || inner.p2 != 1) return Sw(0x6A80);
    // Going through Dispatch means the embedded command is counted and checked like one sent on
    // its own; armed faults do not apply, as those are handled in Command.
    return Dispatch(inner, ctx);
}

// "key=value,..." with the geometry's names (cluster, n, a, r1, r2, keys,
// entries, units, unit-size, containers); empty: the default geometry.
bool FatCard::Format(const std::string& arg, std::string* err) {
    fatrule::Geometry g;
    std::string user = fatrule::kDefaultUserPin, so = fatrule::kDefaultSoPin;
    if (!arg.empty())
        for (const std::string& kv : Split(arg, ',')) {
            size_t eq = kv.find('=');
            unsigned long v = 0;
            // PINs are text and are taken as they stand, before the number check that the geometry
            // values have to pass.
            if (eq != std::string::npos && (kv.substr(0, eq) == "user" || kv.substr(0, eq) == "so")) {
                (kv[0] == 'u' ? user : so) = kv.substr(eq + 1);
                continue;
            }
            // The cap of FFFFFF keeps the 32-bit products in the range check below from wrapping:
            // even 32 units of that size stay under 2^32.
            if (eq == std::string::npos || !Number(kv.substr(eq + 1), 0xFFFFFF, &v)) {
                *err = "bad format argument: " + kv;
                return false;
            }
            std::string k = kv.substr(0, eq);
            // Maps the name to the member it sets, so that one assignment serves all names; a null
            // pointer marks an unknown one.
            unsigned* f = k == "cluster" ? &g.cluster : k == "n" ? &g.n : k == "a" ? &g.a : k == "r1" ? &g.r1
                        : k == "r2" ? &g.r2 : k == "keys" ? &g.keys : k == "entries" ? &g.entries
                        : k == "units" ? &g.units : k == "unit-size" ? &g.unitSize
                        : k == "containers" ? &g.containers : nullptr;
            if (!f) {
                *err = "unknown format argument: " + k;
                return false;
            }
            *f = static_cast<unsigned>(v);
        }
    const size_t headerSize = 481 + 2 * g.n + g.a + g.r1;
    // A cluster size of 0 must not reach the division; it is refused by the check that follows.
    const unsigned c1 = g.cluster ? g.r1 / g.cluster : 0, c2 = g.cluster ? g.r2 / g.cluster : 0;
    // The cluster size must be a power of two up to 256. Every cluster of both regions needs one
    // bit in a bitmap and two bytes in the chain: with clusters of 64, r1 4096 and r2 8192 there
    // are 64 + 128 = 192 clusters, so n must be at least 24 and a at least 384. Region 1 needs two
    // clusters because two system files are placed there.
    if (g.cluster == 0 || g.cluster > 256 || (g.cluster & (g.cluster - 1)) || g.n > 255 || g.a > 0xFFFF ||
        headerSize > 0xFFFF || g.r2 > 0xFFFF || g.keys == 0 || g.keys > 32 || g.entries > 8 || g.units > 32 ||
        g.units * g.unitSize > 0xFFFF || g.n * 8 < c1 + c2 || g.a < 2 * (c1 + c2) || g.containers > 8 ||
        c1 < 2) {
        *err = "format geometry out of range";
        return false;
    }
    // The header (little-endian fields), as the bank routine writes it.
    Bytes header(headerSize, 0);
    header[0] = 1;
    // Fills offsets 8 to 15; the constructor and the card-serial setting both keep the serial at 8
    // bytes.
    std::copy(set_.serial.begin(), set_.serial.end(), header.begin() + 8);
    const char* app = "QvkToken";
    // Exactly 8 characters are copied, without a terminator; the 12-character name further down is
    // treated the same way.
    std::copy(app, app + 8, header.begin() + 41);
    header[57] = static_cast<uint8_t>(g.keys);
    header[58] = static_cast<uint8_t>(g.n);
    PutLe(&header, 59, g.a, 2);
    PutLe(&header, 61, g.r1, 4);
    PutLe(&header, 65, g.r2, 4);
    PutLe(&header, 69, g.cluster, 2);
    const char* name = "PLXCertKeyII";
    std::copy(name, name + 12, header.begin() + 73);
    PutLe(&header, 151, 0x55AA, 2);
    header[153] = static_cast<uint8_t>(g.entries);
    header[154] = static_cast<uint8_t>(g.units);
    PutLe(&header, 155, g.unitSize, 2);

    // The token information file and the container table, each one file of
    // region 1 from cluster 0 on.
    Bytes info(56, 0);
    info[0] = 1;
    std::copy(name, name + 12, info.begin() + 4);
    info[36] = 12;
    info[40] = static_cast<uint8_t>(g.containers);
    info[41] = info[42] = info[43] = 20;
    PutLe(&info, 44, 0x0088040D, 4);
    info[52] = 20;
    info[53] = 6;
    const Bytes table(112 * g.containers, 0);
    // Offsets inside the header file: the two bitmaps, the chain and region 1 follow each other
    // without gaps, and region1 + r1 is headerSize.
    const size_t bitmapA = 481, bitmapB = 481 + g.n, chain = 481 + 2 * g.n, region1 = chain + g.a;
    unsigned next = 0;
    // Writes one file into region 1 at the next free cluster: a 17-byte entry head, then the
    // content. The head holds the content size at 4, the id at 8 and the first cluster at 10.
    auto place = [&](uint16_t id, const Bytes& content) {
        Bytes entry(17, 0);
        // Rounds up to whole clusters, the entry head included: the 56-byte information file needs
        // 73 bytes, which is 2 clusters of 64.
        const size_t clusters = (17 + content.size() + g.cluster - 1) / g.cluster;
        PutLe(&entry, 0, 1, 4);
        PutLe(&entry, 4, static_cast<uint32_t>(content.size()), 4);
        PutLe(&entry, 8, id, 2);
        PutLe(&entry, 10, next, 4);
        entry[14] = 0x5A;
        entry.insert(entry.end(), content.begin(), content.end());
        std::copy(entry.begin(), entry.end(), header.begin() + static_cast<long>(region1 + next * g.cluster));
        for (size_t i = 0; i < clusters; i++) {
            unsigned c = next + static_cast<unsigned>(i);
            // Each link names the following cluster, 3FFF ends the chain, and the top bit marks a
            // file's first cluster. Two clusters from 0 give 8001 and 3FFF; a file of a single
            // cluster gets BFFF.
            uint16_t link = i + 1 == clusters ? 0x3FFF : static_cast<uint16_t>(c + 1);
            if (i == 0) link |= 0x8000;
            PutLe(&header, chain + 2 * c, link, 2);
            // Both bitmaps get the same bit, lowest bit first: cluster 9 is bit 1 of byte 1.
            header[bitmapA + c / 8] |= static_cast<uint8_t>(1u << (c % 8));
            header[bitmapB + c / 8] |= static_cast<uint8_t>(1u << (c % 8));
        }
        next += static_cast<unsigned>(clusters);
    };
    place(0xF001, info);
    place(0xF002, table);
    if (next > c1) {
        *err = "format geometry too small for the system files";
        return false;
    }
    // Up to this point the card has not been touched, so a refused geometry or unknown name leaves
    // the old files in place.
    files_.clear();
    files_[fatrule::kHeaderFile] = std::move(header);
    files_[fatrule::kDataFile] = Bytes(g.r2, 0);
    files_[fatrule::kUnitStore] = Bytes(static_cast<size_t>(g.units) * g.unitSize, 0);
    for (unsigned k = 0; k < g.keys; k++) {
        files_[static_cast<uint16_t>(fatrule::kPublicKeyBase + k)] = Bytes(fatrule::kPublicKeyFileSize, 0);
        files_[static_cast<uint16_t>(fatrule::kPrivateKeyBase + k)] = Bytes(fatrule::kPrivateKeyFileSize, 0);
    }
    // The selected file may not exist in the new geometry, so the host has to select again.
    current_ = -1;
    // Drop files of an earlier geometry from the state, then store the new ones.
    for (unsigned id = 0; id <= 0xFFFF; id++) {
        std::string key = FileKey(static_cast<uint16_t>(id));
        if (!files_.count(static_cast<uint16_t>(id))) card_.state().Erase(key);
    }
    for (auto& f : files_) card_.state().Set(FileKey(f.first), Hex(f.second));
    // PINs are set last; if SetPins refuses them, its message is returned and the new files are
    // already in place.
    if (!SetPins(user, so, err)) return false;
    if (!SavePins()) {
        *err = "cannot save the card state";
        return false;
    }
    return true;
}

// "ID:OFFSET:HEX": writes the bytes into file ID at OFFSET, growing (or
// making) the file as needed.  This is how tests give the host a hostile
// header, a broken chain or a file the format does not make.
bool FatCard::RawWrite(const std::string& arg, std::string* err) {
    std::vector<std::string> p = Split(arg, ':');
    unsigned long id = 0, off = 0;
    Bytes data;
    // The end may be exactly 0x10000: offset 65535 takes one byte more. The id is read as hex
    // without a prefix, while the offset is decimal unless written with 0x.
    if (p.size() != 3 || !Number("0x" + p[0], 0xFFFF, &id) || !Number(p[1], 0xFFFF, &off) ||
        !FromHex(p[2], &data) || off + data.size() > 0x10000) {
        *err = "file-write takes ID(hex):OFFSET:HEXBYTES within 64 KiB";
        return false;
    }
    Bytes& f = files_[static_cast<uint16_t>(id)];
    // A gap before the offset is filled with zeros: four bytes at offset 16 of a 10-byte file make
    // it 20 bytes long, with 10 to 15 zero.
    if (f.size() < off + data.size()) f.resize(off + data.size(), 0);
    std::copy(data.begin(), data.end(), f.begin() + static_cast<long>(off));
    if (!SaveFile(static_cast<uint16_t>(id))) {
        *err = "cannot save the card state";
        return false;
    }
    return true;
}

// Kinds handled in the first part return on their own, because they save elsewhere or are not
// kept. Those from cos-version on change a setting and fall through to the common SaveSettings at
// the end; a new saved setting belongs in that chain.
bool FatCard::Control(const std::string& kind, const std::string& arg, std::string* err) {
    unsigned long v = 0;
    auto number = [&](unsigned long max) {
        if (Number(arg, max, &v)) return true;
        *err = "bad argument for " + kind + ": " + arg;
        return false;
    };
    if (kind == "format") return Format(arg, err);
    if (kind == "fail-command" || kind == "cut-command" || kind == "lose-answer") return Aim(kind, arg, err);
    if (kind == "pin-form") return SetPinForm(arg, err);
    if (kind == "remote-issuer-key") return SetIssuerKey(arg, err);
    if (kind == "confirm") {  // not kept: a test's script
        std::set<uint8_t> ins;
        for (const std::string& s : Split(arg, ',')) {
            unsigned long v = 0;
            // Empty parts are skipped, so an empty argument gives an empty set and turns the
            // confirmation list off.
            if (s.empty()) continue;
            if (!Number("0x" + s, 0xFF, &v)) {
                *err = "confirm takes instructions in hex, comma-separated";
                return false;
            }
            ins.insert(static_cast<uint8_t>(v));
        }
        // Replaces the earlier list as a whole, and only after every entry has parsed.
        confirmIns_ = ins;
        return true;
    }
    if (kind == "sign-confirm") {  // not kept either
        if (arg != "908C" && arg != "9088" && arg != "9089") {
            *err = "sign-confirm takes 908C, 9088 or 9089";
            return false;
        }
        // stoul cannot throw here, since the argument is one of the three strings just checked.
        signConfirmSw_ = static_cast<uint16_t>(std::stoul(arg, nullptr, 16));
        return true;
    }
    if (kind == "press") {
        if (arg != "press" && arg != "cancel" && arg != "timeout") {
            *err = "press takes press, cancel or timeout";
            return false;
        }
        // Events are queued, so several can be scripted ahead of the command that needs them.
        confirmEvents_.push_back(arg);
        return true;
    }
    if (kind == "ext-auth-key" || kind == "device-key-pin" || kind == "dev-auth-key" || kind == "key-write-constant") {
        Bytes b;
        if (kind == "key-write-constant") b.assign(arg.begin(), arg.end());
        // The three keys must be 16 bytes of hex; the constant is used as text and may have 1 to
        // 64 characters.
        if ((kind != "key-write-constant" && (!FromHex(arg, &b) || b.size() != 16)) || b.empty() || b.size() > 64) {
            *err = kind + " takes 16 bytes in hex (the constant: text)";
            return false;
        }
        (kind == "ext-auth-key" ? extAuthKey_ : kind == "device-key-pin" ? pins_[2].key
         : kind == "dev-auth-key" ? pins_[4].key : keyWriteConstant_) = b;
        // These values are stored along with the PINs and not in the settings record, hence
        // SavePins and a return before the common save.
        if (!SavePins()) {
            *err = "cannot save the card state";
            return false;
        }
        return true;
    }
    if (kind == "file-write") return RawWrite(arg, err);
    if (kind == "cos-version") {
        if (!number(0xFFFF)) return false;
        set_.cosVersion = static_cast<uint16_t>(v);
    } else if (kind == "read-limit" || kind == "write-limit") {
        // A failed number has already put a general message in err; the text below replaces it
        // with the allowed range.
        if (!number(0xFFFF) || v < 16) {
            *err = "a limit is 16 to 65535";
            return false;
        }
        (kind == "read-limit" ? set_.readLimit : set_.writeLimit) = static_cast<uint16_t>(v);
    } else if (kind == "feature" || kind == "flags" || kind == "card-kind") {
        if (!number(0xFF)) return false;
        (kind == "feature" ? set_.feature : kind == "flags" ? set_.flags : set_.kind) = static_cast<uint8_t>(v);
    } else if (kind == "capacity" || kind == "capacity1") {
        // The plain name sets the second of the two capacity words sent for tag B3; capacity1 sets
        // the first.
        if (!number(0xFFFFFFFF)) return false;
        (kind == "capacity" ? set_.capacity2 : set_.capacity1) = static_cast<uint32_t>(v);
    } else if (kind == "d5") {
        if (!number(0xFFFF)) return false;
        d5_ = static_cast<uint16_t>(v);
    } else if (kind == "card-serial" || kind == "device-id") {
        Bytes b;
        // The serial must be exactly 8 bytes because the header and the identification answer lay
        // it out at that size; the device id has only an upper limit.
        if (!FromHex(arg, &b) || (kind == "card-serial" ? b.size() != 8 : b.size() > fatrule::kDeviceIdMax)) {
            *err = kind + " takes hex bytes (8 for the serial, up to 32 for the device id)";
            return false;
        }
        (kind == "card-serial" ? set_.serial : set_.deviceId) = b;
    } else if (kind == "usb-ids") {
        std::vector<std::string> p = Split(arg, ':');
        unsigned long vid = 0, pid = 0;
        // Both halves are parsed before either is stored, so a bad product id does not leave a new
        // vendor id behind.
        if (p.size() != 2 || !Number("0x" + p[0], 0xFFFF, &vid) || !Number("0x" + p[1], 0xFFFF, &pid)) {
            *err = "usb-ids takes VVVV:PPPP (hex)";
            return false;
        }
        set_.vendor = static_cast<uint16_t>(vid);
        set_.product = static_cast<uint16_t>(pid);
    } else if (kind == "data-item" || kind == "item-88") {
        std::vector<std::string> p = Split(arg, ':');
        unsigned long item = 0;
        Bytes b;
        if (p.size() != 2 || !Number("0x" + p[0], 0xFFFF, &item) || !FromHex(p[1], &b) || b.size() > 4096) {
            *err = kind + " takes ITEM(hex):HEXBYTES";
            return false;
        }
        (kind == "data-item" ? dataItems_ : items88_)[static_cast<uint16_t>(item)] = b;
    } else {
        *err = "unknown setting of a FAT card: " + kind;
        return false;
    }
    // Reached only by the setting branches above; the new value is already in memory when it is
    // saved.
    if (!SaveSettings()) {
        *err = "cannot save the card state";
        return false;
    }
    return true;
}

std::string FatCard::CountersText() const {
    std::ostringstream os;
    for (auto& kv : commandCount_) {
        char line[48];
        // The longest line, a 13-character prefix, 20 digits and the newline, fits the buffer with
        // room to spare. A line reads, for example, fat_cmd_8033 5.
        snprintf(line, sizeof line, "fat_cmd_%04X %llu\n", kv.first, static_cast<unsigned long long>(kv.second));
        os << line;
    }
    os << "fat_read_bytes " << readBytes_ << "\n"
       << "fat_written_bytes " << writtenBytes_ << "\n";
    return os.str();
}

}  // namespace vt
