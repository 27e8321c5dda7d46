// What this process keeps of the token's objects between calls: the
// descriptions the token adapter read, the lists of handles it made and the
// class of each handle.  Everything is kept per process (never in shared
// memory) and is keyed on the token's change key, which every process's
// writes to the token and logins advance, and on this process's login on
// the slot: a change by anyone, a login change or a removal drops it.
// Runs under the global mutex, inside the caller's slot hold.
#pragma once
#include <vector>

#include "p11_types.h"

// The cache of one slot as it stands for this call.  Made after the slot
// hold is taken and before anything is read from the token, so that what a
// call reads is never kept under a newer key than the one it was read at.
class P11TokenCacheView {
public:
    explicit P11TokenCacheView(u32 slot);
    P11TokenCacheView(const P11TokenCacheView&) = delete;
    P11TokenCacheView& operator=(const P11TokenCacheView&) = delete;

    bool Record(CK_OBJECT_HANDLE handle, std::vector<u8>* record) const;
    void KeepRecord(CK_OBJECT_HANDLE handle, const std::vector<u8>& record);
    bool List(CK_ULONG classFilter, u32 privacy, std::vector<CK_OBJECT_HANDLE>* handles) const;
    void KeepList(CK_ULONG classFilter, u32 privacy, const std::vector<CK_OBJECT_HANDLE>& handles);
    bool Class(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS* cls, bool* isPrivate) const;
    void KeepClass(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS cls, bool isPrivate);

private:
    struct SlotCache* cache_;  // null: the token gives no change key, nothing is kept
};

// Forgets what is kept of a slot, or of every slot (C_Finalize, after fork).
void P11TokenCacheDrop(u32 slot);
void P11TokenCacheDropAll();
