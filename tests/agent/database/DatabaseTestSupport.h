#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/RunLoop.h"

namespace database_testing {

// Runs what the main run loop has queued, as its next turn would.
inline void turnMainRunLoop() {
    auto& loop = platform::RunLoop::main();
    while (loop.runMode(platform::RunLoop::kDefaultMode, std::chrono::seconds(0)) ==
           platform::RunLoop::RunResult::kHandledSource) {
    }
}

// The sqlite3 tool's answer to SQL on a file, one line per row.
inline std::vector<std::string> sqlite3(const std::string& file, const std::string& sql) {
    std::vector<std::string> lines;
    const std::string command = "sqlite3 -batch '" + file + "' \"" + sql + "\" 2>&1";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return lines;
    char buffer[8192];
    while (fgets(buffer, sizeof buffer, out)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    pclose(out);
    return lines;
}

// How many write transactions a database file has committed: the change counter of its header,
// read by another process (a descriptor on the file opened and closed here would drop this
// process's locks on it).
inline long long committedWrites(const std::string& file) {
    const std::string command = "od -An -tu4 --endian=big -j24 -N4 '" + file + "'";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return -1;
    long long counter = -1;
    if (fscanf(out, "%lld", &counter) != 1) counter = -1;
    pclose(out);
    return counter;
}

inline std::vector<std::string> fileNamesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Points standard output at a file for the object's life and then replays it. The logger moves
// standard output to the day's log file when it is a pipe (as under the test runner), which
// would swallow the test's own report; a file keeps it where it is.
class StandardOutputInFile {
  public:
    explicit StandardOutputInFile(const std::string& path) : path_(path) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
    }
    ~StandardOutputInFile() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        if (FILE* in = std::fopen(path_.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
                std::fwrite(buffer, 1, n, stdout);
            std::fclose(in);
        }
    }
    StandardOutputInFile(const StandardOutputInFile&) = delete;
    StandardOutputInFile& operator=(const StandardOutputInFile&) = delete;

  private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace database_testing
