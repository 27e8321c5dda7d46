// The second half of the GM card command set: commands that carry key
// material, PIN proofs or application creation (sent through the hook
// Transmit, the secure channel), the tagged extension commands (INS 33) and
// the fingerprint commands (INS 57).
#include <cstring>

#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmApduBuild.h"

using gm::Answer;
using gm::Cmd;
using gm::GetBe16;
using gm::GetBe32;

namespace {

// Turns each call into one card command and unpacks what comes back. Arguments are checked first,
// the bytes are laid into a local Cmd, FinishAndSend closes and sends it, and the length of an
// answer is tested before its bytes reach the caller's outputs. Nothing is kept between calls:
// application and container ids come in as arguments, and commands that set up a session key hand
// back the card's key id for the caller to hold. Lengths inside answers are in bits for some
// commands and in bytes for others, so each decoder converts before it compares.
constexpr u16 kSwObjectGone = 0x6A93;
constexpr u16 kSwPinKind1 = 0x6A83;
constexpr u16 kSwPinKind2 = 0x6A8C;
constexpr u16 kSwNoRetries = 0x6300;
// Byte offsets of the u32 fields in the 80-byte creation record. The u16 at 78 is handled apart;
// it fills bytes 78 and 79, the last two of the record.
constexpr u32 kAppRecordWords[] = {48, 68, 72};

// A command that Finish rejects is not sent; its error goes straight back. Commands that need only
// the card's status pass a null answer.
QvErrorCode FinishAndSend(u32 slot, bool hook, Cmd& cmd, Answer* answer)
{
    const QvErrorCode rc = cmd.Finish();
    return rc != 0 ? rc : gm::Send(slot, hook, cmd, answer);
}

// The card wants the record's counters big-endian; the caller's record is
// turned in place (its owner wipes it afterwards).
void AppRecordToCard(u8* r)
{
    // Each word is read in host order through memcpy, since the byte record promises no alignment,
    // and written back big-endian: on a little-endian host 01 00 00 00 becomes 00 00 00 01. A
    // second pass over the same record would swap it back, so a caller that repeats a creation
    // must fill the record afresh.
    for (u32 at : kAppRecordWords) {
        u32 v;
        std::memcpy(&v, r + at, 4);
        gm::PutBe32(r + at, v);
    }
    u16 c;
    std::memcpy(&c, r + 78, 2);
    gm::PutBe16(r + 78, c);
}

// u32 length m then m bytes, handed out through the size-query convention.
QvErrorCode LengthPrefixed(const Answer& a, u8* out, u32* outLen)
{
    if (a.len < 4)
        return GM_ERR_APDU_ANSWER;
    const u32 m = GetBe32(a.data);
    // Compared by subtraction, which the test above keeps from going below zero; 4 + m could wrap
    // for a huge m sent by the card. Bytes after the m counted ones are tolerated and ignored.
    if (m > a.len - 4)
        return GM_ERR_APDU_ANSWER;
    return QvGetReturnData(a.data + 4, m, out, outLen);
}

// u32 length n (bits when inBits), then r (n) and s (n) -> r || s.
QvErrorCode SignatureAnswer(const Answer& a, bool inBits, u8* sig, u32* sigLen)
{
    // With inBits, a length word of 256 gives n = 32, so r is at 4..35, s at 36..67, and the
    // answer needs at least 68 bytes.
    if (a.len < 4)
        return GM_ERR_APDU_ANSWER;
    const u32 n = inBits ? GetBe32(a.data) / 8 : GetBe32(a.data);
    // The bound of 64 must come before the length test: it keeps 2 * n small enough not to wrap
    // and protects the two 64-byte locals below.
    if (n == 0 || n > 64 || a.len < 4 + 2 * n)
        return GM_ERR_APDU_ANSWER;
    u8 r[64] = {}, s[64] = {};
    std::memcpy(r, a.data + 4, n);
    std::memcpy(s, a.data + 4 + n, n);
    return GmSignatureJoin(r, s, n, sig, sigLen);
}

// Reads two bytes without looking at the length, so callers must first have checked that the
// answer holds them.
void PutKeyIdAnswer(const Answer& a, u16* keyId) { *keyId = static_cast<u16>(GetBe16(a.data)); }

}  // namespace

// Writes first and second back to back, n bytes from each, so n = 32 needs 64 bytes of room. There
// is no size query here: a null out is an argument error, and when the room is short *outLen keeps
// the caller's value.
QvErrorCode GmSignatureJoin(const u8* first, const u8* second, u32 n, u8* out, u32* outLen)
{
    if (first == nullptr || second == nullptr || out == nullptr || outLen == nullptr || n > 64)
        return GM_ERR_PARAM;
    if (*outLen < 2 * n)
        return GM_ERR_OUTPUT_SMALL;
    std::memcpy(out, first, n);
    std::memcpy(out + n, second, n);
    *outLen = 2 * n;
    return 0;
}

// ---- applications, PINs ----------------------------------------------------------------
QvErrorCode GmApduCreateApp(u32 slot, u8* record)
{
    if (record == nullptr)
        return GM_ERR_APDU_ARG;
    // Changes the caller's record even when the command then fails, so the record can't simply be
    // passed in again.
    AppRecordToCard(record);
    Cmd cmd;
    cmd.BeginE(0x80, 0x20, 0x00, 0x00);
    cmd.Append(record, GM_APP_CREATE_SIZE);
    return FinishAndSend(slot, true, cmd, nullptr);
}

QvErrorCode GmApduCreateAppTlv(u32 slot, u8* record, u32 extra1, u32 extra2)
{
    if (record == nullptr)
        return GM_ERR_APDU_ARG;
    AppRecordToCard(record);
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xE4);
    // The value is 88 bytes: the 80-byte record and the two u32 extras that follow it.
    cmd.U8(GM_APP_CREATE_SIZE + 8);
    cmd.Append(record, GM_APP_CREATE_SIZE);
    cmd.U32(extra1);
    cmd.U32(extra2);
    return FinishAndSend(slot, true, cmd, nullptr);
}

// Sends two tagged items, C0 with the application id and C1 with the caller's data, and expects
// the same two tags back. The C0 value goes to out, the key coordinates to publicKey.
QvErrorCode GmApduGetRemoteAuthParam(u32 slot, u16 appId, const u8* data, u32 dataLen, u8* out, u32* outLen,
                                     u8* publicKey)
{
    if (data == nullptr && dataLen != 0)
        return QV_ERR_INVALID_DATA;
    // The 10 fixed bytes are the C0 item (3 of head, 2 of id, 2 zeros) and the 3-byte head of C1.
    // The data field must fit a one-byte length, so dataLen can be at most 245.
    if (dataLen + 10 > 255 || publicKey == nullptr || outLen == nullptr)
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginS(0x80, 0x3B, 0x02, 0x00);
    const u8 head[] = {0xC0, 0x00, 0x04};
    cmd.Append(head, 3);
    cmd.U16(appId);
    cmd.Zeros(2);
    cmd.U8(0xC1);
    cmd.U16(dataLen);
    cmd.Append(data, dataLen);
    Answer a;
    QvErrorCode rc = FinishAndSend(slot, true, cmd, &a);
    if (rc != 0)
        return rc;
    if (a.len <= 6 || a.data[0] != 0xC0)
        return GM_ERR_APDU_ANSWER;
    const u32 n = GetBe16(a.data + 1);
    // C0 n value, then C1 00 84 and the 132-byte public-key value (u32 bit
    // length, X, Y) of which X and Y are taken.
    if (a.len < 3 + n + 3 + 4 + 64)
        return GM_ERR_APDU_ANSWER;
    // The C1 item starts wherever the card's own length n puts it, so tail may be read only
    // because the total length was tested against n just before.
    const u8* tail = a.data + 3 + n;
    if (tail[0] != 0xC1 || tail[1] != 0x00 || tail[2] != 0x84)
        return GM_ERR_APDU_ANSWER;
    rc = QvGetReturnData(a.data + 3, n, out, outLen);
    if (rc != 0)
        return rc;
    // A size query (out null) leaves publicKey untouched; the caller gets it from the second call,
    // which runs the card command again.
    if (out != nullptr)
        std::memcpy(publicKey, tail + 3 + 4, 64);
    return 0;
}

QvErrorCode GmApduCachePinVerify(u32 slot, u16 appId, u8 pinKind, u32 hashAlg, const u8* proof)
{
    if (proof == nullptr)
        return GM_ERR_APDU_ARG;
    // The data field is 28 bytes: id, kind, hash code and the 24-byte proof. An unknown hashAlg
    // isn't refused here but goes out as code FF.
    Cmd cmd;
    cmd.BeginS(0x80, 0x57, 0x0D, 0x00);
    cmd.U16(appId);
    cmd.U8(pinKind);
    cmd.U8(GmCardHashCode(hashAlg));
    cmd.Append(proof, 24);
    const QvErrorCode rc = FinishAndSend(slot, false, cmd, nullptr);
    // Two different card statuses mean the same to the caller, so both become one error.
    if (rc == QvCardStatus(kSwPinKind1) || rc == QvCardStatus(kSwPinKind2))
        return GM_ERR_PIN_KIND;
    // Status 6300 is reported with 63C0 in the low half, the ISO 7816 form for a counter of zero,
    // so a caller reading the tries left from the last digit finds none.
    if (rc == QvCardStatus(kSwNoRetries))
        return 0xE06163C0;
    return rc;
}

// ---- keys and private-key operations ---------------------------------------------------------
QvErrorCode GmApduExportPublicKey(u32 slot, u16 appId, u16 cntId, u32 keySpec, BlkAsymKeyTag* key)
{
    if (key == nullptr)
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x88, keySpec == 1 ? 0x01 : 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    Answer a;
    const QvErrorCode rc = FinishAndSend(slot, true, cmd, &a);
    if (rc != 0)
        return rc;
    if (a.len < 4)
        return GM_ERR_APDU_ANSWER;
    const u32 n = GetBe32(a.data) / 8;
    if (n == 32) {
        if (a.len < 4 + 64)
            return GM_ERR_APDU_ANSWER;
        gm::SetSm2Key(key, a.data + 4, a.data + 36, 32);
        return 0;
    }
    // GmRsaSizeCode turns away odd sizes before n is used in the sum. For 2048 bits n is 256, the
    // exponent lies at 260..263 and the answer needs 264 bytes.
    if (GmRsaSizeCode(n) == 0 || a.len < 4 + n + 4)
        return GM_ERR_APDU_ANSWER;
    gm::SetRsaKey(key, a.data + 4, n, a.data + 4 + n, 4);
    return 0;
}

QvErrorCode GmApduEccSign(u32 slot, u16 appId, u16 cntId, u32 mode, const u8* signerData, u32 signerLen,
                          const u8* data, u32 dataLen, u8* sig, u32* sigLen)
{
    // A null sig is refused before the card is asked, because GmSignatureJoin offers no size
    // query. Too little room shows only after the card has signed.
    if (data == nullptr || dataLen == 0 || sig == nullptr || sigLen == nullptr)
        return GM_ERR_APDU_ARG;
    // In mode 1 signerData and signerLen are ignored and may be empty; in other modes both are
    // required.
    const bool hashed = mode == 1;
    if (!hashed && (signerData == nullptr || signerLen == 0))
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x74, hashed ? 0x02 : 0x01, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    // The signer data carries its own length so that the card can tell where it ends; the data to
    // sign has none and runs to the end of the command.
    if (!hashed) {
        cmd.U32(signerLen);
        cmd.Append(signerData, signerLen);
    }
    cmd.Append(data, dataLen);
    Answer a;
    const QvErrorCode rc = FinishAndSend(slot, true, cmd, &a);
    return rc != 0 ? rc : SignatureAnswer(a, true, sig, sigLen);
}

QvErrorCode GmApduRsaSign(u32 slot, u16 appId, u16 cntId, u32 flag, u32 hashAlg, const u8* data, u32 dataLen,
                          u8* sig, u32* sigLen)
{
    if (data == nullptr || dataLen == 0 || sigLen == nullptr)
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0x58, flag == 1 ? 0x02 : 0x01, GmCardHashCode(hashAlg));
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.Append(data, dataLen);
    Answer a;
    const QvErrorCode rc = FinishAndSend(slot, true, cmd, &a);
    // The whole answer is the signature, with no length in front. The card has already signed by
    // this point, so asking only for the size costs a full signing operation.
    return rc != 0 ? rc : QvGetReturnData(a.data, a.len, sig, sigLen);
}

QvErrorCode GmApduSetSymmKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* key, u32 keyLen,
                             u16* keyId)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    // keyLen travels in a u16 field, hence the upper limit. A zero code means that GmSymmAlgCode
    // doesn't know the algorithm and mode pair.
    if (code == 0 || key == nullptr || keyLen == 0 || keyLen > 0xFFFF || keyId == nullptr)
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0xA2, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(code);
    cmd.U16(keyLen);
    cmd.Append(key, keyLen);
    Answer a;
    const QvErrorCode rc = FinishAndSend(slot, true, cmd, &a);
    if (rc != 0)
        return rc;
    // Stricter than the import commands below, which accept an answer longer than the two bytes of
    // the key id.
    if (a.len != 2)
        return GM_SKF_ERR_FAIL;
    PutKeyIdAnswer(a, keyId);
    return 0;
}

QvErrorCode GmApduImportSessionKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* wrapped,
                                   u32 wrappedLen, u16* keyId)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    if (code == 0 || wrapped == nullptr || wrappedLen == 0 || keyId == nullptr)
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginE(0x80, 0xA0, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(code);
    // The wrapped length is a u32 here but a u16 in the tagged form, so the two bodies are not
    // interchangeable.
    cmd.U32(wrappedLen);
    cmd.Append(wrapped, wrappedLen);
    Answer a;
    const QvErrorCode rc = FinishAndSend(slot, true, cmd, &a);
    if (rc != 0)
        return rc;
    if (a.len < 2)
        return GM_ERR_APDU_ANSWER;
    PutKeyIdAnswer(a, keyId);
    return 0;
}

QvErrorCode GmApduImportSessionKeyTlv(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* wrapped,
                                      u32 wrappedLen, u16* keyId)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    if (code == 0 || wrapped == nullptr || wrappedLen == 0 || keyId == nullptr)
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xF7);
    // The extra 10 bytes are the two ids (4), the algorithm code (4) and the inner u16 length (2).
    cmd.U16(wrappedLen + 10);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(code);
    cmd.U16(wrappedLen);
    cmd.Append(wrapped, wrappedLen);
    Answer a;
    const QvErrorCode rc = FinishAndSend(slot, true, cmd, &a);
    if (rc != 0)
        return rc;
    if (a.len < 2)
        return GM_ERR_APDU_ANSWER;
    PutKeyIdAnswer(a, keyId);
    return 0;
}

QvErrorCode GmApduRsaGenSessionKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode,
                                   const BlkAsymKeyTag* pubKey, u16* keyId, u8* wrapped, u32* wrappedLen)
{
    const u32 code = GmSymmAlgCode(symmAlg, mode);
    // The limit of 4 on exponentLen also protects the copy below, whose start, 4 - exponentLen,
    // would otherwise wrap.
    if (code == 0 || !gm::IsRsaKey(pubKey) || pubKey->rsa.exponentLen > 4 || keyId == nullptr ||
        wrappedLen == nullptr)
        return GM_ERR_APDU_ARG;
    u8 e[4] = {};
    // Right-aligns the exponent in four bytes: the three bytes 01 00 01 are sent as 00 01 00 01.
    std::memcpy(e + 4 - pubKey->rsa.exponentLen, pubKey->rsa.exponent, pubKey->rsa.exponentLen);
    Cmd cmd;
    cmd.BeginE(0x80, 0x5A, 0x00, 0x00);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U32(code);
    cmd.U32(pubKey->keyLen * 8);
    cmd.Append(pubKey->rsa.modulus, pubKey->keyLen);
    cmd.Append(e, 4);
    Answer a;
    const QvErrorCode rc = FinishAndSend(slot, true, cmd, &a);
    if (rc != 0)
        return rc;
    if (a.len < 2)
        return GM_ERR_APDU_ANSWER;
    PutKeyIdAnswer(a, keyId);
    // After the two-byte key id the rest of the answer is the wrapped key. A null or short buffer
    // still returns 0 with keyId set, so the caller must compare *wrappedLen with the room it gave
    // to know whether the key was copied.
    const u32 n = a.len - 2;
    if (wrapped != nullptr && *wrappedLen >= n)
        std::memcpy(wrapped, a.data + 2, n);
    *wrappedLen = n;
    return 0;
}

QvErrorCode GmApduPrivKeyOpTlv(u32 slot, u16 appId, u16 cntId, u32 keySpec, const u8* data, u32 dataLen, u8* out,
                               u32* outLen)
{
    if (data == nullptr || dataLen == 0 || outLen == nullptr)
        return GM_ERR_APDU_ARG;
    // The 10 bytes are two ids (4), a zero, the key selector and the u32 data length. With 242
    // bytes of data lc is 255; one byte more makes it 256 and switches the header form.
    const u32 lc = 3 + dataLen + 10;  // ED, u16 length, then the value
    Cmd cmd;
    cmd.BeginTagged(lc > 255);
    cmd.U8(0xED);
    cmd.U16(dataLen + 10);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U8(0);
    cmd.U8(keySpec == 2 ? 1 : 0);
    cmd.U32(dataLen);
    cmd.Append(data, dataLen);
    Answer a;
    const QvErrorCode rc = FinishAndSend(slot, true, cmd, &a);
    return rc != 0 ? rc : LengthPrefixed(a, out, outLen);
}

// ---- tagged commands -------------------------------------------------------------------
QvErrorCode GmApduSetMediaId(u32 slot, const u8* id, u32 length)
{
    if (id == nullptr || length == 0 || length > 57)
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xD0);
    cmd.U8(length);
    cmd.Append(id, length);
    return FinishAndSend(slot, true, cmd, nullptr);
}

QvErrorCode GmApduSetParamData(u32 slot, const u8* data, u32 length)
{
    // An empty value is refused because E0 with length 0 is a command of its own, the one
    // GmApduSetParamCommand sends.
    if (data == nullptr || length == 0 || length > 247)
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginTagged(true);
    cmd.U8(0xE0);
    cmd.U8(length);
    cmd.Append(data, length);
    return FinishAndSend(slot, true, cmd, nullptr);
}

QvErrorCode GmApduSetParamCommand(u32 slot)
{
    Cmd cmd;
    cmd.BeginTagged(true);
    cmd.U8(0xE0);
    cmd.U8(0x00);
    return FinishAndSend(slot, true, cmd, nullptr);
}

QvErrorCode GmApduGetDevPinInfo(u32 slot, u8 kind, u32* maxRetries, u32* remaining, u32* defaultPin)
{
    Cmd cmd;
    cmd.BeginTagged(true);
    // Length 04 covers three zero bytes and kind, which must stay last.
    const u8 body[] = {0xE3, 0x04, 0x00, 0x00, 0x00, kind};
    cmd.Append(body, sizeof(body));
    Answer a;
    const QvErrorCode rc = FinishAndSend(slot, false, cmd, &a);
    if (rc != 0)
        return rc;
    if (a.len < 5)
        return GM_ERR_APDU_ANSWER;
    // Bytes 0 and 1 of the answer are the tag and length, so the values start at 2. Each output is
    // optional.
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
    // 0x15 is 21: two ids (4), the index (1) and four u32 words (16).
    cmd.U8(0x15);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U8(index);
    cmd.U32(size);
    cmd.U32(access1);
    cmd.U32(access2);
    cmd.U32(access3);
    return FinishAndSend(slot, false, cmd, nullptr);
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
    const QvErrorCode rc = FinishAndSend(slot, false, cmd, &a);
    if (rc != 0)
        return rc;
    if (a.len < 28)
        return GM_ERR_APDU_ANSWER;
    // words may be null when the caller only wants to know whether the card answers for this
    // container.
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
    cmd.U8(0x09);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U8(index);
    cmd.U32(length);
    Answer a;
    const QvErrorCode rc = FinishAndSend(slot, false, cmd, &a);
    if (rc != 0)
        return rc;
    // The first four bytes of the answer are skipped without being compared with the length asked
    // for. An answer of exactly four passes as an empty read.
    if (a.len <= 3)
        return GM_ERR_SHORT_READ;
    return QvGetReturnData(a.data + 4, a.len - 4, out, outLen);
}

QvErrorCode GmApduObjectWrite(u32 slot, u16 appId, u16 cntId, u8 index, const u8* data, u32 dataLen)
{
    if (data == nullptr)
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginTagged(true);
    cmd.U8(0xE8);
    // The data length appears twice: here with the 9 bytes of ids, index and u32 length added, and
    // again alone in that u32.
    cmd.U16(dataLen + 9);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U8(index);
    cmd.U32(dataLen);
    cmd.Append(data, dataLen);
    return FinishAndSend(slot, false, cmd, nullptr);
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
    const QvErrorCode rc = FinishAndSend(slot, false, cmd, nullptr);
    // An object that is already gone counts as deleted, so repeating a delete succeeds.
    return rc == QvCardStatus(kSwObjectGone) ? 0 : rc;
}

QvErrorCode GmApduGenKeyPairTlv(u32 slot, u16 appId, u16 cntId, u32 keyType, u32 bits, BlkAsymKeyTag* key)
{
    u8 sizeCode = 0;
    switch (bits) {
    case 1024: sizeCode = 0x01; break;
    case 2048: sizeCode = 0x02; break;
    case 4096: sizeCode = 0x04; break;
    case 256: sizeCode = 0x81; break;
    default: break;
    }
    // The last test ties size to type: 256 bits goes only with keyType 2, the RSA sizes only with
    // keyType 1. For 2048 bits and keyType 2 it compares false with true and refuses.
    if (key == nullptr || sizeCode == 0 || (keyType != 1 && keyType != 2) || (bits == 256) != (keyType == 2))
        return GM_ERR_APDU_ARG;
    Cmd cmd;
    cmd.BeginTagged(false);
    cmd.U8(0xEA);
    cmd.U8(0x08);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.U8(sizeCode);
    // The card's numbering runs the other way round from keyType: 1 is sent as 02, and 2 as 01.
    cmd.U8(keyType == 1 ? 0x02 : 0x01);
    cmd.Zeros(2);
    Answer a;
    const QvErrorCode rc = FinishAndSend(slot, false, cmd, &a);
    if (rc != 0)
        return rc;
    const u32 n = bits / 8;
    if (keyType == 2) {
        // Unlike the answer of GmApduExportPublicKey, this one has no leading bit length; X starts
        // at byte 0 and Y at 32.
        if (a.len < 64)
            return GM_ERR_APDU_ANSWER;
        gm::SetSm2Key(key, a.data, a.data + 32, 32);
        return 0;
    }
    if (a.len < n)
        return GM_ERR_APDU_ANSWER;
    // Only the modulus is read from the answer, so the exponent is filled in as the constant
    // 65537.
    static const u8 kF4[4] = {0x00, 0x01, 0x00, 0x01};
    gm::SetRsaKey(key, a.data, n, kF4, 4);
    return 0;
}

QvErrorCode GmApduCntKeyDelete(u32 slot, u16 appId, u16 cntId, u32 size, u32 keySpec)
{
    if (size != 16 && size != 32)
        return GM_ERR_NOT_SUPPORTED;
    Cmd cmd;
    cmd.BeginTagged(false);
    // The size picks the tag, and other sizes were refused above, so the else branch stands for 32
    // alone.
    cmd.U8(size == 16 ? 0xEC : 0xEB);
    cmd.U8(0x08);
    cmd.U16(appId);
    cmd.U16(cntId);
    cmd.Zeros(3);
    cmd.U8(keySpec == 2 ? 1 : 0);
    return FinishAndSend(slot, false, cmd, nullptr);
}

// ---- fingerprints ------------------------------------------------------------------------
QvErrorCode GmApduFpCancel(u32 slot)
{
    // A bare header with a zero length byte and no data, so it needs no Cmd and no answer buffer.
    const u8 cmd[] = {0x80, 0x57, 0x05, 0x00, 0x00};
    return GmApduTransmit(slot, 0, 0, cmd, sizeof(cmd), nullptr, nullptr);
}

QvErrorCode GmApduFpSetAlias(u32 slot, u16 appId, u8 fingerId, const char* alias)
{
    if (alias == nullptr)
        return GM_ERR_APDU_ARG;
    // Looking at 17 bytes at most tells a 16-character alias, which fits, from a longer one,
    // without reading far into an unterminated string.
    const size_t n = strnlen(alias, 17);
    if (n > 16)
        return GM_ERR_APDU_ARG;
    // Shorter aliases are padded with zeros to the fixed width; one of 16 characters fills the
    // field and is sent without a terminator.
    u8 field[16] = {};
    std::memcpy(field, alias, n);
    Cmd cmd;
    cmd.BeginS(0x80, 0x57, 0x0B, 0x01);
    cmd.U16(appId);
    cmd.U8(fingerId);
    cmd.Append(field, sizeof(field));
    // Lc is the 19 data bytes the command carries.
    return FinishAndSend(slot, false, cmd, nullptr);
}

QvErrorCode GmApduFpDelete(u32 slot, u16 appId, u8 arg, u8 fingerId)
{
    Cmd cmd;
    // P2 and the body change together: with fingerId 0xFF, P2 is 00 and the body is 3 bytes,
    // otherwise P2 is 01 and the finger id follows as a fourth. Both tests must stay the same.
    cmd.BeginS(0x80, 0x57, 0x04, fingerId != 0xFF ? 0x01 : 0x00);
    cmd.U16(appId);
    cmd.U8(arg);
    if (fingerId != 0xFF)
        cmd.U8(fingerId);
    return FinishAndSend(slot, true, cmd, nullptr);
}
