#pragma once

// The preview: plays the current proposal into the live output in place of
// the live path, fades it in and out, crossfades to the level-matched source
// for compare, plays the source alone under bypass, loops or stops at the
// end, and moves to a requested position without a cut. It reads the result
// that the worker made current, holding it through the audio thread's half of
// the proposal hand-over (result_hand_over.h; the protocol is described in
// jobs/job_worker.cpp).
//
// n = frames of the result's renderedAudio; the read position runs from 0 to
// n in the result's frames. The preview's weight in the output is the product
// of three fades, and every one of them reads the audio it fades, so the read
// position moves on while the preview is heard:
// - the play fade, the preview against the live output (play, stop, a stale
//   master), a one-pole ramp with a 5 ms time constant;
// - the jump fade, a dip around a seek, a start over, a bypass change and a
//   replaced result: down to silence in 5 ms, the change, back up in 5 ms;
// - the end weight, down to silence over the last 5 ms before the end, so
//   that the end and the loop point (which brings the jump fade up from 0)
//   are reached without a cut.
// The compare fade weighs the level-matched source against the master along
// a one-pole ramp with a 5 ms time constant.

#include "jobs/proposal_records.h"

#include <atomic>
#include <cstdint>

namespace velmora {

// What the preview reads of the controls, once per call.
struct PreviewControls {
    bool play = false;           // Play is on
    bool stale = false;          // the proposals do not match source and controls: nothing plays
    bool bypass = false;         // Bypass: the source alone instead of the master
    bool compare = false;        // Compare: the level-matched source instead of the master
    bool loop = false;           // Loop: the end starts over instead of turning play off
    std::uint32_t channels = 2;  // channels of the bus, 1 or 2
    double rate = 48000.0;       // the host's sample rate of this call, Hz
};

// What one call leaves for the processor to publish.
struct PreviewRun {
    bool heard = false;         // the preview is audible after the call: the meters describe it
    bool reachedEnd = false;    // the end was reached without loop: play turns off
    float positionPercent = 0;  // read position, percent of the proposal (0 without one)
    // The proposal's own figures, set when heard.
    float sourceLufs = 0;       // sourceStats.integratedLufs, LUFS
    float outputLufs = 0;       // outputStats.integratedLufs, LUFS
    float sourcePeakDb = 0;     // sourceStats.samplePeakDb, dBFS
    float reductionDb = 0;      // maxLimiterReductionDb, dB
};

class PreviewPlayer {
public:
    // current: the worker's slot of the result to preview (not owning).
    explicit PreviewPlayer(const std::atomic<const ProposalResult*>& current) noexcept : currentResult(current) {}
    PreviewPlayer(const PreviewPlayer&) = delete;
    PreviewPlayer& operator=(const PreviewPlayer&) = delete;

    // [main, outside process] back to the start state; lets go of the result
    // the last call held.
    void reset() noexcept;
    // [audio] wait-free, no allocation: mixes the preview into outputs (the
    // live output of the call) and lets go of the result once it is silent.
    PreviewRun process(float* const* outputs, std::uint32_t frames, const PreviewControls& controls) noexcept;

    // [any thread] wait-free: the next call moves the read position to
    // fraction (0..1) of the proposal.
    void requestSeek(float fraction) noexcept { pendingSeek.exchange(fraction); }
    // [any thread] wait-free: the seek no call has taken yet, -1 none.
    float pendingSeekValue() const noexcept { return pendingSeek.load(); }
    // [worker] wait-free: the result the audio thread reads, or null; the
    // worker frees no retired result that this names.
    const ProposalResult* resultInUse() const noexcept { return inUse.load(); }
    // [audio-side test seam] announces that the audio thread reads r (or null).
    void announce(const ProposalResult* r) noexcept { inUse.store(r); }

private:
    struct Timeline;  // the result's frames against the host's (preview_player.cpp)
    struct Take {
        const ProposalResult* result = nullptr;
        bool replaced = false;  // no longer current: it fades out before the current one is taken
    };
    // Takes the result to read in this call (null when there is none).
    Take takeResult() noexcept;
    // A new proposal starts from frame 0 along a fresh play ramp.
    void followResult(const ProposalResult* r) noexcept;
    // Whether anything of the preview is heard at this moment.
    bool heardNow(const Timeline& timeline) const noexcept;
    // The seek, the play state and the bypass as this call begins them.
    void applyRequests(const Timeline& timeline, const ProposalResult* r, const PreviewControls& controls) noexcept;
    // Moves the read position at once while nothing of the preview is heard,
    // otherwise when the dip has brought it to silence.
    void jumpTo(double target, bool heard) noexcept;
    // The frame loop; returns whether the end was reached without loop.
    bool mixFrames(const Take& take, const Timeline& timeline, const PreviewControls& controls,
                   float* const* outputs, std::uint32_t frames) noexcept;
    // The meters' figures and the position; keeps r announced while it is heard.
    PreviewRun finish(const ProposalResult* r) noexcept;

    const std::atomic<const ProposalResult*>& currentResult;  // the worker's; one of its proposals or null
    std::atomic<const ProposalResult*> inUse{nullptr};  // atomic, not owning; what process reads (between
                                                         // calls too while the preview is audible)
    std::atomic<float> pendingSeek{-1.0f};              // atomic; seek request 0..1, -1 none
    double position = 0;                                // audio; read position, frames of the result
    const ProposalResult* lastResult = nullptr;         // audio; compared only, never dereferenced
    std::uint64_t lastSet = 0;                          // audio; setNumber of lastResult (0: none)
    float playFade = 0;                                 // audio; preview weight against the live output
    float compareFade = 0;                              // audio; level-matched source weight inside the preview
    bool playing = false;                               // audio; the preview is playing
    // A jump of the read position, a bypass change or a replaced result dips
    // the preview to silence over one fade and back over the next.
    float jumpFade = 1;                                 // audio; weight of that dip, 0..1
    bool jumpPending = false;                           // audio; a seek waits for the dip to reach silence
    double jumpTarget = 0;                              // audio; the read position it goes to, frames
    bool bypassed = false;                              // audio; bypass as the preview plays it, changed at silence
    const ProposalResult* heldResult = nullptr;         // audio; left announced in inUse by the last call
};

}  // namespace velmora
