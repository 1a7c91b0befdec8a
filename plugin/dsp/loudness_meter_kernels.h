#pragma once

// The block push of LoudnessMeter, written once over a lane type (lanes.h)
// and compiled in loudness_meter.cpp for two lanes (one meter) and in
// loudness_meter_avx2.cpp for four (two meters side by side). Each meter has
// two lanes, its left and its right channel; what a meter sums over both
// channels (the sum of squares, the sum of L x R, the sub-block's energy) is
// kept in V::Half, one lane per meter.
//
// Every sum takes its terms one at a time in the order of the frame-by-frame
// push (left, then right), so the state left behind is that push's bit for
// bit. Maxima and counts do not depend on order.
//
// Only the lane types' operations and plain arithmetic on the meter's fields
// here: nothing that could be emitted out of line (see lanes.h).

#include "dsp/lanes.h"
#include "dsp/loudness_meter.h"

#include <cstdint>
#include <limits>

namespace velmora::lanes {
inline namespace VELMORA_LANES_TARGET {

constexpr double kNearFullScale = 0.999;  // |x| from here up counts as near full scale
constexpr double kFlushBelow = 1e-25;     // filter states below this become 0, as in Biquad::process
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr unsigned char kSetBits[4] = {0, 1, 1, 2};  // set bits of a meter's two mask bits

// One value per lane: field(meter, channel) of each meter's left and right.
template <typename V, typename Field>
VELMORA_LANE_INLINE V perChannel(LoudnessMeter* const* meters, Field field) noexcept
{
    if constexpr (V::kLanes == 2)
        return V::of(field(*meters[0], 0), field(*meters[0], 1));
    else
        return V::of(field(*meters[0], 0), field(*meters[0], 1), field(*meters[1], 0), field(*meters[1], 1));
}

// One value per meter, in a half-width lane value.
template <typename H, typename Field>
VELMORA_LANE_INLINE H perMeter(LoudnessMeter* const* meters, Field field) noexcept
{
    if constexpr (H::kLanes == 1)
        return H::all(field(*meters[0]));
    else
        return H::of(field(*meters[0]), field(*meters[1]));
}

template <typename V, typename Field>
VELMORA_LANE_INLINE void storePerChannel(V v, LoudnessMeter* const* meters, Field field) noexcept
{
    double values[V::kLanes];
    v.store(values);
    for (int i = 0; i < V::kLanes; ++i) field(*meters[i / 2], i % 2) = values[i];
}

template <typename H, typename Field>
VELMORA_LANE_INLINE void storePerMeter(H h, LoudnessMeter* const* meters, Field field) noexcept
{
    double values[H::kLanes];
    h.store(values);
    for (int m = 0; m < H::kLanes; ++m) field(*meters[m]) = values[m];
}

// The meters' running state in lanes, loaded at the start of a block and
// stored at its end.
template <typename V>
struct MeterLanes {
    using Half = typename V::Half;
    static constexpr int kMeters = V::kLanes / 2;

    V shelfB0, shelfB1, shelfB2, shelfA1, shelfA2;  // K-weighting pre-filter coefficients
    V highB0, highB1, highB2, highA1, highA2;       // K-weighting high-pass coefficients
    V shelfS1, shelfS2, highS1, highS2;             // their states
    V bandC0, bandC1, bandC2;                       // one-pole coefficients, 150, 600, 4000 Hz
    V lp0, lp1, lp2;                                // one-pole states
    V bands01, bands23;                             // per meter: band sums 0 and 1, then 2 and 3
    V dc;                                           // sum of the samples
    V squaresLLRR;                                  // per meter: sum of L^2, sum of R^2
    V peaks;                                        // largest |sample| per lane
    Half squares;                                   // per meter: sum of x^2 over both channels
    Half products;                                  // per meter: sum of L x R
    Half blockSum;                                  // per meter: K-weighted energy of the current sub-block
    std::uint64_t framesToClose[kMeters];           // frames until each meter's sub-block is complete (1 or more)
    std::uint64_t nearFull[kMeters];                // samples with |x| >= kNearFullScale

    // Calls visit(member, field) for each per-channel value that is both loaded and stored.
    template <typename Visit>
    VELMORA_LANE_INLINE void eachChannelState(Visit visit) noexcept
    {
        using M = LoudnessMeter;
        visit(shelfS1, [](M& m, int c) -> double& { return m.weighting[c].preFilter.s1; });
        visit(shelfS2, [](M& m, int c) -> double& { return m.weighting[c].preFilter.s2; });
        visit(highS1, [](M& m, int c) -> double& { return m.weighting[c].highPass.s1; });
        visit(highS2, [](M& m, int c) -> double& { return m.weighting[c].highPass.s2; });
        visit(lp0, [](M& m, int c) -> double& { return m.bandState[c][0]; });
        visit(lp1, [](M& m, int c) -> double& { return m.bandState[c][1]; });
        visit(lp2, [](M& m, int c) -> double& { return m.bandState[c][2]; });
        visit(bands01, [](M& m, int c) -> double& { return m.bandSum[c]; });
        visit(bands23, [](M& m, int c) -> double& { return m.bandSum[2 + c]; });
        visit(dc, [](M& m, int c) -> double& { return m.dcSum[c]; });
        visit(squaresLLRR, [](M& m, int c) -> double& { return c == 0 ? m.sumLL : m.sumRR; });
    }

    // Calls visit(member, field) for each per-meter value that is both loaded and stored.
    template <typename Visit>
    VELMORA_LANE_INLINE void eachMeterState(Visit visit) noexcept
    {
        using M = LoudnessMeter;
        visit(squares, [](M& m) -> double& { return m.sumSquares; });
        visit(products, [](M& m) -> double& { return m.sumLR; });
        visit(blockSum, [](M& m) -> double& { return m.subBlockSum; });
    }

    VELMORA_LANE_INLINE void load(LoudnessMeter* const* meters) noexcept
    {
        using M = LoudnessMeter;
        const auto lanesOf = [meters](auto field) { return perChannel<V>(meters, field); };
        shelfB0 = lanesOf([](M& m, int c) { return m.weighting[c].preFilter.b0; });
        shelfB1 = lanesOf([](M& m, int c) { return m.weighting[c].preFilter.b1; });
        shelfB2 = lanesOf([](M& m, int c) { return m.weighting[c].preFilter.b2; });
        shelfA1 = lanesOf([](M& m, int c) { return m.weighting[c].preFilter.a1; });
        shelfA2 = lanesOf([](M& m, int c) { return m.weighting[c].preFilter.a2; });
        highB0 = lanesOf([](M& m, int c) { return m.weighting[c].highPass.b0; });
        highB1 = lanesOf([](M& m, int c) { return m.weighting[c].highPass.b1; });
        highB2 = lanesOf([](M& m, int c) { return m.weighting[c].highPass.b2; });
        highA1 = lanesOf([](M& m, int c) { return m.weighting[c].highPass.a1; });
        highA2 = lanesOf([](M& m, int c) { return m.weighting[c].highPass.a2; });
        bandC0 = lanesOf([](M& m, int) { return m.bandCoefficient[0]; });
        bandC1 = lanesOf([](M& m, int) { return m.bandCoefficient[1]; });
        bandC2 = lanesOf([](M& m, int) { return m.bandCoefficient[2]; });
        peaks = lanesOf([](M& m, int) { return m.peak; });
        eachChannelState([meters](V& v, auto field) { v = perChannel<V>(meters, field); });
        eachMeterState([meters](Half& h, auto field) { h = perMeter<Half>(meters, field); });
        for (int m = 0; m < kMeters; ++m) {
            meters[m]->channelCount = 2;
            framesToClose[m] = framesLeft(*meters[m]);
            nearFull[m] = meters[m]->nearFullScaleCount;
        }
    }

    // One frame of each meter (frames[m] points at meter m's left and right).
    VELMORA_LANE_INLINE void step(const float* const* frames) noexcept
    {
        // A sample that is not finite (|x| not below infinity, NaN included) becomes 0.
        const V raw = V::fromFloatPairs(frames);
        const V x = bitAnd(lessThan(abs(raw), V::all(kInfinity)), raw);
        const auto flush = [](V v) { return clearWhere(lessThan(abs(v), V::all(kFlushBelow)), v); };

        dc = dc + x;
        const V magnitude = abs(x);
        const int loud = maskBits(atLeast(magnitude, V::all(kNearFullScale)));
        for (int m = 0; m < kMeters; ++m) {
            // maskBits has one bit per lane: the last meter's pair needs no mask.
            const int pair = loud >> (2 * m);
            nearFull[m] += kSetBits[m + 1 < kMeters ? pair & 3 : pair];
        }

        const V y = shelfB0 * x + shelfS1;
        shelfS1 = flush(shelfB1 * x - shelfA1 * y + shelfS2);
        shelfS2 = flush(shelfB2 * x - shelfA2 * y);
        const V u = highB0 * y + highS1;
        highS1 = flush(highB1 * y - highA1 * u + highS2);
        highS2 = flush(highB2 * y - highA2 * u);

        peaks = max(peaks, magnitude);
        const V xx = x * x;
        squares = squares + evenLanes(xx) + oddLanes(xx);
        const V uu = u * u;
        blockSum = blockSum + (evenLanes(uu) + oddLanes(uu));  // the frame's energy, left + right

        lp0 = lp0 + (x - lp0) * bandC0;
        lp1 = lp1 + (x - lp1) * bandC1;
        lp2 = lp2 + (x - lp2) * bandC2;
        const V band1 = lp1 - lp0;
        const V band2 = lp2 - lp1;
        const V band3 = x - lp2;
        const V q0 = lp0 * lp0, q1 = band1 * band1, q2 = band2 * band2, q3 = band3 * band3;
        // Per band, the left square and then the right one.
        bands01 = bands01 + pairLow(q0, q1) + pairHigh(q0, q1);
        bands23 = bands23 + pairLow(q2, q3) + pairHigh(q2, q3);

        products = products + evenLanes(x) * oddLanes(x);
        squaresLLRR = squaresLLRR + xx;
    }

    // Frames until the meter's sub-block is complete: the next, should its
    // fill have reached the length (frame-by-frame push closes it there too).
    static VELMORA_LANE_INLINE std::uint64_t framesLeft(const LoudnessMeter& meter) noexcept
    {
        return meter.subBlockFill < meter.subBlockLength ? meter.subBlockLength - meter.subBlockFill : 1;
    }

    // Frames that can be stepped before the first meter's sub-block is complete, at most count.
    VELMORA_LANE_INLINE std::uint64_t framesBeforeClose(std::uint64_t count) const noexcept
    {
        for (int m = 0; m < kMeters; ++m) count = framesToClose[m] < count ? framesToClose[m] : count;
        return count;
    }

    // Counts the frames stepped; closes the sub-block of each meter they fill.
    template <typename CloseSubBlock>
    VELMORA_LANE_INLINE void stepped(std::uint64_t frames, LoudnessMeter* const* meters,
                                     CloseSubBlock closeSubBlock) noexcept
    {
        double sums[kMeters];
        blockSum.store(sums);
        for (int m = 0; m < kMeters; ++m) {
            framesToClose[m] -= frames;
            if (framesToClose[m] != 0) continue;
            meters[m]->subBlockSum = sums[m];
            closeSubBlock(*meters[m]);
            sums[m] = meters[m]->subBlockSum;
            framesToClose[m] = framesLeft(*meters[m]);
        }
        blockSum = Half::load(sums);
    }

    VELMORA_LANE_INLINE void store(LoudnessMeter* const* meters, std::uint64_t frames) noexcept
    {
        eachChannelState([meters](V v, auto field) { storePerChannel(v, meters, field); });
        eachMeterState([meters](Half h, auto field) { storePerMeter(h, meters, field); });
        double peak[V::kLanes];
        peaks.store(peak);
        for (int m = 0; m < kMeters; ++m) {
            // max is exact and the samples are finite, so the lanes' order does not matter.
            const double left = peak[2 * m], right = peak[2 * m + 1];
            meters[m]->peak = left < right ? right : left;
            meters[m]->subBlockFill = meters[m]->subBlockLength - framesToClose[m];
            meters[m]->nearFullScaleCount = nearFull[m];
            meters[m]->frameCount += frames;
        }
    }
};

// Feeds count frames of interleaved stereo to each of V::kLanes / 2 meters,
// frames[m] to meters[m], exactly as LoudnessMeter::push(frames[m], count, 2)
// would. closeSubBlock(meter) runs the meter's closeSubBlock, which only the
// meter's own members may call.
template <typename V, typename CloseSubBlock>
void pushStereoFrames(LoudnessMeter* const* meters, const float* const* frames, std::uint64_t count,
                      CloseSubBlock closeSubBlock) noexcept
{
    constexpr int kMeters = MeterLanes<V>::kMeters;
    MeterLanes<V> state;
    state.load(meters);
    // In runs that end where a sub-block is complete, so that the frame loop
    // itself holds no call.
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t run = state.framesBeforeClose(count - done);
        const float* at[kMeters];
        for (int m = 0; m < kMeters; ++m) at[m] = frames[m] + 2 * done;
        for (std::uint64_t i = 0; i < run; ++i) {
            state.step(at);
            for (int m = 0; m < kMeters; ++m) at[m] += 2;
        }
        done += run;
        state.stepped(run, meters, closeSubBlock);
    }
    state.store(meters, count);
}

}  // namespace VELMORA_LANES_TARGET
}  // namespace velmora::lanes
