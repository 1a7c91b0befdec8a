#pragma once

// A deterministic, music-like stereo mix for the offline-job tests, the host
// tests and the benchmarks: bass notes, a chord pad, kick and hi-hat hits,
// panned apart so the channels differ, optionally with a loud opening (the
// first second about 8 dB hotter, with a hit near full scale). Also a
// one-second loop of such material at a chosen loudness, and a dense,
// full-scale, out-of-phase noise.

#include "dsp/loudness_meter.h"
#include "jobs/audio.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace velmora::test {

inline constexpr double kMixPi = 3.14159265358979323846;

struct MixOptions {
    double seconds = 12.0;
    std::int32_t sampleRate = 44100;
    bool loudOpening = true;
    float level = 0.55f;  // overall gain
};

inline ensemble::Audio makeMusicLikeMix(const MixOptions& options)
{
    constexpr double kPi = kMixPi;
    const double rate = options.sampleRate;
    const auto frames = static_cast<std::uint64_t>(std::llround(options.seconds * rate));
    ensemble::Audio audio;
    audio.sampleRate = options.sampleRate;
    audio.samples.resize(2 * frames);
    const double bassNotes[4] = {55.0, 65.41, 73.42, 49.0};
    const double chord[3] = {220.0, 277.18, 329.63};
    std::uint32_t noise = 12345u;
    double hatLeft = 0.0, hatRight = 0.0, previousNoise = 0.0;
    double bassPhase = 0.0, kickPhase = 0.0;
    double chordPhase[3] = {};
    for (std::uint64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double beat = std::fmod(t, 0.5);          // kick every half second
        const double halfBeat = std::fmod(t, 0.25);     // hat every quarter second
        const int bar = static_cast<int>(t / 2.0) % 4;  // bass note per two seconds
        bassPhase += 2.0 * kPi * bassNotes[bar] / rate;
        const double bass = 0.22 * std::sin(bassPhase) * (0.6 + 0.4 * std::exp(-beat * 6.0));
        kickPhase += 2.0 * kPi * (45.0 + 70.0 * std::exp(-beat * 30.0)) / rate;
        const double kick = 0.45 * std::sin(kickPhase) * std::exp(-beat * 14.0);
        double pad = 0.0;
        for (int n = 0; n < 3; ++n) {
            chordPhase[n] += 2.0 * kPi * chord[n] / rate;
            for (int h = 1; h <= 4; ++h) pad += std::sin(h * chordPhase[n]) / (h * 1.0);
        }
        pad *= 0.018 * (0.8 + 0.2 * std::sin(2.0 * kPi * 0.25 * t));
        noise = noise * 1664525u + 1013904223u;
        const double white = (static_cast<double>(noise >> 8) / 8388608.0) - 1.0;
        const double highNoise = white - previousNoise;  // a first difference: mostly highs
        previousNoise = white;
        const double hatEnvelope = std::exp(-halfBeat * 40.0);
        hatLeft = 0.06 * highNoise * hatEnvelope;
        hatRight = 0.045 * highNoise * hatEnvelope;
        double left = bass + kick + 0.9 * pad + hatLeft;
        double right = bass + kick + 0.7 * pad - 0.3 * hatRight + 0.2 * pad * std::sin(2.0 * kPi * 0.1 * t);
        if (options.loudOpening && t < 1.0) {
            const double crash = 0.5 * white * std::exp(-t * 5.0);
            left = 2.0 * left + crash;
            right = 2.0 * right + crash;
        }
        audio.samples[2 * i] = static_cast<float>(left * options.level);
        audio.samples[2 * i + 1] = static_cast<float>(right * options.level);
    }
    return audio;
}

// Four seconds of one second of music-like material played over and over,
// scaled to `lufs`: bass and chord tones at whole frequencies, so that each
// second ends where the next begins; a kick on every half second, the first
// at frame 0; a hat of noise on the quarters, the same noise each second.
// Whatever a master does to the opening 50 ms it meets again, as they were,
// a second later.
inline ensemble::Audio makeLoopedMix(std::int32_t rate, float lufs)
{
    ensemble::Audio audio;
    audio.sampleRate = rate;
    audio.samples.resize(2 * 4 * static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < audio.frameCount(); ++i) {
        const std::size_t inLoop = i % static_cast<std::size_t>(rate);
        const double t = static_cast<double>(inLoop) / rate;
        const double beat = std::fmod(t, 0.5);
        const double bass = 0.22 * std::sin(2.0 * kMixPi * 55.0 * t) * (0.6 + 0.4 * std::exp(-beat * 6.0));
        // A sweep from 115 Hz down to 45 Hz: the phase is its frequency's integral.
        const double kickPhase = 2.0 * kMixPi * (45.0 * beat + 70.0 / 30.0 * (1.0 - std::exp(-beat * 30.0)));
        const double kick = 0.45 * std::sin(kickPhase) * std::exp(-beat * 14.0);
        double pad = 0.0;
        for (double f : {220.0, 277.0, 330.0})
            for (int h = 1; h <= 4; ++h) pad += std::sin(2.0 * kMixPi * f * h * t) / h;
        std::uint32_t noise = static_cast<std::uint32_t>(inLoop) * 2654435761u;
        noise ^= noise >> 15;
        noise *= 2246822519u;
        noise ^= noise >> 13;
        const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
        const double hat = 0.05 * white * std::exp(-std::fmod(t, 0.25) * 40.0);
        audio.samples[2 * i] = static_cast<float>(bass + kick + 0.016 * pad + hat);
        audio.samples[2 * i + 1] = static_cast<float>(bass + kick + 0.012 * pad - 0.7 * hat);
    }
    LoudnessMeter meter;
    meter.reset(rate);
    meter.push(audio.samples.data(), audio.frameCount(), 2);
    const float gain = std::pow(10.0f, (lufs - meter.measure().integratedLufs) / 20.0f);
    for (float& x : audio.samples) x *= gain;
    return audio;
}

// Clipped noise, louder than -12 LUFS with a crest under 7 dB (a dense
// source), reaching full scale; the right channel is the left one inverted
// and 2 dB lower.
inline ensemble::Audio makeDenseOutOfPhaseNoise()
{
    ensemble::Audio dense;
    dense.sampleRate = 44100;
    dense.samples.resize(2 * 44100 * 4);
    std::uint32_t state = 7u;
    for (std::size_t i = 0; i < dense.frameCount(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float white = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
        const float x = std::max(-1.0f, std::min(1.0f, 1.2f * white));
        dense.samples[2 * i] = x;
        dense.samples[2 * i + 1] = -0.8f * x;
    }
    return dense;
}

}  // namespace velmora::test
