// The generation job: level matching and the recommendation on tables of
// cases, the parallel build against the one-after-another build, progress and
// texts, the refusals, and the loudness claims checked by ffmpeg's meter.
#include "jobs/generation_job.h"

#include "jobs/diagnostic_report.h"
#include "jobs/reference_job.h"
#include "jobs/source_analysis.h"

#include "jobs/jobs_test_support.h"
#include "jobs/mix_generator.h"
#include "jobs/wav_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// One proposal as far as the matching and the recommendation look at it.
std::unique_ptr<ProposalResult> measured(float sourceLufs, float sourcePeakDb, float outputLufs, float truePeakDb)
{
    // Only the fields that matchPlaybackLevels and recommendProposal read are set; everything else
    // keeps its default.
    auto p = std::make_unique<ProposalResult>();
    p->sourceStats.integratedLufs = sourceLufs;
    p->sourceStats.samplePeakDb = sourcePeakDb;
    p->outputStats.integratedLufs = outputLufs;
    p->truePeakDb = truePeakDb;
    return p;
}

// Traced from the expected gains in the first case: 0.4571 is -6.80 dB, 0.3846 is -8.30 dB and
// 0.3236 is -9.80 dB. Each brings its master to -20.3 LUFS, which is the source's -20 lowered by
// the 0.3 dB that takes its -1 dB peak under the -1.3 ceiling. In the second case the -6 dB peak
// needs no cut, so the common level is -20. In the third the -22 LUFS master is quieter than the
// source, so it gets gain 1 and sets the level.
TEST(LevelMatching, BringsTheThreeToTheLowestLoudnessUnderTheCeiling)
{
    struct Case {
        const char* name;
        float sourceLufs, sourcePeakDb;
        float out[3];
        float truePeak;
        float expected[3];
    };
    const Case cases[] = {
        {"the mix's peak at L is the largest", -20, -1, {-13.5f, -12, -10.5f}, -1.3f, {0.4571f, 0.3846f, 0.3236f}},
        {"a low mix peak leaves g at 1", -20, -6, {-13.5f, -12, -10.5f}, -1.3f, {0.4732f, 0.3981f, 0.3350f}},
        {"a master quieter than the mix sets L", -16, -10, {-22, -14, -12}, -1.3f, {1.0f, 0.3981f, 0.3162f}},
    };
    const float ceiling = -1.3f;
    for (const Case& c : cases) {
        ProposalSet set;
        for (int i = 0; i < 3; ++i) set.slot[i] = measured(c.sourceLufs, c.sourcePeakDb, c.out[i], c.truePeak);
        matchPlaybackLevels(set, ceiling);
        for (int i = 0; i < 3; ++i) {
            const ProposalResult& p = *set.slot[i];
            EXPECT_NEAR(p.playbackGain, c.expected[i], 2e-4f) << c.name << ", proposal " << i;
            EXPECT_LE(p.playbackGain, 1.0f) << c.name;
            // Played with its gain, each master sounds at one loudness and stays under the ceiling.
            const float played = p.outputStats.integratedLufs + 20.0f * std::log10(p.playbackGain);
            const float first = set.slot[0]->outputStats.integratedLufs + 20.0f * std::log10(set.slot[0]->playbackGain);
            EXPECT_NEAR(played, first, 1e-3f) << c.name;
            EXPECT_LE(p.truePeakDb + 20.0f * std::log10(p.playbackGain), ceiling + 1e-3f) << c.name;
        }
    }
}

// The expected value is 1 only when the limiter is at most 5 dB, the clip at most 4 dB, the crest
// loss at most 4 dB and the correlation not negative; each other case moves one measure just past
// its limit and expects 0.
TEST(Recommendation, EquilibrarUnlessItLimitsClipsLosesCrestOrEndsOutOfPhase)
{
    struct Case {
        const char* name;
        float limiter, clip, outputCrest;
        double correlation;
        int expected;
    };
    // The source crest is 14 dB throughout: an output crest of 10 is a loss of exactly 4.
    const Case cases[] = {
        {"every measure at its limit", 5.0f, 4.0f, 10.0f, 0.0, 1},
        {"limiter above 5 dB", 5.01f, 4.0f, 10.0f, 0.0, 0},
        {"clip above 4 dB", 5.0f, 4.01f, 10.0f, 0.0, 0},
        {"crest loss above 4 dB", 5.0f, 4.0f, 9.99f, 0.0, 0},
        {"negative correlation", 5.0f, 4.0f, 10.0f, -0.01, 0},
        {"a gentle master", 1.0f, 0.5f, 12.0f, 0.9, 1},
    };
    // The crest loss is the source crest of 14 minus the output crest, so 9.99 makes a loss of
    // 4.01.
    for (const Case& c : cases) {
        ProposalResult p;
        p.maxLimiterReductionDb = c.limiter;
        p.maxClipReductionDb = c.clip;
        p.sourceStats.crestDb = 14.0f;
        p.outputStats.crestDb = c.outputCrest;
        p.outputStats.stereoCorrelation = c.correlation;
        EXPECT_EQ(recommendProposal(p), c.expected) << c.name;
    }
}

// A job context over atomics of its own, recording the texts it is shown.
struct Context {
    // Atomics because the job, and in the parallel build its workers, write them while watcher
    // threads read them.
    std::atomic<bool> cancel{false};
    std::atomic<bool> stop{false};
    std::atomic<float> progress{0.0f};
    std::atomic<std::int32_t> generating{-1};
    std::mutex textMutex;
    std::vector<std::string> texts;
    // The mutex lets the text callback be called from more than one thread without losing an
    // entry.
    JobContext context{cancel, stop, progress, generating, [this](const std::string& text) {
                           std::lock_guard<std::mutex> lock(textMutex);
                           texts.push_back(text);
                       }};
    // The bar of output parameter 30, read as the processor reads it.
    float bar() const
    {
        const float p = progress.load();
        const std::int32_t g = generating.load();
        // Proposal g fills a third of the bar: with g = 1 and progress 50, the bar is (0.5 + 1) ·
        // 100 / 3 = 50, and with g = 2 and progress 100 it is 100; with g at -1 the bar is the raw
        // progress.
        const float value = g >= 0 ? (p * 0.01f + static_cast<float>(g)) * 100.0f / 3.0f : p;
        return std::min(std::max(value, 0.0f), 100.0f);  // the parameter's range
    }
};

// Exact equality throughout, so any difference in the order of floating-point work between the two
// builds shows up.
void expectSameProposal(const ProposalResult& a, const ProposalResult& b, int slot)
{
    EXPECT_EQ(a.renderedAudio.samples, b.renderedAudio.samples) << "slot " << slot;
    test::expectSameStats(a.outputStats, b.outputStats, "output, slot " + std::to_string(slot));
    test::expectSameStats(a.sourceStats, b.sourceStats, "source, slot " + std::to_string(slot));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(a.appliedProfile.bandCorrectionDb[i], b.appliedProfile.bandCorrectionDb[i]) << "slot " << slot;
    EXPECT_EQ(a.appliedProfile.integratedLufs, b.appliedProfile.integratedLufs) << "slot " << slot;
    EXPECT_EQ(a.truePeakDb, b.truePeakDb) << "slot " << slot;
    EXPECT_EQ(a.maxLimiterReductionDb, b.maxLimiterReductionDb) << "slot " << slot;
    EXPECT_EQ(a.maxClipReductionDb, b.maxClipReductionDb) << "slot " << slot;
    EXPECT_EQ(a.originalMatchGain, b.originalMatchGain) << "slot " << slot;
    EXPECT_EQ(a.appliedTargetLufs, b.appliedTargetLufs) << "slot " << slot;
    EXPECT_EQ(a.notes, b.notes) << "slot " << slot;
    EXPECT_EQ(a.sourceAnalysis.segmentSpread, b.sourceAnalysis.segmentSpread) << "slot " << slot;
}

TEST(GenerationJob, ProposalsBuiltInParallelAreThoseBuiltOneAfterAnother)
{
    // A shared_ptr, so each slot's sourceAudio can be checked to point at this very buffer rather
    // than a copy.
    auto source = std::make_shared<ensemble::Audio>(test::makeMusicLikeMix({5.0, 44100, true}));
    const ControlSnapshot controls = defaultControls();
    GenerationPlan inTurn;
    inTurn.parallelProposals = false;
    GenerationPlan parallel;
    parallel.parallelProposals = true;
    // Three peak threads are used only by the parallel plan.
    parallel.proposalOptions.peakThreads = 3;

    Context sequential;
    const ProposalSet a = buildProposalSet(source, controls, nullptr, sequential.context, inTurn);

    Context concurrent;
    std::vector<float> bars;
    std::atomic<bool> done{false};
    // Samples the parallel build's bar every 200 µs; bars is touched only by this thread until
    // join, so it needs no lock.
    std::thread watcher([&] {
        while (!done.load()) {
            bars.push_back(concurrent.bar());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const ProposalSet b = buildProposalSet(source, controls, nullptr, concurrent.context, parallel);
    done = true;
    watcher.join();

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(a.slot[i] && b.slot[i]) << "slot " << i;
        EXPECT_EQ(a.slot[i]->sourceAudio.get(), source.get());
        EXPECT_EQ(b.slot[i]->sourceAudio.get(), source.get());
        expectSameProposal(*a.slot[i], *b.slot[i], i);
    }
    // The one analysis shared by the three is the one each would make of its own.
    for (int i = 0; i < 3; ++i) {
        std::atomic<bool> cancel{false};
        std::atomic<float> progress{0.0f};
        ControlSnapshot styled = controls;
        // Slot i is style i, so each lone proposal is built with the style its slot used.
        styled[kStyle] = static_cast<float>(i);
        const ProposalResult alone = generateProposal(*source, styled, nullptr, cancel, progress, source);
        expectSameProposal(alone, *a.slot[i], i);
        EXPECT_EQ(alone.sourceAnalysis.balanceDb, a.slot[i]->sourceAnalysis.balanceDb) << "slot " << i;
        EXPECT_EQ(alone.sourceAnalysis.audibleSegments, a.slot[i]->sourceAnalysis.audibleSegments) << "slot " << i;
    }
    // The same -13.5 and -10.5 targets appear as the first and third outputs in the level-matching
    // table.
    EXPECT_EQ(a.slot[0]->appliedTargetLufs, -13.5f);
    EXPECT_EQ(a.slot[2]->appliedTargetLufs, -10.5f);

    // Each proposal is announced exactly once and in order, even when the three are built
    // concurrently.
    const std::vector<std::string> expectedTexts = {"Generando propuesta 1 de 3. El original se conserva.",
                                                    "Generando propuesta 2 de 3. El original se conserva.",
                                                    "Generando propuesta 3 de 3. El original se conserva."};
    EXPECT_EQ(sequential.texts, expectedTexts);
    EXPECT_EQ(concurrent.texts, expectedTexts);
    // After either build, generating ends at the last slot and the bar is full.
    for (Context* c : {&sequential, &concurrent}) {
        EXPECT_EQ(c->generating.load(), 2);
        EXPECT_FLOAT_EQ(c->bar(), 100.0f);
    }
    // More than ten samples, and none lower than the one before, shows the bar only rises during
    // the parallel build.
    ASSERT_GT(bars.size(), 10u);
    for (std::size_t i = 1; i < bars.size(); ++i) ASSERT_GE(bars[i], bars[i - 1]) << "sample " << i;
}

TEST(GenerationJob, ACancelStopsTheParallelBuildPromptlyWithItsText)
{
    // 20 s of audio keeps the build running long enough for the cancel to arrive partway through.
    auto source = std::make_shared<ensemble::Audio>(test::makeMusicLikeMix({20.0, 44100, true}));
    Context c;
    GenerationPlan plan;
    std::thread canceller([&] {
        while (c.bar() < 20.0f) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c.cancel = true;
    });
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    try {
        buildProposalSet(source, defaultControls(), nullptr, c.context, plan);
    } catch (const std::runtime_error& error) {
        text = error.what();
    }
    const auto stopped = std::chrono::steady_clock::now();
    canceller.join();
    // The cancel may land during the analysis or during generation, and each phase reports its own
    // text.
    EXPECT_TRUE(text == "Trabajo cancelado." || text == "Analisis cancelado.") << text;
    // A bar below 100 shows the build stopped before finishing.
    EXPECT_LT(c.bar(), 100.0f);
    // A generous bound: the cancel is noticed within a block or a measurement
    // interval once the job has seen it (every 10 ms).
    EXPECT_LT(std::chrono::duration<double>(stopped - start).count(), 30.0);
}

// The mix and the reference are written as 24-bit WAVs in a scratch folder.
class GenerationJobFiles : public testing::Test {
protected:
    test::ScratchDir scratch;
    std::string write(const std::string& name, const ensemble::Audio& audio)
    {
        const std::string path = scratch.file(name);
        writeWav24(path, audio, 1.0f);
        return path;
    }
    // Returns the job's runtime_error text, or "(no failure)" when the job completes.
    std::string failureOf(const TakenRequest& request)
    {
        Context c;
        try {
            runGenerationJob(request, c.context, defaultGenerationPlan());
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "(no failure)";
    }
};

TEST_F(GenerationJobFiles, RefusesShortQuietOrUnreadableMixesAndSilentReferences)
{
    TakenRequest request;
    request.kind = JobKind::Generation;
    request.controls = defaultControls();
    struct Case {
        const char* name;
        std::string source, reference;
        const char* text;
    };
    // 2 · 44100 · 4 = 352800 zero samples, which is 4 s of stereo at 44.1 kHz.
    ensemble::Audio silence;
    silence.samples.assign(2 * 44100 * 4, 0.0f);
    // An empty reference path stands for a request without a reference.
    const Case cases[] = {
        {"a mix under 3 s", write("short.wav", test::makeMusicLikeMix({2.5, 44100, true})), "",
         "Importa al menos 3 segundos de mezcla."},
        {"a mix too quiet to analyse", write("quiet.wav", test::makeMusicLikeMix({4.0, 44100, false, 0.0002f})), "",
         "No hay suficiente musica audible para analizar."},
        {"a silent reference", write("mix.wav", test::makeMusicLikeMix({4.0, 44100, false})),
         write("silence.wav", silence), "La referencia no contiene musica audible."},
        {"a missing mix", scratch.file("none.wav"), "", "No se pudo abrir el WAV. Localiza el archivo de nuevo."},
    };
    // One request is reused, and only the two paths change between cases.
    for (const Case& c : cases) {
        request.sourcePath = c.source;
        request.referencePath = c.reference;
        EXPECT_EQ(failureOf(request), c.text) << c.name;
    }
}

// The proposal of style 1 of source with the default controls changed by `settings`.
ProposalResult proposalOf(const ensemble::Audio& source, const std::vector<std::pair<ParameterIndex, float>>& settings,
                          const LoudnessStats* reference = nullptr)
{
    // Default controls with each pair overriding one parameter; an empty shared source pointer is
    // passed.
    ControlSnapshot controls = defaultControls();
    for (const auto& [index, value] : settings) controls[index] = value;
    std::atomic<bool> cancel{false};
    std::atomic<float> progress{0.0f};
    return generateProposal(source, controls, reference, cancel, progress, {});
}

// "the same master" when two settings render the same samples, else "another master".
std::string sameMaster(const ensemble::Audio& source, const std::vector<std::pair<ParameterIndex, float>>& a,
                       const std::vector<std::pair<ParameterIndex, float>>& b)
{
    // Exact sample equality: settings that differ only before being clamped to the same value
    // render identically.
    return proposalOf(source, a).renderedAudio.samples == proposalOf(source, b).renderedAudio.samples
               ? "the same master"
               : "another master";
}

std::string fixed(double value, int decimals)
{
    char text[64];
    // %.*f takes the precision as an argument, so results compare as text at a chosen number of
    // decimals.
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A 3 s tone at 16 kHz whose whole (and so its one segment) measures exactly
// `lufs` as a 32-bit value, found by halving the amplitude range.
ensemble::Audio toneMeasuringExactly(float lufs)
{
    // 3 · 16000 = 48000 frames at 997 Hz, each sample written to both channels.
    const auto tone = [](double amplitude) {
        ensemble::Audio audio;
        audio.sampleRate = 16000;
        for (int i = 0; i < 3 * 16000; ++i) {
            const float x = static_cast<float>(amplitude * std::sin(2.0 * test::kMixPi * 997.0 * i / 16000.0));
            audio.samples.push_back(x);
            audio.samples.push_back(x);
        }
        return audio;
    };
    const auto measured = [](const ensemble::Audio& audio) {
        std::atomic<bool> cancel{false};
        std::atomic<float> progress{0.0f};
        return analyseSource(audio, cancel, progress).overall.integratedLufs;
    };
    // Bisection on amplitude: a reading below the target raises the low bound. Only an exact float
    // match is returned; after 200 halvings a non-fatal failure is added and the high tone is
    // returned.
    double low = 1e-5, high = 1e-2;
    for (int step = 0; step < 200; ++step) {
        const double middle = 0.5 * (low + high);
        const ensemble::Audio audio = tone(middle);
        const float loudness = measured(audio);
        if (loudness == lufs) return audio;
        (loudness < lufs ? low : high) = middle;
    }
    ADD_FAILURE() << "no amplitude measures exactly " << lufs << " LUFS";
    return tone(high);
}

// The audible segments of a source, and the line its diagnosis goes on with
// after the heading (or stops at).
std::string segmentsAndReport(const ensemble::Audio& audio)
{
    std::atomic<bool> cancel{false};
    std::atomic<float> progress{0.0f};
    const SourceAnalysis analysis = analyseSource(audio, cancel, progress);
    const std::string report = buildDiagnosticReport(analysis, 0);
    // The text between the first and second newlines; with no newline, npos + 1 wraps to 0 and the
    // heading itself is taken.
    const std::size_t second = report.find('\n') + 1;
    return std::to_string(analysis.audibleSegments) + " audible; " + report.substr(second, report.find('\n', second) - second);
}

// A noise at `lufs`, written as a 24-bit WAV.
std::string noiseAt(const test::ScratchDir& scratch, const std::string& name, float lufs)
{
    ensemble::Audio noise;
    noise.sampleRate = 44100;
    std::uint32_t state = 11u;
    // A linear congruential generator seeded with 11 over 3 s of stereo; state >> 8 keeps 24 bits,
    // 0 to 16777215, which /8388608 − 1 maps into [-1, 1).
    for (int i = 0; i < 2 * 44100 * 3; ++i) {
        state = state * 1664525u + 1013904223u;
        noise.samples.push_back(static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    LoudnessMeter meter;
    meter.reset(noise.sampleRate);
    meter.push(noise.samples.data(), noise.frameCount(), 2);
    // The gain is the target minus the measured loudness, in dB: measured −10 with target −67
    // gives −57 dB, a factor of about 0.00141.
    const float gain = std::pow(10.0f, (lufs - meter.measure().integratedLufs) / 20.0f);
    for (float& x : noise.samples) x *= gain;
    const std::string path = scratch.file(name);
    writeWav24(path, noise, 1.0f);
    return path;
}

// Where a rule draws its line, each case just beyond it (and, where that
// shows the line, just inside it).
TEST_F(GenerationJobFiles, EachRuleDrawsItsLineWhereItShould)
{
    const ensemble::Audio dense = test::makeDenseOutOfPhaseNoise();
    const ensemble::Audio music = test::makeLoopedMix(44100, -20.0f);
    const ensemble::Audio faint = test::makeLoopedMix(44100, -45.0f);
    const ensemble::Audio hot = test::makeLoopedMix(44100, -9.0f);
    const std::string mixPath = write("mix.wav", test::makeMusicLikeMix({3.0, 44100, true}));
    // Runs a full generation from the 3 s mix, with an optional reference and the given genre.
    const auto generation = [&](const std::string& reference, float genre) {
        TakenRequest request;
        request.kind = JobKind::Generation;
        request.sourcePath = mixPath;
        request.referencePath = reference;
        request.controls = defaultControls();
        request.controls[kGenre] = genre;
        Context c;
        return runGenerationJob(request, c.context, defaultGenerationPlan());
    };
    // Runs the reference job only for its possible failure; the result is discarded.
    const auto reference = [&](const std::string& path) {
        TakenRequest request;
        request.kind = JobKind::Reference;
        request.referencePath = path;
        Context c;
        runReferenceJob(request, c.context);
    };
    LoudnessStats bassy;  // a reference far from any mix: nearly all its energy below 150 Hz
    bassy.bandEnergy[0] = 0.97;
    bassy.bandEnergy[1] = bassy.bandEnergy[2] = bassy.bandEnergy[3] = 0.01;
    // The largest absolute band correction, with the reference fully applied, formatted to two
    // decimals.
    const auto largestCorrection = [&](const ensemble::Audio& source) {
        const ProposalResult p = proposalOf(source, {{kReferenceUse, 1.0f}}, &bassy);
        float largest = 0.0f;
        for (float c : p.appliedProfile.bandCorrectionDb) largest = std::max(largest, std::fabs(c));
        return fixed(largest, 2);
    };
    const std::string silentText = "La referencia no contiene musica audible.";

    struct Case {
        const char* name;
        std::function<std::string()> observe;
        std::string expected;
    };
    // Each clamp is shown by the setting beyond the line rendering the same samples as the clamped
    // value, while a setting inside the line renders differently.
    const Case cases[] = {
        {"dense: a glue of 30 % renders as 20 %", [&] { return sameMaster(dense, {{kGlue, 30.0f}}, {{kGlue, 20.0f}}); },
         "the same master"},
        {"dense: a glue of 15 % is kept", [&] { return sameMaster(dense, {{kGlue, 15.0f}}, {{kGlue, 20.0f}}); },
         "another master"},
        // Driven into the clipper, where maximize acts.
        {"dense: a maximize of 45 % renders as 35 %",
         [&] { return sameMaster(dense, {{kInput, 18.0f}, {kMaximize, 45.0f}}, {{kInput, 18.0f}, {kMaximize, 35.0f}}); },
         "the same master"},
        {"dense: a maximize of 25 % is kept",
         [&] { return sameMaster(dense, {{kInput, 18.0f}, {kMaximize, 25.0f}}, {{kInput, 18.0f}, {kMaximize, 35.0f}}); },
         "another master"},
        {"dense: a punch of 55 % renders as 65 %",
         [&] { return sameMaster(dense, {{kPunch, 55.0f}}, {{kPunch, 65.0f}}); }, "the same master"},
        {"dense: a punch of 75 % is kept", [&] { return sameMaster(dense, {{kPunch, 75.0f}}, {{kPunch, 65.0f}}); },
         "another master"},
        {"not dense: a glue of 30 % is kept", [&] { return sameMaster(music, {{kGlue, 30.0f}}, {{kGlue, 20.0f}}); },
         "another master"},
        {"dense: the band corrections stop at 1.5 dB", [&] { return largestCorrection(dense); }, "1.50"},
        {"not dense: the band corrections go past 1.5 dB", [&] { return largestCorrection(music); }, "2.50"},
        {"a master over 24 LU louder than its source plays the source 24 dB up",
         [&] { return fixed(proposalOf(faint, {{kInput, 18.0f}}).originalMatchGain, 3); }, fixed(std::pow(10.0, 1.2), 3)},
        {"a master over 24 LU quieter than its source plays the source 24 dB down",
         [&] {
             // The -9 LUFS loop with input, output and target all pulled down gives a master more
             // than 24 LU under the source, so the gain is 10^-1.2, about 0.0631.
             return fixed(proposalOf(hot, {{kInput, -18.0f}, {kOutput, -12.0f}, {kTarget, -18.0f}}).originalMatchGain, 4);
         },
         fixed(std::pow(10.0, -1.2), 4)},
        {"the diagnosis is written for the genre, whatever the style",
         [&] {
             const std::string text = generation("", 4.0f).diagnosticText;
             // "Genero elegido: " is 16 characters, so at points at the genre name.
             const std::size_t at = text.find("Genero elegido: ") + 16;
             return text.substr(at, text.find('\n', at) - at);
         },
         genreNames[4]},
        {"a reference at -67 LUFS is silent for the generation",
         [&] { return test::failureOf([&] { generation(noiseAt(scratch, "ref67.wav", -67.0f), 0.0f); }); }, silentText},
        {"a reference at -67 LUFS is silent for the reference job",
         [&] { return test::failureOf([&] { reference(noiseAt(scratch, "ref67.wav", -67.0f)); }); }, silentText},
        {"a reference at -63 LUFS is music for the reference job",
         [&] { return test::failureOf([&] { reference(noiseAt(scratch, "ref63.wav", -63.0f)); }); }, "(no failure)"},
        {"a 3 s segment at exactly -60 LUFS is not audible, and the diagnosis goes on",
         [&] { return segmentsAndReport(toneMeasuringExactly(-60.0f)); },
         "0 audible; Duracion 3.0 s | Genero elegido: " + std::string(genreNames[0])},
        {"a 3 s segment just above -60 LUFS is audible",
         [&] { return segmentsAndReport(toneMeasuringExactly(std::nextafter(-60.0f, 0.0f))); },
         "1 audible; Duracion 3.0 s | Genero elegido: " + std::string(genreNames[0])},
    };
    // Every observation is compared as text and labelled with its case name.
    for (const Case& c : cases) EXPECT_EQ(c.observe(), c.expected) << c.name;
}

#ifndef _WIN32  // ffmpeg is a Linux tool here; the Windows build runs under wine without it
TEST_F(GenerationJobFiles, TheMastersMeasureAsRecordedOnAnIndependentMeter)
{
    TakenRequest request;
    request.kind = JobKind::Generation;
    request.controls = defaultControls();
    request.sourcePath = write("mix.wav", test::makeMusicLikeMix({12.0, 44100, true}));
    Context c;
    JobResult result = runGenerationJob(request, c.context, defaultGenerationPlan());
    // The sample and true peak bounds below are set relative to the ceiling control.
    const float ceiling = request.controls[kCeiling];
    double previous = -100;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(result.proposals.slot[i]);
        const ProposalResult& p = *result.proposals.slot[i];
        const std::string path = scratch.file("master" + std::to_string(i) + ".wav");
        writeWav24(path, p.renderedAudio, 1.0f);
        const test::IndependentMeasure m = test::measureWithFfmpeg(path);
        // The integrated loudness agrees with the recorded value within 0.2 LU, and the sample
        // peak may exceed the ceiling only by ffmpeg's 0.1 dB rounding.
        EXPECT_NEAR(m.integrated, p.outputStats.integratedLufs, 0.2) << "proposal " << i;
        EXPECT_LE(m.samplePeak, ceiling + 0.05) << "proposal " << i;  // printed to 0.1 dB
        EXPECT_LE(m.truePeak, ceiling + 0.3 + 0.05) << "proposal " << i;
        // Starting from -100, each proposal must measure louder than the one before it.
        EXPECT_GT(m.integrated, previous) << "CONSERVAR < EQUILIBRAR < IMPACTAR, proposal " << i;
        previous = m.integrated;
        EXPECT_LE(p.playbackGain, 1.0f);
    }
    // The recommendation must be one of the first two proposals.
    EXPECT_TRUE(result.recommendedProposal == 0 || result.recommendedProposal == 1);
}
#endif

}  // namespace
}  // namespace velmora
