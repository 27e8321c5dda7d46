// The second half of the GM card command set: commands that carry key
// material, PIN proofs or application creation (sent through the hook
// Transmit, the secure channel), the tagged extension commands (INS 33) and
// the fingerprint commands (INS 57).
#include <cstring>

#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmApduBuild.h"
#include "slot/QvSkfBlob.h"
#include "slot/SlotPin.h"

using gm::Answer;
using gm::Cmd;
using gm::GetBe16;
using gm::GetBe32;

namespace {

// The card gives the same word, 6A83, for two situations, so its meaning depends on the command
// that was sent: the fingerprint list reads it as an empty list, the PIN cache check as a missing
// login.
constexpr u16 kSwNothingEnrolled = 0x6A83;
constexpr u16 kSwPinKind1 = 0x6A83;
constexpr u16 kSwPinKind2 = 0x6A8C;
// Compared as a whole word, so only 6300 itself is turned into the retry error; other 63xx words
// pass through as they came.
constexpr u16 kSwNoRetries = 0x6300;
// Byte offsets of the 32-bit counters in the create record. A 16-bit one at offset 78 is handled
// apart, because its width differs.
constexpr u32 kAppRecordWords[] = {48, 68, 72};

// The card wants the record's counters big-endian; the caller's record is
// turned in place (its owner wipes it afterwards).
void AppRecordToCard(u8* r)
{
    // Each value is read in host order through memcpy, as the record is plain bytes with no
    // alignment promised. On a little-endian host a second pass would swap the values back, so a
    // record may go through here once only: a caller that wants to try again must fill it anew.
    for (u32 at : kAppRecordWords) {
        u32 v;
        std::memcpy(&v, r + at, 4);
        gm::PutBe32(r + at, v);
    }
    u16 c;
    std::memcpy(&c, r + 78, 2);
    gm::PutBe16(r + 78, c);
}

// u32 length m then m bytes (the row held m to what the answer carries, and
// to at most the m this call expects): m must be that length whole.  Handed
// out through the size-query convention.
QvErrorCode CountedWhole(const Answer& a, u32 m, u8* out, u32* outLen)
{
    // Reads four bytes without looking at a.len, so the answer rule of the command must already
    // have ensured them. For m = 256 the answer has to open with 00 00 01 00; a shorter count is
    // an error, not a partial result.
    if (GetBe32(a.data) != m)
        return QV_APDU_ERR_ANSWER;
    return QvGetReturnData(a.data + 4, m, out, outLen);
}

// u32 length (256 bits, or 32 bytes where inBytes), then r and s of 32 bytes
// each (the row held the answer to those 68 bytes) -> r || s.
QvErrorCode SignatureAnswer(const Answer& a, bool inBytes, u8* sig, u32* sigLen)
{
    // The two signature commands state the same length in different units, 256 as bits or 32 as
    // bytes. Accepting just the unit of the command at hand catches an answer of the wrong form.
    if (GetBe32(a.data) != (inBytes ? 32u : 256u))
        return QV_APDU_ERR_ANSWER;
    // r starts after the 4-byte length and s 32 bytes later, at 4 + 32 = 36. The join has no size
    // query: a null sig is a parameter error here.
    return GmSignatureJoin(a.data + 4, a.data + 36, 32, sig, sigLen);
}

// The key id is the first two bytes of the answer, big-endian. The callers run this only after a
// successful send.
void PutKeyIdAnswer(const Answer& a, u16* keyId) { *keyId = static_cast<u16>(GetBe16(a.data)); }

}  // namespace

// Joins two halves of equal length into one buffer. On an error neither out nor *outLen is
// changed, so a caller does not learn the needed size from a failed call; it is 2 * n, for
// instance 64 for n = 32.
QvErrorCode GmSignatureJoin(const u8* first, const u8* second, u32 n, u8* out, u32* outLen)
{
    // The limit of 64 on n also keeps 2 * n far from overflow in the room check below.
    if (first == nullptr || second == nullptr || out == nullptr || outLen == nullptr || n > 64)
        return SLOT_ERR_PARAM;
    if (*outLen < 2 * n)
        return SLOT_ERR_OUTPUT_SMALL;
    // out must not overlap the second half, since the first copy would overwrite it before it is
    // read.
    std::memcpy(out, first, n);
    std::memcpy(out + n, second, n);
    *outLen = 2 * n;
    return 0;
}

// ---- applications, PINs ----------------------------------------------------------------
QvErrorCode GmApduCreateApp(u32 slot, u8* record)
{
    // Checked before the conversion, which writes into the record. From then on the record is in
    // card order, whether or not the send succeeds.
    if (record == nullptr)
        return QV_APDU_ERR_ARG;
    AppRecordToCard(record);
    Cmd cmd;
    cmd.BeginE(0x80, 0x20, 0x00, 0x00);
    cmd.Append(record, GM_APP_CREATE_SIZE);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::CreateApp);
}

QvErrorCode GmApduCreateAppTlv(u32 slot, u8* record, u32 extra1, u32 extra2)
{
    if (record == nullptr)
        return QV_APDU_ERR_ARG;
    AppRecordToCard(record);
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xE4);
    // The tag length counts the record and the two 32-bit extras after it, 4 + 4 = 8 bytes.
    cmd.U8(GM_APP_CREATE_SIZE + 8);
    cmd.Append(record, GM_APP_CREATE_SIZE);
    cmd.U32(extra1);
    cmd.U32(extra2);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::CreateAppTlv);
}

QvErrorCode GmApduGetRemoteAuthParam(u32 slot, u16 appId, const u8* data, u32 dataLen, u8* out, u32* outLen,
                                     u8* publicKey)
{
    if (data == nullptr && dataLen != 0)
        return QV_ERR_INVALID_DATA;
    // The command has 10 bytes around the caller's data: C0 with its length (3), AppId and two
    // zeros (4), C1 with its length (3). A one-byte Lc counts at most 255, which leaves 245 for
    // the data.
    if (dataLen + 10 > 255 || publicKey == nullptr || outLen == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginS(0x80, 0x3B, 0x02, 0x00);
    // Tag C0 with a value of four bytes: the AppId and two zero bytes that follow.
    const u8 head[] = {0xC0, 0x00, 0x04};
    cmd.Append(head, 3);
    cmd.U16(appId);
    cmd.Zeros(2);
    cmd.U8(0xC1);
    cmd.U16(dataLen);
    cmd.Append(data, dataLen);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::RemoteAuthParam);
    if (rc != 0)
        return rc;
    // Two tag headers of three bytes make 6, so anything that short holds no value at all. The
    // check also makes the reads of the first tag and its length valid.
    if (a.len <= 6 || a.data[0] != 0xC0)
        return QV_APDU_ERR_ANSWER;
    // n comes from the card and is not used to reach into the answer until the total length below
    // has confirmed it.
    const u32 n = GetBe16(a.data + 1);
    // C0 n value, then C1 00 84 and the 132-byte public-key value (u32 bit
    // length, X, Y, 64 zero bytes) of which X and Y are taken; nothing after.
    constexpr u32 kKeyValue = 0x84;
    // The length must match exactly. With n = 16 the answer has 3 + 16 + 3 + 132 = 154 bytes; once
    // this holds, the second header and the key value lie wholly inside it.
    if (a.len != 3 + n + 3 + kKeyValue)
        return QV_APDU_ERR_ANSWER;
    const u8* tail = a.data + 3 + n;
    if (tail[0] != 0xC1 || tail[1] != 0x00 || tail[2] != 0x84)
        return QV_APDU_ERR_ANSWER;
    // The first value goes out before the public key, so that a failure here, such as too little
    // room, leaves publicKey untouched.
    rc = QvGetReturnData(a.data + 3, n, out, outLen);
    if (rc != 0)
        return rc;
    // On a size query (out null) the key is not written either. The offset skips the three header
    // bytes and the 4-byte bit length; the 64 bytes taken are X and Y, and publicKey must have
    // room for them.
    if (out != nullptr)
        std::memcpy(publicKey, tail + 3 + 4, 64);
    return 0;
}

// The proof has no length argument: 24 bytes are read from it whatever the hash algorithm, so the
// caller's buffer must hold that many.
QvErrorCode GmApduCachePinVerify(u32 slot, u16 appId, u8 pinKind, u32 hashAlg, const u8* proof)
{
    if (proof == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginS(0x80, 0x57, 0x0D, 0x00);
    cmd.U16(appId);
    cmd.U8(pinKind);
    cmd.U8(GmCardHashCode(hashAlg));
    cmd.Append(proof, 24);
    const QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::CachePinVerify);
    // Both words become one error meaning that no login is in place, so callers need not know the
    // card's codes. This has to happen before the raw status is passed on.
    if (rc == QvCardStatus(kSwPinKind1) || rc == QvCardStatus(kSwPinKind2))
        return SLOT_ERR_NO_LOGIN;
    if (rc == QvCardStatus(kSwNoRetries))
        return QV_SW_PIN_RETRY;  // no tries left
    return rc;
}

// ---- keys and private-key operations ---------------------------------------------------------
QvErrorCode GmApduExportPublicKey(u32 slot, u16 appId, u16 cntId, u32 keySpec, BlkAsymKeyTag* key)
{
    if (key == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    // Key spec 1 selects P1 01; every other value falls to 00, with no range check.
    cmd.BeginE(0x80, 0x88, keySpec == 1 ? 0x01 : 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::ExportPublicKey);
    if (rc != 0)
        return rc;
    // u32 bits, then an SM2 key's X and Y (exactly 32 bytes each), or an RSA
    // key's modulus (exactly bits / 8 bytes) and 4-byte exponent.
    if (a.len < 4)
        return QV_APDU_ERR_ANSWER;
    // The bit count decides how the rest is read. 256 can only mean SM2 here, since it is tested
    // before the RSA sizes.
    const u32 bits = GetBe32(a.data);
    if (bits == 256) {
        if (a.len != 4 + 64)
            return QV_APDU_ERR_ANSWER;
        gm::SetSm2Key(key, a.data + 4, a.data + 36, 32);
        return 0;
    }
    const u32 n = bits / 8;
    // bits % 8 is tested because the division above drops a remainder. A 2048-bit key gives n =
    // 256 and an answer of 4 + 256 + 4 = 264 bytes; a size without a code in GmRsaSizeCode is
    // refused even if the lengths agree.
    if (bits % 8 != 0 || GmRsaSizeCode(n) == 0 || a.len != 4 + n + 4)
        return QV_APDU_ERR_ANSWER;
    // The exponent is handed on in the four bytes the card sent, leading zeros included.
    gm::SetRsaKey(key, a.data + 4, n, a.data + 4 + n, 4);
    return 0;
}

QvErrorCode GmApduEccSign(u32 slot, u16 appId, u16 cntId, u32 mode, const u8* signerData, u32 signerLen,
                          const u8* data, u32 dataLen, u8* sig, u32* sigLen)
{
    if (data == nullptr || dataLen == 0 || sig == nullptr || sigLen == nullptr)
        return QV_APDU_ERR_ARG;
    // Mode 1 sends the data alone under P1 02. In the other modes the signer data is mandatory and
    // goes in front under P1 01.
    const bool hashed = mode == 1;
    if (!hashed && (signerData == nullptr || signerLen == 0))
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x74, hashed ? 0x02 : 0x01, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    // The signer data needs its own length, because the data after it has none and simply runs to
    // the end of the command.
    if (!hashed) {
        cmd.U32(signerLen);
        cmd.Append(signerData, signerLen);
    }
    cmd.Append(data, dataLen);
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::EccSign);
    return rc != 0 ? rc : SignatureAnswer(a, false, sig, sigLen);
}

QvErrorCode GmApduRsaSign(u32 slot, u16 appId, u16 cntId, u32 flag, u32 hashAlg, const u8* data, u32 dataLen,
                          u32 modulusLen, u8* sig, u32* sigLen)
{
    // sig may be null here, unlike in the ECC signature, for a size query. The query is answered
    // only after the card has run the command, so asking first and fetching later signs twice.
    if (data == nullptr || dataLen == 0 || sigLen == nullptr || GmRsaSizeCode(modulusLen) == 0)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x58, flag == 1 ? 0x02 : 0x01, GmCardHashCode(hashAlg));
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.Append(data, dataLen);
    Answer a;
    // modulusLen is given to the send as the answer length to expect, since an RSA signature is as
    // long as the modulus.
    const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::RsaSign, modulusLen);
    return rc != 0 ? rc : QvGetReturnData(a.data, a.len, sig, sigLen);
}

QvErrorCode GmApduSetSymmKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* key, u32 keyLen,
                             u16* keyId)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    // The key length travels in a 16-bit field, hence the upper limit. A code of 0 means that
    // GmSymmAlgCode knows no such pair of algorithm and mode.
    if (code == 0 || key == nullptr || keyLen == 0 || keyLen > 0xFFFF || keyId == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0xA2, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(code);
    cmd.U16(keyLen);
    cmd.Append(key, keyLen);
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::SetSymmKey);
    if (rc != 0)
        return rc;
    PutKeyIdAnswer(a, keyId);
    return 0;
}

// Same fields as GmApduSetSymmKey, but the key arrives wrapped and its length field is 32 bits
// wide instead of 16.
QvErrorCode GmApduImportSessionKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* wrapped,
                                   u32 wrappedLen, u16* keyId)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    if (code == 0 || wrapped == nullptr || wrappedLen == 0 || keyId == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0xA0, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(code);
    cmd.U32(wrappedLen);
    cmd.Append(wrapped, wrappedLen);
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::ImportSessionKey);
    if (rc != 0)
        return rc;
    PutKeyIdAnswer(a, keyId);
    return 0;
}

QvErrorCode GmApduImportSessionKeyTlv(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* wrapped,
                                      u32 wrappedLen, u16* keyId)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    if (code == 0 || wrapped == nullptr || wrappedLen == 0 || keyId == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xF7);
    // The value is the wrapped key and 10 bytes before it: AppId 2, CntId 2, algorithm code 4, key
    // length 2. A 128-byte wrapped key gives a tag length of 138.
    cmd.U16(wrappedLen + 10);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(code);
    cmd.U16(wrappedLen);
    cmd.Append(wrapped, wrappedLen);
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::ImportSessionKeyTlv);
    if (rc != 0)
        return rc;
    PutKeyIdAnswer(a, keyId);
    return 0;
}

QvErrorCode GmApduRsaGenSessionKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode,
                                   const BlkAsymKeyTag* pubKey, u16* keyId, u8* wrapped, u32* wrappedLen)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    // The exponent limit protects the right-aligned copy below: with more than four bytes its
    // start would lie before the array.
    if (code == 0 || !gm::IsRsaKey(pubKey) || pubKey->rsa.exponentLen > 4 || keyId == nullptr ||
        wrappedLen == nullptr)
        return QV_APDU_ERR_ARG;
    u8 e[4] = {};
    // Right-aligns the exponent in four bytes, as the card takes a fixed width. The three bytes 01
    // 00 01 become 00 01 00 01.
    std::memcpy(e + 4 - pubKey->rsa.exponentLen, pubKey->rsa.exponent, pubKey->rsa.exponentLen);
    Cmd cmd;
    cmd.BeginE(0x80, 0x5A, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(code);
    cmd.U32(pubKey->keyLen * 8);
    cmd.Append(pubKey->rsa.modulus, pubKey->keyLen);
    cmd.Append(e, 4);
    // The key id, then the key wrapped to that RSA key: as long as its modulus.
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::RsaGenSessionKey, 2 + pubKey->keyLen);
    if (rc != 0)
        return rc;
    PutKeyIdAnswer(a, keyId);
    // What follows the 2-byte key id is the wrapped key. The subtraction relies on the answer
    // having at least those two bytes.
    const u32 n = a.len - 2;
    // A null or short buffer is not an error: nothing is copied, *wrappedLen gets the needed size
    // and the call still returns 0 with the key id set. A caller must therefore compare the
    // returned length with its room before using the buffer.
    if (wrapped != nullptr && *wrappedLen >= n)
        std::memcpy(wrapped, a.data + 2, n);
    *wrappedLen = n;
    return 0;
}

QvErrorCode GmApduPrivKeyOpTlv(u32 slot, u16 appId, u16 cntId, u32 keySpec, const u8* data, u32 dataLen,
                               u32 modulusLen, u8* out, u32* outLen)
{
    if (data == nullptr || dataLen == 0 || outLen == nullptr || GmRsaSizeCode(modulusLen) == 0)
        return QV_APDU_ERR_ARG;
    const u32 lc = 3 + dataLen + 10;  // ED, u16 length, then the value
    Cmd cmd;
    // Picks the width of Lc by the data length. With 242 data bytes lc is 3 + 242 + 10 = 255 and
    // still fits one byte; with 243 it is 256 and needs the extended form.
    cmd.BeginTagged(lc > 255);
    cmd.U8(0xED);
    // Ten bytes precede the data in the value: AppId 2, CntId 2, a zero, the key-spec byte and the
    // 4-byte data length.
    cmd.U16(dataLen + 10);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U8(0);
    cmd.U8(keySpec == 2 ? 1 : 0);
    cmd.U32(dataLen);
    cmd.Append(data, dataLen);
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::PrivKeyOpTlv, modulusLen);
    // The result must be a full modulus long. A shorter count from the card is refused by
    // CountedWhole.
    return rc != 0 ? rc : CountedWhole(a, modulusLen, out, outLen);
}

// ---- tagged commands -------------------------------------------------------------------
QvErrorCode GmApduSetMediaId(u32 slot, const u8* id, u32 length)
{
    if (id == nullptr || length == 0 || length > 57)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xD0);
    cmd.U8(length);
    cmd.Append(id, length);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::SetMediaId);
}

QvErrorCode GmApduSetParamData(u32 slot, const u8* data, u32 length)
{
    // The tag length is a single byte, so the data could not reach past 255 in any case. The
    // extended header is used even for short data.
    if (data == nullptr || length == 0 || length > 247)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginTagged(true);
    cmd.U8(0xE0);
    cmd.U8(length);
    cmd.Append(data, length);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::SetParam);
}

// The same tag as GmApduSetParamData with an empty value. The setter refuses length 0, so this is
// the way to send the bare tag, and the answer is held to the same command row.
QvErrorCode GmApduSetParamCommand(u32 slot)
{
    Cmd cmd;
    cmd.BeginTagged(true);
    cmd.U8(0xE0);
    cmd.U8(0x00);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::SetParam);
}

QvErrorCode GmApduGetDevPinInfo(u32 slot, u8 kind, u32* maxRetries, u32* remaining, u32* defaultPin)
{
    Cmd cmd;
    cmd.BeginTagged(true);
    // Tag E3 and a 4-byte value: three zeros, then the kind of PIN asked about.
    const u8 body[] = {0xE3, 0x04, 0x00, 0x00, 0x00, kind};
    cmd.Append(body, sizeof(body));
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::GetDevPinInfo);
    if (rc != 0)
        return rc;
    // Both counters are checked before an output is written, so a refused answer leaves the
    // caller's variables as they were. The first two answer bytes are not used.
    if (!card::TriesAnswerSound(a.data[2], a.data[3]))
        return QV_APDU_ERR_ANSWER;
    if (maxRetries != nullptr)
        *maxRetries = a.data[2];
    if (remaining != nullptr)
        *remaining = a.data[3];
    if (defaultPin != nullptr)
        *defaultPin = a.data[4];
    return 0;
}

QvErrorCode GmApduObjectCreate(u32 slot, u16 appId, u16 cntId, u8 index, u32 size, u32 access1, u32 access2,
                               u32 access3)
{
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xE5);
    // 0x15 is 21: AppId 2, CntId 2, index 1 and four 32-bit words. A change to the fields has to
    // change this byte too.
    cmd.U8(0x15);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U8(index);
    cmd.U32(size);
    cmd.U32(access1);
    cmd.U32(access2);
    cmd.U32(access3);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::ObjectCreate);
}

QvErrorCode GmApduObjectInfo(u32 slot, u16 appId, u16 cntId, u32 words[7])
{
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xE6);
    cmd.U8(0x04);
    cmd.U16(appId);
    cmd.U16(cntId);
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::ObjectInfo);
    if (rc != 0)
        return rc;
    // The answer is read as seven big-endian words, 28 bytes. With words null the command is still
    // sent and only its status counts.
    if (words != nullptr)
        for (u32 i = 0; i < 7; ++i)
            words[i] = GetBe32(a.data + 4 * i);
    return 0;
}

QvErrorCode GmApduObjectRead(u32 slot, u16 appId, u16 cntId, u8 index, u32 length, u8* out, u32* outLen)
{
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xE7);
    // Nine bytes: AppId 2, CntId 2, index 1, length 4.
    cmd.U8(0x09);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U8(index);
    cmd.U32(length);
    // The answer counts the bytes it carries, at most those asked for (fewer
    // where the item is shorter).
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::ObjectRead, length);
    if (rc != 0)
        return rc;
    // Skips the 4-byte count and takes the payload size from the answer's own length, so a.len
    // must be at least 4 by this point.
    return QvGetReturnData(a.data + 4, a.len - 4, out, outLen);
}

QvErrorCode GmApduObjectWrite(u32 slot, u16 appId, u16 cntId, u8 index, const u8* data, u32 dataLen)
{
    if (data == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginTagged(true);
    cmd.U8(0xE8);
    // The value is the data and nine bytes before it: AppId 2, CntId 2, index 1, data length 4.
    // With dataLen 0 and a non-null pointer the command carries an empty item.
    cmd.U16(dataLen + 9);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U8(index);
    cmd.U32(dataLen);
    cmd.Append(data, dataLen);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::ObjectWrite);
}

QvErrorCode GmApduObjectDelete(u32 slot, u16 appId, u16 cntId, u8 index, u8 flag)
{
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xE9);
    cmd.U8(0x06);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U8(index);
    cmd.U8(flag);
    const QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::ObjectDelete);
    // An item that is not there counts as deleted, so repeating a delete succeeds. Other failures
    // are passed on.
    return rc == QV_SW_NO_ITEM ? 0 : rc;
}

QvErrorCode GmApduGenKeyPairTlv(u32 slot, u16 appId, u16 cntId, u32 keySpec, u32 bits, BlkAsymKeyTag* key)
{
    // Stays 0 for a size the switch does not list, and the argument check below turns that into an
    // error before anything is sent. The 256-bit code, 81, is the one for SM2.
    u8 sizeCode = 0;
    switch (bits) {
    case 1024: sizeCode = 0x01; break;
    case 2048: sizeCode = 0x02; break;
    case 4096: sizeCode = 0x04; break;
    case 256: sizeCode = 0x81; break;
    default: break;
    }
    if (key == nullptr || sizeCode == 0 || (keySpec != 1 && keySpec != 2))
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xEA);
    cmd.U8(0x08);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U8(sizeCode);
    // This command codes the key spec in its own way, 1 as 02 and 2 as 01. The private-key
    // commands send 0 or 1 for the same argument, so the expressions are not interchangeable.
    cmd.U8(keySpec == 1 ? 0x02 : 0x01);
    cmd.Zeros(2);
    // X and Y of 32 bytes each, or the modulus of bits / 8 bytes.
    const bool sm2 = bits == 256;
    const u32 n = bits / 8;
    Answer a;
    // The expected answer length depends on the key: 64 bytes for SM2, or bits / 8 for RSA, such
    // as 256 for a 2048-bit modulus.
    const QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::GenKeyPairTlv, sm2 ? 64 : n);
    if (rc != 0)
        return rc;
    if (sm2) {
        gm::SetSm2Key(key, a.data, a.data + 32, 32);
        return 0;
    }
    // The answer brings the modulus alone, so the public exponent is filled in here as 65537.
    static const u8 kF4[4] = {0x00, 0x01, 0x00, 0x01};
    gm::SetRsaKey(key, a.data, n, kF4, 4);
    return 0;
}

QvErrorCode GmApduCntKeyDelete(u32 slot, u16 appId, u16 cntId, u32 size, u32 keySpec)
{
    // size works as a selector, not as a length sent to the card: 16 means the certificate and 32
    // the key pair.
    if (size != 16 && size != 32)
        return SLOT_ERR_NOT_SUPPORTED;
    Cmd cmd;
    const bool cert = size == 16;
    cmd.BeginTagged(false);
    // Tag and command row must change together, as the row decides how the answer is judged.
    cmd.U8(cert ? 0xEC : 0xEB);
    cmd.U8(0x08);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.Zeros(3);
    cmd.U8(keySpec == 2 ? 1 : 0);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, cert ? GmCmd::CertDelete : GmCmd::KeyPairDelete);
}

// ---- fingerprints ------------------------------------------------------------------------
QvErrorCode GmApduFpCancel(u32 slot)
{
    Cmd cmd;
    cmd.BeginS(0x80, 0x57, 0x05, 0x00);
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::FpCancel);
}

QvErrorCode GmApduFpSetAlias(u32 slot, u16 appId, u8 fingerId, const char* alias)
{
    if (alias == nullptr)
        return QV_APDU_ERR_ARG;
    // Looks at one character more than the field holds. That tells a 16-character alias, which
    // fits, from a longer one, without reading further into the caller's string.
    const size_t n = strnlen(alias, 17);
    if (n > 16)
        return QV_APDU_ERR_ARG;
    // Zero-filled first, so a short alias is padded. One of exactly 16 characters fills the field
    // and has no terminator.
    u8 field[16] = {};
    std::memcpy(field, alias, n);
    Cmd cmd;
    cmd.BeginS(0x80, 0x57, 0x0B, 0x01);
    cmd.U16(appId);
    cmd.U8(fingerId);
    cmd.Append(field, sizeof(field));
    // Lc is the 19 data bytes the command carries.
    return gm::Send(slot, GmRoute::Plain, cmd, nullptr, GmCmd::FpSetAlias);
}

QvErrorCode GmApduFpDelete(u32 slot, u16 appId, u8 arg, u8 fingerId)
{
    Cmd cmd;
    // 0xFF stands for no particular finger: P2 becomes 00 and the id byte is left out. The two
    // must agree, because P2 tells the card whether the byte is there.
    cmd.BeginS(0x80, 0x57, 0x04, fingerId != 0xFF ? 0x01 : 0x00);
    cmd.U16(appId);
    cmd.U8(arg);
    if (fingerId != 0xFF)
        cmd.U8(fingerId);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::FpDelete);
}

// ---- PIN proofs and device authentication ------------------------------------------------
namespace {

// P2 of the PIN commands: 01 user PIN, 00 SO PIN.
bool PinP2(u32 pinType, u8* p2)
{
    // Other PIN types, the device PIN among them, are refused and leave *p2 alone.
    if (pinType != kPinUser && pinType != kPinSo)
        return false;
    *p2 = pinType == kPinUser ? 0x01 : 0x00;
    return true;
}

// The device PIN goes in the tagged form 80 33 under tag E1 (verify) or E2
// (change); the user and SO PINs under their own headers.
// Where the data of an extended command starts.
constexpr u32 kDataStart = 7;
// What precedes the proof or cipher in the data: the AppId, or the device
// PIN's tag and length.
constexpr u32 kPinHead = 2;
// The command carries just the first four bytes of the MAC.
constexpr u32 kPinMacLen = 4;

// The head of a PIN command: the user or SO PIN's own header and the AppId,
// or the device PIN's tagged form with its tag and the length under it.
// False for another PIN type.
bool BeginPinCmd(Cmd& cmd, u32 pinType, u8 cla, u8 ins, u16 appId, u8 tag, u32 tagLen)
{
    // The device form uses only tag and tagLen, the others only cla, ins and appId. Either way two
    // bytes precede the proof or cipher, which lets kPinHead serve both when the MAC range is
    // worked out.
    u8 p2 = 0;
    if (pinType == kPinDevice) {
        cmd.BeginTagged(true);
        cmd.U8(tag);
        cmd.U8(tagLen);
    } else if (PinP2(pinType, &p2)) {
        cmd.BeginE(cla, ins, 0x00, p2);
        cmd.U16(appId);
    } else {
        return false;
    }
    return true;
}

// 80 18 00 P2 | AppId | proof, or 80 33 00 00 | E1 10 | proof for the device PIN.
QvErrorCode AssembleVerifyPin(Cmd& cmd, u16 appId, u32 pinType, const u8* proof, u32 proofLen)
{
    // The simple checks run first, so the command is not begun for a bad proof. The device form
    // takes exactly 16 bytes; for the other PINs the length is not fixed here.
    if (proof == nullptr || proofLen == 0 || (pinType == kPinDevice && proofLen != 16) ||
        !BeginPinCmd(cmd, pinType, 0x80, 0x18, appId, 0xE1, proofLen))
        return QV_APDU_ERR_ARG;
    cmd.Append(proof, proofLen);
    return cmd.Finish();
}

// A command longer than the caller's room (when there is one) is refused
// with the length it needs: QV_APDU_ERR_SMALL, as SizedCopy answers.
QvErrorCode CheckRoom(const Cmd& cmd, u32* room)
{
    if (room == nullptr || cmd.Length() <= *room)
        return 0;
    *room = cmd.Length();
    return QV_APDU_ERR_SMALL;
}

// The PIN command row that a command's bytes name: the user and SO PINs'
// verify (80 18) and change (84 16) by their instruction, the device PIN's
// tagged forms 80 33 by the tag that opens their data (after an Lc of one
// byte, or of three where its first is 00).
bool PinCommandRow(const u8* command, u32 length, GmCmd* row)
{
    // The first length byte, command[4], is read next, so four header bytes and that one must be
    // there.
    if (length < 5)
        return false;
    // A zero first length byte marks the extended form, with the data at 7 instead of 5. For 80 33
    // 00 00 00 00 12 E1 10 the tag is found at offset 7 and gives the device PIN verify.
    const u32 dataAt = command[4] == 0 ? kDataStart : 5;
    for (GmCmd r : {GmCmd::VerifyPin, GmCmd::ChangePin, GmCmd::DevicePinVerify, GmCmd::DevicePinChange}) {
        const GmCardCommand& c = GmCardCommandOf(r);
        if (command[1] != c.ins)
            continue;
        // The two device PIN rows share instruction 33 and differ only in the tag. The length test
        // guards that read when a command has no data; rows without a selector match on the
        // instruction alone.
        if (c.sel == kGmAnySel || (length > dataAt && command[dataAt] == c.sel)) {
            *row = r;
            return true;
        }
    }
    return false;
}

// 84 16 00 P2 | AppId | enciphered new PIN | MAC, the MAC over everything
// before it; the device PIN: 80 33 00 00 | E2 14 | enciphered new PIN | MAC,
// the MAC over the cipher alone.  Lc counts the MAC, and the MAC covers Lc.
// The MAC is SM4 under key, with the IV 8 card random bytes then 8 zeros:
// the one card command this sends, and only once the command is known to
// fit room (null: the command is sent, not handed out).
QvErrorCode AssembleChangePin(u32 slot, Cmd& cmd, u16 appId, u32 pinType, const u8 key[16], const u8* cipher,
                              u32 cipherLen, u32* room)
{
    // tagLen includes the four MAC bytes, so 16 bytes of cipher give the 0x14 of the device form.
    if (cipher == nullptr || cipherLen == 0 || (pinType == kPinDevice && cipherLen != 16) ||
        !BeginPinCmd(cmd, pinType, 0x84, 0x16, appId, 0xE2, cipherLen + kPinMacLen))
        return QV_APDU_ERR_ARG;
    cmd.Append(cipher, cipherLen);
    // Keeps room for the MAC, so that the finish below sets the final Lc. The MAC of a user or SO
    // PIN command covers that Lc, which is why it cannot simply be appended afterwards.
    cmd.Zeros(kPinMacLen);
    QvErrorCode rc = cmd.Finish();
    if (rc == 0)
        rc = CheckRoom(cmd, room);
    if (rc != 0)
        return rc;
    u8 iv[16] = {};
    // Fills the first half of the IV from the card, which ties the MAC to the random drawn in this
    // call.
    if ((rc = GmApduGenRandom(slot, iv, 8)) != 0)
        return rc;
    // The device PIN's MAC starts at the cipher, offset 7 + 2 = 9; the others start at the class
    // byte, offset 0. With 16 cipher bytes both end before offset 25, and the MAC takes bytes 25
    // to 28.
    const u32 macFrom = pinType == kPinDevice ? kDataStart + kPinHead : 0;
    const u32 macTo = kDataStart + kPinHead + cipherLen;
    u8 mac[16];
    u32 macLen = sizeof(mac);
    rc = QvSymmMac(QV_SYMM_SM4, key, iv, cmd.Data() + macFrom, macTo - macFrom, mac, &macLen);
    // Guards the copy below against a MAC result of fewer than four bytes.
    if (rc == 0 && macLen < kPinMacLen)
        rc = QV_APDU_ERR_ARG;
    if (rc != 0)
        return rc;
    // Overwrites the reserved zeros in place, so neither the length nor Lc changes after the MAC
    // was computed.
    for (u32 i = 0; i < kPinMacLen; ++i)
        cmd.SetByte(macTo + i, mac[i]);
    return 0;
}

// The built command into the caller's buffer: *length is its room on the
// way in and the command's length on the way out; a command that does not
// fit writes nothing and gets QV_APDU_ERR_SMALL with the length it needs.
QvErrorCode CopyOut(const Cmd& cmd, u8* command, u32* length)
{
    return gm::SizedCopy(cmd.Data(), cmd.Length(), command, length);
}

// P2 of device authentication by algorithm and the token's command-format
// version; 0xFF for an algorithm the card does not take.
u8 DevAuthP2(u32 symmAlg, u32 cosVersion)
{
    // From version 2 on SM1 and SM4 have swapped codes: SM4 is 02 before and 00 after. SSF33 is 01
    // in both, so a wrong version shows only with the other two.
    const bool v2 = cosVersion >= 2;
    switch (symmAlg) {
    case QV_SYMM_SM1: return v2 ? 0x02 : 0x00;
    case QV_SYMM_SM4: return v2 ? 0x00 : 0x02;
    case QV_SYMM_SSF33: return 0x01;
    default: return 0xFF;
    }
}

}  // namespace

// The key is the first 16 of the 20 bytes of the PIN's SHA-1 digest. An empty PIN is accepted,
// even with a null pointer.
QvErrorCode GmPinKeyDerive(const u8* pin, u32 length, u8 key[16])
{
    if ((pin == nullptr && length != 0) || key == nullptr)
        return QV_APDU_ERR_ARG;
    u8 digest[64];
    // QvHashData reports failure with 0, the opposite of the QvErrorCode functions around it. The
    // digest is wiped on this path as well, and key is not written.
    if (QvHashData(QV_HASH_SHA1, pin, length, digest) == 0) {
        QvMemSafeClear(digest, sizeof(digest));
        return QV_APDU_ERR_ARG;
    }
    std::memcpy(key, digest, 16);
    QvMemSafeClear(digest, sizeof(digest));
    return 0;
}

// Only builds the command; nothing goes to the card. Since command may not be null, a caller
// learns the size by passing a small *length and reading it back after QV_APDU_ERR_SMALL.
QvErrorCode GmApduVerifyPinCmd(u16 appId, u32 pinType, const u8* proof, u32 proofLen, u8* command, u32* length)
{
    if (command == nullptr || length == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    const QvErrorCode rc = AssembleVerifyPin(cmd, appId, pinType, proof, proofLen);
    return rc != 0 ? rc : CopyOut(cmd, command, length);
}

QvErrorCode GmApduChangePinCmd(u32 slot, u16 appId, u32 pinType, const u8 key[16], const u8* cipher, u32 cipherLen,
                               u8* command, u32* length)
{
    if (key == nullptr || command == nullptr || length == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    // length is passed as the room, so a buffer that is too small is found before the card is
    // asked for random bytes. The copy below applies the same limit again.
    const QvErrorCode rc = AssembleChangePin(slot, cmd, appId, pinType, key, cipher, cipherLen, length);
    return rc != 0 ? rc : CopyOut(cmd, command, length);
}

QvErrorCode GmApduVerifyPinRaw(u32 slot, u16 appId, u32 pinType, const u8* proof, u32 proofLen)
{
    // The answer below is judged by the row of the user and SO PIN verify, which does not fit the
    // tagged device form.
    if (pinType == kPinDevice)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    const QvErrorCode rc = AssembleVerifyPin(cmd, appId, pinType, proof, proofLen);
    return rc != 0 ? rc : gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::VerifyPin);
}

QvErrorCode GmApduSendPinCmd(u32 slot, u32 pinType, bool change, const u8* command, u32 length)
{
    if (command == nullptr || length == 0 || length > GM_APDU_BUFFER)
        return QV_APDU_ERR_ARG;
    // The answer is held to the row of the command that goes: its
    // instruction, and for the tagged form its tag.  That command must be the
    // one the caller asked for, a verify or a change of the device PIN or of
    // an application's: a hook's command of another kind, or of no PIN row,
    // is not sent (the caller would book its answer against the wrong PIN).
    GmCmd row = GmCmd::VerifyPin;
    if (!PinCommandRow(command, length, &row))
        return QV_APDU_ERR_ARG;
    // Reduces the four rows to two questions, device PIN or not and change or verify, which are
    // then compared with what the caller asked for. A device verify handed in with change set
    // fails on the second.
    const bool device = row == GmCmd::DevicePinVerify || row == GmCmd::DevicePinChange;
    const bool changes = row == GmCmd::ChangePin || row == GmCmd::DevicePinChange;
    if (device != (pinType == kPinDevice) || changes != change)
        return QV_APDU_ERR_ARG;
    Answer a;
    // The bytes are complete, so they go straight to the exchange instead of through gm::Send,
    // which takes a Cmd. The answer body is received but not handed back.
    return card::Exchange(GmApduTransmit, slot, GmRoute::Secure, command, length, a.data, GM_APDU_BUFFER, &a.len,
                          GmAnswerRule(row));
}

QvErrorCode GmApduDevAuth(u32 slot, u32 symmAlg, u32 cosVersion, const u8* data, u32 length)
{
    const u8 p2 = DevAuthP2(symmAlg, cosVersion);
    if (p2 == 0xFF || data == nullptr || length == 0)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x10, 0x00, p2);
    cmd.Append(data, length);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::DevAuth);
}

QvErrorCode GmApduChangeDevAuthKey(u32 slot, u32 symmAlg, const u8* key, u32 keyLen)
{
    if (key == nullptr || keyLen == 0)
        return QV_APDU_ERR_ARG;
    u8 cla = 0x84;
    u8 p2 = 0;
    // A 16-byte key goes under class 80 with P2 FF, and symmAlg is then not looked at, not even
    // for an unknown value. Other lengths use class 84 and need a known algorithm; those P2 values
    // equal the ones of DevAuthP2 below version 2.
    if (keyLen == 16) {
        cla = 0x80;
        p2 = 0xFF;
    } else if (symmAlg == QV_SYMM_SM1) {
        p2 = 0x00;
    } else if (symmAlg == QV_SYMM_SM4) {
        p2 = 0x02;
    } else if (symmAlg == QV_SYMM_SSF33) {
        p2 = 0x01;
    } else {
        return QV_APDU_ERR_ARG;
    }
    Cmd cmd;
    cmd.BeginE(cla, 0x12, 0x00, p2);
    cmd.Append(key, keyLen);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::ChangeDevAuthKey);
}

QvErrorCode GmApduChangeDevAuthKeyV(u32 slot, u32 symmAlg, u32 cosVersion, const u8* key, u32 keyLen)
{
    // Unlike GmApduChangeDevAuthKey, this form gives a 16-byte key no special treatment: the class
    // is 84 for any length and the algorithm must be known.
    const u8 p2 = DevAuthP2(symmAlg, cosVersion);
    if (p2 == 0xFF || key == nullptr || keyLen == 0)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x84, 0x12, 0x00, p2);
    cmd.Append(key, keyLen);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::ChangeDevAuthKey);
}

QvErrorCode GmApduUnblockPinMac(u32 slot, u16 appId, const u8* data, u32 length)
{
    if (data == nullptr || length == 0)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x84, 0x1A, 0x00, 0x00);
    // The data follows the AppId unchanged. No MAC is computed or added here, in contrast to
    // AssembleChangePin.
    cmd.U16(appId);
    cmd.Append(data, length);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::UnblockPin);
}

QvErrorCode GmApduChangePinMac(u32 slot, u16 appId, u32 pinType, const u8* oldPin, u32 oldLen, const u8* newPin,
                               u32 newLen)
{
    // The limit on newLen leaves space for the AppId and the MAC in the largest command. It also
    // keeps cipherLen plus the MAC length from wrapping in the helper.
    if (pinType == kPinDevice || oldPin == nullptr || oldLen == 0 || newPin == nullptr || newLen == 0 ||
        newLen > GM_APDU_MAX_DATA - kPinHead - kPinMacLen)
        return QV_APDU_ERR_ARG;
    u8 key[16];
    QvErrorCode rc = GmPinKeyDerive(oldPin, oldLen, key);
    Cmd cmd;
    // The key derived from the old PIN serves only the MAC; the bytes of newPin go into the
    // command as they are. Null for the room means that the command is sent, so no caller buffer
    // limits it.
    if (rc == 0)
        rc = AssembleChangePin(slot, cmd, appId, pinType, key, newPin, newLen, nullptr);
    // Wiped whether or not the steps before succeeded, and before the send, which no longer needs
    // the key.
    QvMemSafeClear(key, sizeof(key));
    return rc != 0 ? rc : gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::ChangePin);
}

QvErrorCode GmApduUnblockPinRemote(u32 slot, u16 appId, u32 hashAlg, const u8* first, u32 firstLen,
                                   const u8* second, u32 secondLen)
{
    if ((first == nullptr && firstLen != 0) || (second == nullptr && secondLen != 0))
        return QV_ERR_INVALID_DATA;
    const u8 hash = GmCardHashCode(hashAlg);
    // 0xFF is the code for a hash the card does not know. The two lengths are limited by their
    // 16-bit fields.
    if (hash == 0xFF || firstLen > 0xFFFF || secondLen > 0xFFFF)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x3B, 0x03, hash);
    cmd.U8(0xC0);
    cmd.U16(4);
    cmd.U16(appId);
    cmd.U16(0);
    cmd.U8(0xC1);
    cmd.U16(firstLen);
    // A part that does not fit is an error of its own, never left out.
    if (firstLen > cmd.Room())
        return QV_ERR_INVALID_LENGTH;
    cmd.Append(first, firstLen);
    cmd.U8(0xC2);
    cmd.U16(secondLen);
    // Asked only now because the first part and the C2 header have already used some of the room.
    if (secondLen > cmd.Room())
        return QV_ERR_INVALID_LENGTH;
    cmd.Append(second, secondLen);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::UnblockPinRemote);
}

// ---- keys and private-key operations ------------------------------------------------------
QvErrorCode GmApduEccGenSessionKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode,
                                   const BlkAsymKeyTag* pubKey, u8* blob, u32 blobLen, u16* keyId)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    if (!gm::IsSm2Key(pubKey) || blob == nullptr || keyId == nullptr || code == 0)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x78, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    // The key size goes out in bits, then the point, then the algorithm code. The code comes last
    // here, while the RSA counterpart sends it before the key.
    cmd.U32(8 * pubKey->keyLen);
    gm::PutEccPoint(cmd, pubKey);
    cmd.U32(code);
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::EccGenSessionKey);
    if (rc != 0)
        return rc;
    // u32 bits, x, y (32 bytes each), hash (32), u32 CipherLen, Cipher, u16
    // KeyId, and nothing else.
    if (a.len < 106 || GetBe32(a.data) != 256)
        return QV_APDU_ERR_ANSWER;
    const u32 cipherLen = GetBe32(a.data + 100);
    // The stated length is compared with what is really left, instead of being added to 106, so a
    // huge value cannot overflow the sum. A 16-byte cipher makes an answer of 122 bytes.
    if (cipherLen != a.len - 106)
        return QV_APDU_ERR_ANSWER;
    // The blob has 164 bytes before the cipher: two 64-byte coordinate fields, the hash and a
    // 4-byte length. A 16-byte cipher thus needs 180.
    if (blobLen < 164 + cipherLen)
        return QV_APDU_ERR_SMALL;
    std::memset(blob, 0, 165);
    // The coordinates are 32 bytes in 64-byte fields and sit at the right end: X at 32, Y at 64 +
    // 32 = 96. The zeros from the memset are their padding.
    std::memcpy(blob + 32, a.data + 4, 32);
    std::memcpy(blob + 96, a.data + 36, 32);
    std::memcpy(blob + 128, a.data + 68, 32);
    // Stored in host order, as the blob is a structure for the caller; on the wire the same number
    // is big-endian.
    std::memcpy(blob + 160, &cipherLen, 4);
    std::memcpy(blob + 164, a.data + 104, cipherLen);
    *keyId = static_cast<u16>(GetBe16(a.data + a.len - 2));
    return 0;
}

namespace {

// The private-key operation header: 80 33 00 00 with a one-byte Lc up to 255
// bytes of data, else 00 and two bytes; then ED, the value length, AppId,
// CntId, 00 and the key-spec byte.
void BeginPrivKeyOp(Cmd& cmd, u32 valueLen, u16 appId, u16 cntId, u32 keySpec)
{
    // The three bytes are the tag ED and its 16-bit length, which Lc counts as well. A value of
    // 252 bytes still takes the short form.
    cmd.BeginTagged(3 + valueLen > 255);
    cmd.U8(0xED);
    cmd.U16(valueLen);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U8(0);
    cmd.U8(keySpec == 2 ? 1 : 0);
}

}  // namespace

QvErrorCode GmApduEccSignTlv(u32 slot, u16 appId, u16 cntId, u32 keySpec, const u8* first, u32 firstLen,
                             const u8* second, u32 secondLen, u8* sig, u32* sigLen)
{
    if (second == nullptr)
        return QV_ERR_INVALID_PARAM;
    // Limiting both lengths to the buffer size keeps their sum, plus 14, from wrapping. An empty
    // first part is allowed and sends a zero length.
    if ((first == nullptr && firstLen != 0) || sig == nullptr || sigLen == nullptr ||
        firstLen > GM_APDU_BUFFER || secondLen > GM_APDU_BUFFER)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    // 14 is the six bytes the header helper writes after the tag length, and the two 4-byte
    // lengths below. With nothing first and a 32-byte second part the value is 46.
    BeginPrivKeyOp(cmd, firstLen + secondLen + 14, appId, cntId, keySpec);
    cmd.U32(firstLen);
    cmd.Append(first, firstLen);
    cmd.U32(secondLen);
    cmd.Append(second, secondLen);
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::EccSignTlv);
    // This form states the signature length in bytes, so 32 is expected where GmApduEccSign
    // expects 256.
    return rc != 0 ? rc : SignatureAnswer(a, true, sig, sigLen);
}

QvErrorCode GmApduEccDecryptTlv(u32 slot, u16 appId, u16 cntId, u32 keySpec, const u8* cipher, u32 total,
                                u32 coordLen, u8* out, u32* outLen)
{
    // The input is X, Y, a 32-byte hash and the cipher in one run, so it must hold at least 2 *
    // coordLen + 32 bytes. coordLen is limited before it is multiplied.
    if (cipher == nullptr || outLen == nullptr || coordLen == 0 || coordLen > 64 || total > GM_APDU_BUFFER ||
        total < 2 * coordLen + 32)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    BeginPrivKeyOp(cmd, total + 14, appId, cntId, keySpec);
    cmd.U32(8 * coordLen);
    cmd.Append(cipher, 2 * coordLen + 32);
    // What remains after the point and the hash. With 32-byte coordinates and a total of 112 this
    // is 112 - 64 - 32 = 16. The card wants this length between the hash and the cipher, hence the
    // two appends.
    const u32 cipherLen = total - 2 * coordLen - 32;
    cmd.U32(cipherLen);
    cmd.Append(cipher + 2 * coordLen + 32, cipherLen);
    // The plaintext is as long as the cipher.
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::EccDecryptTlv, cipherLen);
    return rc != 0 ? rc : CountedWhole(a, cipherLen, out, outLen);
}

QvErrorCode GmApduWriteAsymKeyTlv(u32 slot, u16 appId, u16 cntId, u32 descriptor, const u8* keyData, u32 length)
{
    // 22 is what surrounds the key data: a 7-byte extended header, the tag with its length (3) and
    // 12 bytes of fields. At least four bytes are needed for the leading word.
    if (keyData == nullptr || length < 4 || length > GM_APDU_BUFFER - 22)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x33, 0x00, 0x00);
    cmd.U8(0xEF);
    cmd.U16(length + 12);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(descriptor);
    cmd.U32(length);
    u32 lead;
    // The first word of the key data is in host order and is sent big-endian; the rest goes out
    // unchanged. It replaces the original four bytes, so the total stays length.
    std::memcpy(&lead, keyData, 4);
    cmd.U32(lead);
    cmd.Append(keyData + 4, length - 4);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::ImportKeyPairTlv);
}

namespace {

// Two choices packed in one byte: x gives 3 for 2 and otherwise 1, y adds 4 for 2. So (1, 1) is 1,
// (2, 1) is 3, (1, 2) is 5 and (2, 2) is 7.
u8 KeyUsageByte(u32 x, u32 y) { return static_cast<u8>((x == 2 ? 3 : 1) | (y == 2 ? 4 : 0)); }

// The envelope's coordinates are right-aligned in 64-byte fields.
bool EnvelopeSizes(const BlkSkfEnvelopedKeyTag* env, u32* n, u32* pubN, u32* cipherLen)
{
    u32 pubBits, cl;
    // Reads the word at the start of PubKey by its byte offset, through memcpy, so no alignment of
    // the caller's envelope is assumed.
    std::memcpy(&pubBits, reinterpret_cast<const u8*>(env) + offsetof(BlkSkfEnvelopedKeyTag, PubKey), 4);
    // Offset 160 is behind the two 64-byte coordinates and the 32-byte hash.
    std::memcpy(&cl, reinterpret_cast<const u8*>(env) + offsetof(BlkSkfEnvelopedKeyTag, ECCCipherBlob) + 160, 4);
    *n = env->ulBits / 8;
    *pubN = pubBits / 8;
    *cipherLen = cl;
    // The outputs are already set when this turns out false, so callers must test the result
    // first. The limit of 64 bytes keeps PutRight inside its fields, and the one on the cipher
    // length keeps the body sums small. 256 bits give 32.
    return *n != 0 && *n <= 64 && env->ulBits % 8 == 0 && *pubN != 0 && *pubN <= 64 && pubBits % 8 == 0 &&
           cl <= GM_APDU_BUFFER;
}

// Takes the last n bytes of a 64-byte field, bytes 32 to 63 for n = 32. n must not exceed 64,
// which EnvelopeSizes ensures.
void PutRight(Cmd& cmd, const u8* field64, u32 n) { cmd.Append(field64 + 64 - n, n); }

}  // namespace

QvErrorCode GmApduEnvImportEccTlv(u32 slot, u16 appId, u16 cntId, u32 usageX, u32 usageY,
                                  const BlkSkfEnvelopedKeyTag* env)
{
    u32 n = 0, pubN = 0, cipherLen = 0;
    if (env == nullptr || !EnvelopeSizes(env, &n, &pubN, &cipherLen))
        return QV_APDU_ERR_ARG;
    const BlkSkfEccCipherTag& c = env->ECCCipherBlob;
    // The fixed 84 bytes are five 4-byte words, the 32-byte hash and the 32-byte private key. With
    // 32-byte coordinates on both points and a 16-byte cipher, body is 64 + 64 + 16 + 84 = 228 and
    // the tag length 240.
    const u32 body = 2 * n + 2 * pubN + cipherLen + 84;
    Cmd cmd;
    cmd.BeginE(0x80, 0x33, 0x00, 0x00);
    cmd.U8(0xEF);
    cmd.U16(body + 12);
    cmd.U16(appId);
    cmd.U16(cntId);
    // These four bytes stand where GmApduWriteAsymKeyTlv sends its descriptor word. The last is 82
    // here and 02 in the RSA import.
    cmd.U8(0);
    cmd.U8(0);
    cmd.U8(KeyUsageByte(usageX, usageY));
    cmd.U8(0x82);
    cmd.U32(body);
    cmd.U32(env->ulSymmAlgID);
    cmd.U32(env->ulBits);
    PutRight(cmd, c.XCoordinate, n);
    PutRight(cmd, c.YCoordinate, n);
    cmd.Append(c.HASH, 32);
    cmd.U32(cipherLen);
    cmd.Append(c.Cipher, cipherLen);
    cmd.U32(pubN * 8);
    PutRight(cmd, env->PubKey.XCoordinate, pubN);
    PutRight(cmd, env->PubKey.YCoordinate, pubN);
    cmd.U32(32);
    // The first 32 bytes of the field are sent, matching the constant length before them,
    // independent of n.
    cmd.Append(env->cbEncryptedPriKey, 32);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::ImportKeyPairTlv);
}

QvErrorCode GmApduEnvImportRsaTlv(u32 slot, u16 appId, u16 cntId, u32 usageX, u32 usageY, u32 symmAlg, u32 mode,
                                  const u8* wrapped, u32 wrappedLen, u32 keyBits, const u8* keyData, u32 keyLen)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    if (code == 0 || wrapped == nullptr || wrappedLen == 0 || keyData == nullptr || keyLen == 0 ||
        wrappedLen > GM_APDU_BUFFER || keyLen > GM_APDU_BUFFER)
        return QV_APDU_ERR_ARG;
    const u8 usage = KeyUsageByte(usageX, usageY);
    // Writes the opening that the parts share. part is 0 for a key sent in one command and 1 to 3
    // for the pieces of a split one.
    auto begin = [&](Cmd& cmd, u32 part) {
        cmd.BeginE(0x80, 0x33, 0x00, 0x00);
        cmd.U8(0xEF);
        cmd.U16(0);  // the tag length, set once the value is complete
        cmd.U16(appId);
        cmd.U16(cntId);
        cmd.U8(0);
        cmd.U8(part);
        cmd.U8(usage);
        cmd.U8(0x02);
    };
    auto send = [&](Cmd& cmd) {
        // The command must be complete before its length can be used. If it did not fit, the error
        // returns here and nothing is sent.
        const QvErrorCode rc = cmd.Finish();
        if (rc != 0)
            return rc;
        // The tag length lies at offset 8, behind the 7-byte header and the tag. It counts what
        // follows it, so the 10 bytes up to its end are taken off.
        gm::PutBe16(cmd.Data() + 8, cmd.Length() - 10);
        return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::ImportKeyPairTlv);
    };
    if (keyBits != 4096) {
        Cmd cmd;
        begin(cmd, 0);
        // Counts both byte strings and four words: code, wrapped length, key bits and key length.
        cmd.U32(wrappedLen + keyLen + 16);
        cmd.U32(code);
        cmd.U32(wrappedLen);
        cmd.Append(wrapped, wrappedLen);
        cmd.U32(keyBits);
        cmd.U32(keyLen);
        cmd.Append(keyData, keyLen);
        return send(cmd);
    }
    // A 4096-bit key does not fit one command: three parts.
    constexpr u32 kPart2 = 1280;
    // Checked before the first part goes, so a key that is too short does not leave the card with
    // half an import. It also keeps the later subtraction from wrapping.
    if (keyLen < kPart2)
        return SLOT_ERR_PARAM;
    Cmd one;
    begin(one, 1);
    one.U32(wrappedLen + 8);
    one.U32(code);
    one.U32(wrappedLen);
    one.Append(wrapped, wrappedLen);
    QvErrorCode rc = send(one);
    if (rc != 0)
        return rc;
    Cmd two;
    begin(two, 2);
    // The second part states the key size and its own 1280 bytes, not the length of the whole key.
    // The 8 counts those two words.
    two.U32(kPart2 + 8);
    two.U32(4096);
    two.U32(kPart2);
    two.Append(keyData, kPart2);
    // The parts go in order, and the first failure ends the sequence; the remaining ones are not
    // sent.
    if ((rc = send(two)) != 0)
        return rc;
    Cmd three;
    begin(three, 3);
    // The last part has no inner length or size word, just the rest of the key data. For a keyLen
    // of 2304 that is 2304 - 1280 = 1024 bytes.
    three.U32(keyLen - kPart2);
    three.Append(keyData + kPart2, keyLen - kPart2);
    return send(three);
}

QvErrorCode GmApduImportEccKeyPair(u32 slot, u16 appId, u16 cntId, u32 cosVersion, u32 algWord,
                                   const BlkSkfEnvelopedKeyTag* env)
{
    u32 n = 0, pubN = 0, cipherLen = 0;
    if (env == nullptr || !EnvelopeSizes(env, &n, &pubN, &cipherLen))
        return QV_APDU_ERR_ARG;
    const BlkSkfEccCipherTag& c = env->ECCCipherBlob;
    Cmd cmd;
    cmd.BeginE(0x80, 0x72, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    // The cipher block has the same bytes in both layouts and only changes its place, so it is
    // written once and called where each layout needs it.
    auto cipher = [&]() {
        PutRight(cmd, c.XCoordinate, n);
        PutRight(cmd, c.YCoordinate, n);
        cmd.Append(c.HASH, 32);
        cmd.U32(cipherLen);
        cmd.Append(c.Cipher, cipherLen);
    };
    // Below version 2 the private and public key come before the cipher, the bit count follows the
    // point, and the first word is a fixed 1, so algWord is not used. From version 2 on the cipher
    // comes first and the bit count precedes the point. The order must not be mixed.
    if (cosVersion < 2) {
        cmd.U32(1);
        cmd.U32(env->ulSymmAlgID);
        cmd.U32(env->ulBits);
        cmd.U32(32);
        cmd.Append(env->cbEncryptedPriKey, 32);
        PutRight(cmd, env->PubKey.XCoordinate, pubN);
        PutRight(cmd, env->PubKey.YCoordinate, pubN);
        cmd.U32(pubN * 8);
        cipher();
    } else {
        cmd.U32(algWord);
        cmd.U32(env->ulSymmAlgID);
        cmd.U32(env->ulBits);
        cipher();
        cmd.U32(pubN * 8);
        PutRight(cmd, env->PubKey.XCoordinate, pubN);
        PutRight(cmd, env->PubKey.YCoordinate, pubN);
        cmd.U32(32);
        cmd.Append(env->cbEncryptedPriKey, 32);
    }
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::ImportEccKeyPair);
}

QvErrorCode GmApduImportRsaKeyPair(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* wrapped,
                                   u32 wrappedLen, u32 keyBits, const u8* keyData, u32 keyLen)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    if (code == 0 || wrapped == nullptr || wrappedLen == 0 || keyData == nullptr || keyLen == 0)
        return QV_APDU_ERR_ARG;
    // The untagged RSA import carries the same data as the tagged one but has no usage byte and no
    // tag length, and it sends a key of any size in one command.
    Cmd cmd;
    cmd.BeginE(0x80, 0x56, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(code);
    cmd.U32(wrappedLen);
    cmd.Append(wrapped, wrappedLen);
    cmd.U32(keyBits);
    cmd.U32(keyLen);
    cmd.Append(keyData, keyLen);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::ImportRsaKeyPair);
}

// ---- device values over the plain transmit ---------------------------------------------------
QvErrorCode GmApduReadTagD1(u32 slot, u8 n, u8* out, u32* outLen)
{
    // Tag, length and n filler bytes must fit a one-byte Lc: 2 + 253 = 255.
    if (n == 0 || n > 253 || outLen == nullptr)
        return QV_APDU_ERR_ARG;
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xD1);
    cmd.U8(n);
    // The request is as long as the value wanted: n zero bytes.
    cmd.Zeros(n);
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::ReadTagD1);
    if (rc != 0)
        return rc;
    // D1, m (at most the n asked for), then exactly m bytes.
    if (a.len < 2 || a.data[0] != 0xD1 || a.data[1] > n || a.data[1] != a.len - 2)
        return QV_APDU_ERR_ANSWER;
    return QvGetReturnData(a.data + 2, a.data[1], out, outLen);
}

QvErrorCode GmApduGetDevPinInfoShort(u32 slot, u8 kind, u32* first, u32* second, u32* third, u32* fourth)
{
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xE3);
    cmd.U8(0x04);
    cmd.U8(0);
    cmd.U8(0);
    cmd.U8(0);
    cmd.U8(kind);
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Plain, cmd, &a, GmCmd::GetDevPinInfoShort);
    if (rc != 0)
        return rc;
    // The card's first byte belongs to second and its second byte to first; the order of the
    // parameters differs from that of the answer. Null outputs are skipped.
    if (second != nullptr)
        *second = a.data[0];
    if (first != nullptr)
        *first = a.data[1];
    if (third != nullptr)
        *third = a.data[2];
    if (fourth != nullptr)
        *fourth = a.data[3];
    return 0;
}

// ---- fingerprints -----------------------------------------------------------------------------
QvErrorCode GmApduFpList(u32 slot, u16 appId, u8 groupId, u32 aliasFlag, BlkGmFpGroupTag* records, u32* count)
{
    // *count is the number of records the caller has room for, so 0 cannot hold even one group.
    if (records == nullptr || count == nullptr || *count == 0)
        return QV_APDU_ERR_ARG;
    const bool group = groupId != 0xFF;
    Cmd cmd;
    // P2 combines two flags: bit 0 says that a group id follows, and 80 asks for aliases. A
    // groupId of 0xFF means no single group, and then the id byte is left out.
    cmd.BeginS(0x80, 0x57, 0x00, static_cast<u8>((group ? 0x01 : 0x00) | (aliasFlag != 0 ? 0x80 : 0x00)));
    cmd.U16(appId);
    if (group)
        cmd.U8(groupId);
    Answer a;
    QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::FpList);
    // Must come before the general error return, because an empty card answers with an error
    // status that callers should see as success.
    if (rc == QvCardStatus(kSwNothingEnrolled)) {
        // Nothing enrolled: empty records for the group(s) asked for.
        std::memset(&records[0], 0, sizeof(records[0]));
        if (!group) {
            records[0].groupId = 0;
            // Without a group asked for, the empty result covers groups 0 and 1. The second record
            // is written only if the caller has room for it.
            if (*count >= 2) {
                std::memset(&records[1], 0, sizeof(records[1]));
                records[1].groupId = 1;
            }
        } else {
            records[0].groupId = groupId;
        }
        return 0;
    }
    if (rc != 0)
        return rc;
    // The records, each l then l bytes (the group id, then 17 bytes a
    // finger), end exactly where the answer does; a group holds at most ten
    // fingers.  The whole answer is walked before a record is written.
    if (a.len < 19)
        return QV_APDU_ERR_ANSWER;
    u32 n = 0;
    for (u32 at = 0; at < a.len; ++n) {
        const u32 l = a.data[at];
        // l is 1 + 17 per finger: 18 for one, 35 for two, at most 171. An l of 1, a group without
        // fingers, passes. The room is compared by subtraction, and since at is below a.len it
        // cannot wrap.
        if (l % 17 != 1 || l > a.len - at - 1 || (l - 1) / 17 > 10)
            return QV_APDU_ERR_ANSWER;
        at += 1 + l;
    }
    // Tested after the whole walk and before the first write, so a caller with too few records
    // gets none changed.
    if (n > *count)
        return QV_APDU_ERR_SMALL;
    // The second walk needs no bounds checks of its own, as it goes over the same bytes that the
    // first one accepted.
    for (u32 i = 0, at = 0; i < n; ++i) {
        const u32 l = a.data[at];
        const u32 entries = (l - 1) / 17;
        BlkGmFpGroupTag& r = records[i];
        std::memset(&r, 0, sizeof(r));
        r.groupId = a.data[at + 1];
        r.count = static_cast<u8>(entries);
        r.aliasFlag = aliasFlag != 0 ? 1 : 0;
        for (u32 k = 0; k < entries; ++k) {
            // Skips the length byte and the group id, then 17 bytes a finger: one for the id and
            // 16 for the alias.
            const u8* e = a.data + at + 2 + 17 * k;
            r.entries[k].id = e[0];
            // An entry is 17 bytes with or without aliases. If none were asked for, the alias
            // stays zero instead of taking over what the card put there.
            if (aliasFlag != 0)
                std::memcpy(r.entries[k].alias, e + 1, 16);
        }
        at += 1 + l;
    }
    *count = n;
    return 0;
}

QvErrorCode GmApduFpGetInfo(u32 slot, u16 appId, u8 kind, u32 clear, u32* maxRetries, u32* remaining, u32* flag)
{
    Cmd cmd;
    cmd.BeginS(0x80, 0x57, 0x01, 0x00);
    cmd.U16(appId);
    cmd.U8(kind);
    // A nonzero clear sends 03 in this byte, so the same call can do more than read. Callers that
    // only want the counters pass 0.
    cmd.U8(clear != 0 ? 0x03 : 0x00);
    Answer a;
    const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, &a, GmCmd::FpGetInfo);
    if (rc != 0)
        return rc;
    // The counters are 16 bits wide here, at offsets 0 and 2, where the device PIN query has
    // single bytes. They are checked before an output is written.
    if (!card::TriesAnswerSound(GetBe16(a.data), GetBe16(a.data + 2)))
        return QV_APDU_ERR_ANSWER;
    if (maxRetries != nullptr)
        *maxRetries = GetBe16(a.data);
    if (remaining != nullptr)
        *remaining = GetBe16(a.data + 2);
    // The flag byte is reduced to 2 or 0, whatever nonzero value the card sends.
    if (flag != nullptr)
        *flag = a.data[4] != 0 ? 2 : 0;
    return 0;
}

QvErrorCode GmApduFpRegister(u32 slot, u16 appId, u8 arg1, u8 arg2, const u8* record)
{
    // The name field has 17 bytes and must hold a terminator within them, which limits the alias
    // to 16 characters. The record reaches to offset 29, and the caller must supply all of it.
    if (record == nullptr || std::memchr(record, 0, 17) == nullptr)
        return QV_APDU_ERR_ARG;
    u16 v17, v19;
    u32 w21, w25;
    // The numbers sit at odd offsets, so they are copied out instead of being read through
    // pointers.
    std::memcpy(&v17, record + 17, 2);
    std::memcpy(&v19, record + 19, 2);
    std::memcpy(&w21, record + 21, 4);
    std::memcpy(&w25, record + 25, 4);
    Cmd cmd;
    // P2 and the optional last field depend on the same word: nonzero gives P2 00 and the extra
    // 16-bit field, zero gives 01 without it. The two tests must stay in step.
    cmd.BeginS(0x80, 0x57, 0x02, w21 != 0 ? 0x00 : 0x01);
    cmd.U16(appId);
    cmd.U8(arg1);
    cmd.U8(arg2);
    u8 alias[16] = {};
    // Copies only up to the terminator into a zeroed field, so leftover bytes behind the name in
    // the caller's record do not reach the card.
    std::memcpy(alias, record, strnlen(reinterpret_cast<const char*>(record), 16));
    cmd.Append(alias, 16);
    cmd.U16(v17);
    cmd.U16(v19);
    if (w21 != 0)
        cmd.U16(w25 & 0xFFFF);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::FpRegister);
}

QvErrorCode GmApduFpVerify(u32 slot, u16 appId, u8 arg, u32 longForm)
{
    // The long form is tried first. 6A86 is the ISO 7816 status for wrong P1 or P2, so a card that
    // does not know this P2 gets the short form below.
    if (longForm != 0) {
        Cmd cmd;
        cmd.BeginS(0x80, 0x57, 0x03, 0x02);
        cmd.U16(appId);
        cmd.U8(arg);
        cmd.U16(0);
        const QvErrorCode rc = gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::FpVerify);
        // Success returns here as well, and so does a failed match. Only the parameter error goes
        // on, so a finger is not verified twice for one call.
        if (rc != QvCardStatus(0x6A86))
            return rc;
    }
    Cmd cmd;
    cmd.BeginS(0x80, 0x57, 0x03, 0x01);
    cmd.U16(appId);
    cmd.U8(arg);
    return gm::Send(slot, GmRoute::Secure, cmd, nullptr, GmCmd::FpVerify);
}
