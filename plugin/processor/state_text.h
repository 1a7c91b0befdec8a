#pragma once

// The texts of the "info" and "profile" states and the number notation they
// share. Host-free and independent of the process locale: a host that sets a
// German locale must neither write "0,25" nor fail to read "0.25" back, or a
// saved project would lose its profile on another machine.

#include "dsp/tonal_profile.h"

#include <cstdint>
#include <string>

namespace velmora {

// Appends v in general notation with 6 significant digits, without trailing
// zeros or decimal point; fixed notation for decimal exponents -4..5, else
// exponent notation with a sign and at least two digits ("1e-05",
// "1.23457e+06"). Identical to printf "%.6g" in the C locale.
void appendNumber(std::string& out, float value);
std::string formatNumber(float value);

// Reads a leading decimal number: leading white space skipped, an optional
// sign, digits with an optional fraction and exponent; trailing characters are
// ignored. False when no number is there or it is too large for a float; one
// too small for a float reads as 0 with its sign, the way the usual text
// conversion gives it. The literals "inf" and "nan" are read as such, so
// callers test std::isfinite.
bool parseLeadingNumber(const char* text, float& value) noexcept;

// The nine values in front of the status text of the "info" state.
struct InfoFields {
    std::int32_t status = 0;          // JobStatus code
    float progress = 0;               // jobProgress as stored, percent
    float position = 0;               // parameter 31, percent
    float duration = 0;               // parameter 32, seconds
    bool dirty = true;                // the proposals do not match source and controls
    float play = 0;                   // parameter 15
    bool profileValid = false;        // valid flag of the live profile
    std::int32_t recommended = 1;     // index of the recommended proposal
    bool mastersReady = false;        // a current result exists and is not stale
};

// "status progress position duration dirty play valid recommended ready text":
// ten fields separated by exactly one space; the separator before the status
// text is always written, so an empty status text leaves a trailing space.
std::string formatInfoText(const InfoFields& fields, const std::string& statusText);

// The 15 values of the "profile" state: flag, integratedLufs, crestDb,
// stereoCorrelation, bandCorrectionDb[4], bandShare[4], dcOffset[2], targetLufs.
std::string formatProfileText(const TonalProfile& profile);

// Parses a "profile" text. True and the profile in `out` when it may be
// published; false when the text is refused, and `out` is then untouched:
// fewer than the eight leading values (flag, loudness, crest, correlation, four
// corrections), any value that is infinite, not a number or too large for a
// float (one too small reads as 0), a loudness outside -90..6 LUFS, a crest
// factor outside 0..200 dB or a correlation outside -1..1. Values that are out of range by design of the
// text are clamped: corrections to +-2.5 dB, shares to 0..1, DC offsets to
// +-0.05, the target to -32..-10 LUFS (missing: loudness - 2, clamped). Items
// after the first one that is not a number count as missing.
bool parseProfileText(const char* text, TonalProfile& out) noexcept;

}  // namespace velmora
