// The PIN cryptograms of this configuration (hook slots 7 to 11, and 19:
// the change over a challenge the caller gives) and the format step of
// initialisation (hook slot 12).  The PIN arrives as the
// 16-byte key of the PIN encoding; it keys two-key triple DES (references 1
// and 3) or SM4 (reference 2) over a fresh card challenge, so that what
// travels proves the key without showing it and cannot be replayed.
#include <cstring>

#include "common/QvCommon.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatCosBuild.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatPin.h"
#include "slot/TokenDrvReg.h"

namespace {

constexpr u32 kPinKeyLen = 16;

// Wiped on every way out.
template <u32 N>
struct Secret {
    u8 b[N] = {};
    ~Secret() { QvMemSafeClear(b, N); }
};

QvErrorCode Challenge(u32 slot, u8* r, u32 n)
{
    const FatHookRandom random = FatTokenGetHooks()->GetRandom;
    if (!random) return QV_ERR_INVALID_DATA;
    return random(slot, 1, r, n);
}

QvErrorCode Des2(const u8* key, const u8* in, u32 len, u8* out)
{
    u32 n = len;
    return QvSymmEncEcb(QV_SYMM_3DES_2KEY, key, in, len, out, &n);
}

QvErrorCode Sm4(const u8* key, const u8* in, u32 len, u8* out)
{
    u32 n = len;
    return QvSymmEncEcb(QV_SYMM_SM4, key, in, len, out, &n);
}

// R followed by its complement: the block an 8-byte challenge gives the
// 16-byte ciphers, as the PIN cryptograms of this configuration make it.
void Doubled(const u8* r8, u8* q16)
{
    std::memcpy(q16, r8, 8);
    for (u32 i = 0; i < 8; ++i) q16[8 + i] = static_cast<u8>(~r8[i]);
}

// The short command (header, Lc, data) into the caller's cmd, checked
// against its room: the hooks hand the bytes back rather than send them.
QvErrorCode Put(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 len, u8* cmd, u32* cmdLen)
{
    if (!cmd || !cmdLen || len > 255 || *cmdLen < 5 + len) return SLOT_ERR_PARAM;
    fat::Cmd c;
    c.BeginS(cla, ins, p1, p2);
    c.Append(data, len);
    if (QvErrorCode rc = c.Finish()) return rc;
    std::memcpy(cmd, c.Data(), c.Length());
    *cmdLen = c.Length();
    return 0;
}

bool Given(const u8* challenge, u32 challengeLen, u32 wanted) { return challenge && challengeLen == wanted; }

bool Keys16(const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen)
{
    return oldPin && newPin && oldLen == kPinKeyLen && newLen == kPinKeyLen;
}

// 80 24 00 ref 14 in two-key triple DES: E = 3DES(key, block) and its 4-byte
// MAC under key chained from the 8-byte challenge.
QvErrorCode Des2ChangeCmd(const u8* r8, u32 ref, const u8* key, const u8* block, u8* cmd, u32* cmdLen)
{
    Secret<20> data;
    if (QvErrorCode rc = Des2(key, block, 16, data.b)) return rc;
    u32 macLen = 4;
    if (QvErrorCode rc = QvSymmMac(QV_SYMM_3DES_2KEY, key, r8, data.b, 16, data.b + 16, &macLen)) return rc;
    if (macLen != 4) return QV_ERR_GENERAL;
    return Put(0x80, 0x24, 0x00, static_cast<u8>(ref), data.b, 20, cmd, cmdLen);
}

// The SM4 MAC of the further forms: CBC-MAC with ISO/IEC 9797-1 padding 2,
// 4 bytes, its start value the 8 challenge bytes followed by 8 zero bytes (a
// 16-byte block from the 8-byte challenge, as the card's other SM4 MACs
// take it).
QvErrorCode Sm4Mac4(const u8* key, const u8* r8, const u8* data, u32 len, u8* mac)
{
    u8 iv[16] = {};
    std::memcpy(iv, r8, 8);
    u32 n = 4;
    const QvErrorCode rc = QvSymmMac(QV_SYMM_SM4, key, iv, data, len, mac, &n);
    return rc ? rc : n == 4 ? 0 : QV_ERR_GENERAL;
}

// 80 24 00 ref (len + 4) in SM4: SK = SM4(old PIN, R || ~R) over the 8-byte
// challenge, E = SM4(SK, block) (len bytes, whole blocks), then the SM4 MAC
// of E under SK.
QvErrorCode Sm4ChangeCmd(const u8* r8, u32 ref, const u8* oldPin, const u8* block, u32 len, u8* cmd, u32* cmdLen)
{
    Secret<16> q, sk;
    Secret<48 + 4> data;
    if (len > sizeof data.b - 4) return SLOT_ERR_PARAM;
    Doubled(r8, q.b);
    if (QvErrorCode rc = Sm4(oldPin, q.b, 16, sk.b)) return rc;
    if (QvErrorCode rc = Sm4(sk.b, block, len, data.b)) return rc;
    if (QvErrorCode rc = Sm4Mac4(sk.b, r8, data.b, len, data.b + len)) return rc;
    return Put(0x80, 0x24, 0x00, static_cast<u8>(ref), data.b, len + 4, cmd, cmdLen);
}

// The wrappers with a slot's signature: the arguments checked before a
// challenge is asked for (through hook slot 2), then the form over a fresh one.
u32 VerifyOverFresh(FatPinCmdWithChallenge form, u32 challengeLen, u32 pinLen, u32 slot, u32 ref, const u8* pin,
                    u32 len, u8* cmd, u32* cmdLen)
{
    if (!pin || len != pinLen) return SLOT_ERR_PARAM;
    Secret<16> r;
    if (QvErrorCode rc = Challenge(slot, r.b, challengeLen)) return rc;
    return form(slot, ref, r.b, challengeLen, pin, len, cmd, cmdLen);
}

u32 ChangeOverFresh(FatHookChangeCmdWithChallenge form, u32 slot, u32 ref, const u8* oldPin, u32 oldLen,
                    const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen)
{
    if (!Keys16(oldPin, oldLen, newPin, newLen)) return SLOT_ERR_PARAM;
    Secret<8> r;
    if (QvErrorCode rc = Challenge(slot, r.b, 8)) return rc;
    return form(slot, ref, r.b, 8, oldPin, oldLen, newPin, newLen, cmd, cmdLen);
}

}  // namespace

u32 FatTokenHookVerifyCmd(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen)
{
    if (!pin || len != kPinKeyLen) return SLOT_ERR_PARAM;
    Secret<16> r, q, sk;
    Secret<8> data;
    if (QvErrorCode rc = Challenge(slot, r.b, 16)) return rc;
    Doubled(r.b + 8, q.b);
    if (QvErrorCode rc = Des2(pin, q.b, 16, sk.b)) return rc;
    if (QvErrorCode rc = Des2(sk.b, r.b, 8, data.b)) return rc;
    return Put(0x80, 0x82, 0x00, static_cast<u8>(ref), data.b, 8, cmd, cmdLen);
}

namespace {
// The reference-2 proof under a 16-byte key: SM4 over the card's 16-byte
// challenge and 16 host bytes.
QvErrorCode Ref2ProofOver(const u8* challenge, u32 ref, const u8* key, u8* cmd, u32* cmdLen)
{
    Secret<32> rs, data;
    std::memcpy(rs.b, challenge, 16);
    QvGetRand(rs.b + 16, 16);
    u32 n = 32;
    if (QvErrorCode rc = QvSymmEncEcb(QV_SYMM_SM4, key, rs.b, 32, data.b, &n)) return rc;
    return Put(0x80, 0x82, 0x00, static_cast<u8>(ref), data.b, 32, cmd, cmdLen);
}
}  // namespace

u32 FatTokenHookVerifyCmdSm4(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen)
{
    if (!pin || len != kPinKeyLen) return SLOT_ERR_PARAM;
    Secret<16> r;
    if (QvErrorCode rc = Challenge(slot, r.b, 16)) return rc;
    return Ref2ProofOver(r.b, ref, pin, cmd, cmdLen);
}

u32 FatTokenHookExtAuthCmd(u32, u32 ref, const u8* data, u32 len, u8* cmd, u32* cmdLen)
{
    if (!data || !len) return SLOT_ERR_PARAM;
    return Put(0x00, 0x82, 0x00, static_cast<u8>(ref), data, len, cmd, cmdLen);
}

// 80 24 00 ref 14: SK = 3DES(old PIN, R || ~R) over the 8-byte challenge,
// E = 3DES(SK, new PIN), then its MAC under SK.
u32 FatTokenChangeCmdWithChallenge(u32, u32 ref, const u8* challenge, u32 challengeLen, const u8* oldPin, u32 oldLen,
                                   const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen)
{
    if (!Given(challenge, challengeLen, 8) || !Keys16(oldPin, oldLen, newPin, newLen)) return SLOT_ERR_PARAM;
    Secret<16> q, sk;
    Doubled(challenge, q.b);
    if (QvErrorCode rc = Des2(oldPin, q.b, 16, sk.b)) return rc;
    return Des2ChangeCmd(challenge, ref, sk.b, newPin, cmd, cmdLen);
}

u32 FatTokenHookChangeCmd(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen, u8* cmd,
                          u32* cmdLen)
{
    return ChangeOverFresh(FatTokenChangeCmdWithChallenge, slot, ref, oldPin, oldLen, newPin, newLen, cmd, cmdLen);
}

u32 FatTokenHookChangeKeyCmd(u32, u32, const u8*, u32, const u8* key, u32 len, u8* cmd, u32* cmdLen)
{
    if (!key || !len) return SLOT_ERR_PARAM;
    return Put(len == 16 ? 0x80 : 0x84, 0x12, 0x00, 0x08, key, len, cmd, cmdLen);
}

// ---- the format step -------------------------------------------------------------------------------

u32 FatTokenIsDefaultUserPin(const u8* pin, u32 len)
{
    const BlkProductCfgTag* profile = nullptr;
    if (!pin || len > 64 || TokenDrvGetProductConfig(&profile) != 0 || !profile) return 0;
    const BlkCfgValue64& d = profile->defaultUserPin;
    return len == d.length && std::memcmp(pin, d.data, len) == 0 ? 1 : 0;
}

u32 FatTokenFormatWithPin(u32 slot, const u8* defaultPin, u32 defaultLen, const u8* newPin, u32 newLen)
{
    const BlkFatTokenHooksTag* hooks = FatTokenGetHooks();
    if (!hooks->EncodePinHook) return QV_ERR_INVALID_DATA;
    Secret<64> a, b;
    u32 aLen = sizeof a.b, bLen = sizeof b.b;
    if (QvErrorCode rc = hooks->EncodePinHook(slot, defaultPin, defaultLen, a.b, &aLen)) return rc;
    if (QvErrorCode rc = hooks->EncodePinHook(slot, newPin, newLen, b.b, &bLen)) return rc;
    if (aLen != bLen) return SLOT_ERR_PARAM;
    const FatHookChangeCmd change = hooks->BuildChangeCmd;
    if (!change) return QV_ERR_INVALID_DATA;
    // Item 88's value: the change command's length (u16) and the command.
    Secret<2 + 256> value;
    const u32 room = 256 - 8;
    u32 g = room;
    if (QvErrorCode rc = change(slot, FAT_PIN_REF_USER, a.b, aLen, b.b, bLen, value.b + 2, &g)) return rc;
    if (g > room) return QV_APDU_ERR_ANSWER;  // a builder claiming more than its room
    fat::PutBe16(value.b, g);
    fat::Cmd cmd;
    fat::BuildInfoItem88(cmd, 0x3E5D, value.b, 2 + g);
    fat::Answer<64> answer;
    return fat::Send(slot, FatRoute::Hook, cmd, &answer, FatCmd::Item88);
}

u32 FatTokenHookFormat(u32 slot, const BlkInitTokenParamTag* param, u8* out, u32* outLen)
{
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) != 0 || !profile) return QV_ERR_INVALID_DATA;
    if (!param || !outLen) return SLOT_ERR_PARAM;
    const u32 room = *outLen;
    *outLen = 0;
    const bool withPin = profile->formatSetsPin && param->pinLen != kInitTokenNoLength && param->pinLen > 0 &&
                         param->pinLen <= sizeof param->pin && !FatTokenIsDefaultUserPin(param->pin, param->pinLen);
    if (withPin)
        return FatTokenFormatWithPin(slot, profile->defaultUserPin.data, profile->defaultUserPin.length, param->pin,
                                     param->pinLen);
    u32 n = room;
    const QvErrorCode rc = FatCosGetInfoItem88(slot, 0x6B2F, out, &n);
    if (rc == 0) *outLen = n;
    return rc;
}

// ---- further cryptogram forms -------------------------------------------------------------------
// Members no shipped table names.  Each form is computed over a challenge
// the caller gives (...WithChallenge; the change forms have the shape of
// hook slot 19, the verify forms the same argument order), and has a
// wrapper with the signature of the slot it can fill (verify: 7 or 8,
// FatHookPinCmd; change: 10, FatHookChangeCmd) that fetches the challenge
// through hook slot 2, so that an edition points the slot at it.  Where a
// form leaves a detail open, the choice made here is written beside it.

// 80 82 00 ref 10.  R = 16-byte challenge; SK = SM4(PIN, R[8..16) || ~R[8..16));
// the response block is R[0..8) followed by its complement (the same halving
// that makes SK, so both SM4 blocks are whole), and all 16 bytes of
// SM4(SK, block) travel.
u32 FatTokenVerifyCmdSm4WithChallenge(u32, u32 ref, const u8* challenge, u32 challengeLen, const u8* pin, u32 len,
                                      u8* cmd, u32* cmdLen)
{
    if (!Given(challenge, challengeLen, 16) || !pin || len != kPinKeyLen) return SLOT_ERR_PARAM;
    Secret<16> q, sk, data;
    Doubled(challenge + 8, q.b);
    if (QvErrorCode rc = Sm4(pin, q.b, 16, sk.b)) return rc;
    Doubled(challenge, q.b);
    if (QvErrorCode rc = Sm4(sk.b, q.b, 16, data.b)) return rc;
    return Put(0x80, 0x82, 0x00, static_cast<u8>(ref), data.b, 16, cmd, cmdLen);
}

u32 FatTokenVerifyCmdSm4(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen)
{
    return VerifyOverFresh(FatTokenVerifyCmdSm4WithChallenge, 16, kPinKeyLen, slot, ref, pin, len, cmd, cmdLen);
}

// 00 82 00 ref 08: an 8-byte challenge enciphered with two-key triple DES
// under the PIN.
u32 FatTokenVerifyCmdDesWithChallenge(u32, u32 ref, const u8* challenge, u32 challengeLen, const u8* pin, u32 len,
                                      u8* cmd, u32* cmdLen)
{
    if (!Given(challenge, challengeLen, 8) || !pin || len != kPinKeyLen) return SLOT_ERR_PARAM;
    Secret<8> data;
    if (QvErrorCode rc = Des2(pin, challenge, 8, data.b)) return rc;
    return Put(0x00, 0x82, 0x00, static_cast<u8>(ref), data.b, 8, cmd, cmdLen);
}

u32 FatTokenVerifyCmdDes(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen)
{
    return VerifyOverFresh(FatTokenVerifyCmdDesWithChallenge, 8, kPinKeyLen, slot, ref, pin, len, cmd, cmdLen);
}

// 80 82 00 ref 20: the reference-2 proof (SM4 over the 16-byte challenge and
// 16 host bytes) under the PIN XOR a second value.  The 32 bytes given are
// the 16-byte PIN followed by that value (so the member keeps the slot's
// signature and the caller's value carries both).
u32 FatTokenVerifyCmdRef2MaskedWithChallenge(u32, u32 ref, const u8* challenge, u32 challengeLen, const u8* pin,
                                             u32 len, u8* cmd, u32* cmdLen)
{
    if (!Given(challenge, challengeLen, 16) || !pin || len != 2 * kPinKeyLen) return SLOT_ERR_PARAM;
    Secret<16> key;
    for (u32 i = 0; i < kPinKeyLen; ++i) key.b[i] = static_cast<u8>(pin[i] ^ pin[kPinKeyLen + i]);
    return Ref2ProofOver(challenge, ref, key.b, cmd, cmdLen);
}

u32 FatTokenVerifyCmdRef2Masked(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen)
{
    return VerifyOverFresh(FatTokenVerifyCmdRef2MaskedWithChallenge, 16, 2 * kPinKeyLen, slot, ref, pin, len, cmd,
                           cmdLen);
}

// 80 24 00 ref 14 as the change cryptogram of this configuration, the new
// PIN XORed first with Q = R || ~R (the 16 bytes that make the session key:
// each challenge byte meets one PIN byte, its complement the other half).
u32 FatTokenChangeCmdXorWithChallenge(u32, u32 ref, const u8* challenge, u32 challengeLen, const u8* oldPin,
                                      u32 oldLen, const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen)
{
    if (!Given(challenge, challengeLen, 8) || !Keys16(oldPin, oldLen, newPin, newLen)) return SLOT_ERR_PARAM;
    Secret<16> q, sk, masked;
    Doubled(challenge, q.b);
    for (u32 i = 0; i < 16; ++i) masked.b[i] = static_cast<u8>(newPin[i] ^ q.b[i]);
    if (QvErrorCode rc = Des2(oldPin, q.b, 16, sk.b)) return rc;
    return Des2ChangeCmd(challenge, ref, sk.b, masked.b, cmd, cmdLen);
}

u32 FatTokenChangeCmdXor(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen, u8* cmd,
                         u32* cmdLen)
{
    return ChangeOverFresh(FatTokenChangeCmdXorWithChallenge, slot, ref, oldPin, oldLen, newPin, newLen, cmd, cmdLen);
}

// 80 24 00 ref 14 without a session key: E = 3DES(old PIN, new PIN), its
// 4-byte MAC under the old PIN chained from the 8-byte challenge.
u32 FatTokenChangeCmdNoSessionWithChallenge(u32, u32 ref, const u8* challenge, u32 challengeLen, const u8* oldPin,
                                            u32 oldLen, const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen)
{
    if (!Given(challenge, challengeLen, 8) || !Keys16(oldPin, oldLen, newPin, newLen)) return SLOT_ERR_PARAM;
    return Des2ChangeCmd(challenge, ref, oldPin, newPin, cmd, cmdLen);
}

u32 FatTokenChangeCmdNoSession(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen,
                               u8* cmd, u32* cmdLen)
{
    return ChangeOverFresh(FatTokenChangeCmdNoSessionWithChallenge, slot, ref, oldPin, oldLen, newPin, newLen, cmd,
                           cmdLen);
}

// 80 24 00 ref 14 in SM4: SK = SM4(old PIN, R || ~R) over the 8-byte
// challenge, E = SM4(SK, new PIN), then the SM4 MAC of E under SK.
u32 FatTokenChangeCmdSm4WithChallenge(u32, u32 ref, const u8* challenge, u32 challengeLen, const u8* oldPin,
                                      u32 oldLen, const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen)
{
    if (!Given(challenge, challengeLen, 8) || !Keys16(oldPin, oldLen, newPin, newLen)) return SLOT_ERR_PARAM;
    return Sm4ChangeCmd(challenge, ref, oldPin, newPin, 16, cmd, cmdLen);
}

u32 FatTokenChangeCmdSm4(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen, u8* cmd,
                         u32* cmdLen)
{
    return ChangeOverFresh(FatTokenChangeCmdSm4WithChallenge, slot, ref, oldPin, oldLen, newPin, newLen, cmd, cmdLen);
}

// 80 24 00 ref 34: the SM4 form with the new PIN's SM3 digest enciphered
// behind it (E = SM4(SK, new PIN || SM3(new PIN)), 48 bytes), so that the
// card can check what it deciphered; the SM4 MAC covers all of E.
u32 FatTokenChangeCmdSm4Sm3WithChallenge(u32, u32 ref, const u8* challenge, u32 challengeLen, const u8* oldPin,
                                         u32 oldLen, const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen)
{
    if (!Given(challenge, challengeLen, 8) || !Keys16(oldPin, oldLen, newPin, newLen)) return SLOT_ERR_PARAM;
    Secret<48> plain;
    std::memcpy(plain.b, newPin, 16);
    if (QvHashData(QV_HASH_SM3, newPin, 16, plain.b + 16) != 32) return QV_ERR_GENERAL;
    return Sm4ChangeCmd(challenge, ref, oldPin, plain.b, 48, cmd, cmdLen);
}

u32 FatTokenChangeCmdSm4Sm3(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen, u8* cmd,
                            u32* cmdLen)
{
    return ChangeOverFresh(FatTokenChangeCmdSm4Sm3WithChallenge, slot, ref, oldPin, oldLen, newPin, newLen, cmd,
                           cmdLen);
}
