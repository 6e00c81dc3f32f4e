#pragma once

#include <string>
#include <vector>

// The computer's processors and memory as the kernel describes them (/proc/cpuinfo,
// /proc/meminfo), for the system report. Missing or unreadable files give empty lists.
// Stateless; any thread.
class STVSystemProfiler {
  public:
    STVSystemProfiler() = delete;

    // One entry per processor package: its current speed ("2.45 GHz") and its model name.
    struct Processor {
        std::string currentProcessorSpeed;
        std::string cpuType;
    };
    // The kernel tells the size of the memory as a whole, not of each module: one entry with
    // the size ("15.55 GB"); speed and type are left empty.
    struct MemoryModule {
        std::string dimmSize;
        std::string dimmSpeed;
        std::string dimmType;
    };

    static std::vector<Processor> processors(const std::string& cpuinfoPath = "/proc/cpuinfo");
    static std::vector<MemoryModule> memoryModules(
        const std::string& meminfoPath = "/proc/meminfo");
};
