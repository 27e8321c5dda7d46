// What this process keeps of the token's objects between calls: the
// descriptions the token adapter read, the lists of handles it made, the
// class of each handle and what the token said of each container.
// Everything is kept per process (never in shared memory) and is keyed on
// the token's change key, which every process's writes to the token
// advance and no login does (another user's writes too, once their news
// is taken in at the slot's hold): a change by anyone or a removal drops
// it, a login or a logout, here or in another process, does not.
//
// Private objects are kept while no user is logged in, but never shown
// then: the callers list a public session's objects from the public lists
// and refuse a private object's handle to it (P11ObjectGetForUse), whatever
// is kept here.  What a private object's description may hold of a value
// (a data object's, a secret key's, a file's) goes at the logout; a private
// key's description holds nothing secret and stays.
// Runs under the global mutex, inside the caller's slot hold.
#pragma once
#include <vector>

#include "p11_types.h"
#include "slot/SlotKeys.h"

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
    // The information of a container (by its Slot handle), so that a search
    // reads each container once for its list and its objects' descriptions.
    bool ContainerInfo(u32 container, BlkSlotCntInfoTag* info) const;
    void KeepContainerInfo(u32 container, const BlkSlotCntInfoTag& info);
    // The containers (Slot handles) a listing found, so that a search for
    // objects not listed yet reads the card's container list no more.
    bool Containers(std::vector<u32>* containers) const;
    void KeepContainers(const std::vector<u32>& containers);

private:
    struct SlotCache* cache_;  // null: the token gives no change key, nothing is kept
};

// This process opened the token's application (handle app): a handle made
// while it was open at another index names another application now, and
// what was kept goes.  No card command.
void P11TokenCacheAppOpened(u32 slot, u32 app);
// The user of the slot logged out (or its last session closed): the
// descriptions that may hold a private object's value are wiped.
void P11TokenCacheLoggedOut(u32 slot);
// Forgets what is kept of a slot, or of every slot (C_Finalize, after fork).
void P11TokenCacheDrop(u32 slot);
void P11TokenCacheDropAll();
