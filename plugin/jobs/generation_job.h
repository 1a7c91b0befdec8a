#pragma once

// The generation job: the user's mix and the controls of a "generate" request
// become the three proposals CONSERVAR, EQUILIBRAR and IMPACTAR, matched to
// one playback level under the ceiling, with a recommendation. The worker
// installs the set (job_worker.cpp).

#include "jobs/job_worker.h"
#include "jobs/proposal_builder.h"
#include "jobs/proposal_records.h"

#include <memory>

namespace velmora {

inline constexpr const char* kSilentReferenceText = "La referencia no contiene musica audible.";

// How a generation uses the machine; the proposals are the same either way.
struct GenerationPlan {
    bool parallelProposals = true;  // one thread per proposal; false builds them one after another
    ProposalOptions proposalOptions;  // per proposal
};

// The plan for the cores this process may use (usableCoreCount): proposals
// in parallel when there is more than one, the cores left over shared out to
// the peak estimates, and two threads for the analysis where there are two.
GenerationPlan defaultGenerationPlan() noexcept;

// The common playback level: fills playbackGain of the three (all present)
// so that they play at one loudness and neither they nor the mix, played at
// that gain, peak above ceilingDb. All in single precision.
void matchPlaybackLevels(ProposalSet& set, float ceilingDb) noexcept;

// The recommended proposal, judged from EQUILIBRAR alone: 0 (CONSERVAR) when
// it limits or clips hard, loses crest or ends out of phase, else 1.
std::int32_t recommendProposal(const ProposalResult& equilibrar) noexcept;

// [worker thread] Builds the three proposals of source with the job's
// controls (control style set to 0, 1, 2 in turn). Shows "Generando propuesta
// n de 3..." through the context, sets generatingProposal and moves the job
// progress (one bar over the three: one after another, proposal g at p
// percent; in parallel, g 0 and p the sum of the three proposals' progress
// until all are built, then g 2 and p 100). A cancel or a
// stop seen in the context stops every proposal at its next check. Throws the
// first failure of a proposal; a cancel or stop seen between proposals (one
// after another) or after the last gives a set with empty slots.
ProposalSet buildProposalSet(const std::shared_ptr<ensemble::Audio>& source, const ControlSnapshot& controls,
                             const LoudnessStats* referenceStats, JobContext& context, const GenerationPlan& plan);

// [worker thread] The whole job up to the installation: reads the mix (and
// measures the reference, progress 0..25), builds the set, matches it,
// recommends and writes the diagnosis. Throws the reader's texts,
// kSilentReferenceText, the proposal refusals and the cancel texts.
JobResult runGenerationJob(const TakenRequest& request, JobContext& context, const GenerationPlan& plan);

}  // namespace velmora
