// A small stand-in for the part of Google Benchmark that the chain benchmark
// uses, for the builds that have no Google Benchmark library (the mingw-w64
// cross build, whose programs run under wine). The same program is also built
// on Linux, so the two platforms are compared with one harness in one run.
//
// Each benchmark runs until its timed part has taken kMinSeconds of wall
// time (steady clock; pauses excluded), then prints its counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace benchmark {

// Unit() only accepts this so the calls compile; run() ignores it and always prints milliseconds
// per iteration.
enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond };

// run() applies the flags only when printing: kIsRate divides the value by the timed seconds, then
// kInvert takes the reciprocal. For example, 1e8 frames stored as 0.1 and timed over 2 s gives
// 0.05, inverted to 20 ns per frame.
struct Counter {
    enum Flags { kDefaults = 0, kIsRate = 1, kInvert = 2 };
    Counter(double v = 0, int f = kDefaults) : value(v), flags(f) {}
    double value;
    int flags;
};

// run() builds a fresh State for each attempt with a fixed iteration count. Only the spans between
// ResumeTiming and PauseTiming add to elapsed_.
class State {
public:
    State(std::vector<int64_t> args, int64_t iterations) : args_(std::move(args)), iterations_(iterations) {}

    // at() throws std::out_of_range when a benchmark asks for more arguments than its run has.
    int64_t range(std::size_t i) const { return args_.at(i); }
    int64_t iterations() const { return iterations_; }
    // Each PauseTiming closes the span opened by the last ResumeTiming.
    void PauseTiming() { elapsed_ += Clock::now() - start_; }
    void ResumeTiming() { start_ = Clock::now(); }
    // The count is discarded, so no items-per-second figure is printed.
    void SetItemsProcessed(int64_t) {}
    double seconds() const { return std::chrono::duration<double>(elapsed_).count(); }

    std::map<std::string, Counter> counters;

    // for (auto _ : state): iterations_ passes, timed from the first to the end
    struct Iterator {
        State* state;
        int64_t left;
        // The other iterator is ignored and only the countdown decides. The final check pauses
        // timing, so the loop's own exit closes the last timed span.
        bool operator!=(const Iterator&) const
        {
            if (left > 0) return true;
            state->PauseTiming();
            return false;
        }
        void operator++() { --left; }
        // This is an empty type for the range-for variable; the attribute keeps the unused `_`
        // from drawing warnings.
        struct __attribute__((unused)) Value {};  // the loop variable, never used
        Value operator*() const { return {}; }
    };
    // The clock starts here, so setup written before the loop is never timed.
    Iterator begin()
    {
        ResumeTiming();
        return Iterator{this, iterations_};
    }
    Iterator end() { return Iterator{this, 0}; }

private:
    using Clock = std::chrono::steady_clock;
    std::vector<int64_t> args_;
    int64_t iterations_;
    Clock::time_point start_{};
    Clock::duration elapsed_{};
};

template <class T>
inline void DoNotOptimize(T const& value)
{
    // The empty asm takes the value as a register or memory input and clobbers memory, so the
    // compiler must assume the value is read and cannot drop the work that produced it.
    asm volatile("" : : "r,m"(value) : "memory");
}

class Benchmark {
public:
    Benchmark(const char* name, void (*fn)(State&)) : name_(name), fn_(fn) {}
    // Each call adds one run with its own label and timing.
    Benchmark* Args(const std::vector<int64_t>& args)
    {
        runs_.push_back(args);
        return this;
    }
    Benchmark* Arg(int64_t arg) { return Args({arg}); }
    Benchmark* ArgName(const std::string& name) { return ArgNames({name}); }
    // The cartesian product varies the last list fastest: {{44100, 48000}, {0, 1}, {512}} appends
    // 44100/0/512, 44100/1/512, 48000/0/512, 48000/1/512.
    Benchmark* ArgsProduct(const std::vector<std::vector<int64_t>>& lists)
    {
        std::vector<std::vector<int64_t>> product{{}};
        for (const auto& list : lists) {
            std::vector<std::vector<int64_t>> next;
            for (const auto& prefix : product)
                for (int64_t v : list) {
                    next.push_back(prefix);
                    next.back().push_back(v);
                }
            product = next;
        }
        runs_.insert(runs_.end(), product.begin(), product.end());
        return this;
    }
    // Names pair with arguments by position; arguments past the list's end print unnamed.
    Benchmark* ArgNames(const std::vector<std::string>& names)
    {
        names_ = names;
        return this;
    }
    Benchmark* Unit(TimeUnit) { return this; }

    // fn_ runs in full on every attempt, so its setup repeats, but only its timed loop counts
    // towards kMinSeconds.
    void run(const std::string& filter) const
    {
        constexpr double kMinSeconds = 1.0;
        for (const auto& args : runs_) {
            std::string label = name_;
            for (std::size_t i = 0; i < args.size(); ++i)
                label += "/" + (i < names_.size() ? names_[i] + ":" : std::string()) + std::to_string(args[i]);
            if (!filter.empty() && label.find(filter) == std::string::npos) continue;
            int64_t iterations = 1;
            for (;;) {
                State state(args, iterations);
                fn_(state);
                const double seconds = state.seconds();
                // The 2^30 cap stops a benchmark that times almost nothing from growing forever.
                if (seconds >= kMinSeconds || iterations >= (int64_t{1} << 30)) {
                    std::printf("%-60s %6lld it %9.3f ms/it", label.c_str(), static_cast<long long>(iterations),
                                1e3 * seconds / static_cast<double>(iterations));
                    for (const auto& [key, counter] : state.counters) {
                        double v = counter.value;
                        if (counter.flags & Counter::kIsRate) v /= seconds;
                        if (counter.flags & Counter::kInvert) v = 1.0 / v;
                        std::printf("  %s=%.4g", key.c_str(), v);
                    }
                    std::printf("\n");
                    std::fflush(stdout);
                    break;
                }
                // This aims 40 % past the target and grows by at most tenfold. For example, 1
                // iteration in 0.05 s gives 28, capped to 10, so 11 iterations; 11 in 0.5 s gives
                // 2.8, so 31. A zero reading gives tenfold.
                const double grow = seconds > 0 ? 1.4 * kMinSeconds / seconds : 10.0;
                iterations = static_cast<int64_t>(static_cast<double>(iterations) * (grow > 10.0 ? 10.0 : grow)) + 1;
            }
        }
    }

    static std::vector<Benchmark*>& all()
    {
        // The function-local static exists before any BENCHMARK static initializer in another file
        // pushes into it.
        static std::vector<Benchmark*> list;
        return list;
    }

private:
    std::string name_;
    void (*fn_)(State&);
    std::vector<std::vector<int64_t>> runs_;
    std::vector<std::string> names_;
};

inline Benchmark* registerBenchmark(const char* name, void (*fn)(State&))
{
    // Each registered Benchmark stays allocated for the whole program.
    Benchmark::all().push_back(new Benchmark(name, fn));
    return Benchmark::all().back();
}

}  // namespace benchmark

// The two levels let __LINE__ expand before pasting, so each BENCHMARK on its own line gets a
// distinct variable name.
#define BENCHMARK_CONCAT_(a, b) a##b
#define BENCHMARK_CONCAT(a, b) BENCHMARK_CONCAT_(a, b)
#define BENCHMARK(fn) \
    static ::benchmark::Benchmark* BENCHMARK_CONCAT(benchmark_registered_, __LINE__) = ::benchmark::registerBenchmark(#fn, fn)

// main: "--benchmark_filter=<text>" runs the benchmarks whose label contains the text.
#define BENCHMARK_LITE_MAIN()                                                   \
    int main(int argc, char** argv)                                             \
    {                                                                           \
        std::string filter;                                                     \
        const std::string option = "--benchmark_filter=";                       \
        for (int i = 1; i < argc; ++i)                                          \
            if (std::string(argv[i]).rfind(option, 0) == 0) filter = argv[i] + option.size(); \
        for (const ::benchmark::Benchmark* b : ::benchmark::Benchmark::all()) b->run(filter); \
        return 0;                                                               \
    }
