// The shipped binaries' process calls allocate nothing and take no blocking
// lock. This program replaces the allocator entry points and the blocking
// pthread lock calls with counting versions (exported, so the dlopen()ed
// plug-in calls them too) and counts only inside the plug-in's process
// function on the audio thread, while the host automates parameters at
// random and a second thread saves and loads the plug-in's state.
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "processor/parameter_tables.h"
#include "format_cases.h"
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

INSTANTIATE_TEST_SUITE_P(Formats, RealTimeSafety, testing::ValuesIn(kFormats), caseName);

}  // namespace
}  // namespace velmora::testhost
