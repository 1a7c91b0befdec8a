// The shipped binaries' process calls allocate nothing and take no blocking
// lock. This program replaces the allocator entry points and the blocking
// pthread lock calls with counting versions (exported, so the dlopen()ed
// plug-in calls them too) and counts only inside the plug-in's process
// function on the audio thread, while the host automates parameters at
// random, plays, compares, loops and switches proposals, and a second thread
// saves and loads the plug-in's state (seeks among it).
//
// The shipped binaries cannot generate proposals in this build, so their
// preview runs without a proposal. The same processor core, linked here as it
// is linked into them, is also driven directly with a generation body that
// installs proposals, so that the preview's reads, fades, seeks and switches
// are counted with real proposals while new sets keep arriving.
//
// Allowed: pthread_mutex_trylock. A wrapper may try a lock and carry on
// when it is taken (the CLAP wrapper does so for its editor event queue);
// that never blocks the audio thread. Try-locks are counted and reported,
// not failed.
//
// Built only without sanitizers: they bring their own allocator.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jobs/job_worker.h"
#include "processor/parameter_tables.h"
#include "processor/processor_core.h"
#include "format_cases.h"
#include "gui_support.h"
#include "test_host.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

thread_local bool tCounting = false;
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gFrees{0};
std::atomic<uint64_t> gBlockingLocks{0};
std::atomic<uint64_t> gTryLocks{0};

inline void countAllocation()
{
    if (tCounting)
        gAllocations.fetch_add(1, std::memory_order_relaxed);
}
inline void countFree(void* p)
{
    if (tCounting && p != nullptr)
        gFrees.fetch_add(1, std::memory_order_relaxed);
}
inline void countBlockingLock()
{
    if (tCounting)
        gBlockingLocks.fetch_add(1, std::memory_order_relaxed);
}

template <typename Fn>
Fn next(const char* name)
{
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "rt_safety_test: no next '%s'\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(symbol);
}

using MutexFn = int (*)(pthread_mutex_t*);
using MutexTimedFn = int (*)(pthread_mutex_t*, const struct timespec*);
using RwFn = int (*)(pthread_rwlock_t*);
using CondWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondTimedFn = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
using SemFn = int (*)(sem_t*);
using SpinFn = int (*)(pthread_spinlock_t*);

// Resolved before main(), so that no lookup happens inside a process call.
struct NextFunctions {
    MutexFn mutexLock = next<MutexFn>("pthread_mutex_lock");
    MutexFn mutexTryLock = next<MutexFn>("pthread_mutex_trylock");
    MutexTimedFn mutexTimedLock = next<MutexTimedFn>("pthread_mutex_timedlock");
    RwFn rdLock = next<RwFn>("pthread_rwlock_rdlock");
    RwFn wrLock = next<RwFn>("pthread_rwlock_wrlock");
    CondWaitFn condWait = next<CondWaitFn>("pthread_cond_wait");
    CondTimedFn condTimedWait = next<CondTimedFn>("pthread_cond_timedwait");
    SemFn semWait = next<SemFn>("sem_wait");
    SpinFn spinLock = next<SpinFn>("pthread_spin_lock");
};
NextFunctions& nextFunctions()
{
    static NextFunctions functions;
    return functions;
}
[[maybe_unused]] const NextFunctions& gResolvedEarly = nextFunctions();

}  // namespace

// ---- allocator ----
extern "C" void* malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size)
{
    countAllocation();
    return __libc_realloc(p, size);
}
extern "C" void free(void* p)
{
    countFree(p);
    __libc_free(p);
}
extern "C" void* memalign(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}
extern "C" void* aligned_alloc(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void** out, size_t alignment, size_t size)
{
    countAllocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void* operator new(size_t size)
{
    if (void* p = malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new(size_t size, std::align_val_t al)
{
    if (void* p = memalign(static_cast<size_t>(al), size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t al) { return operator new(size, al); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }

// ---- locks ----
extern "C" int pthread_mutex_lock(pthread_mutex_t* m)
{
    countBlockingLock();
    return nextFunctions().mutexLock(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m)
{
    if (tCounting)
        gTryLocks.fetch_add(1, std::memory_order_relaxed);
    return nextFunctions().mutexTryLock(m);
}
extern "C" int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* t)
{
    countBlockingLock();
    return nextFunctions().mutexTimedLock(m, t);
}
extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* l)
{
    countBlockingLock();
    return nextFunctions().rdLock(l);
}
extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* l)
{
    countBlockingLock();
    return nextFunctions().wrLock(l);
}
extern "C" int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m)
{
    countBlockingLock();
    return nextFunctions().condWait(c, m);
}
extern "C" int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t)
{
    countBlockingLock();
    return nextFunctions().condTimedWait(c, m, t);
}
extern "C" int sem_wait(sem_t* s)
{
    countBlockingLock();
    return nextFunctions().semWait(s);
}
extern "C" int pthread_spin_lock(pthread_spinlock_t* s)
{
    countBlockingLock();
    return nextFunctions().spinLock(s);
}

namespace velmora::testhost {
namespace {

void enterProcess() { tCounting = true; }
void leaveProcess() { tCounting = false; }

struct Counts {
    uint64_t allocations, frees, blockingLocks, tryLocks;
};
Counts counts()
{
    return {gAllocations.load(), gFrees.load(), gBlockingLocks.load(), gTryLocks.load()};
}
void resetCounts()
{
    gAllocations = 0;
    gFrees = 0;
    gBlockingLocks = 0;
    gTryLocks = 0;
}


class RealTimeSafety : public testing::TestWithParam<FormatCase> {
protected:
    void SetUp() override
    {
        setProcessHooks({&enterProcess, &leaveProcess});
        std::string error;
        module_ = Module::load(GetParam().format, GetParam().binary, error);
        ASSERT_NE(module_, nullptr) << error;
    }
    void TearDown() override { setProcessHooks({}); }
    std::unique_ptr<Module> module_;
};

// Shows that the counting reaches into the dlopen()ed module: the kit's
// state save allocates and the processor's "info" text takes its job mutex,
// and both are seen when the save runs inside the window.
TEST_P(RealTimeSafety, TheCountersSeeAllocationsMadeInsideThePlugin)
{
    auto plugin = module_->createInstance();
    ASSERT_TRUE(plugin);
    resetCounts();
    std::string stream;
    enterProcess();
    const bool saved = plugin->saveState(stream);
    leaveProcess();
    ASSERT_TRUE(saved);
    EXPECT_GT(counts().allocations, 0u);
    EXPECT_GT(counts().frees, 0u);
    EXPECT_GT(counts().blockingLocks, 0u);
}

TEST_P(RealTimeSafety, ProcessAllocatesNothingAndTakesNoBlockingLockUnderAutomationAndStateTraffic)
{
    constexpr int kBlocks = 6000;
    constexpr uint32_t kMaxFrames = 1024;
    auto plugin = module_->createInstance();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000, kMaxFrames));

    std::string initial;
    ASSERT_TRUE(plugin->saveState(initial));
    KitState base;
    ASSERT_TRUE(base.parse(initial));

    std::atomic<bool> audioDone{false};
    std::atomic<int> stateOperations{0};
    // The host's main thread: saves the project and loads variations of it
    // (paths, seek positions, restored profiles, requests) while audio runs.
    std::thread mainThread([&] {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::string stream;
        while (!audioDone.load()) {
            KitState state = base;
            state.states["seek"] = std::to_string(unit(random));
            state.states["profile"] = "1 -14 9.5 0.8 " + std::to_string(unit(random) * 2 - 1) + " -0.5 0 1";
            state.states["source"] = "/tmp/mezcla " + std::to_string(random() % 100) + ".wav";
            if (random() % 2 == 0)
                plugin->saveState(stream);
            else
                plugin->loadState(state.serialize());
            stateOperations.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::mt19937 random(1234);
    std::vector<float> inL(kMaxFrames), inR(kMaxFrames), outL(kMaxFrames), outR(kMaxFrames);
    const float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    std::uniform_real_distribution<float> sample(-0.9f, 0.9f);
    std::uniform_int_distribution<uint32_t> frames(1, kMaxFrames);
    std::uniform_int_distribution<uint32_t> input(0, kInputParameterCount - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    resetCounts();
    bool allProcessed = true;
    // learn runs through its full 20 s twice in these blocks (and is also
    // switched at random)
    plugin->setParameter(kLearn, 1.0);
    int blocks = 0;
    // at least kBlocks blocks, and long enough for plenty of state traffic
    for (int block = 0; block < kBlocks || stateOperations.load() < 20; ++block, ++blocks) {
        const uint32_t n = frames(random);
        for (uint32_t f = 0; f < n; ++f) {
            inL[f] = sample(random);
            inR[f] = sample(random);
        }
        for (int change = 0; change < 3; ++change) {
            const uint32_t index = input(random);
            const ParameterSpec& row = parameterTable[index];
            plugin->setParameter(index, row.minimum + unit(random) * (row.maximum - row.minimum));
        }
        if (block % 2000 == 1000)
            plugin->setParameter(kLearn, 1.0);
        // the preview's controls, on a schedule of their own over the random automation
        if (block % 50 == 0) {
            plugin->setParameter(kPlay, (block / 50) % 4 != 3 ? 1.0 : 0.0);
            plugin->setParameter(kCompare, (block / 150) % 2);
            plugin->setParameter(kLoop, (block / 350) % 2);
        }
        if (block % 300 == 0)
            plugin->setParameter(kStyle, (block / 300) % 3);
        allProcessed = plugin->process(in, out, n) && allProcessed;
    }
    audioDone = true;
    mainThread.join();

    const Counts c = counts();
    EXPECT_TRUE(allProcessed);
    EXPECT_GE(stateOperations.load(), 20);
    EXPECT_EQ(c.allocations, 0u) << formatName(GetParam().format);
    EXPECT_EQ(c.frees, 0u) << formatName(GetParam().format);
    EXPECT_EQ(c.blockingLocks, 0u) << formatName(GetParam().format);
    RecordProperty("try_locks", static_cast<int>(c.tryLocks));
    std::printf("%s: %d blocks, %d state operations, %llu try-locks (allowed)\n", formatName(GetParam().format),
                blocks, stateOperations.load(), static_cast<unsigned long long>(c.tryLocks));
}

// With real masters installed in the shipped binary: the audio thread previews
// them (play, compare, loop, seeks and proposal switches, also through the
// state a host or the editor sends) and still allocates nothing and takes no
// blocking lock.
TEST_P(RealTimeSafety, PreviewOfGeneratedMastersAllocatesNothingAndTakesNoBlockingLock)
{
    constexpr uint32_t kFrames = 512;
    auto plugin = module_->createInstance();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000, kFrames));
    const std::string mix = "/tmp/velmora-rt-mix-" + std::to_string(getpid()) + "-" +
                            formatName(GetParam().format) + ".wav";
    std::string error;
    ASSERT_TRUE(generateMasters(*plugin, mix, 4.0, error)) << error;
    std::remove(mix.c_str());

    std::atomic<bool> audioDone{false};
    std::atomic<int> stateOperations{0};
    std::thread mainThread([&] {  // seeks and proposal switches from the host's side
        std::mt19937 random(3);
        while (!audioDone.load()) {
            KitState state;
            state.states["seek"] = std::to_string((random() % 100) / 100.0);
            plugin->loadState(state.serialize());
            plugin->setParameter(kStyle, static_cast<double>(random() % 3));
            stateOperations.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    std::mt19937 random(5);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
    const float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    resetCounts();
    bool allProcessed = true;
    int audible = 0;
    for (int block = 0; block < 3000; ++block) {
        for (uint32_t f = 0; f < kFrames; ++f) {
            inL[f] = sample(random);
            inR[f] = sample(random);
        }
        if (block % 40 == 0) {
            plugin->setParameter(kPlay, (block / 40) % 5 != 4 ? 1.0 : 0.0);
            plugin->setParameter(kCompare, (block / 120) % 2);
            plugin->setParameter(kLoop, (block / 200) % 2);
        }
        allProcessed = plugin->process(in, out, kFrames) && allProcessed;
        if (plugin->readParameter(kPosition) > 0.0) ++audible;
        if (block % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    audioDone = true;
    mainThread.join();

    const Counts c = counts();
    EXPECT_TRUE(allProcessed);
    EXPECT_GT(audible, 500) << "the preview played";
    EXPECT_GE(stateOperations.load(), 20);
    EXPECT_EQ(c.allocations, 0u) << formatName(GetParam().format);
    EXPECT_EQ(c.frees, 0u) << formatName(GetParam().format);
    EXPECT_EQ(c.blockingLocks, 0u) << formatName(GetParam().format);
}

// The editor polls the processor on every idle tick of the host's main
// thread (meters, status line, report) while the audio thread processes.
// Opened for real, under a private X server with software GL, so the poll is
// the shipped one; the audio thread, automated and playing meanwhile, still
// allocates nothing and takes no blocking lock, so nothing the poll holds can
// make it wait. (Repaints are much slower in this program than in the
// editor tests: the rasteriser's large buffers churn through the replaced
// allocator. A few ticks, each with its poll, are enough.)
TEST_P(RealTimeSafety, ProcessStaysCleanWhileAnOpenEditorPollsOnEveryTick)
{
    StderrWatch watch;
    std::string error;
    ASSERT_TRUE(startPrivateXServer(error)) << error;
    constexpr uint32_t kFrames = 512;
    auto plugin = module_->createInstance();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000, kFrames));
    HostWindow window(1400, 1000);
    ASSERT_TRUE(window.valid());
    EditorOptions options;
    options.parentWindow = window.id();
    auto editor = plugin->openEditor(options, error);
    ASSERT_NE(editor, nullptr) << error;
    int ticks = 0;
    tickUntil(*editor, window, [&] { return ++ticks >= 3; });  // shown, first frames drawn

    resetCounts();
    std::atomic<bool> audioDone{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> allProcessed{true};
    std::thread audio([&] {
        std::mt19937 random(99);
        std::uniform_real_distribution<float> sample(-0.9f, 0.9f);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
        const float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        plugin->setParameter(kPlay, 1.0);
        plugin->setParameter(kLearn, 1.0);
        for (int block = 0; !audioDone.load(); ++block) {
            for (uint32_t f = 0; f < kFrames; ++f) {
                inL[f] = sample(random);
                inR[f] = sample(random);
            }
            // knobs the editor shows, moving under its poll
            const uint32_t index = block % 2 == 0 ? kBass : kWidth;
            const ParameterSpec& row = parameterTable[index];
            plugin->setParameter(index, row.minimum + unit(random) * (row.maximum - row.minimum));
            if (!plugin->process(in, out, kFrames))
                allProcessed = false;
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ticks = 0;
    tickUntil(*editor, window, [&] { return ++ticks >= 15 && blocks.load() >= 200; },
              std::chrono::milliseconds(60000));
    audioDone = true;
    audio.join();
    const Counts c = counts();
    editor.reset();
    window.pump();

    EXPECT_TRUE(allProcessed.load());
    EXPECT_GE(ticks, 15) << "the editor's idle ticks";
    EXPECT_GE(blocks.load(), 200);
    EXPECT_EQ(c.allocations, 0u) << formatName(GetParam().format);
    EXPECT_EQ(c.frees, 0u) << formatName(GetParam().format);
    EXPECT_EQ(c.blockingLocks, 0u) << formatName(GetParam().format);
    std::printf("%s: %d editor ticks over %d blocks, %llu try-locks (allowed)\n", formatName(GetParam().format),
                ticks, blocks.load(), static_cast<unsigned long long>(c.tryLocks));
    const std::vector<std::string> asserts = kitAssertionLines(watch.finish());
    EXPECT_TRUE(asserts.empty()) << "the kit printed: " << (asserts.empty() ? "" : asserts[0]);
}

INSTANTIATE_TEST_SUITE_P(Formats, RealTimeSafety, testing::ValuesIn(kFormats), caseName);

// The kit calls of the processor, doing nothing that could allocate.
class QuietHost final : public ProcessorHost {
public:
    double hostSampleRate() const noexcept override { return 48000.0; }
    void reportLatency(std::uint32_t) noexcept override {}
    void notifyHostParameter(std::uint32_t, float) noexcept override { notifications.fetch_add(1); }
    std::atomic<int> notifications{0};
};

constexpr float kPreviewInLufs = -21.5f;

// Generations of three short proposals, built on the worker thread.
class ProposalGenerations final : public JobBodies {
public:
    std::atomic<int> built{0};
    JobResult run(const TakenRequest& request, JobContext&) override
    {
        JobResult result;
        if (request.kind != JobKind::Generation)
            return result;
        const int n = built.fetch_add(1);
        const std::size_t frames = 4800 + 480 * static_cast<std::size_t>(n % 7);  // 0.1 to 0.16 s
        auto source = std::make_shared<ensemble::Audio>();
        source->sampleRate = n % 2 ? 44100 : 48000;  // resampled on the fly, too
        source->samples.resize(frames * 2);
        for (std::size_t i = 0; i < source->samples.size(); ++i)
            source->samples[i] = 0.4f * std::sin(0.01f * static_cast<float>(i));
        for (int k = 0; k < 3; ++k) {
            auto r = std::make_unique<ProposalResult>();
            r->sourceAudio = source;
            r->renderedAudio = *source;
            r->playbackGain = 0.8f;
            r->originalMatchGain = 1.2f;
            r->sourceStats.integratedLufs = kPreviewInLufs;  // shows on in_lufs while the preview is audible
            result.proposals.slot[k] = std::move(r);
        }
        return result;
    }
};

TEST(CoreRealTimeSafety, PreviewOfInstalledProposalsAllocatesNothingAndTakesNoBlockingLock)
{
    constexpr std::uint32_t kFrames = 256;
    QuietHost host;
    auto bodies = std::make_unique<ProposalGenerations>();
    ProposalGenerations* generations = bodies.get();
    ProcessorCore core(host, std::move(bodies));
    core.prepareProcessing();
    core.writeState("source", "/mezcla.wav");  // a generation needs a mix to run on

    std::atomic<bool> audioDone{false};
    // The host's main thread: new generations, seeks and proposal switches by
    // program, while audio runs.
    std::thread mainThread([&] {
        std::mt19937 random(11);
        int round = 0;
        while (!audioDone.load()) {
            if (round % 20 == 0)
                core.writeState("generate", "");
            core.writeState("seek", std::to_string((random() % 100) / 100.0).c_str());
            if (round % 7 == 0)
                core.selectProgram(random() % 3);
            ++round;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
    const float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    std::mt19937 random(77);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);

    // the counting sees the core's own allocations and locks
    resetCounts();
    enterProcess();
    const std::string info = core.readState("info");
    leaveProcess();
    ASSERT_GT(counts().blockingLocks, 0u);
    ASSERT_GT(counts().allocations, 0u);

    resetCounts();
    int audibleBlocks = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int block = 0;
    for (; block < 4000 || generations->built.load() < 10; ++block) {
        if (std::chrono::steady_clock::now() > end)
            break;
        for (std::uint32_t f = 0; f < kFrames; ++f) {
            inL[f] = sample(random);
            inR[f] = sample(random);
        }
        enterProcess();
        // parameter changes as a host makes them on the audio thread
        core.writeParameter(kPlay, block % 200 < 180 ? 1.0f : 0.0f);
        core.writeParameter(kCompare, (block / 60) % 2 ? 1.0f : 0.0f);
        core.writeParameter(kLoop, (block / 500) % 2 ? 1.0f : 0.0f);
        core.writeParameter(kBypass, block % 400 < 20 ? 1.0f : 0.0f);
        if (block % 90 == 0)
            core.writeParameter(kStyle, static_cast<float>((block / 90) % 3));
        core.processAudio(in, out, kFrames);
        leaveProcess();
        if (core.readParameter(kInLufs) == kPreviewInLufs)
            ++audibleBlocks;
        std::this_thread::sleep_for(std::chrono::microseconds(block % 4 == 0 ? 500 : 0));
    }
    audioDone = true;
    mainThread.join();

    const Counts c = counts();
    EXPECT_GE(generations->built.load(), 10) << "new sets kept arriving";
    EXPECT_GT(audibleBlocks, 100) << "the proposals were heard";
    EXPECT_EQ(c.allocations, 0u);
    EXPECT_EQ(c.frees, 0u);
    EXPECT_EQ(c.blockingLocks, 0u);
    EXPECT_EQ(c.tryLocks, 0u);
    std::printf("core: %d blocks, %d generations, %d blocks with the preview audible\n", block, generations->built.load(),
                audibleBlocks);
}

}  // namespace
}  // namespace velmora::testhost
