#pragma once

#include <cmath>

namespace velmora {

// Second-order section in transposed direct form II, 64-bit. Coefficients are
// stored already divided by a0. A fresh section passes its input unchanged.
struct Biquad {
    double b0 = 1.0;  // feed-forward coefficients
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;  // feedback coefficients (sign convention: y = ... - a1 y[n-1] - a2 y[n-2])
    double a2 = 0.0;
    double s1 = 0.0;  // state values
    double s2 = 0.0;

    // One sample through the section. States that have decayed below 1e-25
    // are flushed to exactly 0 so that silence never leaves denormals behind.
    inline double process(double x) noexcept
    {
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        if (std::fabs(s1) < 1e-25) s1 = 0.0;
        if (std::fabs(s2) < 1e-25) s2 = 0.0;
        return y;
    }

    void clearState() noexcept { s1 = 0.0; s2 = 0.0; }
};

}  // namespace velmora
