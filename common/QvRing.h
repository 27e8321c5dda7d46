// Lock-free ring of fixed-size 5120-byte elements in a memory block that the
// caller provides (so the block may be shared memory seen by several
// processes).  Producers and consumers coordinate only through 32-bit
// compare-and-swap on the block's header; any number of each may work at once.
#pragma once
#include <cstddef>

#include "QvErrors.h"
#include "QvTypes.h"

// Header at the start of the block (the elements follow at offset 64).  The
// indexes run freely as 32-bit counters; a slot is the index masked by n - 1.
struct BlkRingHeaderTag {
    u32 capacity;     // n, a power of two
    u32 reserveIndex; // next slot a producer claims
    u32 readIndex;    // next slot to consume
    u32 commitIndex;  // slots below it hold complete elements
    u32 eventCount;
    u32 stateCount;
    u8 reserved[40];
};
static_assert(sizeof(BlkRingHeaderTag) == 64, "ring header is 64 bytes");
static_assert(offsetof(BlkRingHeaderTag, reserveIndex) == 4 && offsetof(BlkRingHeaderTag, readIndex) == 8 &&
                  offsetof(BlkRingHeaderTag, commitIndex) == 12 && offsetof(BlkRingHeaderTag, eventCount) == 16 &&
                  offsetof(BlkRingHeaderTag, stateCount) == 20,
              "ring header layout is shared between processes");

class CLockfreeArrayQueue {
public:
    static constexpr u32 ELEMENT_SIZE = 5120;
    static constexpr u32 HEADER_SIZE = 64;
    static constexpr u32 FULL = 0xFFFFFFFF;   // Push: no room
    static constexpr u32 EMPTY = 0xFFFFFFFF;  // Pop: nothing committed

    CLockfreeArrayQueue() = default;
    virtual ~CLockfreeArrayQueue();
    CLockfreeArrayQueue(const CLockfreeArrayQueue&) = delete;
    CLockfreeArrayQueue& operator=(const CLockfreeArrayQueue&) = delete;

    // Bytes a block of n elements needs (n x 5120 + 65); 0 for n = 0 or an n
    // whose block would not fit in 32 bits.
    static u32 RequiredSize(u32 n);

    // existing = 0 formats the block for n elements; otherwise the block must
    // already hold a ring of n.  Refused (0): null or misaligned block, n not
    // a power of two, block too small, or this queue already attached.
    u8 Attach(void* block, u32 blockSize, u32 n, u8 existing);
    void Detach();

    // Elements between the read and the reserve index.
    u32 Count() const;
    // 0 stored, FULL when the ring holds n - 1 elements, 1 when not attached.
    u32 Push(const void* element);
    // Reads up to *count elements (5120 bytes each) into buffer; *count :=
    // elements read.  0 read, EMPTY when nothing is committed, 1 bad call.
    u32 Pop(void* buffer, u32* count);
    // Drops up to n committed elements; true when nothing was to be dropped
    // or the drop succeeded.
    bool Skip(u32 n);

    u32 GetEventCount() const;
    bool IncEventCount();
    // The state counter: read, set to 0, lower (not below 0), raise (not past
    // 0xFFFFFFFF).  The bool results are false when not attached or when the
    // counter is already at its bound.
    u32 GetState() const;
    bool ResetState();
    bool DecState();
    bool IncState();

private:
    volatile u32* Word(size_t offset) const;
    u8* Slot(u32 index) const;

    u8* m_block = nullptr;
    u32 m_capacity = 0;
};
