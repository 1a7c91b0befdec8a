// Preview playback and compare inside processAudio: small proposals are
// installed through the worker by an injected generation body, exactly as a
// real generation installs them, and the output is checked sample by sample
// against tables built from the 5 ms one-pole ramp, the 5 ms dips and end
// fade, and the proposals' own samples. The live input is silent, so the live
// output is 0 and every output sample is the preview's alone.

#include "jobs/job_worker.h"
#include "processor/processor_core.h"
#include "processor/result_hand_over.h"

#include "fake_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

enum class Signal {
    Ramp,  // renderedSample and sourceSample: a different value in every frame
    Sine,  // sineSample: 0.8-amplitude 1 kHz sines, each recording at a phase of its own
};

struct ProposalFixture {
    std::size_t frames = 1000;
    std::int32_t sampleRate = 48000;
    float playbackGain = 0.5f;
    float originalMatchGain = 1.5f;
    Signal signal = Signal::Ramp;
    float rightGain = 1.0f;  // scales the right channel of every recording
};
ProposalSet makeSet(const ProposalFixture& fixture);

// A generation body that builds, on the worker thread as a real generation
// does, three proposals as the test described them.
class InstallingJobs final : public JobBodies {
public:
    JobResult run(const TakenRequest& request, JobContext&) override
    {
        JobResult result;
        if (request.kind == JobKind::Generation) {
            std::lock_guard<std::mutex> lock(mutex);
            result.proposals = makeSet(next);
        }
        return result;
    }
    void prepare(const ProposalFixture& fixture)
    {
        std::lock_guard<std::mutex> lock(mutex);
        next = fixture;
    }

private:
    std::mutex mutex;
    ProposalFixture next;
};

// Rendered frame i of proposal k: distinct in every frame, channel and proposal,
// so a read of the wrong frame shows at once.
float renderedSample(int k, std::size_t i, int c)
{
    const float a = 0.25f + static_cast<float>(k) * 0.125f + static_cast<float>(i) / 16384.0f;
    return c == 0 ? a : -0.5f * a;
}
float sourceSample(std::size_t i, int c)
{
    const float b = 0.375f - static_cast<float>(i) / 32768.0f;
    return c == 0 ? b : 0.25f * b;
}

// A 1 kHz sine at 48 kHz: one period is 48 frames, the largest step between
// neighbouring samples 0.8 x 2 sin(pi / 48), about 0.105. Proposal k starts at
// k x 120 degrees, the source (k = -1) at 180, the right channel 90 later.
constexpr std::size_t kSinePeriod = 48;
float sineSample(int k, std::size_t i, int c)
{
    const double pi = 3.14159265358979323846;
    const double phase = (k < 0 ? pi : k * 2.0 * pi / 3.0) + c * pi / 2.0;
    return static_cast<float>(0.8 * std::sin(2.0 * pi * static_cast<double>(i) / kSinePeriod + phase));
}

// One second (and 13 frames, so that the last frame is not a zero crossing) of
// the sines at unit gains: the output is the programme itself.
ProposalFixture sineFixture()
{
    ProposalFixture fixture;
    fixture.frames = 48013;
    fixture.playbackGain = 1.0f;
    fixture.originalMatchGain = 1.0f;
    fixture.signal = Signal::Sine;
    return fixture;
}

float fixtureSample(const ProposalFixture& fixture, int k, std::size_t i, int c)
{
    const float x = fixture.signal == Signal::Sine ? sineSample(k, i, c)
                    : k < 0                        ? sourceSample(i, c)
                                                   : renderedSample(k, i, c);
    return c == 1 ? x * fixture.rightGain : x;
}

ProposalSet makeSet(const ProposalFixture& fixture)
{
    auto source = std::make_shared<ensemble::Audio>();
    source->sampleRate = fixture.sampleRate;
    for (std::size_t i = 0; i < fixture.frames; ++i)
        for (int c = 0; c < 2; ++c) source->samples.push_back(fixtureSample(fixture, -1, i, c));
    ProposalSet set;
    for (int k = 0; k < 3; ++k) {
        auto r = std::make_unique<ProposalResult>();
        r->sourceAudio = source;
        r->renderedAudio.sampleRate = fixture.sampleRate;
        for (std::size_t i = 0; i < fixture.frames; ++i)
            for (int c = 0; c < 2; ++c) r->renderedAudio.samples.push_back(fixtureSample(fixture, k, i, c));
        r->playbackGain = fixture.playbackGain * (1.0f - 0.125f * static_cast<float>(k));
        r->originalMatchGain = fixture.originalMatchGain;
        r->sourceStats.integratedLufs = -14.5f;
        r->sourceStats.samplePeakDb = -3.25f;
        r->outputStats.integratedLufs = -9.75f;
        r->maxLimiterReductionDb = 2.5f;
        set.slot[k] = std::move(r);
    }
    return set;
}

// The one-pole ramp's weight after each of `count` frames, from `from`
// towards `to`, with the coefficient in single precision.
std::vector<float> ramp(float from, float to, std::size_t count, double rate = 48000.0)
{
    const float coefficient = static_cast<float>(1.0 - std::exp(-1.0 / (0.005 * rate)));
    std::vector<float> weights;
    float w = from;
    for (std::size_t f = 0; f < count; ++f) {
        w += (to - w) * coefficient;
        weights.push_back(w);
    }
    return weights;
}

// The dip's step: a straight line from 1 to 0 in 5 ms, in single precision.
float dipStep(double rate = 48000.0)
{
    return static_cast<float>(1.0 / (0.005 * rate));
}

// The dip's weight after each of `count` frames: down from 1 by one step a
// frame; in the frame that reaches 0 the change happens (returned in
// `change`); then up again by one step a frame.
std::vector<float> dip(std::size_t count, std::size_t* change = nullptr)
{
    const float step = dipStep();
    std::vector<float> weights;
    float w = 1.0f;
    bool down = true;
    for (std::size_t f = 0; f < count; ++f) {
        if (down) {
            w = std::max(w - step, 0.0f);
            if (w <= 0.0f) {
                down = false;
                if (change != nullptr) *change = f;
            }
        } else {
            w = std::min(w + step, 1.0f);
        }
        weights.push_back(w);
    }
    return weights;
}

// The dip's weight after each of `count` frames coming back from silence.
std::vector<float> dipBack(std::size_t count)
{
    std::vector<float> weights;
    float w = 0.0f;
    for (std::size_t f = 0; f < count; ++f) weights.push_back(w = std::min(w + dipStep(), 1.0f));
    return weights;
}

// The weight of the last 5 ms before the end at read position p of n frames
// (played at the host's rate): a straight line from 1 down to 0 at the end.
float endWeight(double p, std::size_t n)
{
    return static_cast<float>(std::min(std::max((static_cast<double>(n) - p) / (0.005 * 48000.0), 0.0), 1.0));
}

struct Output {
    std::vector<float> channel[2];
    std::size_t size() const { return channel[0].size(); }
};

// How a stretch of output moves: its largest step between neighbouring
// samples, and its longest run of samples of one sign (a 0 ends a run). A cut
// shows as a large step; a held sample faded out shows as a long run.
struct Motion {
    float largestStep = 0;
    std::size_t stepAt = 0;  // the sample the largest step lands on
    std::size_t longestRun = 0;
    std::size_t runEnd = 0;  // the sample after the longest run
};
Motion motionOf(const std::vector<float>& x)
{
    Motion m;
    std::size_t run = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (i > 0 && std::fabs(x[i] - x[i - 1]) > m.largestStep) {
            m.largestStep = std::fabs(x[i] - x[i - 1]);
            m.stepAt = i;
        }
        const bool sameSign = i > 0 && ((x[i] > 0 && x[i - 1] > 0) || (x[i] < 0 && x[i - 1] < 0));
        run = x[i] == 0.0f ? 0 : sameSign ? run + 1 : 1;
        if (run > m.longestRun) {
            m.longestRun = run;
            m.runEnd = i + 1;
        }
    }
    return m;
}

// The largest step that any recording of `fixture` takes by itself, at its
// playback gain.
float programmeStep(const ProposalFixture& fixture)
{
    float largest = 0;
    for (int k = -1; k < 3; ++k)
        for (int c = 0; c < 2; ++c)
            for (std::size_t i = 1; i < fixture.frames; ++i)
                largest = std::max(largest, std::fabs(fixtureSample(fixture, k, i, c) - fixtureSample(fixture, k, i - 1, c)));
    return largest * fixture.playbackGain;
}

class Preview : public ::testing::Test {
protected:
    FakeHost host;
    InstallingJobs* jobs = nullptr;
    std::unique_ptr<ProcessorCore> core;

    void SetUp() override
    {
        auto bodies = std::make_unique<InstallingJobs>();
        jobs = bodies.get();
        core = std::make_unique<ProcessorCore>(host, std::move(bodies));
        core->prepareProcessing();
        core->writeState("source", "/mezcla.wav");  // a generation needs a mix to run on
    }

    // Installs a generation of three proposals like `fixture` and waits for it.
    const ProposalResult* install(const ProposalFixture& fixture = {})
    {
        const ProposalResult* before = core->currentProposal();
        jobs->prepare(fixture);
        core->writeState("generate", "");
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            if (core->status() == 3 && core->currentProposal() != before && !core->isDirty())
                return core->currentProposal();
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "the generation was not installed";
        return nullptr;
    }

    // `frames` frames of silent input in blocks of `block` (0: one empty call).
    Output run(std::size_t frames, std::uint32_t block = 512)
    {
        Output out;
        std::vector<float> silence(block, 0.0f), left(block), right(block);
        bool first = true;
        while (frames > 0 || first) {
            first = false;
            const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(frames, block));
            const float* inputs[2] = {silence.data(), silence.data()};
            float* outputs[2] = {left.data(), right.data()};
            core->processAudio(inputs, outputs, n);
            for (Output* o : {&out, &heard}) {
                o->channel[0].insert(o->channel[0].end(), left.begin(), left.begin() + n);
                o->channel[1].insert(o->channel[1].end(), right.begin(), right.begin() + n);
            }
            frames -= n;
        }
        return out;
    }
    Output heard;  // everything run() played since it was last cleared
    void play() { core->writeParameter(kPlay, 1.0f); }
    float position() const { return core->readParameter(kPosition); }
    // The read position in frames of a proposal of n frames, as `position` shows it.
    double framePosition(std::size_t n) const { return position() * static_cast<double>(n) / 100.0; }
    bool hostToldPlayIsOff() const
    {
        for (const auto& [index, value] : host.notified)
            if (index == kPlay && value == 0.0f) return true;
        return false;
    }
};

TEST_F(Preview, PlaysTheExactSamplesOfTheProposalAtItsPlaybackGainBehindAFiveMillisecondFadeIn)
{
    const ProposalResult* r = install({4000});
    ASSERT_NE(r, nullptr);
    const int k = 1;  // the style at installation
    play();
    Output out = run(333);
    const Output rest = run(3000, 700);  // block sizes do not matter
    for (int c = 0; c < 2; ++c) out.channel[c].insert(out.channel[c].end(), rest.channel[c].begin(), rest.channel[c].end());

    const std::vector<float> fade = ramp(0.0f, 1.0f, out.size());
    for (std::size_t f = 0; f < out.size(); ++f)
        for (int c = 0; c < 2; ++c)
            ASSERT_FLOAT_EQ(out.channel[c][f], fade[f] * renderedSample(k, f, c) * r->playbackGain)
                << "frame " << f << " channel " << c;
    EXPECT_NEAR(fade[239], 1.0f - std::exp(-1.0f), 0.01f) << "5 ms time constant";
    EXPECT_NEAR(out.channel[0][3332] / (renderedSample(k, 3332, 0) * r->playbackGain), 1.0f, 1e-5f);
    EXPECT_FLOAT_EQ(position(), static_cast<float>(3333.0 * 100.0 / 4000.0));
}

TEST_F(Preview, FadesOutOverTheFramesThatFollowWhenStoppedAndResumesWhereTheFadeEnded)
{
    const ProposalResult* r = install({16000});
    ASSERT_NE(r, nullptr);
    play();
    run(4800);
    const float reached = ramp(0.0f, 1.0f, 4800).back();
    core->writeParameter(kPlay, 0.0f);
    const Output stopped = run(4000);

    const std::vector<float> fade = ramp(reached, 0.0f, stopped.size());
    std::size_t audibleFrames = 0;
    for (std::size_t f = 0; f < stopped.size(); ++f) {
        for (int c = 0; c < 2; ++c) {
            const float expected = fade[f] <= 1e-6f ? 0.0f : fade[f] * renderedSample(1, 4800 + f, c) * r->playbackGain;
            ASSERT_FLOAT_EQ(stopped.channel[c][f], expected) << "frame " << f << " after the stop, channel " << c;
        }
        if (fade[f] > 1e-6f) ++audibleFrames;
    }
    EXPECT_GE(audibleFrames, 3300u) << "about 69 ms";
    EXPECT_LE(audibleFrames, 3330u) << "about 69 ms";
    const std::size_t held = 4800 + audibleFrames;
    EXPECT_FLOAT_EQ(position(), static_cast<float>(held * 100.0 / 16000.0)) << "held where the fade ended";

    play();
    const Output resumed = run(10);
    const std::vector<float> fadeIn = ramp(fade.back(), 1.0f, 10);
    for (std::size_t f = 0; f < 10; ++f)
        EXPECT_FLOAT_EQ(resumed.channel[0][f], fadeIn[f] * renderedSample(1, held + f, 0) * r->playbackGain)
            << "resumed frame " << f;
}

TEST_F(Preview, FadesIntoTheLoopPointAndBackOutOfItAtFrameZeroWhenLooping)
{
    const ProposalResult* r = install({1000});
    ASSERT_NE(r, nullptr);
    core->writeParameter(kLoop, 1.0f);
    play();
    const Output out = run(2500, 64);
    const std::vector<float> fade = ramp(0.0f, 1.0f, out.size());
    const std::vector<float> back = dipBack(1000);
    for (std::size_t f = 0; f < out.size(); ++f) {
        // The last 5 ms before each pass's end fade out, and the 5 ms after frame 0 of a new pass fade in.
        const std::size_t frame = f % 1000;
        const float dip = f < 1000 ? 1.0f : back[frame];
        ASSERT_FLOAT_EQ(out.channel[0][f],
                        fade[f] * dip * endWeight(static_cast<double>(frame), 1000) * renderedSample(1, frame, 0) *
                            r->playbackGain)
            << "frame " << f;
    }
    EXPECT_EQ(core->readParameter(kPlay), 1.0f);
    EXPECT_FALSE(hostToldPlayIsOff());
    EXPECT_FLOAT_EQ(position(), 50.0f);
}

TEST_F(Preview, ReturnsPlayToZeroAtTheEndWithoutLoopAndTellsTheHostInTheSameCall)
{
    const ProposalResult* r = install({1000});
    ASSERT_NE(r, nullptr);
    play();
    host.notified.clear();
    const Output out = run(1150, 2048);  // one call
    EXPECT_EQ(core->readParameter(kPlay), 0.0f);
    EXPECT_TRUE(hostToldPlayIsOff()) << "the host hears of the end within the call";
    EXPECT_FLOAT_EQ(position(), 100.0f);

    // Frames 0..999 play, their last 5 ms fading out; from frame 1000 the preview is silent.
    const std::vector<float> rise = ramp(0.0f, 1.0f, 1000);
    const std::vector<float> fall = ramp(rise.back(), 0.0f, 150);
    for (std::size_t f = 0; f < out.size(); ++f) {
        const float expected =
            f < 1000 ? rise[f] * endWeight(static_cast<double>(f), 1000) * renderedSample(1, f, 1) * r->playbackGain
                     : 0.0f;
        ASSERT_FLOAT_EQ(out.channel[1][f], expected) << "frame " << f;
    }
    EXPECT_EQ(out.channel[1][999], rise[999] * endWeight(999.0, 1000) * renderedSample(1, 999, 1) * r->playbackGain);
    EXPECT_LT(endWeight(999.0, 1000), 0.005f) << "the last frame is nearly silent";

    // Pressing play again at the end starts over from frame 0, coming back from silence.
    play();
    const Output again = run(1);
    EXPECT_FLOAT_EQ(again.channel[0][0],
                    ramp(fall.back(), 1.0f, 1)[0] * dipBack(1)[0] * renderedSample(1, 0, 0) * r->playbackGain);
    EXPECT_FLOAT_EQ(position(), 0.1f);
}

TEST_F(Preview, SeeksToTheFractionOfTheLastFrameByTheTableOfCases)
{
    struct Case {
        std::size_t frames;
        const char* seek;
        double expected;  // read position in frames
    } cases[] = {
        {100, "0.5", 49.5}, {100, "1", 99.0}, {100, "0", 0.0}, {1000, "0.25", 249.75}, {100, "7", 99.0},
    };
    for (const Case& c : cases) {
        const ProposalResult* r = install({c.frames});
        ASSERT_NE(r, nullptr);
        run(10);  // let the new proposal be taken
        core->writeState("seek", c.seek);
        run(0);
        EXPECT_FLOAT_EQ(position(), static_cast<float>(c.expected * 100.0 / static_cast<double>(c.frames)))
            << "seek " << c.seek << " on " << c.frames << " frames";
        EXPECT_EQ(core->pendingSeekValue(), -1.0f) << "a seek takes effect once";
    }

    // Playing from 499.5 interpolates halfway between frames 499 and 500.
    const ProposalResult* r = install({1000});
    run(1);
    core->writeState("seek", "0.5");
    play();
    const Output out = run(2);
    const std::vector<float> fade = ramp(0.0f, 1.0f, 2);
    for (std::size_t f = 0; f < 2; ++f) {
        const float between = 0.5f * renderedSample(1, 499 + f, 0) + 0.5f * renderedSample(1, 500 + f, 0);
        EXPECT_FLOAT_EQ(out.channel[0][f], fade[f] * between * r->playbackGain) << "frame " << f;
    }
}

TEST_F(Preview, SeeksWhilePlayingByFadingTheOldPlaceOutAndTheNewOneIn)
{
    const ProposalResult* r = install({8000});
    ASSERT_NE(r, nullptr);
    play();
    run(2400);
    const float playWeight = ramp(0.0f, 1.0f, 2400).back();
    core->writeState("seek", "0.5");  // frame 3999.5
    const Output out = run(1000);

    std::size_t change = 0;
    const std::vector<float> weights = dip(out.size(), &change);
    const std::vector<float> fade = ramp(playWeight, 1.0f, out.size());
    EXPECT_NEAR(static_cast<double>(change), 240.0, 1.0) << "5 ms down";
    for (std::size_t f = 0; f < out.size(); ++f) {
        for (int c = 0; c < 2; ++c) {
            // Up to the change the old place plays on; from there the new one.
            const float v = f < change ? renderedSample(1, 2400 + f, c)
                                       : 0.5f * renderedSample(1, 3999 + f - change, c) +
                                             0.5f * renderedSample(1, 4000 + f - change, c);
            ASSERT_FLOAT_EQ(out.channel[c][f], fade[f] * weights[f] * v * r->playbackGain)
                << "frame " << f << " after the seek, channel " << c;
        }
    }
    EXPECT_EQ(out.channel[0][change], 0.0f) << "silent at the change";
    EXPECT_NEAR(weights[change + 240], 1.0f, 1e-5f) << "5 ms up";
    EXPECT_FLOAT_EQ(position(), static_cast<float>((3999.5 + static_cast<double>(out.size() - change)) * 100.0 / 8000.0));
}

TEST_F(Preview, DropsASeekThatFindsNoProposalAndKeepsTheLiveOutput)
{
    // A second core without proposals hears the same noise.
    FakeHost otherHost;
    ProcessorCore live(otherHost);
    live.prepareProcessing();
    play();
    core->writeParameter(kCompare, 1.0f);
    live.writeParameter(kCompare, 1.0f);
    core->writeState("seek", "0.5");

    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> l(512), r(512), a(512), b(512), c(512), d(512);
    for (int block = 0; block < 20; ++block) {
        for (std::size_t f = 0; f < 512; ++f) {
            l[f] = noise(random);
            r[f] = noise(random);
        }
        const float* in[2] = {l.data(), r.data()};
        float* out[2] = {a.data(), b.data()};
        float* liveOut[2] = {c.data(), d.data()};
        core->processAudio(in, out, 512);
        live.processAudio(in, liveOut, 512);
        ASSERT_EQ(a, c) << "block " << block;
        ASSERT_EQ(b, d) << "block " << block;
        EXPECT_EQ(position(), 0.0f);
    }
    EXPECT_EQ(core->pendingSeekValue(), -1.0f);

    install({1000});
    run(0);
    EXPECT_EQ(position(), 0.0f) << "the seek made before the proposal existed was lost";
}

TEST_F(Preview, ComparesWithTheSourceAtTheMatchedLevelAlongTheFiveMillisecondRamp)
{
    const ProposalResult* r = install({8000});
    ASSERT_NE(r, nullptr);
    play();
    run(2400);
    const float playWeight = ramp(0.0f, 1.0f, 2400).back();
    core->writeParameter(kCompare, 1.0f);
    const Output out = run(4000);
    const std::vector<float> playFade = ramp(playWeight, 1.0f, out.size());
    const std::vector<float> compareFade = ramp(0.0f, 1.0f, out.size());
    for (std::size_t f = 0; f < out.size(); ++f) {
        const std::size_t frame = 2400 + f;
        for (int c = 0; c < 2; ++c) {
            const float v = (1.0f - compareFade[f]) * renderedSample(1, frame, c) +
                            compareFade[f] * sourceSample(frame, c) * r->originalMatchGain;
            ASSERT_FLOAT_EQ(out.channel[c][f], playFade[f] * v * r->playbackGain) << "frame " << f << " channel " << c;
        }
    }
    // Once the ramp has settled: the source times the match gain times the playback gain.
    EXPECT_NEAR(out.channel[0].back() / (sourceSample(6399, 0) * r->originalMatchGain * r->playbackGain), 1.0f, 1e-5f);
}

// The compare ramp runs on while nothing is heard, so that the preview starts
// at the weight that compare has reached.
TEST_F(Preview, FollowsCompareWhileSilentAndStartsAtTheWeightItReachedByTheTableOfCases)
{
    struct Case {
        const char* name;
        bool beforeInstalling;   // the silent frames run before any proposal exists
        std::size_t onFrames;    // silent frames with compare on
        std::size_t offFrames;   // silent frames with compare off after those
    } cases[] = {
        {"on for 100 ms before any proposal was installed", true, 4800, 0},  // first: none is installed yet
        {"on for 100 ms while stopped", false, 4800, 0},
        {"on for 120 frames while stopped", false, 120, 0},
        {"on for 100 ms, then off for 120 frames, while stopped", false, 4800, 120},
    };
    for (const Case& c : cases) {
        core->writeParameter(kCompare, 0.0f);
        run(4800);  // the weight of the last case returns to 0
        if (!c.beforeInstalling) {
            ASSERT_NE(install({8000}), nullptr) << c.name;
        }
        core->writeParameter(kCompare, 1.0f);
        run(c.onFrames);
        core->writeParameter(kCompare, c.offFrames > 0 ? 0.0f : 1.0f);
        run(c.offFrames);
        const ProposalResult* r = c.beforeInstalling ? install({8000}) : core->currentProposal();
        ASSERT_NE(r, nullptr) << c.name;

        float reached = c.onFrames > 0 ? ramp(0.0f, 1.0f, c.onFrames).back() : 0.0f;
        if (c.offFrames > 0) reached = ramp(reached, 0.0f, c.offFrames).back();
        play();
        const Output out = run(300);
        const std::vector<float> playFade = ramp(0.0f, 1.0f, out.size());
        const std::vector<float> compareFade = ramp(reached, c.offFrames > 0 ? 0.0f : 1.0f, out.size());
        for (std::size_t f = 0; f < out.size(); ++f) {
            const float v = (1.0f - compareFade[f]) * renderedSample(1, f, 0) +
                            compareFade[f] * sourceSample(f, 0) * r->originalMatchGain;
            ASSERT_FLOAT_EQ(out.channel[0][f], playFade[f] * v * r->playbackGain) << c.name << ", frame " << f;
        }
        core->writeParameter(kPlay, 0.0f);
    }
}

TEST_F(Preview, BypassFadesTheProposalOutAndTheSourceInAtThePlaybackGainAlone)
{
    const ProposalResult* r = install({8000});
    ASSERT_NE(r, nullptr);
    core->writeParameter(kCompare, 1.0f);  // the compare ramp does not apply under bypass
    play();
    run(1000);
    const float playWeight = ramp(0.0f, 1.0f, 1000).back();
    core->writeParameter(kBypass, 1.0f);
    const Output out = run(600);

    std::size_t change = 0;
    const std::vector<float> weights = dip(out.size(), &change);
    const std::vector<float> fade = ramp(playWeight, 1.0f, out.size());
    const std::vector<float> compare = ramp(0.0f, 1.0f, 1000 + out.size());
    for (std::size_t f = 0; f < out.size(); ++f) {
        const std::size_t frame = 1000 + f;
        for (int c = 0; c < 2; ++c) {
            // Up to the change the compared mix fades out, from there the bare source fades in.
            const float v = f < change ? (1.0f - compare[frame]) * renderedSample(1, frame, c) +
                                             compare[frame] * sourceSample(frame, c) * r->originalMatchGain
                                       : sourceSample(frame, c);
            ASSERT_FLOAT_EQ(out.channel[c][f], fade[f] * weights[f] * v * r->playbackGain)
                << "frame " << f << " channel " << c;
        }
    }
    EXPECT_EQ(weights.back(), 1.0f) << "back in 5 ms after the change";
}

TEST_F(Preview, PlaysAProposalOfAnotherRateAtItsOwnSpeed)
{
    const ProposalResult* r = install({44100, 44100});
    ASSERT_NE(r, nullptr);
    play();
    const Output out = run(48000);
    EXPECT_NEAR(position(), 100.0f, 1e-3f) << "one second of 44.1 kHz audio in one second at 48 kHz";
    // Frame 480 of the host reads position 480 x 0.91875 = 441 exactly, frame 481 between 441 and 442.
    const std::vector<float> fade = ramp(0.0f, 1.0f, 482);
    EXPECT_FLOAT_EQ(out.channel[0][480], fade[480] * renderedSample(1, 441, 0) * r->playbackGain);
    double p = 0;
    for (int f = 0; f < 481; ++f) p += 44100.0 / 48000.0;
    const float t = static_cast<float>(p - 441.0);
    EXPECT_FLOAT_EQ(out.channel[0][481],
                    fade[481] * ((1.0f - t) * renderedSample(1, 441, 0) + t * renderedSample(1, 442, 0)) *
                        r->playbackGain);
}

TEST_F(Preview, PlaysNothingWhileTheMasterIsStaleAndFadesOutWhenItBecomesStale)
{
    const ProposalResult* r = install({48000});
    ASSERT_NE(r, nullptr);
    play();
    run(4800);
    core->writeParameter(kAmount, 10.0f);  // stale; also stops the preview
    play();                                // play stays on while stale
    const Output out = run(4800);
    const std::vector<float> fade = ramp(ramp(0.0f, 1.0f, 4800).back(), 0.0f, out.size());
    std::size_t audibleFrames = 0;
    for (std::size_t f = 0; f < out.size(); ++f) {
        const float expected = fade[f] <= 1e-6f ? 0.0f : fade[f] * renderedSample(1, 4800 + f, 0) * r->playbackGain;
        ASSERT_FLOAT_EQ(out.channel[0][f], expected) << "frame " << f << " after the master became stale";
        if (fade[f] > 1e-6f) ++audibleFrames;
    }
    EXPECT_EQ(out.channel[0].back(), 0.0f) << "the live output";
    EXPECT_FLOAT_EQ(position(), static_cast<float>((4800.0 + audibleFrames) * 100.0 / 48000.0))
        << "the position is kept where the fade ended";
    EXPECT_EQ(core->readParameter(kPlay), 1.0f);
    run(4800);
    EXPECT_FLOAT_EQ(position(), static_cast<float>((4800.0 + audibleFrames) * 100.0 / 48000.0)) << "and held";
}

TEST_F(Preview, FadesTheOldProposalOutAndTheNewOneInFromFrameZeroOnASwitch)
{
    const ProposalResult* first = install({8000});
    ASSERT_NE(first, nullptr);
    play();
    run(2000);
    const float playWeight = ramp(0.0f, 1.0f, 2000).back();
    core->writeParameter(kStyle, 2.0f);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (core->currentProposal() == first && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    const ProposalResult* second = core->currentProposal();
    ASSERT_NE(second, first) << "the switch was not applied";
    play();

    // The old proposal is heard out over its own frames in the call that finds the switch...
    const Output out = run(512);
    std::size_t change = 0;
    const std::vector<float> weights = dip(out.size(), &change);
    const std::vector<float> fade = ramp(playWeight, 1.0f, out.size());
    for (std::size_t f = 0; f < out.size(); ++f) {
        const float expected = f < change ? fade[f] * weights[f] * renderedSample(1, 2000 + f, 0) * first->playbackGain : 0.0f;
        ASSERT_FLOAT_EQ(out.channel[0][f], expected) << "frame " << f << " of the old proposal";
    }

    // ...and the new one starts at frame 0 with a fresh fade-in in the next.
    const Output next = run(100);
    const std::vector<float> fadeIn = ramp(0.0f, 1.0f, 100);
    for (std::size_t f = 0; f < next.size(); ++f)
        ASSERT_FLOAT_EQ(next.channel[0][f], fadeIn[f] * renderedSample(2, f, 0) * second->playbackGain) << "frame " << f;
}

// A new generation retires the set being heard. The record heard stays
// announced until it has been faded out over its own frames; only then may
// the worker free it (under AddressSanitizer a read of it freed fails).
TEST_F(Preview, HearsARetiredProposalOutBeforeTheWorkerFreesIt)
{
    const ProposalResult* old = install({8000});
    ASSERT_NE(old, nullptr);
    const float oldGain = old->playbackGain;
    std::vector<float> oldFrames;
    for (std::size_t i = 2000; i < 2600; ++i) oldFrames.push_back(old->renderedAudio.samples[2 * i]);
    play();
    run(2000);
    const float playWeight = ramp(0.0f, 1.0f, 2000).back();
    ASSERT_NE(install({8000}), nullptr);  // also turns play off
    const auto retiredSettles = [this](std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (core->retiredCount() != count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return core->retiredCount() == count;
    };
    EXPECT_TRUE(retiredSettles(1)) << "the two records not heard are freed, the one heard is kept";

    const Output out = run(512);
    std::size_t change = 0;
    const std::vector<float> weights = dip(out.size(), &change);
    const std::vector<float> fade = ramp(playWeight, 0.0f, out.size());
    for (std::size_t f = 0; f < out.size(); ++f) {
        const float expected = f < change ? fade[f] * weights[f] * oldFrames[f] * oldGain : 0.0f;
        ASSERT_FLOAT_EQ(out.channel[0][f], expected) << "frame " << f << " of the retired proposal";
    }
    run(512);  // the new set is taken, and the old record let go
    EXPECT_TRUE(retiredSettles(0)) << "freed once it was let go";
    EXPECT_EQ(position(), 0.0f);
}

// The records of a new set may be allocated where the records of a freed set
// were. The preview must still take such a record as a new proposal.
TEST_F(Preview, TakesANewSetAtAReusedAddressAsANewProposal)
{
    const ProposalResult* played = install({2000});
    ASSERT_NE(played, nullptr);
    play();
    run(1000);
    ASSERT_FLOAT_EQ(position(), 50.0f);
    core->writeParameter(kPlay, 0.0f);
    run(4800);  // faded out: the record is let go and may be freed
    bool reused = false;
    for (int attempt = 0; attempt < 40 && !reused; ++attempt) reused = install({2000}) == played;
    if (!reused) GTEST_SKIP() << "this allocator never handed out the played record's address again";
    run(0);
    EXPECT_EQ(position(), 0.0f) << "a new set at the old address kept the old position";
}

TEST_F(Preview, ShowsTheProposalsMeasurementsWhileAudibleAndTheLiveOnesAfter)
{
    const ProposalResult* r = install({48000});
    ASSERT_NE(r, nullptr);
    play();
    const Output out = run(512);
    EXPECT_EQ(core->readParameter(kInLufs), -14.5f);
    EXPECT_EQ(core->readParameter(kOutLufs), -9.75f);
    EXPECT_EQ(core->readParameter(kInPeak), -3.25f);
    EXPECT_EQ(core->readParameter(kReduction), 2.5f);
    float peak = 0;
    for (int c = 0; c < 2; ++c)
        for (float x : out.channel[c]) peak = std::max(peak, std::fabs(x));
    EXPECT_FLOAT_EQ(core->readParameter(kOutPeak), 20.0f * std::log10(peak)) << "the final output block";

    core->writeParameter(kPlay, 0.0f);
    run(4800);  // 100 ms: faded out
    EXPECT_EQ(core->readParameter(kInLufs), -90.0f);
    EXPECT_EQ(core->readParameter(kOutLufs), -90.0f);
    EXPECT_NEAR(core->readParameter(kInPeak), -90.0f, 1e-3f);
    EXPECT_NEAR(core->readParameter(kOutPeak), -90.0f, 1e-3f);
    EXPECT_EQ(core->readParameter(kReduction), 0.0f);
}

TEST_F(Preview, ShowsThePeakOfTheLouderOutputChannelByTheTableOfCases)
{
    struct Case {
        const char* name;
        float rightGain;
        bool mono;
    } cases[] = {
        {"the left channel louder", 1.0f, false},
        {"the right channel louder", 3.0f, false},
        {"the right channel louder, mono listening", 3.0f, true},
    };
    for (const Case& c : cases) {
        ProposalFixture fixture{48000};
        fixture.rightGain = c.rightGain;
        ASSERT_NE(install(fixture), nullptr) << c.name;
        core->writeParameter(kMono, c.mono ? 1.0f : 0.0f);
        play();
        const Output out = run(512);
        float peak = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (float x : out.channel[ch]) peak = std::max(peak, std::fabs(x));
        EXPECT_FLOAT_EQ(core->readParameter(kOutPeak), 20.0f * std::log10(peak)) << c.name;
    }
}

TEST_F(Preview, ReadsTheChannelMeanOnAOneChannelBusAndMonoListeningMakesBothOutputsEqual)
{
    const ProposalResult* r = install({4000});
    ASSERT_NE(r, nullptr);
    core->writeParameter(kMono, 1.0f);
    play();
    const Output stereo = run(50);
    const std::vector<float> fade = ramp(0.0f, 1.0f, 100);
    for (std::size_t f = 0; f < 50; ++f) {
        const float left = fade[f] * renderedSample(1, f, 0) * r->playbackGain;
        const float right = fade[f] * renderedSample(1, f, 1) * r->playbackGain;
        ASSERT_FLOAT_EQ(stereo.channel[0][f], (left + right) * 0.5f) << "frame " << f;
        ASSERT_EQ(stereo.channel[0][f], stereo.channel[1][f]) << "frame " << f;
    }

    core->writeParameter(kMono, 0.0f);
    core->inputChannelsUpdated(1);
    const Output mono = run(50);
    for (std::size_t f = 50; f < 100; ++f) {
        const float mean = (renderedSample(1, f, 0) + renderedSample(1, f, 1)) * 0.5f;
        ASSERT_FLOAT_EQ(mono.channel[0][f - 50], fade[f] * mean * r->playbackGain) << "frame " << f;
    }
}

TEST_F(Preview, ReadsNothingFromAProposalWithoutFramesAndTreatsItAsEnded)
{
    install({0});
    core->writeState("seek", "0.5");
    play();
    const Output out = run(600);
    for (std::size_t f = 0; f < out.size(); ++f) ASSERT_EQ(out.channel[0][f], 0.0f) << "frame " << f;
    EXPECT_EQ(core->readParameter(kPlay), 0.0f);
    EXPECT_EQ(position(), 0.0f);
}

TEST_F(Preview, StartsOverAfterActivation)
{
    install({4000});
    play();
    run(1000);
    core->prepareProcessing();
    run(0);
    EXPECT_EQ(position(), 0.0f);
}

// Every event that moves the preview from one place, recording or level to
// another, heard on sines: nowhere a step larger than the sines' own, so no
// cut, and nowhere a run of one sign longer than their period, so no held
// sample faded out as a thump. Each case starts on a fresh set, stopped at
// frame 0, and ends with the frame it should have reached (within one fade).
TEST_F(Preview, MovesThroughEveryEventWithoutAClickOrAThumpByTheTableOfEvents)
{
    const ProposalFixture fixture = sineFixture();
    const std::size_t n = fixture.frames;
    const float largestStep = programmeStep(fixture);
    const double fade = 240;      // frames of a 5 ms fade at 48 kHz
    const double fadeOut = 3316;  // frames of the one-pole ramp from 1 to 1e-6
    const auto seek = [this](const char* to) {
        core->writeState("seek", to);
    };
    const auto switchTo = [this](float style) {
        const ProposalResult* before = core->currentProposal();
        core->writeParameter(kStyle, style);
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (core->currentProposal() == before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        ASSERT_NE(core->currentProposal(), before) << "the switch was not applied";
    };
    struct Event {
        const char* name;
        std::function<void()> act;
        double reached;  // read position at the end, frames
    } events[] = {
        {"a seek forward while playing", [&] { play(); run(4812); seek("0.5"); run(4800); }, 24006.0 + 4800},
        {"a seek back while playing", [&] { play(); run(24030); seek("0.1"); run(4800); }, 4801.2 + 4800},
        {"a seek while fading out after a stop",
         [&] { play(); run(4812); core->writeParameter(kPlay, 0.0f); run(100); seek("0.5"); run(4800); },
         24006.0 + fadeOut - 100 - fade},
        {"a stop", [&] { play(); run(4812); core->writeParameter(kPlay, 0.0f); run(4800); }, 4812.0 + fadeOut},
        {"the master becoming stale",
         [&] { play(); run(4812); core->writeParameter(kAmount, 10.0f); play(); run(4800); }, 4812.0 + fadeOut},
        {"the end of the proposal", [&] { seek("0.9"); run(0); play(); run(9000); }, static_cast<double>(n)},
        {"play again just after the end", [&] { seek("0.99"); run(0); play(); run(600); play(); run(4800); }, 4800},
        {"the loop point", [&] { core->writeParameter(kLoop, 1.0f); seek("0.9"); run(0); play(); run(9000); }, 9000 - 4801.2},
        {"bypass on", [&] { play(); run(4812); core->writeParameter(kBypass, 1.0f); run(2400); }, 4812.0 + 2400},
        {"bypass off",
         [&] { core->writeParameter(kBypass, 1.0f); play(); run(4812); core->writeParameter(kBypass, 0.0f); run(2400); },
         4812.0 + 2400},
        // Last: the style it leaves would be the next set's.
        {"a proposal switch", [&] { play(); run(4812); switchTo(2.0f); play(); run(4800); }, 4800 - 512},
    };
    for (const Event& e : events) {
        for (std::uint32_t i : {kLoop, kBypass, kCompare}) core->writeParameter(i, 0.0f);
        core->writeParameter(kPlay, 0.0f);
        run(4800);  // whatever the last case left plays out
        ASSERT_NE(install(fixture), nullptr) << e.name;
        heard = Output{};
        e.act();
        for (int c = 0; c < 2; ++c) {
            const Motion m = motionOf(heard.channel[c]);
            EXPECT_LE(m.largestStep, largestStep + 1e-6f)
                << e.name << ", channel " << c << ": a step of " << m.largestStep << " at sample " << m.stepAt;
            EXPECT_LE(m.longestRun, kSinePeriod)
                << e.name << ", channel " << c << ": " << m.longestRun << " samples of one sign up to sample " << m.runEnd;
        }
        EXPECT_NEAR(framePosition(n), e.reached, fade + 12) << e.name;
    }
}

// The announcement with the worker acting at the one moment that matters:
// after the audio thread has looked at the current result and before its
// announcement lands. A result replaced then may already be freed, so the
// audio thread must look again and announce the new one.
struct ScriptedSlot {
    const ProposalResult* value = nullptr;
    // Announcement slot only: the worker's replacements of `current`, one as
    // each announcement lands (nothing once they are used up).
    ScriptedSlot* current = nullptr;
    std::vector<const ProposalResult*> replacements;
    std::size_t announcements = 0;

    const ProposalResult* load() const { return value; }
    const ProposalResult* exchange(const ProposalResult* v)
    {
        if (announcements < replacements.size()) current->value = replacements[announcements];
        ++announcements;
        const ProposalResult* old = value;
        value = v;
        return old;
    }
};

TEST(PreviewHandOver, AnnouncesTheResultThatIsStillCurrentAfterTheAnnouncementByTheTableOfCases)
{
    const ProposalResult a, b, c;
    struct Case {
        const char* name;
        const ProposalResult* first;  // current when the audio thread first looks
        std::vector<const ProposalResult*> replacements;
        const ProposalResult* announced;
    } cases[] = {
        {"nothing changes", &a, {}, &a},
        {"replaced before the announcement landed", &a, {&b}, &b},
        {"replaced again before the second announcement landed", &a, {&b, &c}, &c},
        {"withdrawn before the announcement landed", &a, {nullptr}, nullptr},
        {"none at first, then one", nullptr, {&a}, &a},
    };
    for (const Case& k : cases) {
        ScriptedSlot current, inUse;
        current.value = k.first;
        inUse.current = &current;
        inUse.replacements = k.replacements;
        const ProposalResult* r = announceCurrentResult(current, inUse);
        EXPECT_EQ(r, k.announced) << k.name;
        EXPECT_EQ(inUse.value, k.announced) << k.name << ": the result read is the one announced";
        EXPECT_EQ(current.value, k.announced) << k.name << ": and it is current";
        EXPECT_EQ(inUse.announcements, k.replacements.size() + 1) << k.name << ": one announcement per replacement";
    }
}

// A generation installing new sets over and over while the audio thread
// previews them with compare, seeks, loop and style switches going on. Under
// ThreadSanitizer any race fails the run; under AddressSanitizer a record
// freed while the audio thread reads it does.
TEST(PreviewHandOver, NewSetsInstalledWhileTheAudioThreadPreviewsThemAreNeverReadFreed)
{
    class FreshSets final : public JobBodies {
    public:
        std::atomic<int> built{0};
        JobResult run(const TakenRequest& request, JobContext&) override
        {
            JobResult result;
            if (request.kind == JobKind::Generation) {
                const int n = built.fetch_add(1);
                result.proposals = makeSet({static_cast<std::size_t>(2000 + 37 * (n % 20))});
            }
            return result;
        }
    };
    FakeHost host;
    auto bodies = std::make_unique<FreshSets>();
    FreshSets* sets = bodies.get();
    ProcessorCore core(host, std::move(bodies));
    core.prepareProcessing();
    core.writeState("source", "/mezcla.wav");

    std::atomic<bool> done{false};
    std::atomic<int> audibleBlocks{0};
    std::thread audio([&] {
        std::vector<float> silence(256, 0.0f), left(256), right(256);
        const float* in[2] = {silence.data(), silence.data()};
        float* out[2] = {left.data(), right.data()};
        std::uint32_t block = 0;
        while (!done.load()) {
            core.writeParameter(kPlay, 1.0f);
            core.writeParameter(kCompare, (block / 7) % 2 ? 1.0f : 0.0f);
            core.writeParameter(kLoop, (block / 13) % 2 ? 1.0f : 0.0f);
            if (block % 17 == 0) core.writeParameter(kStyle, static_cast<float>(block % 3));
            core.processAudio(in, out, 256);
            for (std::uint32_t f = 0; f < 256; ++f) {
                if (!(std::fabs(left[f]) <= 1.0f) || !(std::fabs(right[f]) <= 1.0f)) {
                    ADD_FAILURE() << "output out of range at block " << block;
                    done = true;
                }
            }
            if (left[255] != 0.0f) audibleBlocks.fetch_add(1);
            ++block;
        }
    });
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (sets->built.load() < 40 && std::chrono::steady_clock::now() < end) {
        core.writeState("generate", "");
        core.writeState("seek", std::to_string((sets->built.load() % 10) / 10.0).c_str());
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(50ms);
    done = true;
    audio.join();
    EXPECT_GE(sets->built.load(), 40);
    EXPECT_GT(audibleBlocks.load(), 0) << "the audio thread never heard a proposal";
}

}  // namespace
}  // namespace velmora
