#pragma once

// Labels that pair a benchmark with the baseline it is judged against. scripts/benchmark reads
// them from the JSON output and prints each figure as a ratio to its baseline's time in the
// same run, so that figures from a busy or a quiet machine compare. Each label is set right
// after the benchmark's timed loop, and with it the counter "load": the machine's one-minute
// load average then, printed beside the figure.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace figures {

// The machine's one-minute load average now (from /proc/loadavg), none where it cannot be read.
inline std::optional<double> oneMinuteLoad() {
    double load[1];
    if (getloadavg(load, 1) != 1) return std::nullopt;
    return load[0];
}

// The label, and the load average beside it.
inline void label(benchmark::State& state, const std::string& text) {
    state.SetLabel(text);
    if (const auto load = oneMinuteLoad()) state.counters["load"] = *load;
}

// A benchmark that figures are compared with, known by `key`.
inline void baseline(benchmark::State& state, const std::string& key) {
    label(state, "baseline=" + key);
}

// A figure judged by speed: the baseline's time over this one's (1 is as fast, higher is
// better). Both benchmarks must do the same work per iteration.
inline void speedAgainst(benchmark::State& state, const std::string& figure,
                         const std::string& baselineKey, const std::string& goal = "") {
    label(state, "figure=" + figure + ";against=" + baselineKey + ";ratio=speed;goal=" + goal);
}

// A figure judged by speed, as above, that other figures are compared with, known by `key`.
inline void speedAgainstAsBaseline(benchmark::State& state, const std::string& figure,
                                   const std::string& baselineKey, const std::string& key) {
    label(state,
          "figure=" + figure + ";against=" + baselineKey + ";ratio=speed;goal=;baseline=" + key);
}

// A figure judged by time: this one's time over the baseline's (how many times as long; lower
// is better).
inline void timeAgainst(benchmark::State& state, const std::string& figure,
                        const std::string& baselineKey, const std::string& goal = "") {
    label(state, "figure=" + figure + ";against=" + baselineKey + ";ratio=time;goal=" + goal);
}

// One figure judged by time against each of several baselines, a line each.
struct TimeComparison {
    std::string figure;
    std::string baselineKey;
    std::string goal;
};
inline void timeAgainst(benchmark::State& state, const std::vector<TimeComparison>& comparisons) {
    std::string text;
    for (const auto& comparison : comparisons) {
        if (!text.empty()) text += "|";
        text += "figure=" + comparison.figure + ";against=" + comparison.baselineKey +
                ";ratio=time;goal=" + comparison.goal;
    }
    label(state, text);
}

}  // namespace figures
