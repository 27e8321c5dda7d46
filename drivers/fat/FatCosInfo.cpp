// The FAT-COS information commands (80 33 items), the COS information record
// they fill, and the two device-authentication primitives.
#include <cstring>
#include <vector>

#include "common/QvSettings.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/CardDevice.h"
#include "drivers/fat/FatCosBuild.h"
#include "drivers/fat/FatErrors.h"
#include "drivers/fat/FatHooks.h"

using namespace fat;

namespace {

// FatCosGetInfo names this item when it has to make the record itself; it goes out as the bytes 02
// 01 behind BD 02.
constexpr u32 kVersionItem = 0x0201;
// The maker's own vendor id, the same setting and default as the device layer's.
u32 MakerVendorId() { return QvSettingMakerVid(); }

// Gives the slot's record, or NULL when there is none yet or the blob is shorter than the struct.
// Callers write through this pointer and expect the next call to find the values, so it must be
// the stored blob itself; they never free it.
BlkFatCosInfoTag* Record(u32 slot)
{
    void* blob = nullptr;
    u32 size = 0;
    if (CardDevGetBlob(slot, QV_ATTR_DRIVER_INFO, &blob, &size) != 0 || size < sizeof(BlkFatCosInfoTag)) return nullptr;
    return static_cast<BlkFatCosInfoTag*>(blob);
}

// Begins an information command: 80 33 00 00 Lc <tag> <len>.
void BeginItem(Cmd& c, u8 tag) { c.BeginS(0x80, 0x33, 0x00, 0x00), c.U8(tag); }

// A secret of the token family kept in the settings; absent or of the wrong
// length gives QV_ERR_INVALID_DATA, and the caller sends nothing.
QvErrorCode SettingSecret(const char* key, u32 length, std::vector<u8>* out)
{
    // A value of the wrong length may still be most of a secret, and clear() alone leaves its
    // bytes in memory, so it is wiped first.
    if (!QvSettingHex(key, "", out) || out->size() != length) {
        if (!out->empty()) QvMemSafeClear(out->data(), static_cast<u32>(out->size()));
        out->clear();
        return QV_ERR_INVALID_DATA;
    }
    return 0;
}

// n is both the Le of the command and the answer length demanded, so the copy never reads bytes
// the card did not send. n may be at most 64, the answer's room, and out must hold n bytes.
QvErrorCode GetChallenge(u32 slot, u32 n, u8* out)
{
    Cmd c;
    c.BeginS0(0x00, 0x84, 0x00, 0x00, n);
    Answer<64> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::Challenge, n)) return rc;
    std::memcpy(out, a.data, n);
    return 0;
}

}  // namespace

// The first call for a device makes the record and asks the card; later calls answer from the
// record, whatever item they name. The other information commands get their record through here,
// by way of FatCosGetInfo.
QvErrorCode FatCosGetVersion(u32 slot, u32 item, u16* version)
{
    if (!version) return QV_ERR_INVALID_PARAM;
    if (BlkFatCosInfoTag* r = Record(slot)) {
        if (r->cosVersion) *version = r->cosVersion;
        return 0;
    }
    // The record is made before the card is asked, so every failure after this point has to remove
    // it again. Its loaded bits must start at 0, since they decide what FatCosGetInfo and the
    // others still have to read.
    if (QvErrorCode rc = CardDevSetBlob(slot, QV_ATTR_DRIVER_INFO, nullptr, sizeof(BlkFatCosInfoTag))) return rc;
    BlkFatCosInfoTag* r = Record(slot);
    if (!r) return QV_DEV_ERR_BAD_ARG;
    Cmd c;
    BeginItem(c, 0xBD);
    c.U8(2);
    c.U16(item);
    Answer<32> a;
    QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::VersionItem, 2 + 2);
    // Only these two status words earn a repeat, and the result of the third sending is final,
    // whatever it is.
    if (rc == FAT_SW_VERSION_RETRY1 || rc == FAT_SW_VERSION_RETRY2) {
        // the first repeat wakes the card; its answer is not used
        Send(slot, FatRoute::Plain, c, &a, FatCmd::VersionItem, 2 + 2);
        rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::VersionItem, 2 + 2);
    }
    if (rc) {
        // No record is kept without its version: the next access asks again
        // rather than finding a record that reads as a card of version 0.
        CardDevSetBlob(slot, QV_ATTR_DRIVER_INFO, nullptr, 0);
        return rc;
    }
    // Skips the answer's tag and length. Version bytes 02 05 give 0x0205 = 517, the first version
    // that gets the long capability query.
    r->cosVersion = static_cast<u16>(GetBe16(a.data + 2));
    *version = r->cosVersion;
    return 0;
}

// Hands out the live record, not a copy, with the version and the capability part filled. Bit 0 of
// loaded decides whether the card is asked; FatCosInvalidate clears it to force a new reading.
QvErrorCode FatCosGetInfo(u32 slot, BlkFatCosInfoTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    BlkFatCosInfoTag* r = Record(slot);
    if (!r) {
        u16 v = 0;
        if (QvErrorCode rc = FatCosGetVersion(slot, kVersionItem, &v)) return rc;
        if (!(r = Record(slot))) return QV_DEV_ERR_BAD_ARG;
    }
    if (!(r->loaded & 1)) {
        const bool longForm = r->cosVersion >= FAT_COS_LONG_BB;
        Cmd c;
        BeginItem(c, 0xBB);
        c.U8(longForm ? 0x0B : 0x0A);
        c.Zeros(longForm ? 11 : 10);
        Answer<32> bb;
        // Tag and length, read and write limits, byte 4, bytes 5-8, the flag
        // byte, and (in the long form) the card kind.
        if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &bb, FatCmd::Capability)) return rc;
        // From here on offsets count from the item's value, behind tag and length: cap[9] is byte
        // 11 of the answer.
        const u8* cap = bb.data + 2;
        const u16 readLimit = static_cast<u16>(GetBe16(cap));
        const u16 writeLimit = static_cast<u16>(GetBe16(cap + 2));
        // A zero limit would make every chunked read or write loop forever.
        if (readLimit == 0 || writeLimit == 0) return QV_APDU_ERR_ANSWER;
        const u8 flags = cap[9];

        BeginItem(c, 0xB3);
        c.U8(8);
        c.Zeros(8);
        Answer<32> b3;
        if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &b3, FatCmd::Capacity)) return rc;

        if (flags & 2) CardDevSetWord(slot, QV_ATTR_SET_ENVELOPE, 1);  // long commands go in envelope pieces
        // The record is written only now that both answers have passed, so a failed capacity query
        // leaves no half-filled limits behind.
        r->readLimit = readLimit;
        r->writeLimit = writeLimit;
        r->cap4 = cap[4];
        std::memcpy(r->cap5to8, cap + 5, 4);
        // Must follow the memcpy, which would overwrite it. The bit lands in the feature byte,
        // record byte 19, and so reaches the driver context as byte 7 of the 28 that
        // FatCosCopyInfo copies.
        if (flags & 0x80) r->cap5to8[3] |= 0x80;
        r->flagBit0 = flags & 1;
        r->flagBit6 = (flags >> 6) & 1;
        // The short form answers 2 + 10 = 12 bytes and has no card kind, so 5 stands in; a 13th
        // byte, cap[10], is the kind itself.
        r->cardKind = bb.len > 12 ? cap[10] : 5;
        r->capacity1 = GetBe32(b3.data + 2);
        r->capacity = GetBe32(b3.data + 6);
        r->capacityLoaded = 1;
        // Set last: the bit vouches for all the fields above.
        r->loaded |= 1;
    }
    *out = r;
    return 0;
}

// Fills the USB ids and the serial number and sets bit 1 of loaded. It does not look at that bit
// itself, so callers test it first to avoid asking the card again.
QvErrorCode FatCosLoadIdentification(u32 slot)
{
    BlkFatCosInfoTag* r = nullptr;
    if (QvErrorCode rc = FatCosGetInfo(slot, &r)) return rc;
    u32 len = r->cosVersion >= FAT_COS_LONG_B6 ? 0x1C : 0x14;
    Answer<64> a;
    QvErrorCode rc = 0;
    // Tries one length, then one 8 bytes shorter: 28 then 20 from version 512 on, 20 then 12 below
    // it. A second 6A80 ends the loop and is returned.
    for (int attempt = 0; attempt < 2; ++attempt, len -= 8) {
        Cmd c;
        BeginItem(c, 0xB6);
        c.U8(len);
        c.Zeros(len);
        rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::Identification);
        if (rc != FAT_SW_WRONG_DATA) break;  // 6A80: this card knows only the shorter form
    }
    if (rc) return rc;
    r->usbVendor = static_cast<u16>(GetBe16(a.data + 2));
    r->usbProduct = static_cast<u16>(GetBe16(a.data + 4));
    std::memset(r->serial, 0, sizeof r->serial);
    // The value is vendor (2), product (2), serial (8), so the serial starts at answer byte 6. The
    // rest of the 32-byte field stays zero.
    std::memcpy(r->serial, a.data + 6, 8);
    r->serialLen = 8;
    r->loaded |= 2;
    return 0;
}

QvErrorCode FatCosGetSerial(u32 slot, u8* buffer, u32* length)
{
    BlkFatCosInfoTag* r = nullptr;
    if (QvErrorCode rc = FatCosGetInfo(slot, &r)) return rc;
    // r stays valid across this call: the record already exists, so loading fills it in place and
    // does not make a new one.
    if (!(r->loaded & 2))
        if (QvErrorCode rc = FatCosLoadIdentification(slot)) return rc;
    return SizedCopy(r->serial, r->serialLen, buffer, length);
}

QvErrorCode FatCosGetUsbIds(u32 slot, u16* vendor, u16* product)
{
    BlkFatCosInfoTag* r = nullptr;
    if (QvErrorCode rc = FatCosGetInfo(slot, &r)) return rc;
    if (!(r->loaded & 2))
        if (QvErrorCode rc = FatCosLoadIdentification(slot)) return rc;
    // Either output may be NULL when the caller wants only the other id.
    if (vendor) *vendor = r->usbVendor;
    if (product) *product = r->usbProduct;
    return 0;
}

// The id comes from a hook, not from a command built here. Without that hook the call fails with
// QV_ERR_INVALID_DATA and bit 2 stays clear, so a later call tries again.
QvErrorCode FatCosGetDeviceId(u32 slot, u8* buffer, u32* length)
{
    BlkFatCosInfoTag* r = nullptr;
    if (QvErrorCode rc = FatCosGetInfo(slot, &r)) return rc;
    if (!(r->loaded & 4)) {
        const FatHookRead read = FatTokenGetHooks()->GetInfoItem;
        if (!read) return QV_ERR_INVALID_DATA;
        u8 item[48] = {};
        u32 n = sizeof item;
        if (QvErrorCode rc = read(slot, item, &n)) return rc;
        // The hook has 48 bytes of room but the record keeps 32, so a 40-byte id would be held as
        // its first 32 bytes. The cut also keeps the length within its one-byte field.
        if (n > sizeof r->deviceId) n = sizeof r->deviceId;
        std::memcpy(r->deviceId, item, n);
        r->deviceIdLen = static_cast<u8>(n);
        r->loaded |= 4;
    }
    return SizedCopy(r->deviceId, r->deviceIdLen, buffer, length);
}

QvErrorCode FatCosCopyInfo(u32 slot, u8* out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    BlkFatCosInfoTag* r = nullptr;
    if (QvErrorCode rc = FatCosGetInfo(slot, &r)) return rc;
    // Bytes 12 to 39, from capacityLoaded through flagBit6, ending where serial begins. They are
    // copied raw, so the numbers keep the host's byte order and moving a field changes what the
    // driver context sees.
    std::memcpy(out, reinterpret_cast<const u8*>(r) + FAT_COS_INFO_COPY_AT, FAT_COS_INFO_COPY_LEN);
    return 0;
}

QvErrorCode FatCosInvalidate(u32 slot)
{
    BlkFatCosInfoTag* r = Record(slot);
    if (!r) return QV_DEV_ERR_BAD_ARG;
    // Version 517 re-reads its limits and capacity at the next FatCosGetInfo; 516 keeps them. The
    // version, identification and device id stay cached either way. The old limits remain in the
    // record until then, so users must go through FatCosGetInfo.
    if (r->cosVersion > FAT_COS_INVALIDATES) r->loaded &= ~1u;
    return 0;
}

QvErrorCode FatCosGetPinInfo(u32 slot, u32 type, u32* maximum, u32* remaining, u32* third)
{
    BlkFatCosInfoTag* r = nullptr;
    if (QvErrorCode rc = FatCosGetInfo(slot, &r)) return rc;
    bool longForm = r->cosVersion >= FAT_COS_LONG_B6;
    if (!longForm) {
        if (!(r->loaded & 2))
            if (QvErrorCode rc = FatCosLoadIdentification(slot)) return rc;
        // Below version 512 the USB ids decide: two products under the maker's vendor id take the
        // long form too. That is why the identification may have to be loaded first.
        longForm = r->usbVendor == MakerVendorId() && (r->usbProduct == 0xD015 || r->usbProduct == 0xD016);
    }
    Cmd c;
    BeginItem(c, 0xB9);
    c.U8(longForm ? 6 : 4);
    // Type 4 is not sent as such but as the pair 84 1A; other types go out as the type and a zero
    // byte. The zeros below fill the value up to 6 or 4 bytes.
    if (type == 4) {
        c.U8(0x84), c.U8(0x1A);
    } else {
        c.U8(type), c.U8(0);
    }
    c.Zeros(longForm ? 4 : 2);
    Answer<32> a;
    const QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::PinInfo, 2 + (longForm ? 6 : 4));
    if (rc == QV_SW_BLOCKED) return 0;  // 6983: blocked, the outputs stay as they are
    if (rc) return rc;
    // The fourth value byte packs both counts: 0xA3 means a maximum of 10 with 3 tries left. They
    // are checked together before any output is written.
    const u8 v = a.data[2 + 3];
    if (!card::TriesAnswerSound(v >> 4, v & 0x0F)) return QV_APDU_ERR_ANSWER;
    if (remaining) *remaining = v & 0x0F;
    if (maximum) *maximum = v >> 4;
    // This byte lies just past the end of a short answer, so in the short form *third is left
    // untouched.
    if (third && longForm) *third = a.data[2 + 4] & 3;
    return 0;
}

QvErrorCode FatCosReadDataItem(u32 slot, u32 item, u8* out, u32 length)
{
    if (!out || length == 0 || length > 2048 - 2) return QV_APDU_ERR_ARG;  // the item and its answer's room
    Cmd c;
    BeginItem(c, 0xD7);
    c.U8(6);
    c.U16(item);
    c.U16(0);
    c.U16(length);
    Answer<2048> a;
    // Tag and length precede the data, so the largest length, 2046, fills the 2048-byte answer
    // exactly. An answer of another length is refused before the copy.
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::DataItem, 2 + length)) return rc;
    std::memcpy(out, a.data + 2, length);
    return 0;
}

QvErrorCode FatCosGetParamE1(u32 slot, u8* value)
{
    if (!value) return QV_ERR_INVALID_PARAM;
    BlkFatCosInfoTag* r = nullptr;
    if (QvErrorCode rc = FatCosGetInfo(slot, &r)) return rc;
    // Bit 15 tells a cached 0, held as 0x8000, from a parameter not read yet, held as 0.
    if (r->paramCache & 0x8000) {
        *value = static_cast<u8>(r->paramCache);
        return 0;
    }
    Cmd c;
    BeginItem(c, 0xE1);
    c.U8(1);
    c.U8(0);
    Answer<32> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Hook, c, &a, FatCmd::ParamGet)) return rc;
    *value = a.data[2];
    r->paramCache = static_cast<u16>(0x8000 | *value);
    return 0;
}

QvErrorCode FatCosSetParamE0(u32 slot, u8 value)
{
    BlkFatCosInfoTag* r = nullptr;
    if (QvErrorCode rc = FatCosGetInfo(slot, &r)) return rc;
    Cmd c;
    BeginItem(c, 0xE0);
    c.U8(1);
    c.U8(value);
    if (QvErrorCode rc = Send(slot, FatRoute::Hook, c, FatCmd::ParamSet)) return rc;
    // Updated only after the card has taken the value, so the cache FatCosGetParamE1 answers from
    // never runs ahead of the card.
    r->paramCache = static_cast<u16>(0x8000 | value);
    return 0;
}

QvErrorCode FatCosGetInfoD5(u32 slot, u16* value)
{
    if (!value) return QV_ERR_INVALID_PARAM;
    Cmd c;
    BeginItem(c, 0xD5);
    c.U8(2);
    c.U16(0);
    Answer<32> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::ItemD5)) return rc;
    *value = static_cast<u16>(GetBe16(a.data + 2));
    return 0;
}

void fat::BuildInfoItem88(Cmd& c, u32 item, const u8* value, u32 valueLength)
{
    BeginItem(c, 0x88);
    // This length counts the two item bytes as well: a 16-byte value gives 0x12 here, and Lc,
    // which also counts the tag and this byte, is 0x14.
    c.U8(2 + valueLength);
    c.U16(item);
    c.Append(value, valueLength);
}

QvErrorCode FatCosGetInfoItem88(u32 slot, u32 item, u8* out, u32* length)
{
    Cmd c;
    BuildInfoItem88(c, item, nullptr, 0);
    Answer<1024> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Hook, c, &a, FatCmd::Item88)) return rc;
    // Items that act (the card's format) answer the status alone.
    if (a.len == 0) return length ? SizedCopy(a.data, 0, out, length) : 0;
    return SizedCopy(a.data + 2, a.len - 2, out, length);
}

// *restLen is an output only and no capacity, so rest must have room for 14 bytes. Since an empty
// item returns success without writing anything, callers should set the outputs beforehand.
QvErrorCode FatCosGetProtectKeyInfo(u32 slot, u16* counter, u16* second, u8* rest, u32* restLen)
{
    Cmd c;
    BeginItem(c, 0xD6);
    c.U8(0x18);
    c.Zeros(0x18);
    Answer<64> a;
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::ProtectKeyInfo)) return rc;
    if (a.len == 2) return 0;  // an empty item: nothing set, the outputs stay as they are
    if (a.len < 6) return QV_APDU_ERR_ANSWER;
    if (counter) *counter = static_cast<u16>(GetBe16(a.data + 2));
    if (second) *second = static_cast<u16>(GetBe16(a.data + 4));
    // What follows the two numbers: a 6-byte answer gives 0, and anything beyond 14 bytes is
    // dropped.
    u32 n = a.len - 6;
    if (n > 14) n = 14;
    if (rest) std::memcpy(rest, a.data + 6, n);
    if (restLen) *restLen = n;
    return 0;
}

QvErrorCode FatCosSetProtectKey(u32 slot, const u8* blob, u32 blobLen, const u8* tail, u32 tailLen)
{
    // 253 value bytes plus tag and length make 255, the most one Lc byte can state.
    if (!blob || (tailLen && !tail) || blobLen + tailLen > 253) return QV_APDU_ERR_ARG;
    Cmd c;
    BeginItem(c, 0xD2);
    c.U8(blobLen + tailLen);
    c.Append(blob, blobLen);
    c.Append(tail, tailLen);
    return Send(slot, FatRoute::Hook, c, FatCmd::ProtectKeySet);
}

// The signing confirmation's time-out: 80 33 00 00 04 D4 02 seconds (hook).
QvErrorCode FatCosSetSignTimeOut(u32 slot, u16 seconds)
{
    Cmd c;
    BeginItem(c, 0xD4);
    c.U8(2);
    c.U16(seconds);
    return Send(slot, FatRoute::Hook, c, FatCmd::SignTimeOut);
}

// Answers the card's 8-byte challenge with its encryption under the settings key. The key is read
// before the challenge is asked for, so a missing key leaves the card untouched.
QvErrorCode FatCosExternalAuth(u32 slot)
{
    std::vector<u8> key;
    if (QvErrorCode rc = SettingSecret("fat.ext_auth_key", 16, &key)) return rc;
    u8 challenge[8] = {}, cryptogram[8] = {};
    QvErrorCode rc = GetChallenge(slot, 8, challenge);
    if (rc == 0) {
        u32 n = sizeof cryptogram;
        rc = QvSymmEncEcb(2, key.data(), challenge, 8, cryptogram, &n);
    }
    if (rc == 0) {
        Cmd c;
        BeginItem(c, 0x86);
        c.U8(8);
        c.Append(cryptogram, 8);
        rc = Send(slot, FatRoute::Plain, c, FatCmd::ExternalAuth);
    }
    QvMemSafeClear(key.data(), 16);
    QvMemSafeClear(cryptogram, sizeof cryptogram);
    return rc;
}

// Sends the key as an enciphered record followed by a MAC chained from a card challenge, both
// under the same 16-byte key. With keyId and flags both zero that is the external authentication
// key; otherwise it is the MD5 of the key-write constant.
QvErrorCode FatCosWriteKey(u32 slot, u8 keyId, u8 flags, u8 b, u8 c8, u8 d, u8 usage, const u8* key, u32 keyLength)
{
    // The record (keyLength + 8 bytes) is enciphered in whole 3DES blocks.
    if (!key || keyLength == 0 || (keyLength + 8) % 8 != 0 || keyLength + 7 > 0xFF - 5 + 1) return QV_APDU_ERR_ARG;
    std::vector<u8> macKey;
    if (keyId || flags) {
        std::vector<u8> constant;
        if (QvErrorCode rc = SettingSecret("fat.key_write_constant", 9, &constant)) return rc;
        macKey.resize(16);
        u8 md5[16];
        QvHashData(QV_HASH_MD5, constant.data(), 9, md5);
        std::memcpy(macKey.data(), md5, 16);
        QvMemSafeClear(md5, sizeof md5);
        QvMemSafeClear(constant.data(), 9);
    } else if (QvErrorCode rc = SettingSecret("fat.ext_auth_key", 16, &macKey)) {
        return rc;
    }
    u8 record[264] = {};
    // Counts the bytes after itself: seven more header bytes would be too many, as the header is 8
    // with this one, so a 16-byte key gives 23 and a record of 24.
    record[0] = static_cast<u8>(keyLength + 7);
    record[1] = keyId, record[2] = flags | 0x80, record[3] = b, record[4] = 0, record[5] = c8, record[6] = d;
    // Only the low four bits of usage count, and they fill both halves: 0x25 becomes 0x55.
    record[7] = static_cast<u8>((usage << 4) | (usage & 0x0F));
    std::memcpy(record + 8, key, keyLength);
    u8 iv[8] = {};
    // Four random bytes fill the front of the IV and the last four stay zero. Taking them from the
    // card ties the MAC to this one exchange.
    QvErrorCode rc = GetChallenge(slot, 4, iv);
    u8 body[5 + 264] = {};
    u32 n = keyLength + 8;
    if (rc == 0) {
        // The MAC covers the header, so it must be laid out here exactly as the command will carry
        // it. Lc counts the ciphertext and four MAC bytes: for a 16-byte key 23 + 5 = 28 = 24 + 4.
        body[0] = 0x84, body[1] = 0xD4, body[2] = 0, body[3] = 0, body[4] = static_cast<u8>(record[0] + 5);
        rc = QvSymmEncEcb(2, macKey.data(), record, keyLength + 8, body + 5, &n);
    }
    u8 mac[8] = {};
    u32 macLen = sizeof mac;
    if (rc == 0) rc = QvSymmMac(2, macKey.data(), iv, body, 5 + n, mac, &macLen);
    if (rc == 0) {
        Cmd cmd;
        cmd.BeginS(0x84, 0xD4, 0, 0);
        cmd.Append(body + 5, n);
        // Only the first four of the eight MAC bytes go out, matching the Lc that was put under
        // the MAC.
        cmd.Append(mac, 4);
        rc = Send(slot, FatRoute::Plain, cmd, FatCmd::WriteKey);
    }
    // Failures from the challenge on also end here, because each step runs only while rc is 0; an
    // early return would leave the plain key in record.
    QvMemSafeClear(record, sizeof record);
    QvMemSafeClear(body, sizeof body);
    QvMemSafeClear(macKey.data(), static_cast<u32>(macKey.size()));
    return rc;
}
