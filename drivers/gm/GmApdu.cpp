// The plain half of the GM card command set: device, applications, PINs,
// containers, certificates, key pairs, files, and the session-key cipher,
// MAC and digest commands.
#include "drivers/gm/GmApdu.h"

#include <cstring>
#include <vector>

#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "drivers/CardDevice.h"
#include "drivers/gm/GmApduBuild.h"
#include "drivers/gm/GmHooks.h"
#include "drivers/gm/GmToken.h"
#include "slot/SlotKeys.h"

using gm::Answer;
using gm::Cmd;
using gm::GetBe16;
using gm::GetBe32;

namespace {

// The card's word for an empty list: no application at all, no container
// or file in an application.
constexpr u16 kSwNoApplication = 0x6A88;
constexpr u16 kSwEmptyList = 0x6A94;
// GmApduCreateCnt turns this status into an open of the same name, so it must stay apart from the
// "none" statuses of the CreateCnt row.
constexpr u16 kSwContainerExists = 0x6E02;
// The limit for application and container names. File names have their own limit of 32 bytes,
// checked in the file commands themselves.
constexpr u32 kMaxName = 64;
constexpr u32 kMaxLabel = 32;
constexpr u32 kRandomChunk = 2048;

// Card hash codes, indexed by QvHashAlgId - 0x80000002.
constexpr u8 kHashCodes[] = {0x02, 0x03, 0x04, 0x05, 0x01};

// One algorithm and the card's code for it. The codes leave their low byte clear, because
// GmSymmAlgCode puts the mode's bits there with an OR; an entry using the low byte would collide
// with a mode.
struct SymmAlgCode {
    u32 symmAlg;
    u32 code;
};
// An entry's code must not be 0: GmSymmAlgCode uses 0 for "not found", and its callers refuse it
// as a bad argument.
constexpr SymmAlgCode kSymmAlgCodes[] = {
    {512, 0x00000100},  {256, 0x00000200},  {1024, 0x00000400}, {1, 0x80000100},  {2, 0x80000200},
    {4, 0x80000400},    {8, 0x80000800},    {16, 0x80001000},   {32, 0x80002000},
};
// One cipher mode and its bit in the low byte of the card's algorithm word.
struct ModeCode {
    u32 mode;
    u32 code;
};
// The card's bits do not follow the order of the mode numbers: mode 8 is 0x08 but mode 4 is 0x10,
// so the bit cannot be computed by a shift of the mode. Mode 0 has a code of its own (0x01), which
// keeps it distinct from an unknown mode.
constexpr ModeCode kModeCodes[] = {{0, 0x01}, {1, 0x02}, {2, 0x04}, {8, 0x08}, {4, 0x10}};

// Holds for 1 to 64 bytes. The length is the caller's word and no terminator is looked for.
bool NameOk(const char* name, u32 len) { return name != nullptr && len != 0 && len <= kMaxName; }

// The one-zero-byte list the card's "nothing there" statuses stand for.
QvErrorCode EmptyList(u8* out, u32* length)
{
    // The single zero byte goes through QvGetReturnData like a filled list, so a caller's size
    // handling is the same for both.
    const u8 zero = 0;
    return QvGetReturnData(&zero, 1, out, length);
}

// Host-order words of a freshly read device information record.
void DevInfoToHost(u8* r)
{
    // Six big-endian words at 200, 204 up to 220 are rewritten in place: the bytes 00 00 08 00
    // become the host's 2048. On a little-endian host a second pass would swap them back, so this
    // runs once, on the bytes just taken from the answer. memcpy avoids any demand on the record's
    // alignment.
    for (u32 at = 200; at <= 220; at += 4) {
        const u32 v = GetBe32(r + at);
        std::memcpy(r + at, &v, 4);
    }
    // Four 16-bit fields follow; the two bytes at 230 lie between them and stay as the card sent
    // them.
    for (u32 at : {224u, 226u, 228u, 232u}) {
        const u16 v = static_cast<u16>(GetBe16(r + at));
        std::memcpy(r + at, &v, 2);
    }
}

// Shared by the plain and the hook variant: it asks for the bytes in pieces, collects them in a
// buffer of its own and hands them over only when the last piece has arrived. The route applies to
// the random commands; the block size comes from the device information record.
QvErrorCode GenRandom(u32 slot, GmRoute route, u8* buffer, u32 count)
{
    // Le 0000 would ask the card for 65536 bytes: a request for nothing is refused.
    if (buffer == nullptr || count == 0)
        return QV_APDU_ERR_ARG;
    // Taken from the slot's stored record when there is one, so as a rule this costs no exchange
    // with the card.
    u8 info[GM_DEVINFO_SIZE];
    QvErrorCode rc = GmDevInfoCopy(slot, info);
    if (rc != 0)
        return rc;
    u16 block = 0;
    std::memcpy(&block, info + GM_DEVINFO_BLOCK, 2);
    // Collected whole before the caller's buffer is written: a call that
    // fails leaves it as it was.
    std::vector<u8> got(count, 0);
    u32 done = 0;
    // Example, before the cap to one answer: with a block size of 4096 and 5000 bytes wanted, the
    // first request is 2048 (5000 exceeds the block) and the second is 2952, which fits the block
    // and so goes out whole.
    while (rc == 0 && done < count) {
        const u32 remaining = count - done;
        // The card answers up to its block size at once and 2048 bytes in any
        // case; a request never asks for more than remains, nor for more
        // than one answer holds.
        u32 k = remaining <= block ? remaining : (remaining < kRandomChunk ? remaining : kRandomChunk);
        if (k > GM_APDU_BUFFER)
            k = GM_APDU_BUFFER;
        Cmd cmd;
        cmd.BeginE0(0x80, 0x50, 0x00, 0x00, k);
        Answer a;
        // k is passed twice on purpose: as Le in the command and as the expected length. The row's
        // shape is Expected, so an answer of another length fails here and the copy below has its
        // k bytes.
        rc = gm::Send(slot, route, cmd, &a, GmCmd::GenRandom, k);
        if (rc == 0)
            std::memcpy(got.data() + done, a.data, k);
        // Advanced after a failure too, which does no harm: the loop tests rc first, and done is
        // not used after it.
        done += k;
    }
    if (rc == 0)
        std::memcpy(buffer, got.data(), count);
    // Wiped on failure as well, since earlier pieces may already hold random bytes that would
    // otherwise stay in freed memory.
    QvMemSafeClear(got.data(), count);
    return rc;
}

// Extended-header command with only AppId in its data and no answer.
QvErrorCode AppIdCommand(u32 slot, GmCmd row, u8 p2, u16 appId)
{
    // The instruction byte is read from the row, so the command sent and the rule its answer is
    // held to cannot drift apart.
    Cmd cmd;
    cmd.BeginE(0x80, GmCardCommandOf(row).ins, 0x00, p2);
    cmd.U16(appId);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, row);
}

// AppId followed by the name, for the container commands that go by name. The name carries no
// length field: it ends where the command's data ends. answer may be null for a row whose shape is
// None, as GmApduDeleteCnt does; the other callers pass one and read it only after a return of 0.
QvErrorCode NamedCntCommand(u32 slot, GmCmd row, u16 appId, const char* name, u32 nameLen, Answer* answer)
{
    if (!NameOk(name, nameLen))
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, GmCardCommandOf(row).ins, 0x00, 0x00);
    cmd.U16(appId);
    cmd.Append(name, nameLen);
    return gm::Send(slot, GmRoute::Plain, cmd, answer, row);
}

// A name list (applications, containers, files), taken into a buffer of
// room bytes of its own: an application's lists outgrow one answer.  It is
// held to its row's rule like any answer, and the status by which the card
// says the list is empty comes back as the one-zero-byte list it stands for.
QvErrorCode NameList(u32 slot, Cmd& cmd, GmCmd row, u32 room, u16 emptyStatus, u8* names, u32* length)
{
    // card::Exchange below takes raw bytes, not a Cmd, so the command has to be completed here
    // before Data() and Length() are read. If that fails, nothing has been sent.
    QvErrorCode rc = cmd.Finish();
    if (rc != 0)
        return rc;
    // A list longer than the room is longer than any list the library lets
    // an application reach: the card's answer is at fault, not the caller's
    // buffer.
    std::vector<u8> list(room, 0);
    u32 n = 0;
    // GmApduTransmit is handed over as the transport, so a device that vanishes during a list is
    // recorded for the slot just as in other exchanges.
    rc = card::Exchange(GmApduTransmit, slot, GmRoute::Plain, cmd.Data(), cmd.Length(), list.data(), room, &n,
                        GmAnswerRule(row));
    // Tested before the general failure check, since this status also arrives as an error code.
    // Only the one status the caller named counts as empty: for containers 6A94 gives the empty
    // list, while 6A88 (no such application) goes back as an error although the row lists it as
    // well.
    if (rc == QvCardStatus(emptyStatus))
        return EmptyList(names, length);
    if (rc != 0)
        return rc;
    // The caller's buffer is looked at only now. A length query therefore costs the full exchange,
    // and the list may have changed by the time the caller comes back with a buffer.
    return QvGetReturnData(list.data(), n, names, length);
}

// The common body of the encrypt, decrypt and MAC init commands, which differ only in their row.
// The data is AppId, CntId, KeyId, the algorithm word, the IV behind its 16-bit length, the
// padding word and a zero word.
QvErrorCode SymmInit(u32 slot, GmCmd row, u16 appId, u16 cntId, u16 keyId, const BlkGmSymmParamTag* p)
{
    // The IV length is checked against the array in the parameter block, since Append below reads
    // that many bytes from it. Padding is 0 or 1; other values are refused rather than passed to
    // the card.
    if (p == nullptr || p->padding > 1 || p->ivLen > sizeof(p->iv))
        return QV_APDU_ERR_ARG;
    const u32 code = GmSymmAlgCode(p->symmAlg, p->mode);
    // 0 means that the algorithm or the mode is not in the tables.
    if (code == 0)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, GmCardCommandOf(row).ins, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U16(keyId);
    cmd.U32(code);
    cmd.U16(p->ivLen);
    cmd.Append(p->iv, p->ivLen);
    cmd.U32(p->padding);
    cmd.U32(0);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, row);
}

// What a data command of the session-key cipher, MAC or digest takes in
// and gives back.
enum class InData { Required, MayBeAbsent };
// None goes with rows of shape None. Those callers pass card::kNoLength as the result length and
// null outputs, which are then not touched.
enum class OutData { Returned, None };

// AppId, CntId, KeyId, data; the answer (when returned) of resultLen bytes,
// by the sized-copy rule.
QvErrorCode SymmData(u32 slot, GmCmd row, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen,
                     u32 resultLen, u8* out, u32* outLen, InData inData, OutData outData)
{
    const bool wantAnswer = outData == OutData::Returned;
    // Null input with a length is refused in both cases. Null with length 0 passes only for
    // MayBeAbsent: a final command may have no data left to hand over. outLen is needed as soon as
    // an answer is wanted, while a null out is left to the sized copy.
    if ((inData == InData::Required && in == nullptr) || (in == nullptr && inLen != 0) ||
        (wantAnswer && outLen == nullptr))
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, GmCardCommandOf(row).ins, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U16(keyId);
    // The data has no length field; it runs from byte 6 to the end of the command's data.
    cmd.Append(in, inLen);
    Answer a;
    // For a row of shape Expected, resultLen is the exact length the answer must have; a different
    // one fails here, before the caller's buffer is touched.
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, row, resultLen);
    if (rc != 0 || !wantAnswer)
        return rc;
    return gm::SizedCopy(a.data, a.len, out, outLen);
}

// The digest counterpart of SymmData. Its commands name no application, container or key, so
// nothing in them says which digest is meant: an init, its updates and its final must not be
// interleaved with those of another digest on the same card. Null input with length 0 passes here;
// GmApduDigest and GmApduDigestUpdate refuse it beforehand.
QvErrorCode DigestData(u32 slot, GmCmd row, const u8* in, u32 inLen, u32 resultLen, u8* out, u32* outLen,
                       OutData outData)
{
    const bool wantAnswer = outData == OutData::Returned;
    if ((in == nullptr && inLen != 0) || (wantAnswer && outLen == nullptr))
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, GmCardCommandOf(row).ins, 0x00, 0x00);
    cmd.Append(in, inLen);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, row, resultLen);
    if (rc != 0 || !wantAnswer)
        return rc;
    return gm::SizedCopy(a.data, a.len, out, outLen);
}

// u32 bits, x, y of an SM2 key as the agreement commands carry it.
void PutBitsAndPoint(Cmd& cmd, const BlkAsymKeyTag* key)
{
    // In bits: the 32-byte coordinates of an SM2 key give 256. The verify, encrypt and export
    // commands send the length in bytes instead.
    cmd.U32(key->keyLen * 8);
    gm::PutEccPoint(cmd, key);
}

// u32 bits (256), x and y of 32 bytes each, then a u32 handle: the row
// holds the answer to those 72 bytes.
QvErrorCode ParseTempKeyAndHandle(const Answer& a, BlkAsymKeyTag* key, u32* handle)
{
    // Offsets in the 72 bytes: bits at 0, x at 4, y at 36, handle at 68. The size is checked
    // before anything is written, so a refused answer leaves both outputs as they were.
    if (GetBe32(a.data) != 256)
        return QV_APDU_ERR_ANSWER;
    gm::SetSm2Key(key, a.data + 4, a.data + 36, 32);
    *handle = GetBe32(a.data + 68);
    return 0;
}

}  // namespace

// ---- shared helpers ------------------------------------------------------------------
namespace gm {

// Goes by the length alone and does not consult keyType. 32 is not a modulus length that
// GmRsaSizeCode accepts, so no key passes both this test and IsRsaKey.
bool IsSm2Key(const BlkAsymKeyTag* key) { return key != nullptr && key->keyLen == 32; }

// Also by lengths alone: a modulus of 128, 256 or 512 bytes and an exponent of at least one byte
// that fits its array. The builders append both fields by these lengths, so this check bounds what
// they read.
bool IsRsaKey(const BlkAsymKeyTag* key)
{
    return key != nullptr && GmRsaSizeCode(key->keyLen) != 0 && key->rsa.exponentLen >= 1 &&
           key->rsa.exponentLen <= sizeof(key->rsa.exponent);
}

// Sends keyLen bytes from the start of each coordinate field. The builders here let a key through
// IsSm2Key first, which makes that 32 bytes each.
void PutEccPoint(Cmd& cmd, const BlkAsymKeyTag* key)
{
    cmd.Append(key->sm2.x, key->keyLen);
    cmd.Append(key->sm2.y, key->keyLen);
}

// The whole structure is cleared first, so unused tail bytes are zero. For the same reason x and y
// must not point into *key. n has to fit the coordinate fields; it is not checked here.
void SetSm2Key(BlkAsymKeyTag* key, const u8* x, const u8* y, u32 n)
{
    std::memset(key, 0, sizeof(*key));
    key->keyType = QV_ASYM_SM2;
    key->keyLen = n;
    std::memcpy(key->sm2.x, x, n);
    std::memcpy(key->sm2.y, y, n);
}

// Clears before it copies, so modulus and exponent must not lie inside *key, and both lengths must
// fit their fields. GmApduGenRsaKeyPair, for one, passes a modulus length it has already checked.
void SetRsaKey(BlkAsymKeyTag* key, const u8* modulus, u32 n, const u8* exponent, u32 exponentLen)
{
    std::memset(key, 0, sizeof(*key));
    key->keyType = QV_ASYM_RSA;
    key->keyLen = n;
    std::memcpy(key->rsa.modulus, modulus, n);
    key->rsa.exponentLen = exponentLen;
    std::memcpy(key->rsa.exponent, exponent, exponentLen);
}

}  // namespace gm

// ---- codes ---------------------------------------------------------------------------
u8 GmCardHashCode(u32 hashAlg)
{
    // The subtraction is unsigned, so an id below the first one wraps to a huge index and fails
    // the same single comparison. 0x80000006 gives index 4 and code 0x01; 0x80000001 gives
    // 0xFFFFFFFF and so 0xFF, the answer for an unknown hash.
    const u32 i = hashAlg - 0x80000002u;
    return i < sizeof(kHashCodes) ? kHashCodes[i] : 0xFF;
}

u32 GmSymmAlgCode(u32 symmAlg, u32 mode)
{
    // Both start at 0, the mark for "not found". Algorithm 1024 with mode 2 gives 0x400 | 0x04 =
    // 0x404; algorithm 1 with mode 4 gives 0x80000110. If either is unknown the result is 0, never
    // a word with just one half.
    u32 alg = 0, m = 0;
    for (const auto& e : kSymmAlgCodes)
        if (e.symmAlg == symmAlg)
            alg = e.code;
    for (const auto& e : kModeCodes)
        if (e.mode == mode)
            m = e.code;
    return alg != 0 && m != 0 ? (alg | m) : 0;
}

// The modulus length in units of 256 bits: 128 bytes give 4, 256 give 8 and 512 give 16. The 0 for
// other lengths also serves as the test for a supported size.
u8 GmRsaSizeCode(u32 modulusLen)
{
    switch (modulusLen) {
    case 128:
    case 256:
    case 512:
        return static_cast<u8>(modulusLen * 8 / 256);
    default:
        return 0;
    }
}

// ---- transmit ---------------------------------------------------------------------------
QvErrorCode GmApduTransmit(u32 slot, GmRoute route, const u8* command, u32 length, u8* answer, u32* answerLength)
{
    // The hook table is fetched for the secure route only. Without a usable hook that route fails
    // with QV_ERR_INVALID_DATA and does not fall back to the plain one, so a command meant for the
    // hook is never sent in the clear path instead.
    const BlkGmTokenHooksTag* hooks = route == GmRoute::Secure ? GmTokenGetHooks() : nullptr;
    if (route == GmRoute::Secure && (hooks == nullptr || hooks->Transmit == nullptr))
        return QV_ERR_INVALID_DATA;
    // Gives the transport a length word to write to when the caller passed none; it starts at 0,
    // so it promises no room for an answer.
    u32 scratch = 0;
    u32* len = answerLength != nullptr ? answerLength : &scratch;
    // Without a buffer the capacity must read 0, whatever the caller's word held.
    if (answer == nullptr)
        *len = 0;
    const QvErrorCode rc = route == GmRoute::Secure ? hooks->Transmit(slot, command, length, answer, len)
                                                    : CardDevTransmit(slot, CARD_DEV_MODE_PLAIN, command, length, answer, len);
    // Checked for both routes, so the slot learns of a lost device whichever way the command went.
    // The code itself still goes back to the caller unchanged.
    if (QvIsDeviceGone(rc))
        GmTokenFoundGone(slot);
    return rc;
}

QvErrorCode GmApduHookGetDevInfo(u32 slot, u8* out, u32* length)
{
    // The hook's answer goes to the caller as it is: it is neither stored for the slot nor
    // converted to host order, unlike the record of GmApduGetDevInfo.
    const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
    if (hooks == nullptr || hooks->GetDevInfo == nullptr)
        return QV_ERR_INVALID_DATA;
    return hooks->GetDevInfo(slot, out, length);
}

// ---- device, application and PIN ---------------------------------------------------------
QvErrorCode GmApduGetDevInfo(u32 slot, const u8** record)
{
    // The pointer handed out leads into the blob stored for the slot. It belongs to the slot, so
    // the caller must not free it nor keep it past a change of that blob; GmDevInfoCopy is there
    // for those who need a copy of their own.
    if (record == nullptr)
        return QV_APDU_ERR_ARG;
    void* blob = nullptr;
    u32 size = 0;
    // A blob shorter than a full record counts as absent and the record is read from the card
    // again. A stored one is already in host order and is returned without another conversion.
    if (CardDevGetBlob(slot, QV_ATTR_DRIVER_INFO, &blob, &size) == 0 && size >= GM_DEVINFO_SIZE) {
        *record = static_cast<const u8*>(blob);
        return 0;
    }
    Cmd cmd;
    // Le 0 asks for as much as the card will give; the row then insists on exactly GM_DEVINFO_SIZE
    // bytes.
    cmd.BeginE0(0x80, 0x04, 0x00, 0x00, 0);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::GetDevInfo);
    if (rc != 0)
        return rc;
    // The card is asked before the blob is made, so a failed exchange leaves no blob behind.
    // Setting it with null data makes room of the given size, and the get that follows fetches its
    // address for filling in place.
    rc = CardDevSetBlob(slot, QV_ATTR_DRIVER_INFO, nullptr, GM_DEVINFO_SIZE);
    if (rc == 0)
        rc = CardDevGetBlob(slot, QV_ATTR_DRIVER_INFO, &blob, &size);
    if (rc == 0 && size < GM_DEVINFO_SIZE)
        rc = QV_APDU_ERR_ANSWER;
    if (rc != 0) {
        // Removes the blob that was made but not filled; otherwise the next call would find one of
        // sufficient size and take it for a valid record.
        CardDevSetBlob(slot, QV_ATTR_DRIVER_INFO, nullptr, 0);
        return rc;
    }
    u8* r = static_cast<u8*>(blob);
    // Copy first, then convert: the conversion works in place on the stored bytes, and later calls
    // return them as they are.
    std::memcpy(r, a.data, GM_DEVINFO_SIZE);
    DevInfoToHost(r);
    *record = r;
    return 0;
}

QvErrorCode GmDevInfoCopy(u32 slot, u8* out)
{
    if (out == nullptr)
        return QV_APDU_ERR_ARG;
    // The copy stays valid if the slot's blob is replaced later. On failure out is left untouched.
    const u8* record = nullptr;
    const QvErrorCode rc = GmApduGetDevInfo(slot, &record);
    if (rc == 0)
        std::memcpy(out, record, GM_DEVINFO_SIZE);
    return rc;
}

QvErrorCode GmDevGetAtr(u32 slot, u8* out, u32* length)
{
    // The answer is taken into a local buffer first and only then measured against the caller's.
    // CardDevPowerOn therefore runs on each call, also when only the length is asked for.
    u8 atr[2048] = {};
    u32 n = sizeof(atr);
    const QvErrorCode rc = CardDevPowerOn(slot, atr, &n);
    if (rc != 0)
        return rc;
    // A length beyond the buffer's capacity would make the copy below read past its end.
    if (n > sizeof(atr))
        return QV_APDU_ERR_ANSWER;
    return QvGetReturnData(atr, n, out, length);
}

QvErrorCode GmDevGetIds(u32 slot, u16* high, u16* low)
{
    // Cleared before the attribute is read, so a failure leaves zeros and not stale ids. Either
    // pointer may be null when the caller wants just one half.
    if (high != nullptr)
        *high = 0;
    if (low != nullptr)
        *low = 0;
    u32 id = 0;
    const QvErrorCode rc = CardDevGetWord(slot, QV_ATTR_DEVICE_ID, &id);
    if (rc != 0)
        return rc;
    // One word carries both ids: 0x12345678 gives high 0x1234 and low 0x5678.
    if (high != nullptr)
        *high = static_cast<u16>(id >> 16);
    if (low != nullptr)
        *low = static_cast<u16>(id);
    return 0;
}

QvErrorCode GmApduSetLabel(u32 slot, const char* label, u32 length)
{
    // A label longer than 32 bytes is refused, not cut. It is sent at its own length, without
    // padding or terminator.
    if (label == nullptr || length == 0 || length > kMaxLabel)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x02, 0x00, 0x00);
    cmd.Append(label, length);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::SetLabel);
}

QvErrorCode GmApduGetPinInfo(u32 slot, u16 appId, u32 pinType, u32* maxRetries, u32* remaining, u32* defaultPin)
{
    if (pinType != 1 && pinType != 2)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    // The card's selector is not the caller's number: type 1 is sent as P2 01, type 2 as P2 00.
    cmd.BeginE(0x80, 0x14, 0x00, pinType == 1 ? 0x01 : 0x00);
    cmd.U16(appId);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::GetPinInfo);
    if (rc != 0)
        return rc;
    // The maximum (byte 0) and the remaining tries (byte 1) are judged together before any output
    // is written. Each output may be null; byte 2 goes to defaultPin unchanged.
    if (!card::TriesAnswerSound(a.data[0], a.data[1]))
        return QV_APDU_ERR_ANSWER;
    if (maxRetries != nullptr)
        *maxRetries = a.data[0];
    if (remaining != nullptr)
        *remaining = a.data[1];
    if (defaultPin != nullptr)
        *defaultPin = a.data[2];
    return 0;
}

QvErrorCode GmApduClearSecureState(u32 slot, u16 appId)
{
    return AppIdCommand(slot, GmCmd::ClearSecureState, 0x00, appId);
}

QvErrorCode GmApduEnumApp(u32 slot, u8* names, u32* length)
{
    Cmd cmd;
    cmd.BeginE(0x80, 0x22, 0x00, 0x00);
    // With applications it is 6A88 that means an empty list, where containers and files use 6A94.
    // One answer's room is enough here, while those two lists get larger limits.
    return NameList(slot, cmd, GmCmd::EnumApp, GM_APDU_BUFFER, kSwNoApplication, names, length);
}

QvErrorCode GmApduDeleteApp(u32 slot, const char* name, u32 nameLen)
{
    if (!NameOk(name, nameLen))
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x24, 0x00, 0x00);
    cmd.Append(name, nameLen);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::DeleteApp);
}

QvErrorCode GmApduOpenApp(u32 slot, const char* name, u32 nameLen, u8* record)
{
    if (!NameOk(name, nameLen) || record == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x26, 0x00, 0x00);
    cmd.Append(name, nameLen);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::OpenApp);
    if (rc != 0)
        return rc;
    // Ten bytes, or twelve for an extended application (a marker and the low
    // byte of its second word): any other length was cut or is not this record.
    if (a.len != 10 && a.len != 12)
        return QV_APDU_ERR_ANSWER;
    // The record is built in a local copy and handed over at the end, so a refused answer does not
    // disturb the caller's. The big-endian fields are a word at 0 and half-words at 6 and 8; bytes
    // 4 and 5 stay as sent.
    u8 r[GM_APP_RECORD_SIZE] = {};
    std::memcpy(r, a.data, 10);
    const u32 id = GetBe32(r);
    const u16 w6 = static_cast<u16>(GetBe16(r + 6));
    const u16 w8 = static_cast<u16>(GetBe16(r + 8));
    std::memcpy(r, &id, 4);
    std::memcpy(r + 6, &w6, 2);
    std::memcpy(r + 8, &w8, 2);
    // The two words after the ten bytes tell the forms apart: a short answer gives 0 and 0, a
    // twelve-byte one ending in 03 gives 1 and 3. The marker, byte 10, is not kept. Offsets 10 and
    // 14 are not multiples of 4, hence the memcpy.
    const u32 extended = a.len == 12 ? 1 : 0;
    const u32 extra = a.len == 12 ? a.data[11] : 0;
    std::memcpy(r + 10, &extended, 4);
    std::memcpy(r + 14, &extra, 4);
    std::memcpy(record, r, sizeof(r));
    return 0;
}

// The result is dropped on purpose by the signature: a caller cannot tell from this call whether
// the card really closed the application.
void GmApduCloseApp(u32 slot, u16 appId) { (void)AppIdCommand(slot, GmCmd::CloseApp, 0x00, appId); }

QvErrorCode GmApduGenRandom(u32 slot, u8* buffer, u32 count) { return GenRandom(slot, GmRoute::Plain, buffer, count); }

// Only the random commands take the hook. If the device information is not yet stored, it is still
// read over the plain route.
QvErrorCode GmApduGenRandomHook(u32 slot, u8* buffer, u32 count) { return GenRandom(slot, GmRoute::Secure, buffer, count); }

// ---- containers and certificates ----------------------------------------------------------
QvErrorCode GmApduCreateCnt(u32 slot, u16 appId, const char* name, u32 nameLen, u16* cntId)
{
    if (cntId == nullptr)
        return QV_APDU_ERR_ARG;
    Answer a;
    const QvErrorCode rc = NamedCntCommand(slot, GmCmd::CreateCnt, appId, name, nameLen, &a);
    // A container of that name is already there: it is opened instead, so the caller gets its id
    // and success just as for a new one. Code that must know whether the container is new cannot
    // learn it from this call.
    if (rc == QvCardStatus(kSwContainerExists))
        return GmApduOpenCnt(slot, appId, name, nameLen, cntId);
    if (rc == 0)
        *cntId = static_cast<u16>(GetBe16(a.data));
    return rc;
}

QvErrorCode GmApduOpenCnt(u32 slot, u16 appId, const char* name, u32 nameLen, u16* cntId)
{
    // The id is written only on success, here and in GmApduCreateCnt.
    if (cntId == nullptr)
        return QV_APDU_ERR_ARG;
    Answer a;
    const QvErrorCode rc = NamedCntCommand(slot, GmCmd::OpenCnt, appId, name, nameLen, &a);
    if (rc == 0)
        *cntId = static_cast<u16>(GetBe16(a.data));
    return rc;
}

QvErrorCode GmApduCloseCnt(u32 slot, u16 appId, u16 cntId)
{
    Cmd cmd;
    cmd.BeginE(0x80, 0x44, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::CloseCnt);
}

QvErrorCode GmApduEnumCnt(u32 slot, u16 appId, u8* names, u32* length)
{
    Cmd cmd;
    cmd.BeginE(0x80, 0x46, 0x00, 0x00);
    cmd.U16(appId);
    // A hundred and some UUID names: the whole list, however many pieces the
    // card answers it in.
    return NameList(slot, cmd, GmCmd::EnumCnt, SLOT_CNT_NAMES_MAX, kSwEmptyList, names, length);
}

QvErrorCode GmApduDeleteCnt(u32 slot, u16 appId, const char* name, u32 nameLen)
{
    return NamedCntCommand(slot, GmCmd::DeleteCnt, appId, name, nameLen, nullptr);
}

QvErrorCode GmApduGetCntInfo(u32 slot, u16 appId, const char* name, u32 nameLen, u8* record)
{
    if (record == nullptr)
        return QV_APDU_ERR_ARG;
    Answer a;
    const QvErrorCode rc = NamedCntCommand(slot, GmCmd::GetCntInfo, appId, name, nameLen, &a);
    if (rc != 0)
        return rc;
    u8 r[GM_CNT_RECORD_SIZE] = {};
    std::memcpy(r, a.data, GM_CNT_RECORD_SIZE);
    // Four big-endian words at odd offsets, so they are read and written bytewise. The rest of the
    // record, such as the bytes at 0, 9 and 10, stays as the card sent it.
    for (u32 off : {1u, 5u, 11u, 15u}) {
        const u32 v = GetBe32(r + off);
        std::memcpy(r + off, &v, 4);
    }
    std::memcpy(record, r, sizeof(r));
    return 0;
}

QvErrorCode GmApduImportCert(u32 slot, u16 appId, u16 cntId, u32 keySpec, const u8* cert, u32 certLen)
{
    if (cert == nullptr || certLen == 0)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x4C, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    // Key spec 2 selects 1; other values select 0. The export command below makes the same choice
    // but carries it in P1.
    cmd.U8(keySpec == 2 ? 1 : 0);
    cmd.U32(certLen);
    cmd.Append(cert, certLen);
    // The command set has no continuation for certificates: one that does
    // not fit in one command is refused here, whole.
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::ImportCert);
}

QvErrorCode GmApduExportCert(u32 slot, u16 appId, u16 cntId, u32 keySpec, u8* cert, u32* certLen)
{
    if (certLen == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x4E, keySpec == 2 ? 0x01 : 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::ExportCert);
    if (rc != 0)
        return rc;
    // The row's shape is Counted: the answer has already been held to its leading 32-bit count, so
    // at least four bytes are there and the subtraction cannot wrap.
    return QvGetReturnData(a.data + 4, a.len - 4, cert, certLen);
}

// ---- key pairs, public keys and session-key export -----------------------------------------
QvErrorCode GmApduGenRsaKeyPair(u32 slot, u16 appId, u16 cntId, u32 bits, BlkAsymKeyTag* key)
{
    // The division rounds down, so 1025 bits would pass as 128 bytes; the remainder test stops
    // that. What is left is 1024, 2048 and 4096.
    if (key == nullptr || GmRsaSizeCode(bits / 8) == 0 || bits % 8 != 0)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x54, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U16(bits);
    const u32 n = bits / 8;
    Answer a;
    // The answer is the bare modulus, bits / 8 bytes long: 256 for a 2048-bit key.
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::GenRsaKeyPair, n);
    if (rc != 0)
        return rc;
    // The card sends no exponent, so 65537 (00 01 00 01) is filled in here.
    static const u8 kF4[4] = {0x00, 0x01, 0x00, 0x01};
    gm::SetRsaKey(key, a.data, n, kF4, 4);
    return 0;
}

QvErrorCode GmApduGenEccKeyPair(u32 slot, u16 appId, u16 cntId, u32 bits, BlkAsymKeyTag* key)
{
    if (key == nullptr || bits != 256)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x70, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(bits);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::GenEccKeyPair);
    if (rc != 0)
        return rc;
    // The 64 bytes the row guarantees are x and then y, without a length or a format byte in
    // front.
    gm::SetSm2Key(key, a.data, a.data + 32, 32);
    return 0;
}

QvErrorCode GmApduRsaExportSessionKey(u32 slot, u16 appId, u16 cntId, u16 keyId, const BlkAsymKeyTag* pubKey,
                                      u8* out, u32* outLen)
{
    if (!gm::IsRsaKey(pubKey) || outLen == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x5C, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U16(keyId);
    // Two zeros, the size code and one zero together read as a big-endian word holding the modulus
    // length in bits: 256 bytes have code 8, giving 00 00 08 00, which is 2048.
    cmd.Zeros(2);
    cmd.U8(GmRsaSizeCode(pubKey->keyLen));
    cmd.Zeros(1);
    cmd.Append(pubKey->rsa.modulus, pubKey->keyLen);
    cmd.Append(pubKey->rsa.exponent, pubKey->rsa.exponentLen);
    // The session key wrapped to that RSA key: as long as its modulus.
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::RsaExportSessionKey, pubKey->keyLen);
    if (rc != 0)
        return rc;
    // A missing or short buffer still returns 0, so the caller has to compare *outLen with its own
    // size to know whether out was filled. The ECC export differs: it returns QV_APDU_ERR_SMALL.
    if (out == nullptr || *outLen < a.len) {
        *outLen = a.len;  // the length is reported so the caller can come back
        return 0;
    }
    return QvGetReturnData(a.data, a.len, out, outLen);
}

QvErrorCode GmApduExtRsaVerify(u32 slot, u32 flag, u32 hashAlg, const BlkAsymKeyTag* pubKey, const u8* data,
                               u32 dataLen, const u8* sig, u32 sigLen)
{
    // sigLen travels in 16 bits, so a longer signature must be stopped here or its length would be
    // cut.
    if (!gm::IsRsaKey(pubKey) || (data == nullptr && dataLen != 0) || sig == nullptr || sigLen == 0 ||
        sigLen > 0xFFFF)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    // Flag 1 gives P1 02, other values 01. A hash id outside the table goes out as P2 FF.
    cmd.BeginE(0x80, 0x5E, flag == 1 ? 0x02 : 0x01, GmCardHashCode(hashAlg));
    // The same key layout as in GmApduRsaExportSessionKey: the bit length as a word, the modulus,
    // then the exponent.
    cmd.Zeros(2);
    cmd.U8(GmRsaSizeCode(pubKey->keyLen));
    cmd.Zeros(1);
    cmd.Append(pubKey->rsa.modulus, pubKey->keyLen);
    cmd.Append(pubKey->rsa.exponent, pubKey->rsa.exponentLen);
    cmd.U32(dataLen);
    cmd.Append(data, dataLen);
    cmd.U16(sigLen);
    cmd.Append(sig, sigLen);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::ExtRsaVerify);
}

QvErrorCode GmApduExtEccVerify(u32 slot, const BlkAsymKeyTag* pubKey, const u8* data, u32 dataLen, const u8* sig)
{
    // The signature comes without a length: the caller must supply 2 * 32 = 64 bytes.
    if (!gm::IsSm2Key(pubKey) || (data == nullptr && dataLen != 0) || sig == nullptr)
        return QV_APDU_ERR_ARG;
    const u32 c = pubKey->keyLen;
    Cmd cmd;
    cmd.BeginE(0x80, 0x76, 0x00, 0x00);
    // In bytes here (32), not in bits as in the agreement commands.
    cmd.U32(c);
    gm::PutEccPoint(cmd, pubKey);
    cmd.U32(dataLen);
    cmd.Append(data, dataLen);
    cmd.Append(sig, 2 * c);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::ExtEccVerify);
}

namespace {
// The image of an SKF cipher blob: X and Y right-aligned in 64 bytes each,
// the hash (32), the cipher's length (u32, little-endian: the host's order)
// and the cipher, which is as long as that word says and, where the call
// knows it (cipherLen, else card::kNoLength), as long as the plaintext.
// Copied whole behind a zeroed 165-byte head of the caller's area.
constexpr u32 kCipherImageHead = 164;
QvErrorCode CopyCipherAnswer(const Answer& a, u32 cipherLen, u8* out, u32* outLen)
{
    // 64 + 64 + 32 + 4 = 164. Without this check the length word could not be read and the
    // subtraction below would wrap.
    if (a.len < kCipherImageHead)
        return QV_APDU_ERR_ANSWER;
    u32 carried;
    // The word at offset 160 is copied in host order and not read by GetBe32, as this blob carries
    // it little-endian.
    std::memcpy(&carried, a.data + kCipherImageHead - 4, 4);
    // For a plaintext of 16 bytes the answer must be 180 bytes long and carry 16. Where the length
    // of the plaintext is not known, only the two lengths in the answer are compared.
    if (carried != a.len - kCipherImageHead || (cipherLen != card::kNoLength && carried != cipherLen))
        return QV_APDU_ERR_ANSWER;
    const u32 room = *outLen;
    // At least 165 bytes are asked for even when the answer has 164 (an empty cipher), since the
    // clearing below touches 165. *outLen then tells the caller what to come back with.
    if (room < 165 || room < a.len) {
        *outLen = a.len < 165 ? 165 : a.len;
        return QV_APDU_ERR_SMALL;
    }
    // Only shows for a 164-byte answer, whose following byte is left zero; a longer one overwrites
    // all that was cleared. The length reported is the answer's own.
    std::memset(out, 0, 165);
    std::memcpy(out, a.data, a.len);
    *outLen = a.len;
    return 0;
}
}  // namespace

QvErrorCode GmApduExtEccEncrypt(u32 slot, const BlkAsymKeyTag* pubKey, const u8* data, u32 dataLen, u8* out,
                                u32* outLen)
{
    // out may not be null, so the size is asked for by passing a buffer with too small a length.
    // That still runs the whole command on the card.
    if (!gm::IsSm2Key(pubKey) || out == nullptr || outLen == nullptr || (data == nullptr && dataLen != 0))
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x7A, 0x00, 0x00);
    cmd.U32(pubKey->keyLen);
    gm::PutEccPoint(cmd, pubKey);
    cmd.U32(dataLen);
    cmd.Append(data, dataLen);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::ExtEccEncrypt);
    return rc != 0 ? rc : CopyCipherAnswer(a, dataLen, out, outLen);
}

QvErrorCode GmApduEccExportSessionKey(u32 slot, u16 appId, u16 cntId, u16 keyId, const BlkAsymKeyTag* pubKey,
                                      u8* out, u32* outLen)
{
    // As in GmApduExtEccEncrypt, a null out is an error and not a size query. The length of the
    // wrapped key is not known to this call, so CopyCipherAnswer checks the blob against itself
    // alone.
    if (!gm::IsSm2Key(pubKey) || out == nullptr || outLen == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x80, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U16(keyId);
    cmd.U32(pubKey->keyLen);
    gm::PutEccPoint(cmd, pubKey);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::EccExportSessionKey);
    return rc != 0 ? rc : CopyCipherAnswer(a, card::kNoLength, out, outLen);
}

QvErrorCode GmApduGenAgreementData(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* id,
                                   u32 idLen, BlkAsymKeyTag* tempKey, u32* agreementId)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    if (code == 0 || tempKey == nullptr || agreementId == nullptr || (id == nullptr && idLen != 0))
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x82, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(code);
    cmd.U32(idLen);
    cmd.Append(id, idLen);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::GenAgreementData);
    return rc != 0 ? rc : ParseTempKeyAndHandle(a, tempKey, agreementId);
}

QvErrorCode GmApduGenAgreementDataAndKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode,
                                         const BlkAsymKeyTag* firstKey, const BlkAsymKeyTag* secondKey,
                                         const u8* id1, u32 id1Len, const u8* id2, u32 id2Len,
                                         BlkAsymKeyTag* tempKey, u32* keyId)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    if (code == 0 || !gm::IsSm2Key(firstKey) || !gm::IsSm2Key(secondKey) || tempKey == nullptr ||
        keyId == nullptr || (id1 == nullptr && id1Len != 0) || (id2 == nullptr && id2Len != 0))
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x84, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(code);
    // Each key takes 4 + 32 + 32 = 68 bytes, in the order of the arguments. Both have the same
    // type, so swapping them is noticed neither by the compiler nor by the checks above.
    PutBitsAndPoint(cmd, firstKey);
    PutBitsAndPoint(cmd, secondKey);
    cmd.U32(id1Len);
    cmd.Append(id1, id1Len);
    cmd.U32(id2Len);
    cmd.Append(id2, id2Len);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::GenAgreementDataAndKey);
    return rc != 0 ? rc : ParseTempKeyAndHandle(a, tempKey, keyId);
}

QvErrorCode GmApduGenKeyWithEcc(u32 slot, u16 appId, u16 cntId, u32 agreementId, const BlkAsymKeyTag* firstKey,
                                const BlkAsymKeyTag* secondKey, const u8* id, u32 idLen, u32* keyId)
{
    if (!gm::IsSm2Key(firstKey) || !gm::IsSm2Key(secondKey) || keyId == nullptr || (id == nullptr && idLen != 0))
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x86, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    // The agreement is named by the 32-bit handle, written in the same form in which
    // GmApduGenAgreementData reads it from its answer.
    cmd.U32(agreementId);
    PutBitsAndPoint(cmd, firstKey);
    PutBitsAndPoint(cmd, secondKey);
    cmd.U32(idLen);
    cmd.Append(id, idLen);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::GenKeyWithEcc);
    if (rc != 0)
        return rc;
    *keyId = GetBe32(a.data);
    return 0;
}

// ---- files --------------------------------------------------------------------------------
QvErrorCode GmApduCreateFile(u32 slot, u16 appId, const char* name, u32 size, u32 readRights, u32 writeRights,
                             u32 longName)
{
    if (name == nullptr)
        return QV_APDU_ERR_ARG;
    char field[32] = {};
    // This name is a terminated string, unlike the name and length pairs of the other file
    // commands. Looking at up to 33 bytes tells a full 32-character name, which is allowed, from a
    // longer one, which is refused.
    const size_t n = strnlen(name, sizeof(field) + 1);
    if (n == 0 || n > sizeof(field))
        return QV_APDU_ERR_ARG;
    std::memcpy(field, name, n);
    Cmd cmd;
    // The application id is carried in P1 and P2 and not in the data: 0x0102 gives P1 01 and P2
    // 02.
    cmd.BeginE(0x80, 0x30, static_cast<u8>(appId >> 8), static_cast<u8>(appId));
    cmd.Append(field, sizeof(field));
    // Widens the name field from 32 to 64 bytes, all zeros in the second half; the name itself is
    // still held to 32.
    if (longName == 1)
        cmd.Zeros(32);
    cmd.U32(size);
    cmd.U32(readRights);
    cmd.U32(writeRights);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::CreateFile);
}

QvErrorCode GmApduDeleteFile(u32 slot, u16 appId, const char* name, u32 nameLen)
{
    if (name == nullptr || nameLen == 0 || nameLen > 32)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x32, static_cast<u8>(appId >> 8), static_cast<u8>(appId));
    // Sent at its own length, not padded to 32 as when the file is created.
    cmd.Append(name, nameLen);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::DeleteFile);
}

QvErrorCode GmApduEnumFiles(u32 slot, u16 appId, u8* names, u32* length)
{
    Cmd cmd;
    cmd.BeginE(0x80, 0x34, static_cast<u8>(appId >> 8), static_cast<u8>(appId));
    // Each stored object is a file.
    return NameList(slot, cmd, GmCmd::EnumFiles, GM_FILE_LIST_MAX, kSwEmptyList, names, length);
}

QvErrorCode GmApduGetFileInfo(u32 slot, u16 appId, const char* name, u32 nameLen, BlkGmFileAttrTag* attr)
{
    if (name == nullptr || nameLen == 0 || nameLen > 32 || attr == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x36, static_cast<u8>(appId >> 8), static_cast<u8>(appId));
    cmd.Append(name, nameLen);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::GetFileInfo);
    if (rc != 0)
        return rc;
    // The card answers only the size and the two rights, so the name is filled in from the
    // request; the clearing pads it with zeros.
    BlkGmFileAttrTag r = {};
    std::memcpy(r.name, name, nameLen);
    r.size = GetBe32(a.data);
    r.readRights = GetBe32(a.data + 4);
    r.writeRights = GetBe32(a.data + 8);
    *attr = r;
    return 0;
}

QvErrorCode GmApduReadFile(u32 slot, u16 appId, const char* name, u32 nameLen, u32 offset, u32 length, u8* out,
                           u32* outLen)
{
    // length is sent in 16 bits and offset in 24, so larger values are refused rather than cut.
    if (name == nullptr || nameLen == 0 || nameLen > 32 || length == 0 || length > 0xFFFF || offset > 0xFFFFFF)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    // P2 takes bits 16 to 23 of the offset and the data the low 16: offset 0x012345 gives P2 01
    // and 23 45. With P2 in use the application id moves into the data, unlike in the other file
    // commands.
    cmd.BeginE(0x80, 0x38, 0x00, offset > 0xFFFF ? static_cast<u8>(offset >> 16) : 0x00);
    cmd.U16(appId);
    cmd.U16(offset & 0xFFFF);
    cmd.U16(length);
    cmd.U16(nameLen);
    cmd.Append(name, nameLen);
    // The bytes up to the file's end: as many as asked, fewer at its end.
    Answer a;
    // length is an upper bound here (shape UpTo): a shorter answer is a success, and the caller
    // sees from *outLen how much came.
    QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::ReadFile, length);
    if (rc != 0)
        return rc;
    return QvGetReturnData(a.data, a.len, out, outLen);
}

QvErrorCode GmApduWriteFile(u32 slot, u16 appId, const char* name, u32 nameLen, u32 offset, const u8* data,
                            u32 dataLen)
{
    // The write goes out as one command and is not split here, so a caller with more data has to
    // divide it and advance the offset itself.
    if (name == nullptr || nameLen == 0 || nameLen > 32 || data == nullptr || dataLen == 0 || dataLen > 0xFFFF ||
        offset > 0xFFFFFF)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x3A, 0x00, offset > 0xFFFF ? static_cast<u8>(offset >> 16) : 0x00);
    cmd.U16(appId);
    cmd.U16(offset & 0xFFFF);
    // The order differs from the read command: name length and name come first, then the data with
    // its own length.
    cmd.U16(nameLen);
    cmd.Append(name, nameLen);
    cmd.U16(dataLen);
    cmd.Append(data, dataLen);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::WriteFile);
}

// ---- session-key cipher, MAC and digest ---------------------------------------------------
// The card takes whole blocks only: an update answers as many bytes as it
// was given.  A final or single command answers what its caller knows it
// must (resultLen): the bytes given where the host pads, a block of MAC, a
// digest of its hash's length.
QvErrorCode GmApduEncryptInit(u32 slot, u16 appId, u16 cntId, u16 keyId, const BlkGmSymmParamTag* param)
{
    return SymmInit(slot, GmCmd::EncryptInit, appId, cntId, keyId, param);
}
QvErrorCode GmApduDecryptInit(u32 slot, u16 appId, u16 cntId, u16 keyId, const BlkGmSymmParamTag* param)
{
    return SymmInit(slot, GmCmd::DecryptInit, appId, cntId, keyId, param);
}
QvErrorCode GmApduMacInit(u32 slot, u16 appId, u16 cntId, u16 keyId, const BlkGmSymmParamTag* param)
{
    return SymmInit(slot, GmCmd::MacInit, appId, cntId, keyId, param);
}
QvErrorCode GmApduEncrypt(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u32 resultLen, u8* out,
                          u32* outLen)
{
    return SymmData(slot, GmCmd::Encrypt, appId, cntId, keyId, in, inLen, resultLen, out, outLen,
                    InData::Required, OutData::Returned);
}
QvErrorCode GmApduEncryptUpdate(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen,
                                u8* out, u32* outLen)
{
    return SymmData(slot, GmCmd::EncryptUpdate, appId, cntId, keyId, in, inLen, inLen, out,
                    outLen, InData::Required, OutData::Returned);
}
QvErrorCode GmApduEncryptFinal(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u32 resultLen,
                               u8* out, u32* outLen)
{
    // The last part may be empty, so null with length 0 is accepted here and in the other two
    // final commands.
    return SymmData(slot, GmCmd::EncryptFinal, appId, cntId, keyId, in, inLen, resultLen, out,
                    outLen, InData::MayBeAbsent, OutData::Returned);
}
QvErrorCode GmApduDecrypt(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u32 resultLen, u8* out,
                          u32* outLen)
{
    return SymmData(slot, GmCmd::Decrypt, appId, cntId, keyId, in, inLen, resultLen, out, outLen,
                    InData::Required, OutData::Returned);
}
QvErrorCode GmApduDecryptUpdate(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen,
                                u8* out, u32* outLen)
{
    return SymmData(slot, GmCmd::DecryptUpdate, appId, cntId, keyId, in, inLen, inLen, out,
                    outLen, InData::Required, OutData::Returned);
}
QvErrorCode GmApduDecryptFinal(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u32 resultLen,
                               u8* out, u32* outLen)
{
    return SymmData(slot, GmCmd::DecryptFinal, appId, cntId, keyId, in, inLen, resultLen, out,
                    outLen, InData::MayBeAbsent, OutData::Returned);
}
QvErrorCode GmApduMac(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u32 resultLen, u8* out,
                      u32* outLen)
{
    return SymmData(slot, GmCmd::Mac, appId, cntId, keyId, in, inLen, resultLen, out, outLen,
                    InData::Required, OutData::Returned);
}
QvErrorCode GmApduMacUpdate(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen)
{
    // An update of a MAC returns nothing, hence no expected length and no outputs; the MAC comes
    // with GmApduMacFinal.
    return SymmData(slot, GmCmd::MacUpdate, appId, cntId, keyId, in, inLen, card::kNoLength,
                    nullptr, nullptr, InData::Required, OutData::None);
}
QvErrorCode GmApduMacFinal(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u32 resultLen, u8* out,
                           u32* outLen)
{
    return SymmData(slot, GmCmd::MacFinal, appId, cntId, keyId, in, inLen, resultLen, out, outLen,
                    InData::MayBeAbsent, OutData::Returned);
}

QvErrorCode GmApduDestroySessionKey(u32 slot, u16 appId, u16 cntId, u16 keyId)
{
    Cmd cmd;
    cmd.BeginE(0x80, 0xC4, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U16(keyId);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::DestroySessionKey);
}

QvErrorCode GmApduDigestInit(u32 slot, u32 hashAlg, const BlkAsymKeyTag* signerKey, const u8* id, u32 idLen)
{
    const u8 code = GmCardHashCode(hashAlg);
    // 0xFF marks a hash the card has no code for; it is refused before a command is built.
    if (code == 0xFF)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0xB4, 0x00, code);
    // The one hash id that takes the signer's public key and id into its init; for it both are
    // required, and an empty id is refused. For the other hashes these arguments are ignored and
    // the command has no data.
    if (hashAlg == 0x80000006u) {
        if (!gm::IsSm2Key(signerKey) || id == nullptr || idLen == 0)
            return QV_APDU_ERR_ARG;
        cmd.U32(signerKey->keyLen);
        gm::PutEccPoint(cmd, signerKey);
        cmd.U32(idLen);
        cmd.Append(id, idLen);
    }
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::DigestInit);
}

QvErrorCode GmApduDigest(u32 slot, const u8* in, u32 inLen, u32 digestLen, u8* out, u32* outLen)
{
    // Null is refused even with length 0. GmApduDigestFinal accepts that pair, as the message may
    // already have gone in with the updates.
    if (in == nullptr)
        return QV_APDU_ERR_ARG;
    return DigestData(slot, GmCmd::Digest, in, inLen, digestLen, out, outLen, OutData::Returned);
}
QvErrorCode GmApduDigestUpdate(u32 slot, const u8* in, u32 inLen)
{
    if (in == nullptr)
        return QV_APDU_ERR_ARG;
    return DigestData(slot, GmCmd::DigestUpdate, in, inLen, card::kNoLength, nullptr, nullptr, OutData::None);
}
QvErrorCode GmApduDigestFinal(u32 slot, const u8* in, u32 inLen, u32 digestLen, u8* out, u32* outLen)
{
    return DigestData(slot, GmCmd::DigestFinal, in, inLen, digestLen, out, outLen, OutData::Returned);
}
