// The FAT-COS command set: file primitives, key files, key generation, the
// cryptographic and setting commands, and the confirmation-wait steps.
#include "drivers/fat/FatCos.h"

#include <algorithm>
#include <cstring>

#include "crypto/QvAsymKey.h"
#include "drivers/CardDevice.h"
#include "drivers/fat/FatCosBuild.h"
#include "drivers/fat/FatEdition.h"
#include "drivers/fat/FatErrors.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatHooks.h"

using namespace fat;

// Turns a route into a transport call. The two plain routes differ only in the device mode, and
// Hook leaves the switch because its function pointer has to be fetched first.
QvErrorCode FatCosSend(u32 slot, FatRoute route, const u8* cmd, u32 len, u8* rsp, u32* rspLen)
{
    switch (route) {
    case FatRoute::Plain: return CardDevTransmit(slot, CARD_DEV_MODE_PLAIN, cmd, len, rsp, rspLen);
    case FatRoute::PlainAlt: return CardDevTransmit(slot, CARD_DEV_MODE_PLAIN_ALT, cmd, len, rsp, rspLen);
    case FatRoute::Edition: return FatTokenEditionTransmit(slot, false, cmd, len, rsp, rspLen);
    case FatRoute::Hook: break;
    }
    // A missing Transmit hook is an error, with no fallback to a plain route: a command its
    // builder meant for the hook must not go out another way.
    const FatHookTransmit transmit = FatTokenGetHooks()->Transmit;
    if (!transmit) return QV_ERR_INVALID_DATA;
    return transmit(slot, cmd, len, rsp, rspLen);
}

// Hands card::Exchange two things: FatCosSend as the transport and a checker. The checker closes
// over the command's row and expected length, so FatCheckAnswer can judge the answer by the
// command that caused it.
QvErrorCode fat::SendBytes(u32 slot, FatRoute route, const u8* command, u32 commandLength, u8* answer, u32 room,
                           u32* length, FatCmd row, u32 expected)
{
    return card::Exchange(FatCosSend, slot, route, command, commandLength, answer, room, length,
                          [&](QvErrorCode rc, const u8* data, u32 n) { return FatCheckAnswer(row, rc, data, n, expected); });
}

namespace {

// Either output may be null when the caller needs just one limit, but both are checked.
QvErrorCode Limits(u32 slot, u32* readLimit, u32* writeLimit)
{
    BlkFatCosInfoTag* r = nullptr;
    if (QvErrorCode rc = FatCosGetInfo(slot, &r)) return rc;
    // The read and write loops advance by at most one limit per turn, so a zero limit would make
    // them spin without progress.
    if (r->readLimit == 0 || r->writeLimit == 0) return QV_APDU_ERR_ANSWER;
    if (readLimit) *readLimit = r->readLimit;
    if (writeLimit) *writeLimit = r->writeLimit;
    return 0;
}

// A card whose information can't be read counts as having no features, so FatCosGenKeyPair then
// builds the shorter command instead of failing here.
u8 FeatureByte(u32 slot)
{
    BlkFatCosInfoTag* r = nullptr;
    return FatCosGetInfo(slot, &r) == 0 ? r->cap5to8[3] : 0;
}

// Offsets and lengths the card takes are 16-bit; a range must end within
// the 65536 bytes a card file can address.
bool InFileRange(u32 offset, u32 length) { return offset <= 0xFFFF && length <= 0xFFFF && offset + length <= 0x10000; }

// Right-aligned big-endian number without its leading zero bytes.
u32 StripZeros(const u8* p, u32 n, const u8** out)
{
    while (n > 0 && *p == 0) ++p, --n;
    *out = p;
    // The bytes 00 01 00 01 give 3, with *out at the first 01. An all-zero number gives 0, with
    // *out just past its end.
    return n;
}

bool IsSm2(const BlkAsymKeyTag* k) { return k && k->keyType == QV_ASYM_SM2 && k->keyLen == 32; }
bool IsRsa(const BlkAsymKeyTag* k)
{
    // keyLen counts bytes: 128, 256 and 512 stand for RSA keys of 1024, 2048 and 4096 bits.
    return k && k->keyType == QV_ASYM_RSA && (k->keyLen == 128 || k->keyLen == 256 || k->keyLen == 512);
}

}  // namespace

// ---- file primitives -------------------------------------------------------------------------

QvErrorCode FatCosSelect(u32 slot, u16 id)
{
    Cmd c;
    c.BeginS(0x00, 0xA4, 0x00, 0x00);
    c.U16(id);
    return Send(slot, FatRoute::Plain, c, FatCmd::Select);
}

// Works on the file selected at the moment: the command carries an offset but no file identifier,
// so the caller must select first. Ranges longer than the card's read limit are fetched in pieces.
QvErrorCode FatCosReadBinary(u32 slot, u32 offset, u32 length, u8* buffer)
{
    if (!InFileRange(offset, length) || (length && !buffer)) return QV_APDU_ERR_ARG;
    if (length == 0) return 0;
    u32 limit = 0;
    if (QvErrorCode rc = Limits(slot, &limit, nullptr)) return rc;
    // Holds one piece at a time. An answer lands here and reaches the caller's buffer after its
    // check, so a refused piece leaves that part of the buffer untouched.
    Stage stage(length < limit ? length : limit);
    if (!stage.Data()) return QV_ERR_NO_MEMORY;
    for (u32 done = 0; done < length;) {
        const u32 piece = length - done < limit ? length - done : limit;
        Cmd c;
        // P1 and P2 hold the high and low byte of the running offset: offset 0x0100 with 0x80
        // bytes done gives 01 and 80.
        c.BeginE0(0x80, 0xB0, static_cast<u8>((offset + done) >> 8), static_cast<u8>(offset + done), piece);
        if (QvErrorCode rc = c.Finish()) return rc;
        u32 got = 0;
        // The copy below takes piece bytes, not got, so it depends on piece being passed here as
        // the expected length.
        if (QvErrorCode rc = SendBytes(slot, FatRoute::Plain, c.Data(), c.Length(), stage.Data(), stage.Size(), &got,
                                       FatCmd::ReadBinary, piece))
            return rc;
        std::memcpy(buffer + done, stage.Data(), piece);
        done += piece;
    }
    return 0;
}

namespace {

// The shared write loop; the route decides how the bytes travel, Plain for ordinary data and Hook
// for private keys. It also needs the file selected beforehand. A failure midway leaves the
// earlier pieces written.
QvErrorCode UpdateBinaryBy(u32 slot, FatRoute route, const u8* data, u32 offset, u32 length)
{
    if (!InFileRange(offset, length) || (length && !data)) return QV_APDU_ERR_ARG;
    if (length == 0) return 0;
    u32 limit = 0;
    if (QvErrorCode rc = Limits(slot, nullptr, &limit)) return rc;
    for (u32 done = 0; done < length;) {
        // With a limit of 256, 600 bytes at offset 0x100 go out as 256, 256 and 88 bytes at
        // offsets 0x100, 0x200 and 0x300.
        const u32 piece = length - done < limit ? length - done : limit;
        Cmd c;
        c.BeginE(0x80, 0xD6, static_cast<u8>((offset + done) >> 8), static_cast<u8>(offset + done));
        c.Append(data + done, piece);
        if (QvErrorCode rc = Send(slot, route, c, FatCmd::UpdateBinary)) return rc;
        done += piece;
    }
    return 0;
}

}  // namespace

QvErrorCode FatCosUpdateBinary(u32 slot, const u8* data, u32 offset, u32 length)
{
    return UpdateBinaryBy(slot, FatRoute::Plain, data, offset, length);
}

// ---- key files ---------------------------------------------------------------------------------

QvErrorCode FatCosWritePrivateKey(u32 slot, u16 file, const BlkAsymKeyTag* key)
{
    // Sized for the largest record: a 4-byte header and five CRT parts of 256 bytes, as an RSA key
    // of 512 bytes needs.
    u8 rec[4 + 5 * 256] = {};
    u32 n = 0;
    if (IsSm2(key)) {
        // The header's size field counts bits for SM2 (256) but bytes for RSA. Byte 3 tells the
        // two apart, 1 for SM2 and 0 for RSA, and the parsers rely on it.
        rec[0] = 0x80, PutBe16(rec + 1, 256), rec[3] = 0x01;
        std::memcpy(rec + 4, key->sm2.d, 32);
        n = 4 + 32;
    } else if (IsRsa(key)) {
        // Each CRT part is half the modulus long. A 256-byte key has h = 128 and a record of 4 + 5
        // * 128 = 644 bytes.
        const u32 h = key->keyLen / 2;
        rec[0] = 0x85, PutBe16(rec + 1, key->keyLen), rec[3] = 0x00;
        const u8* parts[5] = {key->rsa.prime1, key->rsa.prime2, key->rsa.exponent1, key->rsa.exponent2,
                              key->rsa.coefficient};
        for (u32 i = 0; i < 5; ++i) std::memcpy(rec + 4 + i * h, parts[i], h);
        n = 4 + 5 * h;
    } else {
        return SLOT_ERR_PARAM;
    }
    // Private key material never goes in plain: the hook's secure channel carries it.
    QvErrorCode rc = FatFsSelect(slot, file);
    // The write depends on the selection just made, so it is skipped when that failed; otherwise
    // the key would go into whatever file was current.
    if (rc == 0) rc = UpdateBinaryBy(slot, FatRoute::Hook, rec, 0, n);
    // Reached on success and on failure alike, which is why the steps above gather rc instead of
    // returning early. An early return here would leave the key on the stack.
    QvMemSafeClear(rec, sizeof rec);
    return rc;
}

QvErrorCode FatCosWritePublicKey(u32 slot, u16 file, const BlkAsymKeyTag* key)
{
    u8 rec[4 + 512 + 4] = {};
    u32 n = 0;
    if (IsSm2(key)) {
        rec[0] = 0x00, PutBe16(rec + 1, 256), rec[3] = 0x01;
        std::memcpy(rec + 4, key->sm2.x, 32);
        std::memcpy(rec + 36, key->sm2.y, 32);
        n = 4 + 64;
    } else if (IsRsa(key)) {
        const u32 m = key->keyLen;
        // These bounds keep the exponent inside its 4-byte field. With length 3 it starts at m +
        // 5, one zero byte after the field's start at m + 4.
        if (key->rsa.exponentLen == 0 || key->rsa.exponentLen > 4) return SLOT_ERR_PARAM;
        rec[0] = 0x02, PutBe16(rec + 1, m), rec[3] = 0x00;
        std::memcpy(rec + 4, key->rsa.modulus, m);
        // The exponent right-aligned in a zero-filled 4-byte field.
        std::memcpy(rec + 4 + m + 4 - key->rsa.exponentLen, key->rsa.exponent, key->rsa.exponentLen);
        n = 4 + m + 4;
    } else {
        return SLOT_ERR_PARAM;
    }
    if (QvErrorCode rc = FatFsSelect(slot, file)) return rc;
    // A public key needs no secrecy, so it takes the plain route, unlike the private record.
    return FatCosUpdateBinary(slot, rec, 0, n);
}

// Clears the whole tag before filling it. A caller that wants both halves in one tag must
// therefore parse the public key first and the private one after it.
QvErrorCode FatCosParsePublicKey(const u8* a, u32 length, BlkAsymKeyTag* out)
{
    if (!a || !out) return QV_ERR_INVALID_PARAM;
    if (length < 4) return QV_APDU_ERR_ANSWER;
    std::memset(out, 0, sizeof *out);
    // Byte 3 alone picks the layout; byte 0, which the writer sets differently for each kind, is
    // not looked at.
    if (a[3] == 1) {
        const u32 n = GetBe16(a + 1) / 8;
        if (n != 32) return SLOT_ERR_PARAM;  // only 256-bit SM2 keys fit the key record
        if (length < 4 + 2 * n) return QV_APDU_ERR_ANSWER;
        out->keyType = QV_ASYM_SM2;
        out->keyLen = n;
        std::memcpy(out->sm2.x, a + 4, n);
        std::memcpy(out->sm2.y, a + 4 + n, n);
        return 0;
    }
    const u32 m = GetBe16(a + 1);
    // Checks a range in bytes rather than the three usual sizes. FatCosReadPublicKey compares the
    // exact size itself before it comes here.
    if (m < 128 || m > 512) return QV_ERR_GENERIC;
    if (length < 4 + m + 4) return QV_APDU_ERR_ANSWER;
    out->keyType = QV_ASYM_RSA;
    out->keyLen = m;
    std::memcpy(out->rsa.modulus, a + 4, m);
    const u8* e = nullptr;
    // Undoes the right alignment of the writer: the field 00 01 00 01 becomes a 3-byte exponent.
    const u32 eLen = StripZeros(a + 4 + m, 4, &e);
    out->rsa.exponentLen = eLen;
    std::memcpy(out->rsa.exponent, e, eLen);
    return 0;
}

// Fills in the private fields and nothing else: the key type and length stay as they were, so they
// must come from a public parse into the same tag.
QvErrorCode FatCosParsePrivateKey(const u8* a, u32 length, BlkAsymKeyTag* out)
{
    if (!a || !out) return QV_ERR_INVALID_PARAM;
    // Five bytes rather than four, because byte 4, the first one after the header, is read to
    // choose between the RSA forms.
    if (length < 5) return QV_APDU_ERR_ANSWER;
    const u32 n = GetBe16(a + 1);
    if (a[3] == 1) {
        if (n / 8 != 32 || length < 4 + 32) return QV_APDU_ERR_ANSWER;
        std::memcpy(out->sm2.d, a + 4, 32);
        return 0;
    }
    if (n < 128 || n > 512) return QV_ERR_GENERIC;
    if (a[4] == 0x82) {
        if (length < 4 + 2 * n) return QV_APDU_ERR_ANSWER;
        std::memcpy(out->rsa.privateExponent, a + 4 + n, n);
        return 0;
    }
    // Five half-length parts, in the order in which FatCosWritePrivateKey lays them down.
    const u32 h = n / 2;
    if (length < 4 + 5 * h) return QV_APDU_ERR_ANSWER;
    u8* parts[5] = {out->rsa.prime1, out->rsa.prime2, out->rsa.exponent1, out->rsa.exponent2, out->rsa.coefficient};
    for (u32 i = 0; i < 5; ++i) std::memcpy(parts[i], a + 4 + i * h, h);
    return 0;
}

// Measures the public layout at the start of a buffer, or gives 0 if none is there whole. Bytes
// after it are allowed, so a caller can find where the next layout begins. SM2 gives 68, a
// 256-byte RSA key 264.
u32 FatCosPublicLayoutLength(const u8* a, u32 length)
{
    if (!a || length < 4) return 0;
    const u32 n = GetBe16(a + 1);
    if (a[3] == 1) return n == 256 && length >= 4 + 64 ? 4 + 64 : 0;
    return n >= 128 && n <= 512 && length >= 4 + n + 4 ? 4 + n + 4 : 0;
}

// The same measure for a private layout: 36 bytes for SM2, and 644 for a 256-byte RSA key in CRT
// form.
u32 FatCosPrivateLayoutLength(const u8* a, u32 length)
{
    if (!a || length < 5) return 0;
    const u32 n = GetBe16(a + 1);
    u32 need = 0;
    if (a[3] == 1)
        need = n == 256 ? 4 + 32 : 0;
    else if (n >= 128 && n <= 512)
        need = a[4] == 0x82 ? 4 + 2 * n : 4 + 5 * (n / 2);
    // A size the branches above did not accept leaves need at 0, which must not pass as a layout
    // that fits.
    return need && length >= need ? need : 0;
}

// Reads from the file the caller has already selected. keyLength is in bytes, and 32 asks for an
// SM2 key.
QvErrorCode FatCosReadPublicKey(u32 slot, u32 keyLength, BlkAsymKeyTag* out)
{
    u32 n;
    switch (keyLength) {
    // 264 is the record of a 256-byte modulus: 4 + 256 + 4. The shorter records, 68 bytes for SM2
    // and 136 for a 128-byte modulus, are read with the same length and their tail is ignored.
    case 32: case 128: case 256: n = 264; break;
    case 512: n = 520; break;
    default: return SLOT_ERR_PARAM;
    }
    u8 a[520] = {};
    if (QvErrorCode rc = FatCosReadBinary(slot, 0, n, a)) return rc;
    // The file holds a key of the length its record names, or the read
    // brought something else: nothing is built on it.
    const bool sm2 = keyLength == 32;
    // Three tests in turn: a whole layout is present, it is of the kind asked for, and an RSA
    // modulus has exactly the length asked for. SM2 needs no size test, as its layout has one
    // size.
    if (FatCosPublicLayoutLength(a, n) == 0 || (a[3] == 1) != sm2 || (!sm2 && GetBe16(a + 1) != keyLength))
        return QV_APDU_ERR_ANSWER;
    return FatCosParsePublicKey(a, n, out);
}

QvErrorCode FatCosGenKeyPair(u32 slot, u16 publicFile, u16 privateFile, u8 p2, u16 parameter, BlkAsymKeyTag* out)
{
    Cmd c;
    if (publicFile == 0) {
        c.BeginS(0x80, 0x46, 0x03, p2);  // a temporary key pair: nothing is stored
    } else {
        c.BeginS(0x80, 0x46, 0x00, p2);
        c.U16(publicFile);
        c.U16(privateFile);
        // With this feature bit the command carries a third word. A policy word of 1 replaces the
        // caller's parameter with 0x0005; without the bit, parameter is not sent.
        if (FeatureByte(slot) & 0x80) {
            const u32 style = CardDevPolicyWord(slot, 0);
            c.U16(style == 1 ? 0x0005 : parameter);
        }
    }
    // Holds the largest pair: a public layout of 520 bytes and a private one of 4 + 5 * 256 = 1284
    // make 1804.
    Answer<2048> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Hook, c, &a, FatCmd::GenKeyPair)) return rc;
    // The public layout; a temporary pair's private layout after it (a
    // stored pair's may follow too); the two of one key, and nothing more.
    const u32 pub = FatCosPublicLayoutLength(a.data, a.len);
    // The private layout is looked for just behind the public one, so its position is known only
    // once the public one has been measured.
    const u32 pri = pub ? FatCosPrivateLayoutLength(a.data + pub, a.len - pub) : 0;
    const bool sameKey = pri && (a.data[pub + 3] == 1) == (a.data[3] == 1) && GetBe16(a.data + pub + 1) == GetBe16(a.data + 1);
    // A temporary pair must bring both layouts, since the card keeps no copy to read later; a
    // stored pair may answer the public one alone. For a 256-byte RSA key in CRT form the whole is
    // 264 + 644 = 908 bytes.
    const bool whole = pub && ((pri && a.len == pub + pri && sameKey) || (a.len == pub && publicFile != 0));
    if (!whole) return QV_APDU_ERR_ANSWER;
    if (!out) return 0;
    // Public before private: the public parse zeroes the tag and would wipe a private key already
    // placed there.
    if (QvErrorCode rc = FatCosParsePublicKey(a.data, pub, out)) return rc;
    return pri ? FatCosParsePrivateKey(a.data + pub, pri, out) : 0;
}

// ---- cryptographic commands -------------------------------------------------------------------------

QvErrorCode FatCosSignHash(u32 slot, u16 keyRef, u8 p2, const u8* hash, u32 length, u8* out, u32* outLen)
{
    // A short command holds 255 data bytes, and six go on framing: four for the key-reference item
    // and two for the tag and length of the hash. That leaves 249.
    if (!hash || length == 0 || length > 255 - 6 || !out || !outLen) return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginS(0x80, 0x38, 0x01, p2);
    c.U8(0xC0), c.U8(2), c.U16(keyRef);
    c.U8(0xC1), c.U8(length), c.Append(hash, length);
    Answer<1024> a;
    // On entry *outLen is the caller's room, and it goes into the answer check, so it must be set
    // before the call.
    if (QvErrorCode rc = Send(slot, FatRoute::Hook, c, &a, FatCmd::Sign, *outLen)) return rc;
    return SizedCopy(a.data, a.len, out, outLen);
}

QvErrorCode FatCosDecrypt(u32 slot, u16 keyRef, const u8* data, u32 length, u8* out, u32* outLen)
{
    if (!data || length == 0 || length > 0xFFFF) return QV_APDU_ERR_ARG;
    Cmd c;
    // The key reference travels in P1 and P2, which leaves the data field to the cipher block
    // alone.
    c.BeginE(0x80, 0x8A, static_cast<u8>(keyRef >> 8), static_cast<u8>(keyRef));
    c.Append(data, length);
    Answer<1024> a;
    // The raw private operation answers the whole block, as long as the cipher.
    if (QvErrorCode rc = Send(slot, FatRoute::Hook, c, &a, FatCmd::RsaDecrypt, length)) return rc;
    return SizedCopy(a.data, a.len, out, outLen);
}

// Sends one stretch of an SM2 cipher laid out as C1, C2, C3. Kind 0 is C2 alone, 1 begins with C1,
// 2 ends with C3, and 3 is the whole cipher. *outLen is the room on entry and the plaintext
// delivered on return.
QvErrorCode FatCosSm2DecryptPiece(u32 slot, u16 keyRef, u32 kind, const u8* data, u32 length, u8* out, u32* outLen)
{
    // Room is read before *outLen is cleared. A null out counts as no room, so a stretch that
    // yields plaintext is then refused.
    const u32 room = out && outLen ? *outLen : 0;
    if (outLen) *outLen = 0;
    if (kind > 3) return QV_APDU_ERR_ARG;
    u32 w = 0;
    if (QvErrorCode rc = Limits(slot, nullptr, &w)) return rc;
    // Rounding down to whole 64-byte blocks keeps every full piece a multiple of 64: a limit of
    // 1000 becomes 960.
    w &= ~63u;
    if (w > 2048) w = 2048;  // the command buffer
    const bool ok = kind == 0 ? length % 64 == 0 : kind == 1 ? length >= 96 && (length - 96) % 64 == 0
                  : kind == 2 ? length >= 32 : length == 0 || (length >= 96 && length <= 3 * w);
    // A write limit below 64 rounds to 0 and is refused here, as the loop below could not advance.
    if (!ok || w == 0 || (length && !data)) return QV_APDU_ERR_ANSWER;
    if (length == 0) return 0;
    // Each command answers the plaintext of the C2 bytes it carries: not C1
    // (the first 64 bytes of kinds 1 and 3) nor C3 (the last 32 of kinds 2
    // and 3).
    const u32 c2From = kind == 1 || kind == 3 ? 64 : 0;
    const u32 c2To = length - (kind == 2 || kind == 3 ? 32 : 0);
    Answer<2048> a;
    u32 got = 0;
    for (u32 done = 0; done < length;) {
        const u32 piece = length - done < w ? length - done : w;
        const bool last = done + piece == length;
        // The last command of kinds 1 and 3 also carries the 2-byte key reference. It counts
        // towards the form: a piece of 254 makes 256 and needs the extended form.
        const u32 total = piece + ((kind == 1 || kind == 3) && last ? 2 : 0);
        Cmd c;
        if (total >= 256)
            c.BeginE(0x80, 0x34, static_cast<u8>(kind), 0x00);
        else
            c.BeginS(0x80, 0x34, static_cast<u8>(kind), 0x00);
        c.Append(data + done, piece);
        if ((kind == 1 || kind == 3) && last) c.U16(keyRef);
        // Intersects this piece with the C2 range. For kind 3 with 300 bytes and w = 256, C2 runs
        // from 64 to 268: the first piece yields 192 bytes and the second 12, together 300 - 96.
        const u32 from = done > c2From ? done : c2From, to = done + piece < c2To ? done + piece : c2To;
        const u32 plain = to > from ? to - from : 0;
        // Tested before sending, so the card does not process a piece whose plaintext has no place
        // to go. got cannot exceed room, so the subtraction does not wrap.
        if (plain > room - got) return QV_APDU_ERR_SMALL;
        if (QvErrorCode rc = Send(slot, FatRoute::Hook, c, &a, FatCmd::Sm2Decrypt, plain)) return rc;
        if (plain) std::memcpy(out + got, a.data, plain);
        got += plain;
        // Updated after each piece, so after a later failure the caller still knows how many bytes
        // were delivered.
        if (outLen) *outLen = got;
        done += piece;
    }
    return 0;
}

// Decrypts a cipher given over several calls. The last 32 bytes seen may be C3, so they wait in
// st->held until more data or the final call settles it. The first call yields its length minus
// 96, later ones their own length. Calls for one stream must share st and come in order.
QvErrorCode FatCosSm2Decrypt(u32 slot, u16 keyRef, u32 final, BlkFatSm2DecStateTag* st, const u8* data, u32 length,
                             u8* out, u32* outLen)
{
    if (!st || !outLen || (length && !data)) return QV_ERR_INVALID_PARAM;
    u32 w = 0;
    if (QvErrorCode rc = Limits(slot, nullptr, &w)) return rc;
    w &= ~63u;
    if (w > 2048) w = 2048;
    // Middle pieces carry L = W - 192 bytes; they need room for at least one
    // 64-byte block, so a card with a smaller write limit cannot stream.
    if (w < 256) return QV_APDU_ERR_ANSWER;
    // A multiple of 64, as kind 0 demands: the largest w, 2048, gives 1856.
    const u32 l = w - 192;
    // Answers size queries and refuses short buffers before a command is sent or the state
    // changes, so the caller can repeat the call. The value 1 is an internal mark that the
    // branches below turn into success.
    auto need = [&](u32 n) -> QvErrorCode {
        if (!out) {
            *outLen = n;
            return 1;  // size query answered
        }
        if (*outLen < n) {
            *outLen = n;
            return QV_APDU_ERR_SMALL;
        }
        return 0;
    };
    u32 got = 0;
    // Appends to the caller's buffer at got. answerRoom is the plaintext this piece should yield,
    // not all the room left.
    auto piece = [&](u32 kind, const u8* p, u32 n, u32 answerRoom) -> QvErrorCode {
        u32 r = answerRoom;
        if (QvErrorCode rc = FatCosSm2DecryptPiece(slot, keyRef, kind, p, n, out + got, &r)) return rc;
        got += r;
        return 0;
    };
    auto middle = [&](const u8* p, u32 n) -> QvErrorCode {  // kind-0 pieces of at most L bytes
        for (u32 done = 0; done < n;) {
            const u32 k = n - done < l ? n - done : l;
            if (QvErrorCode rc = piece(0, p + done, k, k)) return rc;
            done += k;
        }
        return 0;
    };
    QvErrorCode rc = 0;
    // The whole cipher in one call, with the stream state left alone. C1 and C3 take 96 bytes, so
    // a cipher of 112 yields 16.
    if (final && !st->started) {
        if (length <= 96) return QV_APDU_ERR_ANSWER;
        if ((rc = need(length - 96))) return rc == 1 ? 0 : rc;
        rc = piece(3, data, length, length - 96);
    } else if (!final && !st->started) {
        if (length < 128) return QV_APDU_ERR_ANSWER;  // the 96-byte head and the 32 bytes held back
        if ((rc = need(length - 96))) return rc == 1 ? 0 : rc;
        // The head is C1 and the first 32 bytes of C2, hence room for 32. What follows it, less
        // the held bytes, must be a multiple of 64 because middle sends kind-0 pieces.
        if ((rc = piece(1, data, 96, 32))) return rc;
        // Set once the card has taken the head, so the next call continues this stream instead of
        // sending a new C1.
        st->started = 1;
        if ((rc = middle(data + 96, length - 128))) return rc;
        std::memcpy(st->held, data + length - 32, 32);
    } else if (!final) {
        if (length < 64) return QV_APDU_ERR_ANSWER;
        if ((rc = need(length))) return rc == 1 ? 0 : rc;
        // held has space for 64 bytes: the 32 carried over and the first 32 new ones form the full
        // block that kind 0 needs. The new data now proves the carried bytes were C2, not C3.
        std::memcpy(st->held + 32, data, 32);
        if ((rc = piece(0, st->held, 64, 64))) return rc;
        if ((rc = middle(data + 32, length - 64))) return rc;
        // As many bytes are held back again as were released, which is why a middle call's output
        // is as long as its input.
        std::memcpy(st->held, data + length - 32, 32);
    } else {
        if ((rc = need(length))) return rc == 1 ? 0 : rc;
        // Cleared before the last pieces go out, so the stream is over whatever their result and
        // the next call begins a new one.
        st->started = 0;
        // Held and new bytes fit one closing command. With no new data the held bytes are C3
        // itself and no plaintext follows; with 20 the command carries 52 bytes and yields 20.
        if (length <= 64) {
            u8 buf[32 + 64];
            std::memcpy(buf, st->held, 32);
            if (length) std::memcpy(buf + 32, data, length);
            rc = piece(2, buf, 32 + length, length);
        } else {
            std::memcpy(st->held + 32, data, 32);
            if ((rc = piece(0, st->held, 64, 64))) return rc;
            u32 at = 32;
            while (length - at > l) {
                if ((rc = piece(0, data + at, l, l))) return rc;
                at += l;
            }
            rc = piece(2, data + at, length - at, length - at - 32);
        }
    }
    // The count is stored on success alone; a failed piece leaves the caller's value as it was.
    if (rc == 0) *outLen = got;
    return rc;
}

// Opens a hash on the card with P1 06; FatCosHashData continues it with 07 and closes it with 08.
// The optional data must fit one short command.
QvErrorCode FatCosHashInit(u32 slot, u8 alg, const u8* data, u32 length)
{
    if (length > 255 || (length && !data)) return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginS(0x80, 0xCC, 0x06, alg);
    c.Append(data, length);
    return Send(slot, FatRoute::Plain, c, FatCmd::HashInit);
}

namespace {

// The digest the card's hashing answers at its end, by the card's code.
u32 DigestLength(u8 alg)
{
    switch (alg) {
    case 0xC1: return 20;
    case 0xC2: case 0xC5: return 32;
    case 0xC3: return 48;
    case 0xC4: return 64;
    case 0xC6: return 16;
    // An unlisted code has no length to hold the digest to, and kNoLength says so to the answer
    // check.
    default: return card::kNoLength;
    }
}

}  // namespace

QvErrorCode FatCosHashData(u32 slot, u8 alg, u32 final, const u8* data, u32 length, u8* out, u32* outLen)
{
    if (length && !data) return QV_APDU_ERR_ARG;
    Answer<512> a;
    a.len = 0;
    // Updates answer nothing; the end answers the digest.
    if (length == 0) {
        // An empty update sends nothing. An empty final call still has to send the closing
        // command, since that is what brings the digest.
        if (!final) return 0;
        Cmd c;
        c.BeginS0(0x80, 0xCC, 0x08, alg, 0);
        if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::HashData, DigestLength(alg))) return rc;
    } else {
        u32 limit = 0;
        if (QvErrorCode rc = Limits(slot, nullptr, &limit)) return rc;
        for (u32 done = 0; done < length;) {
            const u32 piece = length - done < limit ? length - done : limit;
            // Just the last piece of a final call closes the hash. With a limit of 256, 600 final
            // bytes go out with P1 07, 07 and 08; without final they would all carry 07.
            const bool end = final && done + piece == length;
            Cmd c;
            c.BeginE(0x80, 0xCC, end ? 0x08 : 0x07, alg);
            c.Append(data + done, piece);
            if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::HashData, end ? DigestLength(alg) : 0))
                return rc;
            done += piece;
        }
    }
    if (!final) return 0;
    // With a null outLen the hash is still closed on the card and the digest is dropped.
    return outLen ? SizedCopy(a.data, a.len, out, outLen) : 0;
}

QvErrorCode FatCosGetSignResult(u32 slot, u8* out, u32* outLen)
{
    if (!out || !outLen) return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginS0(0x80, 0x38, 0x03, 0x00, 0x80);
    Answer<1024> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Hook, c, &a, FatCmd::SignResult, *outLen)) return rc;
    return SizedCopy(a.data, a.len, out, outLen);
}

QvErrorCode FatCosGetSignMode(u32 slot, u16 keyRef, u8* modeHigh, u8* modeLow)
{
    Cmd c;
    c.BeginS(0x80, 0x37, 0x03, 0x00);
    c.U16(keyRef);
    Answer<64> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::SignMode)) return rc;
    if (modeHigh) *modeHigh = a.data[0];
    if (modeLow) *modeLow = a.data[1];
    return 0;
}

// The card's verdict comes back as the return code; there is no answer data to read.
QvErrorCode FatCosCheckKeyPair(u32 slot, u16 publicFile, u16 privateFile)
{
    Cmd c;
    c.BeginS(0x80, 0x37, 0x04, 0x00);
    c.U16(publicFile);
    c.U16(privateFile);
    return Send(slot, FatRoute::Plain, c, FatCmd::CheckKeyPair);
}

// count is in pairs of words, so entries must hold 2 * count values. A pair takes 4 bytes after
// the 4 of the two file identifiers: 62 pairs make 252 bytes and fit, 63 make 256 and do not.
QvErrorCode FatCosSendRangeList(u32 slot, u16 publicFile, u16 privateFile, const u16* entries, u32 count)
{
    if ((count && !entries) || 4 * count + 4 > 255) return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginS(0x80, 0x39, 0x00, 0x00);
    c.U16(publicFile);
    c.U16(privateFile);
    for (u32 i = 0; i < 2 * count; ++i) c.U16(entries[i]);
    Answer<100> a;
    return Send(slot, FatRoute::Hook, c, &a, FatCmd::RangeWipe);
}

// ---- builders nothing in the system calls ---------------------------------------------------------

QvErrorCode FatCosCommand0E(u32 slot)
{
    Cmd c;
    c.BeginS0(0x80, 0x0E, 0x00, 0x00, 0);
    return Send(slot, FatRoute::Hook, c, FatCmd::Command0E);
}

QvErrorCode FatCosCommand0EWord(u32 slot, u16 w)
{
    Cmd c;
    c.BeginS(0x80, 0x0E, 0x00, 0x00);
    c.U16(w);
    return Send(slot, FatRoute::Plain, c, FatCmd::Command0E);
}

QvErrorCode FatCosCommand30(u32 slot, u16 w, const u8* a, u32 aLength, const u8* b, u32 bLength)
{
    if ((aLength && !a) || (bLength && !b)) return QV_APDU_ERR_ARG;
    Cmd c;
    c.BeginS(0x80, 0x30, 0x03, 0x00);
    // The order on the wire differs from the parameter order: b goes first, then a, then the word.
    c.Append(b, bLength);
    c.Append(a, aLength);
    c.U16(w);
    return Send(slot, FatRoute::Plain, c, FatCmd::Command30);
}

// Zero seconds encodes as P2 00, which makes this the very command FatCosConfirmPoll sends.
QvErrorCode FatCosSetConfirmTimeOut(u32 slot, u32 seconds)
{
    Cmd c;
    c.BeginS0(0x80, 0x38, 0x02, FatCosConfirmTimeOutCode(seconds), 0);
    return Send(slot, FatRoute::Plain, c, FatCmd::Confirm);
}

QvErrorCode FatCosSetPinInfo(u32 slot, u8 v)
{
    Cmd c;
    c.BeginS(0x80, 0x33, 0x00, 0x00);
    c.U8(0xB9), c.U8(4), c.U8(0), c.U8(v), c.U8(1), c.U8(0);
    // The PIN-information item: it answers the item, which nothing here reads.
    Answer<32> a;
    // The item comes back whole: tag, length and four value bytes, six in all.
    return Send(slot, FatRoute::Plain, c, &a, FatCmd::PinInfo, 2 + 4);
}

QvErrorCode FatCosActivateFile(u32 slot, u16 id)
{
    Cmd c;
    c.BeginS(0x00, 0x44, 0x00, 0x00);
    c.U16(id);
    return Send(slot, FatRoute::Plain, c, FatCmd::Activate);
}

QvErrorCode FatCosCreateEf(u32 slot, u16 id, u8 type, u16 size, u8 a8, u8 b8, u8 c8)
{
    Cmd c;
    c.BeginS(0x80, 0xE0, 0x00, 0x00);
    // Thirteen bytes, with the identifier at offset 1, the type at 3 and the size at 6; the
    // constant blocks of the two functions below are as long.
    c.U8(0), c.U16(id), c.U8(type), c.U8(1), c.U8(0), c.U16(size), c.U8(0), c.U8(a8), c.U8(b8), c.U8(0), c.U8(c8);
    return Send(slot, FatRoute::Plain, c, FatCmd::CreateFile);
}

QvErrorCode FatCosCreatePaymentDf(u32 slot)
{
    static const u8 head[] = {0x00, 0x3F, 0x00, 0x04, 0x00, 0x01, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05};
    static const char name[] = "1PAY.SYS.DDF01";
    Cmd c;
    c.BeginS(0x80, 0xE0, 0x00, 0x00);
    c.Append(head, sizeof head);
    // The terminating zero of the C string is not part of the name, so 14 bytes are sent.
    c.Append(name, sizeof name - 1);
    return Send(slot, FatRoute::Plain, c, FatCmd::CreateFile);
}

QvErrorCode FatCosCreateRecordFile(u32 slot)
{
    static const u8 ef[] = {0x00, 0xEF, 0x01, 0x05, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    static const u8 records[5][4] = {
        {0x41, 0x41, 0x00, 0x00}, {0x41, 0x42, 0x00, 0x00}, {0x41, 0x43, 0x00, 0x00},
        {0x42, 0x41, 0x42, 0x00}, {0x42, 0x42, 0x43, 0x00},
    };
    Cmd c;
    c.BeginS(0x80, 0xE0, 0x00, 0x00);
    c.Append(ef, sizeof ef);
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, FatCmd::CreateFile)) return rc;
    // The record commands name no file, so they rely on the file just created being the current
    // one. The first failure stops the loop and leaves the file and the earlier records in place.
    for (u32 r = 0; r < 5; ++r) {
        // Record numbers start at 1, hence r + 1 in P1. BeginS starts the same Cmd afresh for the
        // next command.
        c.BeginS(0x00, 0xDC, static_cast<u8>(r + 1), 0x04);
        c.Append(records[r], 4);
        if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, FatCmd::UpdateRecord)) return rc;
    }
    return 0;
}

// ---- settings ---------------------------------------------------------------------------------------

namespace {

// P2 chooses the setting: 1 is the character set and 2 the language. Both share one command row.
QvErrorCode Set36(u32 slot, u8 p2, u8 v)
{
    Cmd c;
    c.BeginS(0x80, 0x36, 0x02, p2);
    c.U8(v);
    return Send(slot, FatRoute::Plain, c, FatCmd::SetLanguage);
}

// P2 3: the character set and the language; 1 and 2: the lists.
QvErrorCode Get36(u32 slot, u8 p2, Answer<256>* a)
{
    Cmd c;
    c.BeginS0(0x80, 0x36, 0x03, p2, 0);
    return Send(slot, FatRoute::Plain, c, a, p2 == 0x03 ? FatCmd::GetLanguage : FatCmd::LanguageList);
}

// Works in two calls: a null list asks for the count, the next call brings the entries. The card
// is asked both times. The count is in entries, and each answer byte becomes one u32.
QvErrorCode List36(u32 slot, u8 p2, u32* list, u32* count)
{
    if (!count) return QV_ERR_INVALID_PARAM;
    Answer<256> a;
    if (QvErrorCode rc = Get36(slot, p2, &a)) return rc;
    if (!list) {
        *count = a.len;
        return 0;
    }
    // Too little room reports the count needed and writes no entry.
    if (*count < a.len) {
        *count = a.len;
        return QV_APDU_ERR_SMALL;
    }
    for (u32 i = 0; i < a.len; ++i) list[i] = a.data[i];
    *count = a.len;
    return 0;
}

}  // namespace

QvErrorCode FatCosSetLangId(u32 slot, u8 id) { return Set36(slot, 0x02, id); }
QvErrorCode FatCosSetCharSet(u32 slot, u8 cs) { return Set36(slot, 0x01, cs); }

QvErrorCode FatCosGetLangId(u32 slot, u32* id)
{
    Answer<256> a;
    if (QvErrorCode rc = Get36(slot, 0x03, &a)) return rc;
    // One answer holds both settings: the character set in byte 0 and the language in byte 1.
    if (id) *id = a.data[1];
    return 0;
}

QvErrorCode FatCosGetCharSet(u32 slot, u32* cs)
{
    Answer<256> a;
    if (QvErrorCode rc = Get36(slot, 0x03, &a)) return rc;
    if (cs) *cs = a.data[0];
    return 0;
}

QvErrorCode FatCosGetLangIdList(u32 slot, u32* list, u32* count) { return List36(slot, 0x02, list, count); }
QvErrorCode FatCosGetCharSetList(u32 slot, u32* list, u32* count) { return List36(slot, 0x01, list, count); }

// Asks how the confirmation stands. The card answers through its status, so a waiting user also
// shows up as a nonzero return code.
QvErrorCode FatCosConfirmPoll(u32 slot)
{
    Cmd c;
    c.BeginS0(0x80, 0x38, 0x02, 0x00, 0);
    return Send(slot, FatRoute::Plain, c, FatCmd::Confirm);
}

// The | binds tighter than the ?:, so bit 7 goes on minute values alone. 90 seconds give 90; 200
// give 0x83, rounded down to 3 minutes; 10000 are 166 minutes, capped to 0xFF.
u8 FatCosConfirmTimeOutCode(u32 seconds)
{
    // Below 128 in seconds; longer ones in minutes with bit 7 set (at most
    // 127 minutes).
    return static_cast<u8>(seconds < 128 ? seconds : std::min<u32>(seconds / 60, 0x7F) | 0x80);
}

// Polls once and, if the card reports success, fetches the result. *done tells the caller whether
// the outcome is settled, and *outLen must hold the room on entry.
QvErrorCode FatCosGetConfirmResult(u32 slot, u8 p2, u8* out, u32* outLen, u32* done)
{
    if (!done || !outLen) return QV_ERR_INVALID_PARAM;
    *done = 0;
    Cmd c;
    c.BeginS0(0x80, 0x38, 0x02, p2, 0);
    const QvErrorCode rc = Send(slot, FatRoute::Plain, c, FatCmd::Confirm);
    if (rc == 0) {
        Cmd fetch;
        fetch.BeginS0(0x80, 0x38, 0x03, 0x00, 0);
        Answer<512> a;
        // A failed fetch returns with *done still 0, so the operation does not count as settled.
        if (QvErrorCode frc = Send(slot, FatRoute::PlainAlt, fetch, &a, FatCmd::SignResult, *outLen)) return frc;
        *done = 1;
        return SizedCopy(a.data, a.len, out, outLen);
    }
    // Errors that are not card statuses pass through with *done at 0. They carry no status word
    // for the switch below to judge.
    if (!QvIsCardStatus(rc)) return rc;
    switch (QvStatusWord(rc)) {
    // These three statuses end the wait successfully but bring no result, so the length is set to
    // 0.
    case 0x6FF3: case 0x6FF4: case 0x6FF7:
        *done = 1;
        if (outLen) *outLen = 0;
        return 0;
    case 0x6FF9: *done = 1; return SLOT_ERR_TIMEOUT;
    case 0x6FF8: *done = 1; return SLOT_ERR_CANCELLED;
    // Another card status settles nothing: it goes back with *done at 0 for the caller to decide.
    default: return rc;
    }
}

// Sends a caller's raw command straight to the transport without SendBytes, so no command row
// judges the answer. Four bytes are the smallest command header: CLA, INS, P1 and P2.
QvErrorCode FatCosTransmit(u32 slot, const u8* cmd, u32 length, u8* out, u32* outLen)
{
    if (!cmd || length < 4) return QV_APDU_ERR_ARG;
    return FatCosSend(slot, FatRoute::Plain, cmd, length, out, outLen);
}

QvErrorCode FatCosReset(u32 slot, u8* out, u32* length)
{
    if (!length) return QV_ERR_INVALID_PARAM;
    u8 atr[64] = {};
    u32 n = sizeof atr;
    if (QvErrorCode rc = CardDevPowerOn(slot, atr, &n)) return rc;
    // The device reports n itself; a count beyond the buffer would make the copy read past atr.
    if (n > sizeof atr) return QV_APDU_ERR_ANSWER;
    return SizedCopy(atr, n, out, length);
}

// ---- the confirmation wait -----------------------------------------------------------------------------

QvErrorCode FatConfirmPoll(u32 slot, u32* state, u8* buffer, u32* length)
{
    if (!state) return QV_ERR_INVALID_PARAM;
    *state = 0;
    // Checked up front so that a missing hook is reported before a block is built.
    if (!FatTokenGetHooks()->Transmit) return QV_ERR_INVALID_DATA;
    // Not an ordinary command: four FF bytes followed by the poll's time limit in milliseconds,
    // which the hook's transport receives in place of a command.
    u8 block[8] = {0xFF, 0xFF, 0xFF, 0xFF};
    const u32 limitMs = 1300;
    std::memcpy(block + 4, &limitMs, 4);  // little-endian on the machines this runs on
    Answer<1024> a;
    // What comes is the waiting command's own answer, at most the caller's
    // room; whoever knows that command holds it to its rule.
    const u32 room = buffer && length ? *length : 0;
    u32 n = 0;
    const QvErrorCode rc =
        SendBytes(slot, FatRoute::Hook, block, sizeof block, a.data, sizeof a.data, &n, FatCmd::ConfirmCollect, room);
    // States: 1 still waiting, 2 timed out, 3 finished, 4 cancelled, 0 failed. The four listed
    // statuses make the function return 0, so the caller must read the state to tell them apart.
    switch (rc) {
    case FAT_SW_CONFIRM_WAIT: *state = 1; break;
    case FAT_SW_USER_TIMEOUT: *state = 2; break;
    case 0: *state = 3; break;
    case FAT_SW_USER_CANCELLED: *state = 4; break;
    default:
        *state = QvIsPinRetry(rc) ? 3 : 0;
        // A PIN-retry status means the waiting command has ended, hence state 3, yet the code is
        // still returned because it tells how it ended.
        return rc;
    }
    if (length) {
        *length = n;
        if (n) std::memcpy(buffer, a.data, n);
    }
    return 0;
}

// One turn of a waiting loop. While *done stays 0 the runner is to call again; once it is 1 the
// return value is the operation's result. The state from FatConfirmPoll decides, after a few
// statuses with a meaning of their own.
QvErrorCode FatConfirmWaitStep(u32 slot, void* context, u8* buffer, u32* length, u32* done)
{
    if (!done) return QV_ERR_INVALID_PARAM;
    *done = 0;
    u32 state = 0;
    const QvErrorCode rc = FatConfirmPoll(slot, &state, buffer, length);
    const u16 sw = QvStatusWord(rc);
    const bool status90 = FatIsPressStatus(rc);
    const bool finalError = rc == QV_DEV_ERR_PIPE || rc == QV_DEV_ERR_NOT_OPEN || rc == QvCardStatus(0x6FEF) ||
                            rc == QV_DEV_ERR_SETUP || QvIsPinRetry(rc);
    if (finalError || (status90 && sw != 0x9087) || state != 1) {
        if (rc == QvCardStatus(0x90B3)) {
            *done = 1;
            return 0;
        }
        // The lowest bit of the status tells the refresh hook which of the two came: 0 for 9088, 1
        // for 9089. The hook is optional, and the wait ends without it too.
        if (rc == QvCardStatus(0x9088) || rc == QvCardStatus(0x9089)) {
            if (const FatHookRefresh refresh = FatTokenGetHooks()->RefreshConfirm) refresh(sw & 1, context);
            *done = 1;
            return 0;
        }
    }
    // Must stay below the tests for 90B3, 9088 and 9089, which end the wait; a press status
    // returned here leaves *done at 0.
    if (status90) return rc;  // the runner keeps waiting
    switch (state) {
    // 90F0: the poll's own time limit passed with the user still to press;
    // the wait goes on (ending it here would report an unpressed operation
    // as done).
    case 1: return 0;
    case 2: *done = 1; return SLOT_ERR_TIMEOUT;
    // rc is 0 for a completed command or the PIN-retry status, so the caller learns of a wrong PIN
    // through it.
    case 3: *done = 1; return rc;
    // State 4 comes here, and so does state 0 after an error that is not a press status.
    default: *done = 1; return SLOT_ERR_CANCELLED;
    }
}

QvErrorCode FatConfirmCancelStep(u32 slot)
{
    const QvErrorCode rc = FatCosConfirmPoll(slot);
    // After a cancel, the poll answering that the operation was cancelled is the wanted outcome,
    // so it becomes success; other codes pass through.
    return rc == FAT_SW_CANCELLED_POLL ? 0 : rc;
}
