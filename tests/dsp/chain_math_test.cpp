#include "dsp/chain_math.h"

#include "dsp/four_lanes.h"
#include "dsp/lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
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

// Each lane rounded to 32-bit and widened back, as the conversions of one
// lane give it, whatever the compiler makes of the two lanes together.
TEST(ChainMath, TheLaneRoundingToFloatRoundsEveryLane)
{
    const std::vector<double> x = {0.1, -0.15119412345678, 1.03018123456789, 1e-40, -1e-46, 3.5e38, -0.0, 0.5};
    for (std::size_t i = 0; i + 2 <= x.size(); ++i) {
        double out[2];
        velmora::lanes::roundedToFloat(velmora::lanes::Lanes2::load(&x[i])).store(out);
        for (std::size_t j = 0; j < 2; ++j) {
            const double expected = static_cast<double>(static_cast<float>(x[i + j]));
            EXPECT_EQ(std::memcmp(&out[j], &expected, sizeof expected), 0)
                << "x = " << x[i + j] << ": " << out[j] << ", not " << expected;
        }
    }
}

// Float gains across the designs' range (every 4099th float below 20 dB in
// magnitude, both signs), with the edges and gains the chain is known to meet.
std::vector<float> designGains()
{
    std::vector<float> gains = {0.0f, -0.0f, 1e-30f, -1e-30f, -0.731987714767456f, -1.911168098449707f,
                                19.999998f, -19.999998f, 12.5f, -12.5f, 6.0f, -6.0f};
    const float top = 20.0f;
    std::uint32_t topBits;
    std::memcpy(&topBits, &top, sizeof topBits);
    for (std::uint32_t bits = 1; bits < topBits; bits += 4099) {
        float g;
        std::memcpy(&g, &bits, sizeof g);
        gains.push_back(g);
        gains.push_back(-g);
    }
    return gains;
}

// The number of gains whose amplitude is not std::pow(10, g / 40), bit for bit.
int amplitudesApartFromPow(const std::vector<float>& gains)
{
    cm::DesignAmplitudes amplitude;
    int apart = 0;
    for (const float g : gains) {
        const double a = amplitude(g), b = std::pow(10.0, static_cast<double>(g) / 40.0);
        if (std::memcmp(&a, &b, sizeof a) != 0 && ++apart <= 5) ADD_FAILURE() << "gain " << g << " dB";
    }
    return apart;
}

TEST(ChainMath, TheDesignAmplitudesAreThoseOfPowBitForBit)
{
    const std::vector<float> gains = designGains();
    EXPECT_EQ(amplitudesApartFromPow(gains), 0);
#if defined(__MINGW32__) && defined(__x86_64__)
    // Hosts may run their threads with the x87 unit at 53-bit precision.
    unsigned short saved, fiftyThree;
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    fiftyThree = static_cast<unsigned short>((saved & ~0x0300u) | 0x0200u);
    __asm__ volatile("fldcw %0" : : "m"(fiftyThree));
    const int apartAt53 = amplitudesApartFromPow(gains);
    __asm__ volatile("fldcw %0" : : "m"(saved));
    EXPECT_EQ(apartAt53, 0) << "at 53-bit x87 precision";
#endif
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

// The run forms: within their bounds of the runtime over the ranges given,
// the same bits in two and four lanes, for any count (the last partial group
// included) and in place.
TEST(ChainMath, Log10ManyAndExp10ManyMatchTheRuntimeInEveryLaneWidth)
{
    struct Range {
        const char* name;
        bool log;  // log10Many, else exp10Many
        double from, to, step;
        bool geometric;
    };
    const Range ranges[] = {
        {"log10 over the whole normal range", true, 2.3e-308, 1e300, 1.0137, true},
        {"log10 around 1 (ratios, levels)", true, 0.5, 2.0, 1.3e-5, false},
        {"log10 just around 1", true, 1.0 - 1e-6, 1.0 + 1e-6, 1.1e-9, false},
        {"log10 of the chain's levels", true, 3.16228e-5, 40.0, 1.001, true},
        {"exp10 over the stated range", false, -300.0, 300.0, 0.00731, false},
        {"exp10 of gain reductions in dB / 20", false, -1.0, 0.0, 1.1e-5, false},
    };
    std::vector<bool> widths = {false};
    if (velmora::fourLanesAvailable()) widths.push_back(true);
    for (const Range& r : ranges) {
        std::vector<double> x;
        for (double v = r.from; v <= r.to; v = r.geometric ? v * r.step : v + r.step) x.push_back(v);
        x.push_back(1.0);
        if (!r.log) x.push_back(0.0);
        std::vector<std::vector<double>> results;
        for (const bool wide : widths) {
            std::vector<double> y(x.size());
            if (r.log)
                cm::log10Many(x.data(), y.data(), static_cast<unsigned>(x.size()), wide);
            else
                cm::exp10Many(x.data(), y.data(), static_cast<unsigned>(x.size()), wide);
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double reference = r.log ? std::log10(x[i]) : std::pow(10.0, x[i]);
                const double bound = r.log ? 2.0 : 2.0 + 3.0 * std::fabs(x[i]);
                EXPECT_LE(relativeError(y[i], reference), bound) << r.name << ", x = " << x[i];
            }
            results.push_back(y);
        }
        if (results.size() == 2) {
            std::size_t differing = 0;
            for (std::size_t i = 0; i < x.size(); ++i)
                differing += std::memcmp(&results[0][i], &results[1][i], sizeof(double)) != 0;
            EXPECT_EQ(differing, 0u) << r.name << ": two and four lanes disagree";
        }
        // Every count from 1 to 9, in place: the same values as the whole array.
        for (const bool wide : widths)
            for (unsigned count = 1; count <= 9 && count <= x.size(); ++count) {
                std::vector<double> y(x.begin() + 3, x.begin() + 3 + std::min<std::size_t>(count, x.size() - 3));
                const auto n = static_cast<unsigned>(y.size());
                if (r.log)
                    cm::log10Many(y.data(), y.data(), n, wide);
                else
                    cm::exp10Many(y.data(), y.data(), n, wide);
                for (unsigned i = 0; i < n; ++i)
                    EXPECT_EQ(std::memcmp(&y[i], &results[0][3 + i], sizeof(double)), 0)
                        << r.name << ", " << n << " values in place, value " << i << (wide ? ", four lanes" : "");
            }
    }
}

// The release factors of a run are the frame-by-frame series, bit for bit,
// in every lane width and for every count, and within 2 units of the
// runtime's exp.
TEST(ChainMath, LimiterReleasesAreTheSeriesOfEachFrame)
{
    std::vector<float> envelope;
    for (float e = 0.0f; e < 0.4f; e += 0.0007f) envelope.push_back(e);
    envelope.insert(envelope.end(), {0.25f, 1.0f, 3.0f, 40.0f, 1e-30f});
    std::vector<bool> widths = {false};
    if (velmora::fourLanesAvailable()) widths.push_back(true);
    for (const double fs : {16000.0, 44100.0, 192000.0})
        for (const bool wide : widths)
            for (const unsigned count : {1u, 2u, 3u, 5u, 7u, static_cast<unsigned>(envelope.size())}) {
                std::vector<float> out(count);
                cm::limiterReleases(envelope.data(), out.data(), count, fs, wide);
                for (unsigned i = 0; i < count; ++i) {
                    const double rho = 0.035 + 0.075 * std::min(4.0 * static_cast<double>(envelope[i]), 1.0);
                    const float expected = static_cast<float>(cm::expOfSmallNegative(1.0 / (rho * fs)));
                    EXPECT_EQ(std::memcmp(&out[i], &expected, sizeof(float)), 0)
                        << "fs " << fs << ", envelope " << envelope[i] << ", count " << count << (wide ? ", four lanes" : "");
                    EXPECT_LE(relativeError(cm::expOfSmallNegative(1.0 / (rho * fs)), std::exp(-1.0 / (rho * fs))), 2.0)
                        << "fs " << fs << ", envelope " << envelope[i];
                }
            }
}

}  // namespace
