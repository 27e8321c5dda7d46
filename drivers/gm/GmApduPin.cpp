/*
 * Builds the card commands for device authentication, key change, PIN unblocking and fingerprint
 * PIN information, and sends them through one shared finish step. Builders that take buffers
 * refuse null or empty ones before a Cmd exists. The body is then appended in the order the card
 * reads it, so the sequence of Append, U8 and U16 calls is the wire layout.
 */
#include "drivers/gm/GmApduPin.h"

#include "drivers/gm/GmApduBuild.h"

using gm::Answer;
using gm::Cmd;

namespace {

constexpr u32 kSsf33 = 256, kSm1 = 512, kSm4 = 1024;
constexpr u32 kCurrentCommandFormat = 2;

// Finish is the single check between building and sending: the builders look at no result of their
// append calls, and a non-zero code here keeps the command from going out. A null answer suits
// commands whose reply data is not needed.
QvErrorCode FinishAndSend(u32 slot, bool hook, Cmd& cmd, Answer* answer)
{
    const QvErrorCode rc = cmd.Finish();
    return rc != 0 ? rc : gm::Send(slot, hook, cmd, answer);
}

// P2 of the algorithm-dependent device commands; false for an unknown one.
bool AlgorithmCode(u32 symmAlg, u32 cosVersion, u8* p2)
{
    // SM1 and SM4 swap codes at format 2: version 1 gives SM1 0x00 and SM4 0x02, version 2 gives
    // SM1 0x02 and SM4 0x00. SSF33 is 0x01 in both.
    switch (symmAlg) {
    case kSm1: *p2 = cosVersion < kCurrentCommandFormat ? 0x00 : 0x02; return true;
    case kSm4: *p2 = cosVersion < kCurrentCommandFormat ? 0x02 : 0x00; return true;
    case kSsf33: *p2 = 0x01; return true;
    default: return false;
    }
}

}  // namespace

QvErrorCode GmApduDevAuth(u32 slot, u32 symmAlg, u32 cosVersion, const u8* data, u32 length)
{
    u8 p2 = 0;
    // AlgorithmCode stands last because it also fills p2, which is valid only once the whole
    // condition has come out false.
    if (data == nullptr || length == 0 || length > 255 || !AlgorithmCode(symmAlg, cosVersion, &p2))
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x10, 0x00, p2);
    cmd.Append(data, length);
    return FinishAndSend(slot, true, cmd, nullptr);
}

QvErrorCode GmApduChangeDevAuthKey(u32 slot, u32 symmAlg, const u8* key, u32 length)
{
    if (key == nullptr || length == 0 || length > 255)
        return GM_ERR_APDU_ARG;
    u8 cla = 0x84, p2 = 0;
    // A 16-byte key never consults symmAlg, so even an unknown algorithm passes. Other lengths use
    // the codes AlgorithmCode gives below format 2; a 32-byte SM4 key goes out as 84 12 00 02.
    if (length == 16) {
        cla = 0x80;
        p2 = 0xFF;
    } else if (symmAlg == kSm1) {
        p2 = 0x00;
    } else if (symmAlg == kSm4) {
        p2 = 0x02;
    } else if (symmAlg == kSsf33) {
        p2 = 0x01;
    } else {
        return GM_ERR_APDU_ARG;
    }
    Cmd cmd;
    cmd.BeginE(cla, 0x12, 0x00, p2);
    cmd.Append(key, length);
    return FinishAndSend(slot, true, cmd, nullptr);
}

QvErrorCode GmApduChangeDevAuthKeyV(u32 slot, u32 symmAlg, u32 cosVersion, const u8* key, u32 length)
{
    u8 p2 = 0;
    if (key == nullptr || length == 0 || length > 255 || !AlgorithmCode(symmAlg, cosVersion, &p2))
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginE(0x84, 0x12, 0x00, p2);
    cmd.Append(key, length);
    return FinishAndSend(slot, true, cmd, nullptr);
}

QvErrorCode GmApduUnblockPinMac(u32 slot, u16 appId, const u8* data, u32 length)
{
    if (data == nullptr || length == 0)
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginE(0x84, 0x1A, 0x00, 0x00);
    cmd.U16(appId);
    cmd.Append(data, length);
    return FinishAndSend(slot, true, cmd, nullptr);
}

QvErrorCode GmApduUnblockPinRemote(u32 slot, u16 appId, u32 hashAlg, const u8* proof, u32 proofLen,
                                   const u8* cipher, u32 cipherLen)
{
    // Both lengths are written as 16-bit fields, so 0xFFFF is the largest that fits.
    if (proof == nullptr || proofLen == 0 || proofLen > 0xFFFF || cipher == nullptr || cipherLen == 0 ||
        cipherLen > 0xFFFF)
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x3B, 0x03, GmCardHashCode(hashAlg));
    // Each part is a tag, a two-byte length and a value. The 4 here covers the AppId and two zero
    // bytes, so it must change with them.
    const u8 head[] = {0xC0, 0x00, 0x04};
    cmd.Append(head, sizeof head);
    cmd.U16(appId);
    cmd.Zeros(2);
    cmd.U8(0xC1);
    cmd.U16(proofLen);
    cmd.Append(proof, proofLen);
    cmd.U8(0xC2);
    cmd.U16(cipherLen);
    cmd.Append(cipher, cipherLen);
    return FinishAndSend(slot, true, cmd, nullptr);
}

QvErrorCode GmApduFpGetInfo(u32 slot, u16 appId, u8 kind, u32 clear, u32* maxRetries, u32* remaining, u32* flag)
{
    Cmd cmd;
    cmd.BeginS(0x80, 0x57, 0x01, 0x00);
    cmd.U16(appId);
    cmd.U8(kind);
    cmd.U8(clear ? 0x03 : 0x00);
    Answer a;
    const QvErrorCode rc = FinishAndSend(slot, true, cmd, &a);
    if (rc != 0)
        return rc;
    // Checked before any output is written, so a short answer leaves the caller's variables
    // untouched. The bytes 00 0A 00 03 01 give maxRetries 10, remaining 3 and flag 2.
    if (a.len < 5)
        return GM_ERR_APDU_ANSWER;
    if (maxRetries != nullptr)
        *maxRetries = gm::GetBe16(a.data);
    if (remaining != nullptr)
        *remaining = gm::GetBe16(a.data + 2);
    if (flag != nullptr)
        *flag = a.data[4] != 0 ? 2 : 0;
    return 0;
}
