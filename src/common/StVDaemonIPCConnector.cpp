#include "common/StVDaemonIPCConnector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/LocalMessages.h"
#include "common/UDPClient.h"
#include "platform/SystemPaths.h"

namespace {

constexpr size_t kMaxPortFileSize = 4096;

// The socket path from a port file that nobody but root or the user can have written.
std::optional<std::string> readPortFile(const std::string& path, uid_t* owner) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info;
    std::string text;
    bool trusted = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                   (info.st_uid == 0 || info.st_uid == geteuid()) &&
                   (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                   static_cast<size_t>(info.st_size) <= kMaxPortFileSize;
    if (trusted) {
        char buffer[kMaxPortFileSize];
        ssize_t length = read(fd, buffer, sizeof buffer);
        if (length > 0) text.assign(buffer, static_cast<size_t>(length));
    }
    close(fd);
    if (!trusted || text.empty() || text.front() != '/') return std::nullopt;
    *owner = info.st_uid;
    return text;
}

}  // namespace

StVDaemonIPCConnector::StVDaemonIPCConnector() = default;
StVDaemonIPCConnector::~StVDaemonIPCConnector() = default;

std::string StVDaemonIPCConnector::portFilePath() {
    return platform::paths::productRuntimeFolder() + "/daemonport";
}

bool StVDaemonIPCConnector::publishSocketPath(const std::string& socketPath) {
    std::string destination = portFilePath();
    std::string temporary = destination + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool written = fchmod(fd, 0644) == 0 &&
                   write(fd, socketPath.data(), socketPath.size()) ==
                       static_cast<ssize_t>(socketPath.size()) &&
                   fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (written && std::rename(temporary.c_str(), destination.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

bool StVDaemonIPCConnector::connect() {
    client_ = std::make_unique<UDPClient>();
    auto socketPath = readPortFile(portFilePath(), &daemonUser_);
    if (!socketPath) return false;
    client_->setServerAddress(*socketPath);
    return true;
}

bool StVDaemonIPCConnector::mkdir(const std::string& path, std::string* error) {
    auto fail = [error](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    if (!client_ || !client_->serverAddress()) return fail("The root daemon is not running.");
    auto answer = client_->sendMessageAndWaitForAnswer(LocalMessages::mkdirMessage(path),
                                                       answerTimeout_, daemonUser_);
    if (!answer) return fail("The root daemon did not answer.");
    if (*answer != LocalMessages::kFolderCreated) return fail(*answer);
    return true;
}

bool StVDaemonIPCConnector::requestUpdate(std::string* error) {
    auto fail = [error](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    if (!client_ || !client_->serverAddress()) return fail("The root daemon is not running.");
    auto answer =
        client_->sendMessageAndWaitForAnswer(std::to_string(getuid()), answerTimeout_, daemonUser_);
    if (!answer) return fail("The root daemon did not answer.");
    if (*answer == LocalMessages::kUpdateBusy)
        return fail("Another update is being installed. Please try again later.");
    if (*answer != LocalMessages::kUpdateStarted) return fail(*answer);
    return true;
}

void StVDaemonIPCConnector::disconnect() {
    client_.reset();
}
