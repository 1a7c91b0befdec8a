#include "dsp/master_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora {

namespace {

constexpr double kPi = 3.14159265358979323846;

double clampRate(double rate) noexcept
{
    if (std::isnan(rate)) return 48000.0;
    return std::max(std::min(rate, 192000.0), 16000.0);
}

Biquad designLowShelf(double fs, double frequency, double gainDb) noexcept
{
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w = 2.0 * kPi * frequency / fs;
    const double c = std::cos(w);
    const double s = std::sin(w);
    const double alpha = s / std::sqrt(2.0);
    const double k = 2.0 * std::sqrt(A) * alpha;
    const double a0 = (A + 1.0) + (A - 1.0) * c + k;
    Biquad b;
    b.b0 = A * ((A + 1.0) - (A - 1.0) * c + k) / a0;
    b.b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * c) / a0;
    b.b2 = A * ((A + 1.0) - (A - 1.0) * c - k) / a0;
    b.a1 = -2.0 * ((A - 1.0) + (A + 1.0) * c) / a0;
    b.a2 = ((A + 1.0) + (A - 1.0) * c - k) / a0;
    return b;
}

}  // namespace

void MasterChain::prepare(double rate) noexcept
{
    sampleRate = clampRate(rate);
    lookaheadSamples = static_cast<std::uint32_t>(std::lround(0.005 * sampleRate));
    coefficientCounter = 0;
    framePosition = 0;
    peakHead = 0;
    peakTail = 0;
    std::memset(wetDelay, 0, sizeof wetDelay);
    std::memset(dryDelay, 0, sizeof dryDelay);
    clipStage.reset();
    clipStage.buildKernel();
    (void)designLowShelf;
    updateCoefficients();
}

void MasterChain::updateCoefficients() noexcept {}

void MasterChain::process(const float* const*, float* const* outputs, std::uint32_t frames,
                          std::uint32_t inputChannels) noexcept
{
    for (std::uint32_t c = 0; c < inputChannels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) outputs[c][i] = 0.0f;
}

float MasterChain::meterValue(std::uint32_t) const noexcept { return 0.0f; }

}  // namespace velmora
