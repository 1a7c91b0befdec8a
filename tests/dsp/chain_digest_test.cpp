// The bits of the chain's output over a long, music-like programme, frozen as
// digests: every output sample, the meters after every call, and the state
// left at the end. The chain's code may be rearranged, split or vectorised in
// other ways, but a master rendered today must stay the master rendered
// tomorrow; a digest that changes means some step now rounds differently.
//
// The programmes are made with additions and multiplications only (no sin, no
// random-number distributions of the library), so they are the same signal on
// every platform and compiler. The chain itself still calls the runtime off
// its per-frame paths (the EQ designs' pow, the meters' log10f among them),
// and runtimes round a result that lies close to halfway between two values
// to different sides. Between glibc and mingw-w64 the long programme meets
// two such results, the plain-arithmetic one none.

#include "dsp/master_chain.h"

#include "chain_test_support.h"
#include "dsp/four_lanes.h"
#include "dsp/loudness_meter.h"
#include "dsp/tonal_profile.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(VELMORA_LANES_PORTABLE)
#include <cpuid.h>
#endif

namespace {

using namespace velmora;
using namespace velmora::testing;

// 64-bit FNV-1a over the bytes of every value fed.
class Digest {
public:
    template <typename T>
    void add(const T& value)
    {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (unsigned char b : bytes) hash_ = (hash_ ^ b) * 0x100000001b3ull;
    }
    template <typename T, std::size_t N>
    void addAll(const T (&values)[N])
    {
        for (const T& v : values) add(v);
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// cos and sin of w (|w| < 1) by their series, far past double precision.
void cosSin(double w, double& c, double& s)
{
    c = 0.0;
    s = 0.0;
    double term = 1.0;  // w^n / n!
    for (int n = 0; n < 30; ++n) {
        const int sign = (n / 2) % 2 == 0 ? 1 : -1;
        if (n % 2 == 0)
            c += sign * term;
        else
            s += sign * term;
        term = term * w / (n + 1);
    }
}

// A sine by rotation of a phasor: x + i y turns by w each sample.
struct Oscillator {
    double x = 1.0, y = 0.0, c = 1.0, s = 0.0;
    void tune(double frequency, double rate) { cosSin(2.0 * kPi * frequency / rate, c, s); }
    double next()
    {
        const double nx = x * c - y * s;
        y = y * c + x * s;
        x = nx;
        return y;
    }
};

// Uniform noise in [-1, 1) from a 32-bit xorshift.
struct Noise {
    std::uint32_t state = 0x9e3779b9u;
    double next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<double>(state >> 8) * (2.0 / 16777216.0) - 1.0;
    }
};

// Ten seconds at 120 beats a minute: a kick on every beat, a snare on two and
// four, hats on the eighths, a bass line and a three-voice pad that change
// every bar, panned apart and loud enough for the clipper and the limiter;
// a quiet breakdown from 5.5 s, silence from 7 s, and the full band again
// from 7.5 s.
Stereo musicLikeProgramme(double rate)
{
    const std::size_t frames = static_cast<std::size_t>(10.0 * rate);
    const std::size_t beat = static_cast<std::size_t>(0.5 * rate);
    const std::size_t bar = 4 * beat;
    static const double kBassNotes[] = {55.0, 43.65, 49.0, 41.2, 55.0};           // A1 F1 G1 E1 A1
    static const double kPadChords[][3] = {{220.0, 261.63, 329.63}, {174.61, 220.0, 261.63},
                                           {196.0, 246.94, 293.66}, {164.81, 207.65, 246.94},
                                           {220.0, 261.63, 329.63}};
    Stereo out(frames);
    Oscillator kick, bass, pad[3];
    Noise noise;
    double kickLevel = 0.0, kickPitch = 0.0, snareLevel = 0.0, hatLevel = 0.0, hatLast = 0.0;
    const double kickDecay = 1.0 - 30.0 / rate, pitchDecay = 1.0 - 40.0 / rate;
    const double snareDecay = 1.0 - 25.0 / rate, hatDecay = 1.0 - 120.0 / rate;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t inBeat = i % beat;
        if (i % bar == 0) {
            const std::size_t chord = (i / bar) % 5;
            bass.tune(kBassNotes[chord], rate);
            for (int v = 0; v < 3; ++v) pad[v].tune(kPadChords[chord][v], rate);
        }
        if (inBeat == 0) {
            kickLevel = 1.0;
            kickPitch = 1.0;
            if ((i / beat) % 2 == 1) snareLevel = 0.8;
        }
        if (i % (beat / 2) == 0) hatLevel = 0.35;
        if (kickPitch > 0.0) kick.tune(45.0 + 75.0 * kickPitch, rate);
        const double k = kickLevel * kick.next();
        const double white = noise.next();
        const double snare = snareLevel * white;
        const double hat = hatLevel * (white - hatLast);  // a first difference: the top of the noise
        hatLast = white;
        const double b = 0.45 * bass.next();
        const double p = 0.12 * (pad[0].next() + pad[1].next() + pad[2].next());
        kickLevel *= kickDecay;
        kickPitch *= pitchDecay;
        snareLevel *= snareDecay;
        hatLevel *= hatDecay;

        const double t = static_cast<double>(i) / rate;
        const double level = t >= 7.0 && t < 7.5 ? 0.0 : (t >= 5.5 && t < 7.0 ? 0.01 : 1.0);
        out.left[i] = static_cast<float>(level * (0.9 * k + 0.6 * snare + 0.3 * hat + b + 1.2 * p));
        out.right[i] = static_cast<float>(level * (0.9 * k + 0.5 * snare + 0.6 * hat + 0.85 * b + 0.8 * p));
    }
    return out;
}

// Bass, a mid tone and noise, with a hit every 250 ms that pushes the peaks
// past full scale (the glue, the low and harsh control, the clipper and the
// limiter all work), and a quieter last second. The tones come from the
// two-term recurrence y[n] = c y[n - 1] - y[n - 2] with c = 2 - w^2, the noise
// from an integer generator.
Stereo fixedProgramme(double rate, double seconds)
{
    Stereo s(static_cast<std::size_t>(rate * seconds));
    const double wBass = 2.0 * kPi * 55.0 / rate, wMid = 2.0 * kPi * 440.0 / rate;
    const double cBass = 2.0 - wBass * wBass, cMid = 2.0 - wMid * wMid;
    double bass[2] = {0.0, wBass}, mid[2] = {0.0, wMid};  // y[n - 2], y[n - 1]
    std::uint32_t noise = 2024u;
    const auto hitLength = static_cast<std::size_t>(rate / 4.0);
    const double hitDecay = 1.0 - 40.0 / rate;
    double hit = 0.0;
    for (std::size_t i = 0; i < s.frames(); ++i) {
        const double b = cBass * bass[1] - bass[0];
        bass[0] = bass[1];
        bass[1] = b;
        const double m = cMid * mid[1] - mid[0];
        mid[0] = mid[1];
        mid[1] = m;
        hit = i % hitLength == 0 ? 1.0 : hit * hitDecay;
        const double level = (0.7 + 0.9 * hit) * (static_cast<double>(i) > rate * (seconds - 1.0) ? 0.3 : 1.0);
        noise = noise * 1664525u + 1013904223u;
        const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
        const double tone = 0.45 * b + 0.15 * m;
        s.left[i] = static_cast<float>(level * (tone + 0.15 * white));
        s.right[i] = static_cast<float>(level * (0.9 * tone - 0.1 * white));
    }
    return s;
}

// The controls of the benchmark: every default, or heavy controls with a profile.
void setUp(MasterChain& chain, double rate, bool heavy)
{
    chain.prepare(rate);
    if (!heavy) return;
    chain.controls[kMaximize] = 100.0f;
    chain.controls[kLowControl] = 100.0f;
    chain.controls[kHarshControl] = 100.0f;
    chain.controls[kPunch] = 100.0f;
    chain.controls[kGlue] = 60.0f;
    chain.controls[kCharacter] = 40.0f;
    chain.controls[kInput] = 6.0f;
    chain.activeProfile.valid = true;
    chain.activeProfile.integratedLufs = -14.0f;
    chain.activeProfile.targetLufs = -16.0f;
    chain.activeProfile.bandCorrectionDb[0] = 1.5f;
    chain.activeProfile.bandCorrectionDb[3] = -1.0f;
}

void addMeter(Digest& digest, const LoudnessMeter& meter)
{
    const LoudnessStats s = meter.measure();
    digest.add(s.integratedLufs);
    digest.add(s.samplePeakDb);
    digest.add(s.crestDb);
    digest.addAll(s.bandEnergy);
    digest.addAll(s.dcOffset);
    digest.add(s.stereoCorrelation);
    digest.add(s.frameCount);
    digest.add(s.nearFullScaleCount);
    digest.add(meter.subBlockSum);
    for (const auto& channel : meter.weighting) {
        digest.add(channel.preFilter.s1);
        digest.add(channel.preFilter.s2);
        digest.add(channel.highPass.s1);
        digest.add(channel.highPass.s2);
    }
}

void addBiquads(Digest& digest, const Biquad& b)
{
    digest.add(b.b0);
    digest.add(b.b1);
    digest.add(b.b2);
    digest.add(b.a1);
    digest.add(b.a2);
    digest.add(b.s1);
    digest.add(b.s2);
}

// What the chain carries from call to call, as far as it shows.
void addState(Digest& digest, const MasterChain& chain)
{
    digest.addAll(chain.smoothed);
    for (const auto& channel : chain.eq)
        for (const Biquad& b : channel) addBiquads(digest, b);
    for (const auto& channel : chain.dynamicEq)
        for (const Biquad& b : channel) addBiquads(digest, b);
    digest.addAll(chain.dcSmoothed);
    digest.addAll(chain.lowSplit);
    digest.addAll(chain.harshTopSplit);
    digest.addAll(chain.harshBottomSplit);
    digest.add(chain.sideLow);
    digest.addAll(chain.punchHighPass);
    digest.add(chain.fullEnergy);
    digest.add(chain.lowEnergy);
    digest.add(chain.harshEnergy);
    digest.add(chain.lowReductionDb);
    digest.add(chain.harshReductionDb);
    digest.add(chain.glueEnvelope);
    digest.add(chain.glueGain);
    digest.add(chain.trimDb);
    digest.add(chain.limiterGain);
    digest.add(chain.wetMix);
    digest.add(chain.compareMix);
    digest.add(chain.outputLR);
    digest.add(chain.outputLL);
    digest.add(chain.outputRR);
    digest.add(chain.compareGain);
    digest.add(chain.autoTrimDb);
    digest.add(chain.autoTrimDone);
    digest.add(chain.framePosition);
    digest.add(chain.coefficientCounter);
    digest.add(chain.peakTail - chain.peakHead);
    for (std::uint64_t q = chain.peakHead; q != chain.peakTail; ++q) {
        digest.add(chain.peakValue[q % MasterChain::kDelaySlots]);
        digest.add(chain.peakPosition[q % MasterChain::kDelaySlots]);
    }
    for (std::uint32_t slot = 0; slot < MasterChain::kDelaySlots; ++slot) {
        digest.addAll(chain.wetDelay[slot]);
        digest.addAll(chain.dryDelay[slot]);
    }
    const ClipStage& clip = chain.clipStage;
    digest.add(clip.historyIndex);
    for (int c = 0; c < 2; ++c)
        for (std::uint32_t j = 0; j < ClipStage::kTaps; ++j) {
            digest.add(clip.upHistory[c][j]);
            digest.add(clip.downHistory[c][j]);
        }
    addMeter(digest, chain.inputMeter);
    addMeter(digest, chain.outputMeter);
}

// Whether the run reached the stages that act only on a loud enough signal.
struct Reached {
    bool limiter = false, clipper = false, lowControl = false, harshControl = false;
};

// The programme through a prepared chain, in calls of changing sizes as a
// host makes them, the per-call maxima cleared before each call.
std::uint64_t digestOfRun(double rate, bool heavy, bool wide, Reached& reached)
{
    auto chain = std::make_unique<MasterChain>();
    setUp(*chain, rate, heavy);
    chain->clipStage.useWideKernels = wide;
    const Stereo input = musicLikeProgramme(rate);
    static const std::uint32_t kBlocks[] = {512, 480, 64, 1024, 37, 256, 1, 700};
    Digest digest;
    std::vector<float> left(1024), right(1024);
    std::size_t call = 0;
    for (std::size_t start = 0; start < input.frames(); ++call) {
        const auto count =
            static_cast<std::uint32_t>(std::min<std::size_t>(kBlocks[call % 8], input.frames() - start));
        chain->blockInputPeak = chain->blockOutputPeak = chain->blockLimiterReduction = 0.0f;
        chain->clipStage.blockClipReduction = 0.0f;
        const float* inputs[2] = {input.left.data() + start, input.right.data() + start};
        float* outputs[2] = {left.data(), right.data()};
        chain->process(inputs, outputs, count, 2);
        for (std::uint32_t f = 0; f < count; ++f) {
            digest.add(left[f]);
            digest.add(right[f]);
        }
        for (std::uint32_t index = kInPeak; index <= kCorrelation; ++index) digest.add(chain->meterValue(index));
        reached.limiter |= chain->meterValue(kReduction) > 0.0f;
        reached.clipper |= chain->meterValue(kClipGr) > 0.0f;
        reached.lowControl |= chain->meterValue(kLowGr) > 0.0f;
        reached.harshControl |= chain->meterValue(kHarshGr) > 0.0f;
        start += count;
    }
    addState(digest, *chain);
    if (heavy) {
        EXPECT_TRUE(chain->autoTrimDone) << rate << " Hz: the automatic trim was never taken";
        EXPECT_NE(chain->compareGain, 1.0f) << rate << " Hz: the compare gain was never measured";
    }
    return digest.value();
}

std::string hex(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
    return text;
}

// glibc picks its pow by the processor, and only the form for processors
// with FMA gives the 96 kHz digests frozen here; elsewhere those cases are
// left out rather than failed.
bool runtimePowIsTheFrozenOne(double rate)
{
#if defined(__GLIBC__) && defined(__x86_64__)
    if (rate == 96000.0) {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
    }
#endif
    (void)rate;
    return true;
}

TEST(MasterChainDigest, ALongProgrammeGivesTheSameBitsAsEver)
{
    // Two results of the runtime give the Windows build (mingw-w64) digests
    // of its own. At 44.1 kHz the output and the meters of every call are
    // the same bits; only the input meter's crest factor at the end differs:
    // LoudnessMeter::measure takes log10f(0.319446206f, 0x3ea38e74), which is
    // 0xbefdbf94 with glibc and 0xbefdbf95 with mingw-w64, one unit apart. At
    // 96 kHz it is the pow(10, gain / 40) of the low control's shelf, which
    // the chain designs anew as the reduction moves: with default controls
    // pow(10, -0.731987714767456 / 40), whose exact value lies 0.00015 of a
    // unit above halfway between two doubles, is 0x3feeadfd022ab091 with
    // glibc and 0x3feeadfd022ab090 with mingw-w64 (with heavy controls
    // another such gain, -1.911168098449707 dB, comes first). The section's
    // state carries that unit on, and some output samples from about 0.77 s
    // on come out a unit or a few of a float apart (-150 dBFS at most).
    // glibc's pow is itself chosen by the processor: without FMA it rounds
    // other such values the other way, and the 96 kHz digests differ on such
    // a Linux machine too.
    struct Case {
        const char* name;
        double rate;
        bool heavy;
        std::uint64_t digest;         // with glibc's elementary functions
        std::uint64_t windowsDigest;  // with the Windows runtime's
    };
    const Case cases[] = {
        {"44.1 kHz, default controls", 44100.0, false, 0x39f30bd3cd2d7f08ull, 0xb4af2790048e5351ull},
        {"44.1 kHz, heavy controls and a profile", 44100.0, true, 0x86669daae5ace6f8ull, 0x47c819690bb9ff21ull},
        {"48 kHz, default controls", 48000.0, false, 0x5caa754a69a66541ull, 0x5caa754a69a66541ull},
        {"48 kHz, heavy controls and a profile", 48000.0, true, 0x49d19d147ae9313dull, 0x49d19d147ae9313dull},
        {"96 kHz, default controls", 96000.0, false, 0xd2ae9b1ace95154bull, 0xd5f6949abca5095eull},
        {"96 kHz, heavy controls and a profile", 96000.0, true, 0xa227547269de1938ull, 0xf3084e79cb5fcf34ull},
    };
    // The two-lane kernels everywhere, and the four-lane ones where this processor has them.
    std::vector<bool> kernels = {false};
    if (fourLanesAvailable()) kernels.push_back(true);
    for (const bool wide : kernels)
        for (const Case& c : cases) {
            const std::string where = std::string(c.name) + (wide ? ", four-lane kernels" : ", two-lane kernels");
            Reached reached;
#ifdef _WIN32
            const std::uint64_t expected = c.windowsDigest;
#else
            const std::uint64_t expected = c.digest;
#endif
            const std::string got = hex(digestOfRun(c.rate, c.heavy, wide, reached));
            if (runtimePowIsTheFrozenOne(c.rate))
                EXPECT_EQ(got, hex(expected)) << where;
            else
                std::printf("%s: left out, this processor's pow rounds otherwise\n", where.c_str());
            // A digest guards only the steps the programme drives.
            EXPECT_TRUE(reached.limiter) << where << ": the limiter never reduced";
            EXPECT_TRUE(reached.clipper) << where << ": the clipper never reduced";
            EXPECT_TRUE(reached.lowControl) << where << ": low control never cut";
            EXPECT_TRUE(reached.harshControl) << where << ": harsh control never cut";
        }
}


// Every stage at work, with a profile measured on the programme itself (its
// loudness, bands and DC), so that the compare gain and the automatic trim are
// taken as well.
const Settings kHeavy = {{kMaximize, 100.0f}, {kLowControl, 100.0f}, {kHarshControl, 100.0f}, {kPunch, 100.0f},
                         {kGlue, 60.0f},      {kCharacter, 40.0f},   {kInput, 6.0f}};

TonalProfile measuredProfile(const Stereo& s, double rate)
{
    LoudnessMeter meter;
    meter.reset(rate);
    std::vector<float> interleaved(2 * s.frames());
    for (std::size_t i = 0; i < s.frames(); ++i) {
        interleaved[2 * i] = s.left[i];
        interleaved[2 * i + 1] = s.right[i];
    }
    meter.push(interleaved.data(), s.frames(), 2);
    return buildTonalProfile(meter.measure(), nullptr);
}

TEST(MasterChainDigest, AProgrammeClearOfTheRuntimesRoundingsGivesTheSameBitsOnEveryPlatform)
{
    // glibc's pow without FMA (see the test above) gives the 96 kHz case
    // another digest.
    struct Case {
        const char* name;
        double rate;
        bool heavy;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"default controls at 44.1 kHz", 44100.0, false, 0xc9ab5effe67351c9ull},
        {"every stage at work, with a profile, at 44.1 kHz", 44100.0, true, 0xee8e987a21929263ull},
        {"default controls at 48 kHz", 48000.0, false, 0x8d4557e53ad46048ull},
        {"every stage at work, with a profile, at 48 kHz", 48000.0, true, 0x8db16d408a9884a9ull},
        {"every stage at work, with a profile, at 96 kHz", 96000.0, true, 0x1c9458560ad865ccull},
    };
    // The two-lane kernels everywhere, and the four-lane ones where this processor has them.
    std::vector<bool> kernels = {false};
    if (fourLanesAvailable()) kernels.push_back(true);
    for (const Case& c : cases) {
        // More than 6 s of programme, so that the automatic trim is taken.
        const Stereo input = fixedProgramme(c.rate, 8.0);
        for (const bool wide : kernels) {
            auto chain = std::make_unique<MasterChain>();
            if (c.heavy) chain->activeProfile = measuredProfile(input, c.rate);
            chain->prepare(c.rate);
            chain->clipStage.useWideKernels = wide;
            if (c.heavy) apply(*chain, kHeavy);
            const Stereo output = run(*chain, input);
            Digest digest;
            for (const std::vector<float>* channel : {&output.left, &output.right})
                for (const float x : *channel) digest.add(x);
            const std::uint64_t got = digest.value();
            if (c.heavy) {
                EXPECT_TRUE(chain->autoTrimDone) << c.name << ": the automatic trim was not taken";
            }
            if (!runtimePowIsTheFrozenOne(c.rate)) continue;
            EXPECT_EQ(hex(got), hex(c.expected)) << c.name << (wide ? ", four-lane kernels" : ", two-lane kernels");
        }
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(VELMORA_LANES_PORTABLE)
// AVX2 in the processor's feature bits, and the 256-bit registers saved by
// the system (XCR0 bits 1 and 2).
bool processorAndSystemRunAvx2()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    std::uint32_t xcr0Low, xcr0High;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 0x6u) != 0x6u) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2) != 0;
}

// On every x86-64 build, Windows included: the four-lane kernels are built in
// and taken wherever the processor runs them.
TEST(MasterChainDigest, TheFourLaneKernelsAreTakenWhereverTheProcessorRunsThem)
{
    EXPECT_EQ(fourLanesAvailable(), processorAndSystemRunAvx2());
    auto chain = std::make_unique<MasterChain>();
    chain->prepare(48000.0);
    EXPECT_EQ(chain->clipStage.useWideKernels, processorAndSystemRunAvx2());
}
#endif

}  // namespace
