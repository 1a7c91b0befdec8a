// The offline render: a private chain at the source's rate, latency
// compensated, with its maxima, progress and cancellation.
#include "jobs/offline_render.h"

#include "dsp/master_chain.h"
#include "jobs/mix_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Render bundles the cancel flag, progress and the two maxima that renderThroughChain writes, so
// that each test can read them after a run; run maps the render's progress onto the range start to
// end, 20 to 40 by default.
struct Render {
    std::atomic<bool> cancel{false};
    std::atomic<float> progress{0.0f};
    // Both maxima start at -1, so a later check for a value of 0 or more shows that the render
    // wrote them.
    float maxLimiter = -1.0f;
    float maxClip = -1.0f;

    ensemble::Audio run(const ensemble::Audio& source, const ControlSnapshot& controls,
                        const TonalProfile& profile = TonalProfile{}, float start = 20, float end = 40)
    {
        return renderThroughChain(source, controls, profile, cancel, progress, start, end, maxLimiter, &maxClip);
    }
};

// The render must equal a MasterChain driven by hand and read with its latency removed, bit for
// bit, at three sample rates.
TEST(OfflineRender, OutputFrameKIsTheChainsAnswerToSourceFrameK)
{
    for (int rate : {44100, 48000, 96000}) {
        const ensemble::Audio source = test::makeMusicLikeMix({0.7, rate, true});
        const ControlSnapshot controls = defaultControls();
        Render render;
        const ensemble::Audio out = render.run(source, controls);
        ASSERT_EQ(out.sampleRate, rate);
        ASSERT_EQ(out.samples.size(), source.samples.size());

        // The same chain run by hand over the source and D frames of silence.
        auto chain = std::make_unique<MasterChain>();
        chain->prepare(rate);
        for (std::uint32_t i = 0; i < kInputParameterCount; ++i) chain->controls[i] = controls[i];
        // The hand-run chain repeats the render's setup before its first block, with the controls
        // copied, the auto trim marked done and the glides settled, so that its output can be
        // compared sample for sample.
        chain->autoTrimDone = true;
        chain->settleGlides();
        // The total delay is the limiter lookahead plus the clip stage's fixed latency; at 48000
        // Hz it comes to 256 frames.
        const std::size_t latency = chain->lookaheadSamples + MasterChain::kClipStageLatency;
        EXPECT_EQ(latency, rate == 48000 ? 256u : (rate == 44100 ? 237u : 496u));
        const std::size_t frames = source.frameCount();
        // Both inputs are padded with latency frames of zeros, so the chain's answer to the last
        // source frame comes out before the buffers end.
        std::vector<float> l(frames + latency, 0.0f), r(frames + latency, 0.0f), ol(frames + latency), or_(frames + latency);
        for (std::size_t i = 0; i < frames; ++i) {
            l[i] = source.samples[2 * i];
            r[i] = source.samples[2 * i + 1];
        }
        // The chain runs in blocks of 512 frames, with a shorter last block: m is whatever remains
        // when fewer than 512 frames are left.
        for (std::size_t s = 0; s < l.size(); s += 512) {
            const auto m = static_cast<std::uint32_t>(std::min<std::size_t>(512, l.size() - s));
            const float* in[2] = {l.data() + s, r.data() + s};
            float* o[2] = {ol.data() + s, or_.data() + s};
            chain->process(in, o, m, 2);
        }
        for (std::size_t k = 0; k < frames; ++k) {
            // Output frame k is compared with chain frame k + latency, which shows that the render
            // drops the first latency frames.
            ASSERT_EQ(out.samples[2 * k], ol[k + latency]) << rate << " Hz, frame " << k;
            ASSERT_EQ(out.samples[2 * k + 1], or_[k + latency]) << rate << " Hz, frame " << k;
        }
    }
}

TEST(OfflineRender, ProgressMovesByBlockAndStaysBelowTheEnd)
{
    ensemble::Audio source;
    source.sampleRate = 44100;
    // At 44100 Hz the latency is 237 frames, so the render processes 1000 + 237 = 1237 frames.
    source.samples.assign(2000, 0.1f);  // 1000 frames: blocks of 512, 512 and 213
    Render render;
    render.run(source, defaultControls(), TonalProfile{}, 20.0f, 40.0f);
    // After two blocks of 512 frames the progress is 20 + 20 * 1024 / 1237 = 36.556183; it stays
    // below the end of 40.
    EXPECT_FLOAT_EQ(render.progress.load(), 36.556183f);
    EXPECT_GE(render.maxLimiter, 0.0f);
    EXPECT_GE(render.maxClip, 0.0f);
}

TEST(OfflineRender, ControlsAreSanitisedAndTheListeningSwitchesIgnored)
{
    const ensemble::Audio source = test::makeMusicLikeMix({1.0, 44100, false});
    // A valid profile: the loudness trim then follows the target.
    TonalProfile profile;
    profile.valid = true;
    profile.integratedLufs = -21.0f;
    Render plain;
    const ensemble::Audio reference = plain.run(source, defaultControls(), profile);

    struct Case {
        const char* name;
        std::uint32_t index;
        float value;
        bool same;
    };
    const Case cases[] = {
        {"NaN target keeps the default", kTarget, std::numeric_limits<float>::quiet_NaN(), true},
        {"infinite ceiling keeps the default", kCeiling, std::numeric_limits<float>::infinity(), true},
        {"bypass on", kBypass, 1.0f, true},
        {"compare on", kCompare, 1.0f, true},
        {"mono on", kMono, 1.0f, true},
        {"target -30 differs from the default", kTarget, -30.0f, false},
    };
    for (const Case& c : cases) {
        ControlSnapshot controls = defaultControls();
        controls[c.index] = c.value;
        Render render;
        const ensemble::Audio out = render.run(source, controls, profile);
        // The whole sample vectors are compared, so any difference of one bit makes them unequal.
        EXPECT_EQ(out.samples == reference.samples, c.same) << c.name;
    }
    // Out of range is clamped: -30 renders as the table's minimum.
    ControlSnapshot low = defaultControls(), atMinimum = defaultControls();
    low[kTarget] = -30.0f;
    atMinimum[kTarget] = parameterTable[kTarget].minimum;
    Render a, b;
    EXPECT_EQ(a.run(source, low, profile).samples, b.run(source, atMinimum, profile).samples);
}

// Two separate renders of the same input must match bit for bit, and so must the limiter and clip
// maxima they report.
TEST(OfflineRender, TwoRendersOfTheSameInputAreBitIdentical)
{
    const ensemble::Audio source = test::makeMusicLikeMix({2.0, 44100, true});
    TonalProfile profile;
    profile.valid = true;
    profile.integratedLufs = -21.0f;
    profile.bandCorrectionDb[0] = 1.5f;
    ControlSnapshot controls = defaultControls();
    controls[kStyle] = 2.0f;
    Render a, b;
    const ensemble::Audio first = a.run(source, controls, profile);
    const ensemble::Audio second = b.run(source, controls, profile);
    EXPECT_EQ(first.samples, second.samples);
    EXPECT_EQ(a.maxLimiter, b.maxLimiter);
    EXPECT_EQ(a.maxClip, b.maxClip);
    EXPECT_GT(a.maxLimiter, 0.0f) << "the loud mix is limited";
}

TEST(OfflineRender, EverySampleOfTheOutputIsWrittenWhateverStorageItIsGiven)
{
    const ensemble::Audio source = test::makeMusicLikeMix({1.3, 44100, true});
    Render fresh;
    const ensemble::Audio reference = fresh.run(source, defaultControls());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> storage;
        bool reused;  // the output lives in the given storage
    };
    Case cases[] = {
        {"no storage", {}, false},
        {"too small, full of NaN", std::vector<float>(source.samples.size() / 2, nan), false},
        {"the exact size, full of NaN", std::vector<float>(source.samples.size(), nan), true},
        {"larger, full of NaN", std::vector<float>(source.samples.size() + 5000, nan), true},
        {"emptied but with room", [&] {
             std::vector<float> room(source.samples.size(), nan);
             room.clear();
             return room;
         }(), true},
    };
    for (Case& c : cases) {
        std::vector<float> storage = std::move(c.storage);
        // The data pointer is taken before the move, so it can later show whether the output was
        // placed in this buffer.
        const float* given = storage.data();
        Render again;
        const ensemble::Audio recycled = renderThroughChain(source, defaultControls(), TonalProfile{}, again.cancel,
                                                            again.progress, 20, 40, again.maxLimiter,
                                                            &again.maxClip, std::move(storage));
        ASSERT_EQ(recycled.samples.size(), source.samples.size()) << c.name;
        // The storage is filled with NaN, so if any NaN survives, a sample of the output was never
        // written.
        EXPECT_EQ(std::count_if(recycled.samples.begin(), recycled.samples.end(), [](float x) { return std::isnan(x); }),
                  0)
            << c.name;
        EXPECT_EQ(recycled.samples, reference.samples) << c.name;
        EXPECT_EQ(again.maxLimiter, fresh.maxLimiter) << c.name;
        EXPECT_EQ(again.progress.load(), fresh.progress.load()) << c.name;
        if (c.reused) {
            // Storage is expected to be reused only when it is at least the output's size or has
            // that much capacity; storage that is too small is replaced.
            EXPECT_EQ(recycled.samples.data(), given) << c.name;
        }
    }

    // A lone sample after the last frame belongs to no frame and stays 0, as
    // before the render; the frames are those of the source without it.
    ensemble::Audio odd = source;
    // An odd number of samples leaves one sample that belongs to no frame.
    odd.samples.push_back(0.25f);
    Render lone;
    const ensemble::Audio out =
        renderThroughChain(odd, defaultControls(), TonalProfile{}, lone.cancel, lone.progress, 20, 40,
                           lone.maxLimiter, &lone.maxClip, std::vector<float>(odd.samples.size(), nan));
    ASSERT_EQ(out.samples.size(), odd.samples.size());
    EXPECT_EQ(out.samples.back(), 0.0f);
    // The frames before the lone sample equal the output of the normal render.
    EXPECT_TRUE(std::equal(reference.samples.begin(), reference.samples.end(), out.samples.begin()));
}

TEST(OfflineRender, ACancelStopsAfterOneBlock)
{
    const ensemble::Audio source = test::makeMusicLikeMix({2.0, 44100, true});
    Render render;
    // Cancel is set before the render starts, so the render stops after its first block.
    render.cancel = true;
    // The progress is set to 7 beforehand, so the check after the cancel can show that the
    // cancelled block wrote no progress.
    render.progress = 7.0f;
    std::string text;
    try {
        render.run(source, defaultControls());
    } catch (const std::runtime_error& error) {
        text = error.what();
    }
    EXPECT_EQ(text, "Trabajo cancelado.");
    EXPECT_EQ(render.progress.load(), 7.0f) << "the cancelled block writes no progress";
    EXPECT_GE(render.maxLimiter, 0.0f) << "the maxima start from 0 and keep the first block's values";

    // A null place for the clip maximum is allowed.
    std::atomic<bool> cancel{false};
    std::atomic<float> progress{0.0f};
    float limiter = -1.0f;
    const ensemble::Audio out =
        renderThroughChain(source, defaultControls(), TonalProfile{}, cancel, progress, 0, 1, limiter, nullptr);
    EXPECT_EQ(out.frameCount(), source.frameCount());
    EXPECT_GE(limiter, 0.0f);
}

}  // namespace
}  // namespace velmora
