/*
 * Turns a loudness measurement into a TonalProfile: a loudness target 2 dB below the measured
 * level, any DC offsets worth removing, and per-band gain corrections that move the measured
 * shares of four-band energy toward a target shape. That shape comes from targetShape's band
 * energies when they hold any, and from row 0 of genreShares otherwise. genreRow maps the genre
 * parameter to a row of that table.
 */
#include "dsp/tonal_profile.h"

#include <algorithm>
#include <cmath>

namespace velmora {

const double genreShares[kGenreCount][4] = {
    {0.24, 0.26, 0.35, 0.15},  // GENERAL
    {0.30, 0.23, 0.32, 0.15},  // URBANO
    {0.33, 0.24, 0.30, 0.13},  // TRAP / RAP
    {0.23, 0.25, 0.35, 0.17},  // POP
    {0.20, 0.28, 0.36, 0.16},  // ACUSTICO
    {0.30, 0.22, 0.31, 0.17},  // ELECTRONICA
};

int genreRow(float genre) noexcept
{
    if (!(genre > 0.0f)) return 0;  // negative, zero and NaN
    if (genre >= static_cast<float>(kGenreCount - 1)) return kGenreCount - 1;
    return static_cast<int>(genre);  // truncation toward zero
}

TonalProfile buildTonalProfile(const LoudnessStats& measured, const LoudnessStats* targetShape) noexcept
{
    TonalProfile profile;
    // NaN loudness never builds a profile either: the comparison below is written
    // so that it falls through to the defaults.
    if (!(measured.integratedLufs >= -65.0f) || measured.frameCount == 0) return profile;

    profile.valid = true;
    // Measured -14 gives -16; measured -40 gives -42, held to -32.
    profile.targetLufs = std::clamp(measured.integratedLufs - 2.0f, -32.0f, -10.0f);

    for (int c = 0; c < 2; ++c) {
        const double dc = measured.dcOffset[c];
        profile.dcOffset[c] = std::fabs(dc) > 0.002 ? std::clamp(static_cast<float>(dc), -0.05f, 0.05f) : 0.0f;
    }

    profile.integratedLufs = measured.integratedLufs;
    profile.crestDb = measured.crestDb;
    profile.stereoCorrelation = static_cast<float>(measured.stereoCorrelation);

    const double* e = measured.bandEnergy;
    const double measuredSum = std::max(e[0] + e[1] + e[2] + e[3], 1e-20);

    double target[4] = {genreShares[0][0], genreShares[0][1], genreShares[0][2], genreShares[0][3]};
    if (targetShape != nullptr) {
        const double* t = targetShape->bandEnergy;
        const double shapeSum = t[0] + t[1] + t[2] + t[3];
        if (shapeSum > 1e-10)
            for (int i = 0; i < 4; ++i) target[i] = t[i] / shapeSum;
    }

    for (int i = 0; i < 4; ++i) {
        const double share = e[i] / measuredSum;
        profile.bandShare[i] = static_cast<float>(share);
        // Half the dB ratio of the energy shares, e.g. target 0.24 against share 0.12 gives 5
        // log10 2 ≈ 1.5 dB; the 1e-6 floors keep the log finite for an empty band.
        const double correction = 5.0 * std::log10(std::max(target[i], 1e-6) / std::max(share, 1e-6));
        profile.bandCorrectionDb[i] = static_cast<float>(std::clamp(correction, -2.5, 2.5));
    }
    return profile;
}

}  // namespace velmora
