#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/UTCLogger.h"
#include "support/ProgramRun.h"

namespace testing_support {

// A private temporary folder, removed with everything in it when the object goes.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "stovari-test.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets an environment variable for the object's life and restores the old value afterwards.
class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (auto& [name, old] : saved_) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        unsetenv(name.c_str());
    }

  private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* old = getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Changes the process's working folder for the object's life.
class ScopedWorkingFolder {
  public:
    explicit ScopedWorkingFolder(const std::string& folder)
        : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~ScopedWorkingFolder() { std::filesystem::current_path(old_); }
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

  private:
    std::filesystem::path old_;
};

// What the logger writes (to standard output) while body runs: the lines it held before are
// written first, and those body's work leaves held are taken along.
template <typename Body>
std::string capturedLog(Body body) {
    UTCLogger::defaultLogger().flush();
    ::testing::internal::CaptureStdout();
    body();
    UTCLogger::defaultLogger().flush();
    return ::testing::internal::GetCapturedStdout();
}

// How often text occurs in a captured log.
inline size_t occurrences(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

// Runs a program with an argument vector (no shell) and answers its standard output without
// the final newlines; standard error goes to the test's own.
inline std::string captureOutput(const std::vector<std::string>& arguments) {
    std::string output = testsupport::runProgram(arguments).output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// A sandbox in which the system reads and writes only below one temporary folder: HOME is
// <tmp>/home, the XDG folders are their defaults below it, and STOVARI_ROOT is <tmp>/root.
class SandboxTest : public ::testing::Test {
  protected:
    SandboxTest() {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(root());
        env_.set("HOME", home());
        env_.set("STOVARI_ROOT", root());
        env_.unset("XDG_DATA_HOME");
        env_.unset("XDG_CONFIG_HOME");
        env_.unset("XDG_STATE_HOME");
        env_.unset("XDG_DESKTOP_DIR");
    }

    std::string home() const { return folder_ / "home"; }
    std::string root() const { return folder_ / "root"; }
    std::string tmp() const { return folder_.path(); }
    ScopedEnvironment& environment() { return env_; }

    static void writeFile(const std::string& path, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    TemporaryFolder folder_;
    ScopedEnvironment env_;
};

// Runs the current test again in a new process of this program as an unprivileged user
// (nobody), for cases the superuser's rights would hide, such as a file nobody may read. The
// child's output when it did not pass, nothing when it did.
inline std::optional<std::string> failureAsAnotherUser() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string output = captureOutput(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    if (output.find("[  PASSED  ] 1 test") != std::string::npos) return std::nullopt;
    return output;
}

}  // namespace testing_support
