#pragma once

// Labels that pair a benchmark with the baseline it is judged against. scripts/benchmark reads
// them from the JSON output and prints each figure as a ratio to its baseline's time in the
// same run, so that figures from a busy or a quiet machine compare.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace figures {

// A benchmark that figures are compared with, known by `key`.
inline void baseline(benchmark::State& state, const std::string& key) {
    state.SetLabel("baseline=" + key);
}

// A figure judged by speed: the baseline's time over this one's (1 is as fast, higher is
// better). Both benchmarks must do the same work per iteration.
inline void speedAgainst(benchmark::State& state, const std::string& figure,
                         const std::string& baselineKey, const std::string& goal = "") {
    state.SetLabel("figure=" + figure + ";against=" + baselineKey + ";ratio=speed;goal=" + goal);
}

// A figure judged by speed, as above, that other figures are compared with, known by `key`.
inline void speedAgainstAsBaseline(benchmark::State& state, const std::string& figure,
                                   const std::string& baselineKey, const std::string& key) {
    state.SetLabel("figure=" + figure + ";against=" + baselineKey +
                   ";ratio=speed;goal=;baseline=" + key);
}

// A figure judged by time: this one's time over the baseline's (how many times as long; lower
// is better).
inline void timeAgainst(benchmark::State& state, const std::string& figure,
                        const std::string& baselineKey, const std::string& goal = "") {
    state.SetLabel("figure=" + figure + ";against=" + baselineKey + ";ratio=time;goal=" + goal);
}

// One figure judged by time against each of several baselines, a line each.
struct TimeComparison {
    std::string figure;
    std::string baselineKey;
    std::string goal;
};
inline void timeAgainst(benchmark::State& state, const std::vector<TimeComparison>& comparisons) {
    std::string label;
    for (const auto& comparison : comparisons) {
        if (!label.empty()) label += "|";
        label += "figure=" + comparison.figure + ";against=" + comparison.baselineKey +
                 ";ratio=time;goal=" + comparison.goal;
    }
    state.SetLabel(label);
}

}  // namespace figures
