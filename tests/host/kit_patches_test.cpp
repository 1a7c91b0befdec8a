// Tests of our kit patches, through the probe plug-in built from the patched
// kit and loaded by the test host as a DAW loads it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "format_cases.h"
#include "test_host.h"

// The wrapper's own message helper, from the patched kit (probe configuration).
#include "DistrhoPluginVST.hpp"

namespace velmora::testhost {
namespace {

const FormatCase kProbeFormats[] = {
    {Format::Vst3, VELMORA_PROBE_VST3},
    {Format::Clap, VELMORA_PROBE_CLAP},
};

class ProbeInEveryFormat : public testing::TestWithParam<FormatCase> {
protected:
    void SetUp() override
    {
        std::string error;
        module_ = Module::load(GetParam().format, GetParam().binary, error);
        ASSERT_NE(module_, nullptr) << GetParam().binary << ": " << error;
    }

    std::unique_ptr<Instance> create(const HostOptions& options = {})
    {
        auto instance = module_->createInstance(options);
        EXPECT_NE(instance, nullptr) << formatName(GetParam().format);
        return instance;
    }

    // Runs `blocks` blocks of `frames` frames of a constant 0.5 signal.
    static void run(Instance& instance, int blocks, uint32_t frames = 512)
    {
        std::vector<float> inL(frames, 0.5f), inR(frames, 0.5f), outL(frames), outR(frames);
        const float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        for (int b = 0; b < blocks; ++b)
            ASSERT_TRUE(instance.process(in, out, frames));
    }

    std::unique_ptr<Module> module_;
};

TEST_P(ProbeInEveryFormat, TheHostHearsWhenThePluginTurnsItsOwnSwitchOff)
{
    auto probe = create();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->activate(48000, 512));
    const int run = probe->indexOf("Run");
    ASSERT_GE(run, 0);
    probe->setParameter(run, 1.0);
    this->run(*probe, 1);
    EXPECT_EQ(probe->hostValue(run), 1.0);
    this->run(*probe, 9);  // the probe turns "Run" off after 4800 frames

    bool reported = false;
    for (const ParameterEvent& e : probe->takeEvents())
        reported = reported || (e.index == static_cast<uint32_t>(run) && e.value == 0.0);
    EXPECT_TRUE(reported) << formatName(GetParam().format) << ": no event for Run = 0";
    EXPECT_EQ(probe->hostValue(run), 0.0);
    EXPECT_EQ(probe->readParameter(run), 0.0);
}

TEST_P(ProbeInEveryFormat, AnOutputThatFallsFromItsStartingValueToZeroReachesTheHost)
{
    auto probe = create();
    ASSERT_TRUE(probe);
    const int meter = probe->indexOf("Meter");
    ASSERT_GE(meter, 0);
    EXPECT_EQ(probe->hostValue(meter), 1.0);
    ASSERT_TRUE(probe->activate(48000, 512));
    std::vector<float> silence(512, 0.0f), l(512), r(512);
    const float* in[2] = {silence.data(), silence.data()};
    float* out[2] = {l.data(), r.data()};
    ASSERT_TRUE(probe->process(in, out, 512));
    EXPECT_EQ(probe->readParameter(meter), 0.0);
    EXPECT_EQ(probe->hostValue(meter), 0.0) << formatName(GetParam().format);
}

TEST_P(ProbeInEveryFormat, TheDescriptorCarriesTheVersionAndTheHomepage)
{
    EXPECT_EQ(module_->description().version, "1.2.3");
    EXPECT_EQ(module_->description().url, "https://velmora.example/probe");
}

TEST_P(ProbeInEveryFormat, AUtf8PathInAStateSurvivesASaveAndALoad)
{
    auto first = create();
    ASSERT_TRUE(first);
    std::string saved;
    ASSERT_TRUE(first->saveState(saved));
    KitState state;
    ASSERT_TRUE(state.parse(saved));
    ASSERT_EQ(state.states.count("path"), 1u);
    const std::string path = "C:\\Users\\Jos\xc3\xa9\\mezcla.wav";
    state.states["path"] = path;
    ASSERT_TRUE(first->loadState(state.serialize()));

    auto second = create();
    ASSERT_TRUE(second);
    ASSERT_TRUE(first->saveState(saved));
    ASSERT_TRUE(second->loadState(saved));
    ASSERT_TRUE(second->saveState(saved));
    ASSERT_TRUE(state.parse(saved));
    EXPECT_EQ(state.states["path"], path);
}

// How hosts deliver parameter changes while stopped: no frames, no buffers.
TEST_P(ProbeInEveryFormat, ChangesDeliveredWithAFlushTakeEffect)
{
    auto probe = create();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->activate(48000, 512));
    const int gain = probe->indexOf("Gain");
    ASSERT_GE(gain, 0);
    for (float value : {0.3f, 0.0f, 0.875f}) {
        probe->setParameter(gain, value);
        ASSERT_TRUE(probe->flush());
        EXPECT_EQ(probe->readParameter(gain), value) << formatName(GetParam().format);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ProbeInEveryFormat, testing::ValuesIn(kProbeFormats), caseName);

class ProbeAsClap : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        module_ = Module::load(Format::Clap, VELMORA_PROBE_CLAP, error);
        ASSERT_NE(module_, nullptr) << error;
    }
    std::unique_ptr<Module> module_;
};

TEST_F(ProbeAsClap, AHostWithoutTheLatencyExtensionCanActivateAndDeactivate)
{
    HostOptions options;
    options.offerClapLatencyExtension = false;
    auto probe = module_->createInstance(options);
    ASSERT_TRUE(probe);
    for (double rate : {44100.0, 48000.0}) {
        ASSERT_TRUE(probe->activate(rate, 512));
        std::vector<float> buffer(512, 0.0f);
        const float* in[2] = {buffer.data(), buffer.data()};
        std::vector<float> l(512), r(512);
        float* out[2] = {l.data(), r.data()};
        ASSERT_TRUE(probe->process(in, out, 512));
        probe->deactivate();
        EXPECT_EQ(probe->latency(), 256u) << rate;
    }
}

// The latency is set while activating, and the host reads it after the
// activation; a state load right after it (a host reopening a session) must
// not report it as a change nor ask for a restart from inside the load.
TEST_F(ProbeAsClap, AStateLoadedRightAfterTheActivationCallsNothingBackInTheHost)
{
    auto probe = module_->createInstance();
    ASSERT_TRUE(probe);
    std::string saved;
    ASSERT_TRUE(probe->saveState(saved));
    for (double rate : {44100.0, 48000.0}) {
        ASSERT_TRUE(probe->activate(rate, 512));
        ASSERT_TRUE(probe->loadState(saved));
        EXPECT_EQ(probe->latency(), 256u) << rate;
        const std::vector<std::string> complaints = probe->hostComplaints();
        EXPECT_TRUE(complaints.empty()) << rate << ": " << complaints.front();
        probe->deactivate();
    }
}

class ProbeAsVst3 : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        module_ = Module::load(Format::Vst3, VELMORA_PROBE_VST3, error);
        ASSERT_NE(module_, nullptr) << error;
    }
    std::unique_ptr<Module> module_;
};

TEST_F(ProbeAsVst3, HostsSeeTheProgramsAsAVisibleListNamedByProgram)
{
    auto probe = module_->createInstance();
    ASSERT_TRUE(probe);
    const ParameterInfo* program = nullptr;
    for (const ParameterInfo& p : probe->kitParameters())
        if (p.programChange)
            program = &p;
    ASSERT_NE(program, nullptr);
    EXPECT_FALSE(program->hidden);
    EXPECT_FALSE(program->automatable);  // process() ignores it
    EXPECT_EQ(program->stepCount, 2);
    EXPECT_EQ(probe->valueText(program->hostId, 0), "FIRST");
    EXPECT_EQ(probe->valueText(program->hostId, 1), "SECOND");
    EXPECT_EQ(probe->valueText(program->hostId, 2), "THIRD");

    // choosing a program through it loads that program
    ASSERT_TRUE(probe->setControllerParameter(program->hostId, 2));
    EXPECT_FLOAT_EQ(static_cast<float>(probe->readParameter(probe->indexOf("Gain"))), 0.75f);
}

// Hosts choose a program through the controller from inside their own program
// change (Ardour's preset menu); a restart request from there froze Ardour.
TEST_F(ProbeAsVst3, AProgramChosenThroughTheControllerReachesTheHostWithoutACallBack)
{
    auto probe = module_->createInstance();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->activate(48000, 512));
    const ParameterInfo* program = nullptr;
    for (const ParameterInfo& p : probe->kitParameters())
        if (p.programChange)
            program = &p;
    ASSERT_NE(program, nullptr);
    const int gain = probe->indexOf("Gain");
    for (uint32_t choice : {2u, 0u, 1u}) {
        ASSERT_TRUE(probe->setControllerParameter(program->hostId, choice));
        const float expected = 0.25f * static_cast<float>(choice + 1);
        EXPECT_FLOAT_EQ(static_cast<float>(probe->readParameter(gain)), expected) << choice;
        // without a program parameter of the plug-in's, the current program is the one last chosen
        EXPECT_EQ(probe->readControllerParameter(program->hostId), choice);
        std::vector<float> buffer(512, 0.5f), l(512), r(512);
        const float* in[2] = {buffer.data(), buffer.data()};
        float* out[2] = {l.data(), r.data()};
        ASSERT_TRUE(probe->process(in, out, 512));
        EXPECT_FLOAT_EQ(static_cast<float>(probe->hostValue(gain)), expected) << "the host's gain after " << choice;
    }
    const std::vector<std::string> complaints = probe->hostComplaints();
    EXPECT_TRUE(complaints.empty()) << complaints.front();
}

// One object is processor and controller: what the controller was set to is
// what it reports, and what the plug-in uses, before any process call.
TEST_F(ProbeAsVst3, AValueSetThroughTheControllerIsTheOneItReportsAndThePluginUses)
{
    auto probe = module_->createInstance();
    ASSERT_TRUE(probe);
    const int gain = probe->indexOf("Gain");
    const uint32_t id = probe->parameters()[gain].hostId;
    for (float value : {0.4f, 0.0f, 1.0f}) {
        ASSERT_TRUE(probe->setControllerParameter(id, value));
        EXPECT_EQ(probe->readParameter(gain), value);
        std::string stream;
        KitState state;
        ASSERT_TRUE(probe->saveState(stream));
        ASSERT_TRUE(state.parse(stream));
        for (const auto& [symbol, text] : state.parameters)
            if (symbol == "gain") {
                EXPECT_FLOAT_EQ(static_cast<float>(std::atof(text.c_str())), value);
            }
    }
    // an output is the plug-in's own
    const int meter = probe->indexOf("Meter");
    EXPECT_FALSE(probe->setControllerParameter(probe->parameters()[meter].hostId, 0.5));
    EXPECT_EQ(probe->readParameter(meter), 1.0);
}

TEST_F(ProbeAsVst3, HostsFindTheProgramsInTheRootUnitsProgramList)
{
    auto probe = module_->createInstance();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->programList(), (std::vector<std::string>{"FIRST", "SECOND", "THIRD"}));
}

// The VST3 wrapper passes state strings between its processor and editor
// halves as UTF-16 message attributes; the receiving side narrows each unit
// back to one byte. This is the same encoding and decoding, on the patched
// helper.
TEST(Vst3StateMessages, KeepEveryByteOfAUtf8Text)
{
    const std::string texts[] = {
        "C:\\Users\\Jos\xc3\xa9\\mezcla.wav",
        "/home/m\xc3\xbcller/\xe6\xb7\xb7\xe9\x9f\xb3/mix \xf0\x9f\x8e\xb5.wav",
        "plain ascii",
        "",
    };
    for (const std::string& text : texts) {
        const DISTRHO::ScopedUTF16String encoded(text.c_str());
        std::string decoded;
        for (size_t i = 0; i < text.size(); ++i)
            decoded.push_back(static_cast<char>(encoded.str[i]));
        EXPECT_EQ(encoded.str[text.size()], 0) << text;
        EXPECT_EQ(decoded, text);
    }
}

}  // namespace
}  // namespace velmora::testhost
