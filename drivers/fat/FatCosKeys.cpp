// The FAT-COS commands that carry secrets: PIN proofs, PIN changes and the
// unblock (their cryptograms come from the hook table), and the card's
// session-key cipher.  Every buffer that held key material is wiped.
#include <cstring>

#include "crypto/QvSymm.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatCosBuild.h"
#include "drivers/fat/FatHooks.h"

using namespace fat;

namespace {

constexpr u32 kPinCmdMax = 256;

// A command a hook member built: at least a header, within the buffer.
QvErrorCode SendBuilt(u32 slot, u32 rc, u8* cmd, u32 len, FatCmd row)
{
    if (rc == 0 && (len < 4 || len > kPinCmdMax)) rc = QV_APDU_ERR_ANSWER;
    if (rc == 0) rc = SendBytes(slot, FatRoute::Hook, cmd, len, nullptr, 0, nullptr, row);
    QvMemSafeClear(cmd, kPinCmdMax);
    return rc;
}

// The piece size of the session-key cipher: the write limit in whole blocks
// of 16 (so of 8 as well); a card that names less cannot take one block.
QvErrorCode CipherPiece(u32 slot, u32* piece)
{
    BlkFatCosInfoTag* r = nullptr;
    if (QvErrorCode rc = FatCosGetInfo(slot, &r)) return rc;
    *piece = r->writeLimit & ~15u;
    return *piece ? 0 : QV_APDU_ERR_ANSWER;
}

}  // namespace

QvErrorCode FatCosPinCommand(u32 slot, u32 ref, const u8* pin, u32 length)
{
    if (!pin || length == 0) return QV_APDU_ERR_ARG;
    const BlkFatTokenHooksTag* hooks = FatTokenGetHooks();
    const FatHookPinCmd build = ref == 2 ? hooks->BuildVerifyCmdRef2 : ref == 4 ? hooks->BuildExtAuthCmd
                                                                                : hooks->BuildVerifyCmd;
    if (!build || !hooks->Transmit) return QV_ERR_INVALID_DATA;
    u8 cmd[kPinCmdMax] = {};
    u32 len = sizeof cmd;
    const u32 rc = build(slot, ref, pin, length, cmd, &len);
    return SendBuilt(slot, rc, cmd, len, FatCmd::Verify);
}

QvErrorCode FatCosChangePinCommand(u32 slot, u32 ref, const u8* oldPin, u32 oldLength, const u8* newPin,
                                   u32 newLength)
{
    if (!newPin || newLength == 0 || (oldLength && !oldPin)) return QV_APDU_ERR_ARG;
    const BlkFatTokenHooksTag* hooks = FatTokenGetHooks();
    const FatHookChangeCmd build = ref == 4 ? hooks->BuildChangeKeyCmd : hooks->BuildChangeCmd;
    if (!build || !hooks->Transmit) return QV_ERR_INVALID_DATA;
    u8 cmd[kPinCmdMax] = {};
    u32 len = sizeof cmd;
    const u32 rc = build(slot, ref, oldPin, oldLength, newPin, newLength, cmd, &len);
    return SendBuilt(slot, rc, cmd, len, FatCmd::ChangePin);
}

QvErrorCode FatCosUnblockPinCommand(u32 slot, const u8* soKey, u32 soKeyLength, const u8* userKey,
                                    u32 userKeyLength)
{
    if (!soKey || soKeyLength != 16 || !userKey || userKeyLength != 16) return QV_APDU_ERR_ARG;
    const BlkFatTokenHooksTag* hooks = FatTokenGetHooks();
    if (!hooks->GetRandom || !hooks->Transmit) return QV_ERR_INVALID_DATA;
    u8 random[16] = {};
    u8 body[16 + 8] = {};
    QvErrorCode rc = hooks->GetRandom(slot, 1, random, sizeof random);
    u32 n = 16;
    if (rc == 0) rc = QvSymmEncEcb(QV_SYMM_3DES_2KEY, soKey, userKey, 16, body, &n);
    if (rc == 0 && n != 16) rc = QV_ERR_GENERAL;
    u32 macLen = 8;
    // The MAC chains from the challenge; the 8-byte cipher takes its first half.
    if (rc == 0) rc = QvSymmMac(QV_SYMM_3DES_2KEY, soKey, random, body, 16, body + 16, &macLen);
    if (rc == 0 && macLen < 4) rc = QV_ERR_GENERAL;
    if (rc == 0) {
        Cmd c;
        c.BeginS(0x80, 0x2C, 0x83, 0x81);
        c.Append(body, 16 + 4);
        rc = Send(slot, FatRoute::Hook, c, FatCmd::Unblock);
    }
    QvMemSafeClear(random, sizeof random);
    QvMemSafeClear(body, sizeof body);
    return rc;
}

QvErrorCode FatCosSKeyInit(u32 slot, u8 alg, u8 keyRef, const u8* key, u32 keyLength, u8 mode, const u8* iv,
                           u32 ivLength)
{
    if ((keyLength && !key) || keyLength > 64 || (ivLength && !iv) || ivLength > 64) return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginS(0x80, 0xCC, keyLength ? 0x01 : 0x04, alg);
    c.U8(mode);
    if (keyLength)
        c.Append(key, keyLength);
    else
        c.U8(keyRef);
    c.Append(iv, ivLength);
    return Send(slot, keyLength ? FatRoute::Hook : FatRoute::Plain, c, FatCmd::SKeyInit);
}

QvErrorCode FatCosSKeyCipher(u32 slot, u8 alg, u32 final, const u8* data, u32 length, u8* out, u32* outLen)
{
    const u32 room = out && outLen ? *outLen : 0;
    if (outLen) *outLen = 0;
    if ((length && !data) || length > 0xFFFF) return QV_APDU_ERR_ARG;
    const u8 lastP1 = final ? 0x03 : 0x02;
    // Whole blocks in, as many out where the caller takes an answer (a
    // cipher; a MAC's end, its last block sent alone); none where it takes
    // none (a MAC's updates).  With no data, a MAC's end is one block.
    if (length == 0) {
        Cmd c;
        c.BeginS0(0x80, 0xCC, lastP1, alg, 0);
        Answer<16> a;
        const u32 block = alg <= 2 ? 8 : 16;
        if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::SKeyCipher, room ? block : 0)) return rc;
        if (a.len > room) return QV_APDU_ERR_SMALL;
        if (a.len) std::memcpy(out, a.data, a.len);
        if (outLen) *outLen = a.len;
        return 0;
    }
    u32 limit = 0;
    if (QvErrorCode rc = CipherPiece(slot, &limit)) return rc;
    if (room && room < length) return QV_APDU_ERR_SMALL;
    Stage stage(length < limit ? length : limit);
    if (!stage.Data()) return QV_ERR_NO_MEMORY;
    QvErrorCode rc = 0;
    u32 got = 0;
    for (u32 done = 0; done < length && rc == 0;) {
        const u32 piece = length - done < limit ? length - done : limit;
        const bool last = done + piece == length;
        Cmd c;
        c.BeginE(0x80, 0xCC, last ? lastP1 : 0x02, alg);
        c.Append(data + done, piece);
        if (QvErrorCode finished = c.Finish()) {
            rc = finished;
            break;
        }
        const u32 want = room ? piece : 0;
        u32 n = 0;
        rc = SendBytes(slot, FatRoute::Plain, c.Data(), c.Length(), stage.Data(), stage.Size(), &n, FatCmd::SKeyCipher,
                       want);
        if (rc == 0 && n) std::memcpy(out + got, stage.Data(), n);
        got += n;
        done += piece;
    }
    if (rc == 0 && outLen) *outLen = got;
    return rc;
}
