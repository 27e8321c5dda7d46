// The per-process cache of the token's objects (see p11_tokcache.h).
#include "p11_tokcache.h"

#include <cstring>
#include <map>
#include <utility>

#include "common/QvCommon.h"
#include "p11_session.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"

namespace {

// Bounds on what one slot keeps; past them the descriptions start afresh.
constexpr size_t kRecordsMax = 1024;
constexpr size_t kRecordBytesMax = 8u << 20;

// A description may hold a data object's value: wiped when it goes.
struct KeptRecord {
    std::vector<u8> bytes;
    KeptRecord() = default;
    explicit KeptRecord(const std::vector<u8>& b) : bytes(b) {}
    KeptRecord(const KeptRecord&) = delete;
    KeptRecord& operator=(const KeptRecord&) = delete;
    ~KeptRecord()
    {
        if (!bytes.empty()) QvMemSafeClear(bytes.data(), static_cast<u32>(bytes.size()));
    }
};

}  // namespace

struct SlotCache {
    BlkSlotChangeKeyTag key{};
    bool user = false, so = false;
    size_t recordBytes = 0;
    std::map<CK_OBJECT_HANDLE, KeptRecord> records;
    std::map<std::pair<CK_ULONG, u32>, std::vector<CK_OBJECT_HANDLE>> lists;
    std::map<CK_OBJECT_HANDLE, std::pair<CK_OBJECT_CLASS, bool>> classes;

    void Clear()
    {
        records.clear();
        lists.clear();
        classes.clear();
        recordBytes = 0;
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
    bool user = false, so = false;
    if (const BlkP11SlotTag* record = P11SlotRecord(slot)) P11SlotLoginKind(*record, &user, &so);
    SlotCache& c = TokenCaches()[slot];
    if (memcmp(&c.key, &key, sizeof key) != 0 || c.user != user || c.so != so) {
        c.Clear();
        c.key = key;
        c.user = user;
        c.so = so;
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
    if (!cache_ || record.size() > kRecordBytesMax) return;
    if (cache_->records.size() >= kRecordsMax || cache_->recordBytes + record.size() > kRecordBytesMax) {
        cache_->records.clear();
        cache_->recordBytes = 0;
    }
    const auto old = cache_->records.find(handle);
    if (old != cache_->records.end()) {
        cache_->recordBytes -= old->second.bytes.size();
        cache_->records.erase(old);
    }
    cache_->records.emplace(std::piecewise_construct, std::forward_as_tuple(handle), std::forward_as_tuple(record));
    cache_->recordBytes += record.size();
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
    if (!cache_) return;
    // The class filter is the caller's: bound the lists as the records are.
    if (cache_->lists.size() >= kRecordsMax) cache_->lists.clear();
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
    if (cache_ && cache_->classes.size() < kRecordsMax) cache_->classes[handle] = {cls, isPrivate};
}

void P11TokenCacheDrop(u32 slot) { TokenCaches().erase(slot); }

void P11TokenCacheDropAll() { TokenCaches().clear(); }
