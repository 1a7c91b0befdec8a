#pragma once

// The two report texts of the processor, composed from values the caller has
// already read: the job report (what the offline WAV job shows the user) and
// the live report (the measurements of the master channel). The reading, with
// its lock and its sequence-lock tries, is ProcessorCore::buildReport's part.
// Lines are separated by a single line feed; Spanish, without accents.

#include "jobs/proposal_records.h"

#include <cstdint>
#include <string>

namespace velmora {

struct LiveSnapshot;

// The job report. `current` is the proposal being previewed (null before the
// first generation), `dirty` the master's stale mark, `style` parameter 11 as
// stored, `recommended` the recommended proposal's index and `diagnosticText`
// the diagnosis of the last analysis or generation. The caller holds jobMutex,
// which keeps `current` alive until the text is complete.
std::string buildJobReportText(const ProposalResult* current, bool dirty, float style, std::int32_t recommended,
                               const std::string& diagnosticText);

// The job report when there is neither a master that is not stale nor a
// diagnosis: the invitation to start. The report export saves nothing then.
extern const char* const kJobReportInvitationText;

// The live report's three-line text for a channel that has not been measured
// long or loud enough, or whose snapshot could not be read.
extern const char* const kLiveReportNoDataText;

// True when the snapshot holds a measurement the live report shows in full:
// at least 3 s, at least -60 LUFS at the input.
bool liveSnapshotHasMeasurement(const LiveSnapshot& snapshot) noexcept;

// The full live report for a snapshot that has a measurement (otherwise the
// no-data text). `reductionDb` is parameter 29 as last published and
// `profileValid` the valid flag of the channel profile.
std::string buildLiveReportText(const LiveSnapshot& snapshot, float reductionDb, bool profileValid);

// A snapshot being written during every try gives the no-data text; the next
// call tries again.
constexpr int kLiveReportTries = 3;

// Calls tryRead(out) at most kLiveReportTries times and stops at the first
// consistent copy. False when every try failed.
template <typename TryRead>
bool readLiveSnapshotWithRetries(TryRead&& tryRead, LiveSnapshot& out)
{
    for (int attempt = 0; attempt < kLiveReportTries; ++attempt)
        if (tryRead(out)) return true;
    return false;
}

}  // namespace velmora
