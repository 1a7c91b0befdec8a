#include "dsp/lookahead_limiter.h"

#include "dsp/chain_math.h"
#include "dsp/clip_stage.h"
#include "dsp/lookahead_limiter_avx2.h"
#include "dsp/lookahead_limiter_kernels.h"

#include <cmath>
#include <cstring>

namespace velmora {

namespace {

using namespace chain_steps;

constexpr std::uint32_t kSlotMask = LookaheadLimiter::kDelaySlots - 1;
static_assert((LookaheadLimiter::kDelaySlots & kSlotMask) == 0, "slot arithmetic relies on a power of two");

}  // namespace

void LookaheadLimiter::reset() noexcept
{
    peakHead = 0;
    peakTail = 0;
    std::memset(wetDelay, 0, sizeof wetDelay);
    std::memset(dryDelay, 0, sizeof dryDelay);
    limiterGain = 1.0f;
}

void LookaheadLimiter::estimatePeaks(ChainRun& run, float* peakAt) noexcept
{
    const std::uint32_t count = run.count;
    const std::uint64_t n = run.firstFrame;
    float (*const pairAt)[2] = run.pair();
    // The first three frames of the stream have no three frames before them:
    // their own magnitudes only.
    std::uint32_t first = 0;
    for (; first < count && n + first < 3; ++first)
        peakAt[first] = std::max(std::fabs(pairAt[first][0]), std::fabs(pairAt[first][1]));
    if (first == count) return;
    // The three frames before the run go in front of it, so that the kernel
    // finds every frame's predecessors in one array. (At the start of the
    // stream some are slots from before frame 0, which only the frames above
    // would read.)
    for (std::uint32_t back = 1; back <= 3; ++back)
        std::memcpy(pairAt[-static_cast<int>(back)], wetDelay[static_cast<std::uint32_t>(n - back) & kSlotMask],
                    sizeof pairAt[0]);
    const float (*const from)[2] = run.pairWithHistory + first;
#ifdef VELMORA_HAVE_AVX2_KERNELS
    if (run.wide) return limiter_avx2::catmullRomPeaks(from, peakAt + first, count - first);
#endif
    lanes::catmullRomPeaks<lanes::Lanes2>(from, peakAt + first, count - first);
}

// The sliding maximum over the look-ahead window. The queue holds the
// window's estimates that no later one reaches (positions rising, values
// falling), so the first of its entries still in the window is the largest
// queued one there. The run is shorter than the look-ahead, so none of its own
// estimates leaves the window within the run: a frame's maximum is the larger
// of that entry and the run's largest estimate so far. The queue itself is
// brought up to date once, after the run.
void LookaheadLimiter::limitTargets(const ChainRun& run, std::uint64_t Lk, const float* peakAt, float* runMaxAt,
                                    float* limitTargetAt) const noexcept
{
    const std::uint64_t n = run.firstFrame;
    std::uint64_t front = peakHead;
    const std::uint64_t tail = peakTail;
    float runMax = 0.0f;  // estimates are magnitudes, never below +0
    for (std::uint32_t f = 0; f < run.count; ++f) {
        runMax = std::max(runMax, peakAt[f]);
        runMaxAt[f] = runMax;
        // The window moves on by one frame: at most one entry leaves it.
        front += front != tail && peakPosition[front & kSlotMask] + Lk < n + f;
        const float queued = front != tail ? peakValue[front & kSlotMask] : 0.0f;
        const float M = std::max(queued, runMax);
        limitTargetAt[f] = std::min(run.ceiling[f] / std::max(M, 1e-12f), 1.0f);
    }
}

// The queue as pushing the run's estimates one by one leaves it (each push
// drops the entries at the back that it reaches, then the front entry that
// left the window goes). Its entries leave from the front for as long as each
// leaves the window before an estimate of the run reaches it; frame e is the
// one at which an entry leaves.
void LookaheadLimiter::advanceQueue(const ChainRun& run, std::uint64_t Lk, const float* peakAt,
                                    const float* runMaxAt) noexcept
{
    const std::uint32_t count = run.count;
    const std::uint64_t n = run.firstFrame;
    std::uint64_t head = peakHead;
    const std::uint64_t oldTail = peakTail;
    while (head != oldTail) {
        const std::uint64_t e = peakPosition[head & kSlotMask] + Lk + 1 - n;
        if (e >= count || !(runMaxAt[e] < peakValue[head & kSlotMask])) break;
        ++head;
    }
    // Those above the run's largest estimate stay (a leading part, as the
    // values fall), then the run's estimates that no later one reaches.
    std::uint64_t kept = head;
    const float runMax = runMaxAt[count - 1];
    while (kept != oldTail && peakValue[kept & kSlotMask] > runMax) ++kept;
    std::uint64_t tail = kept;
    std::uint32_t survivors[ChainRun::kMaxFrames];
    std::uint32_t survivorCount = 0;
    float later = -1.0f;
    for (std::uint32_t f = count; f-- > 0;) {
        survivors[survivorCount] = f;
        survivorCount += peakAt[f] > later;
        later = std::max(later, peakAt[f]);
    }
    while (survivorCount > 0) {
        const std::uint32_t f = survivors[--survivorCount];
        peakValue[tail & kSlotMask] = peakAt[f];
        peakPosition[tail & kSlotMask] = n + f;
        ++tail;
    }
    peakHead = head;
    peakTail = tail;
}

// What does not depend on the gain comes first, for the whole run: the delay
// lines (the run is shorter than the look-ahead, so no slot that this run
// reads is overwritten), each frame's peak estimate and release factor. Only
// the sliding maximum and the gain are left in the recursion.
void LookaheadLimiter::processRun(ChainRun& run, const ChainCall& call, std::uint32_t lookahead) noexcept
{
    const std::uint32_t count = run.count;
    const std::uint64_t n = run.firstFrame;
    const std::uint64_t Lk = lookahead;
    float (*const pairAt)[2] = run.pair();
    for (std::uint32_t f = 0; f < count; ++f) {
        const std::uint32_t slot = static_cast<std::uint32_t>(n + f) & kSlotMask;
        dryDelay[slot][0] = run.dry[f][0];
        dryDelay[slot][1] = run.dry[f][1];
        wetDelay[slot][0] = pairAt[f][0];
        wetDelay[slot][1] = pairAt[f][1];
    }
    float peakAt[ChainRun::kMaxFrames];         // peak estimate of each frame
    float releaseAt[ChainRun::kMaxFrames];      // release factor of each frame
    float runMaxAt[ChainRun::kMaxFrames];       // largest peak estimate of the run up to each frame
    float limitTargetAt[ChainRun::kMaxFrames];  // gain that brings each frame's window maximum to the ceiling
    estimatePeaks(run, peakAt);
    chain_math::limiterReleases(run.envelope, releaseAt, count, call.sampleRate, run.wide);
    limitTargets(run, Lk, peakAt, runMaxAt, limitTargetAt);

    float gain = limiterGain;
    float smallestGain = 1.0f;
    for (std::uint32_t f = 0; f < count; ++f) {
        // At a gain of exactly 1 the release step gives 1 again (r + (1 - r)
        // is exact for r near 1), so it is only taken below it.
        const float released = releaseAt[f] * gain + (1.0f - releaseAt[f]);
        gain = std::min(gain < 1.0f ? released : gain, limitTargetAt[f]);
        run.limiterGain[f] = gain;
        smallestGain = std::min(smallestGain, gain);
    }
    limiterGain = gain;
    advanceQueue(run, Lk, peakAt, runMaxAt);

    // The reduction in dB falls as the gain rises, and rounding keeps that
    // order, so the largest reduction is that of the smallest gain, and a gain
    // no smaller than one already converted changes nothing.
    if (smallestGain < 1.0f && !(smallestGain >= notedGain && blockLimiterReduction >= notedReductionDb)) {
        notedGain = smallestGain;
        notedReductionDb = static_cast<float>(
            -20.0 * std::log10(static_cast<double>(std::max(smallestGain, static_cast<float>(kLevelFloor)))));
        blockLimiterReduction = std::max(blockLimiterReduction, notedReductionDb);
    }

    // The delayed processed and dry frames of the run. Before the first Lk
    // (or Lk + 16) frames have passed, the slots read are ones that reset
    // cleared and nothing has written yet, so they read as the zeros the
    // output starts with.
    const auto readDelayed = [count](const float (*line)[2], std::uint64_t from, float (*to)[2]) {
        const std::uint32_t first = static_cast<std::uint32_t>(from) & kSlotMask;
        const std::uint32_t before = std::min(count, kDelaySlots - first);
        std::memcpy(to, line[first], before * sizeof line[0]);
        std::memcpy(to + before, line[0], (count - before) * sizeof line[0]);
    };
    readDelayed(wetDelay, n - Lk, run.delayedWet);
    readDelayed(dryDelay, n - Lk - ClipStage::kLatency, run.delayedDry);
}

}  // namespace velmora
