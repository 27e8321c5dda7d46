// The GM token cache: one block of named shared memory per token, shared by
// every process of the user, holding what the driver has read of the card
// (device information, applications, PIN state, containers, fingerprint
// lists and cached attributes) and the change counters by which processes
// learn of each other's changes.
//
// Another process wrote the block, so nothing in it is trusted: an image
// whose sizes, offsets or record strings are out of shape is rebuilt before
// any reader walks it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvNews.h"
#include "common/LinuxGlobalApi.h"
#include "drivers/CardDevice.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmHooks.h"
#include "slot/QvSkfBlob.h"
#include "slot/TokenDrvReg.h"
#include "drivers/gm/GmToken.h"
#include "drivers/gm/GmTokenCnt.h"
#include "slot/QvDevPolicy.h"
#include "slot/QvProductCfg.h"

namespace {

// How long a bind waits for another process that is rebuilding the image.
constexpr u32 kBindLockMs = 3000;


// The counters sit 4-byte aligned in a page-aligned mapping: they are
// updated atomically, so two processes counting at once lose no event.
volatile u32* Counter(BlkGmTokenCacheTag* image, u32 index)
{
    u8* base = reinterpret_cast<u8*>(image) + offsetof(BlkGmTokenCacheTag, counters);
    return reinterpret_cast<volatile u32*>(base + 4 * index);
}

u32 ReadCounter(BlkGmTokenCacheTag* image, u32 index) { return __atomic_load_n(Counter(image, index), __ATOMIC_RELAXED); }

void AddCounter(BlkGmTokenCacheTag* image, u32 index, u32 n) { QvAtomicAdd32(Counter(image, index), n); }

// The counts of object and of login changes, past the counters.
volatile u32* CountWord(BlkGmTokenCacheTag* image, size_t offset)
{
    return reinterpret_cast<volatile u32*>(reinterpret_cast<u8*>(image) + offset);
}
volatile u32* ObjectChanges(BlkGmTokenCacheTag* image)
{
    return CountWord(image, offsetof(BlkGmTokenCacheTag, objectChanges));
}
volatile u32* LoginChanges(BlkGmTokenCacheTag* image)
{
    return CountWord(image, offsetof(BlkGmTokenCacheTag, loginChanges));
}

// Bit 0 of the device-information flags word (offset 68, aligned).
void ClearDevInfoValid(BlkGmTokenCacheTag* image)
{
    u8* base = reinterpret_cast<u8*>(image) + offsetof(BlkGmTokenCacheTag, devInfoFlags);
    __atomic_fetch_and(reinterpret_cast<u32*>(base), ~1u, __ATOMIC_RELAXED);
}

bool Terminated(const char* text, u32 size) { return std::memchr(text, 0, size) != nullptr; }

u32 Strnlen(const u8* text, u32 size)
{
    const void* end = std::memchr(text, 0, size);
    return end != nullptr ? static_cast<u32>(static_cast<const u8*>(end) - text) : size;
}

// Whether the image of a block of blockSize bytes is in the shape every
// reader relies on.  The counters carry no redundancy: any value is valid.
bool ImageValid(const BlkGmTokenCacheTag* image, u32 blockSize)
{
    if (blockSize < GM_CACHE_SIZE || image->size != GM_CACHE_SIZE || image->tokenType != QV_TOKEN_TYPE_GM)
        return false;
    if ((image->flags & 1) != 0 &&
        (image->attrOffset != GM_CACHE_SCRATCH_SIZE || image->attrArea.length > GM_ATTR_AREA_MAX))
        return false;
    if ((image->devInfoFlags & 1) != 0) {
        const BlkGmDevInfoTag& d = image->devInfo;
        if (d.manufacturerLen > sizeof(d.manufacturer) || d.issuerLen > sizeof(d.issuer) ||
            d.labelLen > sizeof(d.label) || d.serialLen > sizeof(d.serial) || d.mediaIdLen > sizeof(d.mediaId))
            return false;
    }
    for (const BlkGmAppSharedTag& app : image->apps)
        if (!Terminated(app.name, sizeof(app.name)))
            return false;
    for (const BlkGmCntSharedTag& cnt : image->cnts)
        if (!Terminated(cnt.name, sizeof(cnt.name)))
            return false;
    for (const BlkGmFpListTag& fp : image->fpLists)
        if (!Terminated(fp.name, sizeof(fp.name)) || fp.count > 10)
            return false;
    return true;
}

// Capability bits of the driver from the card's words.
u32 SymmCaps(u32 w)
{
    auto bit = [w](u32 n) { return (w >> n) & 1; };
    const u32 all = bit(31);
    u32 c = 0;
    if (bit(1)) c |= 1;
    if (bit(2)) c |= 2;
    if (bit(3)) c |= 8;
    if (bit(4)) c |= 4;
    if (bit(8) || all) c |= 0x100;
    if (bit(9) || all) c |= 0x200;
    if (bit(10) || all) c |= 0x400;
    if (bit(8)) c |= 0x20000;
    if (bit(9)) c |= 0x10000;
    if (bit(10)) c |= 0x40000;
    return c;
}

u32 AsymCaps(u32 v)
{
    auto bit = [v](u32 n) { return (v >> n) & 1; };
    u32 c = bit(16) ? 1 : 0;
    if (bit(17)) {
        if (bit(8) || bit(9)) c |= 2;
        if (bit(10)) c |= 4;
        if (bit(11)) c |= 8;
    }
    return c;
}

u32 HashCaps(u32 h)
{
    auto bit = [h](u32 n) { return (h >> n) & 1; };
    u32 c = 0;
    if (bit(0)) c |= 0x20;
    if (bit(1)) c |= 2;
    if (bit(2)) c |= 4;
    if (bit(4)) c |= 8;
    if (bit(5)) c |= 0x10;
    return c;
}

u32 DevAuthAlg(u32 d)
{
    auto bit = [d](u32 n) { return (d >> n) & 1; };
    u32 c = 0;
    if (!bit(0)) {
        if (bit(1))
            c = 1;
        else if (bit(3))
            c = 8;
        else if (bit(2))
            c = 2;
    }
    if (bit(10))
        c |= 0x40000;
    else if (bit(0))
        c |= 0x20000;
    return c;
}

u32 Word(const u8* card, u32 at)
{
    u32 v;
    std::memcpy(&v, card + at, 4);
    return v;
}

u32 Half(const u8* card, u32 at)
{
    u16 v;
    std::memcpy(&v, card + at, 2);
    return v;
}

u32 OrAllOnes(u32 v) { return v != 0 ? v : 0xFFFFFFFFu; }

// The driver's record from the card's 288-byte record (words in host order).
void FillDevInfo(const u8* card, BlkGmDevInfoTag* d)
{
    std::memset(d, 0, sizeof(*d));
    d->cosVersion0 = card[198];
    d->cosVersion1 = card[199];
    d->cosMajor = card[196];
    d->cosMinor = card[197];
    std::memcpy(d->manufacturer, card + GM_DEVINFO_MANUFACTURER, 64);
    d->manufacturerLen = Strnlen(card + GM_DEVINFO_MANUFACTURER, 64);
    std::memcpy(d->issuer, card + GM_DEVINFO_ISSUER, 64);
    d->issuerLen = Strnlen(card + GM_DEVINFO_ISSUER, 64);
    std::memcpy(d->label, card + GM_DEVINFO_LABEL, 32);
    d->labelLen = Strnlen(card + GM_DEVINFO_LABEL, 32);
    std::memcpy(d->serial, card + GM_DEVINFO_SERIAL, 32);
    d->serialLen = Strnlen(card + GM_DEVINFO_SERIAL, 32);
    d->symmCaps = SymmCaps(Word(card, 200));
    d->asymCaps = AsymCaps(Word(card, 204));
    d->hashCaps = HashCaps(Word(card, 208));
    d->devAuthAlg = DevAuthAlg(Word(card, 212));
    d->totalSpace = Word(card, 216);
    d->freeSpace = Word(card, 220);
    d->maxCommandData = Half(card, 224);
    switch (Half(card, 226)) {
    case 1: d->deviceKind = 1; break;
    case 2: d->deviceKind = 2; break;
    case 3: d->deviceKind = 4; break;
    default: d->deviceKind = 0; break;
    }
    d->sensorKind = Half(card, 228);
    d->word260 = OrAllOnes(card[230]);
    d->word264 = OrAllOnes(card[231]);
    d->word268 = OrAllOnes(Half(card, 232));
}

void DropCardRecord(u32 slot) { CardDevSetBlob(slot, QV_ATTR_DRIVER_INFO, nullptr, 0); }

}  // namespace

// ---- naming and freshness ---------------------------------------------------------------

void GmTokenCacheStamp(BlkGmTokenCtxTag* ctx)
{
    BlkGmTokenCacheTag* image = ctx != nullptr && ctx->tokenGone == 0 ? ctx->image : nullptr;
    if (image == nullptr)
        return;
    u64 stamp = image->stamp, pid = 0;
    TokenCacheStamp(&stamp, &pid);
    image->stamp = stamp;
    image->pid = pid;
}

void GmTokenFoundGone(u32 slot)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (GmTokenCtxGet(slot, &ctx) != 0 || ctx == nullptr)
        return;
    ctx->tokenGone = 1;
    if (ctx->image != nullptr)
        __atomic_store_n(&ctx->image->stamp, ~0ull, __ATOMIC_RELAXED);
}

// ---- news between users ------------------------------------------------------------------

QvErrorCode GmTokenNewsKeySet(BlkGmTokenCtxTag* ctx, const BlkGmDevInfoTag* devInfo)
{
    if (ctx == nullptr || devInfo == nullptr)
        return SLOT_ERR_PARAM;
    const u32 serialLen = devInfo->serialLen <= sizeof(devInfo->serial) ? devInfo->serialLen : 0;
    const std::string key = QvNewsKey(QV_TOKEN_TYPE_GM, devInfo->serial, serialLen);
    if (key.size() >= sizeof(ctx->newsKey))
        return QV_ERR_GENERAL;
    std::memset(ctx->newsKey, 0, sizeof(ctx->newsKey));
    std::memcpy(ctx->newsKey, key.data(), key.size());
    ctx->newsLooked = 0;
    // The user's news file is made now, while the directory has room: a
    // third user filling it later cannot keep the user's writes from being
    // heard of.  Where it cannot be made, every write asks again and is
    // refused.
    QvNewsReady(key.c_str());
    return CardDevSetBlob(ctx->device, QV_ATTR_NEWS_KEY, ctx->newsKey, static_cast<u32>(key.size() + 1));
}

void GmTokenTakeNews(BlkGmTokenCtxTag* ctx)
{
    if (ctx == nullptr || ctx->image == nullptr || ctx->newsKey[0] == 0)
        return;
    // Where no news can be read, the user's processes see the user's own
    // changes only, as they would without news.
    QvNewsSeen now{};
    if (QvNewsOthers(ctx->newsKey, &now) != QV_OK)
        return;
    // News is what moved since this process last looked and the user's
    // processes have not taken in yet.  Two processes may count a hostile
    // user's files differently (one found more of them than are counted):
    // each keeps to its own readings, so that they never take each other's
    // for news.
    const bool looked = ctx->newsLooked == 1;
    const bool writesMoved = !looked || now.writes != ctx->newsWrites;
    const bool pinsMoved = !looked || now.pins != ctx->newsPins;
    ctx->newsLooked = 1;
    ctx->newsWrites = now.writes;
    ctx->newsPins = now.pins;
    BlkGmTokenCacheTag* image = ctx->image;
    const bool known = image->newsKnown == 1;
    const bool writes = writesMoved && (!known || image->newsSeen != now.writes);
    const bool pins = pinsMoved && (!known || image->pinNewsSeen != now.pins);
    if (!writes && !pins)
        return;
    image->newsSeen = now.writes;
    image->pinNewsSeen = now.pins;
    image->newsKnown = 1;
    // Another user may have made, changed or deleted anything, an
    // application included (one deleted and made again has another card
    // id): the applications are opened again at their next use, and what
    // was read of the containers and objects goes.  The counts tell the
    // user's other processes, whose own copies go at their next look.
    // The user's login stays: the PINs kept verify again where the card
    // has forgotten it, until another user changes a PIN.  Then they go,
    // in every process of the user (a PIN change event), so that none is
    // ever sent to the card again.
    u32 bits = SLOT_EVENT_DATA_CHANGED | SLOT_EVENT_OBJECTS_CHANGED;
    GmTokenMarkAppsStale(ctx, pins);
    if (pins) {
        bits |= SLOT_EVENT_PIN_CHANGED | SLOT_EVENT_LOGINS_CHANGED;
        __atomic_add_fetch(&image->pinNewsTaken, 1, __ATOMIC_RELAXED);
    }
    GmTokenDropCachedContent(ctx);
    GmTokenCountEvent(ctx, bits);
}

// ---- device information and policy --------------------------------------------------------

QvErrorCode GmTokenLoadDevInfo(u32 slot, BlkGmTokenCacheTag* image, BlkGmDevInfoTag** out)
{
    if (image == nullptr || out == nullptr)
        return SLOT_ERR_PARAM;
    if ((image->devInfoFlags & 1) != 0) {
        *out = &image->devInfo;
        return 0;
    }
    const u8* card = nullptr;
    QvErrorCode rc = GmApduGetDevInfo(slot, &card);
    if (rc != 0)
        return rc;
    BlkGmDevInfoTag record;
    FillDevInfo(card, &record);
    if (GmTokenGetHooks()->GetDevInfo == nullptr)
        return QV_ERR_INVALID_DATA;
    u32 mediaLen = sizeof(record.mediaId);
    rc = GmApduHookGetDevInfo(slot, record.mediaId, &mediaLen);
    if (rc != 0)
        return rc;
    record.mediaIdLen = mediaLen <= sizeof(record.mediaId) ? mediaLen : 0;
    std::memcpy(&image->devInfo, &record, sizeof(record));
    image->devInfoFlags |= 1;
    *out = &image->devInfo;
    return 0;
}

QvErrorCode GmTokenDevPolicyInit(BlkGmTokenCtxTag* ctx, const BlkGmDevInfoTag* devInfo)
{
    if (ctx == nullptr || devInfo == nullptr)
        return SLOT_ERR_PARAM;
    const BlkProductCfgTag* cfg = nullptr;
    if (const u32 rc = GetProductConfig(&cfg))
        return rc;
    if (const u32 rc = CardDevSetBlob(ctx->device, QV_ATTR_POLICY, nullptr, sizeof(BlkDevPolicyTag)))
        return rc;
    void* blob = nullptr;
    u32 size = 0;
    if (const u32 rc = CardDevGetBlob(ctx->device, QV_ATTR_POLICY, &blob, &size))
        return rc;
    if (size < sizeof(BlkDevPolicyTag))
        return SLOT_ERR_PARAM;
    auto* policy = static_cast<BlkDevPolicyTag*>(blob);
    if (devInfo->deviceKind == 1) {
        policy->pinEntryModes[0] = 1;
        policy->pinEntryModes[1] = 2;
        policy->pinEntryModes[2] = 4;
    } else if (devInfo->deviceKind == 4) {
        policy->pinEntryModes[0] = policy->pinEntryModes[1] = policy->pinEntryModes[2] = kPinEntryByToken;
    }
    policy->flags = 1;
    policy->dataForm = 0;
    return 0;
}

// ---- binding -------------------------------------------------------------------------

QvErrorCode GmTokenCacheBind(BlkGmTokenCtxTag* ctx, BlkGmTokenCacheTag* scratch, const BlkGmDevInfoTag* devInfo)
{
    if (ctx == nullptr || scratch == nullptr || devInfo == nullptr)
        return SLOT_ERR_PARAM;
    char name[4096];
    const u32 serialLen = devInfo->serialLen <= sizeof(devInfo->serial) ? devInfo->serialLen : 0;
    QvErrorCode rc = TokenCacheMakeName(QV_TOKEN_TYPE_GM, devInfo->serial, serialLen, name, sizeof(name));
    if (rc != 0)
        return rc;

    QvShareMemHandle h = nullptr;
    bool created = false;
    rc = QvShareMemOpen(name, 0, &h);
    if (rc == QV_ERR_IPC_MISSING) {
        rc = QvShareMemOpen(name, GM_CACHE_SIZE, &h);
        created = rc == 0;
    }
    if (rc != 0)
        return rc;
    void* data = nullptr;
    u32 blockSize = 0;
    rc = QvShareMemGetData(h, &data);
    if (rc == 0)
        rc = QvShareMemGetSize(h, &blockSize);
    if (rc == 0 && blockSize < GM_CACHE_SIZE)
        rc = SLOT_ERR_NO_CACHE;  // a block of that name too small for an image: not ours
    // One process at a time looks at and rebuilds the image.
    if (rc == 0)
        rc = QvShareMemLockTimeout(h, kBindLockMs);
    if (rc != 0) {
        QvShareMemClose(h);
        return rc;
    }
    auto* image = static_cast<BlkGmTokenCacheTag*>(data);
    if (image == nullptr) {  // a mapping without data is not an image either
        QvShareMemUnlock(h);
        QvShareMemClose(h);
        return SLOT_ERR_NO_CACHE;
    }

    // A block this call created may still have been built meanwhile by a
    // process that created it at the same moment: judge it by its content.
    if (ImageValid(image, blockSize) && image->device == ctx->device && TokenCacheIsFresh(image->stamp)) {
        // A living process holds this device's image: take it as it stands.
        ctx->cache = h;
        ctx->image = image;
        ctx->attrArea = (image->flags & 1) != 0 ? &image->attrArea : nullptr;
        QvShareMemUnlock(h);
        return 0;
    }

    const bool valid = ImageValid(image, blockSize);
    if (!created || valid) {
        // Stale, foreign or corrupt: keep the counters and which applications
        // exist (the next open on the card refreshes them), drop the rest.
        // A corrupt image may hold anything; only records in shape survive.
        BlkGmTokenCtxTag view = {};
        view.image = image;
        GmTokenResetSharedPins(&view);
        std::memcpy(reinterpret_cast<u8*>(scratch) + 16, reinterpret_cast<const u8*>(image) + 16, 48);
        std::memcpy(scratch->apps, image->apps, sizeof(scratch->apps));
        for (u32 i = 0; i < GM_APP_COUNT; ++i) {
            BlkGmAppSharedTag& app = scratch->apps[i];
            if (!valid && !Terminated(app.name, sizeof(app.name)))
                std::memset(&app, 0, sizeof(app));
        }
    }
    // The rebuild drops what was cached of the card: a process that keyed
    // a cache on a count must see it move, never start again from 0.
    const u32 objectChanges = GmTokenReadObjectChanges(image) + 1;
    const u32 loginChanges = GmTokenReadLoginChanges(image) + 1;
    // The count of the other users' PIN changes taken in stays as it was: a
    // rebuild is none, and a process of the user that logged in while it
    // stood keeps its login.
    const u32 pinNewsTaken = __atomic_load_n(&image->pinNewsTaken, __ATOMIC_RELAXED);
    scratch->size = GM_CACHE_SIZE;
    scratch->tokenType = QV_TOKEN_TYPE_GM;
    scratch->device = ctx->device;
    scratch->flags |= 1;
    scratch->attrOffset = GM_CACHE_SCRATCH_SIZE;
    // A block this call created is zero already: clearing it would only
    // touch every page of it for nothing.
    // Nor does such a block take the scratch's application table, which
    // nothing filled: the header is all this call wrote there.
    if (!created || valid) {
        std::memset(static_cast<u8*>(data) + GM_CACHE_HEAD_SIZE, 0, blockSize - GM_CACHE_HEAD_SIZE);
        std::memcpy(data, scratch, GM_CACHE_HEAD_SIZE);
    } else {
        std::memcpy(data, scratch, offsetof(BlkGmTokenCacheTag, apps));
    }
    __atomic_store_n(ObjectChanges(image), objectChanges, __ATOMIC_RELAXED);
    __atomic_store_n(LoginChanges(image), loginChanges, __ATOMIC_RELAXED);
    __atomic_store_n(&image->pinNewsTaken, pinNewsTaken, __ATOMIC_RELAXED);
    // Nothing read of the card is kept in the image now: the other users'
    // news so far is in it.
    QvNewsSeen news{};
    if (ctx->newsKey[0] != 0 && QvNewsOthers(ctx->newsKey, &news) == QV_OK) {
        image->newsSeen = news.writes;
        image->pinNewsSeen = news.pins;
        image->newsKnown = 1;
    }
    ctx->cache = h;
    ctx->image = image;
    ctx->attrArea = &image->attrArea;
    QvShareMemUnlock(h);
    return 0;
}

// ---- change counters and resets -----------------------------------------------------------

void GmTokenReadCounters(BlkGmTokenCacheTag* image, u32* out)
{
    for (u32 i = 0; i < GM_COUNTER_COUNT; ++i)
        out[i] = image != nullptr ? ReadCounter(image, i) : 0;
}

u32 GmTokenReadObjectChanges(BlkGmTokenCacheTag* image)
{
    return image != nullptr ? __atomic_load_n(ObjectChanges(image), __ATOMIC_RELAXED) : 0;
}

u32 GmTokenReadLoginChanges(BlkGmTokenCacheTag* image)
{
    return image != nullptr ? __atomic_load_n(LoginChanges(image), __ATOMIC_RELAXED) : 0;
}

void GmTokenDevInfoChanged(BlkGmTokenCtxTag* ctx)
{
    if (ctx == nullptr)
        return;
    if (ctx->image != nullptr)
        ClearDevInfoValid(ctx->image);
    DropCardRecord(ctx->device);
}

void GmTokenCountEvent(BlkGmTokenCtxTag* ctx, u32 bits)
{
    if (ctx == nullptr || ctx->image == nullptr)
        return;
    BlkGmTokenCacheTag* image = ctx->image;
    if (bits & SLOT_EVENT_WRITE_UNSURE) {
        // A write the card may have done or not: what the user's processes
        // keep of the applications, containers, objects and PIN information
        // goes as at another user's news, and the counts below tell every
        // process (this one too) to drop its own copies (the file list, the
        // container names, the device information).
        GmTokenMarkAppsStale(ctx, false);
        GmTokenDropCachedContent(ctx);
        bits |= SLOT_EVENT_DATA_CHANGED | SLOT_EVENT_OBJECTS_CHANGED;
    }
    if (bits & SLOT_EVENT_INITIALISED) {
        AddCounter(image, GM_COUNTER_CONTENT_8, 1);
        AddCounter(image, GM_COUNTER_TOTAL, 1);
        GmTokenDevInfoChanged(ctx);
    }
    if (bits & SLOT_EVENT_DATA_CHANGED) {
        AddCounter(image, GM_COUNTER_CONTENT, 1);
        AddCounter(image, GM_COUNTER_TOTAL, 1);
        GmTokenDevInfoChanged(ctx);
    }
    if (bits & SLOT_EVENT_PIN_CHANGED) {
        AddCounter(image, GM_COUNTER_SECURITY, 1);
        AddCounter(image, GM_COUNTER_TOTAL, 1);
    }
    if (bits & SLOT_EVENT_DRIVER_CHANGE) {
        AddCounter(image, GM_COUNTER_200, 1);
        AddCounter(image, GM_COUNTER_TOTAL, 1);
    }
    if (bits & SLOT_EVENT_APP_DELETED) {
        AddCounter(image, GM_COUNTER_400, 1);
        AddCounter(image, GM_COUNTER_TOTAL, 1);
    }
    // Not part of the total: GetEvent reports no bit for these.
    if (bits & SLOT_EVENT_OBJECTS_CHANGED)
        QvAtomicAdd32(ObjectChanges(image), 1);
    if (bits & SLOT_EVENT_LOGINS_CHANGED)
        QvAtomicAdd32(LoginChanges(image), 1);
}

void GmTokenSecurityChanged(BlkGmTokenCtxTag* ctx, BlkGmAppSharedTag* app)
{
    if (ctx == nullptr || ctx->image == nullptr)
        return;
    if (app != nullptr)
        app->flags &= ~GM_APP_USER_PIN_INFO;
    GmTokenDevInfoChanged(ctx);
    GmTokenCountEvent(ctx, SLOT_EVENT_DATA_CHANGED | SLOT_EVENT_PIN_CHANGED);
    AddCounter(ctx->image, GM_COUNTER_SECURITY, 1);
}

void GmTokenClearPinCaches(BlkGmTokenCtxTag* ctx, u32 pinType, u32 placement)
{
    if (ctx == nullptr || (pinType != 1 && pinType != 6))
        return;
    const bool user = pinType == 1;
    if (placement == 1) {
        for (BlkGmAppLocalTag& app : ctx->apps)
            QvMemSafeClear(user ? &app.userPinCache : &app.fpPinCache, sizeof(BlkCachedPinTag));
    } else if (placement == 2 && ctx->image != nullptr) {
        for (BlkGmAppSharedTag& app : ctx->image->apps) {
            u8* field = reinterpret_cast<u8*>(&app) +
                        (user ? offsetof(BlkGmAppSharedTag, userPin) : offsetof(BlkGmAppSharedTag, fpPin));
            QvMemSafeClear(field, sizeof(BlkCachedPinTag));
        }
    }
}

void GmTokenMarkAppsStale(BlkGmTokenCtxTag* ctx, bool dropPins)
{
    if (ctx == nullptr || ctx->image == nullptr)
        return;
    for (u32 i = 0; i < GM_APP_DEVICE; ++i) {
        BlkGmAppSharedTag& app = ctx->image->apps[i];
        if (app.name[0] == 0)
            continue;
        if (dropPins) {
            // userPinInfo, userPin, fpPinInfo and fpPin lie back to back.
            u8* pins = reinterpret_cast<u8*>(&app) + offsetof(BlkGmAppSharedTag, userPinInfo);
            QvMemSafeClear(pins, offsetof(BlkGmAppSharedTag, extended) - offsetof(BlkGmAppSharedTag, userPinInfo));
        } else {
            QvMemSafeClear(&app.userPinInfo, sizeof(app.userPinInfo));
            QvMemSafeClear(&app.fpPinInfo, sizeof(app.fpPinInfo));
        }
        // The card's logins stay through another user's news: what this
        // driver knows of them stays too.
        app.flags = GM_APP_STALE | (app.flags & GM_APP_LOGGED_IN);
    }
}

void GmTokenResetSharedPins(BlkGmTokenCtxTag* ctx) { GmTokenMarkAppsStale(ctx, true); }

void GmTokenDropCachedContent(BlkGmTokenCtxTag* ctx)
{
    if (ctx == nullptr || ctx->image == nullptr)
        return;
    BlkGmTokenCacheTag* image = ctx->image;
    image->attrArea.length = 0;
    QvMemSafeClear(image->attrArea.data, sizeof(image->attrArea.data));
    std::memset(image->cnts, 0, sizeof(image->cnts));
    GmTokenCntForgetRecords(ctx, GM_CNT_ALL_APPS);
}

// ---- the event operations -----------------------------------------------------------------

QvErrorCode GmTokenGetEvent(u32 slot, u32 mode, u32* bits)
{
    if (bits == nullptr)
        return SLOT_ERR_PARAM;
    *bits = 0;
    BlkGmTokenCtxTag* ctx = nullptr;
    if (const u32 rc = GmTokenCtxGetBound(slot, &ctx))
        return rc;
    if (mode == 0)
        GmTokenTakeNews(ctx);
    BlkGmTokenCacheTag* image = ctx->image;
    if (mode == SLOT_EVENT_MODE_OBJECTS || mode == SLOT_EVENT_MODE_LOGINS) {
        *bits = mode == SLOT_EVENT_MODE_OBJECTS ? GmTokenReadObjectChanges(image) : GmTokenReadLoginChanges(image);
        return 0;
    }
    if (mode == SLOT_EVENT_MODE_PIN_NEWS) {
        *bits = __atomic_load_n(&image->pinNewsTaken, __ATOMIC_RELAXED);
        return 0;
    }
    u64 state = image->deviceState;
    if (SkfDeviceStateStub(&state) != 0)
        *bits |= SLOT_EVENT_TOKEN_CHANGED;
    image->deviceState = state;
    if (mode != 0)
        return 0;
    u32 now[GM_COUNTER_COUNT];
    GmTokenReadCounters(image, now);
    if (!(now[GM_COUNTER_TOTAL] > ctx->seenCounters[GM_COUNTER_TOTAL]))
        return 0;
    static const u32 kBits[GM_COUNTER_TOTAL] = {SLOT_EVENT_DATA_CHANGED, SLOT_EVENT_INITIALISED, SLOT_EVENT_PIN_CHANGED,
                                                SLOT_EVENT_DRIVER_CHANGE, SLOT_EVENT_APP_DELETED};
    for (u32 i = 0; i < GM_COUNTER_TOTAL; ++i)
        if (now[i] > ctx->seenCounters[i])
            *bits |= kBits[i];
    std::memcpy(ctx->seenCounters, now, sizeof(now));
    return 0;
}

QvErrorCode GmTokenSetEvent(u32 slot, u32 bits)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (const u32 rc = GmTokenCtxGetBound(slot, &ctx))
        return rc;
    GmTokenCountEvent(ctx, bits);
    return 0;
}

QvErrorCode GmTokenHandleEvent(u32 slot, u32 bits)
{
    void* blob = nullptr;
    u32 size = 0;
    const u32 rc = CardDevGetOps()->getAttr(slot, QV_ATTR_GM_CONTEXT, &blob, &size);
    if (rc != 0)
        return rc;
    if (blob == nullptr || size != sizeof(BlkGmTokenCtxTag))
        return 0;
    auto* ctx = static_cast<BlkGmTokenCtxTag*>(blob);
    DropCardRecord(slot);
    if (ctx->fileList != nullptr)
        QvListRemoveAll(ctx->fileList, nullptr, nullptr);
    if (bits & (SLOT_EVENT_INITIALISED | SLOT_EVENT_PIN_CHANGED | SLOT_EVENT_APP_DELETED)) {
        GmTokenClearPinCaches(ctx, 1, 1);
        GmTokenClearPinCaches(ctx, 6, 1);
    }
    if ((bits & SLOT_EVENT_TOKEN_CHANGED) && ctx->image != nullptr) {
        GmTokenDevInfoChanged(ctx);
        GmTokenResetSharedPins(ctx);
        GmTokenDropCachedContent(ctx);
    }
    return 0;
}
