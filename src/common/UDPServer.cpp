/*
 * Binds a datagram socket in the file system and hands the texts that arrive there to a handler.
 * setupLocalServer() makes the folder and the socket, serve() lets the loop call receiveOne() for
 * each event, and close() undoes the set-up. A datagram passes the checks of sender and length
 * before its bytes are printed or delivered.
 */
#include "common/UDPServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/FileDescriptor.h"
#include "platform/Utf8.h"

namespace {

constexpr const char* kSocketName = "socket";

// Written to standard output, as every program of the system logs its messages there.
void print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string senderText(const LocalDatagram::Credentials& sender) {
    return "pid " + std::to_string(sender.pid) + " uid " + std::to_string(sender.uid);
}

// A relative value counts as unset, since the socket's address must not depend on the working
// folder.
std::string runtimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return runtime;
    const char* temporary = std::getenv("TMPDIR");
    if (temporary != nullptr && temporary[0] == '/') return temporary;
    return "/tmp";
}

}  // namespace

UDPServer::UDPServer() = default;

UDPServer::~UDPServer() {
    close();
}

bool UDPServer::setupLocalServer() {
    // A second set-up would lose the open descriptor and the paths that close() has to remove.
    if (serverSocket_ >= 0) return false;
    std::string folder = runtimeFolder() + "/stovari-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return false;
    // Remembered before binding, so that close() also removes the folder when bindSocket() fails.
    privateFolder_ = folder;
    if (bindSocket(folder + "/" + kSocketName, 0600)) return true;
    close();
    return false;
}

bool UDPServer::bindSocket(const std::string& path, mode_t mode) {
    sockaddr_un address{};
    // The path must leave room for its final zero, which the cleared address supplies: with a
    // 108-byte sun_path, 107 bytes fit.
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    serverSocket_ = LocalDatagram::openSocket();
    if (serverSocket_ < 0 || !loop_.isReady()) return false;
    if (bind(serverSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    // Set only once bind has made the socket, because close() unlinks this path and must not
    // remove a file that was there before.
    serverAddress_ = path;
    // The mode only keeps strangers from sending at all; what is delivered is decided by the
    // credentials of each datagram.
    return chmod(path.c_str(), mode) == 0;
}

void UDPServer::serve() {
    loop_.run(serverSocket_, POLLIN | POLLERR | POLLHUP | POLLNVAL, [this] { receiveOne(); });
    close();
}

void UDPServer::stopServer() {
    loop_.stop();
}

void UDPServer::receiveOne() {
    auto datagram = LocalDatagram::receive(serverSocket_, kBufferSize);
    // Without credentials the sender cannot be judged, so the datagram is dropped.
    if (!datagram || !datagram->credentials) return;
    const Sender& sender = *datagram->credentials;
    if (!accepts(sender)) {
        print("Refused packet from " + senderText(sender) + "\n\n");
        return;
    }
    // A longer message would be cut at an arbitrary byte; a cut folder path is another folder.
    if (datagram->length >= kBufferSize) {
        print("Dropped packet from " + senderText(sender) + ": longer than " +
              std::to_string(kBufferSize - 1) + " bytes\n\n");
        return;
    }
    print("Received packet from " + senderText(sender) + "\nData: " + datagram->bytes + "\n\n");
    if (!handler_) return;
    std::optional<std::string> text;
    // Other bytes still reach the handler, as no text, so it learns that this sender sent
    // something.
    if (platform::isStrictUtf8(datagram->bytes)) text = datagram->bytes;
    handler_(text, sender);
}

bool UDPServer::accepts(const Sender& sender) const {
    return sender.uid == geteuid() || sender.uid == 0;
}

// The socket file goes before its folder, as rmdir removes only an empty one. Resetting the
// members makes a second call, from the destructor after serve(), do nothing.
void UDPServer::close() {
    if (serverSocket_ >= 0) ::close(serverSocket_);
    serverSocket_ = -1;
    if (serverAddress_) unlink(serverAddress_->c_str());
    if (!privateFolder_.empty()) rmdir(privateFolder_.c_str());
    serverAddress_.reset();
    privateFolder_.clear();
}
