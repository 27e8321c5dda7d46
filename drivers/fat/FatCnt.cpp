// Containers of a FAT token: the token-information file and the container
// table in region 1, their copies in the shared image, the container
// operations that read them, and the certificate-information list the driver
// keeps for the card in the header file.
#include "drivers/fat/FatCnt.h"

#include <cstring>
#include <initializer_list>

#include "common/QvCommon.h"
#include "crypto/QvCert.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatToken.h"
#include "slot/SlotKeys.h"

namespace {

using Ctx = BlkFatTokenCtxTag;

BlkFatTokenCacheTag* Head(Ctx* ctx) { return FatImageHead(ctx); }

// The count covers slots, used or free, and it can be relied on only after FatTokenLoadInfoFile
// has filled tokenInfo. Only FatTokenLoadContainerTable checks it against the eight records the
// image holds, so loops over it need that call first.
u32 ContainerCount(Ctx* ctx) { return Head(ctx)->tokenInfo[FAT_TOKEN_INFO_CNT_COUNT]; }

void ReadRecord(Ctx* ctx, u32 index, BlkFatCntRecTag* r)
{
    // Records lie back to back, so index 2 starts at byte 224. The caller gets a copy: changing it
    // alters neither the image nor the card until FatTokenWriteContainer stores it.
    std::memcpy(r, Head(ctx)->cntTable + index * FAT_CNT_RECORD, FAT_CNT_RECORD);
}

bool Used(const BlkFatCntRecTag& r) { return r.name[0] != 0; }

// The record's name, bounded by its field (a name of 64 bytes fills it).
u32 NameLength(const BlkFatCntRecTag& r) { return static_cast<u32>(strnlen(r.name, FAT_CNT_NAME_MAX)); }

}  // namespace

// ---- the two files and their copies -------------------------------------------------------------------

QvErrorCode FatTokenLoadInfoFile(Ctx* ctx)
{
    // A context without a chain has no file system to search, so this is reported before the image
    // is touched.
    if (!ctx || !ctx->chain) return SLOT_ERR_NOT_FORMATTED;
    BlkFatTokenCacheTag* head = Head(ctx);
    if (head->cacheFlags & FAT_CACHE_TOKEN_INFO) return 0;
    if (QvErrorCode rc = FatFsFind(ctx, FAT_FILE_TOKEN_INFO, nullptr, 0, 1, nullptr)) return rc;
    // The read names no file and works on the one just found, so the FatFsFind above has to come
    // directly before it.
    if (QvErrorCode rc = FatFsFileRead(ctx, 0, FAT_TOKEN_INFO_SIZE, head->tokenInfo)) return rc;
    // The flag is set only after a complete read. A failed attempt leaves it clear, and the next
    // call goes to the card again.
    head->cacheFlags |= FAT_CACHE_TOKEN_INFO;
    return 0;
}

QvErrorCode FatTokenLoadContainerTable(Ctx* ctx, u8** table, u8** info)
{
    // The information file comes first because its byte 40 gives the number of records to read
    // from the table.
    if (QvErrorCode rc = FatTokenLoadInfoFile(ctx)) return rc;
    BlkFatTokenCacheTag* head = Head(ctx);
    // The image keeps eight records; a card claiming more is not a token
    // this driver can hold.
    if (ContainerCount(ctx) > FAT_MAX_CONTAINERS) return QV_ERR_INVALID_DATA;
    if (!(head->cacheFlags & FAT_CACHE_CNT_TABLE)) {
        // Only the slots the token claims are read: three slots make 336 bytes. With no slots the
        // table file is not even looked up, yet the table still counts as loaded.
        const u32 n = ContainerCount(ctx) * FAT_CNT_RECORD;
        if (n) {
            if (QvErrorCode rc = FatFsFind(ctx, FAT_FILE_CNT_TABLE, nullptr, 0, 1, nullptr)) return rc;
            if (QvErrorCode rc = FatFsFileRead(ctx, 0, n, head->cntTable)) return rc;
        }
        head->cacheFlags |= FAT_CACHE_CNT_TABLE;
    }
    // Both outputs point into the image itself, so a caller must not free them, and sees later
    // changes to the cached copy.
    if (table) *table = head->cntTable;
    if (info) *info = head->tokenInfo;
    return 0;
}

QvErrorCode FatTokenGetContainer(u32 slot, Ctx** out, BlkFatCntRecTag* record, u32 container, u32* index)
{
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    if (QvErrorCode rc = FatTokenLoadContainerTable(ctx, nullptr, nullptr)) return rc;
    // Container numbers are 1-based. Refusing 0 here also keeps container - 1 below from wrapping
    // round to a huge index.
    if (container == 0 || container > ContainerCount(ctx)) return SLOT_ERR_CONTAINER_INDEX;
    BlkFatCntRecTag r;
    ReadRecord(ctx, container - 1, &r);
    // A number within the range can still name a free slot, which gets the same error as one
    // outside it. Outputs are written only after this check.
    if (!Used(r)) return SLOT_ERR_CONTAINER_INDEX;
    if (out) *out = ctx;
    if (record) *record = r;
    if (index) *index = container - 1;
    return 0;
}

// Compares the new record with the cached copy and sends the card just the range that differs. The
// table must be loaded beforehand, because the comparison is only as good as the copy.
QvErrorCode FatTokenWriteContainer(Ctx* ctx, u32 index, const BlkFatCntRecTag* record)
{
    if (!ctx || !record || index >= FAT_MAX_CONTAINERS) return QV_ERR_INVALID_PARAM;
    u8* copy = Head(ctx)->cntTable + index * FAT_CNT_RECORD;
    const u8* fresh = reinterpret_cast<const u8*>(record);
    u32 length = FAT_CNT_RECORD;
    const u32 start = FatFsDiffRange(fresh, copy, &length);
    // No difference means success without any card command.
    if (length == 0) return 0;
    if (QvErrorCode rc = FatFsFind(ctx, FAT_FILE_CNT_TABLE, nullptr, 0, 1, nullptr)) return rc;
    // The file offset is the record's place plus the start of the difference: a change at byte 64
    // of record 1 is written at 112 + 64 = 176.
    if (QvErrorCode rc = FatFsFileWrite(ctx, index * FAT_CNT_RECORD + start, length, fresh + start)) return rc;
    // The copy follows only once the card has accepted the write, so after a failed write the same
    // call still finds the difference and sends it again.
    std::memcpy(copy, fresh, FAT_CNT_RECORD);
    return 0;
}

QvErrorCode FatTokenGetKeyRef(u32 slot, u32 app, u32 container, u32 usage, u16* keyRef, u32* keyType)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    BlkFatCntRecTag r;
    if (QvErrorCode rc = FatTokenGetContainer(slot, nullptr, &r, container, nullptr)) return rc;
    // FatCntKey treats any usage but 2 as the exchange slot, so an odd usage value is not refused
    // here.
    const BlkFatKeyRecTag& k = FatCntKey(r, usage);
    if (!k.pri || k.number == 0) return SLOT_ERR_MISSING;
    // The stored number is one above the file's own, so that 0 can mean none: number 1 gives file
    // 0x9000, number 3 gives 0x9002.
    if (keyRef) *keyRef = static_cast<u16>(0x8FFF + k.number);
    if (keyType) *keyType = k.sm2;
    return 0;
}

QvErrorCode FatTokenGetSignKey(u32 slot, u32 app, u32 container, u32 usage, u16* keyRef, u32* keyType,
                               u32* sigSize)
{
    // keyType may be null for FatTokenGetKeyRef but not here, since the signature size is chosen
    // from it. For RSA, sizeCode counts 1024-bit steps of 128 bytes each, so code 2 gives 256.
    if (QvErrorCode rc = FatTokenGetKeyRef(slot, app, container, usage, keyRef, keyType)) return rc;
    BlkFatCntRecTag r;
    if (QvErrorCode rc = FatTokenGetContainer(slot, nullptr, &r, container, nullptr)) return rc;
    *sigSize = *keyType == 1 ? 64 : FatCntKey(r, usage).sizeCode * 128u;
    return 0;
}

// ---- container operations --------------------------------------------------------------------------

QvErrorCode FatTokenCntGetId(u32 slot, u8 app, u16 cnt, u32* id)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    // The lookup is made for its error alone: a used container has the id 0, and a free or unknown
    // one fails here.
    if (QvErrorCode rc = FatTokenGetContainer(slot, nullptr, nullptr, cnt, nullptr)) return rc;
    if (id) *id = 0;
    return 0;
}

QvErrorCode FatTokenCntList(u32 slot, u8 app, u32* list, u32* count)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!count) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    if (QvErrorCode rc = FatTokenLoadContainerTable(ctx, nullptr, nullptr)) return rc;
    u32 numbers[FAT_MAX_CONTAINERS], n = 0;
    for (u32 i = 0; i < ContainerCount(ctx); ++i) {
        BlkFatCntRecTag r;
        ReadRecord(ctx, i, &r);
        // Numbers are slot positions plus one, not a running count: with slots 0 and 2 in use the
        // list is 1, 3. A container keeps its number when another one goes away.
        if (Used(r)) numbers[n++] = i + 1;
    }
    return QvGetReturnCount(numbers, n, list, count, sizeof(u32));
}

QvErrorCode FatTokenCntListName(u32 slot, u8 app, char* names, u32* length)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!length) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    if (QvErrorCode rc = FatTokenLoadContainerTable(ctx, nullptr, nullptr)) return rc;
    // Room for the worst case: eight names of 64 bytes, each with its zero, and one closing zero,
    // 521 bytes in all.
    char all[FAT_MAX_CONTAINERS * (FAT_CNT_NAME_MAX + 1) + 1];
    u32 n = 0;
    for (u32 i = 0; i < ContainerCount(ctx); ++i) {
        BlkFatCntRecTag r;
        ReadRecord(ctx, i, &r);
        if (!Used(r)) continue;
        const u32 len = NameLength(r);
        std::memcpy(all + n, r.name, len);
        n += len;
        all[n++] = 0;
    }
    // A second zero ends the list. Names "a" and "bc" take 2 + 3 + 1 = 6 bytes, and a token
    // without containers yields a single zero byte.
    all[n++] = 0;
    if (!names) {
        *length = n;
        return 0;
    }
    // The list was built in the local buffer, so a buffer that is too small is left untouched and
    // the caller learns the size needed.
    if (*length < n) {
        *length = n;
        return SLOT_ERR_LIST_FULL;
    }
    std::memcpy(names, all, n);
    *length = n;
    return 0;
}

QvErrorCode FatTokenCntFind(u32 slot, u8 app, const char* name, u32* cnt)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!name || !cnt) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    if (QvErrorCode rc = FatTokenLoadContainerTable(ctx, nullptr, nullptr)) return rc;
    const u32 len = static_cast<u32>(strnlen(name, FAT_CNT_NAME_MAX));
    for (u32 i = 0; i < ContainerCount(ctx); ++i) {
        BlkFatCntRecTag r;
        ReadRecord(ctx, i, &r);
        // Lengths are compared first, so "key" does not match "key1". memcmp is used because a
        // 64-byte name has no closing zero in the record.
        if (Used(r) && NameLength(r) == len && std::memcmp(r.name, name, len) == 0) {
            *cnt = i + 1;
            return 0;
        }
    }
    return SLOT_ERR_NO_CONTAINER;
}

QvErrorCode FatTokenCntCreate(u32 slot, u8 app, const char* name, u32* cnt)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!name || !cnt) return SLOT_ERR_PARAM;
    // The record holds 64 bytes: a longer name would be cut and no longer
    // found by its full text, so it is refused.
    const size_t len = strnlen(name, FAT_CNT_NAME_MAX + 1);
    if (len == 0 || len > FAT_CNT_NAME_MAX) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    if (QvErrorCode rc = FatTokenLoadContainerTable(ctx, nullptr, nullptr)) return rc;
    // FAT_MAX_CONTAINERS stands for "none found", as it is one past the last possible index.
    u32 free = FAT_MAX_CONTAINERS;
    for (u32 i = 0; i < ContainerCount(ctx); ++i) {
        BlkFatCntRecTag r;
        ReadRecord(ctx, i, &r);
        if (!Used(r)) {
            // Only the first free slot is remembered, and the loop goes on, because a container of
            // the same name may sit in a later slot.
            if (free == FAT_MAX_CONTAINERS) free = i;
        } else if (NameLength(r) == len && std::memcmp(r.name, name, len) == 0) {
            return SLOT_ERR_EXISTS;
        }
    }
    if (free == FAT_MAX_CONTAINERS) return SLOT_ERR_NO_FREE;
    BlkFatCntRecTag r;
    // Clearing the whole record pads the name with zeros and leaves both key slots without key,
    // certificate or lengths, whatever the slot held before.
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.name, name, len);
    if (QvErrorCode rc = FatTokenWriteContainer(ctx, free, &r)) return rc;
    *cnt = free + 1;
    return 0;
}

QvErrorCode FatTokenCntReadCert(u32 slot, u8 app, u16 cnt, u32 usage, u8* cert, u32* length)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!length) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    BlkFatCntRecTag r;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, cnt, nullptr)) return rc;
    const BlkFatKeyRecTag& k = FatCntKey(r, usage);
    // Both marks are needed: the flag says a certificate exists, and the entry number says where
    // the unit store keeps it.
    if (!k.cert || k.certEntry == 0) return SLOT_ERR_NO_CERT;
    // The size query is answered from the record, without reading the certificate from the card.
    if (!cert) {
        *length = k.certLen;
        return 0;
    }
    if (*length < k.certLen) {
        *length = k.certLen;
        return SLOT_ERR_OUTPUT_SMALL;
    }
    if (QvErrorCode rc = FatFsUnitRead(ctx, k.certEntry, cert, k.certLen)) return rc;
    *length = k.certLen;
    return 0;
}

QvErrorCode FatTokenCntGetInfo(u32 slot, u8 app, u16 cnt, u8* record)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!record) return SLOT_ERR_PARAM;
    BlkFatCntRecTag r;
    if (QvErrorCode rc = FatTokenGetContainer(slot, nullptr, &r, cnt, nullptr)) return rc;
    BlkSlotCntInfoTag info;
    // The caller's record is read first, so fields not set below come back as they were given. It
    // must therefore hold a full BlkSlotCntInfoTag on entry.
    std::memcpy(&info, record, sizeof info);
    std::memset(info.name, 0, sizeof info.name);
    info.nameLen = NameLength(r);
    std::memcpy(info.name, r.name, info.nameLen);
    info.reserved = cnt;
    for (u32 usage : {2u, 1u}) {
        BlkSlotCntHalfTag& half = usage == 2 ? info.sign : info.exchange;
        const BlkFatKeyRecTag& k = FatCntKey(r, usage);
        const BlkFatObjLensTag& lens = FatCntLens(r, usage);
        // Any set bit counts, so a key held on the card and one held as an object file both show
        // as present.
        half.flags = (k.pub ? kCntHalfKeyPresent : 0) | (k.pri ? kCntHalfKeyUsable : 0) |
                     (k.cert ? kCntHalfCertPresent : 0);
        half.keyType = k.sm2;
        // RSA bits come from the size code, for example 2 gives 2048. SM2 is fixed at 256.
        if (k.sm2 == 0) half.keyBits = k.sizeCode * 1024u;
        else if (k.sm2 == 1) half.keyBits = 256;
        half.certLen = k.certLen;
        half.pubObjLen = lens.pub;
        half.priObjLen = lens.pri;
        half.certObjLen = lens.cert;
    }
    std::memcpy(record, &info, sizeof info);
    return 0;
}

QvErrorCode FatTokenObjectGetKeyPairId(u32 slot, u8 app, u16 cnt, u32 usage, u32* pubId, u32* priId, u32* certId)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    u32 index = 0;
    if (QvErrorCode rc = FatTokenGetContainer(slot, nullptr, nullptr, cnt, &index)) return rc;
    // The remainder keeps the usage within one hex digit, so it cannot spill into the base.
    // Container 3 with usage 2 has index 2 and tail 0x202, giving 0x5202, 0x6202 and 0x7202.
    const u32 tail = (usage % 16) * 0x100 + index;
    if (pubId) *pubId = FAT_OBJ_PUB_BASE + tail;
    if (priId) *priId = FAT_OBJ_PRI_BASE + tail;
    if (certId) *certId = FAT_OBJ_CERT_BASE + tail;
    return 0;
}

// ---- the certificate-information list ----------------------------------------------------------------

namespace {

constexpr u32 kCertEntry = 19;  // tag, length 17, kind, 8 + 8 date characters

bool IsLeap(u32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, as it indexes the table; callers check it first.
u32 DaysIn(u32 month, u32 year)
{
    static const u8 days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// Does not check its input, so the characters must have passed AllDigits.
u32 Digits(const u8* p, u32 n)
{
    u32 v = 0;
    for (u32 i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

bool AllDigits(const u8* p, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// One time of a Validity, as the certificate has it (UTC): YYYYMMDDHHMMSS.
QvErrorCode UtcDigits(const u8* p, u32 avail, u32* used, u8 out[14])
{
    // Only one-byte DER lengths are accepted. The test for two bytes comes first so that avail - 2
    // cannot wrap.
    if (avail < 2 || p[1] > 0x7F || avail - 2 < p[1]) return QV_ERR_INVALID_DATA;
    const u8 tag = p[0];
    const u32 n = p[1];
    const u8* c = p + 2;
    if (tag == 0x17 && (n == 13 || n == 11) && c[n - 1] == 'Z' && AllDigits(c, n - 1)) {
        // Filling with '0' first supplies the seconds for the 11-character form, YYMMDDHHMMZ,
        // which has none.
        std::memset(out, '0', 14);
        // UTCTime has a two-digit year: 00 to 49 belong to 20xx and 50 to 99 to 19xx, so "49"
        // becomes 2049 and "50" becomes 1950.
        std::memcpy(out, Digits(c, 2) < 50 ? "20" : "19", 2);
        std::memcpy(out + 2, c, n - 1);
    } else if (tag == 0x18 && n == 15 && c[14] == 'Z' && AllDigits(c, 14)) {
        std::memcpy(out, c, 14);
    } else {
        return QV_ERR_INVALID_DATA;
    }
    *used = 2 + n;
    return 0;
}

}  // namespace

// The certificate layer's text is the machine's local time already, but the
// dates here are UTC+8 wherever the host runs, so the shift starts from the
// certificate's own UTC time instead.  Leap years
// follow the full year (2100 is none).
QvErrorCode FatCertTimeToLocal(const u8* der, u32 derLen, u32 which, char* out, u32* length)
{
    // The upper limit on derLen is there because QvCertParse takes the length as an int.
    if (!der || !length || which > 1 || derLen == 0 || derLen > 0x7FFFFFFF) return QV_ERR_INVALID_PARAM;
    BlkCertInfoTag info;
    std::memset(&info, 0, sizeof info);
    if (QvErrorCode rc = QvCertParse(der, static_cast<int>(derLen), nullptr, 1, &info)) return rc;
    const u8* v = info.validity;
    // Validity must be a SEQUENCE with a one-byte length that fits within the bytes the parser
    // reported.
    if (!v || info.validityLen < 2 || v[0] != 0x30 || v[1] > 0x7F || v[1] + 2u > info.validityLen)
        return QV_ERR_INVALID_DATA;
    u8 t[14];
    u32 used = 0, at = 2;
    // The end time can be reached only by decoding the start time first, since the two may differ
    // in form and length. Each pass overwrites t, so the last one decoded remains.
    for (u32 i = 0; i <= which; ++i) {
        if (QvErrorCode rc = UtcDigits(v + at, v[1] + 2 - at, &used, t)) return rc;
        at += used;
    }
    u32 year = Digits(t, 4), month = Digits(t + 4, 2), day = Digits(t + 6, 2), hour = Digits(t + 8, 2) + 8;
    // The month is tested before DaysIn uses it as an index.
    if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return QV_ERR_INVALID_DATA;
    if (hour >= 24) {
        hour -= 24;
        // The carry runs from day to month to year: 2023-12-31 20:00 UTC has hour 28, which
        // becomes 04:00 on day 32, hence 2024-01-01.
        if (++day > DaysIn(month, year)) {
            day = 1;
            if (++month > 12) month = 1, ++year;
        }
    }
    char text[14];
    const u32 fields[4][2] = {{year % 10000, 4}, {month, 2}, {day, 2}, {hour, 2}};
    u32 pos = 0;
    for (const auto& f : fields) {
        // Digits are written from the right, so short values get leading zeros: hour 4 becomes
        // "04".
        for (u32 i = 0, v = f[0]; i < f[1]; ++i, v /= 10) text[pos + f[1] - 1 - i] = static_cast<char>('0' + v % 10);
        pos += f[1];
    }
    // Minutes and seconds are copied as they are, because the shift is a whole number of hours.
    std::memcpy(text + 10, t + 10, 4);
    if (!out) {
        *length = 14;
        return 0;
    }
    if (*length < 14) {
        *length = 14;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, text, 14);
    *length = 14;
    return 0;
}

QvErrorCode FatTokenRecordCertInfo(u32 slot, u32 container, u32 usage)
{
    Ctx* ctx = nullptr;
    BlkFatCntRecTag r;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, container, nullptr)) return rc;
    const BlkFatKeyRecTag& k = FatCntKey(r, usage);
    if (!k.cert || k.certEntry == 0) return SLOT_ERR_NO_CERT;
    u8 list[FAT_CERTLIST_SIZE];
    // All changes are made to a local copy, so an error on the way leaves the context's list as it
    // was.
    std::memcpy(list, ctx->certList, sizeof list);
    u32 at = 1;
    // Byte 0 tells whether the list is in use. When it is 0 the walk is skipped and the new entry
    // goes to offset 1.
    if (list[0]) {
        while (at + 3 <= sizeof list && list[at] != 0) {
            if (list[at] == k.certEntry) return 0;  // listed already
            // Each entry is stepped over by its own length byte: 2 + 17 moves on by 19. The walk
            // stops at a zero tag, which is where the new entry goes.
            at += 2 + list[at + 1];
        }
    }
    if (at + kCertEntry > sizeof list) return SLOT_ERR_NO_FREE;
    u8* cert = nullptr;
    // At least one byte is requested, so a record with length 0 does not ask for an empty block.
    if (QvMemAlloc(reinterpret_cast<void**>(&cert), nullptr, k.certLen ? k.certLen : 1) != 0 || !cert)
        return QV_ERR_NO_MEMORY;
    char start[14], end[14];
    u32 startLen = sizeof start, endLen = sizeof end;
    BlkCertInfoTag info;
    std::memset(&info, 0, sizeof info);
    info.depth = 2;
    QvErrorCode rc = FatFsUnitRead(ctx, k.certEntry, cert, k.certLen);
    if (rc == 0) rc = FatCertTimeToLocal(cert, k.certLen, 0, start, &startLen);
    if (rc == 0) rc = FatCertTimeToLocal(cert, k.certLen, 1, end, &endLen);
    if (rc == 0) rc = QvCertParse(cert, static_cast<int>(k.certLen), nullptr, 1, &info);
    // The certificate is freed on success and failure alike. After this only the number sigKeyType
    // is taken from info, not its pointers.
    QvMemFree(&cert);
    if (rc) return rc;
    list[0] = 1;
    list[at] = k.certEntry;
    list[at + 1] = 17;
    list[at + 2] = info.sigKeyType == 1 ? 1 : 2;
    // Only the first eight characters, YYYYMMDD, are kept. The dates fill offsets 3 to 10 and 11
    // to 18, which completes the 19 bytes.
    std::memcpy(list + at + 3, start, 8);
    std::memcpy(list + at + 11, end, 8);
    return FatFsWriteCertList(ctx, list);
}
