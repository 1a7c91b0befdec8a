#pragma once

// A sequence lock for small blocks of values that one thread publishes and
// others read without ever waiting: the live profile, the reference band
// shares and the live snapshot.
//
// The payload is stored as an array of atomic 32-bit words, so a reader that
// races a writer copies a mix of old and new words (which it then rejects by
// the sequence check) but never reads memory that is being written in the
// sense of a data race. `sequence` is odd while a writer is inside the block.
//
// Readers: tryRead copies the payload and returns true only when the sequence
// was even and unchanged around the copy. Writers: `write` for a block with a
// single writer thread; `tryWrite` for a block with more than one writer: it
// claims the block with a compare-exchange of the even sequence and gives up
// (returns false) when another writer holds it or got there first.
//
// Memory ordering, without standalone fences (which ThreadSanitizer cannot
// follow): every payload word is stored with release and loaded with acquire.
// A writer's release store of a word orders its odd sequence before it, so a
// reader that sees any word of a write also sees at least that write's odd
// sequence in its second, later load, and refuses the copy. The writer's
// final release store of the even sequence orders all words before it for a
// reader whose first acquire load sees that even value.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace velmora {

template <typename Payload>
class SeqLock {
    static_assert(std::is_trivially_copyable<Payload>::value, "SeqLock payload must be trivially copyable");
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "SeqLock needs lock-free 32-bit atomics");

public:
    static constexpr std::size_t kWordCount = (sizeof(Payload) + 3) / 4;

    SeqLock() noexcept : SeqLock(Payload{}) {}
    explicit SeqLock(const Payload& initial) noexcept
    {
        storeWords(initial);
    }
    SeqLock(const SeqLock&) = delete;
    SeqLock& operator=(const SeqLock&) = delete;

    // [any thread] wait-free. True and a consistent copy in `out`, or false
    // (the block was being written); `out` is then unspecified.
    bool tryRead(Payload& out) const noexcept
    {
        const std::uint32_t before = sequence_.load(std::memory_order_acquire);
        if (before & 1u) return false;
        loadWords(out);
        return sequence_.load(std::memory_order_relaxed) == before;
    }

    // [any thread] wait-free. Copies the words without the sequence check: a
    // possibly mixed copy, for single fields whose tearing is harmless.
    Payload readUnchecked() const noexcept
    {
        Payload out;
        loadWords(out);
        return out;
    }

    // [any thread] wait-free. The current sequence value (odd while written).
    std::uint32_t sequence() const noexcept { return sequence_.load(std::memory_order_acquire); }

    // [the one writer thread] wait-free. Only for blocks with a single writer.
    void write(const Payload& value) noexcept
    {
        const std::uint32_t start = sequence_.load(std::memory_order_relaxed);
        sequence_.store(start + 1, std::memory_order_relaxed);
        storeWords(value);
        sequence_.store(start + 2, std::memory_order_release);
    }

    // [any writer thread] wait-free. Claims the block from its even sequence;
    // false (nothing stored) when it is busy or another writer won the claim.
    bool tryWrite(const Payload& value) noexcept
    {
        std::uint32_t expected = sequence_.load(std::memory_order_relaxed);
        if (expected & 1u) return false;
        if (!sequence_.compare_exchange_strong(expected, expected + 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed))
            return false;
        storeWords(value);
        sequence_.fetch_add(1, std::memory_order_release);
        return true;
    }

private:
    void loadWords(Payload& out) const noexcept
    {
        std::uint32_t words[kWordCount];
        for (std::size_t i = 0; i < kWordCount; ++i) words[i] = words_[i].load(std::memory_order_acquire);
        std::memcpy(&out, words, sizeof(Payload));
    }

    void storeWords(const Payload& value) noexcept
    {
        std::uint32_t words[kWordCount] = {};
        std::memcpy(words, &value, sizeof(Payload));
        for (std::size_t i = 0; i < kWordCount; ++i) words_[i].store(words[i], std::memory_order_release);
    }

    std::atomic<std::uint32_t> sequence_{0};          // odd while a writer is inside
    std::array<std::atomic<std::uint32_t>, kWordCount> words_{};  // the payload, word by word
};

}  // namespace velmora
