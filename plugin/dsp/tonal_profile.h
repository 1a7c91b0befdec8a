#pragma once

#include "dsp/loudness_meter.h"

namespace velmora {

// What the mastering chain knows about a programme before it corrects it.
// A default-constructed profile is the "no profile" value (valid = false).
struct TonalProfile {
    float bandShare[4] = {};         // share of each band in the sum of the four (<150, 150-600, 600-4000, >4000 Hz)
    float bandCorrectionDb[4] = {};  // gain correction per band, dB, within -2.5..+2.5
    float dcOffset[2] = {};          // DC offset of left and right that the chain removes, within -0.05..+0.05
    float targetLufs = -16.0f;       // loudness target, LUFS, within -32..-10
    float integratedLufs = -90.0f;   // measured integrated loudness, LUFS
    float crestDb = 12.0f;           // measured crest factor, dB
    float stereoCorrelation = 1.0f;  // measured left/right correlation
    bool valid = false;              // the measurement held enough programme to build a profile
};

constexpr int kGenreCount = 6;

// Target band shapes per genre (rows sum to 1); row 0 is also the fallback shape.
extern const double genreShares[kGenreCount][4];

// Row of genreShares for a value of the genre parameter: truncated toward zero
// and limited to 0..5 (NaN gives row 0).
int genreRow(float genre) noexcept;

// Derives a profile from a measurement. Of targetShape (may be null) only the
// four bandEnergy entries are read, as relative weights.
TonalProfile buildTonalProfile(const LoudnessStats& measured, const LoudnessStats* targetShape) noexcept;

}  // namespace velmora
