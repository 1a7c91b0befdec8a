#pragma once

// The audio thread's half of the proposal hand-over (the worker's half and the
// whole protocol are described in jobs/job_worker.cpp): announce the result it
// is about to read, then confirm that the result is still current. A result
// confirmed after its announcement was not retired before it, and the worker
// frees a retired result only while another one is announced, so the result
// stays alive for as long as the announcement stands.
//
// Slot is std::atomic<const ProposalResult*> in the preview player; tests put a
// scripted slot in its place to act as the worker between two steps.

namespace velmora {

// [audio] lock-free; it repeats only while the worker replaces `current` at
// that very moment. Returns the announced result, which may be null.
template <class Slot>
auto announceCurrentResult(const Slot& current, Slot& inUse) noexcept
{
    for (;;) {
        const auto r = current.load();
        inUse.exchange(r);
        if (current.load() == r) return r;
    }
}

}  // namespace velmora
