#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "TestEnvironment.h"
#include "platform/Identity.h"

namespace testsupport {

// The local test service (stovari-testservice) run for one test: a state folder of its own,
// free loopback ports, its own certificate authority. Control commands go over its standard
// input as JSON lines; it is stopped with the object.
class TestServiceProcess {
  public:
    TestServiceProcess() {
        const char* build = std::getenv("STOVARI_BUILD_DIR");
        std::string program = std::string(build ? build : ".") + "/testservice/stovari-testservice";
        const std::string& folder = state_.path();
        int input[2], output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec: other threads may hold locks.
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            execl(program.c_str(), program.c_str(), "--state-folder", folder.c_str(), nullptr);
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        commands_ = fdopen(input[1], "w");
        replies_ = fdopen(output[0], "r");
        std::string ready = readLine();
        if (ready.rfind("ready ", 0) == 0) description_ = nlohmann::json::parse(ready.substr(6));
    }
    ~TestServiceProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (commands_) fclose(commands_);
        if (replies_) fclose(replies_);
    }
    TestServiceProcess(const TestServiceProcess&) = delete;
    TestServiceProcess& operator=(const TestServiceProcess&) = delete;

    bool isRunning() const { return description_.is_object(); }
    // Ports, "ca", "urls" and "connectTo" as the service describes itself.
    const nlohmann::json& description() const { return description_; }
    std::string caFile() const { return description_.value("ca", ""); }
    std::string connectTo(const std::string& host) const {
        return description_["connectTo"].value(host, "");
    }
    std::string stateFolder() const { return state_.path(); }
    // The service's process, for a test that stalls it (SIGSTOP) or ends it.
    pid_t pid() const { return pid_; }

    nlohmann::json command(const nlohmann::json& request) {
        std::string line = request.dump() + "\n";
        fputs(line.c_str(), commands_);
        fflush(commands_);
        return nlohmann::json::parse(readLine(), nullptr, false);
    }

    // A client identity of the service's own authority for the client id.
    std::shared_ptr<const platform::Identity> issueClient(const std::string& clientId) {
        auto reply = command({{"command", "issueClient"}, {"clientId", clientId}});
        return platform::Identity::createWithPEM(reply.value("certificate", ""),
                                                 reply.value("privateKey", ""));
    }
    void inject(nlohmann::json injection) {
        injection["command"] = "inject";
        command(injection);
    }
    nlohmann::json requests() { return command({{"command", "requests"}})["requests"]; }
    // Serves the bytes, which may be binary, as the page of that name; false when refused.
    bool publishPage(const std::string& name, const std::string& bytes) {
        std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
        text.resize(static_cast<size_t>(length));
        return command({{"command", "setPage"}, {"name", name}, {"data", text}}).value("ok", false);
    }

  private:
    std::string readLine() {
        std::string line;
        int c;
        while (replies_ && (c = fgetc(replies_)) != EOF && c != '\n') line += static_cast<char>(c);
        return line;
    }

    testing_support::TemporaryFolder state_;
    pid_t pid_ = -1;
    FILE* commands_ = nullptr;
    FILE* replies_ = nullptr;
    nlohmann::json description_;
};

}  // namespace testsupport
