// The PIN cryptograms of this configuration (hook slots 7 to 11, and 19:
// the change over a challenge the caller gives) and the format step of
// initialisation (hook slot 12).  The PIN arrives as the
// 16-byte key of the PIN encoding; it keys two-key triple DES (references 1
// and 3) or SM4 (reference 2) over a fresh card challenge, so that what
// travels proves the key without showing it and cannot be replayed.
#include <cstring>

#include "common/QvCommon.h"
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

void Complement(const u8* in, u8* out, u32 n)
{
    for (u32 i = 0; i < n; ++i) out[i] = static_cast<u8>(~in[i]);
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

}  // namespace

u32 FatTokenHookVerifyCmd(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen)
{
    if (!pin || len != kPinKeyLen) return SLOT_ERR_PARAM;
    Secret<16> r, q, sk;
    Secret<8> data;
    if (QvErrorCode rc = Challenge(slot, r.b, 16)) return rc;
    std::memcpy(q.b, r.b + 8, 8);
    Complement(r.b + 8, q.b + 8, 8);
    if (QvErrorCode rc = Des2(pin, q.b, 16, sk.b)) return rc;
    if (QvErrorCode rc = Des2(sk.b, r.b, 8, data.b)) return rc;
    return Put(0x80, 0x82, 0x00, static_cast<u8>(ref), data.b, 8, cmd, cmdLen);
}

u32 FatTokenHookVerifyCmdRef2(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen)
{
    if (!pin || len != kPinKeyLen) return SLOT_ERR_PARAM;
    Secret<32> rs, data;
    if (QvErrorCode rc = Challenge(slot, rs.b, 16)) return rc;
    QvGetRand(rs.b + 16, 16);
    u32 n = 32;
    if (QvErrorCode rc = QvSymmEncEcb(QV_SYMM_SM4, pin, rs.b, 32, data.b, &n)) return rc;
    return Put(0x80, 0x82, 0x00, static_cast<u8>(ref), data.b, 32, cmd, cmdLen);
}

u32 FatTokenHookExtAuthCmd(u32, u32 ref, const u8* data, u32 len, u8* cmd, u32* cmdLen)
{
    if (!data || !len) return SLOT_ERR_PARAM;
    return Put(0x00, 0x82, 0x00, static_cast<u8>(ref), data, len, cmd, cmdLen);
}

u32 FatTokenChangeCmdWithChallenge(u32, u32 ref, const u8* challenge, u32 challengeLen, const u8* oldPin, u32 oldLen,
                                   const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen)
{
    if (!challenge || challengeLen != 8) return SLOT_ERR_PARAM;
    if (!oldPin || !newPin || oldLen != kPinKeyLen || newLen != kPinKeyLen) return SLOT_ERR_PARAM;
    const u8* r = challenge;
    Secret<16> q, sk;
    Secret<20> data;
    std::memcpy(q.b, r, 8);
    Complement(r, q.b + 8, 8);
    if (QvErrorCode rc = Des2(oldPin, q.b, 16, sk.b)) return rc;
    if (QvErrorCode rc = Des2(sk.b, newPin, 16, data.b)) return rc;
    u32 macLen = 4;
    if (QvErrorCode rc = QvSymmMac(QV_SYMM_3DES_2KEY, sk.b, r, data.b, 16, data.b + 16, &macLen)) return rc;
    if (macLen != 4) return QV_ERR_GENERAL;
    return Put(0x80, 0x24, 0x00, static_cast<u8>(ref), data.b, 20, cmd, cmdLen);
}

u32 FatTokenHookChangeCmd(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen, u8* cmd,
                          u32* cmdLen)
{
    if (!oldPin || !newPin || oldLen != kPinKeyLen || newLen != kPinKeyLen) return SLOT_ERR_PARAM;
    u8 r[8];
    if (QvErrorCode rc = Challenge(slot, r, 8)) return rc;
    return FatTokenChangeCmdWithChallenge(slot, ref, r, sizeof r, oldPin, oldLen, newPin, newLen, cmd, cmdLen);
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
    return fat::Send(slot, FatRoute::Hook, cmd, &answer);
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
