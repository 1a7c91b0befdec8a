#pragma once

#include "jobs/audio.h"

#include <string>

namespace velmora {

// The user-facing refusals of readWavFile, in the order the checks run.
namespace wav_messages {
inline constexpr const char* kCannotOpen = "No se pudo abrir el WAV. Localiza el archivo de nuevo.";
inline constexpr const char* kBadSize = "WAV vacio o mayor de 512 MB.";
inline constexpr const char* kNotWav = "Importa un archivo WAV PCM o float; no MP3.";
inline constexpr const char* kTruncated = "WAV incompleto o danado.";
inline constexpr const char* kUnsupported = "WAV no admitido: mono/estereo, 16-96 kHz, PCM 16/24/32 o float.";
inline constexpr const char* kBadDuration = "Importa una mezcla entre 0.1 y 600 segundos.";
inline constexpr const char* kBadSamples = "El WAV contiene valores invalidos o nivel extremo.";
}  // namespace wav_messages

// [worker thread] Reads an uncompressed WAV (integer PCM 16/24/32, float
// 32/64, plain or extensible tag, mono or stereo, 16..96 kHz, 0.1..600 s, at
// most 512 MiB of file) by its UTF-8 path into stereo float audio; a mono
// file is duplicated to both channels. Throws std::runtime_error with one of
// the wav_messages texts; no file stays open after a failure.
ensemble::Audio readWavFile(const std::string& path);

}  // namespace velmora
