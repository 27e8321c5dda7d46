// A scripted token behind the stand-in driver, for the tests of the UI
// functions and the model hooks: PINs with retry counters, a label, a
// container list and what the Slot layer asked of it.  The card form of a
// PIN is "E:" followed by the PIN, so a test sees that every PIN reached
// the token encoded.
#pragma once
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../support/fake_token_driver.h"
#include "slot/QvDevPolicy.h"
#include "slot/SlotKeys.h"
#include "slot/SlotTokenInfo.h"
#include "slot/ui/QvUiRecords.h"

namespace scripted {

// The low four bits take the tries left, so 0xE06163C2 means two more. Counters above 15 would
// spill into the rest of the code.
constexpr u32 kWrongPinBase = 0xE06163C0;

// Operations receive the id as 16 bits, so a container given a larger id can be listed but not
// found or deleted.
struct Container {
    u32 id;
    bool cert;
};

struct Token {
    std::string pin = "123456";
    std::string soPin = "12345678";
    u32 maxTries = 3;
    // The counters stand apart from maxTries; a test that changes the maximum must set them too,
    // or they follow only after a correct PIN.
    u32 remaining = 3;
    u32 soRemaining = 3;
    std::string label = "Alice";
    std::string serial = "SN0001";
    u32 flags = kTokenFlagInitialized;
    u32 verifyMethod = 0;
    u32 tokenType = QV_TOKEN_TYPE_GM;
    u32 containerLimit = 0xFFFFFFFF;
    // When nonzero, GetTokenInfo returns this and leaves the caller's record untouched.
    u32 tokenInfoResult = 0;
    std::vector<Container> containers;
    // Fingerprint tokens: enrolled fingers and the answers of FpVerify.
    u32 fingers = 0;
    // Used up in order, one for each FpVerify call, with fpVerifies as the index.
    std::vector<u32> fpAnswers;
    // What the Slot layer did.
    std::vector<std::string> verified;  // card-form values, in order
    std::vector<u32> deleted;
    std::vector<u32> uiRequests;
    std::vector<u32> events;
    std::string changedLabel;
    u32 labelChanges = 0;
    u32 cacheClears = 0;
    u32 unblocks = 0;
    u32 fpVerifies = 0;
};

struct State {
    // Guards the map and the defaults. It is not recursive, so code that holds it must not call
    // another operation that locks.
    std::mutex lock;
    std::map<u32, Token> tokens;  // by slot id; created on first use
    // Copied when a slot is first touched; changing it afterwards does not alter tokens that
    // already exist.
    Token defaults;
};

inline State& St()
{
    static State s;
    return s;
}

inline Token& Tok(u32 slot)
{
    // The caller must hold the lock. Map entries do not move when others are added, so the
    // reference stays good until Install clears the map.
    auto it = St().tokens.find(slot);
    if (it == St().tokens.end()) it = St().tokens.emplace(slot, St().defaults).first;
    return it->second;
}

inline std::string Str(const u8* p, u32 n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Opens as the stand-in does, and leaves the device policy a real driver
// leaves: PINs entered on the host.
inline u32 Open(u32 slot, BlkTokenHeaderTag* header, BlkTokenDevInfoTag* info)
{
    if (u32 rc = faketoken::Open(slot, header, info)) return rc;
    BlkDevPolicyTag policy;
    memset(&policy, 0, sizeof policy);
    return QvDevSetAttr(slot, QV_ATTR_POLICY, &policy, sizeof policy);
}

inline u32 GetTokenInfo(u32 slot, BlkTokenInfoTag* info)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    if (t.tokenInfoResult) return t.tokenInfoResult;
    // Label and serial are cut at 32 bytes and get no terminator here, so readers must go by the
    // length fields.
    memcpy(info->label, t.label.data(), t.label.size() < 32 ? t.label.size() : 32);
    info->labelLen = static_cast<u32>(t.label.size() < 32 ? t.label.size() : 32);
    memcpy(info->serial, t.serial.data(), t.serial.size() < 32 ? t.serial.size() : 32);
    info->serialLen = static_cast<u32>(t.serial.size() < 32 ? t.serial.size() : 32);
    info->flags = t.flags;
    info->verifyMethod = t.verifyMethod;
    info->tokenType = t.tokenType;
    info->driverWord = t.containerLimit;
    info->userPinRemaining = t.remaining;
    return 0;
}

inline u32 UiGetContext(u32 slot, u8, u32 request, BlkUiContextTag* ctx)
{
    std::lock_guard<std::mutex> g(St().lock);
    Tok(slot).uiRequests.push_back(request);
    memset(ctx, 0, sizeof *ctx);
    ctx->slotId = slot;
    ctx->dialogMode = 0;
    ctx->waitFlag = 1;
    const std::string text = "Token " + Tok(slot).serial;
    memcpy(ctx->text, text.data(), text.size());
    ctx->textLength = static_cast<u16>(text.size());
    ctx->userPinMin = 4;
    ctx->userPinMax = 16;
    ctx->soPinMin = 4;
    ctx->soPinMax = 16;
    ctx->labelMin = 1;
    ctx->labelMax = 32;
    return 0;
}

inline u32 EncodePin(u32, u32* type, const u8* pin, u32 len, u8* out, u32* outLen)
{
    // Types 17 and 18 become 1 and 2, and the value passes unchanged. Without this case an encoded
    // PIN would be prefixed twice and no longer match. A plain "123456" leaves as "E:123456", 8
    // bytes.
    if (*type == 17 || *type == 18) {  // already in the card's form
        *type -= 16;
        if (len > *outLen) return 0xE0600005;
        memcpy(out, pin, len);
        *outLen = len;
        return 0;
    }
    if (len + 2 > *outLen) return 0xE0600005;
    memcpy(out, "E:", 2);
    memcpy(out + 2, pin, len);
    *outLen = len + 2;
    return 0;
}

// The card's answer to a PIN: 0, or 63Cx with x tries left.
inline u32 Check(const std::string& want, const std::string& got, u32 maxTries, u32* remaining)
{
    // Once the counter is at 0 even the right PIN is refused; for the user PIN, UnblockPin sets it
    // back.
    if (*remaining == 0) return kWrongPinBase;
    if (got == "E:" + want) {
        *remaining = maxTries;
        return 0;
    }
    // With three tries the first wrong PIN answers 0xE06163C2, the third 0xE06163C0.
    --*remaining;
    return kWrongPinBase | *remaining;
}

inline u32 VerifyPin(u32 slot, u8, u32 type, const u8* value, u32 len)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    // Recorded before the check, so wrong PINs appear in the list as well. Type 2 is checked
    // against soPin, other types against pin.
    t.verified.push_back(Str(value, len));
    return type == 2 ? Check(t.soPin, Str(value, len), t.maxTries, &t.soRemaining)
                     : Check(t.pin, Str(value, len), t.maxTries, &t.remaining);
}

inline u32 ChangePin(u32 slot, u8, u32 type, const u8* oldValue, u32 oldLen, const u8* newValue, u32 newLen)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    std::string& pin = type == 2 ? t.soPin : t.pin;
    u32& remaining = type == 2 ? t.soRemaining : t.remaining;
    // A wrong old PIN costs a try just as in VerifyPin, and the stored PIN stays as it was.
    if (u32 rc = Check(pin, Str(oldValue, oldLen), t.maxTries, &remaining)) return rc;
    const std::string next = Str(newValue, newLen);
    if (next.compare(0, 2, "E:") != 0) return 0xE0603004;  // only card-form PINs reach the card
    pin = next.substr(2);
    return 0;
}

inline u32 UnblockPin(u32 slot, u8, const u8* so, u32 soLen, const u8* user, u32 userLen)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    // Counts attempts, including those refused for a wrong soPin, which also use up soRemaining.
    ++t.unblocks;
    if (u32 rc = Check(t.soPin, Str(so, soLen), t.maxTries, &t.soRemaining)) return rc;
    const std::string next = Str(user, userLen);
    if (next.compare(0, 2, "E:") != 0) return 0xE0603004;
    t.pin = next.substr(2);
    t.remaining = t.maxTries;
    return 0;
}

inline u32 GetPinInfo(u32 slot, u8, u32 type, u32* maxTries, u32* remaining, u32* isDefault)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    // Each output may be null, so a caller can ask for a single value.
    if (maxTries) *maxTries = t.maxTries;
    if (remaining) *remaining = type == 2 ? t.soRemaining : t.remaining;
    if (isDefault) *isDefault = 0;
    return 0;
}

inline u32 ChangeLabel(u32 slot, const char* label, u32 len)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    ++t.labelChanges;
    t.changedLabel.assign(label, len);
    // The new label also becomes the current one, so the next GetTokenInfo reports it.
    t.label = t.changedLabel;
    return 0;
}

inline u32 SetEvent(u32 slot, u32 bits)
{
    std::lock_guard<std::mutex> g(St().lock);
    Tok(slot).events.push_back(bits);
    return 0;
}

inline u32 CachePinGet(u32, u8, u32, u32, BlkCachedPinTag* out)
{
    memset(out, 0, sizeof *out);
    // No PIN is ever found in this cache, so callers get a zeroed record and an error, whatever
    // was verified before.
    return 0xE060300D;
}

inline u32 CachePinClr(u32 slot, u8, u32)
{
    std::lock_guard<std::mutex> g(St().lock);
    ++Tok(slot).cacheClears;
    return 0;
}

inline u32 CntList(u32 slot, u8, u32* list, u32* count)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    // On entry count is the capacity. If it is too small, nothing is written and count keeps its
    // value.
    if (*count < t.containers.size()) return 0xE0600005;
    for (size_t i = 0; i < t.containers.size(); ++i) list[i] = t.containers[i].id;
    *count = static_cast<u32>(t.containers.size());
    return 0;
}

inline u32 CntGetInfo(u32 slot, u8, u16 cnt, u8* record)
{
    std::lock_guard<std::mutex> g(St().lock);
    for (const Container& c : Tok(slot).containers) {
        if (c.id != cnt) continue;
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        // Just the sign half is filled; the rest of the record stays zero, so the other half looks
        // empty.
        info.sign.flags = kCntHalfKeyPresent | (c.cert ? kCntHalfCertPresent : 0);
        memcpy(record, &info, sizeof info);
        return 0;
    }
    return 0xE0603104;
}

inline u32 CntDelete(u32 slot, u8, u16 cnt, u32 what)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    // Accepts no selector but 0x33, and then drops the container as a whole.
    if (what != 0x33) return 0xE0603004;
    for (size_t i = 0; i < t.containers.size(); ++i) {
        if (t.containers[i].id != cnt) continue;
        t.deleted.push_back(cnt);
        t.containers.erase(t.containers.begin() + static_cast<long>(i));
        return 0;
    }
    return 0xE0603104;
}

inline u32 FpEnum(u32 slot, u8, u32, u8* ids, u32* count)
{
    std::lock_guard<std::mutex> g(St().lock);
    const u32 n = Tok(slot).fingers;
    // Ids run from 1. The total is reported even if it exceeds the capacity: three fingers with
    // room for two give ids 1, 2 and a count of 3.
    for (u32 i = 0; i < n && i < *count; ++i) ids[i] = static_cast<u8>(i + 1);
    *count = n;
    return 0;
}

inline u32 FpVerify(u32 slot, u8, u32, u32, u8* value, u32* length)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    const u32 i = t.fpVerifies++;
    // Beyond the script each call fails with 63CF, a mismatch with 15 tries left, so an empty
    // script means no finger matches.
    const u32 rc = i < t.fpAnswers.size() ? t.fpAnswers[i] : 0xE06163CF;
    if (rc == 0 && length) *length = 0;
    (void)value;
    return rc;
}

// Installs the script into a stand-in driver before its token is attached.
inline void Install(faketoken::Driver& drv)
{
    {
        std::lock_guard<std::mutex> g(St().lock);
        // Clearing drops what an earlier test left behind, so a test must script its tokens after
        // this call.
        St().tokens.clear();
        St().defaults = Token();
    }
    drv.ops.Open = Open;
    drv.ops.GetTokenInfo = GetTokenInfo;
    drv.ops.UiGetContext = UiGetContext;
    drv.ops.EncodePin = EncodePin;
    drv.ops.VerifyPin = VerifyPin;
    drv.ops.ChangePin = ChangePin;
    drv.ops.UnblockPin = UnblockPin;
    drv.ops.GetPinInfo = GetPinInfo;
    drv.ops.ChangeLabel = ChangeLabel;
    drv.ops.SetEvent = SetEvent;
    drv.ops.CachePinGet = CachePinGet;
    drv.ops.CachePinClr = CachePinClr;
    drv.ops.CntList = CntList;
    drv.ops.CntGetInfo = CntGetInfo;
    drv.ops.CntDelete = CntDelete;
    drv.ops.FpEnum = FpEnum;
    drv.ops.FpVerify = FpVerify;
}

// Reads or changes a slot's token under the script's lock.
template <typename F>
auto With(u32 slot, F f) -> decltype(f(Tok(slot)))
{
    // f runs with the lock held, so it must not call With or a locking operation. It should return
    // values, since a reference would be used after the lock is released.
    std::lock_guard<std::mutex> g(St().lock);
    return f(Tok(slot));
}

}  // namespace scripted
