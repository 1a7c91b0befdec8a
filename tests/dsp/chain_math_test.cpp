#include "dsp/chain_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace cm = velmora::chain_math;

// Relative difference, in units of double epsilon.
double relativeError(double value, double reference)
{
    if (reference == 0.0) return value == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    return std::fabs(value - reference) / std::fabs(reference) / std::numeric_limits<double>::epsilon();
}

std::vector<double> tanhArguments()
{
    std::vector<double> x = {0.0, -0.0, 1e-300, -1e-300, 1e-20, 1e-12, 1e-8, 1e-4, 0.01, 0.1, 0.3465, 0.3466,
                             0.5, 1.0, 2.0, 5.0, 18.0, 19.0, 19.1, 20.0, 21.0, 40.0, 700.0, 1e300};
    for (double v = -25.0; v <= 25.0; v += 0.0137) x.push_back(v);
    for (double v = 1e-6; v < 1.0; v *= 1.07) {
        x.push_back(v);
        x.push_back(-v);
    }
    return x;
}

TEST(ChainMath, TanhStaysWithinAFewUnitsOfTheRuntimesTanh)
{
    const std::vector<double> x = tanhArguments();
    for (double v : x) EXPECT_LE(relativeError(cm::tanh(v), std::tanh(v)), 4.0) << "x = " << v;
    for (std::size_t i = 0; i + 8 <= x.size(); i += 8) {
        double out[8];
        cm::tanh8(&x[i], out);
        for (int j = 0; j < 8; ++j) {
            EXPECT_LE(relativeError(out[j], std::tanh(x[i + j])), 4.0) << "x = " << x[i + j];
            EXPECT_EQ(std::signbit(out[j]), std::signbit(x[i + j])) << "x = " << x[i + j];
        }
    }
}

TEST(ChainMath, Exp10AndLog10MatchTheRuntime)
{
    // exp(x ln 10) inherits the rounding of x ln 10: about 2.3 |x| units.
    for (double x = -4.0; x <= 2.0; x += 0.01)
        EXPECT_LE(relativeError(cm::exp10(x), std::pow(10.0, x)), 2.0 + 3.0 * std::fabs(x)) << x;
    for (double x = 1e-12; x < 1e4; x *= 1.3)
        EXPECT_LE(std::fabs(cm::log10(x) - std::log10(x)), 4.0 * std::numeric_limits<double>::epsilon() * 12.0) << x;
}

}  // namespace
