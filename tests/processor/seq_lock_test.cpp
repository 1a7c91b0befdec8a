/*
 * Tests SeqLock<T>: tryRead returns the initial value and then each value stored by write or
 * tryWrite, and the sequence is even at rest. It also runs readers against one writer using write,
 * or two writers racing with tryWrite. Readers may be refused, but an accepted copy must never mix
 * two writes. The Stamped payload makes mixing visible, because every field of one write carries
 * the same stamp.
 */
#include "processor/seq_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// A payload that checks itself: every word carries the same stamp, so a copy
// mixing two writes is visible.
struct Stamped {
    // Fifteen words and a float make 64 bytes, so a copy is not a single load.
    std::uint32_t word[15];
    float value;
};

Stamped stamp(std::uint32_t n)
{
    Stamped s;
    for (auto& w : s.word) w = n;
    s.value = static_cast<float>(n);
    return s;
}

bool consistent(const Stamped& s)
{
    for (auto w : s.word)
        if (w != s.word[0]) return false;
    // Both sides use the same float conversion, so stamps above 2^24 that lose precision still
    // compare equal.
    return s.value == static_cast<float>(s.word[0]);
}

TEST(SeqLock, ReadsTheInitialValueAndThenEachWrite)
{
    SeqLock<Stamped> lock(stamp(7));
    Stamped out{};
    ASSERT_TRUE(lock.tryRead(out));
    EXPECT_EQ(out.word[0], 7u);
    lock.write(stamp(8));
    ASSERT_TRUE(lock.tryRead(out));
    EXPECT_EQ(out.word[14], 8u);
    EXPECT_TRUE(lock.tryWrite(stamp(9)));
    ASSERT_TRUE(lock.tryRead(out));
    EXPECT_EQ(out.word[3], 9u);
    // An even sequence means no write is in progress.
    EXPECT_EQ(lock.sequence() % 2, 0u);
}

// The core property: under a writer hammering the block, a reader may be
// refused, but a read that is accepted is never a mix of two writes.
void expectNoTornReadAccepted(bool twoCompetingWriters)
{
    SeqLock<Stamped> lock(stamp(0));
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> accepted{0}, refused{0}, torn{0};
    std::atomic<int> writersRunning{0};

    std::vector<std::thread> writers;
    const int writerCount = twoCompetingWriters ? 2 : 1;
    for (int w = 0; w < writerCount; ++w) {
        writers.emplace_back([&, w] {
            // The second writer starts at 0x10000000, so the two writers' stamps do not meet
            // during the run.
            std::uint32_t n = static_cast<std::uint32_t>(w) << 28;
            writersRunning.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) {
                ++n;
                if (twoCompetingWriters)
                    lock.tryWrite(stamp(n));
                else
                    lock.write(stamp(n));
                // A short, varying pause, so readers meet the block both
                // mid-write and at rest.
                for (std::uint32_t spin = n % 64; spin > 0; --spin) accepted.load(std::memory_order_relaxed);
            }
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (writersRunning.load() < writerCount) std::this_thread::yield();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            // At least 200000 reads are made, then reading continues up to 2 s until 1000 reads
            // have been accepted.
            for (int i = 0; i < 200000 || (accepted.load() < 1000 && std::chrono::steady_clock::now() < end); ++i) {
                Stamped out{};
                if (lock.tryRead(out)) {
                    accepted.fetch_add(1, std::memory_order_relaxed);
                    if (!consistent(out)) torn.fetch_add(1, std::memory_order_relaxed);
                } else {
                    refused.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (auto& t : readers) t.join();
    // Writers stop only after the readers finish, so every read met an active writer.
    stop.store(true);
    for (auto& t : writers) t.join();

    EXPECT_EQ(torn.load(), 0u) << "accepted reads that mixed two writes";
    EXPECT_GT(accepted.load(), 0u) << "no read was ever accepted";
    ::testing::Test::RecordProperty("accepted", static_cast<int>(accepted.load()));
    ::testing::Test::RecordProperty("refused", static_cast<int>(refused.load()));
    Stamped last{};
    // With the writers joined, a read must succeed and be whole.
    ASSERT_TRUE(lock.tryRead(last));
    EXPECT_TRUE(consistent(last));
}

TEST(SeqLock, NeverAcceptsATornReadWithOneWriter)
{
    expectNoTornReadAccepted(false);
}

TEST(SeqLock, NeverAcceptsATornReadWithTwoCompetingWriters)
{
    expectNoTornReadAccepted(true);
}

}  // namespace
}  // namespace velmora
