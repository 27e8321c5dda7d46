// The journal of writes that a pull of the token or a kill can cut short,
// and the recovery that puts the card right after them (p11_journal.h): the
// entries' kinds and texts, what each kind's recovery compares before it
// acts, and the interrupted key-pair generations' marks.
#include "p11_journal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvMark.h"
#include "common/QvString.h"
#include "crypto/QvHash.h"
#include "p11_hooks.h"
#include "p11_token.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/SlotObject.h"
#include "slot/SlotTokenInfo.h"

using namespace p11tok;

namespace {

// ---- records ----------------------------------------------------------------------------------

// A pending copy's head: this attribute, holding the id of the object the
// copy is for and the SHA-256 of the record that follows it.  A record with
// it is no object, whoever reads it.  (An earlier form held the id alone;
// its record's digest was in its writer's entry.)
constexpr u32 kPendingCopy = static_cast<u32>(kP11PendingCopyAttribute);
constexpr u32 kCopyDigest = 32;
constexpr u32 kCopyHead = 8 + 4 + kCopyDigest;
// Room for the largest pending copy.
constexpr u32 kCopyRoom = kP11TokenRecordMax + kCopyHead;

std::string Digest(const u8* data, size_t length)
{
    u8 d[QV_HASH_MAX_DIGEST];
    const u32 n = QvHashData(QV_HASH_SHA256, data, static_cast<u32>(length), d);
    return QvMarkHex(d, n);
}
template <typename V>
std::string Digest(const V& v)
{
    return Digest(v.data(), v.size());
}

// Whether a stored record is whole and describes an object of the class
// (in four bytes, as records keep every number).
bool WholeRecord(const u8* record, size_t length, u32 cls)
{
    const u8* v = nullptr;
    u32 n = 0;
    u32 got = 0;
    if (P11RecordBroken(record, length) || !P11RecordFind(record, length, CKA_CLASS, &v, &n) || n != 4) return false;
    memcpy(&got, v, 4);
    return got == cls;
}
template <typename V>
bool WholeRecord(const V& v, u32 cls)
{
    return WholeRecord(v.data(), v.size(), cls);
}

// What a pending copy says of itself.
struct Copy {
    bool head = false;   // it begins with a pending copy's head
    u32 target = 0;      // the object it is for
    bool whole = false;  // its record is the one its head (or the entry) gives the digest of
    // Whether there is a digest to tell it by: a copy of the earlier form
    // found without its writer's entry has none.
    bool judged = false;
    const u8* record = nullptr;
    u32 length = 0;
};
Copy ReadCopy(const P11Wiped& c, const std::string& entryDigest)
{
    Copy out;
    u32 type = 0, n = 0;
    if (c.size() < 12) return out;
    memcpy(&type, c.data(), 4);
    memcpy(&n, c.data() + 4, 4);
    if (type != kPendingCopy || (n != 4 && n != 4 + kCopyDigest) || c.size() < 8 + static_cast<size_t>(n)) return out;
    out.head = true;
    memcpy(&out.target, c.data() + 8, 4);
    out.record = c.data() + 8 + n;
    out.length = static_cast<u32>(c.size() - 8 - n);
    const std::string digest = Digest(out.record, out.length);
    out.judged = n != 4 || !entryDigest.empty();
    out.whole = n == 4 ? !entryDigest.empty() && digest == entryDigest
                       : digest == QvMarkHex(c.data() + 12, kCopyDigest);
    return out;
}

// ---- the card as recovery reads it ------------------------------------------------------------

// A stored object as the card holds it: there (its record read), not there
// (the card said so), or not read this time (no login, a link error, any
// other answer of the card: *failure, where given, gets it): what is not
// read proves nothing.
enum class Stored { kThere, kMissing, kUnread };
Stored ReadStoredState(u32 app, u32 id, P11Wiped* record, u32 room = kP11TokenRecordMax, u32* failure = nullptr)
{
    const u32 rc = ReadStored(app, id, record, room);
    if (rc == 0) return Stored::kThere;
    if (NoSuchObject(rc) == SLOT_ERR_NOT_FOUND) return Stored::kMissing;
    if (failure) *failure = rc;
    return Stored::kUnread;
}

// Deletes a stored object: 0 when it is gone, else the deletion's failure.
u32 DeleteStored(u32 app, u32 id)
{
    const u32 rc = XSlotObjectDelete(app, id);
    return NoSuchObject(rc) == SLOT_ERR_NOT_FOUND ? 0 : rc;
}
bool Delete(u32 app, u32 id) { return DeleteStored(app, id) == 0; }

// A card id of an object made by a process whose application came to
// another index in its table than it has in this one: the object in this
// process's application (an id names the application by that index).
u32 ObjectInApp(const TokenCtx& t, u32 id)
{
    if (t.model != 2) return id;
    return (id & ~0x0FF00000u) | (((t.app >> 8) & 0xFFu) << 20);
}

// Whether a stored object's privacy puts it in the private list.
bool PrivateType(const TokenCtx& t, u32 type)
{
    return (type & kPrivateFlag) != 0 || (t.model == 1 && (type & 0xF) == kTypeSecret);
}

// The stored objects of a Slot type and of a record's length that the card
// made and no write finished (a write whose card id was lost with the
// answer that brought it): they hold no one's record, and go.  False when
// one could not be read or deleted.
bool ClearNeverFinished(const TokenCtx& t, u32 type, u32 length)
{
    std::vector<u32> ids;
    if (ListStoredIds(t.app, PrivateType(t, type) ? 1u : 0u, &ids)) return false;
    u32 n = static_cast<u32>(ids.size());
    if (!ids.empty() && XSlotObjectFilter(t.app, type, ids.data(), &n)) return false;
    ids.resize(std::min<size_t>(n, ids.size()));
    bool done = true;
    for (u32 id : ids) {
        // Its size first (what the listing learnt): only one of the length
        // is read.
        u32 size = 0;
        if (XSlotObjectRead(t.app, id, static_cast<u8*>(nullptr), &size) != 0 || size != length) continue;
        P11Wiped record;
        const Stored s = ReadStoredState(t.app, id, &record);
        if (s == Stored::kUnread) done = false;
        else if (s == Stored::kThere && P11RecordNeverFinished(record.data(), record.size()))
            done = Delete(t.app, id) && done;
    }
    return done;
}

// ---- entries ----------------------------------------------------------------------------------
// An entry's text: the version, the kind's letter, the application's name
// (hex; "-": the slot is the application), then the kind's fields, each a
// word ("-" for none; hex where it holds bytes or numbers):
//   O  type, id, record length
//   R  type, id, pending copy's id, its length
//   K  container, key specification, made ("1": this write made the
//      container), kind, what the record describes, the old record's
//      digest, the new record
//   C  container, key specification, made, certificate's digest, the old
//      record's digest, the new record
//   I  container, key specification, made, the key's public value, the old
//      record's digest, the key's record, the envelope's signature pair
//      ("-" none made, "?" made and not read yet, else its public value),
//      the old public record's digest, the public half's record
// An entry of the earlier version ("w1") is read only where it made an
// object again through a copy: "R type id old-digest new-digest copy".
constexpr char kJournalVersion[] = "w2";
constexpr char kJournalVersionV1[] = "w1";

std::string Hex32(u32 v)
{
    char text[9];
    snprintf(text, sizeof text, "%08x", v);
    return text;
}

// Hex digits of either case (QvMarkHex writes upper case).
constexpr char kHexDigits[] = "0123456789abcdefABCDEF";

bool ParseHex32(const std::string& word, u32* v)
{
    if (word.empty() || word.size() > 8 || word.find_first_not_of(kHexDigits) != std::string::npos) return false;
    *v = static_cast<u32>(strtoul(word.c_str(), nullptr, 16));
    return true;
}

bool ParseHexBytes(const std::string& word, std::vector<u8>* out)
{
    out->clear();
    if (word == "-") return true;
    if (word.empty() || word.size() > 0x7FFFFFFF) return false;
    out->resize(word.size() / 2);
    u32 n = 0;
    if (QvAscToHexA(word.data(), static_cast<int>(word.size()), out->data(), &n) != QV_OK) return false;
    out->resize(n);
    return true;
}

std::string Word(const std::string& s) { return s.empty() ? std::string("-") : s; }
std::string Unword(const std::string& s) { return s == "-" ? std::string() : s; }

std::string JournalPrefix(const std::string& serial) { return "write." + QvMarkHex(serial.data(), serial.size()); }

// Whether this process found the slot's token gone.
bool TokenGone(u32 slot)
{
    BlkSlotDeparturesTag d{};
    u32 length = sizeof d;
    return XSlotGetParamEx(slot, kParamExDepartures, reinterpret_cast<u8*>(&d), &length, 0u) == 0 &&
           length == sizeof d && slot >= 1 && slot <= 32 && (d.goneSlots & (1u << (slot - 1))) != 0;
}

// ---- recovery by kind ---------------------------------------------------------------------------
// Each answers true when nothing of the entry is left to do (it may go),
// false when something could not be read or changed now (a later use of the
// token tries again).

// A data object or secret key made: where the card gave its id, the object
// goes only while it holds no record (its writing cut short); a record there
// is the write's own, whole, or a later one: it stands.  Where the id was
// lost with the answer that brought it, the objects the card made and no
// write finished go.
bool RecoverNewStored(const TokenCtx& t, const std::vector<std::string>& f)
{
    u32 type = 0, id = 0, length = 0;
    if (f.size() != 3 || !ParseHex32(f[0], &type) || !ParseHex32(f[2], &length)) return true;
    if (f[1] == "-") return ClearNeverFinished(t, type, length);
    if (!ParseHex32(f[1], &id)) return true;
    P11Wiped record;
    switch (ReadStoredState(t.app, ObjectInApp(t, id), &record)) {
    case Stored::kMissing: return true;
    case Stored::kUnread: return false;
    case Stored::kThere: break;
    }
    return !P11RecordNeverFinished(record.data(), record.size()) || Delete(t.app, ObjectInApp(t, id));
}

// An object made again under its id through a pending copy: the copy is
// settled from what the card holds (P11SettleCopy); where the card gave the
// copy an id that was lost, copies it made and no write finished go.
bool SettleCopy(const TokenCtx& t, u32 type, u32 id, u32 copy, const std::string& entryDigest,
                P11Settled* settled = nullptr);
bool RecoverReplace(const TokenCtx& t, const std::vector<std::string>& f)
{
    u32 type = 0, id = 0, copy = 0, length = 0;
    if (f.size() != 4 || !ParseHex32(f[0], &type) || !ParseHex32(f[1], &id) || !ParseHex32(f[3], &length))
        return true;
    if (f[2] == "-") return ClearNeverFinished(t, type, length);
    if (!ParseHex32(f[2], &copy)) return true;
    return SettleCopy(t, type, ObjectInApp(t, id), ObjectInApp(t, copy), std::string());
}

bool RecoverReplaceV1(const TokenCtx& t, const std::vector<std::string>& f)
{
    u32 type = 0, id = 0, copy = 0;
    if (f.size() != 5 || !ParseHex32(f[0], &type) || !ParseHex32(f[1], &id) || !ParseHex32(f[4], &copy)) return true;
    return SettleCopy(t, type, ObjectInApp(t, id), ObjectInApp(t, copy), f[3]);
}

// The container and half of a write into a container.
struct HalfFields {
    u32 cnt = 0, keySpec = 0;
    bool made = false;
};
enum class HalfState { kThere, kGone, kUnread };
HalfState ParseHalf(const TokenCtx& t, const std::vector<std::string>& f, HalfFields* h)
{
    std::vector<u8> name;
    if (f.size() < 3 || !ParseHex32(f[1], &h->keySpec) || !ParseHexBytes(f[0], &name) || name.empty())
        return HalfState::kGone;
    h->made = f[2] == "1";
    const u32 rc = P11FindContainerNamed(t.app, std::string(name.begin(), name.end()), &h->cnt);
    if (rc == 0) return HalfState::kThere;
    // CKR_DEVICE_ERROR: no container of that name.
    return rc == CKR_DEVICE_ERROR ? HalfState::kGone : HalfState::kUnread;
}

// The entry's container and half, with the container's information.
HalfState ReadHalf(const TokenCtx& t, const std::vector<std::string>& f, HalfFields* h, BlkSlotCntInfoTag* info)
{
    const HalfState s = ParseHalf(t, f, h);
    if (s != HalfState::kThere) return s;
    memset(info, 0, sizeof *info);
    return XSlotCntGetInfo(h->cnt, info) == 0 ? HalfState::kThere : HalfState::kUnread;
}

// Where a write into a container cut short left nothing of its own in the
// half: the container goes when the write made it and it holds nothing.
bool RollBackHalf(const TokenCtx& t, const HalfFields& h)
{
    return !h.made || DropEmptyContainer(t.app, h.cnt) == 0;
}

// Whether the half holds the key a journal's value names, or the
// certificate of that digest (kind 1).  False when it could not be read.
bool HalfHolds(const HalfFields& h, const BlkSlotCntInfoTag& info, u32 kind, const std::string& value, bool* same)
{
    if (kind == kTypeCert) {
        std::vector<u8> der;
        if (ReadCert(h.cnt, h.keySpec, info, &der) != 0) return false;
        *same = Digest(der) == value;
        return true;
    }
    P11KeyRecord key;
    if (XSlotCntReadPubKey2(h.cnt, h.keySpec, static_cast<BlkAsymKeyTag*>(&key)) != 0) return false;
    *same = P11IsPublicValueOf(key, value);
    return true;
}

// What stands where a write was to leave the record of the half's key or
// certificate (kind): none (or one never finished), the write's own, the
// one it replaced (whose digest the entry keeps), another whole one (a
// later write's), or nothing the card would tell this time.
enum class Found { kNone, kOwn, kOld, kLater, kUnread };
Found RecordFound(const TokenCtx& t, const BlkSlotCntInfoTag& info, const HalfFields& h, u32 kind, u32 id,
                  const std::string& oldDigest, const std::vector<u8>& record)
{
    if (!(KeyStatus(info, h.keySpec, kind) & 2)) return Found::kNone;
    P11Wiped now;
    switch (ReadStoredState(t.app, id, &now)) {
    case Stored::kUnread: return Found::kUnread;
    case Stored::kMissing: return Found::kNone;
    case Stored::kThere: break;
    }
    // The kinds are the classes they describe.
    if (!WholeRecord(now, kind)) return Found::kNone;
    const std::string digest = Digest(now);
    if (digest == Digest(record)) return Found::kOwn;
    return digest == oldDigest ? Found::kOld : Found::kLater;
}

// The records of the half's key or certificate (kinds) that the write was
// to leave, where the half holds what the write wrote them for: each written
// where the half keeps none, one never finished, or the one the write
// replaced (with oldStands, that one stands too, as the state before).  A
// later write's record of any of them stands, and none is written then:
// the records of one key are described together.  False when a record could
// not be read or written now.
struct Finish {
    u32 kind;
    std::string oldDigest;
    const std::vector<u8>* record;
};
bool FinishRecords(const TokenCtx& t, const HalfFields& h, const BlkSlotCntInfoTag& info,
                   const std::vector<Finish>& records, bool oldStands)
{
    u32 ids[3] = {};
    if (XSlotObjectGetKeyPairId(h.cnt, h.keySpec, &ids[0], &ids[1], &ids[2]) != 0) return false;
    auto idOf = [&ids](u32 kind) { return kind == kTypePub ? ids[0] : kind == kTypePriv ? ids[1] : ids[2]; };
    std::vector<Found> found;
    for (const Finish& r : records) {
        found.push_back(RecordFound(t, info, h, r.kind, idOf(r.kind), r.oldDigest, *r.record));
        if (found.back() == Found::kUnread) return false;
        if (found.back() == Found::kLater) return true;
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (found[i] == Found::kOwn || (found[i] == Found::kOld && oldStands)) continue;
        if (WriteKeyRecord(t.app, records[i].kind, idOf(records[i].kind), *records[i].record) != 0) return false;
    }
    return true;
}

// A record written again: the kind, what it describes, the old record's
// digest and the new record.  Where the half still holds what the record
// describes, a record the write took down and did not finish is written;
// a whole one there (the old, the new or a later one) stands.
bool RecoverKeyRecord(const TokenCtx& t, const std::vector<std::string>& f)
{
    u32 kind = 0;
    std::vector<u8> record;
    if (f.size() != 7 || !ParseHex32(f[3], &kind) || !ParseHexBytes(f[6], &record) || record.empty() ||
        (kind != kTypeCert && kind != kTypePub && kind != kTypePriv))
        return true;
    HalfFields h;
    BlkSlotCntInfoTag info;
    if (const HalfState s = ReadHalf(t, f, &h, &info); s != HalfState::kThere) return s == HalfState::kGone;
    if (!(KeyStatus(info, h.keySpec, kind) & 1)) return true;
    bool same = false;
    if (!HalfHolds(h, info, kind, f[4], &same)) return false;
    if (!same) return true;
    return FinishRecords(t, h, info, {{kind, Unword(f[5]), &record}}, true);
}

// A certificate into a half: where the half holds it, its record is
// finished; else the old one (or none) stands with its old record, which
// the write touches only after, and a container the write made goes when
// it holds nothing.
bool RecoverCertificate(const TokenCtx& t, const std::vector<std::string>& f)
{
    HalfFields h;
    BlkSlotCntInfoTag info;
    if (const HalfState s = ReadHalf(t, f, &h, &info); s != HalfState::kThere) return s == HalfState::kGone;
    std::vector<u8> record;
    if (f.size() != 6 || !ParseHexBytes(f[5], &record) || record.empty()) return RollBackHalf(t, h);
    if (KeyStatus(info, h.keySpec, kTypeCert) & 1) {
        bool same = false;
        if (!HalfHolds(h, info, kTypeCert, f[3], &same)) return false;
        if (same) return FinishRecords(t, h, info, {{kTypeCert, Unword(f[4]), &record}}, false);
    }
    return RollBackHalf(t, h);
}

// The envelope's signature pair an import made goes where the half holds
// the very pair the entry names (its public value) and nothing was written
// to it since (no record, no certificate): a record beside it is a later
// write's, and it stays.  A pair the write had the card make but never read
// ("?") is named by nothing: the one there now may be another home's, made
// since in the container this write made, and it stays (and with it that
// container).  False where it could not be read or deleted now.
bool DropImportPair(const HalfFields& h, const BlkSlotCntInfoTag& info, const std::string& pair)
{
    const bool untouched = !(KeyStatus(info, 2, kTypePub) & 2) && !(KeyStatus(info, 2, kTypePriv) & 2) &&
                           !(KeyStatus(info, 2, kTypeCert) & 1);
    if (pair == "-" || pair == "?" || !(info.sign.flags & kCntHalfKeyPresent) || !untouched) return true;
    HalfFields sign = h;
    sign.keySpec = 2;
    bool same = false;
    if (!HalfHolds(sign, info, kTypePub, pair, &same)) return false;
    return !same || XSlotCntDelete(h.cnt, 2u | kCntDeleteKeyPair) == 0;
}

// A private key imported into a half: where the half holds that key, the
// records of both its halves are finished, and the signature pair made for
// its envelope goes (the import takes it once the key is in); else what
// the write made for it goes: that pair, and a container the write made
// when it holds nothing.
bool RecoverImport(const TokenCtx& t, const std::vector<std::string>& f)
{
    HalfFields h;
    BlkSlotCntInfoTag info;
    if (const HalfState s = ReadHalf(t, f, &h, &info); s != HalfState::kThere) return s == HalfState::kGone;
    std::vector<u8> record, publicRecord;
    if (f.size() != 9 || !ParseHexBytes(f[5], &record) || !ParseHexBytes(f[8], &publicRecord))
        return RollBackHalf(t, h);
    if (!record.empty() && (KeyStatus(info, h.keySpec, kTypePub) & 1)) {
        bool same = false;
        if (!HalfHolds(h, info, kTypePub, f[3], &same)) return false;
        if (same) {
            // The public half's record first: where the card will not take
            // it now, the private one is not written either (the halves
            // then read alike, as a key without records, until a later
            // try), as the import itself leaves none where it fails.  A
            // later write that described either half (another home's new
            // label, say) stands, and the import's records are not finished
            // beside it.
            std::vector<Finish> records;
            if (!publicRecord.empty()) records.push_back({kTypePub, Unword(f[7]), &publicRecord});
            records.push_back({kTypePriv, Unword(f[4]), &record});
            if (!FinishRecords(t, h, info, records, false)) return false;
            // The pair was read before the key went in (its envelope was
            // made from it); in the signature half the key took its place.
            return h.keySpec == 2 || DropImportPair(h, info, f[6]);
        }
    }
    return DropImportPair(h, info, f[6]) && RollBackHalf(t, h);
}

// A certificate's files beside a container deleted: where its file is gone,
// the record's file goes too, and the container where the destruction was
// to take it and it holds nothing.  Where the certificate's file stands,
// the destruction took nothing (or a later write made it again): it stays,
// with its record.
bool RecoverCertFiles(const TokenCtx& t, const std::vector<std::string>& f)
{
    HalfFields h;
    BlkSlotCntInfoTag info;
    if (const HalfState s = ReadHalf(t, f, &h, &info); s != HalfState::kThere) return s == HalfState::kGone;
    std::string derName, recName;
    bool there = true;
    if (!CertFileNames(info, &derName, &recName)) return true;
    if (CertFileBeside(t.app, info, &there) != 0) return false;
    if (there) return true;
    const u32 rc = DeleteNamedFile(t.app, recName);
    if (rc != 0 && NoSuchObject(rc) != SLOT_ERR_NOT_FOUND) return false;
    return RollBackHalf(t, h);
}

// One journal entry: true when nothing of it is left to do.
bool PutRight(const TokenCtx& base, const std::string& text)
{
    std::istringstream in(text);
    std::string version, kind, appWord;
    in >> version >> kind >> appWord;
    if ((version != kJournalVersion && version != kJournalVersionV1) || kind.size() != 1) return true;
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    TokenCtx t = base;
    if (appWord != "-") {
        std::vector<u8> name;
        if (!ParseHexBytes(appWord, &name)) return true;
        const std::string appName(name.begin(), name.end());
        if (appName != t.appName) {
            if (P11TokenOpenApp(t.slot, appName.c_str(), &t.app) != 0) return false;
            t.appName = appName;
        }
    }
    if (version == kJournalVersionV1)
        return static_cast<P11WriteKind>(kind[0]) != P11WriteKind::kReplace || RecoverReplaceV1(t, f);
    switch (static_cast<P11WriteKind>(kind[0])) {
    case P11WriteKind::kNewStored: return RecoverNewStored(t, f);
    case P11WriteKind::kReplace: return RecoverReplace(t, f);
    case P11WriteKind::kKeyRecord: return RecoverKeyRecord(t, f);
    case P11WriteKind::kCertificate: return RecoverCertificate(t, f);
    case P11WriteKind::kImport: return RecoverImport(t, f);
    case P11WriteKind::kCertFiles: return RecoverCertFiles(t, f);
    }
    return true;
}

// Every entry of the user's on the token whose writer has ended, or is
// this process.
void WriteRecover(const TokenCtx& t)
{
    const std::string prefix = JournalPrefix(t.serial);
    std::string self;
    for (const std::string& name : QvMarkList(prefix)) {
        if (name.size() <= prefix.size() || name[prefix.size()] != '.') continue;
        const std::string owner = name.substr(prefix.size() + 1);
        if (self.empty()) self = QvMarkOwner();
        if (owner != self && QvMarkOwnerRuns(owner)) continue;
        std::string text;
        if (QvMarkGet(name, &text) && !PutRight(t, text)) continue;
        QvMarkClear(name);
    }
}

// ---- pending copies ---------------------------------------------------------------------------

// A pending copy of an object, found where its writer's entry (or the
// token's way of keeping copies) says it goes.  Settled from what the card
// holds, whoever finds it: a copy never finished, or one of the object
// whose record is not whole, goes (the object was not touched before its
// copy was whole); a whole copy beside the object missing or never finished
// makes the object again (the only record of it is in the copy), and then
// goes; beside a whole object (the old one, made again already, or written
// since) it is spent, and goes.  A copy of the earlier form found without
// its writer's entry cannot be told whole: beside a whole object it goes
// all the same, beside none it stays.  Anything else there is not the copy,
// and stays.  A program that may not write (TokenCtx::mayWrite) changes
// nothing: an object found in its whole copy alone stands there, and is
// read from it.  A read the card refused or answered badly settles nothing
// and says nothing of the object: its failure is the answer.  entryDigest:
// the record's digest where the copy's head does not carry it (an earlier
// form).  True when nothing of the copy is left to do.
bool SettleCopy(const TokenCtx& t, u32 type, u32 id, u32 copy, const std::string& entryDigest, P11Settled* settled)
{
    P11Settled unused;
    P11Settled& s = settled ? *settled : unused;
    s.done = s.remade = s.standing = false;
    s.rc = 0;
    s.record.clear();
    // What goes of the copy goes only by a program that may write.
    auto drop = [&](u32 what) { return s.done = t.mayWrite && Delete(t.app, what); };
    P11Wiped c;
    switch (ReadStoredState(t.app, copy, &c, kCopyRoom, &s.rc)) {
    case Stored::kUnread: return false;
    case Stored::kMissing: return s.done = true;
    case Stored::kThere: break;
    }
    if (P11RecordNeverFinished(c.data(), c.size())) return drop(copy);
    const Copy k = ReadCopy(c, entryDigest);
    if (!k.head || ObjectInApp(t, k.target) != id) return s.done = true;
    if (k.judged && !k.whole) return drop(copy);
    P11Wiped now;
    const Stored object = ReadStoredState(t.app, id, &now, kP11TokenRecordMax, &s.rc);
    if (object == Stored::kUnread) return false;
    if (object == Stored::kThere && !P11RecordBroken(now.data(), now.size())) return drop(copy);
    // Beside its object missing or never finished, a copy may be the only
    // record of the object: one with no digest to tell it whole by stays,
    // as it is, for its writer's entry to settle.
    if (!k.judged) return false;
    // The object stands in its copy alone: the copy is the object.
    s.standing = true;
    s.record.assign(k.record, k.record + k.length);
    if (!t.mayWrite) return false;
    // What the making again cut short left of the object goes first.
    if (object == Stored::kThere && (s.rc = DeleteStored(t.app, id)) != 0) return false;
    if ((s.rc = MakeStoredAt(t, id, type, k.record, k.length)) != 0) return false;
    s.standing = false;
    s.remade = true;
    return s.done = Delete(t.app, copy);
}

// Whether a settled copy gives the object's record: made again from it, or
// standing in it alone where the program may not write or the card surely
// did not take the writing (a writing whose answer never came may have
// made something: it is the answer).
bool GivesRecord(const P11Settled& s)
{
    return s.remade || (s.standing && (s.rc == 0 || P11SurelyRefused(s.rc)));
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

bool P11RecordNeverFinished(const u8* record, size_t length)
{
    const size_t n = std::min<size_t>(length, 8);
    for (size_t i = 0; i < n; ++i)
        if (record[i] != 0) return false;
    return true;
}

bool P11RecordBroken(const u8* record, size_t length)
{
    if (P11RecordNeverFinished(record, length)) return true;
    size_t at = 0;
    int classes = 0;
    u32 type, n;
    const u8* v;
    while (P11RecordNext(record, length, &at, &type, &v, &n)) {
        if (type == kPendingCopy) return true;
        if (type == CKA_CLASS) ++classes;
    }
    return at != length || classes != 1;
}

std::string P11RecordDigest(const u8* data, size_t length) { return Digest(data, length); }

namespace {

// The digest of a key's public values as the records carry them.  An RSA
// exponent comes without leading zero bytes from a client's template and
// with them (four bytes) from the card: in its canonical form the two read
// the same.
std::string PublicValueDigest(const BlkAsymKeyTag& key, bool canonical)
{
    if (!canonical || key.keyType == QV_ASYM_SM2) {
        std::vector<u8> values;
        P11RecordAppendPublicValues(&values, key);
        return Digest(values);
    }
    P11KeyRecord trimmed;
    memcpy(static_cast<BlkAsymKeyTag*>(&trimmed), &key, sizeof key);
    u32 skip = 0;
    const u32 n = std::min<u32>(key.rsa.exponentLen, sizeof key.rsa.exponent);
    while (skip + 1 < n && key.rsa.exponent[skip] == 0) ++skip;
    memset(trimmed.rsa.exponent, 0, sizeof trimmed.rsa.exponent);
    memcpy(trimmed.rsa.exponent, key.rsa.exponent + skip, n - skip);
    trimmed.rsa.exponentLen = n - skip;
    std::vector<u8> values;
    P11RecordAppendPublicValues(&values, trimmed);
    return Digest(values);
}

}  // namespace

std::string P11PublicValueOf(const BlkAsymKeyTag& key) { return PublicValueDigest(key, true); }

bool P11IsPublicValueOf(const BlkAsymKeyTag& key, const std::string& value)
{
    // Entries and marks written before the value was canonical kept the
    // card's form.
    return !value.empty() && (value == PublicValueDigest(key, true) || value == PublicValueDigest(key, false));
}

bool P11SurelyRefused(u32 rc)
{
    if (QvIsDeviceLayerCode(rc)) return false;
    // An answer that came and did not fit its command (one cut short after
    // 9000, say) came from a card that may have done what was asked.
    if (rc == QV_APDU_ERR_ANSWER || rc == QV_APDU_ERR_SMALL) return false;
    if (!QvIsCardStatus(rc)) return true;
    const u16 sw = QvStatusWord(rc);
    return sw >= 0x6200 && sw < 0x7000 && (sw & 0xFFF0) != 0x6FF0;
}

// ---- pending copies ----------------------------------------------------------------------------

u32 P11PendingCopyId(const TokenCtx& t, u32 id) { return t.model == 2 ? id | kSlotObjectCopyBit : 0; }

bool P11IsPendingCopyId(const TokenCtx& t, u32 id)
{
    const u32 cls = id >> 28;
    return t.model == 2 && (cls == kTypeData || cls == kTypeSecret) && (id & kSlotObjectCopyBit) != 0;
}

P11Wiped P11PendingCopyOf(u32 id, const u8* record, u32 length)
{
    std::vector<u8> value(4 + kCopyDigest, 0);
    memcpy(value.data(), &id, 4);
    QvHashData(QV_HASH_SHA256, record, length, value.data() + 4);
    P11Wiped copy;
    copy.reserve(kCopyHead + length);
    P11RecordAppend(&copy, kPendingCopy, value.data(), static_cast<u32>(value.size()));
    copy.insert(copy.end(), record, record + length);
    return copy;
}

void P11SettleCopy(const TokenCtx& t, u32 type, u32 id, P11Settled* settled)
{
    const u32 copy = P11PendingCopyId(t, id);
    if (copy != 0) {
        SettleCopy(t, type, id, copy, std::string(), settled);
        return;
    }
    *settled = P11Settled();
    settled->done = true;
}

u32 P11ObjectFromCopy(const TokenCtx& t, u32 type, u32 id, P11Wiped* record)
{
    P11Settled s;
    P11SettleCopy(t, type, id, &s);
    if (GivesRecord(s)) {
        record->swap(s.record);
        return 0;
    }
    return s.rc ? s.rc : static_cast<u32>(SLOT_ERR_NOT_FOUND);
}

u32 P11SettleCopies(const TokenCtx& t, const std::vector<u32>& listed, bool* changed, std::vector<u32>* standing)
{
    *changed = false;
    standing->clear();
    for (u32 copy : listed) {
        if (!P11IsPendingCopyId(t, copy)) continue;
        // A program that may write may have changed the objects.
        *changed = *changed || t.mayWrite;
        const u32 type = (copy >> 28) | ((copy & 0x10000u) ? kPrivateFlag : 0u);
        const u32 id = copy & ~kSlotObjectCopyBit;
        P11Settled s;
        if (SettleCopy(t, type, id, copy, std::string(), &s) || s.remade) continue;
        if (GivesRecord(s)) standing->push_back(id);
        else if (s.rc) return s.rc;
    }
    return 0;
}

// ---- the journal of one write -------------------------------------------------------------------

P11WriteJournal::P11WriteJournal(const TokenCtx& t, P11WriteKind kind)
    : t_(t), kind_(kind), name_(JournalPrefix(t.serial) + "." + QvMarkOwner())
{
}

P11WriteJournal::~P11WriteJournal()
{
    if (done_ || (half_.empty() && fields_.empty())) return;
    // A token still there is put right now; one that left, by whoever
    // finds it back.
    if (TokenGone(t_.slot)) QvMarkLeave(name_);
    else WriteRecover(t_);
}

u32 P11WriteJournal::Set()
{
    std::string text = std::string(kJournalVersion) + " " + static_cast<char>(kind_) + " " +
                       Word(t_.appName.empty() ? std::string() : QvMarkHex(t_.appName.data(), t_.appName.size()));
    for (const std::string& f : half_) text += " " + Word(f);
    for (const std::string& f : fields_) text += " " + Word(f);
    return QvMarkSet(name_, text) == QV_OK ? 0 : static_cast<u32>(CKR_FUNCTION_FAILED);
}

u32 P11WriteJournal::NewStored(u32 type, u32 length)
{
    fields_ = {Hex32(type), "", Hex32(length)};
    return Set();
}

u32 P11WriteJournal::NewStoredId(u32 id)
{
    fields_.at(1) = Hex32(id);
    return Set();
}

u32 P11WriteJournal::Replace(u32 type, u32 id, u32 copy, u32 copyLength)
{
    fields_ = {Hex32(type), Hex32(id), copy ? Hex32(copy) : std::string(), Hex32(copyLength)};
    return Set();
}

u32 P11WriteJournal::ReplaceCopy(u32 copy)
{
    fields_.at(2) = Hex32(copy);
    return Set();
}

u32 P11WriteJournal::Half(const std::string& container, u32 keySpec, bool made)
{
    half_ = {QvMarkHex(container.data(), container.size()), Hex32(keySpec), made ? "1" : "0"};
    return Set();
}

bool P11WriteJournal::HalfNamed() const { return !half_.empty(); }

bool P11WriteJournal::Declared() const { return !fields_.empty(); }

u32 P11WriteJournal::KeyRecord(u32 kind, const std::string& describes, const std::string& oldDigest,
                               const std::vector<u8>& record)
{
    fields_ = {Hex32(kind), describes, oldDigest, QvMarkHex(record.data(), record.size())};
    return Set();
}

u32 P11WriteJournal::Certificate(const std::string& certDigest, const std::string& oldDigest,
                                 const std::vector<u8>& record)
{
    fields_ = {certDigest, oldDigest, QvMarkHex(record.data(), record.size())};
    return Set();
}

u32 P11WriteJournal::Import(const std::string& publicValue, const std::string& oldDigest,
                            const std::vector<u8>& record, const std::string& oldPublicDigest,
                            const std::vector<u8>& publicRecord)
{
    fields_ = {publicValue, oldDigest, QvMarkHex(record.data(), record.size()), "",
               oldPublicDigest, QvMarkHex(publicRecord.data(), publicRecord.size())};
    return Set();
}

u32 P11WriteJournal::ImportPair(const std::string& pairValue)
{
    fields_.at(3) = pairValue.empty() ? "?" : pairValue;
    return Set();
}

void P11WriteJournal::Done()
{
    QvMarkClear(name_);
    done_ = true;
}

// ---- key-pair generations --------------------------------------------------------------------------

namespace {

// A generation's mark is named by the token and by the process that runs
// it: "keygen.<serial>.<owner>".  Two processes never share a mark, and a
// mark is taken back only where its process has ended (or is the caller):
// the work of one still running is its own (the slot lock keeps another
// process out while it generates; a mark it keeps after that is one its own
// clear-up could not finish yet).  A mark of an earlier version has no
// owner part.

std::string KeyGenMarkPrefix(const std::string& serial)
{
    return "keygen." + QvMarkHex(serial.data(), serial.size());
}

// The text: "v3 " and what the generation may take back ('0' the
// container, '1' its records only, '2' the key too), the key specification
// and the stage in one word; the device's write tally when the text was
// written (16 hex digits, "-" unknown) and the other users' news of writes
// to the token then (16 hex digits, "-" unknown); the process that wrote it
// (an owner part), whose own writes since do not count as another
// program's; the pair's public value ("-" not known yet); then the
// container's name.  A mark of version 2 has no news: another user may
// have written since.  A mark of the earliest version reads "MADE SPEC
// NAME": no stage, tally or value.
constexpr char kMarkVersion[] = "v3";
constexpr char kMarkVersionNoNews[] = "v2";

char KeyGenMadeCode(P11KeyGenMade made)
{
    return made == P11KeyGenMade::kContainer ? '0' : made == P11KeyGenMade::kRecords ? '1' : '2';
}

// The device's write tally, false when it cannot be read.
bool ReadWriteTally(u32 slot, QvMarkTallyTag* tally)
{
    u32 length = sizeof *tally;
    return XSlotGetParamEx(slot, kParamExWriteTally, reinterpret_cast<u8*>(tally), &length, 0u) == 0 &&
           length == sizeof *tally;
}

// The other users' news of writes to the token, false when it cannot be read.
bool ReadOthersNews(u32 slot, u64* news)
{
    u32 length = sizeof *news;
    return XSlotGetParamEx(slot, kParamExOthersNews, reinterpret_cast<u8*>(news), &length, 0u) == 0 &&
           length == sizeof *news;
}

struct KeyGenMarkText {
    char made = 0;
    u32 keySpec = 0;
    char stage = 0;  // 0: an earlier version's mark, which shows no stage
    bool tallyKnown = false, newsKnown = false;
    u64 tally = 0, news = 0;
    std::string writer, publicValue, container;

    // Taken at the tally and the news where they stand now, as this process's.
    void TakeTally(u32 slot)
    {
        QvMarkTallyTag now{};
        tallyKnown = ReadWriteTally(slot, &now);
        tally = now.count;
        newsKnown = ReadOthersNews(slot, &news);
        writer = QvMarkOwner();
    }
    // Whether nothing but the mark's writer has written to the token since
    // the mark: no other program of the user (the tally) nor of another
    // user (the news).  Unknown is not quiet.
    bool Quiet(u32 slot) const
    {
        QvMarkTallyTag nowTally;
        u64 nowNews = 0;
        return tallyKnown && newsKnown && ReadWriteTally(slot, &nowTally) &&
               QvMarkTallyOnlyBy(nowTally, tally, writer) && ReadOthersNews(slot, &nowNews) && nowNews == news;
    }
    std::string Text() const
    {
        char tallyText[17] = "-", newsText[17] = "-";
        if (tallyKnown) snprintf(tallyText, sizeof tallyText, "%016llx", static_cast<unsigned long long>(tally));
        if (newsKnown) snprintf(newsText, sizeof newsText, "%016llx", static_cast<unsigned long long>(news));
        return std::string(kMarkVersion) + " " + made + std::to_string(keySpec) + stage + " " + tallyText + " " +
               newsText + " " + (writer.empty() ? "-" : writer) + " " + (publicValue.empty() ? "-" : publicValue) +
               " " + container;
    }
};

// A count of 16 hex digits ("-": unknown).  False for anything else.
bool ParseCount(const std::string& word, bool* known, u64* value)
{
    *known = false;
    if (word == "-") return true;
    if (word.size() != 16 || word.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    *value = strtoull(word.c_str(), nullptr, 16);
    *known = true;
    return true;
}

// The next word of text from *at (to the next blank), *at past its blank.
bool NextWord(const std::string& text, size_t* at, std::string* word)
{
    const size_t blank = text.find(' ', *at);
    if (blank == std::string::npos || blank == *at) return false;
    *word = text.substr(*at, blank - *at);
    *at = blank + 1;
    return true;
}

bool ParseKeyGenMark(const std::string& text, KeyGenMarkText* m)
{
    size_t at = 0;
    std::string first, what, tally, news = "-";
    if (!NextWord(text, &at, &first)) return false;
    const bool withNews = first == kMarkVersion;
    if (withNews || first == kMarkVersionNoNews) {
        if (!NextWord(text, &at, &what) || !NextWord(text, &at, &tally) || (withNews && !NextWord(text, &at, &news)) ||
            !NextWord(text, &at, &m->writer) || !NextWord(text, &at, &m->publicValue) || what.size() != 3 ||
            !ParseCount(tally, &m->tallyKnown, &m->tally) || !ParseCount(news, &m->newsKnown, &m->news))
            return false;
        m->stage = what[2];
        if (m->writer == "-") m->writer.clear();
        if (m->publicValue == "-") m->publicValue.clear();
    } else {
        // "MADE SPEC NAME"
        if (first.size() != 1 || !NextWord(text, &at, &tally) || tally.size() != 1) return false;
        what = first + tally;
    }
    m->made = what[0];
    m->keySpec = static_cast<u32>(what[1] - '0');
    m->container = text.substr(at);
    return (m->made == '0' || m->made == '1' || m->made == '2') && (m->keySpec == 1 || m->keySpec == 2) &&
           !m->container.empty();
}

// A stored key record cut short between its making and its writing holds
// no class of its kind (the card made it of zeros).  Unknown: it cannot be
// read now (no login), or the read failed on this side, on the way or at
// the card (a token removed, a timeout, a refusal, an answer out of order):
// only what the record itself holds may have it deleted.
enum class RecordState { kNone, kWhole, kTorn, kUnknown };
RecordState StoredRecordState(u32 app, u32 id, u32 kind)
{
    P11Wiped stored;
    if (ReadStored(app, id, &stored) != 0) return RecordState::kUnknown;
    // Records keep the class in four bytes, as they keep every number.
    const u8* v = nullptr;
    u32 n = 0, cls = 0;
    if (!P11RecordFind(stored.data(), stored.size(), CKA_CLASS, &v, &n) || n != 4) return RecordState::kTorn;
    memcpy(&cls, v, 4);
    return cls == (kind == kTypePub ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY) ? RecordState::kWhole : RecordState::kTorn;
}

// Whether the key in the generation's half is the one it made.  Once the
// mark holds the pair's public value, only that value says so.  Before,
// while the generation was in flight or just done, the key is its own when
// nothing else has written to the token since the mark (the tally where the
// mark left it); otherwise, as before the generation was sent, it is not.
// False with *rc set when the key could not be read.
bool OwnKey(u32 cnt, const KeyGenMarkText& m, bool quiet, u32* rc)
{
    *rc = 0;
    if (m.stage == static_cast<char>(P11KeyGenStage::kRecording)) {
        P11KeyRecord key;
        if ((*rc = XSlotCntReadPubKey2(cnt, m.keySpec, static_cast<BlkAsymKeyTag*>(&key))) != 0) return false;
        return P11IsPublicValueOf(key, m.publicValue);
    }
    return quiet && (m.stage == static_cast<char>(P11KeyGenStage::kGenerating) ||
                     m.stage == static_cast<char>(P11KeyGenStage::kGenerated));
}

// Clears up after the generation the mark of that name names.  True when
// nothing of it is left to do (the mark may go); false when something could
// not be read or deleted now, and a later use of the token tries again.
bool KeyGenTakeBack(u32 slot, u32 app, const std::string& name, const std::string& text)
{
    KeyGenMarkText m;
    if (!ParseKeyGenMark(text, &m)) return true;
    u32 cnt = 0;
    // No container of that name (CKR_DEVICE_ERROR): nothing of it is left.
    if (u32 rc = P11FindContainerNamed(app, m.container, &cnt)) return rc == CKR_DEVICE_ERROR;
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    u32 ids[3] = {};
    if (XSlotCntGetInfo(cnt, &info) != 0 || XSlotObjectGetKeyPairId(cnt, m.keySpec, &ids[0], &ids[1], &ids[2]) != 0)
        return false;
    const BlkSlotCntHalfTag& half = Half(info, m.keySpec);
    const bool keyThere = (half.flags & kCntHalfKeyPresent) != 0;
    // Nothing but the mark's writer has written to the token since the
    // mark: whatever is new on it came of the command the generation had in
    // flight.  An earlier version's mark shows no tally or no news: anything
    // may have.
    const bool quiet = m.Quiet(slot);
    u32 rc = 0;
    const bool ownKey = keyThere && OwnKey(cnt, m, quiet, &rc);
    if (rc) return false;
    const struct {
        u32 length, id, kind;
    } records[] = {{half.pubObjLen, ids[0], kTypePub}, {half.priObjLen, ids[1], kTypePriv}};
    RecordState states[2];
    for (size_t i = 0; i < 2; ++i) {
        const auto& r = records[i];
        // A record without the key it describes is never whole.
        states[i] = !r.length ? RecordState::kNone
                    : keyThere ? StoredRecordState(app, r.id, r.kind)
                               : RecordState::kTorn;
        // Looked at again by a caller that may read it.
        if (states[i] == RecordState::kUnknown) return false;
    }
    // A key with both its records written: the generation finished on the
    // card, or another program's generation did.
    if (keyThere && states[0] == RecordState::kWhole && states[1] == RecordState::kWhole) return true;
    // This clear-up's own writes must not read as another program's to the
    // next one, should a kill cut this one short too: the mark takes the
    // tally as it stands, as this process's.  (One that could not be
    // rewritten leaves the next clear-up the more careful.)
    if (quiet) {
        m.TakeTally(slot);
        QvMarkSet(name, m.Text());
    }
    // Anything less would list half a pair (or a pair under another id than
    // the one the client gave): the records go.  The key goes too where it
    // is the generation's own and took no other's place; one that replaced
    // another stays and shows with the attributes read from it, and so does
    // one the mark cannot show to be its own.
    for (size_t i = 0; i < 2; ++i)
        if (states[i] != RecordState::kNone && XSlotObjectDelete(app, records[i].id) != 0) return false;
    if (ownKey && m.made != '1' && XSlotCntDelete(cnt, m.keySpec | kCntDeleteKeyPair) != 0) return false;
    // The container it made, left empty: its own where it held its key or
    // where nothing has written since (a container of that name made after
    // the kill, or the generation's taken over by another program, moves
    // the tally).
    return m.made != '0' || !(ownKey || quiet) || DropEmptyContainer(app, cnt) == 0;
}

// What the generations of this user cut short on the token left, for every
// one whose process has ended (or is this one).
void KeyGenRecover(u32 slot, const std::string& serial, u32 app)
{
    const std::string prefix = KeyGenMarkPrefix(serial);
    std::string self;
    for (const std::string& name : QvMarkList(prefix)) {
        // Another token's serial may begin with this one's.
        if (name.size() > prefix.size() && name[prefix.size()] != '.') continue;
        const std::string owner = name.size() > prefix.size() ? name.substr(prefix.size() + 1) : std::string();
        if (!owner.empty()) {
            if (self.empty()) self = QvMarkOwner();
            if (owner != self && QvMarkOwnerRuns(owner)) continue;
        }
        std::string text;
        if (QvMarkGet(name, &text) && !KeyGenTakeBack(slot, app, name, text)) continue;
        QvMarkClear(name);
    }
}

}  // namespace

u32 P11KeyGenMarkSet(u32 slot, const P11KeyGenMark& mark)
{
    KeyGenMarkText m;
    m.made = KeyGenMadeCode(mark.made);
    m.keySpec = mark.keySpec;
    m.stage = static_cast<char>(mark.stage);
    m.TakeTally(slot);
    m.publicValue = mark.publicValue;
    m.container = mark.container;
    const std::string name = KeyGenMarkPrefix(mark.serial) + "." + QvMarkOwner();
    if (!m.tallyKnown || !m.newsKnown) {
        // The token gone since this process marked last (a command's
        // answer lost): the counts as they stood then still tell, since
        // what this process wrote since counts as its own.
        std::string text;
        KeyGenMarkText before;
        if (QvMarkGet(name, &text) && ParseKeyGenMark(text, &before) && before.writer == m.writer) {
            if (!m.tallyKnown && before.tallyKnown) {
                m.tallyKnown = true;
                m.tally = before.tally;
            }
            if (!m.newsKnown && before.newsKnown) {
                m.newsKnown = true;
                m.news = before.news;
            }
        }
    }
    return QvMarkSet(name, m.Text());
}

void P11KeyGenMarkKey(P11KeyGenMark* mark, const BlkAsymKeyTag& key)
{
    mark->publicValue = P11PublicValueOf(key);
    mark->stage = P11KeyGenStage::kRecording;
}

void P11KeyGenMarkClear(const std::string& serial) { QvMarkClear(KeyGenMarkPrefix(serial) + "." + QvMarkOwner()); }

void P11KeyGenRecover(u32 slot, const std::string& serial, u32 app) { KeyGenRecover(slot, serial, app); }

void P11KeyGenUnfinished(u32 slot, const std::string& serial, u32 app)
{
    if (TokenGone(slot)) QvMarkLeave(KeyGenMarkPrefix(serial) + "." + QvMarkOwner());
    else KeyGenRecover(slot, serial, app);
}

// ---- recovery ---------------------------------------------------------------------------------------

void P11RecoverCutShort(const TokenCtx& t)
{
    KeyGenRecover(t.slot, t.serial, t.app);
    WriteRecover(t);
}
