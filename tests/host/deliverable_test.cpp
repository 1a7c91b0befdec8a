// The shipped binaries, Velmora-Master.vst3 and Velmora-Master.clap, loaded by
// the test host and driven as a DAW drives them. One table of cases runs in
// both formats.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "processor/parameter_tables.h"
#include "format_cases.h"
#include "stderr_capture.h"
#include "test_host.h"

namespace velmora::testhost {
namespace {


class DeliverableInEveryFormat : public testing::TestWithParam<FormatCase> {
protected:
    void SetUp() override
    {
        std::string error;
        module_ = Module::load(GetParam().format, GetParam().binary, error);
        ASSERT_NE(module_, nullptr) << GetParam().binary << ": " << error;
    }

    std::unique_ptr<Instance> create()
    {
        auto instance = module_->createInstance();
        EXPECT_NE(instance, nullptr) << formatName(GetParam().format);
        return instance;
    }

    // Runs `blocks` blocks of a stereo sine at `amplitude`; returns false when
    // a process call failed.
    static bool run(Instance& instance, int blocks, uint32_t frames = 512, float amplitude = 0.25f,
                    double rate = 48000.0)
    {
        std::vector<float> inL(frames), inR(frames), outL(frames), outR(frames);
        const float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        for (int b = 0; b < blocks; ++b) {
            for (uint32_t f = 0; f < frames; ++f) {
                const double t = (static_cast<double>(b) * frames + f) / rate;
                inL[f] = inR[f] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 997.0 * t));
            }
            if (!instance.process(in, out, frames))
                return false;
        }
        return true;
    }

    static KitState saved(Instance& instance)
    {
        std::string stream;
        KitState state;
        EXPECT_TRUE(instance.saveState(stream));
        EXPECT_TRUE(state.parse(stream));
        return state;
    }

    const char* format() const { return formatName(GetParam().format); }

    std::unique_ptr<Module> module_;
};

TEST_P(DeliverableInEveryFormat, DescribesItselfWithTheProductIdentity)
{
    const PluginDescription& d = module_->description();
    EXPECT_EQ(d.name, "Velmora Master");
    EXPECT_EQ(d.vendor, "Velmora");
    EXPECT_EQ(d.version, "0.3.0");
    EXPECT_EQ(d.url.rfind("https://", 0), 0u) << d.url;
    if (GetParam().format == Format::Clap) {
        EXPECT_EQ(d.id, "audio.velmora.master");
        EXPECT_EQ(d.categories, "audio-effect|mastering|compressor|equalizer|stereo");
    } else {
        EXPECT_EQ(d.categories, "Fx|Mastering|Dynamics|EQ");
        // The class id hosts keep in projects: the kit's "DPF " and "clas"
        // words, then the plug-in's "Vem1" and a zero word, each 32-bit word
        // in the machine's byte order.
        EXPECT_EQ(d.id, "2046504473616C63316D655600000000");
    }
}

TEST_P(DeliverableInEveryFormat, ShowsThe39ParametersWithTheirRangesAndFlags)
{
    auto plugin = create();
    ASSERT_TRUE(plugin);
    ASSERT_EQ(plugin->parameters().size(), kParameterCount);
    for (uint32_t i = 0; i < kParameterCount; ++i) {
        const ParameterSpec& row = parameterTable[i];
        const ParameterInfo& p = plugin->parameters()[i];
        const bool output = (row.hints & kHintOutput) != 0;
        const bool integer = (row.hints & kHintInteger) != 0;
        SCOPED_TRACE(std::string(format()) + " parameter " + std::to_string(i) + " " + row.symbol);
        EXPECT_EQ(p.name, row.name);
        EXPECT_NEAR(p.minimum, row.minimum, 1e-5);
        EXPECT_NEAR(p.maximum, row.maximum, 1e-5);
        EXPECT_NEAR(p.defaultValue, row.defaultValue, 1e-5);
        EXPECT_EQ(p.automatable, !output);
        EXPECT_EQ(p.readOnly, output);
        EXPECT_EQ(p.stepped, integer);
        if (integer) {
            EXPECT_EQ(p.stepCount, static_cast<int32_t>(row.maximum - row.minimum));
        }
        EXPECT_EQ(p.bypass, i == kBypass);
        EXPECT_FALSE(p.hidden);
        if (GetParam().format == Format::Vst3) {
            EXPECT_EQ(p.unit, row.unit);
        }
    }
}

TEST_P(DeliverableInEveryFormat, TheHostsBypassSwitchIsTheBypassParameter)
{
    auto plugin = create();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000, 512));
    int bypassSwitches = 0;
    for (const ParameterInfo& p : plugin->parameters())
        bypassSwitches += p.bypass ? 1 : 0;
    EXPECT_EQ(bypassSwitches, 1);
    plugin->setParameter(kBypass, 1.0);
    ASSERT_TRUE(run(*plugin, 1));
    EXPECT_EQ(plugin->readParameter(kBypass), 1.0);
    plugin->setParameter(kBypass, 0.0);
    ASSERT_TRUE(run(*plugin, 1));
    EXPECT_EQ(plugin->readParameter(kBypass), 0.0);
}

TEST_P(DeliverableInEveryFormat, ParametersSetByTheHostReadBackAsStored)
{
    struct Case { uint32_t index; double sent; double stored; };
    const Case cases[] = {
        {kAmount, 55.0, 55.0},
        {kAmount, 150.0, 100.0},   // clamped to the range
        {kCeiling, -2.25, -2.25},
        {kStyle, 2.0, 2.0},
        {kGenre, 5.0, 5.0},
        {kMono, 1.0, 1.0},
        {kBassMono, 0.0, 0.0},
    };
    auto plugin = create();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000, 512));
    for (const Case& c : cases) {
        plugin->setParameter(c.index, c.sent);
        ASSERT_TRUE(run(*plugin, 1));
        EXPECT_NEAR(plugin->readParameter(c.index), c.stored, 1e-4)
            << format() << " " << parameterTable[c.index].symbol << " sent " << c.sent;
    }
}

TEST_P(DeliverableInEveryFormat, ReportsTheLookaheadPlusTheClipStageAsLatency)
{
    struct Case { double rate; uint32_t latency; };
    const Case cases[] = {{44100, 237}, {48000, 256}, {96000, 496}};
    auto plugin = create();
    ASSERT_TRUE(plugin);
    for (const Case& c : cases) {
        ASSERT_TRUE(plugin->activate(c.rate, 512)) << c.rate;
        EXPECT_EQ(plugin->latency(), c.latency) << format() << " at " << c.rate << " Hz";
        ASSERT_TRUE(run(*plugin, 2, 512, 0.25f, c.rate));
        plugin->deactivate();
        EXPECT_EQ(plugin->latency(), c.latency) << format() << " after deactivation at " << c.rate << " Hz";
    }
}

TEST_P(DeliverableInEveryFormat, AFreshInstanceSavesTheStartingInfoAndProfileTexts)
{
    auto plugin = create();
    ASSERT_TRUE(plugin);
    const KitState state = saved(*plugin);
    ASSERT_EQ(state.states.size(), kStateCount) << format();
    EXPECT_EQ(state.states.at("info"), "0 0 0 0 1 0 0 1 0 ");
    EXPECT_EQ(state.states.at("profile"), "0 -90 0 0 0 0 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(state.states.at("source"), "");
    // VST3 saves the current program, which is the proposal (`style`); CLAP
    // has no program of its own and saves the kit's starting 0
    EXPECT_EQ(state.program, GetParam().format == Format::Vst3 ? "1" : "0");
}

TEST_P(DeliverableInEveryFormat, AProjectWithNonAsciiPathsReloadsUnchanged)
{
    const std::string paths[] = {
        "C:\\Users\\Jos\xc3\xa9\\mezcla.wav",
        "/home/m\xc3\xbcller/Mezclas/canci\xc3\xb3n \xe6\xb7\xb7\xe9\x9f\xb3 \xf0\x9f\x8e\xb5.wav",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(std::string(format()) + " " + path);
        auto first = create();
        ASSERT_TRUE(first);
        KitState project = saved(*first);
        project.states["source"] = path;
        project.states["reference"] = path;
        for (auto& [symbol, value] : project.parameters) {
            if (symbol == "amount") value = "42.5";
            if (symbol == "style") value = "2";
        }
        ASSERT_TRUE(first->loadState(project.serialize()));
        EXPECT_NEAR(first->readParameter(kAmount), 42.5, 1e-4);
        EXPECT_EQ(first->readParameter(kStyle), 2.0);

        // save, then reload the saved project into a new instance
        std::string stream;
        ASSERT_TRUE(first->saveState(stream));
        auto second = create();
        ASSERT_TRUE(second);
        ASSERT_TRUE(second->loadState(stream));
        const KitState reloaded = saved(*second);
        EXPECT_EQ(reloaded.states.at("source"), path);
        EXPECT_EQ(reloaded.states.at("reference"), path);
        EXPECT_NEAR(second->readParameter(kAmount), 42.5, 1e-4);
        EXPECT_EQ(second->readParameter(kStyle), 2.0);
    }
}

// A host that runs in the user's locale (setlocale(LC_ALL, "")) with a decimal
// comma. On Linux the locale is built for the test with the C library's
// localedef (scripts/setup installs it), so it also runs where only "C"
// exists; Windows has the Spanish locale built in.
class DecimalCommaHost : public DeliverableInEveryFormat {
protected:
#ifdef _WIN32
    void SetUp() override
    {
        DeliverableInEveryFormat::SetUp();
        ASSERT_NE(std::setlocale(LC_ALL, "Spanish_Spain.1252"), nullptr);
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
#else
    void SetUp() override
    {
        DeliverableInEveryFormat::SetUp();
        char pattern[] = "/tmp/velmora-host-locale-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        const std::string command = "localedef -i es_ES -f UTF-8 '" + directory_ + "/es_ES.UTF-8' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << "localedef could not build es_ES.UTF-8 (run scripts/setup)";
        ASSERT_EQ(setenv("LOCPATH", directory_.c_str(), 1), 0);
        ASSERT_NE(std::setlocale(LC_ALL, "es_ES.UTF-8"), nullptr);
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    void TearDown() override
    {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        if (!directory_.empty())
            std::system(("rm -rf '" + directory_ + "'").c_str());
    }
    std::string directory_;
#endif
};

TEST_P(DecimalCommaHost, ReloadsAProjectWithItsFractionalValuesAndProfileUnchanged)
{
    auto first = create();
    ASSERT_TRUE(first);
    KitState project = saved(*first);
    for (auto& [symbol, value] : project.parameters) {
        if (symbol == "amount") value = "42.5";
        if (symbol == "ceiling") value = "-2.25";
    }
    const std::string profile = "1 -14 9.5 0.8 1 -0.5 0 2.5";
    project.states["profile"] = profile;
    ASSERT_TRUE(first->loadState(project.serialize()));
    EXPECT_NEAR(first->readParameter(kAmount), 42.5, 1e-4) << format();
    EXPECT_NEAR(first->readParameter(kCeiling), -2.25, 1e-4) << format();

    std::string stream;
    ASSERT_TRUE(first->saveState(stream));
    auto second = create();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->loadState(stream));
    EXPECT_NEAR(second->readParameter(kAmount), 42.5, 1e-4) << format();
    EXPECT_NEAR(second->readParameter(kCeiling), -2.25, 1e-4) << format();
    const KitState reloaded = saved(*second);
    EXPECT_EQ(reloaded.states.at("profile").rfind(profile + " ", 0), 0u) << reloaded.states.at("profile");
}

INSTANTIATE_TEST_SUITE_P(Formats, DecimalCommaHost, testing::ValuesIn(kFormats), caseName);

TEST_P(DeliverableInEveryFormat, TheLearnEndsAfter20SecondsAndTheHostSeesItReturnToZero)
{
    constexpr double kRate = 48000;
    constexpr uint32_t kFrames = 512;
    // 20 s are 960000 frames: the 1875th block reaches them
    constexpr uint64_t kEndBlock = 1874;
    auto plugin = create();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(kRate, kFrames));
    plugin->takeEvents();
    plugin->setParameter(kLearn, 1.0);

    uint64_t learnOffBlock = 0;
    bool learnOff = false;
    for (uint64_t block = 0; block <= kEndBlock + 10 && !learnOff; ++block) {
        ASSERT_TRUE(run(*plugin, 1, kFrames, 0.25f, kRate));
        for (const ParameterEvent& e : plugin->takeEvents()) {
            if (e.index == kLearn && e.value == 0.0 && !learnOff) {
                learnOff = true;
                learnOffBlock = block;
            }
        }
        if (!learnOff && block < kEndBlock) {
            ASSERT_EQ(plugin->hostValue(kLearn), 1.0) << format() << " block " << block;
        }
    }
    ASSERT_TRUE(learnOff) << format() << ": the host never saw learn return to 0";
    EXPECT_EQ(learnOffBlock, kEndBlock) << format();
    EXPECT_EQ(plugin->hostValue(kLearn), 0.0);
    EXPECT_EQ(plugin->readParameter(kLearn), 0.0);
    EXPECT_EQ(plugin->readParameter(kProgress), 100.0);
}

TEST_P(DeliverableInEveryFormat, MetersReachTheHostAsOutputParametersWithinTheirRanges)
{
    auto plugin = create();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000, 512));
    // a running learn moves "progress", whatever the signal does to the meters
    plugin->setParameter(kLearn, 1.0);
    std::vector<bool> seen(kParameterCount, false);
    for (int block = 0; block < 200; ++block) {
        ASSERT_TRUE(run(*plugin, 1, 512, 0.5f));
        for (const ParameterEvent& e : plugin->takeEvents()) {
            seen[e.index] = true;
            const ParameterSpec& row = parameterTable[e.index];
            EXPECT_GE(e.value, row.minimum - 1e-4) << format() << " " << row.symbol;
            EXPECT_LE(e.value, row.maximum + 1e-4) << format() << " " << row.symbol;
        }
        // the host's copy of every output equals the plug-in's own value
        for (uint32_t i = kInputParameterCount; i < kParameterCount; ++i)
            ASSERT_NEAR(plugin->hostValue(i), plugin->readParameter(i), 1e-3)
                << format() << " " << parameterTable[i].symbol << " block " << block;
    }
    EXPECT_TRUE(seen[kProgress]) << format();
    EXPECT_NEAR(plugin->hostValue(kProgress), 200.0 * 512 * 100 / (20 * 48000), 0.01) << format();
    // the input meters describe the 0.5-amplitude sine (-6.02 dBFS peak)
    EXPECT_TRUE(seen[kInPeak]) << format();
    EXPECT_NEAR(plugin->hostValue(kInPeak), 20 * std::log10(0.5), 0.1) << format();
    EXPECT_TRUE(seen[kInLufs]) << format();
    EXPECT_GT(plugin->hostValue(kInLufs), -90.0) << format();
}

// A sample that is not a number or infinite counts as 0: the host never
// receives one back, and the meters it is sent stay within their ranges.
TEST_P(DeliverableInEveryFormat, NeverPassesANonFiniteSampleToTheHost)
{
    auto plugin = create();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000, 512));
    const float specials[] = {std::nanf(""), INFINITY, -INFINITY};
    std::vector<float> inL(512), inR(512), outL(512), outR(512);
    const float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (int block = 0; block < 100; ++block) {
        for (uint32_t f = 0; f < 512; ++f) {
            inL[f] = 0.5f * static_cast<float>(std::sin(0.05 * (block * 512 + f)));
            inR[f] = inL[f];
        }
        for (uint32_t f = block % 7; f < 512; f += 37)
            (f % 2 ? inL : inR)[f] = specials[(f / 37) % 3];
        ASSERT_TRUE(plugin->process(in, out, 512));
        for (uint32_t f = 0; f < 512; ++f)
            ASSERT_TRUE(std::isfinite(outL[f]) && std::isfinite(outR[f]))
                << format() << " block " << block << " frame " << f;
    }
    for (uint32_t i = kInputParameterCount; i < kParameterCount; ++i) {
        const double v = plugin->hostValue(i);
        EXPECT_TRUE(std::isfinite(v)) << format() << " " << parameterTable[i].symbol;
        EXPECT_GE(v, parameterTable[i].minimum - 1e-4) << format() << " " << parameterTable[i].symbol;
        EXPECT_LE(v, parameterTable[i].maximum + 1e-4) << format() << " " << parameterTable[i].symbol;
    }
}


// Exactly, not nearly: the host shows and stores the values it gets back from
// the wrapper's unit conversion (VST3 normalises every value to 0..1), and a
// default of 0 must read 0, not 1.788e-07.
TEST_P(DeliverableInEveryFormat, DefaultsAndStoredValuesComeBackExactlyThroughTheWrapper)
{
    auto plugin = create();
    ASSERT_TRUE(plugin);
    ASSERT_EQ(plugin->parameters().size(), kParameterCount);
    for (uint32_t i = 0; i < kParameterCount; ++i) {
        const ParameterSpec& row = parameterTable[i];
        EXPECT_EQ(plugin->parameters()[i].defaultValue, static_cast<double>(row.defaultValue))
            << format() << " default of " << row.symbol;
        EXPECT_EQ(plugin->readParameter(i), static_cast<double>(row.defaultValue))
            << format() << " starting value of " << row.symbol;
    }

    ASSERT_TRUE(plugin->activate(48000, 512));
    for (uint32_t i = 0; i < kInputParameterCount; ++i) {
        const ParameterSpec& row = parameterTable[i];
        const bool integer = (row.hints & kHintInteger) != 0;
        std::vector<float> values = {row.minimum, row.maximum, row.defaultValue};
        if (!integer) {
            const float span = row.maximum - row.minimum;
            values.push_back(row.minimum + 0.3f * span);
            values.push_back(row.minimum + 0.77f * span);
            if (row.minimum < 0.0f && row.maximum > 0.0f)
                values.push_back(0.0f);
        }
        for (float v : values) {
            plugin->setParameter(i, v);
            ASSERT_TRUE(run(*plugin, 1));
            EXPECT_EQ(plugin->readParameter(i), static_cast<double>(v))
                << format() << " " << row.symbol << " set to " << v;
        }
        plugin->setParameter(i, row.defaultValue);
        ASSERT_TRUE(run(*plugin, 1));
    }
}

// How hosts deliver parameter changes while the transport is stopped.
TEST_P(DeliverableInEveryFormat, ChangesDeliveredWithAFlushTakeEffect)
{
    struct Case { uint32_t index; double value; };
    const Case cases[] = {{kBypass, 1.0}, {kAmount, 55.0}, {kCeiling, -2.25}, {kStyle, 2.0}, {kBypass, 0.0}};
    auto plugin = create();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000, 512));
    for (const Case& c : cases) {
        plugin->setParameter(c.index, c.value);
        ASSERT_TRUE(plugin->flush());
        EXPECT_EQ(plugin->readParameter(c.index), c.value)
            << format() << " " << parameterTable[c.index].symbol << " flushed as " << c.value;
        const KitState state = saved(*plugin);
        for (const auto& [symbol, text] : state.parameters)
            if (symbol == parameterTable[c.index].symbol) {
                EXPECT_EQ(std::atof(text.c_str()), c.value) << format() << " saved " << symbol;
            }
    }
}

// A host gets a clean log whatever it leaves out or gets wrong: no output
// parameter list (allowed by VST3) and parameter ids the plug-in does not
// have. Neither changes what the plug-in does with the rest.
TEST_P(DeliverableInEveryFormat, KeepsTheHostsLogFreeOfKitAssertions)
{
    StderrCapture capture;
    ASSERT_TRUE(capture.active());
    {
        HostOptions options;
        options.offerVst3OutputParameterList = false;
        auto plugin = module_->createInstance(options);
        ASSERT_TRUE(plugin);
        ASSERT_TRUE(plugin->activate(48000, 512));
        plugin->setParameter(kLearn, 1.0);
        ASSERT_TRUE(run(*plugin, 50, 512, 0.5f));
        ASSERT_TRUE(plugin->flush());
        EXPECT_EQ(plugin->readParameter(kLearn), 1.0) << format();
        // the meters run too (the "info" text carries the progress of the learn: its second field)
        const std::string info = saved(*plugin).states.at("info");
        EXPECT_GT(std::atof(info.substr(info.find(' ') + 1).c_str()), 0.0) << format() << " info " << info;

        const uint32_t kitCount = static_cast<uint32_t>(plugin->kitParameters().size());
        const uint32_t unknownIds[] = {4294967295u, kitCount + kParameterCount, 1000000u};
        for (uint32_t id : unknownIds) {
            plugin->useUnknownParameterId(id);
            // a change for a parameter it has, in the same block as the unknown id
            plugin->setParameter(kAmount, 40.0 + id % 7);
            ASSERT_TRUE(run(*plugin, 1));
            EXPECT_EQ(plugin->readParameter(kAmount), 40.0 + id % 7) << format() << " next to id " << id;
        }
    }
    const std::string printed = capture.finish();
    const std::vector<std::string> lines = StderrCapture::assertionLines(printed);
    EXPECT_TRUE(lines.empty()) << format() << ": " << lines.size() << " assertion lines, the first: "
                               << (lines.empty() ? "" : lines.front());
}

// Two sets of values for the input parameters, at 30 % and at 77 % of each
// range (whole numbers where the parameter takes only those, so every
// parameter differs between the two), for a preset and for the changes made
// after saving it. `play` stays off in both: the
// plug-in itself turns the preview off whenever a control that makes the
// master stale moves, as every load does.
struct PresetValues {
    double preset[kInputParameterCount];
    double changed[kInputParameterCount];
};
PresetValues presetValues()
{
    PresetValues v{};
    for (uint32_t i = 0; i < kInputParameterCount; ++i) {
        const ParameterSpec& row = parameterTable[i];
        const double span = row.maximum - row.minimum;
        double a = row.minimum + 0.3 * span, b = row.minimum + 0.77 * span;
        if (row.hints & kHintInteger) {
            a = std::round(a);
            b = std::round(b);
        } else {
            a = static_cast<float>(a);
            b = static_cast<float>(b);
        }
        v.preset[i] = i == kPlay ? 0.0 : a;
        v.changed[i] = i == kPlay ? 0.0 : b;
    }
    return v;
}

// The states a preset keeps; the others are requests (saved empty) and the
// job's reports ("info", "report"), which describe the worker, not the preset.
const char* const kKeptStates[] = {"source", "reference", "profile"};

// A user preset: saved, everything changed, and loaded back into the same
// running instance, as a DAW's preset menu does.
TEST_P(DeliverableInEveryFormat, APresetLoadedBackRestoresEveryParameterAndState)
{
    const PresetValues values = presetValues();
    auto plugin = create();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000, 512));
    ASSERT_TRUE(run(*plugin, 1));

    // Sets the kept states by a state load and the parameters by automation.
    auto setUp = [&](const double* parameters, const char* source, const char* reference, const char* profile) {
        KitState state = saved(*plugin);
        state.states["source"] = source;
        state.states["reference"] = reference;
        state.states["profile"] = profile;
        ASSERT_TRUE(plugin->loadState(state.serialize()));
        for (uint32_t i = 0; i < kInputParameterCount; ++i)
            plugin->setParameter(i, parameters[i]);
        ASSERT_TRUE(run(*plugin, 1));
        for (uint32_t i = 0; i < kInputParameterCount; ++i)
            ASSERT_EQ(plugin->readParameter(i), parameters[i]) << format() << " set " << parameterTable[i].symbol;
    };
    setUp(values.preset, "/tmp/velmora-preset/mezcla.wav", "/tmp/velmora-preset/referencia.wav",
          "1 -14 9.5 0.8 1 -0.5 0 2.5");
    std::string preset;
    ASSERT_TRUE(plugin->saveState(preset));
    KitState presetState;
    ASSERT_TRUE(presetState.parse(preset));

    setUp(values.changed, "/tmp/velmora-preset/otra.wav", "", "1 -20 8 0.5 -1 0 1 0");
    const KitState changed = saved(*plugin);
    for (const char* key : kKeptStates)
        ASSERT_NE(changed.states.at(key), presetState.states.at(key)) << format() << " " << key;

    ASSERT_TRUE(plugin->loadState(preset));
    // a host reads the parameters right after the load
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
        EXPECT_EQ(plugin->readParameter(i), values.preset[i])
            << format() << " " << parameterTable[i].symbol << " right after the load";
    ASSERT_TRUE(run(*plugin, 1));
    const KitState reloaded = saved(*plugin);
    for (uint32_t i = 0; i < kInputParameterCount; ++i) {
        EXPECT_EQ(plugin->readParameter(i), values.preset[i])
            << format() << " " << parameterTable[i].symbol << " after a block";
        EXPECT_EQ(plugin->hostValue(i), values.preset[i]) << format() << " the host's " << parameterTable[i].symbol;
    }
    EXPECT_EQ(reloaded.parameters, presetState.parameters) << format();
    EXPECT_EQ(reloaded.program, presetState.program) << format();
    for (const char* key : kKeptStates)
        EXPECT_EQ(reloaded.states.at(key), presetState.states.at(key)) << format() << " " << key;
    const std::vector<std::string> complaints = plugin->hostComplaints();
    EXPECT_TRUE(complaints.empty()) << format() << ": " << complaints.size()
                                    << " calls back into the host, the first: "
                                    << (complaints.empty() ? "" : complaints.front());
}

INSTANTIATE_TEST_SUITE_P(Formats, DeliverableInEveryFormat, testing::ValuesIn(kFormats), caseName);

// CLAP hosts see no programs: the kit's CLAP wrapper has no preset interface
// (a project still saves and restores the current one).
TEST(DeliverableAsVst3, HostsListTheThreeProposalsAsProgramsAndCanChooseOne)
{
    std::string error;
    auto module = Module::load(Format::Vst3, VELMORA_VST3_BINARY, error);
    ASSERT_NE(module, nullptr) << error;
    auto plugin = module->createInstance();
    ASSERT_TRUE(plugin);
    const std::vector<std::string> expected(proposalNames, proposalNames + kProgramCount);
    EXPECT_EQ(plugin->programList(), expected);
    const ParameterInfo* program = nullptr;
    for (const ParameterInfo& p : plugin->kitParameters())
        if (p.programChange)
            program = &p;
    ASSERT_NE(program, nullptr);
    for (uint32_t i = 0; i < kProgramCount; ++i)
        EXPECT_EQ(plugin->valueText(program->hostId, i), proposalNames[i]);
    // loading program 0 selects proposal 0
    ASSERT_TRUE(plugin->setControllerParameter(program->hostId, 0));
    EXPECT_EQ(plugin->readParameter(kStyle), 0.0);
}

// A block of a quiet sine, outside the fixture.
bool runBlocks(Instance& plugin, int blocks)
{
    std::vector<float> inL(512), inR(512), outL(512), outR(512);
    for (uint32_t f = 0; f < 512; ++f)
        inL[f] = inR[f] = 0.25f * static_cast<float>(std::sin(0.13 * f));
    const float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (int b = 0; b < blocks; ++b)
        if (!plugin.process(in, out, 512))
            return false;
    return true;
}

// The kit's program parameter ("Current Program") of the VST3 build.
const ParameterInfo* programParameter(const Instance& plugin)
{
    for (const ParameterInfo& p : plugin.kitParameters())
        if (p.programChange)
            return &p;
    return nullptr;
}

std::unique_ptr<Instance> createVst3(std::unique_ptr<Module>& module)
{
    std::string error;
    module = Module::load(Format::Vst3, VELMORA_VST3_BINARY, error);
    EXPECT_NE(module, nullptr) << error;
    return module ? module->createInstance() : nullptr;
}

std::string savedParameter(Instance& plugin, const char* symbol)
{
    std::string stream;
    KitState state;
    EXPECT_TRUE(plugin.saveState(stream));
    EXPECT_TRUE(state.parse(stream));
    for (const auto& [s, value] : state.parameters)
        if (s == symbol)
            return value;
    return "?";
}

// Ardour's preset menu sets the program parameter through the edit controller
// while it is inside its own program change; a call back into the host from
// there froze it. The choice must take effect, and reach the host's view of
// the parameters, without one.
TEST(DeliverableAsVst3, ChoosingAProgramTakesEffectWithoutCallingBackIntoTheHost)
{
    std::unique_ptr<Module> module;
    auto plugin = createVst3(module);
    ASSERT_TRUE(plugin);
    const ParameterInfo* program = programParameter(*plugin);
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(plugin->activate(48000, 512));
    for (uint32_t choice : {0u, 2u, 1u, 0u}) {
        SCOPED_TRACE(std::string("program ") + proposalNames[choice]);
        ASSERT_TRUE(plugin->setControllerParameter(program->hostId, choice));
        EXPECT_EQ(plugin->readParameter(kStyle), choice);
        ASSERT_TRUE(runBlocks(*plugin, 1));
        EXPECT_EQ(plugin->hostValue(kStyle), choice) << "the host was not told that the proposal changed";
        EXPECT_EQ(savedParameter(*plugin, "style"), std::to_string(choice));
    }
    const std::vector<std::string> complaints = plugin->hostComplaints();
    EXPECT_TRUE(complaints.empty()) << complaints.size() << " calls back into the host, the first: "
                                    << (complaints.empty() ? "" : complaints.front());
}

// The host's program menu shows the active proposal: the program parameter
// and `style` move together, whichever of them changes and however.
TEST(DeliverableAsVst3, TheCurrentProgramIsTheProposalParameter)
{
    std::unique_ptr<Module> module;
    auto plugin = createVst3(module);
    ASSERT_TRUE(plugin);
    const ParameterInfo* program = programParameter(*plugin);
    ASSERT_NE(program, nullptr);
    const uint32_t id = program->hostId;
    const double styleDefault = parameterTable[kStyle].defaultValue;
    EXPECT_EQ(program->defaultValue, styleDefault);
    EXPECT_EQ(plugin->readControllerParameter(id), styleDefault) << "a fresh instance";
    EXPECT_EQ(plugin->kitHostValue(id), styleDefault) << "a fresh instance";
    std::string stream;
    KitState state;
    ASSERT_TRUE(plugin->saveState(stream));
    ASSERT_TRUE(state.parse(stream));
    EXPECT_EQ(state.program, "1");

    ASSERT_TRUE(plugin->activate(48000, 512));
    struct Step { const char* how; double style; };
    const Step steps[] = {{"automation", 2}, {"flush", 0}, {"automation", 1}, {"restore", 2}, {"program", 0},
                          {"restore", 1}};
    for (const Step& step : steps) {
        const std::string how = step.how;
        SCOPED_TRACE(how + " to style " + std::to_string(static_cast<int>(step.style)));
        if (how == "automation") {
            plugin->setParameter(kStyle, step.style);
            ASSERT_TRUE(runBlocks(*plugin, 1));
        } else if (how == "flush") {
            plugin->setParameter(kStyle, step.style);
            ASSERT_TRUE(plugin->flush());
        } else if (how == "program") {
            ASSERT_TRUE(plugin->setControllerParameter(id, step.style));
            ASSERT_TRUE(runBlocks(*plugin, 1));
        } else {
            ASSERT_TRUE(plugin->saveState(stream));
            ASSERT_TRUE(state.parse(stream));
            for (auto& [symbol, value] : state.parameters)
                if (symbol == "style")
                    value = std::to_string(static_cast<int>(step.style));
            ASSERT_TRUE(plugin->loadState(state.serialize()));
            ASSERT_TRUE(runBlocks(*plugin, 1));
        }
        EXPECT_EQ(plugin->readParameter(kStyle), step.style);
        EXPECT_EQ(plugin->readControllerParameter(id), step.style) << "the controller's program";
        EXPECT_EQ(plugin->kitHostValue(id), step.style) << "the host's program";
        EXPECT_EQ(plugin->valueText(id, plugin->readControllerParameter(id)), proposalNames[int(step.style)]);
        ASSERT_TRUE(plugin->saveState(stream));
        ASSERT_TRUE(state.parse(stream));
        EXPECT_EQ(state.program, std::to_string(static_cast<int>(step.style))) << "the saved program";
    }
    EXPECT_TRUE(plugin->hostComplaints().empty());
}

// Steinberg's validator, "Parameter Bypass persistence": bypass set through
// the edit controller and with a flush, saved, changed and reloaded.
TEST(DeliverableAsVst3, KeepsTheBypassThroughControllerSetsFlushesAndAPresetReload)
{
    std::unique_ptr<Module> module;
    auto plugin = createVst3(module);
    ASSERT_TRUE(plugin);
    const uint32_t bypass = plugin->parameters()[kBypass].hostId;
    ASSERT_TRUE(plugin->activate(48000, 512));

    ASSERT_TRUE(plugin->setControllerParameter(bypass, 1.0));
    EXPECT_EQ(plugin->readParameter(kBypass), 1.0) << "the bypass parameter was not correctly set";
    EXPECT_EQ(savedParameter(*plugin, "bypass"), "1") << "the processor has not got the controller's value";
    ASSERT_TRUE(plugin->flush());
    EXPECT_EQ(plugin->readParameter(kBypass), 1.0);
    std::string preset;
    ASSERT_TRUE(plugin->saveState(preset));

    ASSERT_TRUE(plugin->setControllerParameter(bypass, 0.0));
    EXPECT_EQ(plugin->readParameter(kBypass), 0.0) << "the bypass parameter was not correctly set in the controller";
    ASSERT_TRUE(plugin->flush());
    EXPECT_EQ(savedParameter(*plugin, "bypass"), "0");

    ASSERT_TRUE(plugin->loadState(preset));
    EXPECT_EQ(plugin->readParameter(kBypass), 1.0) << "the bypass parameter is not in sync in the controller";
    EXPECT_EQ(savedParameter(*plugin, "bypass"), "1");
    EXPECT_TRUE(plugin->hostComplaints().empty());
}

// Ardour holds its process lock around a preset's state load, and a call
// back into it from there froze it. The parameters the preset changed reach
// the host with the next process call instead, the program among them.
TEST(DeliverableAsVst3, APresetLoadReachesTheHostWithTheNextProcessCallWithoutACallBack)
{
    const PresetValues values = presetValues();
    std::unique_ptr<Module> module;
    auto plugin = createVst3(module);
    ASSERT_TRUE(plugin);
    const ParameterInfo* program = programParameter(*plugin);
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(plugin->activate(48000, 512));
    std::string stream;
    KitState preset;
    ASSERT_TRUE(plugin->saveState(stream));
    ASSERT_TRUE(preset.parse(stream));
    for (auto& [symbol, value] : preset.parameters)
        for (uint32_t i = 0; i < kInputParameterCount; ++i)
            if (symbol == parameterTable[i].symbol) {
                char text[32];
                std::snprintf(text, sizeof(text), "%.9g", values.preset[i]);
                value = text;
            }
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
        plugin->setParameter(i, values.changed[i]);
    ASSERT_TRUE(runBlocks(*plugin, 1));
    plugin->takeEvents();

    ASSERT_TRUE(plugin->loadState(preset.serialize()));
    ASSERT_TRUE(runBlocks(*plugin, 1));
    const std::vector<ParameterEvent> events = plugin->takeEvents();
    for (uint32_t i = 0; i < kInputParameterCount; ++i) {
        if (values.preset[i] == values.changed[i])
            continue;
        bool told = false;
        for (const ParameterEvent& e : events)
            told = told || (e.index == i && e.value == values.preset[i]);
        EXPECT_TRUE(told) << "the host was not told that the preset set " << parameterTable[i].symbol << " to "
                          << values.preset[i];
    }
    EXPECT_EQ(plugin->kitHostValue(program->hostId), values.preset[kStyle]) << "the host's program";
    const std::vector<std::string> complaints = plugin->hostComplaints();
    EXPECT_TRUE(complaints.empty()) << complaints.size() << " calls back into the host, the first: "
                                    << (complaints.empty() ? "" : complaints.front());
}

// A value set through the edit controller alone (the processor's copy of the
// change still on its way) is what the controller reports and what the
// processor uses.
TEST(DeliverableAsVst3, AValueSetThroughTheEditControllerIsTheOneItReportsAndTheProcessorUses)
{
    struct Case { uint32_t index; double value; const char* saved; };
    const Case cases[] = {{kAmount, 55.0, "55"}, {kCeiling, -2.25, "-2.25"}, {kBypass, 1.0, "1"},
                          {kGenre, 3.0, "3"}, {kOutput, 0.0, "0"}};
    std::unique_ptr<Module> module;
    auto plugin = createVst3(module);
    ASSERT_TRUE(plugin);
    for (const Case& c : cases) {
        const ParameterInfo& p = plugin->parameters()[c.index];
        ASSERT_TRUE(plugin->setControllerParameter(p.hostId, c.value));
        EXPECT_EQ(plugin->readParameter(c.index), c.value) << parameterTable[c.index].symbol;
        EXPECT_EQ(savedParameter(*plugin, parameterTable[c.index].symbol), c.saved) << parameterTable[c.index].symbol;
    }
}

// Some CLAP hosts and checkers offer no latency extension; the plug-in always
// has latency, set at each activation.
TEST(DeliverableAsClap, RunsInAHostWithoutTheLatencyExtension)
{
    std::string error;
    auto module = Module::load(Format::Clap, VELMORA_CLAP_BINARY, error);
    ASSERT_NE(module, nullptr) << error;
    HostOptions options;
    options.offerClapLatencyExtension = false;
    auto plugin = module->createInstance(options);
    ASSERT_TRUE(plugin);
    std::vector<float> silence(512, 0.0f), l(512), r(512);
    const float* in[2] = {silence.data(), silence.data()};
    float* out[2] = {l.data(), r.data()};
    for (const auto& [rate, latency] : {std::pair<double, uint32_t>{44100, 237}, {48000, 256}}) {
        ASSERT_TRUE(plugin->activate(rate, 512));
        ASSERT_TRUE(plugin->process(in, out, 512));
        plugin->deactivate();
        EXPECT_EQ(plugin->latency(), latency) << rate;
    }
}

}  // namespace
}  // namespace velmora::testhost
