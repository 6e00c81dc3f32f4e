// The delta of a 256 MiB file with 1% of its bytes changed at scattered places, against the
// signature of the original, beside the rdiff tool doing the same job on the same files in the
// same run. The counter speed_vs_rdiff is rdiff's time over ours: 1 or more, ours is as fast.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "agent/backup/STVRsyncWrapper.h"

namespace {

constexpr std::size_t kFileSize = 256u << 20;

// The original, its signature as the service makes it (MD4), and the edited file.
struct Files {
    std::string folder;
    std::string basis, signature, edited;

    Files() {
        std::string pattern = (std::filesystem::temp_directory_path() / "stovari-bench.XXXXXX");
        folder = mkdtemp(pattern.data()) ? pattern : "";
        basis = folder + "/basis";
        signature = folder + "/basis.sig";
        edited = folder + "/edited";
        std::mt19937_64 random(1);
        std::string content(kFileSize, '\0');
        for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
            std::uint64_t word = random();
            std::memcpy(&content[i], &word, 8);
        }
        std::ofstream(basis, std::ios::binary) << content;
        // 1% of the bytes, in runs of 64 spread evenly.
        const std::size_t runs = kFileSize / 100 / 64;
        for (std::size_t r = 0; r < runs; ++r) {
            std::size_t at = r * (kFileSize / runs);
            for (std::size_t i = 0; i < 64; ++i) content[at + i] ^= 0x5a;
        }
        std::ofstream(edited, std::ios::binary) << content;
        runProgram({"rdiff", "--hash=md4", "--rollsum=rollsum", "signature", basis, signature});
    }
    ~Files() { std::filesystem::remove_all(folder); }
};

std::vector<std::uint8_t> readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

double secondsOf(const std::function<void()>& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DeltaVersusRdiff(benchmark::State& state) {
    Files files;
    const auto signature = readAll(files.signature);
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        ours += secondsOf([&] {
            auto delta = STVRsyncWrapper::getPathForDeltaForLocalFile(files.edited, signature);
            if (!delta) state.SkipWithError("no delta");
            if (delta) std::filesystem::remove(*delta);
        });
        theirs += secondsOf([&] {
            if (!runProgram(
                    {"rdiff", "delta", files.signature, files.edited, files.folder + "/delta"}))
                state.SkipWithError("rdiff failed");
            std::filesystem::remove(files.folder + "/delta");
        });
    }
    const double megabytes = double(kFileSize) / (1 << 20) * double(state.iterations());
    state.counters["ours_MiB_per_s"] = megabytes / ours;
    state.counters["rdiff_MiB_per_s"] = megabytes / theirs;
    state.counters["speed_vs_rdiff"] = theirs / ours;
}
BENCHMARK(BM_DeltaVersusRdiff)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
