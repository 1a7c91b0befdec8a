#include "dsp/loudness_meter.h"

#include "dsp/loudness_meter_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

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
        if (magnitude >= lanes::kNearFullScale) ++nearFullScaleCount;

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

// Both channels share each instruction of the two-lane kernel.
void LoudnessMeter::push(const float* interleaved, std::uint64_t count, std::uint32_t channels) noexcept
{
    if (channels != 2 || count == 0) {
        for (std::uint64_t i = 0; i < count; ++i) push(interleaved[2 * i], interleaved[2 * i + 1], channels);
        return;
    }
    LoudnessMeter* const meters[1] = {this};
    const float* const frames[1] = {interleaved};
    lanes::pushStereoFrames<lanes::Lanes2>(meters, frames, count, [](LoudnessMeter& m) { m.closeSubBlock(); });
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
