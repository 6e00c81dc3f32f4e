/*
 * Turns the kernel's "key : value" text into the processor and memory entries of the system
 * report. Both readers first split their file into blocks of trimmed keys and values, then look up
 * the few keys they need. Numbers that can't be parsed are dropped without an error, so a caller
 * sees an empty field or an empty list.
 */
#include "pane/STVSystemProfiler.h"

#include <cstdio>
#include <fstream>
#include <map>

namespace {

std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// "key : value" lines; a blank line ends a block (one logical processor in cpuinfo).
std::vector<std::map<std::string, std::string>> blocks(const std::string& path) {
    // Starting with one open block keeps back() valid; a missing file leaves that block empty, and
    // it is popped at the end.
    std::vector<std::map<std::string, std::string>> result(1);
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (trimmed(line).empty()) {
            if (!result.back().empty()) result.emplace_back();
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Only the first colon splits, so a value may hold colons itself; a key repeated within a
        // block keeps its last value.
        result.back()[trimmed(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    }
    if (result.back().empty()) result.pop_back();
    return result;
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

std::vector<STVSystemProfiler::Processor> STVSystemProfiler::processors(
    const std::string& cpuinfoPath) {
    std::vector<Processor> result;
    std::vector<std::string> packages;
    for (const auto& block : blocks(cpuinfoPath)) {
        auto id = block.find("physical id");
        // Blocks without a "physical id" all share the empty package, so together they give at
        // most one entry.
        std::string package = id == block.end() ? "" : id->second;
        bool known = false;
        for (const auto& seen : packages) known = known || seen == package;
        if (known) continue;
        packages.push_back(package);
        Processor processor;
        if (auto speed = block.find("cpu MHz"); speed != block.end()) {
            try {
                // "2450.000" MHz becomes "2.45 GHz"; text that is no number leaves the speed
                // empty, and the model name can still make an entry.
                processor.currentProcessorSpeed =
                    format("%.2f GHz", std::stod(speed->second) / 1000);
            } catch (const std::exception&) {
            }
        }
        if (auto model = block.find("model name"); model != block.end()) {
            processor.cpuType = model->second;
        }
        if (!processor.currentProcessorSpeed.empty() || !processor.cpuType.empty()) {
            result.push_back(processor);
        }
    }
    return result;
}

std::vector<STVSystemProfiler::MemoryModule> STVSystemProfiler::memoryModules(
    const std::string& meminfoPath) {
    for (const auto& block : blocks(meminfoPath)) {
        auto total = block.find("MemTotal");
        if (total == block.end()) continue;
        try {
            double kibibytes = std::stod(total->second);
            if (kibibytes <= 0) break;
            // stod stops before the unit, so "16777216 kB" gives 16777216 / 1048576, shown as
            // "16.00 GB".
            return {MemoryModule{format("%.2f GB", kibibytes / (1024 * 1024)), "", ""}};
        } catch (const std::exception&) {
            break;
        }
    }
    return {};
}
