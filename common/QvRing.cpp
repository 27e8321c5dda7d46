#include "QvRing.h"

#include <sched.h>

#include <cstdint>
#include <cstring>

#include "LinuxGlobalApi.h"
#include "QvCommon.h"

namespace {

constexpr size_t OFF_CAPACITY = offsetof(BlkRingHeaderTag, capacity);
constexpr size_t OFF_RESERVE = offsetof(BlkRingHeaderTag, reserveIndex);
constexpr size_t OFF_READ = offsetof(BlkRingHeaderTag, readIndex);
constexpr size_t OFF_COMMIT = offsetof(BlkRingHeaderTag, commitIndex);
constexpr size_t OFF_EVENT = offsetof(BlkRingHeaderTag, eventCount);
constexpr size_t OFF_STATE = offsetof(BlkRingHeaderTag, stateCount);

// A producer sits between reserve and commit only for one 5120-byte copy.
// One that keeps the commit index still for this long, across at least
// kDeadProducerTries yields, is taken for dead (its process ended) and its
// slot is committed by force.  A count of yields alone is not enough: a live
// producer preempted by the scheduler can easily outlast a thousand yields.
constexpr u32 kDeadProducerTries = 1000;
constexpr u64 kDeadProducerMs = 1000;
// Consecutive impossible views of the indexes before a header counts as damaged.
constexpr u32 kStaleViewLimit = 1000;

u32 Load(volatile u32* w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }

bool PowerOfTwo(u32 n) { return n && !(n & (n - 1)); }

}  // namespace

CLockfreeArrayQueue::~CLockfreeArrayQueue() { Detach(); }

u32 CLockfreeArrayQueue::RequiredSize(u32 n)
{
    if (n == 0) return 0;
    const u64 need = static_cast<u64>(n) * ELEMENT_SIZE + HEADER_SIZE + 1;
    return need > UINT32_MAX ? 0 : static_cast<u32>(need);
}

volatile u32* CLockfreeArrayQueue::Word(size_t offset) const
{
    return reinterpret_cast<volatile u32*>(m_block + offset);
}

u8* CLockfreeArrayQueue::Slot(u32 index) const
{
    return m_block + HEADER_SIZE + static_cast<size_t>(index & (m_capacity - 1)) * ELEMENT_SIZE;
}

u8 CLockfreeArrayQueue::Attach(void* block, u32 blockSize, u32 n, u8 existing)
{
    // The header words are updated atomically, so they must be aligned.
    if (!block || reinterpret_cast<uintptr_t>(block) % alignof(u32) != 0) return 0;
    if (!PowerOfTwo(n)) return 0;
    const u32 need = RequiredSize(n);
    if (need == 0 || blockSize < need) return 0;
    if (m_block && m_capacity && Load(Word(OFF_CAPACITY)) == m_capacity) return 0;

    u8* b = static_cast<u8*>(block);
    volatile u32* cap = reinterpret_cast<volatile u32*>(b + OFF_CAPACITY);
    if (!existing) {
        memset(b, 0, blockSize);
        __atomic_store_n(cap, n, __ATOMIC_SEQ_CST);
    } else if (Load(cap) != n) {
        return 0;
    }
    m_block = b;
    m_capacity = n;
    return 1;
}

void CLockfreeArrayQueue::Detach()
{
    m_block = nullptr;
    m_capacity = 0;
}

u32 CLockfreeArrayQueue::Count() const
{
    if (!m_block) return 0;
    const u32 q = Load(Word(OFF_READ));
    return Load(Word(OFF_RESERVE)) - q;
}

u32 CLockfreeArrayQueue::Push(const void* element)
{
    if (!m_block) return 1;
    if (!element) return 1;
    volatile u32* reserve = Word(OFF_RESERVE);
    volatile u32* read = Word(OFF_READ);
    volatile u32* commit = Word(OFF_COMMIT);

    u32 tries = 0;
    u64 waitStart = 0;
    u32 waitCommit = 0;
    for (;;) {
        const u32 r = Load(reserve);
        const u32 q = Load(read);
        const u32 c = Load(commit);
        if (((r + 1) & (m_capacity - 1)) == (q & (m_capacity - 1))) return FULL;

        if (c != r) {
            // Another producer is copying its element; wait for its commit.
            if (tries == 0 || c != waitCommit) {
                tries = 0;
                waitCommit = c;
                waitStart = GetTickCount64();
            }
            if (++tries >= kDeadProducerTries && GetTickCount64() - waitStart >= kDeadProducerMs) {
                QvAtomicCAS32(commit, c, r);
                tries = 0;
            } else {
                sched_yield();
            }
            continue;
        }

        if (!QvAtomicCAS32(reserve, r, r + 1)) {
            tries = 0;
            continue;
        }
        memcpy(Slot(r), element, ELEMENT_SIZE);
        QvAtomicCAS32(commit, r, r + 1);
        return 0;
    }
}

u32 CLockfreeArrayQueue::Pop(void* buffer, u32* count)
{
    if (!count) return 1;
    if (*count == 0 || !buffer || !m_block) {
        *count = 0;
        return 1;
    }
    volatile u32* read = Word(OFF_READ);
    volatile u32* commit = Word(OFF_COMMIT);
    u8* out = static_cast<u8*>(buffer);
    u32 stale = 0;
    for (;;) {
        const u32 q = Load(read);
        const u32 c = Load(commit);
        const u32 avail = c - q;
        // A read index that moved between the two loads gives a span longer
        // than the ring; it clears on the next look.  One that never clears
        // is a damaged header: refuse rather than spin.
        if (avail >= m_capacity) {
            if (++stale >= kStaleViewLimit) {
                *count = 0;
                return 1;
            }
            continue;
        }
        if (avail == 0) return EMPTY;
        const u32 i = avail < *count ? avail : *count;
        for (u32 k = 0; k < i; ++k) memcpy(out + static_cast<size_t>(k) * ELEMENT_SIZE, Slot(q + k), ELEMENT_SIZE);
        // Another consumer took these first: what was copied is discarded.
        if (!QvAtomicCAS32(read, q, q + i)) continue;
        *count = i;
        return 0;
    }
}

bool CLockfreeArrayQueue::Skip(u32 n)
{
    if (!m_block) return false;
    volatile u32* read = Word(OFF_READ);
    const u32 q = Load(read);
    const u32 avail = Load(Word(OFF_COMMIT)) - q;
    if (avail >= m_capacity) return false;  // stale view: the caller may try again
    const u32 i = avail < n ? avail : n;
    if (i == 0) return true;
    return QvAtomicCAS32(read, q, q + i) != 0;
}

u32 CLockfreeArrayQueue::GetEventCount() const { return m_block ? Load(Word(OFF_EVENT)) : 0; }

bool CLockfreeArrayQueue::IncEventCount()
{
    if (!m_block) return false;
    QvAtomicAdd32(Word(OFF_EVENT), 1);
    return true;
}

u32 CLockfreeArrayQueue::GetState() const { return m_block ? Load(Word(OFF_STATE)) : 0; }

bool CLockfreeArrayQueue::ResetState()
{
    if (!m_block) return false;
    __atomic_store_n(Word(OFF_STATE), 0u, __ATOMIC_SEQ_CST);
    return true;
}

bool CLockfreeArrayQueue::DecState()
{
    if (!m_block) return false;
    volatile u32* s = Word(OFF_STATE);
    for (;;) {
        const u32 v = Load(s);
        if (v == 0) return false;
        if (QvAtomicCAS32(s, v, v - 1)) return true;
    }
}

bool CLockfreeArrayQueue::IncState()
{
    if (!m_block) return false;
    volatile u32* s = Word(OFF_STATE);
    for (;;) {
        const u32 v = Load(s);
        if (v == 0xFFFFFFFFu) return false;
        if (QvAtomicCAS32(s, v, v + 1)) return true;
    }
}
