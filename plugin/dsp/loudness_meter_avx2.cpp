// Compiled with -mavx2 (and without FMA); see LoudnessMeter::pushBoth. Only
// called once fourLanesAvailable() has said yes. The unit uses intrinsics
// alone, so no inline function of a shared header is emitted here with
// 256-bit instructions.

#include "dsp/loudness_meter.h"

#include <immintrin.h>


namespace velmora {

namespace {

// Lanes, here and below: first meter's left and right, second meter's left and right.
inline __m256d lanes(double a, double b, double c, double d) noexcept { return _mm256_set_pd(d, c, b, a); }

// Lanes 0 and 2 of v (each meter's left) and lanes 1 and 3 (each meter's right).
inline __m128d leftOf(__m256d v) noexcept
{
    return _mm256_castpd256_pd128(_mm256_permute4x64_pd(v, 0x08));  // lanes 0, 2
}
inline __m128d rightOf(__m256d v) noexcept
{
    return _mm256_castpd256_pd128(_mm256_permute4x64_pd(v, 0x0d));  // lanes 1, 3
}

// Writes the four lanes of v to a, b, c and d.
inline void store(__m256d v, double* a, double* b, double* c, double* d) noexcept
{
    const __m128d low = _mm256_castpd256_pd128(v), high = _mm256_extractf128_pd(v, 1);
    _mm_storel_pd(a, low);
    _mm_storeh_pd(b, low);
    _mm_storel_pd(c, high);
    _mm_storeh_pd(d, high);
}

}  // namespace

void LoudnessMeter::pushBothWide(LoudnessMeter& first, const float* firstFrames, LoudnessMeter& second,
                                 const float* secondFrames, std::uint64_t count) noexcept
{
    LoudnessMeter* const meter[2] = {&first, &second};
    first.channelCount = 2;
    second.channelCount = 2;

    const auto fromFilters = [&](auto field) {
        return lanes(field(first.weighting[0]), field(first.weighting[1]), field(second.weighting[0]),
                     field(second.weighting[1]));
    };
    const __m256d sb0 = fromFilters([](const KWeighting& w) { return w.preFilter.b0; });
    const __m256d sb1 = fromFilters([](const KWeighting& w) { return w.preFilter.b1; });
    const __m256d sb2 = fromFilters([](const KWeighting& w) { return w.preFilter.b2; });
    const __m256d sa1 = fromFilters([](const KWeighting& w) { return w.preFilter.a1; });
    const __m256d sa2 = fromFilters([](const KWeighting& w) { return w.preFilter.a2; });
    const __m256d hb0 = fromFilters([](const KWeighting& w) { return w.highPass.b0; });
    const __m256d hb1 = fromFilters([](const KWeighting& w) { return w.highPass.b1; });
    const __m256d hb2 = fromFilters([](const KWeighting& w) { return w.highPass.b2; });
    const __m256d ha1 = fromFilters([](const KWeighting& w) { return w.highPass.a1; });
    const __m256d ha2 = fromFilters([](const KWeighting& w) { return w.highPass.a2; });
    __m256d ss1 = fromFilters([](const KWeighting& w) { return w.preFilter.s1; });
    __m256d ss2 = fromFilters([](const KWeighting& w) { return w.preFilter.s2; });
    __m256d hs1 = fromFilters([](const KWeighting& w) { return w.highPass.s1; });
    __m256d hs2 = fromFilters([](const KWeighting& w) { return w.highPass.s2; });
    const __m256d c0 = lanes(first.bandCoefficient[0], first.bandCoefficient[0], second.bandCoefficient[0],
                             second.bandCoefficient[0]);
    const __m256d c1 = lanes(first.bandCoefficient[1], first.bandCoefficient[1], second.bandCoefficient[1],
                             second.bandCoefficient[1]);
    const __m256d c2 = lanes(first.bandCoefficient[2], first.bandCoefficient[2], second.bandCoefficient[2],
                             second.bandCoefficient[2]);
    __m256d lp0 = lanes(first.bandState[0][0], first.bandState[1][0], second.bandState[0][0], second.bandState[1][0]);
    __m256d lp1 = lanes(first.bandState[0][1], first.bandState[1][1], second.bandState[0][1], second.bandState[1][1]);
    __m256d lp2 = lanes(first.bandState[0][2], first.bandState[1][2], second.bandState[0][2], second.bandState[1][2]);
    // Per meter, bands 0 and 1, then bands 2 and 3.
    __m256d bands01 = lanes(first.bandSum[0], first.bandSum[1], second.bandSum[0], second.bandSum[1]);
    __m256d bands23 = lanes(first.bandSum[2], first.bandSum[3], second.bandSum[2], second.bandSum[3]);
    __m256d dc = lanes(first.dcSum[0], first.dcSum[1], second.dcSum[0], second.dcSum[1]);
    __m256d squaresLLRR = lanes(first.sumLL, first.sumRR, second.sumLL, second.sumRR);
    __m256d peaks = lanes(first.peak, first.peak, second.peak, second.peak);
    // Per meter (first in the low lane): sum of squares, sum of L x R, the sub-block's energy.
    __m128d squares = _mm_set_pd(second.sumSquares, first.sumSquares);
    __m128d products = _mm_set_pd(second.sumLR, first.sumLR);
    __m128d blockSum = _mm_set_pd(second.subBlockSum, first.subBlockSum);
    std::uint64_t fill[2] = {first.subBlockFill, second.subBlockFill};
    std::uint64_t nearFull[2] = {first.nearFullScaleCount, second.nearFullScaleCount};
    const std::uint64_t length[2] = {first.subBlockLength, second.subBlockLength};

    const __m128 infinity = _mm_set1_ps(__builtin_inff());
    const __m128 absMaskF = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256d flushBelow = _mm256_set1_pd(1e-25);
    const __m256d nearFullScale = _mm256_set1_pd(0.999);
    const auto flush = [&](__m256d v) {
        return _mm256_andnot_pd(_mm256_cmp_pd(_mm256_and_pd(v, absMask), flushBelow, _CMP_LT_OQ), v);
    };
    static constexpr unsigned char kBits[4] = {0, 1, 1, 2};

    for (std::uint64_t i = 0; i < count; ++i) {
        const __m128 raw =
            _mm_castsi128_ps(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(firstFrames + 2 * i)),
                                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(secondFrames + 2 * i))));
        // A sample that is not finite (|x| not below infinity, NaN included) becomes 0.
        const __m128 finite = _mm_cmplt_ps(_mm_and_ps(raw, absMaskF), infinity);
        const __m256d x = _mm256_cvtps_pd(_mm_and_ps(raw, finite));

        dc = _mm256_add_pd(dc, x);
        const __m256d magnitude = _mm256_and_pd(x, absMask);
        const int loud = _mm256_movemask_pd(_mm256_cmp_pd(magnitude, nearFullScale, _CMP_GE_OQ));
        nearFull[0] += kBits[loud & 3];
        nearFull[1] += kBits[loud >> 2];

        const __m256d y = _mm256_add_pd(_mm256_mul_pd(sb0, x), ss1);
        ss1 = flush(_mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(sb1, x), _mm256_mul_pd(sa1, y)), ss2));
        ss2 = flush(_mm256_sub_pd(_mm256_mul_pd(sb2, x), _mm256_mul_pd(sa2, y)));
        const __m256d u = _mm256_add_pd(_mm256_mul_pd(hb0, y), hs1);
        hs1 = flush(_mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(hb1, y), _mm256_mul_pd(ha1, u)), hs2));
        hs2 = flush(_mm256_sub_pd(_mm256_mul_pd(hb2, y), _mm256_mul_pd(ha2, u)));

        peaks = _mm256_max_pd(peaks, magnitude);
        const __m256d xx = _mm256_mul_pd(x, x);
        squares = _mm_add_pd(_mm_add_pd(squares, leftOf(xx)), rightOf(xx));
        const __m256d uu = _mm256_mul_pd(u, u);
        const __m128d energy = _mm_add_pd(leftOf(uu), rightOf(uu));  // per meter, left + right

        lp0 = _mm256_add_pd(lp0, _mm256_mul_pd(_mm256_sub_pd(x, lp0), c0));
        lp1 = _mm256_add_pd(lp1, _mm256_mul_pd(_mm256_sub_pd(x, lp1), c1));
        lp2 = _mm256_add_pd(lp2, _mm256_mul_pd(_mm256_sub_pd(x, lp2), c2));
        const __m256d band1 = _mm256_sub_pd(lp1, lp0);
        const __m256d band2 = _mm256_sub_pd(lp2, lp1);
        const __m256d band3 = _mm256_sub_pd(x, lp2);
        const __m256d q0 = _mm256_mul_pd(lp0, lp0), q1 = _mm256_mul_pd(band1, band1);
        const __m256d q2 = _mm256_mul_pd(band2, band2), q3 = _mm256_mul_pd(band3, band3);
        // Per band, the left square and then the right one.
        bands01 = _mm256_add_pd(_mm256_add_pd(bands01, _mm256_unpacklo_pd(q0, q1)), _mm256_unpackhi_pd(q0, q1));
        bands23 = _mm256_add_pd(_mm256_add_pd(bands23, _mm256_unpacklo_pd(q2, q3)), _mm256_unpackhi_pd(q2, q3));

        products = _mm_add_pd(products, _mm_mul_pd(leftOf(x), rightOf(x)));
        squaresLLRR = _mm256_add_pd(squaresLLRR, xx);

        blockSum = _mm_add_pd(blockSum, energy);
        const bool firstCloses = ++fill[0] >= length[0];
        const bool secondCloses = ++fill[1] >= length[1];
        if (firstCloses || secondCloses) {
            double sums[2];
            _mm_storeu_pd(sums, blockSum);
            for (int m = 0; m < 2; ++m) {
                if (fill[m] < length[m]) continue;
                meter[m]->subBlockSum = sums[m];
                meter[m]->closeSubBlock();
                sums[m] = meter[m]->subBlockSum;
                fill[m] = meter[m]->subBlockFill;
            }
            blockSum = _mm_loadu_pd(sums);
        }
    }

    store(ss1, &first.weighting[0].preFilter.s1, &first.weighting[1].preFilter.s1, &second.weighting[0].preFilter.s1,
          &second.weighting[1].preFilter.s1);
    store(ss2, &first.weighting[0].preFilter.s2, &first.weighting[1].preFilter.s2, &second.weighting[0].preFilter.s2,
          &second.weighting[1].preFilter.s2);
    store(hs1, &first.weighting[0].highPass.s1, &first.weighting[1].highPass.s1, &second.weighting[0].highPass.s1,
          &second.weighting[1].highPass.s1);
    store(hs2, &first.weighting[0].highPass.s2, &first.weighting[1].highPass.s2, &second.weighting[0].highPass.s2,
          &second.weighting[1].highPass.s2);
    store(lp0, &first.bandState[0][0], &first.bandState[1][0], &second.bandState[0][0], &second.bandState[1][0]);
    store(lp1, &first.bandState[0][1], &first.bandState[1][1], &second.bandState[0][1], &second.bandState[1][1]);
    store(lp2, &first.bandState[0][2], &first.bandState[1][2], &second.bandState[0][2], &second.bandState[1][2]);
    store(bands01, &first.bandSum[0], &first.bandSum[1], &second.bandSum[0], &second.bandSum[1]);
    store(bands23, &first.bandSum[2], &first.bandSum[3], &second.bandSum[2], &second.bandSum[3]);
    store(dc, &first.dcSum[0], &first.dcSum[1], &second.dcSum[0], &second.dcSum[1]);
    store(squaresLLRR, &first.sumLL, &first.sumRR, &second.sumLL, &second.sumRR);
    // max is exact and the samples are finite, so the lanes' order does not matter.
    const __m128d peakPair = _mm_max_pd(leftOf(peaks), rightOf(peaks));
    _mm_storel_pd(&first.peak, peakPair);
    _mm_storeh_pd(&second.peak, peakPair);
    _mm_storel_pd(&first.sumSquares, squares);
    _mm_storeh_pd(&second.sumSquares, squares);
    _mm_storel_pd(&first.sumLR, products);
    _mm_storeh_pd(&second.sumLR, products);
    _mm_storel_pd(&first.subBlockSum, blockSum);
    _mm_storeh_pd(&second.subBlockSum, blockSum);
    for (int m = 0; m < 2; ++m) {
        meter[m]->subBlockFill = fill[m];
        meter[m]->nearFullScaleCount = nearFull[m];
        meter[m]->frameCount += count;
    }
}

}  // namespace velmora
