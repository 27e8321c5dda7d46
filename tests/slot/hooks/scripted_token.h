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

#include "tests/support/fake_token_driver.h"
#include "slot/QvDevPolicy.h"
#include "slot/SlotKeys.h"
#include "slot/SlotTokenInfo.h"
#include "slot/ui/QvUiRecords.h"

namespace scripted {

// The low four bits are left free for the tries left, which Check ORs in, so maxTries must stay at
// 15 or below. With 2 tries left the answer is 0xE06163C2.
constexpr u32 kWrongPinBase = 0xE06163C0;

// Setting cert without signCert gives a container whose CntGetInfo reports a signature certificate
// while CntReadCert answers 0xE0616A88 for it.
struct Container {
    u32 id;
    bool cert;                     // the signature half holds a certificate (no bytes)
    std::string name = "";
    std::vector<u8> signCert = {};  // certificate bytes of each half
    std::vector<u8> exchCert = {};
    bool signKey = true;           // the signature half holds a key pair
};

// Holds both sides of a test: the fields it sets beforehand to script the answers, and the records
// and counters it reads afterwards. A slot's token begins as a copy of State::defaults.
struct Token {
    // Kept without the "E:" prefix, which Check adds when it compares. ChangePin and UnblockPin
    // strip it again before storing.
    std::string pin = "123456";
    std::string soPin = "12345678";
    u32 maxTries = 3;
    u32 remaining = 3;
    u32 soRemaining = 3;
    std::string label = "Alice";
    std::string serial = "SN0001";
    u32 flags = kTokenFlagInitialized;
    u32 verifyMethod = 0;
    u32 tokenType = QV_TOKEN_TYPE_GM;
    u32 containerLimit = 0xFFFFFFFF;
    // Any value but 0 makes GetTokenInfo return it at once, with the caller's record untouched.
    u32 tokenInfoResult = 0;
    std::vector<Container> containers;
    // Fingerprint tokens: enrolled fingers and the answers of FpVerify.
    u32 fingers = 0;
    // Used up in order, one per FpVerify call, with fpVerifies as the index. Once the list has run
    // out, each further call answers 0xE06163CF.
    std::vector<u32> fpAnswers;
    // PIN cache: the driver's GetParamEx word and GetDrvParam value that
    // allow caching, and the cached record of the user PIN.
    u32 isDefault = 0;
    u32 cacheOn = 0;
    u32 drvCacheable = 0;
    BlkCachedPinTag cached{};
    std::vector<std::string> devAuths;  // card-form values
    std::vector<std::pair<u32, u32>> certDeletes;  // container, selector
    // Device key: its algorithm word and the card's version, the session
    // keys imported (key, driver word), the operations run on them and the
    // change commands' data.  The stand-in cipher: each byte XORed with the
    // key (operation 0); the MAC: the XOR of all blocks and the IV, under the
    // key (operation 4).
    u32 devAuthAlg = 1024u << 8;
    u32 hwVersion = 0x00020000;
    // A key id is the position in this list plus one. SKeyDestroy leaves the entry in place, so
    // ids stay stable and a test can still inspect destroyed keys.
    std::vector<std::pair<std::string, u32>> sessionKeys;
    // Grows in step with operationInputs, one entry in each per SKeyOperationInit. Update and
    // Final work on the last entry, so one operation at a time is modelled for each slot.
    std::vector<BlkSymmParamTag> operations;
    std::vector<std::string> operationInputs;
    std::string devKeyChange;
    // Imports minus destroys: 0 at the end of a test means that as many keys were destroyed as
    // imported.
    u32 liveKeys = 0;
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

// The lock guards both the map and the defaults. A change to defaults reaches only slots not used
// yet, because Tok copies them at a slot's first use.
struct State {
    std::mutex lock;
    std::map<u32, Token> tokens;  // by slot id; created on first use
    Token defaults;
};

// A static inside an inline function is one object for the whole program, so every source file
// that includes this header shares the same script.
inline State& St()
{
    static State s;
    return s;
}

// The caller must already hold St().lock, since this function doesn't take it. The reference stays
// valid while other slots are added, as std::map doesn't move its elements, but not past the clear
// in Install.
inline Token& Tok(u32 slot)
{
    auto it = St().tokens.find(slot);
    if (it == St().tokens.end()) it = St().tokens.emplace(slot, St().defaults).first;
    return it->second;
}

inline std::string Str(const u8* p, u32 n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Opens as the stand-in does, and leaves the device policy a real driver
// leaves: PINs entered on the host.
inline u32 Open(u32 slot, BlkTokenHeaderTag* header, BlkTokenDevInfoTag* info)
{
    // A failed open is passed on unchanged, and no policy is set for the slot.
    if (u32 rc = faketoken::Open(slot, header, info)) return rc;
    BlkDevPolicyTag policy;
    memset(&policy, 0, sizeof policy);
    return QvDevSetAttr(slot, QV_ATTR_POLICY, &policy, sizeof policy);
}

// Fills only the fields assigned below, and the others keep what the caller had in them. The
// values are read afresh on each call, so a wrong PIN or a new label shows in the next one.
inline u32 GetTokenInfo(u32 slot, BlkTokenInfoTag* info)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    if (t.tokenInfoResult) return t.tokenInfoResult;
    // Label and serial are cut at 32 bytes and get no terminator, so the reader must go by the
    // length. A label of 40 characters yields 32 bytes and labelLen 32.
    memcpy(info->label, t.label.data(), t.label.size() < 32 ? t.label.size() : 32);
    info->labelLen = static_cast<u32>(t.label.size() < 32 ? t.label.size() : 32);
    memcpy(info->serial, t.serial.data(), t.serial.size() < 32 ? t.serial.size() : 32);
    info->serialLen = static_cast<u32>(t.serial.size() < 32 ? t.serial.size() : 32);
    info->flags = t.flags;
    info->verifyMethod = t.verifyMethod;
    info->tokenType = t.tokenType;
    info->driverWord = t.containerLimit;
    info->userPinRemaining = t.remaining;
    info->devAuthAlg = t.devAuthAlg;
    info->hwVersion = t.hwVersion;
    return 0;
}

inline u32 UiGetContext(u32 slot, u8, u32 request, BlkUiContextTag* ctx)
{
    std::lock_guard<std::mutex> g(St().lock);
    // Recorded before the answer is built, so a test can check which requests came and in what
    // order.
    Tok(slot).uiRequests.push_back(request);
    memset(ctx, 0, sizeof *ctx);
    ctx->slotId = slot;
    ctx->dialogMode = 0;
    ctx->waitFlag = 1;
    const std::string text = "Token " + Tok(slot).serial;
    memcpy(ctx->text, text.data(), text.size());
    // Counts the characters without a terminator: the default serial gives "Token SN0001", length
    // 12.
    ctx->textLength = static_cast<u16>(text.size());
    ctx->userPinMin = 4;
    ctx->userPinMax = 16;
    ctx->soPinMin = 4;
    ctx->soPinMax = 16;
    ctx->labelMin = 1;
    ctx->labelMax = 32;
    return 0;
}

// Touches no token state and so takes no lock. outLen is the buffer's capacity on entry and the
// encoded length on return: "123456" needs room for 8 bytes and becomes "E:123456".
inline u32 EncodePin(u32, u32* type, const u8* pin, u32 len, u8* out, u32* outLen)
{
    // The type is brought back to the plain one, 17 to 1 and 18 to 2, because VerifyPin and
    // ChangePin recognise the SO PIN only as type 2. No second prefix is added, which Check would
    // take for a wrong PIN.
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
    // A blocked PIN is refused even when it is right. Returning here also keeps the unsigned
    // counter from wrapping below 0.
    if (*remaining == 0) return kWrongPinBase;
    if (got == "E:" + want) {
        *remaining = maxTries;
        return 0;
    }
    // Counted down before the answer is formed: with 3 tries left, a wrong PIN leaves 2 and
    // answers 0xE06163C2.
    --*remaining;
    return kWrongPinBase | *remaining;
}

inline u32 VerifyPin(u32 slot, u8, u32 type, const u8* value, u32 len)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    // Stored before the check, so refused PINs, and those sent to a blocked token, are in the list
    // too.
    t.verified.push_back(Str(value, len));
    return type == 2 ? Check(t.soPin, Str(value, len), t.maxTries, &t.soRemaining)
                     : Check(t.pin, Str(value, len), t.maxTries, &t.remaining);
}

inline u32 ChangePin(u32 slot, u8, u32 type, const u8* oldValue, u32 oldLen, const u8* newValue, u32 newLen)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    // References, so that the check and the assignment below act on the chosen PIN and its own
    // counter. Type 2 is the SO PIN and any other type the user PIN.
    std::string& pin = type == 2 ? t.soPin : t.pin;
    u32& remaining = type == 2 ? t.soRemaining : t.remaining;
    // The old PIN goes through the same counter as a verification: a wrong one costs a try, a
    // right one refills the counter.
    if (u32 rc = Check(pin, Str(oldValue, oldLen), t.maxTries, &remaining)) return rc;
    const std::string next = Str(newValue, newLen);
    // A value shorter than two characters also fails this comparison, so substr(2) below can't
    // throw. The stored PIN is unchanged on this path.
    if (next.compare(0, 2, "E:") != 0) return 0xE0603004;  // only card-form PINs reach the card
    pin = next.substr(2);
    return 0;
}

inline u32 UnblockPin(u32 slot, u8, const u8* so, u32 soLen, const u8* user, u32 userLen)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    // Counts attempts, including those refused below.
    ++t.unblocks;
    // A wrong SO PIN uses up SO tries and leaves the user PIN and its counter alone. The user PIN
    // is replaced and its counter refilled only once both checks have passed.
    if (u32 rc = Check(t.soPin, Str(so, soLen), t.maxTries, &t.soRemaining)) return rc;
    const std::string next = Str(user, userLen);
    if (next.compare(0, 2, "E:") != 0) return 0xE0603004;
    t.pin = next.substr(2);
    t.remaining = t.maxTries;
    return 0;
}

// Each output may be null. Asking costs no try, and isDefault can be set only for type 1.
inline u32 GetPinInfo(u32 slot, u8, u32 type, u32* maxTries, u32* remaining, u32* isDefault)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    if (maxTries) *maxTries = t.maxTries;
    if (remaining) *remaining = type == 2 ? t.soRemaining : t.remaining;
    if (isDefault) *isDefault = type == 1 ? t.isDefault : 0;
    return 0;
}

inline u32 ChangeLabel(u32 slot, const char* label, u32 len)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    ++t.labelChanges;
    // Taken by length, so the label needs no terminator. changedLabel keeps what was asked for,
    // while label feeds later GetTokenInfo calls.
    t.changedLabel.assign(label, len);
    t.label = t.changedLabel;
    return 0;
}

inline u32 SetEvent(u32 slot, u32 bits)
{
    std::lock_guard<std::mutex> g(St().lock);
    Tok(slot).events.push_back(bits);
    return 0;
}

inline u32 CachePinGet(u32 slot, u8, u32 type, u32, BlkCachedPinTag* out)
{
    std::lock_guard<std::mutex> g(St().lock);
    *out = type == 1 ? Tok(slot).cached : BlkCachedPinTag{};
    u32 length = 0;
    // The first four bytes of the record's data are its length, and 0 there means nothing is
    // cached. The record is copied out in either case.
    memcpy(&length, out->data, 4);
    return length ? 0 : 0xE060300D;
}

inline u32 CachePinSet(u32 slot, u8, u32 type, const BlkCachedPinTag* in)
{
    std::lock_guard<std::mutex> g(St().lock);
    // Other types are accepted but dropped, so a later CachePinGet for them still answers
    // 0xE060300D.
    if (type == 1) Tok(slot).cached = *in;
    return 0;
}

inline u32 CachePinClr(u32 slot, u8, u32 type)
{
    std::lock_guard<std::mutex> g(St().lock);
    // Counts clears of every type, although only type 1 wipes the record.
    ++Tok(slot).cacheClears;
    if (type == 1) Tok(slot).cached = BlkCachedPinTag{};
    return 0;
}

inline u32 GetParamEx(u32 slot, u8* record)
{
    std::lock_guard<std::mutex> g(St().lock);
    memset(record, 0, QV_TOKEN_PARAMEX_SIZE);
    // The caching word sits at byte 28 of the record. The rest stays zero, and the caller must
    // supply QV_TOKEN_PARAMEX_SIZE bytes.
    memcpy(record + 28, &Tok(slot).cacheOn, 4);
    return 0;
}

inline u32 GetDrvParam(u32 slot, u32 id, u8* data, u32 length)
{
    std::lock_guard<std::mutex> g(St().lock);
    if (id != 9 || length != 4) return 0xE0603004;
    memcpy(data, &Tok(slot).drvCacheable, 4);
    return 0;
}

inline u32 DevAuth(u32 slot, const u8* value, u32 len)
{
    std::lock_guard<std::mutex> g(St().lock);
    Tok(slot).devAuths.push_back(Str(value, len));
    // There is no retry counter here: a wrong value gets the same answer however often it is sent.
    return Str(value, len) == "E:auth" ? 0 : 0xE0616300;
}

// Compares names exactly, case included. If two containers share a name, the first in the list
// wins.
inline u32 CntFind(u32 slot, u8, const char* name, u32* cnt)
{
    std::lock_guard<std::mutex> g(St().lock);
    for (const Container& c : Tok(slot).containers)
        if (c.name == name) {
            *cnt = c.id;
            return 0;
        }
    return 0xE0603104;
}

inline u32 CntReadCert(u32 slot, u8, u16 cnt, u32 spec, u8* cert, u32* length)
{
    std::lock_guard<std::mutex> g(St().lock);
    for (const Container& c : Tok(slot).containers) {
        if (c.id != cnt) continue;
        const std::vector<u8>& der = spec == 2 ? c.signCert : c.exchCert;
        // Comes before the size query, so a missing certificate is reported as an error and not as
        // length 0.
        if (der.empty()) return 0xE0616A88;
        // A null buffer asks for the size only. The caller then comes back with a buffer of at
        // least that length.
        if (!cert) {
            *length = static_cast<u32>(der.size());
            return 0;
        }
        if (*length < der.size()) return 0xE0600005;
        memcpy(cert, der.data(), der.size());
        *length = static_cast<u32>(der.size());
        return 0;
    }
    return 0xE0603104;
}

inline u32 CntList(u32 slot, u8, u32* list, u32* count)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    // count is the capacity of list on entry. If it is too small, nothing is written and count
    // keeps its value.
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
        // The key and certificate bits are independent, and either the bare cert flag or real
        // bytes set the certificate bit. The exchange half below never reports a key.
        info.sign.flags = (c.signKey ? kCntHalfKeyPresent : 0) | (c.cert || !c.signCert.empty() ? kCntHalfCertPresent : 0);
        info.exchange.flags = c.exchCert.empty() ? 0 : kCntHalfCertPresent;
        memcpy(record, &info, sizeof info);
        return 0;
    }
    return 0xE0603104;
}

inline u32 CntDelete(u32 slot, u8, u16 cnt, u32 what)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    // 0x32 removes the signature certificate, 0x31 the exchange certificate and 0x33 the whole
    // container. Anything else is refused before the container is looked up.
    if (what != 0x31 && what != 0x32 && what != 0x33) return 0xE0603004;
    for (size_t i = 0; i < t.containers.size(); ++i) {
        if (t.containers[i].id != cnt) continue;
        if (what != 0x33) {  // one half's certificate
            // Noted even if that half held no certificate, since the record shows what was asked.
            t.certDeletes.emplace_back(cnt, what);
            Container& c = t.containers[i];
            if (what == 0x32) {
                c.cert = false;
                c.signCert.clear();
            } else {
                c.exchCert.clear();
            }
            return 0;
        }
        t.deleted.push_back(cnt);
        // Erasing shifts the later elements, which is harmless only because the loop is left
        // straight away.
        t.containers.erase(t.containers.begin() + static_cast<long>(i));
        return 0;
    }
    return 0xE0603104;
}

inline u32 FpEnum(u32 slot, u8, u32, u8* ids, u32* count)
{
    std::lock_guard<std::mutex> g(St().lock);
    const u32 n = Tok(slot).fingers;
    // Ids run from 1 and stop at the caller's capacity, while count returns the full number: 5
    // fingers with room for 3 give ids 1, 2, 3 and count 5.
    for (u32 i = 0; i < n && i < *count; ++i) ids[i] = static_cast<u8>(i + 1);
    *count = n;
    return 0;
}

inline u32 FpVerify(u32 slot, u8, u32, u32, u8* value, u32* length)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    const u32 i = t.fpVerifies++;
    // With answers {0xE06163C2, 0}, the first call fails, the second succeeds and the third gets
    // 0xE06163CF.
    const u32 rc = i < t.fpAnswers.size() ? t.fpAnswers[i] : 0xE06163CF;
    if (rc == 0 && length) *length = 0;
    (void)value;
    return rc;
}

inline u32 SKeyImport(u32 slot, u8, u16, const BlkSKeyDescTag* desc, const u8* data, u32 length, u32* keyId)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    u32 word = 0;
    // The first four bytes of driverData are kept beside the key, so a test can see which word the
    // caller put there.
    memcpy(&word, desc->driverData, 4);
    t.sessionKeys.emplace_back(Str(data, length), word);
    ++t.liveKeys;
    *keyId = static_cast<u32>(t.sessionKeys.size());
    return 0;
}

inline u32 SKeyDestroy(u32 slot, u8, u16, u32)
{
    std::lock_guard<std::mutex> g(St().lock);
    // Only the count changes: the key id isn't checked, and the key's bytes stay in sessionKeys.
    --Tok(slot).liveKeys;
    return 0;
}

inline u32 SKeyOperationInit(u32 slot, u8, u16, u32, const BlkSymmParamTag* param)
{
    std::lock_guard<std::mutex> g(St().lock);
    Tok(slot).operations.push_back(*param);
    // An empty input for the new operation, which Update appends to. Without it, Update and Final
    // would use the previous operation's data.
    Tok(slot).operationInputs.emplace_back();
    return 0;
}

inline u32 SKeyOperationUpdate(u32 slot, u8, u16, u32 keyId, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    t.operationInputs.back() += Str(in, inLen);
    // The MAC gives no output until Final, which works from the input gathered above.
    if (t.operations.back().mode == 4) {
        *outLen = 0;
        return 0;
    }
    if (*outLen < inLen) return 0xE0600005;
    const std::string& key = t.sessionKeys[keyId - 1].first;
    // The key index starts at 0 on each call, so split data matches a single call only if each
    // earlier piece is a multiple of the key length. Applying the operation twice restores the
    // input.
    for (u32 i = 0; i < inLen; ++i) out[i] = static_cast<u8>(in[i] ^ key[i % key.size()]);
    *outLen = inLen;
    return 0;
}

inline u32 SKeyOperationFinal(u32 slot, u8, u16, u32 keyId, u8* out, u32* outLen)
{
    std::lock_guard<std::mutex> g(St().lock);
    Token& t = Tok(slot);
    const BlkSymmParamTag& p = t.operations.back();
    const u32 n = p.mode == 4 ? 16 : 0;
    // A null buffer asks for the size, 16 for the MAC and otherwise 0, and leaves the operation as
    // it is.
    if (!out) {
        *outLen = n;
        return 0;
    }
    if (*outLen < n) return 0xE0600005;
    if (p.mode == 4) {
        const std::string& in = t.operationInputs.back();
        const std::string& key = t.sessionKeys[keyId - 1].first;
        for (u32 i = 0; i < 16; ++i) {
            u8 x = p.iv[i] ^ static_cast<u8>(key[i % key.size()]);
            // Takes every 16th byte from i, so a short last block counts as if padded with zeros.
            // For 20 bytes of input, out[0] combines iv[0], key[0], in[0] and in[16], but out[4]
            // takes only in[4] from the input.
            for (size_t j = i; j < in.size(); j += 16) x ^= static_cast<u8>(in[j]);
            out[i] = x;
        }
    }
    *outLen = n;
    return 0;
}

inline u32 GenRand(u32, u8* buffer, u32 length)
{
    // A fixed sequence A0, A1, A2 and so on, so tests can work out the expected result. It wraps
    // to 00 after 96 bytes.
    for (u32 i = 0; i < length; ++i) buffer[i] = static_cast<u8>(0xA0 + i);
    return 0;
}

inline u32 ChangeDevAuthKey(u32 slot, const u8* value, u32 length, u32)
{
    std::lock_guard<std::mutex> g(St().lock);
    Tok(slot).devKeyChange = Str(value, length);
    return 0;
}

// Installs the script into a stand-in driver before its token is attached.
inline void Install(faketoken::Driver& drv)
{
    {
        // Wipes whatever an earlier test left. Tests must therefore script their tokens and
        // defaults after Install, or the settings are lost.
        std::lock_guard<std::mutex> g(St().lock);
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
    drv.ops.CachePinSet = CachePinSet;
    drv.ops.GetParamEx = GetParamEx;
    drv.ops.GetDrvParam = GetDrvParam;
    drv.ops.DevAuth = DevAuth;
    drv.ops.CntFind = CntFind;
    drv.ops.CntReadCert = CntReadCert;
    drv.ops.SKeyImport = SKeyImport;
    drv.ops.SKeyDestroy = SKeyDestroy;
    drv.ops.SKeyOperationInit = SKeyOperationInit;
    drv.ops.SKeyOperationUpdate = SKeyOperationUpdate;
    drv.ops.SKeyOperationFinal = SKeyOperationFinal;
    drv.ops.GenRand = GenRand;
    drv.ops.ChangeDevAuthKey = ChangeDevAuthKey;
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
    // The lock is held while f runs and isn't recursive, so f must not call With or any function
    // here that locks. If f returns a reference into the token, it is used outside the lock.
    std::lock_guard<std::mutex> g(St().lock);
    return f(Tok(slot));
}

}  // namespace scripted
