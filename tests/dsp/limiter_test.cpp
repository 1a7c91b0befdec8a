// The look-ahead limiter inside MasterChain::process, observed through the
// chain with every level-dependent stage before it switched off.

#include "chain_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace velmora;
using namespace velmora::testing;

// The clipped signal steps from 0 to a constant 1.0 with the ceiling at
// -1.3 dBFS. The clip stage's filters and the Catmull-Rom estimate overshoot
// on the step, so the gain first falls below ceiling / 1.0 and reaches it only
// after a release of several hundred frames once the overshoot has left the
// window (not at once).
TEST(Limiter, HoldsAStepUnderTheCeilingAndReleasesToItsLevel)
{
    const double rate = 48000.0;
    auto chain = preparedChain(rate, neutralSettings());
    settle(*chain);
    Stereo input = silence(rate, 0.2);
    const std::size_t step = input.frames();
    Stereo constant(static_cast<std::size_t>(0.3 * rate));
    constant.left.assign(constant.frames(), 1.0f);
    constant.right = constant.left;
    input.append(constant);

    const float ceiling = static_cast<float>(std::pow(10.0, -1.3 / 20.0));
    const float level = ceiling / 1.0f;
    std::size_t enters = 0;        // first frame whose clipped sample reached 1.0
    float gainWhenEntering = 1.0f;
    std::size_t lastBelow = 0;     // last frame whose gain was not yet the level
    const Stereo output = run(*chain, input, 1, [&](const MasterChain& c, std::size_t frame, std::uint32_t) {
        if (frame < step) return;
        if (enters == 0 && c.wetDelay[frame & (MasterChain::kDelaySlots - 1)][0] >= 1.0f) {
            enters = frame;
            gainWhenEntering = c.limiterGain;
        }
        if (c.limiterGain != level) lastBelow = frame;
    });
    ASSERT_NE(enters, 0u);
    EXPECT_LE(gainWhenEntering, ceiling) << "the gain has fallen when the step enters the window";
    for (std::size_t i = 0; i < output.frames(); ++i) ASSERT_LE(std::fabs(output.left[i]), ceiling) << "frame " << i;
    const std::size_t windowHoldsOnlyTheConstant = enters + 8 + chain->lookaheadSamples;
    EXPECT_GT(lastBelow, windowHoldsOnlyTheConstant + 300) << "the release takes hundreds of frames";
    EXPECT_LT(lastBelow, windowHoldsOnlyTheConstant + 3000);
    EXPECT_EQ(chain->limiterGain, level) << "in the end the gain is ceiling / 1.0";
    EXPECT_NEAR(output.left.back(), ceiling, 1e-6);
}

// After an isolated peak has left the window, 1 - gain decays with the 35 ms
// release (the glue envelope stays close to 0 for a lone impulse).
TEST(Limiter, RecoversFromAnIsolatedPeakWithTheReleaseTime)
{
    for (double rate : {44100.0, 96000.0}) {
        auto chain = preparedChain(rate, neutralSettings());
        settle(*chain);
        Stereo input = silence(rate, 0.5);
        const std::size_t at = static_cast<std::size_t>(0.2 * rate);
        input.left[at] = input.right[at] = 1.5f;
        std::vector<float> gain(input.frames());
        run(*chain, input, 1, [&](const MasterChain& c, std::size_t frame, std::uint32_t) { gain[frame] = c.limiterGain; });
        const std::size_t gone = at + 40 + chain->lookaheadSamples;  // the peak and its ringing have left the window
        const std::size_t later = gone + static_cast<std::size_t>(0.035 * rate);
        ASSERT_LT(gain[gone], 0.7f);
        const double ratio = (1.0 - gain[later]) / (1.0 - gain[gone]);
        EXPECT_NEAR(ratio, std::exp(-1.0), 0.01) << rate << " Hz: one time constant of 35 ms";
    }
}

// The reduction meter holds the deepest gain of the call.
TEST(Limiter, ReportsTheDeepestReductionOfTheCall)
{
    auto chain = preparedChain(48000.0, neutralSettings());
    settle(*chain);
    Stereo input = silence(48000.0, 0.1);
    input.left[1000] = input.right[1000] = 8.0f;
    float smallestGain = 1.0f;
    chain->blockLimiterReduction = 0.0f;
    const float* inputs[2] = {input.left.data(), input.right.data()};
    Stereo output(input.frames());
    float* outputs[2] = {output.left.data(), output.right.data()};
    for (std::size_t i = 0; i < input.frames(); ++i) {
        const float* in[2] = {inputs[0] + i, inputs[1] + i};
        float* out[2] = {outputs[0] + i, outputs[1] + i};
        chain->process(in, out, 1, 2);  // the maximum accumulates until the owner clears it
        smallestGain = std::min(smallestGain, chain->limiterGain);
    }
    EXPECT_FLOAT_EQ(chain->meterValue(kReduction), -20.0f * std::log10(smallestGain));
    EXPECT_GT(chain->meterValue(kReduction), 15.0f);
}

}  // namespace
