// The FAT-COS signing, key-agreement and key-transport commands: signing
// with extra data, display signing, the device signature, the encrypted
// public-key export, the three SM2 key-agreement steps and the envelope
// import.  Lengths the card reads from the data are checked against what
// their fields can carry before anything is sent.
#include <cstring>

#include "crypto/QvAsymKey.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatCosBuild.h"

using namespace fat;

namespace {

// A null key yields false, so callers can hand in unchecked pointers. The fixed 32-byte size also
// bounds the coordinate copies made later.
bool IsSm2Point(const BlkAsymKeyTag* k) { return k && k->keyType == QV_ASYM_SM2 && k->keyLen == 32; }

// A TLV item with a one-byte length.
void Item8(Cmd& c, u8 tag, const void* value, u32 n)
{
    c.U8(tag);
    // The length goes out in a single byte, so callers cap n at 255 before coming here.
    c.U8(n);
    c.Append(value, n);
}

// An SM2 point as tag, 2n, X, Y.
void PointItem(Cmd& c, u8 tag, const BlkAsymKeyTag* k)
{
    c.U8(tag);
    // With the 32-byte keys that IsSm2Point admits this is 64, which fits the one-byte length;
    // callers check the point first.
    c.U8(2 * k->keyLen);
    c.Append(k->sm2.x, k->keyLen);
    c.Append(k->sm2.y, k->keyLen);
}

// The temporary public key an agreement step answers: an SM2 point in the
// public-key layout, and nothing else.
QvErrorCode PublicAnswer(u32 slot, Cmd& c, FatCmd row, BlkAsymKeyTag* out)
{
    Answer<1024> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, row)) return rc;
    // The layout has to account for the entire answer, so trailing bytes are refused just as a
    // cut-off key is.
    if (a.data[3] != 1 || FatCosPublicLayoutLength(a.data, a.len) != a.len) return QV_APDU_ERR_ANSWER;
    // A caller may pass no destination; the card has still carried out the step and its answer has
    // still been checked.
    if (!out) return 0;
    return FatCosParsePublicKey(a.data, a.len, out);
}

// The encrypted public-key export's answer: the public-key layouts of the
// files asked for, one after the other (P1 0), or those enciphered in whole
// SM4 blocks (P1 1 and 2).
bool PublicKeysSound(u8 p1, u32 count, const u8* a, u32 length)
{
    // Ciphertext can only be judged by its size here: 32 bytes pass, while 0 or 40 do not.
    if (p1 != 0) return length != 0 && length % 16 == 0;
    u32 at = 0;
    for (u32 i = 0; i < count; ++i) {
        // Each layout's own length leads to the next one, and 0 means that no layout was
        // recognised at this position.
        const u32 n = FatCosPublicLayoutLength(a + at, length - at);
        if (n == 0) return false;
        at += n;
    }
    // Bytes left over after the last layout fail the check. With a count of 0, only an empty
    // answer passes.
    return at == length;
}

}  // namespace

QvErrorCode FatCosSignWithData(u32 slot, u16 keyRef, u8 p2, const u8* data, u32 length, const u8* extra,
                               u32 extraLength, u8* out, u32* outLen)
{
    // These limits cover each item's one-byte length, not the total. With 200 bytes of data and 60
    // of extra, the body is 4 + 202 + 62 = 268 bytes, which passes here and is stopped at Send.
    if ((length && !data) || (extraLength && !extra) || length > 255 || extraLength > 255 || !out || !outLen)
        return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginS(0x80, 0x38, 0x01, p2);
    // The extra item is left out when empty, whereas the C1 item is written even with length 0.
    if (extraLength) Item8(c, 0xB0, extra, extraLength);
    c.U8(0xC0), c.U8(2), c.U16(keyRef);
    Item8(c, 0xC1, data, length);
    Answer<1024> a;
    // Lc above 255: refused unsent
    if (QvErrorCode rc = Send(slot, FatRoute::Hook, c, &a, FatCmd::Sign, *outLen)) return rc;
    return SizedCopy(a.data, a.len, out, outLen);
}

QvErrorCode FatCosDisplaySign(u32 slot, u16 keyRef, u8 p2, u8 p1, const u8* state, u32 stateLength, u32 count,
                              u8 countByte, const u8* text, u32 textLength, u8* out, u32* outLen, const u8* names,
                              u32 namesLength)
{
    if ((textLength && !text) || (stateLength && !state) || (namesLength && !names) || stateLength > 255 ||
        textLength > 0xFFFF || namesLength > 0xFFFF)
        return QV_APDU_ERR_ARG;
    // These P1 values open a signing sequence and carry the key reference, state and optional
    // names. Any other value marks a piece that holds nothing but text, with P2 sent as 0.
    const bool first = p1 == 0x01 || p1 == 0x04 || p1 == 0x81;
    if (namesLength && !first) return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginE(0x80, 0x38, p1, first ? p2 : 0x00);
    if (namesLength) {
        c.U8(0xB1), c.U16(namesLength);
        c.Append(names, namesLength);
    }
    if (first) {
        // The count takes four bytes and countByte one, and both sit inside the C2 item ahead of
        // the text. A text of 100 bytes therefore gets a C2 length of 105.
        const u32 counted = count != kFatNoCount ? 5 : 0;
        // Checked again because the five extra bytes can overflow the two-byte length: a text of
        // 65533 bytes passes the first test but would need 65538.
        if (textLength + counted > 0xFFFF) return QV_APDU_ERR_ARG;
        c.U8(0xC0), c.U8(2), c.U16(keyRef);
        Item8(c, 0xC1, state, stateLength);
        c.U8(0xC2), c.U16(textLength + counted);
        if (counted) {
            // The 32-bit count is sent high half first: 0x00012345 goes out as 0x0001, then
            // 0x2345.
            c.U16(count >> 16), c.U16(count & 0xFFFF);
            c.U8(countByte);
        }
    }
    c.Append(text, textLength);
    Answer<1024> a;
    // A piece that answers the signature fills the room given for it; one
    // that answers nothing is given none.
    if (QvErrorCode rc = Send(slot, FatRoute::Hook, c, &a, FatCmd::DisplaySign, outLen && out ? *outLen : 0))
        return rc;
    // Without outLen the caller gets only the status, and whatever was answered is dropped.
    return outLen ? SizedCopy(a.data, a.len, out, outLen) : 0;
}

QvErrorCode FatCosGetDisplayInfo(u32 slot, u8* out, u32* outLen)
{
    Cmd c;
    c.BeginS(0x80, 0x33, 0x00, 0x00);
    c.U8(0xBD), c.U8(0x08), c.U8(0x02), c.U8(0x01);
    // Fills the BD item up to its declared eight bytes, after the 02 and 01.
    c.Zeros(6);
    Answer<16> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::VersionItem, 2 + 8)) return rc;
    return SizedCopy(a.data, a.len, out, outLen);
}

QvErrorCode FatCosDeviceSign(u32 slot, const BlkFatDevSignReqTag* req, BlkFatDevSignOutTag* out)
{
    // data1 goes into an item with a two-byte length and data2 into one with a one-byte length,
    // hence the different limits.
    if (!req || !out || (req->data1Len && !req->data1) || (req->data2Len && !req->data2) || req->data1Len > 0xFFFF ||
        req->data2Len > 255)
        return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginE(0x80, 0xFB, 0x00, 0x00);
    c.U8(0xC0), c.U8(8);
    // The fields add up to the eight bytes declared above: 1 + 2 + 1 + 1 + 1 + 2.
    c.U8(0), c.U16(req->word1), c.U8(req->byte0), c.U8(req->byte1), c.U8(req->byte4), c.U16(req->word2);
    c.U8(0xC1), c.U16(req->data1Len), c.Append(req->data1, req->data1Len);
    Item8(c, 0xC2, req->data2, req->data2Len);
    Answer<4096> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::DeviceSign)) return rc;
    // The answer: C0, C1 and C2 items with two-byte lengths, each to its
    // buffer; each once, none missing (C1 is empty without a second code).
    u8* const buffers[3] = {out->c0, out->c1, out->c2};
    u32* const lengths[3] = {&out->c0Len, &out->c1Len, &out->c2Len};
    // The length fields hold capacities on entry and are overwritten with the needed sizes below,
    // so the capacities must be saved first.
    const u32 rooms[3] = {out->c0Len, out->c1Len, out->c2Len};
    struct Found {
        u32 at, n;
        bool seen;
    } found[3] = {};
    for (u32 i = 0; i < a.len;) {
        // A full three-byte header must remain; this also keeps the subtraction in the bounds test
        // below from wrapping around.
        if (a.len - i < 3) return QV_APDU_ERR_ANSWER;
        const u32 tag = a.data[i], n = GetBe16(a.data + i + 1);
        if (tag < 0xC0 || tag > 0xC2 || n > a.len - i - 3 || found[tag - 0xC0].seen) return QV_APDU_ERR_ANSWER;
        // Only the position is noted, so the caller's buffers stay untouched until the whole
        // answer has been checked. The items may come in any order.
        found[tag - 0xC0] = {i + 3, n, true};
        i += 3 + n;
    }
    for (const Found& f : found)
        if (!f.seen) return QV_APDU_ERR_ANSWER;
    if (found[0].n == 0 || found[2].n == 0) return QV_APDU_ERR_ANSWER;  // no signature, or nothing it signed
    QvErrorCode result = 0;
    for (u32 k = 0; k < 3; ++k) {
        *lengths[k] = found[k].n;
        // An item of length 0 is accepted even when its buffer is null.
        if (found[k].n > rooms[k] || (found[k].n && !buffers[k])) result = QV_APDU_ERR_SMALL;
    }
    if (result) return result;  // every needed length written back, nothing copied
    for (u32 k = 0; k < 3; ++k)
        if (found[k].n) std::memcpy(buffers[k], a.data + found[k].at, found[k].n);
    return 0;
}

QvErrorCode FatCosGetDeviceData(u32 slot, u8 kind, u8* out, u32* outLen)
{
    Cmd c;
    c.BeginS(0x80, 0x33, 0x00, 0x00);
    c.U8(0xFA), c.U8(1), c.U8(kind);
    Answer<2048> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::DeviceData)) return rc;
    return SizedCopy(a.data, a.len, out, outLen);
}

QvErrorCode FatCosSignDeviceData(u32 slot, u8 p2, u16 pubFile, u8 code, u8* out, u32* outLen)
{
    // Both pointers are tested up front because *outLen is read for the Send call, before
    // SizedCopy gets to see it.
    if (!out || !outLen) return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginS(0x80, 0x47, 0x00, p2);
    c.U16(pubFile), c.U8(code);
    Answer<1024> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::SignDeviceData, *outLen)) return rc;
    return SizedCopy(a.data, a.len, out, outLen);
}

QvErrorCode FatCosReadEncryptedPubKey(u32 slot, u32 count, const u16* ids, const BlkFatEncPubKeyReqTag* req, u8* out,
                                      u32* outLen)
{
    if (!req || !outLen || (count && !ids) || count > 64) return QV_APDU_ERR_ARG;
    // Mode 0 asks for plain layouts. Any other mode gives 1 when a word is set and 2 when it is
    // zero; only form 1 sends the word and the extra bytes.
    const u8 p1 = req->mode == 0 ? 0 : req->word ? 1 : 2;
    Cmd c;
    c.BeginS(0x80, 0x37, p1, 0x00);
    if (p1 == 1) {
        c.U16(req->word);
        c.Append(req->extra, sizeof req->extra);
    }
    for (u32 i = 0; i < count; ++i) c.U16(ids[i]);
    Answer<FAT_CMD_MAX> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::PublicKeys)) return rc;
    // The number of files asked for is passed along so that a plain answer must hold exactly that
    // many layouts.
    if (!PublicKeysSound(p1, count, a.data, a.len)) return QV_APDU_ERR_ANSWER;
    return SizedCopy(a.data, a.len, out, outLen);
}

QvErrorCode FatCosSm2AgreeGenData(u32 slot, u16 keyRef, u8 p2, const u8* data, u32 length, BlkAsymKeyTag* out)
{
    // The two-byte key reference shares the body with the data: 2 + 253 = 255.
    if ((length && !data) || length > 253) return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginS(0x80, 0x83, 0x00, p2);
    c.U16(keyRef);
    c.Append(data, length);
    return PublicAnswer(slot, c, FatCmd::AgreeSponsor, out);
}

QvErrorCode FatCosSm2AgreeGenDataAndKey(u32 slot, u16 keyRef, u8 p2, const u8* id, u32 idLength, const u8* data,
                                        u32 dataLength, const BlkAsymKeyTag* keyA, const BlkAsymKeyTag* keyB,
                                        BlkAsymKeyTag* out)
{
    // Keys, key reference and item headers take 140 bytes, which leaves 115 for id and data
    // together in a 255-byte body. A 16-byte id thus leaves room for 99 data bytes.
    if (!IsSm2Point(keyA) || !IsSm2Point(keyB) || (idLength && !id) || (dataLength && !data) || idLength > 255 ||
        dataLength > 255)
        return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginS(0x80, 0x85, 0x00, p2);
    c.U8(0xC0), c.U8(2), c.U16(keyRef);
    Item8(c, 0xC1, id, idLength);
    PointItem(c, 0xC2, keyA);
    PointItem(c, 0xC3, keyB);
    Item8(c, 0xC4, data, dataLength);
    return PublicAnswer(slot, c, FatCmd::AgreeResponder, out);  // more than 255 data bytes: refused unsent
}

QvErrorCode FatCosSm2AgreeGenKey(u32 slot, const u8* id, u32 idLength, const BlkAsymKeyTag* keyA,
                                 const BlkAsymKeyTag* keyB)
{
    // The two points and the item headers use 134 bytes, leaving 121 for the id in a 255-byte
    // body.
    if (!IsSm2Point(keyA) || !IsSm2Point(keyB) || (idLength && !id) || idLength > 255) return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginS(0x80, 0x87, 0x00, 0x00);
    Item8(c, 0xC0, id, idLength);
    PointItem(c, 0xC1, keyA);
    PointItem(c, 0xC2, keyB);
    // No answer buffer is passed, so the caller learns only whether the step succeeded.
    return Send(slot, FatRoute::Plain, c, FatCmd::AgreeKey);
}

QvErrorCode FatCosImportEnvelopedKey(u32 slot, u16 wrapFile, u16 publicFile, u16 privateFile,
                                     const BlkFatEnvelopeTag* env, const BlkAsymKeyTag* publicKey)
{
    if (!env || (env->wrappedLen && !env->wrapped) || (env->keyLen && !env->key) || env->wrappedLen > 0xFFFF ||
        env->keyLen > 0xFFFF)
        return QV_APDU_ERR_ARG;
    // Both the chained and the single-command form carry these ten bytes in the same order, after
    // their four or one leading bytes.
    auto common = [&](Cmd& c) {
        c.U16(env->alg), c.U16(env->kind), c.U16(wrapFile), c.U16(publicFile), c.U16(privateFile);
    };
    Answer<2048> answer;
    if (env->kind == kFatEnvelopeLongRsa) {
        constexpr u32 kHead = 1280;  // the key's first piece
        // Guards the subtraction for the last piece, which would wrap around on a shorter key.
        if (env->keyLen < kHead) return SLOT_ERR_PARAM;
        Cmd c;
        c.BeginE(0x80, 0xFA, 0x01, 0x02);
        c.U8(0x03), c.U8(0), c.U8(0), c.U8(0);
        common(c);
        c.U8(0xC0), c.U16(env->wrappedLen), c.Append(env->wrapped, env->wrappedLen);
        // A failed piece ends the sequence at once, and the later ones are not sent.
        if (QvErrorCode rc = Send(slot, FatRoute::Hook, c, &answer, FatCmd::Envelope)) return rc;
        c.BeginE(0x80, 0xFA, 0x02, 0x02);
        c.U8(0xC1), c.U16(kHead), c.Append(env->key, kHead);
        if (QvErrorCode rc = Send(slot, FatRoute::Hook, c, &answer, FatCmd::Envelope)) return rc;
        c.BeginE(0x80, 0xFA, 0x03, 0x02);
        // A key of 1400 bytes goes as 1280 and then 120; one of exactly 1280 still sends this
        // third command, with an empty item.
        c.U8(0xC1), c.U16(env->keyLen - kHead), c.Append(env->key + kHead, env->keyLen - kHead);
        return Send(slot, FatRoute::Hook, c, &answer, FatCmd::Envelope);
    }
    const bool wrapped = env->wrappedLen != 0;
    // The public key matters only for the SM2 kind; for other kinds it is neither checked nor
    // sent.
    const bool withPoint = env->kind == kFatEnvelopeSm2 && publicKey;
    if (withPoint && !IsSm2Point(publicKey)) return QV_APDU_ERR_ARG;
    // Form 1 is an SM2 key without a wrapped key, and form 2 an SM2 key with one under alg 8.
    // Everything else, such as a wrapped SM2 key under another alg, stays 0.
    u8 form = 0;
    if (!wrapped && env->kind == kFatEnvelopeSm2) form = 1;
    if (wrapped && env->alg == 8 && env->kind == kFatEnvelopeSm2) form = 2;
    Cmd c;
    c.BeginE(0x80, 0xFA, 0x00, 0x02);
    c.U8(form);
    common(c);
    if (wrapped) {
        c.U8(0xC0), c.U16(env->wrappedLen);
        c.Append(env->wrapped, env->wrappedLen);
    }
    c.U8(0xC1), c.U16(env->keyLen), c.Append(env->key, env->keyLen);
    if (withPoint) {
        c.U8(0xC2), c.U16(2 * publicKey->keyLen);
        c.Append(publicKey->sm2.x, publicKey->keyLen);
        c.Append(publicKey->sm2.y, publicKey->keyLen);
    }
    return Send(slot, FatRoute::Hook, c, &answer, FatCmd::Envelope);  // larger than the command buffer: refused unsent
}
