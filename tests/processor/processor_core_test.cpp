/*
 * Tests ProcessorCore against a FakeHost by driving it through writeParameter, writeState,
 * selectProgram and processAudio, then checking what it reports back through readParameter,
 * readState, its pending-value accessors, and the host's recorded notifications and latency. The
 * fixture owns one processor on its host. A case that needs a new instance resets the pointer
 * before building the next one. HeldJobs keeps the worker inside a job, so values the worker would
 * otherwise consume can be read first. Audio comes from seeded noise, so every run sees the same
 * samples.
 */
#include "processor/processor_core.h"

#include "fake_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::FakeHost;

// Job bodies that hold the worker in its first job until released: while a
// job runs, the worker leaves a pending proposal switch where it is.
class HeldJobs final : public JobBodies {
public:
    // Marks entry and wakes waitUntilEntered, then polls every millisecond until release() opens
    // it or cancelRequested is set; the timed wait matters because a cancel flag raised elsewhere
    // does not notify this condition variable, yet is still seen within about a millisecond.
    JobResult run(const TakenRequest&, JobContext& context) override
    {
        // Guards entered_ and open_, which the test thread reads and writes through the two
        // methods below.
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        signal_.notify_all();
        // A processor destroyed while the job is held (a failed case) cancels it.
        while (!open_ && !context.cancelRequested.load())
            signal_.wait_for(lock, std::chrono::milliseconds(1));
        // The result is default-constructed; no case inspects it.
        return JobResult{};
    }
    bool waitUntilEntered()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns false if the worker has not entered within 60 seconds, so the caller can fail
        // with a message instead of hanging.
        return signal_.wait_for(lock, std::chrono::seconds(60), [this] { return entered_; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting open_ under the lock and notifying ends the held job without waiting for its
        // next poll.
        open_ = true;
        signal_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool entered_ = false;
    bool open_ = false;
};

// Members are built in declaration order, so host exists when core is constructed from it, and
// core is destroyed before host.
class Processor : public ::testing::Test {
protected:
    FakeHost host;
    std::unique_ptr<ProcessorCore> core = std::make_unique<ProcessorCore>(host);

    // Runs `frames` frames of stereo input through processAudio in blocks.
    void runSignal(std::uint64_t frames, float amplitude, std::uint32_t block = 512, unsigned seed = 1)
    {
        // A fixed seed gives the same noise on every run, so meter readings are repeatable.
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        // Buffers hold one block and are reused; the outputs are never read.
        std::vector<float> left(block), right(block), outLeft(block), outRight(block);
        while (frames > 0) {
            // The last block may be short: 4800 frames at 512 per block gives nine full blocks and
            // one of 192.
            const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, block));
            for (std::uint32_t i = 0; i < n; ++i) {
                // Samples are uniform in [-amplitude, amplitude), drawn separately per channel, so
                // left and right are uncorrelated.
                left[i] = amplitude * noise(random);
                right[i] = amplitude * noise(random);
            }
            runBlock(left.data(), right.data(), outLeft.data(), outRight.data(), n);
            frames -= n;
        }
    }
    void runBlock(const float* l, const float* r, float* ol, float* orr, std::uint32_t n)
    {
        // processAudio takes planar audio as two-element arrays of per-channel pointers.
        const float* inputs[2] = {l, r};
        float* outputs[2] = {ol, orr};
        core->processAudio(inputs, outputs, n);
    }
    bool notifiedOf(std::uint32_t index, float value) const
    {
        // Exact float comparison is enough here because the only value looked for is 0.0f.
        for (const auto& [i, v] : host.notified)
            if (i == index && v == value) return true;
        return false;
    }
};

TEST_F(Processor, ReportsTheTableDefaultsAndAStaleMasterWhenNew)
{
    for (std::uint32_t i = 0; i < kParameterCount; ++i) {
        // A new instance reads each table default except kDirty, which reads 1, and kStatus, which
        // reads 0.
        const float expected = i == kDirty ? 1.0f : (i == kStatus ? 0.0f : parameterTable[i].defaultValue);
        EXPECT_EQ(core->readParameter(i), expected) << parameterTable[i].symbol;
    }
    EXPECT_EQ(core->readParameter(39), 0.0f);
    EXPECT_EQ(core->readState("info"), "0 0 0 0 1 0 0 1 0 ");
    EXPECT_EQ(core->readState("profile"), "0 -90 0 0 0 0 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(core->readState("source"), "");
    EXPECT_EQ(core->readState("generate"), "");
}

TEST_F(Processor, WritesParametersByTheTableOfCases)
{
    struct Case {
        const char* name;
        std::uint32_t index;
        float value;
        float stored;
        bool stale;      // controlsGeneration advanced and dirty
        int pending;     // pendingProposal afterwards
    };
    // The second amount row and the second style row rely on setup writes below: after 150 the
    // amount is already 100, so 120 clamps to the same value and nothing changes; after style 2,
    // writing 0.5 rounds to 1, a real move, so a switch to 1 is pending.
    const Case cases[] = {
        {"amount above its range is clamped", kAmount, 150.0f, 100.0f, true, -1},
        {"the same clamped value again", kAmount, 120.0f, 100.0f, false, -1},
        {"style 1.6 rounds to 2 and switches", kStyle, 1.6f, 2.0f, false, 2},
        {"style 0.5 rounds half away from zero", kStyle, 0.5f, 1.0f, false, 1},
        {"genre 5.4 rounds to 5", kGenre, 5.4f, 5.0f, true, -1},
        {"play 0.4 stores 0", kPlay, 0.4f, 0.0f, false, -1},
        {"play 0.5 stores 1", kPlay, 0.5f, 1.0f, false, -1},
        {"mono is only stored", kMono, 1.0f, 1.0f, false, -1},
        {"bass_mono off makes the master stale", kBassMono, 0.0f, 0.0f, true, -1},
        {"ceiling below its range", kCeiling, -10.0f, -3.0f, true, -1},
    };
    for (const Case& c : cases) {
        // A fresh processor per case, so each row stands alone, its worker
        // held in a job so that it cannot take the pending switch before it
        // is read.
        core.reset();
        auto held = std::make_unique<HeldJobs>();
        HeldJobs* jobs = held.get();
        core = std::make_unique<ProcessorCore>(host, std::move(held));
        // Writing this key hands the worker a job, which HeldJobs then holds.
        core->writeState("report_export", "/informe.txt");
        // An ASSERT failure leaves the whole test; the held processor is then destroyed with the
        // fixture, which cancels the job as the comment in run describes.
        ASSERT_TRUE(jobs->waitUntilEntered()) << c.name << ": the worker never took the job";
        if (c.index == kAmount && c.value == 120.0f) core->writeParameter(kAmount, 150.0f);
        if (c.index == kStyle && c.value == 0.5f) core->writeParameter(kStyle, 2.0f);
        // Play is switched on before measuring, except in the play rows themselves, so a stop
        // shows as play reading 0.
        if (c.index != kPlay) core->writeParameter(kPlay, 1.0f);  // a preview "playing", to see stopPreview
        const std::uint32_t generationBefore = core->controlsGenerationValue();
        const float before = core->readParameter(c.index);
        core->writeParameter(c.index, c.value);
        // Read at once, while the worker is still held inside its job.
        const std::int32_t pending = core->pendingProposalValue();
        EXPECT_EQ(core->readParameter(c.index), c.stored) << c.name;
        EXPECT_EQ(core->controlsGenerationValue() != generationBefore, c.stale) << c.name;
        if (c.stale) {
            EXPECT_TRUE(core->isDirty()) << c.name;
        }
        if (c.index != kPlay) {
            // A stop is expected only when the stored value actually moved and the write either
            // made the master stale or changed style. For example, amount 120 after 150 stores 100
            // both times, so play stays at 1.
            const bool stopsPreview = c.stored != before && (c.stale || c.index == kStyle);
            EXPECT_EQ(core->readParameter(kPlay) == 0.0f, stopsPreview) << c.name << ": stops the preview";
            // The pending notifications form a bit mask by parameter index; a stop sets only the
            // kPlay bit.
            EXPECT_EQ(core->pendingHostNotifications(), stopsPreview ? std::uint64_t{1} << kPlay : 0u)
                << c.name << ": the host hears of play going off";
        }
        EXPECT_EQ(pending, c.pending) << c.name;
        // Releasing lets the job finish normally before the next row destroys this processor.
        jobs->release();
    }
}

TEST_F(Processor, IgnoresNonFiniteValuesOutputIndicesAndUnknownPrograms)
{
    const std::uint32_t generation = core->controlsGenerationValue();
    // NaN and infinity are dropped rather than clamped, so the amount keeps its starting value.
    core->writeParameter(kAmount, std::nanf(""));
    core->writeParameter(kAmount, INFINITY);
    // Writes to output indices, to an index past the table, and selecting an unknown program all
    // leave values, generation and pending proposal untouched.
    core->writeParameter(kInPeak, 3.0f);
    core->writeParameter(kCorrelation, -1.0f);
    core->writeParameter(100, 1.0f);
    core->selectProgram(3);
    EXPECT_EQ(core->readParameter(kAmount), 70.0f);
    EXPECT_EQ(core->readParameter(kInPeak), -90.0f);
    EXPECT_EQ(core->readParameter(kCorrelation), 1.0f);
    EXPECT_EQ(core->readParameter(kStyle), 1.0f);
    EXPECT_EQ(core->controlsGenerationValue(), generation);
    EXPECT_EQ(core->pendingProposalValue(), -1);

    // A known program sets the style and queues the same pending switch that writing kStyle does.
    core->selectProgram(2);
    EXPECT_EQ(core->readParameter(kStyle), 2.0f);
    EXPECT_EQ(core->pendingProposalValue(), 2);
}

TEST_F(Processor, StoppingAPreviewThatIsNotPlayingTellsTheHostNothing)
{
    // Stopping while play is already 0 queues no notification; only a real change from 1 does.
    core->stopPreview();
    EXPECT_EQ(core->pendingHostNotifications(), 0u);
    core->writeParameter(kPlay, 1.0f);
    core->stopPreview();
    EXPECT_EQ(core->pendingHostNotifications(), std::uint64_t{1} << kPlay);
}

TEST_F(Processor, TakesSeekRequestsByTheTableOfCases)
{
    const struct {
        const char* text;
        float pending;
    } cases[] = {{"0.5", 0.5f}, {"1.7", 1.0f}, {"-3", 0.0f}, {"0.25 y algo", 0.25f}, {"letras", -1.0f}, {"nan", -1.0f},
                 {"inf", -1.0f}, {"1e-50", 0.0f}, {"-1e-50", 0.0f}, {"1e-400", 0.0f}, {"1e50", -1.0f},
                 {"-1e50", -1.0f}};
    // Each text gets its own processor, so a rejected seek reads the initial -1 instead of the
    // previous row's value.
    for (const auto& c : cases) {
        core.reset();
        core = std::make_unique<ProcessorCore>(host);
        // Expected results: values are clamped into [0, 1], text after a leading number is
        // ignored, and non-numbers and non-finite values leave -1. 1e50 and -1e50 also leave -1,
        // while tiny magnitudes, including 1e-400, give 0.
        core->writeState("seek", c.text);
        EXPECT_EQ(core->pendingSeekValue(), c.pending) << "seek '" << c.text << "'";
    }
}

TEST_F(Processor, RestoresAProfileAndKeepsTheCurrentOneOnMalformedText)
{
    // An eight-field text is accepted. It reads back as fifteen fields: the eighth field becomes
    // 2.5 and the remaining fields are filled in.
    core->writeState("profile", "1 -14 9.5 0.8 1 -0.5 0 3");
    EXPECT_EQ(core->readState("profile"), "1 -14 9.5 0.8 1 -0.5 0 2.5 0 0 0 0 0 0 -16");
    // Each of these, whether it has an out-of-range second field, NaN, infinity, no numbers or no
    // text at all, is rejected whole and the last valid profile stays.
    for (const char* bad : {"1 -95 9.5 0.8 0 0 0 0", "1 -14 nan 0.8 0 0 0 0", "1 -14 9.5 0.8 inf 0 0 0", "garbage", ""}) {
        core->writeState("profile", bad);
        EXPECT_EQ(core->readState("profile"), "1 -14 9.5 0.8 1 -0.5 0 2.5 0 0 0 0 0 0 -16") << "after '" << bad << "'";
    }
    // The seventh info field turns from 0 to 1 once a valid profile is held.
    EXPECT_EQ(core->readState("info").substr(0, 14), "0 0 0 0 1 0 1 ") << "the info text sees the valid profile";

    // Moved to another processor through the text, the profile is the same.
    FakeHost otherHost;
    ProcessorCore other(otherHost);
    // Round trip: the text one processor writes restores the same profile in another.
    other.writeState("profile", core->readState("profile").c_str());
    EXPECT_EQ(other.readState("profile"), core->readState("profile"));
}

TEST_F(Processor, SourceAndReferenceStatesStoreUtf8PathsAndMarkTheMasterStale)
{
    // Non-ASCII bytes and backslashes must come back from readState byte for byte.
    const char* path = "C:\\Users\\Jos\xc3\xa9\\mezcla.wav";
    const std::uint32_t generation = core->controlsGenerationValue();
    core->writeState("source", path);
    EXPECT_EQ(core->readState("source"), path);
    EXPECT_EQ(core->readState("info"),
              "1 0 0 0 1 0 0 1 0 Fuente preparada. Pulsa GENERAR WAV; el canal master sigue independiente.");
    EXPECT_GT(core->controlsGenerationValue(), generation);

    // An empty reference stores empty and leaves the status at 1, which the source set.
    core->writeState("reference", "");
    EXPECT_EQ(core->readState("reference"), "");
    EXPECT_EQ(core->status(), 1);
    EXPECT_TRUE(core->isDirty());
}

// A project saved without a mix gives "source" back empty: that loads nothing,
// so the status and its text are those of a new instance, while the rest of
// the key's work (cancel, stale master, path and diagnosis cleared) stands.
TEST_F(Processor, AnEmptySourceLeavesTheStatusOfAnInstanceWithoutAMix)
{
    const struct {
        const char* name;
        // Null means no source is written before the empty one.
        const char* before;  // a "source" given first, or null
    } cases[] = {{"fresh instance", nullptr}, {"after a mix was loaded", "/mezcla.wav"}};
    for (const auto& c : cases) {
        core.reset();
        core = std::make_unique<ProcessorCore>(host);
        if (c.before) core->writeState("source", c.before);
        const std::uint32_t generation = core->controlsGenerationValue();
        // Play is switched on so that the empty source can be seen stopping it.
        core->writeParameter(kPlay, 1.0f);
        core->writeState("source", "");
        EXPECT_EQ(core->readParameter(kStatus), 0.0f) << c.name;
        EXPECT_EQ(core->readState("info"), "0 0 0 0 1 0 0 1 0 ") << c.name;
        EXPECT_EQ(core->readState("source"), "") << c.name;
        EXPECT_GT(core->controlsGenerationValue(), generation) << c.name << ": the master is stale";
        EXPECT_EQ(core->readParameter(kPlay), 0.0f) << c.name << ": the preview stops";
    }
}

TEST_F(Processor, IgnoresInfoReportUnknownKeysAndNullValues)
{
    // info and report are read-only keys, unknown keys are ignored on write and read back empty,
    // and a null key or value is ignored.
    core->writeState("info", "9 9 9");
    core->writeState("report", "x");
    core->writeState("nonsense", "x");
    core->writeState("source", nullptr);
    core->writeState(nullptr, "x");
    EXPECT_EQ(core->readState("info"), "0 0 0 0 1 0 0 1 0 ");
    EXPECT_EQ(core->readState("nonsense"), "");
}

TEST_F(Processor, ReportsTheChainLatencyAtEachRate)
{
    const struct {
        double rate;
        std::uint32_t latency;
    } cases[] = {{44100.0, 221 + 16}, {48000.0, 240 + 16}, {96000.0, 480 + 16}, {192000.0, 960 + 16}};
    for (const auto& c : cases) {
        host.rate = c.rate;
        core->prepareProcessing();
        EXPECT_EQ(host.latency, c.latency) << c.rate << " Hz";
    }
}

TEST_F(Processor, GivesFloorMetersForAnEmptyBlock)
{
    core->prepareProcessing();
    runSignal(4800, 0.5f);
    // A zero-length block still gets valid pointers; it must reset the peak meters to the -90
    // floor and reduction to 0.
    float dummy[1] = {0};
    runBlock(dummy, dummy, dummy, dummy, 0);
    EXPECT_NEAR(core->readParameter(kInPeak), -90.0f, 1e-4f);
    EXPECT_NEAR(core->readParameter(kOutPeak), -90.0f, 1e-4f);
    EXPECT_EQ(core->readParameter(kReduction), 0.0f);
}

TEST_F(Processor, PublishesEveryOutputWithinItsDeclaredRange)
{
    host.rate = 44100.0;
    core->prepareProcessing();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    const std::uint32_t block = 256;
    std::vector<float> left(block), right(block), outLeft(block), outRight(block);
    // 600 blocks of random automation and extreme audio; every output parameter must stay within
    // its table range after each block.
    for (int b = 0; b < 600; ++b) {
        // Random automation of every input, then hostile audio: far beyond full
        // scale, infinities and NaN among ordinary samples.
        for (std::uint32_t i = 0; i < kInputParameterCount; ++i) {
            // kLearn is left alone for the first 300 blocks and automated with the rest
            // afterwards.
            if (i == kLearn && b < 300) continue;
            const ParameterSpec& row = parameterTable[i];
            core->writeParameter(i, row.minimum + (row.maximum - row.minimum) * uniform(random));
        }
        for (std::uint32_t f = 0; f < block; ++f) {
            // Samples reach about one million times full scale, opposite in sign on the two
            // channels.
            const float v = (uniform(random) - 0.5f) * 2e6f;
            // Every 97th left sample is infinite and every 89th right sample is NaN.
            left[f] = (f % 97 == 0) ? INFINITY : v;
            right[f] = (f % 89 == 0) ? std::nanf("") : -v;
        }
        runBlock(left.data(), right.data(), outLeft.data(), outRight.data(), block);
        // Output parameters occupy the indices from kInputParameterCount up to kParameterCount.
        for (std::uint32_t i = kInputParameterCount; i < kParameterCount; ++i) {
            const float v = core->readParameter(i);
            const ParameterSpec& row = parameterTable[i];
            ASSERT_TRUE(v >= row.minimum && v <= row.maximum)
                << row.symbol << " = " << v << " after block " << b;
        }
    }
}

TEST_F(Processor, MakesBothOutputsEqualWhenListeningInMono)
{
    core->prepareProcessing();
    core->writeParameter(kMono, 1.0f);
    std::vector<float> left(512), right(512), outLeft(512), outRight(512);
    for (int i = 0; i < 512; ++i) {
        left[i] = 0.3f * std::sin(0.01f * i);
        right[i] = -0.2f * std::cos(0.013f * i);
    }
    for (int b = 0; b < 20; ++b) {
        runBlock(left.data(), right.data(), outLeft.data(), outRight.data(), 512);
        // Exact equality, not closeness: mono listening must copy one signal to both outputs.
        for (int i = 0; i < 512; ++i) ASSERT_EQ(outLeft[i], outRight[i]) << "block " << b << " frame " << i;
    }
}

TEST_F(Processor, EndsTheLearnAfterTwentySecondsAndTellsTheHost)
{
    // Twenty seconds at 48000 Hz is 960000 frames, so 480000 frames is half and progress reads 50.
    host.rate = 48000.0;
    core->prepareProcessing();
    core->writeParameter(kLearn, 1.0f);
    runSignal(480000, 0.25f);  // 10 s
    EXPECT_FLOAT_EQ(core->readParameter(kProgress), 50.0f);
    EXPECT_EQ(core->readParameter(kLearn), 1.0f);
    // That makes 959744 frames in all, 256 short of 960000; the next 512-frame block crosses the
    // end.
    runSignal(479744, 0.25f);  // one block short of 960000 frames
    EXPECT_EQ(core->readParameter(kLearn), 1.0f) << "the learn runs until 960000 frames";
    EXPECT_FALSE(notifiedOf(kLearn, 0.0f));
    runSignal(512, 0.25f);
    EXPECT_EQ(core->readParameter(kLearn), 0.0f);
    EXPECT_TRUE(notifiedOf(kLearn, 0.0f)) << "the host hears of the end in the same call";
    EXPECT_EQ(core->readParameter(kProgress), 100.0f);
    TonalProfile learned;
    // readLiveProfile returns false when no learned profile is available, which ASSERT turns into
    // a stop.
    ASSERT_TRUE(core->readLiveProfile(learned));
    EXPECT_TRUE(learned.valid) << "noise at -12 dBFS gives a profile";
    EXPECT_EQ(core->readState("profile").substr(0, 2), "1 ");
    // The next call applies it to the chain.
    runSignal(512, 0.25f);
    EXPECT_TRUE(core->chain().activeProfile.valid);
    EXPECT_EQ(core->chain().activeProfile.integratedLufs, learned.integratedLufs);
}

TEST_F(Processor, EndsALearnOfSilenceWithoutAProfile)
{
    core->prepareProcessing();
    core->writeParameter(kLearn, 1.0f);
    // Exactly 960000 frames of silence end the learn and publish an invalid profile.
    runSignal(960000, 0.0f);
    EXPECT_EQ(core->readParameter(kLearn), 0.0f);
    EXPECT_TRUE(notifiedOf(kLearn, 0.0f));
    EXPECT_EQ(core->readParameter(kProgress), 100.0f);
    EXPECT_EQ(core->readState("profile").substr(0, 2), "0 ");
    EXPECT_FALSE(core->chain().activeProfile.valid);
}

TEST_F(Processor, AbandonsALearnTurnedOffHalfwayAndRestartsFromZero)
{
    core->prepareProcessing();
    core->writeParameter(kLearn, 1.0f);
    runSignal(480000, 0.25f);
    core->writeParameter(kLearn, 0.0f);
    // With the learn off, progress stays where it stopped and no profile is made.
    runSignal(48000, 0.25f);
    EXPECT_FLOAT_EQ(core->readParameter(kProgress), 50.0f);
    EXPECT_EQ(core->readState("profile").substr(0, 2), "0 ");
    core->writeParameter(kLearn, 1.0f);
    runSignal(512, 0.25f);
    // Restarting counts from zero: after 512 frames progress is about 512 / 960000 * 100 ≈ 0.053.
    EXPECT_LT(core->readParameter(kProgress), 0.1f);
}

TEST_F(Processor, CorrectsTowardsTheReferenceSharesWhenAskedTo)
{
    core->prepareProcessing();
    // Equal shares of 0.25; the fifth to eighth fields are the profile's own band corrections, 1,
    // -0.5, 0 and 0.5.
    core->writeState("profile", "1 -14 9.5 0.8 1 -0.5 0 0.5 0.25 0.25 0.25 0.25 0 0 -16");
    BandShares reference;
    const float shares[4] = {0.5f, 0.25f, 0.125f, 0.125f};
    for (int b = 0; b < 4; ++b) reference.bandShare[b] = shares[b];
    core->publishReferenceShares(reference);
    runSignal(512, 0.1f);
    const TonalProfile& applied = core->chain().activeProfile;
    ASSERT_TRUE(applied.valid);
    for (int b = 0; b < 4; ++b) {
        // Correction is 5·log10(reference share / 0.25) clamped to ±2.5 dB: band 0 gives
        // 5·log10(2) ≈ 1.505 and bands 2 and 3 give ≈ -1.505.
        const float expected = std::min(std::max(5.0f * std::log10(shares[b] / 0.25f), -2.5f), 2.5f);
        EXPECT_NEAR(applied.bandCorrectionDb[b], expected, 1e-5f) << "band " << b;
    }
    // Reference off: the profile's own corrections in the next call.
    core->writeParameter(kReferenceUse, 0.0f);
    runSignal(512, 0.1f);
    const float own[4] = {1.0f, -0.5f, 0.0f, 0.5f};
    for (int b = 0; b < 4; ++b) EXPECT_EQ(core->chain().activeProfile.bandCorrectionDb[b], own[b]) << "band " << b;

    // A channel profile whose shares sum to 0.5 or less keeps its own corrections.
    core->writeParameter(kReferenceUse, 1.0f);
    // These shares sum to exactly 0.5 (0.2 + 0.1 + 0.1 + 0.1), so the reference is not applied.
    core->writeState("profile", "1 -15 9.5 0.8 1 -0.5 0 0.5 0.2 0.1 0.1 0.1 0 0 -16");
    runSignal(512, 0.1f);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(core->chain().activeProfile.bandCorrectionDb[b], own[b]) << "band " << b;
}

TEST_F(Processor, RestartsTheOutputLoudnessOnlyWhenTargetOrStyleMoves)
{
    const struct {
        const char* name;
        std::uint32_t index;
        float value;
        bool restarts;
    } cases[] = {
        {"target", kTarget, -9.0f, true},
        {"style", kStyle, 2.0f, true},
        {"amount", kAmount, 20.0f, false},
        {"ceiling", kCeiling, -2.0f, false},
    };
    for (const auto& c : cases) {
        core.reset();
        core = std::make_unique<ProcessorCore>(host);
        core->prepareProcessing();
        runSignal(48000, 0.25f);
        // Output loudness reads the -90 floor until gated blocks exist, so a restart shows as a
        // return to -90.
        ASSERT_GT(core->readParameter(kOutLufs), -90.0f) << c.name << ": one second gives gated blocks";
        const float inputBefore = core->readParameter(kInLufs);
        core->writeParameter(c.index, c.value);
        runSignal(512, 0.25f);
        EXPECT_EQ(core->readParameter(kOutLufs) == -90.0f, c.restarts) << c.name;
        // The input meter is never restarted by these writes, so it stays within 0.5 LU of its
        // earlier value.
        EXPECT_NEAR(core->readParameter(kInLufs), inputBefore, 0.5f) << c.name << ": the input meter goes on";
    }
}

TEST_F(Processor, PublishesTheLiveSnapshotEveryQuarterSecond)
{
    host.rate = 48000.0;
    core->prepareProcessing();
    // prepareProcessing may itself publish, so counts are measured from the sequence after it.
    const std::uint32_t prepared = core->liveSnapshotSequence();
    // A quarter second at 48000 Hz is 12000 frames; 23 blocks give 11776, 24 blocks give 12288.
    runSignal(512 * 23, 0.25f);  // 11776 frames: not yet due
    EXPECT_EQ(core->liveSnapshotSequence(), prepared);
    runSignal(512, 0.25f);  // 12288 frames: due at the end of this block
    // Each publication advances the sequence by 2.
    EXPECT_EQ(core->liveSnapshotSequence(), prepared + 2);
    LiveSnapshot snapshot;
    ASSERT_TRUE(core->readLiveSnapshot(snapshot));
    EXPECT_FLOAT_EQ(snapshot.seconds, static_cast<float>(core->chain().inputMeter.frameCount / 48000.0));
    // The count restarts at zero after publishing: had the 288 excess frames been kept, 288 +
    // 11776 = 12064 would already be due.
    runSignal(512 * 23, 0.25f);  // the excess was not carried over: 23 blocks are not enough
    EXPECT_EQ(core->liveSnapshotSequence(), prepared + 2);
    runSignal(512, 0.25f);
    EXPECT_EQ(core->liveSnapshotSequence(), prepared + 4);
}

}  // namespace
}  // namespace velmora
