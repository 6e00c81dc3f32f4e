/*
 * Carries requests from a user's program to the root daemon over a local socket.
 * publishSocketPath() writes the sockets' folder into the port file; connect() reads it back,
 * derives the caller's own socket path and remembers the file's owner. No connection is opened at
 * that point: mkdir() and requestUpdate() each go through ask(), which opens one, checks who is at
 * the other end, sends one message and waits for one answer. connect() must therefore have
 * succeeded before either is called.
 */
#include "common/StVDaemonIPCConnector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/LocalMessages.h"
#include "common/LocalPeople.h"
#include "common/LocalRequestServer.h"
#include "platform/FileDescriptor.h"
#include "platform/SystemPaths.h"

namespace {

constexpr size_t kMaxPortFileSize = 4096;

// The sockets' folder from a port file that nobody but root or the user can have written.
std::optional<std::string> readPortFile(const std::string& path, uid_t* owner) {
    // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW refuses a link. The
    // checks then use the open descriptor, so they apply to the same file that is read.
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
    // A relative folder would depend on the caller's working directory. The owner is set only when
    // a path is returned.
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

// Writes a temporary file next to the target and renames it over, so a reader finds the old
// content or the whole new one. The folder is written without a line end, because the reader takes
// every byte as part of the path.
bool StVDaemonIPCConnector::publishSocketPath(const std::string& socketFolder) {
    std::string destination = portFilePath();
    std::string temporary = destination + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp() makes the file with mode 0600. 0644 lets other users read it, while write
    // permission for group or others would make readPortFile() refuse it.
    bool written = fchmod(fd, 0644) == 0 &&
                   write(fd, socketFolder.data(), socketFolder.size()) ==
                       static_cast<ssize_t>(socketFolder.size()) &&
                   fsync(fd) == 0;
    // close() comes first so that the descriptor is closed even when writing failed.
    written = close(fd) == 0 && written;
    if (written && std::rename(temporary.c_str(), destination.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

bool StVDaemonIPCConnector::connect() {
    // Cleared first, so a failed call does not leave the path of an earlier one in use.
    socketPath_.reset();
    folder_ = readPortFile(portFilePath(), &daemonUser_);
    if (folder_) socketPath_ = LocalRequestServer::socketPath(*folder_, geteuid());
    return socketPath_.has_value();
}

namespace {

// Asks the daemon for a socket of the caller's: an item of his in the folder of the asks.
void askForSocket(const std::string& folder) {
    // For user id 1000 the item is named "1000." and six characters that make it unique. It stays
    // empty, as its name already tells who asks.
    std::string item =
        LocalRequestServer::asksFolder(folder) + "/" + std::to_string(geteuid()) + ".XXXXXX";
    int fd = mkostemp(item.data(), O_CLOEXEC);
    if (fd >= 0) close(fd);
}

}  // namespace

// Returns a descriptor the caller must close, or -1. *failure is set only when the daemon made no
// socket; otherwise the caller's own text stands.
int StVDaemonIPCConnector::connectToSocket(std::string* failure) {
    sockaddr_un address{};
    // The path needs room for its closing NUL, which the zeroed address supplies.
    if (!socketPath_ || socketPath_->size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath_->data(), socketPath_->size());
    // A connection waits for room in the daemon's queue, but no longer than for an answer.
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(answerTimeout_);
    // A timeout of 2500 ms, for example, becomes 2 seconds and 500000 microseconds.
    timeval wait{static_cast<time_t>(limit.count() / 1000000),
                 static_cast<suseconds_t>(limit.count() % 1000000)};
    int error = 0;
    auto attempt = [&]() -> int {
        // A packet socket keeps message boundaries, so one recv() in ask() gets one whole answer.
        platform::FileDescriptor connection(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (!connection.isOpen() ||
            setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0 ||
            ::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
                0) {
            // Saved before the descriptor's cleanup can change errno.
            error = errno;
            return -1;
        }
        return connection.release();
    };
    int connection = attempt();
    // Only a missing socket file is worth asking about; any other error, such as a refused
    // connection, ends the call here.
    if (connection >= 0 || error != ENOENT) return connection;
    // No socket of his: the daemon makes one when asked, or logs why not.
    askForSocket(*folder_);
    const uid_t user = geteuid();
    auto why = LocalPeople::whyNoPerson(user);
    auto deadline = std::chrono::steady_clock::now() +
                    std::min<std::chrono::milliseconds>(answerTimeout_, kSocketWait);
    // Tries again every 50 ms up to the shorter of the two limits. When a reason is already known
    // there is no waiting at all.
    while (!why && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        connection = attempt();
        if (connection >= 0 || error != ENOENT) return connection;
    }
    noSocket_ = true;
    *failure = "The root daemon has no socket for you (user id " + std::to_string(user) + ")" +
               (why ? ": " + *why + "."
                    : " and made none when asked. Its log (journalctl -u stovari-daemon) "
                      "tells why.");
    return -1;
}

std::optional<std::string> StVDaemonIPCConnector::ask(const std::string& text,
                                                      std::string* failure) {
    noSocket_ = false;
    if (text.size() >= LocalRequestServer::kBufferSize) return std::nullopt;
    platform::FileDescriptor connection(connectToSocket(failure));
    if (!connection.isOpen()) return std::nullopt;
    // The socket at the path must be the port file owner's, whoever could have put it there.
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel reports the peer's user id, and the order of the tests means nothing is sent
    // unless it matches. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    if (getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != daemonUser_ ||
        send(connection.get(), text.data(), text.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(text.size())) {
        return std::nullopt;
    }
    // One deadline for the whole loop, so interrupted waits do not extend it.
    auto deadline = std::chrono::steady_clock::now() + answerTimeout_;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{connection.get(), POLLIN, 0};
        int count = poll(&ready, 1, static_cast<int>(left.count()));
        if (count < 0 && errno != EINTR) return std::nullopt;
        // Timed out or interrupted; the check at the top decides whether time is left.
        if (count <= 0) continue;
        std::vector<char> buffer(LocalRequestServer::kBufferSize);
        // Does not block if there turns out to be nothing to read, which would otherwise outlast
        // the deadline.
        ssize_t length = recv(connection.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (length < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Closed without an answer.
        if (length <= 0) return std::nullopt;
        return std::string(buffer.data(), static_cast<size_t>(length));
    }
}

bool StVDaemonIPCConnector::mkdir(const std::string& path, std::string* error) {
    auto fail = [error](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    if (!socketPath_) return fail("The root daemon is not running.");
    // The default reason, which ask() replaces when the user has no socket.
    std::string failure = "The root daemon did not answer.";
    auto answer = ask(LocalMessages::mkdirMessage(path), &failure);
    if (!answer) return fail(failure);
    // Any other answer is taken as the daemon's own explanation and passed on word for word.
    if (*answer != LocalMessages::kFolderCreated) return fail(*answer);
    return true;
}

bool StVDaemonIPCConnector::requestUpdate(std::string* error) {
    auto fail = [error](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    if (!socketPath_) return fail("The root daemon is not running.");
    std::string failure = "The root daemon did not answer.";
    // The whole request is the real user id in decimal, for example "1000".
    auto answer = ask(std::to_string(getuid()), &failure);
    if (!answer) return fail(failure);
    if (*answer == LocalMessages::kUpdateBusy)
        return fail("Another update is being installed. Please try again later.");
    if (*answer != LocalMessages::kUpdateStarted) return fail(*answer);
    return true;
}

// There is no connection to close, since ask() keeps none. Requests fail until connect() is called
// again.
void StVDaemonIPCConnector::disconnect() {
    socketPath_.reset();
}
