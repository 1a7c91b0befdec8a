// One proposal: targets per style, the dense-source limits, the refusals, the
// ceiling, the notes; and the split reconstructed-peak estimate.
#include "jobs/proposal_builder.h"

#include "dsp/reconstructed_peak.h"
#include "dsp/tonal_profile.h"
#include "jobs/offline_render.h"
#include "jobs/jobs_test_support.h"
#include "jobs/mix_generator.h"
#include "jobs/wav_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

struct Flags {
    std::atomic<bool> cancel{false};
    std::atomic<float> progress{0.0f};
};

ControlSnapshot controlsFor(int style, float target = -12.0f)
{
    ControlSnapshot controls = defaultControls();
    controls[kStyle] = static_cast<float>(style);
    controls[kTarget] = target;
    return controls;
}

using test::failureOf;
using Settings = std::vector<std::pair<ParameterIndex, float>>;

// A mix built once for the tests of this file (6 s keeps them short).
const ensemble::Audio& mix()
{
    static const ensemble::Audio audio = test::makeMusicLikeMix({6.0, 44100, true});
    return audio;
}

TEST(ProposalBuilding, EachStyleAimsAtTheTargetPlusItsOffsetAndStaysUnderTheCeiling)
{
    const float expected[3] = {-13.5f, -12.0f, -10.5f};
    for (int style = 0; style < 3; ++style) {
        Flags flags;
        const ProposalResult r = generateProposal(mix(), controlsFor(style), nullptr, flags.cancel, flags.progress, {});
        EXPECT_EQ(r.appliedTargetLufs, expected[style]) << "style " << style;
        EXPECT_EQ(r.ceilingDb, parameterTable[kCeiling].defaultValue);
        EXPECT_LE(r.truePeakDb, r.ceilingDb + 1e-4f) << "style " << style;
        EXPECT_LE(20.0f * std::log10(estimateTruePeak(r.renderedAudio)), r.ceilingDb + 1e-4f) << "style " << style;
        EXPECT_EQ(r.renderedAudio.frameCount(), mix().frameCount());
        EXPECT_EQ(r.renderedAudio.sampleRate, mix().sampleRate);
        EXPECT_EQ(flags.progress.load(), 100.0f);
        EXPECT_EQ(r.playbackGain, 1.0f) << "left for the generation";
        EXPECT_EQ(r.sourceStats.integratedLufs, r.sourceAnalysis.overall.integratedLufs);
        ASSERT_TRUE(r.sourceAudio);
        EXPECT_EQ(r.sourceAudio->samples, mix().samples) << "a copy of the source when none is shared";
        const float matched =
            std::pow(10.0f, (r.outputStats.integratedLufs - r.sourceStats.integratedLufs) / 20.0f);
        EXPECT_FLOAT_EQ(r.originalMatchGain, matched);
        ASSERT_GE(r.notes.size(), 2u);
        EXPECT_EQ(r.notes.substr(r.notes.size() - 42), "Comparar a igual volumen antes de elegir. ");
    }
}

// The gain in dB that a master gives its source over frames [from, to).
double gainOver(const ensemble::Audio& source, const ensemble::Audio& master, std::size_t from, std::size_t to)
{
    double in = 0.0, out = 0.0;
    for (std::size_t i = 2 * from; i < 2 * to; ++i) {
        in += static_cast<double>(source.samples[i]) * source.samples[i];
        out += static_cast<double>(master.samples[i]) * master.samples[i];
    }
    return 10.0 * std::log10(std::max(out, 1e-30) / std::max(in, 1e-30));
}

// The longest run of equal samples in one channel whose magnitude lies
// within 1 dB of the ceiling: a peak cut flat.
std::size_t longestFlatRunNear(const ensemble::Audio& audio, float ceilingDb)
{
    const float near = std::pow(10.0f, (ceilingDb - 1.0f) / 20.0f);
    std::size_t longest = 0;
    for (int channel = 0; channel < 2; ++channel) {
        std::size_t run = 0;
        for (std::size_t i = 0; i < audio.frameCount(); ++i) {
            const float x = audio.samples[2 * i + channel];
            const bool continues = i > 0 && x == audio.samples[2 * (i - 1) + channel];
            run = std::fabs(x) >= near ? (continues ? run + 1 : 1) : 0;
            longest = std::max(longest, run);
        }
    }
    return longest;
}

// A master is processed at its settings from its first frame: its opening
// has the gain that the same material has a second later, no peak there is
// cut flat, and the whole keeps its loudness and its ceiling on ffmpeg's
// meter. (The detectors, envelopes and the limiter start from rest, as in
// any stream, and account for what is left of the difference.)
TEST(ProposalBuilding, AMasterOpensAtTheGainItGivesTheSameMaterialASecondLater)
{
    struct Case {
        const char* name;
        ensemble::Audio source;
        float target;  // control target
    };
    const Case cases[] = {
        {"turned down 6 dB", test::makeLoopedMix(44100, -12.0f), -18.0f},
        {"turned up 12 dB", test::makeLoopedMix(44100, -24.0f), -12.0f},
        {"a loud downbeat at frame 0", test::makeLoopedMix(44100, -9.0f), -12.0f},
        {"96 kHz", test::makeLoopedMix(96000, -18.0f), -12.0f},
    };
    test::ScratchDir scratch;
    for (const Case& c : cases) {
        for (int style = 0; style < 3; ++style) {
            const std::string name = std::string(c.name) + ", style " + std::to_string(style);
            Flags flags;
            const ProposalResult r = generateProposal(c.source, controlsFor(style, c.target), nullptr, flags.cancel,
                                                      flags.progress, {});
            const std::size_t ms = static_cast<std::size_t>(c.source.sampleRate) / 1000;
            EXPECT_NEAR(gainOver(c.source, r.renderedAudio, 0, 50 * ms),
                        gainOver(c.source, r.renderedAudio, 1000 * ms, 1050 * ms), 0.5)
                << name << ": the first 50 ms against the same 50 ms of material a second later";
            EXPECT_LT(longestFlatRunNear(r.renderedAudio, r.ceilingDb), 3u) << name;
#ifndef _WIN32
            const std::string path = scratch.file("master.wav");
            writeWav24(path, r.renderedAudio, 1.0f);
            const test::IndependentMeasure m = test::measureWithFfmpeg(path);
            EXPECT_LE(m.truePeak, r.ceilingDb + 0.1) << name;
            // The loop's caps: three passes, and no further pass once the limiter reduces by 8 dB.
            if (r.renderPasses < 3 && r.maxLimiterReductionDb < 8.0f) {
                EXPECT_NEAR(m.integrated, r.appliedTargetLufs, 0.3 + 0.05) << name;  // printed to 0.1 LU
            }
#endif
        }
    }
}

// The level loop renders again until the master is within 0.3 LU of its
// target, at most three times, moving by at most 3 LU a pass, and makes no
// further pass once the limiter reduces by 8 dB; the notes follow in their
// order. The chain below is linear (no corrections, glue, dynamic EQ, clipper
// or saturation; the quiet sources stay under the ceiling), so a gain before
// the limiter misses the target by just that much on the first pass.
TEST(ProposalBuilding, TheLevelLoopStopsWithinItsToleranceAndStepsAtMostThreeLuAPass)
{
    const ensemble::Audio quiet = test::makeLoopedMix(44100, -24.0f);
    // Two steady tones: their crest of about 5 dB keeps them under the
    // ceiling even 5 LU over the target.
    ensemble::Audio tones;
    tones.sampleRate = 44100;
    for (int i = 0; i < 4 * 44100; ++i) {
        const double t = i / 44100.0;
        const float x = static_cast<float>(0.05 * std::sin(2.0 * test::kMixPi * 110.0 * t) +
                                           0.025 * std::sin(2.0 * test::kMixPi * 440.0 * t));
        tones.samples.push_back(x);
        tones.samples.push_back(x);
    }
    const ensemble::Audio loud = test::makeLoopedMix(44100, -9.0f);
    const ensemble::Audio dense = test::makeDenseOutOfPhaseNoise();
    const Settings linear = {{kAmount, 0.0f},       {kGlue, 0.0f},     {kLowControl, 0.0f},
                             {kHarshControl, 0.0f}, {kMaximize, 0.0f}, {kCharacter, 0.0f}};
    const std::string last = "Comparar a igual volumen antes de elegir. ";
    struct Case {
        const char* name;
        const ensemble::Audio* source;
        Settings settings;  // on top of the linear chain aiming at -18 LUFS
        int passes;
        float shortLu;  // target - measured loudness at the end; 0: within 0.3 LU
        std::string notes;
    };
    const Case cases[] = {
        {"on target at once: one pass", &quiet, {}, 1, 0.0f, last},
        {"0.25 LU short: within the tolerance, one pass", &quiet, {{kOutput, -0.25f}}, 1, 0.25f, last},
        {"1 LU short: a second pass closes the gap", &quiet, {{kOutput, -1.0f}}, 2, 0.0f, last},
        {"4 LU short: a step of 3 LU, then the rest", &quiet, {{kOutput, -4.0f}}, 3, 0.0f, last},
        {"5 LU over: a step of 3 LU down, then the rest", &tones, {{kInput, 5.0f}}, 3, 0.0f, last},
        {"8 LU short: two steps of 3 LU leave 2 LU after three passes", &quiet, {{kOutput, -8.0f}}, 3, 2.0f,
         "Objetivo LUFS no alcanzado. " + last},
        {"limited by 8 dB or more: no second pass", &loud, {{kTarget, -8.0f}, {kOutput, 1.0f}, {kCeiling, -3.0f}}, 1,
         2.15f, "Fuente alcanza 0 dBFS; revisa saturacion. Limitacion alta: baja Objetivo. Objetivo LUFS no alcanzado. " + last},
        {"limited by under 8 dB: a second pass, which the limiter then stops", &loud,
         {{kTarget, -8.0f}, {kOutput, -1.0f}, {kCeiling, -3.0f}}, 2, 1.42f,
         "Fuente alcanza 0 dBFS; revisa saturacion. Limitacion alta: baja Objetivo. Objetivo LUFS no alcanzado. " + last},
        {"every note, in order", &dense, {{kTarget, -8.0f}, {kInput, 18.0f}}, 1, -3.07f,
         "Fuente densa: procesamiento prudente. Fuente alcanza 0 dBFS; revisa saturacion. Limitacion alta: baja "
         "Objetivo. Objetivo LUFS no alcanzado. Revisa mono. " + last},
    };
    for (const Case& c : cases) {
        ControlSnapshot controls = controlsFor(1, -18.0f);
        for (const auto& [index, value] : linear) controls[index] = value;
        for (const auto& [index, value] : c.settings) controls[index] = value;
        Flags flags;
        const ProposalResult r = generateProposal(*c.source, controls, nullptr, flags.cancel, flags.progress, {});
        const float shortBy = r.appliedTargetLufs - r.outputStats.integratedLufs;
        EXPECT_EQ(r.renderPasses, c.passes) << c.name;
        if (c.shortLu == 0.0f) {
            EXPECT_LT(std::fabs(shortBy), 0.3f) << c.name;
        } else {
            EXPECT_NEAR(shortBy, c.shortLu, 0.15f) << c.name;
        }
        EXPECT_EQ(r.notes, c.notes) << c.name;
    }
}

TEST(ProposalBuilding, SharesTheGivenSourceAndUsesTheReferenceShapeOnlyWhenAskedFor)
{
    auto shared = std::make_shared<ensemble::Audio>(mix());
    LoudnessStats reference;
    reference.bandEnergy[0] = 0.9;  // a very bassy reference
    reference.bandEnergy[1] = reference.bandEnergy[2] = reference.bandEnergy[3] = 0.033;
    ControlSnapshot withReference = controlsFor(1), withoutUse = controlsFor(1);
    withReference[kReferenceUse] = 1.0f;
    withoutUse[kReferenceUse] = 0.0f;
    Flags a, b, c;
    const ProposalResult used = generateProposal(mix(), withReference, &reference, a.cancel, a.progress, shared);
    const ProposalResult ignored = generateProposal(mix(), withoutUse, &reference, b.cancel, b.progress, shared);
    const ProposalResult none = generateProposal(mix(), withReference, nullptr, c.cancel, c.progress, shared);
    EXPECT_EQ(used.sourceAudio.get(), shared.get());
    EXPECT_EQ(shared.use_count(), 4);
    EXPECT_GT(used.appliedProfile.bandCorrectionDb[0], ignored.appliedProfile.bandCorrectionDb[0]);
    for (int band = 0; band < 4; ++band) {
        EXPECT_EQ(ignored.appliedProfile.bandCorrectionDb[band], none.appliedProfile.bandCorrectionDb[band])
            << "no reference loaded: the genre shape, band " << band;
    }
}

TEST(ProposalBuilding, ADenseSourceIsTreatedCautiously)
{
    // Heavily clipped noise: crest well under 7 dB, louder than -12 LUFS.
    ensemble::Audio dense;
    dense.sampleRate = 44100;
    dense.samples.resize(2 * 44100 * 4);
    std::uint32_t state = 7u;
    for (float& x : dense.samples) {
        state = state * 1664525u + 1013904223u;
        const float white = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
        x = std::max(-0.5f, std::min(0.5f, 3.0f * white));
    }
    Flags flags;
    ControlSnapshot controls = controlsFor(2, -9.0f);
    const ProposalResult r = generateProposal(dense, controls, nullptr, flags.cancel, flags.progress, {});
    ASSERT_LT(r.sourceStats.crestDb, 7.0f);
    ASSERT_GT(r.sourceStats.integratedLufs, -12.0f);
    EXPECT_FLOAT_EQ(r.appliedTargetLufs, std::min(-7.5f, r.sourceStats.integratedLufs + 1.0f));
    EXPECT_EQ(r.notes.rfind("Fuente densa: procesamiento prudente. ", 0), 0u) << r.notes;
    for (float correction : r.appliedProfile.bandCorrectionDb) {
        EXPECT_LE(correction, 1.5f);
        EXPECT_GE(correction, -1.5f);
    }
}

TEST(ProposalBuilding, RefusesSilenceBeforeShortness)
{
    struct Case {
        const char* name;
        ensemble::Audio audio;
        const char* text;
    };
    ensemble::Audio silent2s;
    silent2s.sampleRate = 44100;
    silent2s.samples.assign(2 * 44100 * 2, 0.0f);
    Case cases[] = {
        {"silent 2 s", silent2s, "No hay suficiente musica audible para analizar."},
        {"empty", ensemble::Audio{}, "No hay suficiente musica audible para analizar."},
        {"music of 2.9 s", test::makeMusicLikeMix({2.9, 44100, false}), "Importa al menos 3 segundos de mezcla."},
    };
    for (const Case& c : cases) {
        Flags flags;
        EXPECT_EQ(failureOf([&] { generateProposal(c.audio, controlsFor(1), nullptr, flags.cancel, flags.progress, {}); }),
                  c.text)
            << c.name;
    }
}

TEST(ProposalBuilding, ACancelStopsEveryLongStep)
{
    Flags flags;
    flags.cancel = true;
    EXPECT_EQ(failureOf([&] { generateProposal(mix(), controlsFor(1), nullptr, flags.cancel, flags.progress, {}); }),
              "Analisis cancelado.");
    EXPECT_EQ(failureOf([&] { estimateTruePeakCancellable(mix(), flags.cancel, 1); }), "Trabajo cancelado.");
    EXPECT_EQ(failureOf([&] { estimateTruePeakCancellable(mix(), flags.cancel, 4); }), "Trabajo cancelado.");
}

TEST(ReconstructedPeakInPieces, EqualsTheWholeEstimateBitForBit)
{
    // The loud opening: its inter-sample peaks lie above the samples.
    ensemble::Audio audio;
    audio.sampleRate = mix().sampleRate;
    audio.samples.assign(mix().samples.begin(), mix().samples.begin() + 2 * 30000);
    const float whole = estimateTruePeak(audio);
    ASSERT_GT(whole, *std::max_element(audio.samples.begin(), audio.samples.end()));
    for (std::size_t piece : {1u, 2u, 23u, 48u, 1000u, 16384u}) {
        float peak = 0.0f;
        for (std::size_t first = 0; first < audio.frameCount(); first += piece)
            peak = std::max(peak, estimateTruePeakOfFrames(audio, first, first + piece));
        EXPECT_EQ(peak, whole) << "pieces of " << piece << " frames";
    }
    std::atomic<bool> cancel{false};
    for (unsigned threads : {1u, 2u, 3u, 8u})
        EXPECT_EQ(estimateTruePeakCancellable(mix(), cancel, threads), estimateTruePeak(mix())) << threads << " threads";
    // A piece near the end, and one of a short buffer, see the zeros beyond it.
    ensemble::Audio shortOne;
    shortOne.samples = {0.0f, 0.0f, 1.0f, -1.0f, 0.0f, 0.0f, -1.0f, 1.0f};
    EXPECT_EQ(std::max(estimateTruePeakOfFrames(shortOne, 0, 2), estimateTruePeakOfFrames(shortOne, 2, 4)),
              estimateTruePeak(shortOne));
    EXPECT_EQ(estimateTruePeakOfFrames(shortOne, 3, 3), 0.0f);
}

// The audio fed to a watch the way a render writes it: appended in chunks of
// `chunk` frames into reserved room, each followed by framesWritten.
float watchedPeak(const ensemble::Audio& audio, std::size_t chunk, unsigned helpers, const std::atomic<bool>& cancel)
{
    TruePeakWatch watch(audio.frameCount(), cancel, helpers);
    ensemble::Audio written;
    written.sampleRate = audio.sampleRate;
    written.samples.reserve(audio.samples.size());
    for (std::size_t at = 0; at < audio.frameCount(); at += chunk) {
        const std::size_t end = std::min(audio.frameCount(), at + chunk);
        written.samples.insert(written.samples.end(), audio.samples.begin() + 2 * at, audio.samples.begin() + 2 * end);
        watch.framesWritten(written.samples.data(), end);
    }
    watch.renderEnds();
    return watch.finish(written);
}

TEST(ReconstructedPeakWhileRendering, EqualsTheWholeEstimateBitForBit)
{
    // Inter-sample overshoots that only the interpolation sees, put where the
    // pieces and their copied neighbourhoods begin and end.
    const auto withOvershoots = [](std::size_t frames, std::vector<std::size_t> at) {
        ensemble::Audio audio;
        audio.sampleRate = 44100;
        audio.samples.assign(mix().samples.begin(), mix().samples.begin() + 2 * frames);
        for (float& x : audio.samples) x *= 0.3f;
        for (std::size_t a : at)
            for (std::size_t k = 0; k < 4 && a + k < frames; ++k)
                audio.samples[2 * (a + k)] = audio.samples[2 * (a + k) + 1] = (k % 2 ? -0.8f : 0.8f) * (1 + a % 3);
        return audio;
    };
    const std::size_t p = kPeakPieceFrames;
    ensemble::Audio late = withOvershoots(3 * p + 100, {p - 2, 2 * p + 23});
    ensemble::Audio nanAfterPiece = withOvershoots(3 * p, {p - 30});
    nanAfterPiece.samples[2 * (p + 24)] = std::nanf("");  // within the finiteness check of piece 0, past its taps
    ensemble::Audio nanInside = withOvershoots(2 * p + 5, {p + 3});
    nanInside.samples[2 * (p + 100) + 1] = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        ensemble::Audio audio;
    };
    const Case cases[] = {
        {"empty", ensemble::Audio{}},
        {"ten frames", withOvershoots(10, {3})},
        {"exactly one piece", withOvershoots(p, {p - 3})},
        {"one piece and one frame", withOvershoots(p + 1, {p - 2})},
        {"a last piece of 26 frames", withOvershoots(p + 26, {p + 20, 5})},
        {"overshoots at piece edges", late},
        {"a NaN just past a piece's reach", nanAfterPiece},
        {"an infinity inside a piece", nanInside},
        {"the 6 s mix", mix()},
    };
    std::atomic<bool> cancel{false};
    for (const Case& c : cases) {
        const float whole = estimateTruePeak(c.audio);
        for (std::size_t chunk : {std::size_t{512}, std::size_t{1}, std::size_t{7000}, std::size_t{1} << 30}) {
            if (chunk == 1 && c.audio.frameCount() > 4 * p) continue;  // frame by frame only over short buffers
            for (unsigned helpers : {0u, 1u, 3u})
                EXPECT_EQ(watchedPeak(c.audio, chunk, helpers, cancel), whole)
                    << c.name << ", chunks of " << chunk << ", " << helpers << " helpers";
        }
    }
    EXPECT_GT(estimateTruePeak(late), *std::max_element(late.samples.begin(), late.samples.end()))
        << "the overshoots lie between the samples";
}

TEST(ReconstructedPeakWhileRendering, FollowsARealRenderAndStopsWithItsCancel)
{
    Flags flags;
    TonalProfile profile;
    for (unsigned helpers : {0u, 1u, 2u}) {
        TruePeakWatch watch(mix().frameCount(), flags.cancel, helpers);
        float limiter = 0.0f;
        const ensemble::Audio out = renderThroughChain(mix(), defaultControls(), profile, flags.cancel,
                                                       flags.progress, 20, 40, limiter, nullptr, {}, &watch);
        EXPECT_EQ(watch.finish(out), estimateTruePeak(out)) << helpers << " helpers";
    }

    // A render that stops at its cancel leaves the watch, which then goes
    // with its helpers; a finish that finds the flag set fails with the text.
    Flags cancelled;
    cancelled.cancel = true;
    {
        TruePeakWatch watch(mix().frameCount(), cancelled.cancel, 2);
        float limiter = 0.0f;
        EXPECT_EQ(failureOf([&] {
                      renderThroughChain(mix(), defaultControls(), profile, cancelled.cancel, cancelled.progress, 20,
                                         40, limiter, nullptr, {}, &watch);
                  }),
                  "Trabajo cancelado.");
    }
    for (unsigned helpers : {0u, 2u})
        EXPECT_EQ(failureOf([&] { watchedPeak(mix(), 512, helpers, cancelled.cancel); }), "Trabajo cancelado.")
            << helpers << " helpers";
}

}  // namespace
}  // namespace velmora
