#pragma once

// A deterministic, music-like stereo mix for the offline-job tests, the host
// tests and the benchmarks: bass notes, a chord pad, kick and hi-hat hits,
// panned apart so the channels differ, optionally with a loud opening (the
// first second about 8 dB hotter, with a hit near full scale).

#include "jobs/audio.h"

#include <cmath>
#include <cstdint>

namespace velmora::test {

struct MixOptions {
    double seconds = 12.0;
    std::int32_t sampleRate = 44100;
    bool loudOpening = true;
    float level = 0.55f;  // overall gain
};

inline ensemble::Audio makeMusicLikeMix(const MixOptions& options)
{
    constexpr double kPi = 3.14159265358979323846;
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

}  // namespace velmora::test
