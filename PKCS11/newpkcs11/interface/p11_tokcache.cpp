// The per-process cache of the token's objects (see p11_tokcache.h).
#include "p11_tokcache.h"

#include <cstring>
#include <map>
#include <utility>

#include "common/QvCommon.h"
#include "p11_tokobj.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"

namespace {

// The bound on what one slot keeps, against a card that describes more
// than any token holds: past it everything starts afresh.  It grows with
// the token, not with a count of objects: a token full of keys and
// certificates keeps a few MiB of descriptions (each one is at most
// kP11TokenRecordMax bytes, and most are under 2 KiB).
constexpr size_t kBytesMax = 64u << 20;
// What an entry of a list or a map costs besides its own bytes.
constexpr size_t kEntryBytes = 64;

// A description may hold a data object's value: wiped when it goes.
struct KeptRecord {
    std::vector<u8> bytes;
    // A private object's description other than a private key's, which may
    // hold a value: it goes at the logout.
    bool privateValue = false;
    KeptRecord() = default;
    KeptRecord(const std::vector<u8>& b, bool p) : bytes(b), privateValue(p) {}
    KeptRecord(const KeptRecord&) = delete;
    KeptRecord& operator=(const KeptRecord&) = delete;
    ~KeptRecord()
    {
        if (!bytes.empty()) QvMemSafeClear(bytes.data(), static_cast<u32>(bytes.size()));
    }
};

// A description that may hold a private object's value: one marked private
// that is not a private key's (a class is a 32-bit word in a description).
bool HoldsPrivateValue(const std::vector<u8>& record)
{
    const u8* v = nullptr;
    u32 n = 0;
    if (!P11RecordFind(record.data(), record.size(), CKA_PRIVATE, &v, &n) || n == 0 || v[0] == 0) return false;
    u32 cls = 0xFFFFFFFF;
    if (P11RecordFind(record.data(), record.size(), CKA_CLASS, &v, &n) && n >= 4) memcpy(&cls, v, 4);
    return cls != CKO_PRIVATE_KEY;
}

}  // namespace

struct SlotCache {
    BlkSlotChangeKeyTag key{};
    // The application the handles were made in (0 before one is known): a
    // handle names its application by the index this process opened it at.
    u32 app = 0;
    size_t bytes = 0;
    std::map<CK_OBJECT_HANDLE, KeptRecord> records;
    std::map<std::pair<CK_ULONG, u32>, std::vector<CK_OBJECT_HANDLE>> lists;
    std::map<CK_OBJECT_HANDLE, std::pair<CK_OBJECT_CLASS, bool>> classes;
    std::map<u32, BlkSlotCntInfoTag> containers;
    bool containerListKept = false;
    std::vector<u32> containerList;

    void Clear()
    {
        records.clear();
        lists.clear();
        classes.clear();
        containers.clear();
        containerListKept = false;
        containerList.clear();
        bytes = 0;
    }
    // Room for n more bytes: false when even an empty cache has none.
    bool Charge(size_t n)
    {
        if (n > kBytesMax) return false;
        if (bytes + n > kBytesMax) Clear();
        bytes += n;
        return true;
    }
};

namespace {

// Made at the first use, so loading the library builds nothing; never
// destroyed (see QvNoDestroy), emptied by the final.
std::map<u32, SlotCache>& TokenCaches()
{
    static QvNoDestroy<std::map<u32, SlotCache>> caches;
    return *caches;
}

}  // namespace

P11TokenCacheView::P11TokenCacheView(u32 slot) : cache_(nullptr)
{
    BlkSlotChangeKeyTag key;
    u32 length = sizeof key;
    if (XSlotGetParamEx(slot, kParamExChangeKey, reinterpret_cast<u8*>(&key), &length, 0u) != 0 ||
        length != sizeof key) {
        P11TokenCacheDrop(slot);
        return;
    }
    SlotCache& c = TokenCaches()[slot];
    if (memcmp(&c.key, &key, sizeof key) != 0) {
        c.Clear();
        c.key = key;
    }
    cache_ = &c;
}

bool P11TokenCacheView::Record(CK_OBJECT_HANDLE handle, std::vector<u8>* record) const
{
    if (!cache_) return false;
    const auto it = cache_->records.find(handle);
    if (it == cache_->records.end()) return false;
    *record = it->second.bytes;
    return true;
}

void P11TokenCacheView::KeepRecord(CK_OBJECT_HANDLE handle, const std::vector<u8>& record)
{
    if (!cache_) return;
    const auto old = cache_->records.find(handle);
    if (old != cache_->records.end()) {
        cache_->bytes -= old->second.bytes.size() + kEntryBytes;
        cache_->records.erase(old);
    }
    if (!cache_->Charge(record.size() + kEntryBytes)) return;
    cache_->records.emplace(std::piecewise_construct, std::forward_as_tuple(handle),
                            std::forward_as_tuple(record, HoldsPrivateValue(record)));
}

bool P11TokenCacheView::List(CK_ULONG classFilter, u32 privacy, std::vector<CK_OBJECT_HANDLE>* handles) const
{
    if (!cache_) return false;
    const auto it = cache_->lists.find({classFilter, privacy});
    if (it == cache_->lists.end()) return false;
    *handles = it->second;
    return true;
}

void P11TokenCacheView::KeepList(CK_ULONG classFilter, u32 privacy, const std::vector<CK_OBJECT_HANDLE>& handles)
{
    // The class filter is the caller's: the lists count against the bound too.
    if (!cache_ || cache_->lists.count({classFilter, privacy}) ||
        !cache_->Charge(handles.size() * sizeof(CK_OBJECT_HANDLE) + kEntryBytes))
        return;
    cache_->lists[{classFilter, privacy}] = handles;
}

bool P11TokenCacheView::Class(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS* cls, bool* isPrivate) const
{
    if (!cache_) return false;
    const auto it = cache_->classes.find(handle);
    if (it == cache_->classes.end()) return false;
    *cls = it->second.first;
    *isPrivate = it->second.second;
    return true;
}

void P11TokenCacheView::KeepClass(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS cls, bool isPrivate)
{
    if (cache_ && !cache_->classes.count(handle) && cache_->Charge(kEntryBytes))
        cache_->classes[handle] = {cls, isPrivate};
}

bool P11TokenCacheView::ContainerInfo(u32 container, BlkSlotCntInfoTag* info) const
{
    if (!cache_) return false;
    const auto it = cache_->containers.find(container);
    if (it == cache_->containers.end()) return false;
    *info = it->second;
    return true;
}

void P11TokenCacheView::KeepContainerInfo(u32 container, const BlkSlotCntInfoTag& info)
{
    if (cache_ && !cache_->containers.count(container) && cache_->Charge(sizeof info + kEntryBytes))
        cache_->containers[container] = info;
}

bool P11TokenCacheView::Containers(std::vector<u32>* containers) const
{
    if (!cache_ || !cache_->containerListKept) return false;
    *containers = cache_->containerList;
    return true;
}

void P11TokenCacheView::KeepContainers(const std::vector<u32>& containers)
{
    if (cache_ && !cache_->containerListKept && cache_->Charge(containers.size() * sizeof(u32) + kEntryBytes)) {
        cache_->containerList = containers;
        cache_->containerListKept = true;
    }
}

void P11TokenCacheAppOpened(u32 slot, u32 app)
{
    const auto it = TokenCaches().find(slot);
    if (it == TokenCaches().end()) return;
    // Opened at another index than the handles were made at: they name
    // another application now.
    if (it->second.app != 0 && it->second.app != app) it->second.Clear();
    it->second.app = app;
}

void P11TokenCacheLoggedOut(u32 slot)
{
    const auto it = TokenCaches().find(slot);
    if (it == TokenCaches().end()) return;
    auto& records = it->second.records;
    for (auto r = records.begin(); r != records.end();) {
        if (!r->second.privateValue) {
            ++r;
            continue;
        }
        it->second.bytes -= r->second.bytes.size() + kEntryBytes;
        r = records.erase(r);
    }
}

void P11TokenCacheDrop(u32 slot) { TokenCaches().erase(slot); }

void P11TokenCacheDropAll() { TokenCaches().clear(); }
