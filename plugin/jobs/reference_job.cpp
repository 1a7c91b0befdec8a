/*
 * Reads the reference WAV, measures it with progress from 0 to 25, refuses it below -65 LUFS, and
 * returns only its four band shares, each band energy over their sum.
 */
#include "jobs/reference_job.h"

#include "jobs/generation_job.h"
#include "jobs/source_analysis.h"
#include "jobs/wav_reader.h"

#include <algorithm>
#include <stdexcept>

namespace velmora {

BandShares bandSharesOf(const LoudnessStats& stats) noexcept
{
    double sum = 0.0;
    for (int band = 0; band < 4; ++band) sum += stats.bandEnergy[band];
    // All-zero energies give shares of 0 rather than NaN; energies 1, 1, 2, 0 give shares 0.25,
    // 0.25, 0.5, 0.
    const double total = std::max(sum, 1e-20);
    BandShares shares;
    for (int band = 0; band < 4; ++band) shares.bandShare[band] = static_cast<float>(stats.bandEnergy[band] / total);
    return shares;
}

JobResult runReferenceJob(const TakenRequest& request, JobContext& context)
{
    LoudnessStats stats;
    {
        const ensemble::Audio audio = readWavFile(request.referencePath);
        stats = measureBuffer(audio, context.cancelRequested, context.progress, 0.0f, 25.0f);
    }
    if (stats.integratedLufs < -65.0f) throw std::runtime_error(kSilentReferenceText);
    JobResult result;
    result.referenceShares = bandSharesOf(stats);
    return result;
}

}  // namespace velmora
