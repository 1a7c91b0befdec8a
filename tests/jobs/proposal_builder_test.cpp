// One proposal: targets per style, the dense-source limits, the refusals, the
// ceiling, the notes; and the split reconstructed-peak estimate.
#include "jobs/proposal_builder.h"

#include "dsp/reconstructed_peak.h"
#include "dsp/tonal_profile.h"
#include "jobs/offline_render.h"
#include "jobs/jobs_test_support.h"
#include "jobs/mix_generator.h"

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
