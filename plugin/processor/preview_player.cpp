#include "processor/preview_player.h"

#include "processor/result_hand_over.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

constexpr float kAudibleFade = 1e-6f;  // a fade weight at or below this is silent
constexpr double kFadeSeconds = 0.005; // time constant of the play and compare ramps, length of a dip

// The samples of one recording as the preview reads them: frames 0..last,
// interleaved stereo, or nothing at all.
struct PreviewTrack {
    const float* samples = nullptr;
    std::size_t last = 0;  // index of the last frame

    explicit PreviewTrack(const ensemble::Audio* audio) noexcept
    {
        if (audio != nullptr && audio->frameCount() > 0) {
            samples = audio->samples.data();
            last = audio->frameCount() - 1;
        }
    }
    // (1 - t) x X[i0] + t x X[i1] for channel c; silence without samples.
    float stereo(std::size_t i0, std::size_t i1, float t, std::uint32_t c) const noexcept
    {
        if (samples == nullptr) return 0.0f;
        const float a = samples[2 * std::min(i0, last) + c];
        const float b = samples[2 * std::min(i1, last) + c];
        return (1.0f - t) * a + t * b;
    }
    // The same read of the channel mean (L + R) x 0.5, for a one-channel bus.
    float mono(std::size_t i0, std::size_t i1, float t) const noexcept
    {
        if (samples == nullptr) return 0.0f;
        const float* x0 = samples + 2 * std::min(i0, last);
        const float* x1 = samples + 2 * std::min(i1, last);
        return (1.0f - t) * ((x0[0] + x0[1]) * 0.5f) + t * ((x1[0] + x1[1]) * 0.5f);
    }
};

// The end weight at a read position: 1 until `span` frames (one fade) before
// the end, then falling in a straight line to 0 at the end.
float endWeight(double position, double end, double span) noexcept
{
    if (!(span > 0.0)) return position < end ? 1.0f : 0.0f;
    return static_cast<float>(std::min(std::max((end - position) / span, 0.0), 1.0));
}

}  // namespace

// The result's frames against the host's, for one call. A record without
// frames (no generation makes one) plays as if at its end: it reads no
// sample, and the live output stands.
struct PreviewPlayer::Timeline {
    std::size_t n = 0;   // frames of the result (0 without one)
    double end = 0;      // n as a read position
    double step = 0;     // result frames per host frame
    double endSpan = 0;  // result frames of the end fade

    Timeline(const ProposalResult* r, double rate) noexcept
        : n(r != nullptr ? r->renderedAudio.frameCount() : 0), end(static_cast<double>(n))
    {
        step = r != nullptr ? static_cast<double>(r->renderedAudio.sampleRate) / rate : 0.0;
        if (!std::isfinite(step) || step < 0.0) step = 0.0;  // a rate the host never gives must not stall or run away
        endSpan = step * (kFadeSeconds * rate);              // proposal frames of the end fade (one dip)
    }
};

void PreviewPlayer::reset() noexcept
{
    position = 0;
    lastResult = nullptr;
    lastSet = 0;
    playFade = 0;
    compareFade = 0;
    jumpFade = 1;
    jumpPending = false;
    jumpTarget = 0;
    bypassed = false;
    heldResult = nullptr;
    inUse.exchange(nullptr);  // no call runs now: what the last one held is free
    playing = false;
}

PreviewRun PreviewPlayer::process(float* const* outputs, std::uint32_t frames,
                                  const PreviewControls& controls) noexcept
{
    const Take take = takeResult();
    followResult(take.result);
    const Timeline timeline(take.result, controls.rate);
    applyRequests(timeline, take.result, controls);
    const bool reachedEnd = mixFrames(take, timeline, controls, outputs, frames);
    PreviewRun run = finish(take.result);
    run.reachedEnd = reachedEnd;
    return run;
}

PreviewPlayer::Take PreviewPlayer::takeResult() noexcept
{
    if (heldResult != nullptr) {
        // Announced since a call in which it was current, so still alive.
        if (currentResult.load() == heldResult) return {heldResult, false};
        // Replaced: heard out over its own samples first.
        if (playFade > kAudibleFade && jumpFade > 0.0f) return {heldResult, true};
        heldResult = nullptr;  // silent now; the announcement below lets go of it
    }
    // Once r is seen current again after it stands in inUse, the worker
    // cannot free it before the preview lets go of it.
    return {announceCurrentResult(currentResult, inUse), false};
}

void PreviewPlayer::followResult(const ProposalResult* r) noexcept
{
    // A new proposal (another result, or a new set at a reused address) starts
    // from frame 0 along a fresh play ramp. The one it replaces was heard out
    // before (takeResult).
    const std::uint64_t set = r != nullptr ? r->setNumber : 0;
    if (r != lastResult || set != lastSet) {
        position = 0;
        playFade = 0;
        jumpFade = 1;
        jumpPending = false;
        lastResult = r;
        lastSet = set;
    }
}

bool PreviewPlayer::heardNow(const Timeline& timeline) const noexcept
{
    return playFade > kAudibleFade && jumpFade * endWeight(position, timeline.end, timeline.endSpan) > 0.0f;
}

void PreviewPlayer::applyRequests(const Timeline& timeline, const ProposalResult* r,
                                  const PreviewControls& controls) noexcept
{
    const std::size_t n = timeline.n;
    const float seek = pendingSeek.exchange(-1.0f);
    if (n > 0 && seek >= 0.0f) jumpTo(static_cast<double>(seek * static_cast<float>(n - 1)), heardNow(timeline));

    if (r == nullptr) {
        playing = false;
    } else if (controls.play) {
        const bool stale = controls.stale;
        // Play at the end starts over.
        if (!stale && !playing && position >= timeline.end) jumpTo(0.0, heardNow(timeline));
        playing = !stale;
    } else {
        playing = false;
    }
    if (!heardNow(timeline)) bypassed = controls.bypass;
}

void PreviewPlayer::jumpTo(double target, bool heard) noexcept
{
    if (heard) {
        jumpPending = true;
        jumpTarget = target;
        return;
    }
    position = target;
    jumpPending = false;
    // Back in along the dip while the play ramp is up, else along the play ramp.
    jumpFade = playFade > kAudibleFade ? 0.0f : 1.0f;
}

bool PreviewPlayer::mixFrames(const Take& take, const Timeline& timeline, const PreviewControls& controls,
                              float* const* outputs, std::uint32_t frames) noexcept
{
    const ProposalResult* r = take.result;
    const bool replaced = take.replaced;
    const std::size_t n = timeline.n;
    const double end = timeline.end;
    const double step = timeline.step;
    const double endSpan = timeline.endSpan;
    const double rate = controls.rate;
    const float jumpStep = static_cast<float>(1.0 / (kFadeSeconds * rate));
    const float fadeCoefficient = static_cast<float>(1.0 - std::exp(-1.0 / (kFadeSeconds * rate)));
    const float compareTarget = controls.compare ? 1.0f : 0.0f;
    const bool loop = controls.loop;
    const bool bypassTarget = controls.bypass;

    const PreviewTrack rendered(n > 0 ? &r->renderedAudio : nullptr);
    const PreviewTrack source(n > 0 ? r->sourceAudio.get() : nullptr);
    const float matchGain = n > 0 ? r->originalMatchGain : 1.0f;
    const float playbackGain = n > 0 ? r->playbackGain : 1.0f;
    const std::uint32_t channels = controls.channels;

    double pos = position;
    bool isPlaying = playing;
    float play = playFade;
    float compare = compareFade;
    float jump = jumpFade;
    bool pending = jumpPending;
    bool bypass = bypassed;
    bool reachedEnd = false;
    for (std::uint32_t f = 0; f < frames; ++f) {
        bool p = isPlaying;
        const bool wasHeard = play > kAudibleFade;  // the play ramp was up in the frame before
        if (r != nullptr && pos >= end) {
            if (loop) {
                pos = 0;  // the end weight brought the preview to silence; the dip brings it back
                jump = wasHeard ? 0.0f : 1.0f;
            } else {
                // The end of the proposal turns play off (the processor does
                // it after the call); nothing in this call turns it on again.
                isPlaying = false;
                p = false;
                reachedEnd = true;
            }
        }
        play += ((p ? 1.0f : 0.0f) - play) * fadeCoefficient;
        compare += (compareTarget - compare) * fadeCoefficient;
        if (n == 0) continue;

        float weight = endWeight(pos, end, endSpan);
        if (replaced || pending || bypass != bypassTarget) {
            if (wasHeard && jump * weight > 0.0f) jump = std::max(jump - jumpStep, 0.0f);
            // At silence the change happens, in the frame that reaches it. A
            // replaced result stays silent until the next call takes the
            // current one.
            if ((!wasHeard || jump * weight <= 0.0f) && !replaced) {
                if (pending) pos = jumpTarget;
                pending = false;
                bypass = bypassTarget;
                weight = endWeight(pos, end, endSpan);
                jump = wasHeard ? 0.0f : 1.0f;
            }
        } else {
            jump = std::min(jump + jumpStep, 1.0f);
        }
        if (play <= kAudibleFade) continue;

        const float heard = play * jump * weight;  // the preview's weight in this frame
        const std::size_t i0 = std::min(static_cast<std::size_t>(pos), n - 1);
        const float t = static_cast<float>(pos - static_cast<double>(i0));
        const std::size_t i1 = std::min(i0 + 1, n - 1);
        if (channels == 2) {
            for (std::uint32_t c = 0; c < 2; ++c) {
                const float v = bypass ? source.stereo(i0, i1, t, c)
                                       : (1.0f - compare) * rendered.stereo(i0, i1, t, c) +
                                             compare * source.stereo(i0, i1, t, c) * matchGain;
                outputs[c][f] = (1.0f - play) * outputs[c][f] + heard * v * playbackGain;
            }
        } else {
            const float v = bypass ? source.mono(i0, i1, t)
                                   : (1.0f - compare) * rendered.mono(i0, i1, t) +
                                         compare * source.mono(i0, i1, t) * matchGain;
            outputs[0][f] = (1.0f - play) * outputs[0][f] + heard * v * playbackGain;
        }
        pos = std::min(pos + step, end);  // also while fading out: the fade reads what it fades
    }
    position = pos;
    playing = isPlaying;
    playFade = play;
    compareFade = compare;
    jumpFade = jump;
    jumpPending = pending;
    bypassed = bypass;
    return reachedEnd;
}

PreviewRun PreviewPlayer::finish(const ProposalResult* r) noexcept
{
    PreviewRun run;
    const std::size_t n = r != nullptr ? r->renderedAudio.frameCount() : 0;
    run.heard = r != nullptr && playFade > kAudibleFade;
    if (run.heard) {
        run.sourceLufs = r->sourceStats.integratedLufs;
        run.outputLufs = r->outputStats.integratedLufs;
        run.sourcePeakDb = r->sourceStats.samplePeakDb;
        run.reductionDb = r->maxLimiterReductionDb;
    }
    run.positionPercent = n > 0 ? static_cast<float>(position * 100.0 / static_cast<double>(n)) : 0.0f;
    // While it is heard the result stays announced into the next call, so that
    // a replacement can still fade it out over its own samples.
    if (run.heard) {
        heldResult = r;
    } else {
        heldResult = nullptr;
        inUse.exchange(nullptr);
    }
    return run;
}

}  // namespace velmora
