// The lock-order check (platform/RankedMutex.h): what it adds to taking and releasing a named
// lock, beside the same lock taken without it in the same run. Two locks are held in order, as a
// thread manager's lifecycle and state locks are.
#include <benchmark/benchmark.h>

#include <mutex>

#include "platform/RankedMutex.h"

#include "BenchmarkFigures.h"

namespace {

void BM_TwoLocksInOrder(benchmark::State& state) {
    figures::baseline(state, "two-locks");
    std::mutex outer;
    std::mutex inner;
    for (auto _ : state) {
        outer.lock();
        inner.lock();
        inner.unlock();
        outer.unlock();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TwoLocksInOrder);

// What a RankedMutex does with the check compiled in, whether or not this build has it.
void BM_TwoLocksInOrderChecked(benchmark::State& state) {
    figures::timeAgainst(state, "two named locks taken and released, order checked", "two-locks");
    std::mutex outer;
    std::mutex inner;
    for (auto _ : state) {
        platform::lock_order::takeChecked(&outer, 4, "outer");
        outer.lock();
        platform::lock_order::takeChecked(&inner, 5, "inner");
        inner.lock();
        platform::lock_order::released(&inner);
        inner.unlock();
        platform::lock_order::released(&outer);
        outer.unlock();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TwoLocksInOrderChecked);

}  // namespace
