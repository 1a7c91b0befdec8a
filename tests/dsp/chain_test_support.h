#pragma once

// Helpers shared by the mastering-chain tests: signals, a chain owner that
// keeps the per-call contract, and a sine-amplitude fit.

#include "dsp/master_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace velmora::testing {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSupportedRates[] = {16000.0, 44100.0, 48000.0, 96000.0, 192000.0};

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;

    Stereo() = default;
    explicit Stereo(std::size_t frames) : left(frames, 0.0f), right(frames, 0.0f) {}
    std::size_t frames() const { return left.size(); }
    void append(const Stereo& other)
    {
        left.insert(left.end(), other.left.begin(), other.left.end());
        right.insert(right.end(), other.right.begin(), other.right.end());
    }
};

using Settings = std::vector<std::pair<ParameterIndex, float>>;

// Every stage that reacts to the level (glue, low and harsh control, clipper,
// saturation, bass mono) switched off: the chain is then its EQ, its width,
// its filters and a limiter that idles below the ceiling.
inline Settings neutralSettings()
{
    return {{kGlue, 0.0f},     {kLowControl, 0.0f}, {kHarshControl, 0.0f}, {kPunch, 0.0f},
            {kMaximize, 0.0f}, {kCharacter, 0.0f},  {kBassMono, 0.0f}};
}

inline std::unique_ptr<MasterChain> preparedChain(double rate, const Settings& settings = {})
{
    auto chain = std::make_unique<MasterChain>();  // about 150 kB: keep it off the test's stack
    chain->prepare(rate);
    for (const auto& [index, value] : settings) chain->controls[index] = value;
    return chain;
}

inline void apply(MasterChain& chain, const Settings& settings)
{
    for (const auto& [index, value] : settings) chain.controls[index] = value;
}

// Starts the chain as if its controls had long since glided to their values,
// so that a stage can be measured without the glides from the defaults.
inline void settle(MasterChain& chain)
{
    for (std::uint32_t i = 0; i < MasterChain::kControlCount; ++i) chain.smoothed[i] = chain.controls[i];
    chain.updateCoefficients();
}

// Runs a whole signal through the chain in blocks, as an owner does: the
// per-call maxima are cleared before each call. afterBlock (optional) sees the
// chain and the output range of every block.
template <typename AfterBlock>
Stereo run(MasterChain& chain, const Stereo& input, std::uint32_t block, AfterBlock afterBlock)
{
    Stereo output(input.frames());
    for (std::size_t start = 0; start < input.frames(); start += block) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(block, input.frames() - start));
        chain.blockInputPeak = 0.0f;
        chain.blockOutputPeak = 0.0f;
        chain.blockLimiterReduction = 0.0f;
        chain.clipStage.blockClipReduction = 0.0f;
        const float* inputs[2] = {input.left.data() + start, input.right.data() + start};
        float* outputs[2] = {output.left.data() + start, output.right.data() + start};
        chain.process(inputs, outputs, count, 2);
        afterBlock(chain, start, count);
    }
    return output;
}

inline Stereo run(MasterChain& chain, const Stereo& input, std::uint32_t block = 512)
{
    return run(chain, input, block, [](const MasterChain&, std::size_t, std::uint32_t) {});
}

inline Stereo silence(double rate, double seconds) { return Stereo(static_cast<std::size_t>(rate * seconds)); }

inline Stereo sine(double rate, double seconds, double frequency, double amplitudeLeft, double amplitudeRight)
{
    Stereo s(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < s.frames(); ++i) {
        const double x = std::sin(2.0 * kPi * frequency * static_cast<double>(i) / rate);
        s.left[i] = static_cast<float>(amplitudeLeft * x);
        s.right[i] = static_cast<float>(amplitudeRight * x);
    }
    return s;
}

// Amplitude of the component at `frequency` in samples [from, from + count),
// by projection on sine and cosine.
inline double amplitudeAt(const std::vector<float>& x, double rate, double frequency, std::size_t from, std::size_t count)
{
    double a = 0.0, b = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double phase = 2.0 * kPi * frequency * static_cast<double>(from + i) / rate;
        a += x[from + i] * std::sin(phase);
        b += x[from + i] * std::cos(phase);
    }
    return 2.0 * std::sqrt(a * a + b * b) / static_cast<double>(count);
}

// Frames of whole periods of `frequency` that fit in `seconds`.
inline std::size_t wholePeriods(double rate, double frequency, double seconds)
{
    const double period = rate / frequency;
    return static_cast<std::size_t>(std::floor(seconds * rate / period) * period);
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

inline std::uint32_t latencyOf(const MasterChain& chain) { return chain.lookaheadSamples + MasterChain::kClipStageLatency; }

}  // namespace velmora::testing
