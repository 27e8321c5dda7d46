// Lock-free ring: attach rules, capacity, batches, counters, index wrap, a
// multi-producer multi-consumer stress run, a producer in another process and
// recovery from a producer that died between reserve and commit.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/QvRing.h"

namespace {

// Exercises a ring of fixed-size elements laid out in a caller's memory block. Block supplies the
// memory and a view of the header, so a test can read or set the indexes directly; Fill stamps an
// element before Push and Intact checks the stamp after Pop. A queue object is only a view: it
// refuses work until Attach succeeds, and several views, in one process or two, can share one
// block. The tests pass 0 as the last Attach argument to set a ring up, and 1 to join one that
// already exists.
constexpr u32 ES = CLockfreeArrayQueue::ELEMENT_SIZE;

// A block with the alignment of real allocations (and of shared memory).
struct Block {
    // The member size is declared before words, so it is set first and the rounding can use it.
    // Rounding up to whole u64 words loses no byte: 4 elements need 20545 bytes, which become
    // (20545 + 7) / 8 = 2569 words.
    explicit Block(u32 n) : size(CLockfreeArrayQueue::RequiredSize(n)), words((size + 7) / 8) {}
    void* data() { return words.data(); }
    BlkRingHeaderTag* header() { return static_cast<BlkRingHeaderTag*>(data()); }
    u32 size;
    std::vector<u64> words;
};

// Every byte of an element derives from its producer and sequence number, so
// a torn or mixed-up element is caught.
void Fill(u8* e, u32 producer, u32 seq)
{
    // Both numbers are stored in plain form so that Intact can rebuild the expected pattern from
    // the element alone. Neighbouring sequence numbers shift each later byte by 7, so bytes of
    // element 5 inside element 6 do not match.
    memcpy(e, &producer, 4);
    memcpy(e + 4, &seq, 4);
    for (u32 i = 8; i < ES; ++i) e[i] = static_cast<u8>(producer * 131 + seq * 7 + i);
}

// Reads the producer and sequence number, then recomputes the pattern from them. Both outputs are
// written before the check, so after a false answer they hold whatever the element claimed, and a
// caller that indexes with them must check their range.
bool Intact(const u8* e, u32* producer, u32* seq)
{
    memcpy(producer, e, 4);
    memcpy(seq, e + 4, 4);
    for (u32 i = 8; i < ES; ++i)
        if (e[i] != static_cast<u8>(*producer * 131 + *seq * 7 + i)) return false;
    return true;
}

}  // namespace

TEST(Ring, RequiredSize)
{
    EXPECT_EQ(CLockfreeArrayQueue::RequiredSize(0), 0u);
    // An element takes 5120 bytes and the ring 65 more, whatever its capacity: 5120 + 65 = 5185.
    EXPECT_EQ(CLockfreeArrayQueue::RequiredSize(1), 5185u);
    EXPECT_EQ(CLockfreeArrayQueue::RequiredSize(4), 4u * 5120 + 65);
    // 2^20 elements would need 5368709120 bytes, above the u32 limit of 4294967295. The answer is
    // 0, not a wrapped and plausible smaller size.
    EXPECT_EQ(CLockfreeArrayQueue::RequiredSize(1u << 20), 0u) << "would not fit in 32 bits";
}

TEST(Ring, AttachRefusesBadBlocks)
{
    Block b(4);
    CLockfreeArrayQueue q;
    EXPECT_EQ(q.Attach(nullptr, b.size, 4, 0), 0);
    EXPECT_EQ(q.Attach(b.data(), b.size, 0, 0), 0);
    EXPECT_EQ(q.Attach(b.data(), b.size, 3, 0), 0) << "not a power of two";
    EXPECT_EQ(q.Attach(b.data(), b.size - 1, 4, 0), 0) << "one byte short";
    // The size passed still exceeds the 10305 bytes that 2 elements need, so only the odd address
    // can cause this refusal.
    EXPECT_EQ(q.Attach(static_cast<u8*>(b.data()) + 1, b.size - 8, 2, 0), 0) << "misaligned header";
    EXPECT_EQ(q.Push(std::vector<u8>(ES).data()), 1u) << "not attached";

    ASSERT_EQ(q.Attach(b.data(), b.size, 4, 0), 1);
    EXPECT_EQ(b.header()->capacity, 4u);
    EXPECT_EQ(q.Attach(b.data(), b.size, 4, 0), 0) << "already attached";

    // A second view of the same block: the ring's size must match.
    CLockfreeArrayQueue other;
    // The header already says 4, so a view that asks for 2 is turned away; the two would not agree
    // on the ring's layout.
    EXPECT_EQ(other.Attach(b.data(), b.size, 2, 1), 0);
    EXPECT_EQ(other.Attach(b.data(), b.size, 4, 1), 1);
    std::vector<u8> e(ES, 0x5A);
    ASSERT_EQ(q.Push(e.data()), 0u);
    EXPECT_EQ(other.Count(), 1u);

    // Detaching drops the view, not the data: Count reads 0 while detached, and the element pushed
    // above is still in the block for the next attach.
    q.Detach();
    EXPECT_EQ(q.Count(), 0u);
    EXPECT_EQ(q.Attach(b.data(), b.size, 4, 1), 1) << "re-attach after detach keeps the content";
    EXPECT_EQ(q.Count(), 1u);
}

TEST(Ring, HoldsCapacityMinusOneAndPopsInOrder)
{
    Block b(4);
    CLockfreeArrayQueue q;
    ASSERT_EQ(q.Attach(b.data(), b.size, 4, 0), 1);
    std::vector<u8> e(ES);
    for (u32 i = 0; i < 3; ++i) {
        Fill(e.data(), 1, i);
        ASSERT_EQ(q.Push(e.data()), 0u);
    }
    // Three elements fill four slots, as one slot stays unused. The refused push must not disturb
    // the count or the elements already there.
    Fill(e.data(), 1, 3);
    EXPECT_EQ(q.Push(e.data()), CLockfreeArrayQueue::FULL);
    EXPECT_EQ(q.Count(), 3u);

    std::vector<u8> out(10 * ES);
    u32 n = 1;
    ASSERT_EQ(q.Pop(out.data(), &n), 0u);
    ASSERT_EQ(n, 1u);
    u32 p, s;
    EXPECT_TRUE(Intact(out.data(), &p, &s));
    EXPECT_EQ(s, 0u);

    // On entry n is the room in elements, on return the number delivered. A short batch is a
    // success; only an entirely empty ring gives EMPTY.
    n = 10;
    ASSERT_EQ(q.Pop(out.data(), &n), 0u);
    EXPECT_EQ(n, 2u) << "asked for 10, two were there";
    for (u32 k = 0; k < 2; ++k) {
        EXPECT_TRUE(Intact(out.data() + k * ES, &p, &s));
        EXPECT_EQ(s, k + 1);
    }
    n = 10;
    EXPECT_EQ(q.Pop(out.data(), &n), CLockfreeArrayQueue::EMPTY);
}

TEST(Ring, PopAndSkipBadCalls)
{
    Block b(2);
    CLockfreeArrayQueue q;
    std::vector<u8> out(ES);
    u32 n = 5;
    EXPECT_EQ(q.Pop(out.data(), &n), 1u) << "detached";
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(q.Skip(1));
    ASSERT_EQ(q.Attach(b.data(), b.size, 2, 0), 1);
    // Asking for zero elements is a bad call, not a trivial success.
    n = 0;
    EXPECT_EQ(q.Pop(out.data(), &n), 1u);
    n = 1;
    EXPECT_EQ(q.Pop(nullptr, &n), 1u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(q.Pop(out.data(), nullptr), 1u);
    EXPECT_EQ(q.Push(nullptr), 1u);

    EXPECT_TRUE(q.Skip(3)) << "nothing to skip";
    ASSERT_EQ(q.Push(out.data()), 0u);
    // Skip drops at most what is there: asked for 3 with one element present, it removes that one
    // and still succeeds.
    EXPECT_TRUE(q.Skip(3));
    EXPECT_EQ(q.Count(), 0u);
}

TEST(Ring, EventAndStateCounters)
{
    Block b(2);
    CLockfreeArrayQueue q;
    EXPECT_FALSE(q.IncEventCount());
    EXPECT_FALSE(q.IncState());
    ASSERT_EQ(q.Attach(b.data(), b.size, 2, 0), 1);
    EXPECT_TRUE(q.IncEventCount());
    EXPECT_TRUE(q.IncEventCount());
    EXPECT_EQ(q.GetEventCount(), 2u);

    // The state counter stops at both ends: going below 0 would wrap it to 0xFFFFFFFF, and going
    // above the ceiling would wrap it to 0.
    EXPECT_FALSE(q.DecState()) << "already 0";
    EXPECT_EQ(q.GetState(), 0u);
    EXPECT_TRUE(q.IncState());
    EXPECT_TRUE(q.IncState());
    EXPECT_TRUE(q.DecState());
    EXPECT_EQ(q.GetState(), 1u);
    // Set through the header, since counting up to the ceiling would take about four billion
    // calls.
    b.header()->stateCount = 0xFFFFFFFF;
    EXPECT_FALSE(q.IncState()) << "at its ceiling";
    EXPECT_EQ(q.GetState(), 0xFFFFFFFFu);
    EXPECT_TRUE(q.ResetState());
    EXPECT_EQ(q.GetState(), 0u);
}

// The indexes are free-running 32-bit counters: crossing 2^32 changes nothing.
TEST(Ring, IndexesWrapAround)
{
    Block b(4);
    CLockfreeArrayQueue q;
    ASSERT_EQ(q.Attach(b.data(), b.size, 4, 0), 1);
    BlkRingHeaderTag* h = b.header();
    // Three equal indexes mean an empty ring, so they must be set together. Two pushes bring the
    // commit index from 0xFFFFFFFE to 0, and the count must then come from the unsigned
    // difference: 0 - 0xFFFFFFFE = 2.
    h->reserveIndex = h->readIndex = h->commitIndex = 0xFFFFFFFEu;
    std::vector<u8> e(ES), out(ES);
    for (u32 i = 0; i < 20; ++i) {
        Fill(e.data(), 2, i);
        ASSERT_EQ(q.Push(e.data()), 0u);
        Fill(e.data(), 2, i + 1000);
        ASSERT_EQ(q.Push(e.data()), 0u);
        EXPECT_EQ(q.Count(), 2u);
        for (u32 want : {i, i + 1000}) {
            u32 n = 1, p, s;
            ASSERT_EQ(q.Pop(out.data(), &n), 0u);
            ASSERT_TRUE(Intact(out.data(), &p, &s));
            EXPECT_EQ(s, want);
        }
    }
    // The loop moves 40 elements, so the read index ends at 0xFFFFFFFE + 40 - 2^32 = 38. A value
    // below 100 proves that the wrap took place.
    EXPECT_LT(h->readIndex, 100u);
}

// Producers and consumers in threads: every element arrives once, whole.
TEST(Ring, ManyProducersManyConsumersLoseAndDuplicateNothing)
{
    constexpr u32 kProducers = 4, kConsumers = 4, kPerProducer = 3000;
    // Sixteen slots hold 15 elements against 12000 to be moved, so producers have to meet a full
    // ring unless consumers keep up.
    Block b(16);
    CLockfreeArrayQueue q;
    ASSERT_EQ(q.Attach(b.data(), b.size, 16, 0), 1);

    std::vector<std::atomic<u32>> seen(kProducers * kPerProducer);
    std::atomic<u32> consumed{0}, torn{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);

    std::vector<std::thread> threads;
    // The lambda takes p by copy, because the loop changes it while the thread runs.
    for (u32 p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            std::vector<u8> e(ES);
            // The sequence number advances only after a successful push, so a full ring means a
            // retry of the same element and not a gap.
            for (u32 s = 0; s < kPerProducer && std::chrono::steady_clock::now() < deadline;) {
                Fill(e.data(), p, s);
                if (q.Push(e.data()) == 0)
                    ++s;
                else
                    std::this_thread::yield();
            }
        });
    for (u32 c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            std::vector<u8> out(3 * ES);
            while (consumed.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
                // Pop overwrites n with the number delivered, so it is set again on each turn;
                // otherwise one short batch would shrink the later requests.
                u32 n = 1 + c % 3;  // consumers take batches of different sizes
                if (q.Pop(out.data(), &n) != 0) {
                    std::this_thread::yield();
                    continue;
                }
                for (u32 k = 0; k < n; ++k) {
                    u32 p, s;
                    // The range check keeps a damaged number from indexing outside seen. With
                    // valid ones, producer 2 and sequence 5 give entry 2 * 3000 + 5 = 6005.
                    if (!Intact(out.data() + k * ES, &p, &s) || p >= kProducers || s >= kPerProducer) {
                        ++torn;
                        continue;
                    }
                    seen[p * kPerProducer + s].fetch_add(1);
                }
                // Damaged elements count as well, or the total would stay short and the consumers
                // would run on until the deadline.
                consumed += n;
            }
        });
    for (auto& t : threads) t.join();

    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(consumed.load(), kProducers * kPerProducer);
    // The total alone is not enough: one lost and one doubled element would still add up to 12000.
    u32 missing = 0, doubled = 0;
    for (auto& s : seen) {
        missing += s.load() == 0;
        doubled += s.load() > 1;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(doubled, 0u);
    EXPECT_EQ(q.Count(), 0u);
}

// The block lives in shared memory; the producer is another process.
TEST(Ring, ProducerInAnotherProcess)
{
    constexpr u32 kCount = 2000;
    const u32 size = CLockfreeArrayQueue::RequiredSize(8);
    // A shared anonymous mapping is inherited across fork at the same address, and writes on
    // either side are visible to the other.
    void* shm = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shm, MAP_FAILED);
    CLockfreeArrayQueue q;
    // The ring must be set up before the fork, because the child joins it with 1 and needs a valid
    // header.
    ASSERT_EQ(q.Attach(shm, size, 8, 0), 1);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CLockfreeArrayQueue child;
        if (!child.Attach(shm, size, 8, 1)) _exit(2);
        std::vector<u8> e(ES);
        for (u32 s = 0, spins = 0; s < kCount; ++spins) {
            // A bound on the turns lets the child end by itself if the parent stops reading. The
            // exit codes 2 and 3 tell a failed attach from this case.
            if (spins > 50000000) _exit(3);
            Fill(e.data(), 9, s);
            if (child.Push(e.data()) == 0)
                ++s;
            else
                sched_yield();
        }
        // _exit leaves without running the exit handlers or flushing the output buffers copied
        // from the parent, so the child does not act as a second test runner.
        _exit(0);
    }

    std::vector<u8> out(4 * ES);
    u32 next = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (next < kCount && std::chrono::steady_clock::now() < deadline) {
        u32 n = 4;
        if (q.Pop(out.data(), &n) != 0) {
            sched_yield();
            continue;
        }
        for (u32 k = 0; k < n; ++k, ++next) {
            u32 p, s;
            ASSERT_TRUE(Intact(out.data() + k * ES, &p, &s));
            ASSERT_EQ(s, next) << "one producer: order is kept";
        }
    }
    // Waiting comes after the reading loop: the ring holds 7 elements, so the child cannot push
    // all 2000 unless the parent pops meanwhile.
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(next, kCount);
    munmap(shm, size);
}

// A producer that reserved a slot and never committed it (its process died)
// blocks the others only for a bounded time.
TEST(Ring, DeadProducerIsPassedAfterABoundedWait)
{
    Block b(4);
    CLockfreeArrayQueue q;
    ASSERT_EQ(q.Attach(b.data(), b.size, 4, 0), 1);
    // Slot 0 now looks claimed while the commit index is still 0. The push below gets the next
    // slot and has to wait for a commit that will not come.
    b.header()->reserveIndex = 1;  // reserved, never committed

    std::vector<u8> e(ES);
    Fill(e.data(), 3, 77);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(q.Push(e.data()), 0u);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The push returned at all: a wait without a bound would hang here, which
    // the test's own time-out catches.
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << "a live producer gets time to finish";

    std::vector<u8> out(2 * ES);
    u32 n = 2, p, s;
    ASSERT_EQ(q.Pop(out.data(), &n), 0u);
    ASSERT_EQ(n, 2u) << "the abandoned slot, then ours";
    // Only the second element is checked, since nobody filled the abandoned slot and its content
    // means nothing.
    EXPECT_TRUE(Intact(out.data() + ES, &p, &s));
    EXPECT_EQ(s, 77u);
}

// A header damaged in shared memory gives an answer, not a spin.
TEST(Ring, DamagedHeaderDoesNotHang)
{
    Block b(4);
    CLockfreeArrayQueue q;
    ASSERT_EQ(q.Attach(b.data(), b.size, 4, 0), 1);
    // Taken at face value, this index promises 1000 elements in a ring that holds 3. Pop and Skip
    // must both refuse, and Pop must report 0 elements.
    b.header()->commitIndex = 1000;  // far beyond anything reserved
    std::vector<u8> out(ES);
    u32 n = 1;
    EXPECT_EQ(q.Pop(out.data(), &n), 1u);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(q.Skip(1));
}
