#include "dsp/loudness_meter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_METER_SSE2 1
#endif

namespace velmora {

namespace {

constexpr double kMinRate = 16000.0;
constexpr double kMaxRate = 192000.0;

// BS.1770 pre-filter (high shelf) and RLB high-pass, re-derived for any rate
// through the bilinear transform with pre-warping; at 48 kHz this reproduces
// the coefficient table that the recommendation publishes.
constexpr double kShelfPiF0 = 5284.078578647628;    // pi x 1681.974450955533 Hz
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfVh = 1.5848647011308556;
constexpr double kShelfVb = 1.2587209302325617;
constexpr double kHighPassPiF0 = 119.8061151453059;  // pi x 38.13547087602444 Hz
constexpr double kHighPassQ = 0.5003270373238773;

constexpr double kBandTwoPiF[3] = {942.4777960769379, 3769.9111843077517, 25132.741228718343};  // 2 pi x 150, 600, 4000 Hz

constexpr double kPeakFloor = 3.16228e-5;  // about -90 dBFS
constexpr double kNearFullScale = 0.999;

Biquad designShelf(double fs) noexcept
{
    const double k = std::tan(kShelfPiF0 / fs);
    const double a0 = 1.0 + k / kShelfQ + k * k;
    Biquad b;
    b.b0 = (kShelfVh + kShelfVb * k / kShelfQ + k * k) / a0;
    b.b1 = 2.0 * (k * k - kShelfVh) / a0;
    b.b2 = (kShelfVh - kShelfVb * k / kShelfQ + k * k) / a0;
    b.a1 = 2.0 * (k * k - 1.0) / a0;
    b.a2 = (1.0 - k / kShelfQ + k * k) / a0;
    return b;
}

Biquad designHighPass(double fs) noexcept
{
    const double k = std::tan(kHighPassPiF0 / fs);
    const double a0 = 1.0 + k / kHighPassQ + k * k;
    Biquad b;
    b.b0 = 1.0;  // the numerator is left undivided, as in the published table
    b.b1 = -2.0;
    b.b2 = 1.0;
    b.a1 = 2.0 * (k * k - 1.0) / a0;
    b.a2 = (1.0 - k / kHighPassQ + k * k) / a0;
    return b;
}

double clampRate(double rate) noexcept
{
    if (std::isnan(rate)) return 48000.0;
    return std::clamp(rate, kMinRate, kMaxRate);  // also catches +-inf
}

// The histogram versions of all meters come from one count (meters on
// several threads take from it, a few times a second each).
std::atomic<std::uint64_t> lastHistogramVersion{0};

std::uint64_t newHistogramVersion() noexcept
{
    return lastHistogramVersion.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

LoudnessMeter::LoudnessMeter() noexcept
{
    clearMeasurement();
    sampleRate = 48000.0;
    subBlockLength = 4800;
    for (double& c : bandCoefficient) c = 0.0;
    for (KWeighting& w : weighting) {
        w.preFilter = Biquad{};
        w.highPass = Biquad{};
    }
}

void LoudnessMeter::clearMeasurement() noexcept
{
    for (double& e : subBlockEnergy) e = 0.0;
    subBlockSum = 0.0;
    subBlockFill = 0;
    subBlocksDone = 0;
    ringIndex = 0;
    std::memset(histogramEnergy, 0, sizeof histogramEnergy);
    std::memset(histogramCount, 0, sizeof histogramCount);
    histogramVersion = newHistogramVersion();
    sumSquares = 0.0;
    peak = 0.0;
    dcSum[0] = dcSum[1] = 0.0;
    for (double& s : bandSum) s = 0.0;
    for (auto& channel : bandState)
        for (double& s : channel) s = 0.0;
    sumLR = sumLL = sumRR = 0.0;
    frameCount = 0;
    nearFullScaleCount = 0;
    channelCount = 2;
}

void LoudnessMeter::reset(double rate) noexcept
{
    sampleRate = clampRate(rate);
    subBlockLength = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(0.1 * sampleRate)));

    const Biquad shelf = designShelf(sampleRate);
    const Biquad highPassSection = designHighPass(sampleRate);
    for (KWeighting& w : weighting) {
        w.preFilter = shelf;
        w.highPass = highPassSection;
    }
    for (int i = 0; i < 3; ++i)
        bandCoefficient[i] = 1.0 - std::exp(-kBandTwoPiF[i] / sampleRate);

    clearMeasurement();
}

void LoudnessMeter::push(float left, float right, std::uint32_t count) noexcept
{
    // The caller passes 1 or 2; anything else is narrowed rather than trusted.
    channelCount = std::clamp<std::uint32_t>(count, 1, 2);

    if (!std::isfinite(left)) left = 0.0f;
    if (!std::isfinite(right)) right = 0.0f;
    const double samples[2] = {left, right};

    double energy = 0.0;
    for (std::uint32_t c = 0; c < channelCount; ++c) {
        const double x = samples[c];
        dcSum[c] += x;
        const double magnitude = std::fabs(x);
        if (magnitude >= kNearFullScale) ++nearFullScaleCount;

        const double u = weighting[c].highPass.process(weighting[c].preFilter.process(x));

        peak = std::max(peak, magnitude);
        sumSquares += x * x;
        energy += u * u;

        double* lp = bandState[c];
        lp[0] += (x - lp[0]) * bandCoefficient[0];
        lp[1] += (x - lp[1]) * bandCoefficient[1];
        lp[2] += (x - lp[2]) * bandCoefficient[2];
        const double band1 = lp[1] - lp[0];
        const double band2 = lp[2] - lp[1];
        const double band3 = x - lp[2];
        bandSum[0] += lp[0] * lp[0];
        bandSum[1] += band1 * band1;
        bandSum[2] += band2 * band2;
        bandSum[3] += band3 * band3;
    }

    sumLR += samples[0] * samples[1];
    sumLL += samples[0] * samples[0];
    sumRR += samples[1] * samples[1];
    ++frameCount;

    subBlockSum += energy;
    if (++subBlockFill >= subBlockLength) closeSubBlock();
}

// Both channels share each instruction of the filters; every sum still takes
// its terms one at a time in push's order (left, then right), so the state
// that results is push's bit for bit. Maxima and counts do not depend on order.
void LoudnessMeter::push(const float* interleaved, std::uint64_t count, std::uint32_t channels) noexcept
{
#ifdef VELMORA_METER_SSE2
    if (channels != 2 || count == 0) {
#endif
        for (std::uint64_t i = 0; i < count; ++i) push(interleaved[2 * i], interleaved[2 * i + 1], channels);
        return;
#ifdef VELMORA_METER_SSE2
    }
    channelCount = 2;
    const auto lanes = [](double left, double right) { return _mm_set_pd(right, left); };
    const Biquad& shelfL = weighting[0].preFilter;
    const Biquad& shelfR = weighting[1].preFilter;
    const Biquad& highL = weighting[0].highPass;
    const Biquad& highR = weighting[1].highPass;
    const __m128d sb0 = lanes(shelfL.b0, shelfR.b0), sb1 = lanes(shelfL.b1, shelfR.b1), sb2 = lanes(shelfL.b2, shelfR.b2);
    const __m128d sa1 = lanes(shelfL.a1, shelfR.a1), sa2 = lanes(shelfL.a2, shelfR.a2);
    const __m128d hb0 = lanes(highL.b0, highR.b0), hb1 = lanes(highL.b1, highR.b1), hb2 = lanes(highL.b2, highR.b2);
    const __m128d ha1 = lanes(highL.a1, highR.a1), ha2 = lanes(highL.a2, highR.a2);
    __m128d ss1 = lanes(shelfL.s1, shelfR.s1), ss2 = lanes(shelfL.s2, shelfR.s2);
    __m128d hs1 = lanes(highL.s1, highR.s1), hs2 = lanes(highL.s2, highR.s2);
    const __m128d c0 = _mm_set1_pd(bandCoefficient[0]), c1 = _mm_set1_pd(bandCoefficient[1]),
                  c2 = _mm_set1_pd(bandCoefficient[2]);
    __m128d lp0 = lanes(bandState[0][0], bandState[1][0]);
    __m128d lp1 = lanes(bandState[0][1], bandState[1][1]);
    __m128d lp2 = lanes(bandState[0][2], bandState[1][2]);
    __m128d bands01 = _mm_set_pd(bandSum[1], bandSum[0]);
    __m128d bands23 = _mm_set_pd(bandSum[3], bandSum[2]);
    __m128d dc = lanes(dcSum[0], dcSum[1]);
    __m128d squaresLLRR = lanes(sumLL, sumRR);
    __m128d peaks = _mm_set1_pd(peak);
    double squares = sumSquares, products = sumLR, blockSum = subBlockSum;
    std::uint64_t fill = subBlockFill, nearFull = nearFullScaleCount;
    const std::uint64_t length = subBlockLength;

    const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
    const __m128 absMaskF = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128d absMask = _mm_castsi128_pd(_mm_set_epi32(0x7fffffff, -1, 0x7fffffff, -1));
    const __m128d flushBelow = _mm_set1_pd(1e-25);
    const __m128d nearFullScale = _mm_set1_pd(kNearFullScale);
    const auto flush = [&](__m128d v) { return _mm_andnot_pd(_mm_cmplt_pd(_mm_and_pd(v, absMask), flushBelow), v); };

    for (std::uint64_t i = 0; i < count; ++i) {
        // A sample that is not finite (|x| not below infinity, NaN included) becomes 0.
        const __m128 raw = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(interleaved + 2 * i)));
        const __m128 finite = _mm_cmplt_ps(_mm_and_ps(raw, absMaskF), infinity);
        const __m128d x = _mm_cvtps_pd(_mm_and_ps(raw, finite));

        dc = _mm_add_pd(dc, x);
        const __m128d magnitude = _mm_and_pd(x, absMask);
        switch (_mm_movemask_pd(_mm_cmpge_pd(magnitude, nearFullScale))) {
        case 0: break;
        case 3: nearFull += 2; break;
        default: nearFull += 1; break;
        }

        const __m128d y = _mm_add_pd(_mm_mul_pd(sb0, x), ss1);
        ss1 = flush(_mm_add_pd(_mm_sub_pd(_mm_mul_pd(sb1, x), _mm_mul_pd(sa1, y)), ss2));
        ss2 = flush(_mm_sub_pd(_mm_mul_pd(sb2, x), _mm_mul_pd(sa2, y)));
        const __m128d u = _mm_add_pd(_mm_mul_pd(hb0, y), hs1);
        hs1 = flush(_mm_add_pd(_mm_sub_pd(_mm_mul_pd(hb1, y), _mm_mul_pd(ha1, u)), hs2));
        hs2 = flush(_mm_sub_pd(_mm_mul_pd(hb2, y), _mm_mul_pd(ha2, u)));

        peaks = _mm_max_pd(peaks, magnitude);
        const __m128d xx = _mm_mul_pd(x, x);
        squares = (squares + _mm_cvtsd_f64(xx)) + _mm_cvtsd_f64(_mm_unpackhi_pd(xx, xx));
        const __m128d uu = _mm_mul_pd(u, u);
        const double energy = _mm_cvtsd_f64(uu) + _mm_cvtsd_f64(_mm_unpackhi_pd(uu, uu));

        lp0 = _mm_add_pd(lp0, _mm_mul_pd(_mm_sub_pd(x, lp0), c0));
        lp1 = _mm_add_pd(lp1, _mm_mul_pd(_mm_sub_pd(x, lp1), c1));
        lp2 = _mm_add_pd(lp2, _mm_mul_pd(_mm_sub_pd(x, lp2), c2));
        const __m128d band1 = _mm_sub_pd(lp1, lp0);
        const __m128d band2 = _mm_sub_pd(lp2, lp1);
        const __m128d band3 = _mm_sub_pd(x, lp2);
        const __m128d q0 = _mm_mul_pd(lp0, lp0), q1 = _mm_mul_pd(band1, band1);
        const __m128d q2 = _mm_mul_pd(band2, band2), q3 = _mm_mul_pd(band3, band3);
        // Per band, the left square and then the right one.
        bands01 = _mm_add_pd(_mm_add_pd(bands01, _mm_unpacklo_pd(q0, q1)), _mm_unpackhi_pd(q0, q1));
        bands23 = _mm_add_pd(_mm_add_pd(bands23, _mm_unpacklo_pd(q2, q3)), _mm_unpackhi_pd(q2, q3));

        products += _mm_cvtsd_f64(x) * _mm_cvtsd_f64(_mm_unpackhi_pd(x, x));
        squaresLLRR = _mm_add_pd(squaresLLRR, xx);

        blockSum += energy;
        if (++fill >= length) {
            subBlockSum = blockSum;
            closeSubBlock();
            blockSum = subBlockSum;
            fill = subBlockFill;
        }
    }

    _mm_storel_pd(&weighting[0].preFilter.s1, ss1);
    _mm_storeh_pd(&weighting[1].preFilter.s1, ss1);
    _mm_storel_pd(&weighting[0].preFilter.s2, ss2);
    _mm_storeh_pd(&weighting[1].preFilter.s2, ss2);
    _mm_storel_pd(&weighting[0].highPass.s1, hs1);
    _mm_storeh_pd(&weighting[1].highPass.s1, hs1);
    _mm_storel_pd(&weighting[0].highPass.s2, hs2);
    _mm_storeh_pd(&weighting[1].highPass.s2, hs2);
    _mm_storel_pd(&bandState[0][0], lp0);
    _mm_storeh_pd(&bandState[1][0], lp0);
    _mm_storel_pd(&bandState[0][1], lp1);
    _mm_storeh_pd(&bandState[1][1], lp1);
    _mm_storel_pd(&bandState[0][2], lp2);
    _mm_storeh_pd(&bandState[1][2], lp2);
    _mm_storeu_pd(&bandSum[0], bands01);
    _mm_storeu_pd(&bandSum[2], bands23);
    _mm_storel_pd(&dcSum[0], dc);
    _mm_storeh_pd(&dcSum[1], dc);
    _mm_storel_pd(&sumLL, squaresLLRR);
    _mm_storeh_pd(&sumRR, squaresLLRR);
    peak = std::max(_mm_cvtsd_f64(peaks), _mm_cvtsd_f64(_mm_unpackhi_pd(peaks, peaks)));
    sumSquares = squares;
    sumLR = products;
    subBlockSum = blockSum;
    subBlockFill = fill;
    nearFullScaleCount = nearFull;
    frameCount += count;
#endif
}

void LoudnessMeter::pushBoth(LoudnessMeter& first, const float* firstFrames, LoudnessMeter& second,
                             const float* secondFrames, std::uint64_t count, bool wide) noexcept
{
#ifdef VELMORA_HAVE_AVX2_KERNELS
    if (wide) {
        pushBothWide(first, firstFrames, second, secondFrames, count);
        return;
    }
#else
    (void)wide;
#endif
    first.push(firstFrames, count, 2);
    second.push(secondFrames, count, 2);
}

void LoudnessMeter::closeSubBlock() noexcept
{
    subBlockEnergy[ringIndex] = subBlockSum / static_cast<double>(subBlockLength);
    ringIndex = (ringIndex + 1) % 4;
    subBlockSum = 0.0;
    subBlockFill = 0;
    ++subBlocksDone;
    if (subBlocksDone < 4) return;

    const double m = (subBlockEnergy[0] + subBlockEnergy[1] + subBlockEnergy[2] + subBlockEnergy[3]) / 4.0;
    const int bin = histogramBin(10.0 * std::log10(std::max(m, 1e-20)) - 0.691);
    if (bin < 0) return;
    histogramEnergy[bin] += m;
    histogramCount[bin] += 1;
    histogramVersion = newHistogramVersion();
}

int LoudnessMeter::histogramBin(double loudness) noexcept
{
    if (!(loudness >= -70.0)) return -1;  // absolute gate
    const double position = std::trunc((loudness + 90.0) * 10.0);
    return static_cast<int>(std::min(position, static_cast<double>(kHistogramBins - 1)));
}

float LoudnessMeter::integratedLufs() const noexcept
{
    // An empty bin holds an energy of exactly 0, and adding 0 to a sum of
    // energies (never negative) leaves it as it was: skipping the empty bins
    // gives the same sums, without a chain of a thousand additions. Groups of
    // eight empty bins are passed over at once, and the bins in use are noted
    // for the gated sums, which take them in the same order.
    double totalEnergy = 0.0;
    std::uint64_t totalCount = 0;
    std::int16_t used[kHistogramBins];  // bins are 0..1000
    int usedCount = 0;
    for (int group = 0; group < kHistogramBins; group += 8) {
        const int end = std::min(group + 8, kHistogramBins);
        std::uint64_t any = 0;
        for (int j = group; j < end; ++j) any |= histogramCount[j];
        if (any == 0) continue;
        for (int j = group; j < end; ++j) {
            if (histogramCount[j] == 0) continue;
            used[usedCount++] = static_cast<std::int16_t>(j);
            totalEnergy += histogramEnergy[j];
            totalCount += histogramCount[j];
        }
    }
    if (totalCount > 0) {
        const double gate = 10.0 * std::log10(totalEnergy / static_cast<double>(totalCount)) - 0.691 - 10.0;
        double gatedEnergy = 0.0;
        std::uint64_t gatedCount = 0;
        for (int u = 0; u < usedCount; ++u) {
            const int j = used[u];
            // Whole bins only, judged by their lower edge. The top bin is open
            // upwards: judged by its edge, a programme above +20 LUFS would gate
            // out every block and read -90, so it is judged by the mean loudness
            // of its own blocks instead.
            double edge = -90.0 + 0.1 * j;
            if (j == kHistogramBins - 1)
                edge = 10.0 * std::log10(histogramEnergy[j] / static_cast<double>(histogramCount[j])) - 0.691;
            if (edge >= gate) {
                gatedEnergy += histogramEnergy[j];
                gatedCount += histogramCount[j];
            }
        }
        if (gatedCount > 0)
            return static_cast<float>(
                10.0 * std::log10(std::max(gatedEnergy / static_cast<double>(gatedCount), 1e-20)) - 0.691);
    }
    return -90.0f;
}

LoudnessStats LoudnessMeter::measure() const noexcept
{
    LoudnessStats stats;
    stats.integratedLufs = integratedLufs();

    const float peakF = std::max(static_cast<float>(peak), static_cast<float>(kPeakFloor));
    stats.samplePeakDb = 20.0f * std::log10(peakF);

    const double samplesFed = static_cast<double>(std::max<std::uint64_t>(channelCount * frameCount, 1));
    const float rms = static_cast<float>(std::sqrt(sumSquares / samplesFed));
    stats.crestDb = stats.samplePeakDb - 20.0f * std::log10(std::max(rms, static_cast<float>(kPeakFloor)));

    for (int i = 0; i < 4; ++i) stats.bandEnergy[i] = bandSum[i] / samplesFed;
    const double frames = static_cast<double>(std::max<std::uint64_t>(frameCount, 1));
    stats.dcOffset[0] = dcSum[0] / frames;
    stats.dcOffset[1] = dcSum[1] / frames;
    stats.stereoCorrelation = sumLR / std::sqrt(std::max(sumLL * sumRR, 1e-30));
    stats.frameCount = frameCount;
    stats.nearFullScaleCount = nearFullScaleCount;
    return stats;
}

}  // namespace velmora
