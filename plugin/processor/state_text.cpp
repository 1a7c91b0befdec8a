#include "processor/state_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace velmora {

namespace {

bool isSpace(char c) noexcept
{
    // The C locale's white space, whatever the process locale says.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void appendInteger(std::string& out, long long value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

bool isDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// True when the decimal number in [first, last), as std::from_chars matched
// it, is below 1 in magnitude. Only asked of numbers out of the float range,
// which lie far from 1 on one side or the other, so the decimal exponent of
// the leading digit decides.
bool magnitudeBelowOne(const char* first, const char* last) noexcept
{
    const char* p = first;
    if (p != last && *p == '-') ++p;
    long long leadExponent = 0;  // decimal exponent of the first non-zero digit, before the exponent part
    bool nonZero = false;
    for (; p != last && isDigit(*p); ++p) {
        if (nonZero)
            ++leadExponent;
        else if (*p != '0')
            nonZero = true;
    }
    if (p != last && *p == '.') {
        ++p;
        for (; p != last && isDigit(*p); ++p) {
            if (nonZero) continue;
            --leadExponent;
            if (*p != '0') nonZero = true;
        }
    }
    long long exponent = 0;
    bool negativeExponent = false;
    if (p != last && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != last && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
        // Saturates: any exponent this large is out of range either way.
        for (; p != last && isDigit(*p); ++p)
            if (exponent < 1000000000LL) exponent = exponent * 10 + (*p - '0');
    }
    return leadExponent + (negativeExponent ? -exponent : exponent) < 0;
}

// std::from_chars for a float, but a number too small for a float gives 0
// with its sign, as the usual text conversion does: it is a number, only one
// that rounds to nothing. A number too large for a float stays refused.
std::from_chars_result readFloat(const char* first, const char* last, float& value) noexcept
{
    float parsed = 0;
    std::from_chars_result result = std::from_chars(first, last, parsed, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range && result.ptr != first &&
        magnitudeBelowOne(first, result.ptr)) {
        parsed = *first == '-' ? -0.0f : 0.0f;
        result.ec = std::errc();
    }
    if (result.ec == std::errc()) value = parsed;
    return result;
}

// Reads one number from [first, last); the whole range must be the number,
// with an optional leading '+' (std::from_chars takes only '-').
bool parseWholeNumber(const char* first, const char* last, float& value) noexcept
{
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') return false;
    }
    if (first == last) return false;
    float parsed = 0;
    const auto result = readFloat(first, last, parsed);
    if (result.ec != std::errc() || result.ptr != last) return false;
    value = parsed;
    return true;
}

bool parseWholeInteger(const char* first, const char* last, long long& value) noexcept
{
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') return false;
    }
    if (first == last) return false;
    long long parsed = 0;
    const auto result = std::from_chars(first, last, parsed);
    if (result.ec != std::errc() || result.ptr != last) return false;
    value = parsed;
    return true;
}

// Splits a text into white-space-separated tokens, one at a time.
struct Tokens {
    const char* cursor;
    bool next(const char*& first, const char*& last) noexcept
    {
        while (*cursor != '\0' && isSpace(*cursor)) ++cursor;
        if (*cursor == '\0') return false;
        first = cursor;
        while (*cursor != '\0' && !isSpace(*cursor)) ++cursor;
        last = cursor;
        return true;
    }
};

}  // namespace

void appendNumber(std::string& out, float value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    out.append(buffer, result.ptr);
}

std::string formatNumber(float value)
{
    std::string out;
    appendNumber(out, value);
    return out;
}

bool parseLeadingNumber(const char* text, float& value) noexcept
{
    if (text == nullptr) return false;
    while (*text != '\0' && isSpace(*text)) ++text;
    const char* first = text;
    if (*first == '+') {
        ++first;
        if (*first == '-') return false;
    }
    const char* last = first + std::strlen(first);
    float parsed = 0;
    const auto result = readFloat(first, last, parsed);
    if (result.ec != std::errc() || result.ptr == first) return false;
    value = parsed;
    return true;
}

std::string formatInfoText(const InfoFields& fields, const std::string& statusText)
{
    std::string out;
    out.reserve(64 + statusText.size());
    appendInteger(out, fields.status);
    out += ' ';
    appendNumber(out, fields.progress);
    out += ' ';
    appendNumber(out, fields.position);
    out += ' ';
    appendNumber(out, fields.duration);
    out += ' ';
    out += fields.dirty ? '1' : '0';
    out += ' ';
    appendNumber(out, fields.play);
    out += ' ';
    out += fields.profileValid ? '1' : '0';
    out += ' ';
    appendInteger(out, fields.recommended);
    out += ' ';
    out += fields.mastersReady ? '1' : '0';
    out += ' ';
    out += statusText;
    return out;
}

std::string formatProfileText(const TonalProfile& profile)
{
    std::string out;
    out.reserve(160);
    out += profile.valid ? '1' : '0';
    const float values[14] = {
        profile.integratedLufs, profile.crestDb, profile.stereoCorrelation,
        profile.bandCorrectionDb[0], profile.bandCorrectionDb[1], profile.bandCorrectionDb[2], profile.bandCorrectionDb[3],
        profile.bandShare[0], profile.bandShare[1], profile.bandShare[2], profile.bandShare[3],
        profile.dcOffset[0], profile.dcOffset[1], profile.targetLufs};
    for (float value : values) {
        out += ' ';
        appendNumber(out, value);
    }
    return out;
}

bool parseProfileText(const char* text, TonalProfile& out) noexcept
{
    if (text == nullptr) return false;
    Tokens tokens{text};
    const char* first = nullptr;
    const char* last = nullptr;

    long long flag = 0;
    if (!tokens.next(first, last) || !parseWholeInteger(first, last, flag)) return false;

    // The seven required floats, then up to seven optional ones. A token that
    // is not a number ends the reading; every later item counts as missing.
    float values[14] = {};
    int count = 0;
    while (count < 14 && tokens.next(first, last)) {
        if (!parseWholeNumber(first, last, values[count])) break;
        // A saved value that is infinite or not a number is not ours: refuse the
        // whole text rather than publish a half-sane profile.
        if (!std::isfinite(values[count])) return false;
        ++count;
    }
    if (count < 7) return false;

    const float integratedLufs = values[0];
    const float crestDb = values[1];
    const float stereoCorrelation = values[2];
    if (integratedLufs < -90.0f || integratedLufs > 6.0f) return false;
    // Peak is never below RMS, so a negative crest is impossible; 200 dB is far
    // beyond any programme a float can carry.
    if (crestDb < 0.0f || crestDb > 200.0f) return false;
    if (stereoCorrelation < -1.0f || stereoCorrelation > 1.0f) return false;

    TonalProfile profile;
    profile.valid = flag != 0;
    profile.integratedLufs = integratedLufs;
    profile.crestDb = crestDb;
    profile.stereoCorrelation = stereoCorrelation;
    for (int b = 0; b < 4; ++b) profile.bandCorrectionDb[b] = std::clamp(values[3 + b], -2.5f, 2.5f);
    for (int b = 0; b < 4; ++b)
        profile.bandShare[b] = (7 + b < count) ? std::clamp(values[7 + b], 0.0f, 1.0f) : 0.0f;
    for (int c = 0; c < 2; ++c)
        profile.dcOffset[c] = (11 + c < count) ? std::clamp(values[11 + c], -0.05f, 0.05f) : 0.0f;
    profile.targetLufs = std::clamp(13 < count ? values[13] : integratedLufs - 2.0f, -32.0f, -10.0f);
    out = profile;
    return true;
}

}  // namespace velmora
