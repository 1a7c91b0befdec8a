#pragma once

#include "dsp/loudness_meter.h"
#include "dsp/tonal_profile.h"
#include "jobs/audio.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velmora {

// The analysis of a whole mix.
struct SourceAnalysis {
    LoudnessStats overall;        // measurement of the whole source
    double durationSeconds = 0;   // frame count / sample rate
    double channelMean[2] = {};   // mean of the left and of the right samples
    double balanceDb = 0;         // 10 log10(sum L^2 / sum R^2), floors 1e-20; > 0 when the left is louder
    float segmentSpread = 0;      // spread in LU of the audible 3 s segments; 0 with fewer than two
    std::int32_t audibleSegments = 0;  // 3 s segments louder than -60 LUFS
};

// One rendered proposal with everything measured about it. Built and completed
// on the worker thread; once published it is never changed, so the audio
// thread, the editor's report and the worker read it without a lock.
struct ProposalResult {
    std::shared_ptr<ensemble::Audio> sourceAudio;  // the decoded mix, shared by the three proposals of a generation
    ensemble::Audio renderedAudio;                 // the master: same rate and length as the source
    LoudnessStats sourceStats;                     // whole-source measurement (= sourceAnalysis.overall)
    LoudnessStats outputStats;                     // measurement of renderedAudio after the ceiling scaling
    TonalProfile appliedProfile;                   // the profile the render applied
    SourceAnalysis sourceAnalysis;                 // analysis of the source
    std::int32_t genreIndex = 0;                   // control genre truncated toward zero
    float ceilingDb = -1.3f;                       // control ceiling, dBFS
    float appliedTargetLufs = -12.0f;              // loudness target of this proposal, LUFS
    float maxClipReductionDb = 0.0f;               // largest soft-clip reduction of the last render, dB
    float originalMatchGain = 1.0f;                // linear gain that brings the source to the master's loudness
    float playbackGain = 1.0f;                     // linear preview/compare gain, at most 1
    float truePeakDb = -90.0f;                     // estimated reconstructed peak of renderedAudio, dBFS, >= -90
    float maxLimiterReductionDb = 0.0f;            // largest limiter reduction of the last render, dB
    std::int32_t renderPasses = 0;                 // renders the level loop made towards the target, 1..3
    std::string notes;                             // sentences, each ending with ". "
    // Number of the installation that published this record, given by the
    // worker with the whole set (1, 2, ...; 0 before installation). Unlike the
    // record's address, which a later allocation may reuse, it never repeats,
    // so the preview tells a new set from the one it played by this number.
    std::uint64_t setNumber = 0;
};

// The three proposals of one generation, slot i holding style i
// (CONSERVAR, EQUILIBRAR, IMPACTAR). Slots are destroyed 2, 1, 0.
struct ProposalSet {
    std::unique_ptr<ProposalResult> slot[3];

    ProposalSet() = default;
    ProposalSet(ProposalSet&&) noexcept = default;
    ProposalSet& operator=(ProposalSet&& other) noexcept
    {
        if (this != &other) {
            clear();
            for (int i = 0; i < 3; ++i) slot[i] = std::move(other.slot[i]);
        }
        return *this;
    }
    ~ProposalSet() { clear(); }

    void clear() noexcept
    {
        for (int i = 2; i >= 0; --i) slot[i].reset();
    }
};

}  // namespace velmora
