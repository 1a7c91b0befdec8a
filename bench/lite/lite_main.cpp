/*
 * Supplies the lite harness's main, running every registered benchmark through its filter.
 */
#include <benchmark/benchmark.h>

BENCHMARK_LITE_MAIN()
