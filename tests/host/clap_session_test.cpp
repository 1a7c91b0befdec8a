// A CLAP host reopening a saved session with the shipped plug-in, in the
// orders real hosts use: the state loaded before or after the activation,
// and the values the host keeps in its own parameter list sent with
// params.flush while the plug-in is inactive. Qtractor, for one, activates
// the plug-in, loads its state, and restarts it on the spot when asked to
// from inside that load, which it does not survive.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "processor/parameter_tables.h"
#include "test_host.h"

namespace velmora::testhost {
namespace {

constexpr uint32_t kFrames = 512;

class ClapSession : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        module_ = Module::load(Format::Clap, VELMORA_CLAP_BINARY, error);
        ASSERT_NE(module_, nullptr) << error;
    }

    std::unique_ptr<Instance> create()
    {
        auto instance = module_->createInstance();
        EXPECT_NE(instance, nullptr);
        return instance;
    }

    // Runs `blocks` blocks of a quiet stereo sine (-26 dBFS peak, so that the
    // limiter stays out of the way) from frame `start` on; gives the RMS of the
    // output of the last block, or -1 when a process call failed.
    static double run(Instance& instance, int blocks, double rate = 48000.0, uint64_t start = 0)
    {
        std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
        const float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        for (int b = 0; b < blocks; ++b) {
            for (uint32_t f = 0; f < kFrames; ++f) {
                const double t = static_cast<double>(start + static_cast<uint64_t>(b) * kFrames + f) / rate;
                inL[f] = inR[f] = 0.05f * static_cast<float>(std::sin(2.0 * M_PI * 997.0 * t));
            }
            if (!instance.process(in, out, kFrames))
                return -1.0;
        }
        double sum = 0;
        for (uint32_t f = 0; f < kFrames; ++f)
            sum += 0.5 * (static_cast<double>(outL[f]) * outL[f] + static_cast<double>(outR[f]) * outR[f]);
        return std::sqrt(sum / kFrames);
    }

    static std::string complaintsOf(const Instance& instance)
    {
        std::string text;
        for (const std::string& line : instance.hostComplaints())
            text += "\n  " + line;
        return text;
    }

    // A session's saved state: every input parameter away from its default
    // (`play` aside: any later stale-making value stops the preview again),
    // a mix, a reference and a learned channel profile.
    struct Session {
        std::string stream;
        std::vector<double> values;  // per input parameter
        std::string source, reference, profile;
    };

    // `variant` 0 and 1 give two sessions that differ in every value.
    Session makeSession(int variant)
    {
        auto instance = create();
        Session session;
        if (!instance)
            return session;
        std::string stream;
        KitState state;
        EXPECT_TRUE(instance->saveState(stream));
        EXPECT_TRUE(state.parse(stream));
        session.values.resize(kInputParameterCount);
        for (uint32_t i = 0; i < kInputParameterCount; ++i) {
            const ParameterSpec& row = parameterTable[i];
            double value = row.defaultValue;
            if ((row.hints & kHintBoolean) != 0) {
                value = i == kPlay ? row.defaultValue : (variant == 0 ? 1.0 - row.defaultValue : row.defaultValue);
            } else if ((row.hints & kHintInteger) != 0) {
                // two whole values, both away from the default
                const double first = row.defaultValue == row.minimum ? row.maximum : row.minimum;
                const double second = row.defaultValue == row.minimum + 1 ? row.maximum : row.minimum + 1;
                value = variant == 0 ? first : second;
            } else {
                const double span = row.maximum - row.minimum;
                value = row.minimum + (variant == 0 ? 0.25 : 0.875) * span;
            }
            session.values[i] = value;
        }
        for (auto& [symbol, text] : state.parameters)
            for (uint32_t i = 0; i < kInputParameterCount; ++i)
                if (symbol == parameterTable[i].symbol)
                    text = std::to_string(session.values[i]);
        const std::string name = variant == 0 ? "primera" : "segunda";
        session.source = "/nonexistent/velmora-session/mezcla-" + name + ".wav";
        session.reference = "/nonexistent/velmora-session/referencia-" + name + ".wav";
        session.profile = variant == 0 ? "1 -14 9.5 0.8 1 -0.5 0 2.5" : "1 -20 11 0.6 -1.5 0.25 2 -2";
        state.states["source"] = session.source;
        state.states["reference"] = session.reference;
        state.states["profile"] = session.profile;
        EXPECT_TRUE(instance->loadState(state.serialize()));
        EXPECT_TRUE(instance->saveState(session.stream));
        return session;
    }

    static void expectRestored(Instance& instance, const Session& session, const std::string& when)
    {
        for (uint32_t i = 0; i < kInputParameterCount; ++i) {
            EXPECT_NEAR(instance.readParameter(i), session.values[i], 1e-4)
                << when << ": parameter " << parameterTable[i].symbol;
        }
        std::string stream;
        KitState state;
        ASSERT_TRUE(instance.saveState(stream));
        ASSERT_TRUE(state.parse(stream));
        EXPECT_EQ(state.states["source"], session.source) << when;
        EXPECT_EQ(state.states["reference"], session.reference) << when;
        EXPECT_EQ(state.states["profile"].rfind(session.profile + " ", 0), 0u)
            << when << ": profile " << state.states["profile"];
    }

    std::unique_ptr<Module> module_;
};

// Where in its life the plug-in meets a state load, and what the host does
// to bring it there. Hosts load a session's state at each of these moments;
// the latency changes only at an activation, never with a state.
TEST_F(ClapSession, AStateLoadNeitherReportsALatencyChangeNorAsksForARestart)
{
    struct Case {
        const char* when;
        void (*prepare)(Instance&);
        uint32_t latency;  // after the load; 0 where the plug-in was never activated
    };
    const Case cases[] = {
        {"a fresh instance", [](Instance&) {}, 0},
        {"activated, before its first process call",
         [](Instance& p) { ASSERT_TRUE(p.activate(48000, kFrames)); }, 256},
        {"while processing",
         [](Instance& p) {
             ASSERT_TRUE(p.activate(48000, kFrames));
             ASSERT_GE(run(p, 4), 0.0);
         },
         256},
        {"deactivated after processing",
         [](Instance& p) {
             ASSERT_TRUE(p.activate(48000, kFrames));
             ASSERT_GE(run(p, 4), 0.0);
             p.deactivate();
         },
         256},
        {"activated again at another rate, before its first process call",
         [](Instance& p) {
             ASSERT_TRUE(p.activate(44100, kFrames));
             ASSERT_GE(run(p, 4, 44100), 0.0);
             p.deactivate();
             ASSERT_TRUE(p.activate(48000, kFrames));
         },
         256},
    };
    const Session session = makeSession(0);
    ASSERT_FALSE(session.stream.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        auto plugin = create();
        ASSERT_TRUE(plugin);
        c.prepare(*plugin);
        ASSERT_TRUE(plugin->loadState(session.stream));
        EXPECT_TRUE(plugin->hostComplaints().empty()) << c.when << ":" << complaintsOf(*plugin);
        EXPECT_EQ(plugin->latency(), c.latency) << c.when;
        expectRestored(*plugin, session, c.when);
    }
}

// The host's own parameter list reaches the plug-in through params.flush on
// the main thread while the plug-in is inactive (a session reopened, a
// plug-in restarted). The next process call must use those values: the
// output gain moves the measured level by its own amount.
TEST_F(ClapSession, AFlushWhileInactiveSetsTheValuesTheNextProcessUses)
{
    struct Case {
        const char* when;
        void (*prepare)(Instance&);
        double rate;  // of the activation after the flush
    };
    const Case cases[] = {
        {"before the first activation", [](Instance&) {}, 48000},
        {"between a deactivation and the next activation",
         [](Instance& p) {
             ASSERT_TRUE(p.activate(44100, kFrames));
             ASSERT_GE(run(p, 4, 44100), 0.0);
             p.deactivate();
         },
         48000},
        {"after a restart from a state loaded while active",
         [](Instance& p) {
             ASSERT_TRUE(p.activate(48000, kFrames));
             std::string stream;
             ASSERT_TRUE(p.saveState(stream));
             ASSERT_TRUE(p.loadState(stream));
             p.deactivate();
         },
         48000},
        {"after a state load, before the activation",
         [](Instance& p) {
             std::string stream;
             ASSERT_TRUE(p.saveState(stream));
             ASSERT_TRUE(p.loadState(stream));
         },
         48000},
    };
    constexpr double kOutputDb = -9.0;
    constexpr int kBlocks = 40;  // 0.43 s: well past the control glides
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        auto plain = create();
        auto flushed = create();
        ASSERT_TRUE(plain && flushed);
        c.prepare(*plain);
        c.prepare(*flushed);

        flushed->setParameter(kOutput, kOutputDb);
        ASSERT_TRUE(flushed->flush());
        EXPECT_EQ(flushed->readParameter(kOutput), kOutputDb) << c.when << ": read back after the flush";

        ASSERT_TRUE(plain->activate(c.rate, kFrames));
        ASSERT_TRUE(flushed->activate(c.rate, kFrames));
        const double plainRms = run(*plain, kBlocks, c.rate);
        const double flushedRms = run(*flushed, kBlocks, c.rate);
        ASSERT_GT(plainRms, 0.0) << c.when;
        ASSERT_GT(flushedRms, 0.0) << c.when;
        EXPECT_NEAR(20 * std::log10(flushedRms / plainRms), kOutputDb, 0.25)
            << c.when << ": the level after the flushed output gain";
        EXPECT_EQ(flushed->readParameter(kOutput), kOutputDb) << c.when << ": read back after processing";
    }
}

// A session saved, every value then changed, and the session loaded back,
// in the order a host reopening it uses (activated first).
TEST_F(ClapSession, AStateSavedAndLoadedBackRestoresEveryParameterAndState)
{
    const Session saved = makeSession(0);
    const Session changed = makeSession(1);
    ASSERT_FALSE(saved.stream.empty());
    ASSERT_FALSE(changed.stream.empty());
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
        if (i != kPlay) {
            ASSERT_NE(saved.values[i], changed.values[i]) << parameterTable[i].symbol;
        }

    auto plugin = create();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000, kFrames));
    ASSERT_TRUE(plugin->loadState(saved.stream));
    std::string stream;
    ASSERT_TRUE(plugin->saveState(stream));
    ASSERT_GE(run(*plugin, 2), 0.0);
    expectRestored(*plugin, saved, "saved");

    ASSERT_TRUE(plugin->loadState(changed.stream));
    ASSERT_GE(run(*plugin, 2, 48000, 2 * kFrames), 0.0);
    expectRestored(*plugin, changed, "changed");

    ASSERT_TRUE(plugin->loadState(stream));
    expectRestored(*plugin, saved, "loaded back");
    ASSERT_GE(run(*plugin, 2, 48000, 4 * kFrames), 0.0);
    expectRestored(*plugin, saved, "loaded back, then processed");
    EXPECT_TRUE(plugin->hostComplaints().empty()) << complaintsOf(*plugin);
}

}  // namespace
}  // namespace velmora::testhost
