#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/LocalDatagram.h"
#include "common/RefusedConnections.h"
#include "common/SocketServeLoop.h"
#include "platform/FileDescriptor.h"

// The root daemon's socket, which every local user may ask: a Unix-domain socket of
// connections (sequenced packets) in the file system. A client connects, sends one request of
// at most 1,023 bytes and reads the one answer on the same connection; the sender is the
// connection's peer as the kernel vouches for it (SO_PEERCRED), so no descriptor ever needs to
// travel, and none is taken: the socket refuses descriptors where the kernel can (Linux 6.16
// and later, SO_PASSRIGHTS), and a request is always read without room for any, so a
// descriptor sent along is never installed by a worker.
//
// On older kernels a connection may still carry descriptors, and installing or dropping the
// last reference of one (the flush of a file on the sender's own FUSE mount, a TCP socket that
// lingers on close) may wait as long as its sender likes. The serving thread never does, and
// nothing a stranger sent ever enters the server's descriptor table: a connection it refuses
// goes unread to a short-lived child of the sender's that empties and closes it
// (RefusedConnections). Only when no child can take it is it closed, unread, on a thread of
// its own. When the table is full (accept4 fails with EMFILE), that is logged once and the
// connections wait.
//
// No user can hold up another's requests: the serving thread only accepts connections and
// hands each to the worker of its user, a thread that handles that user's requests one after
// the other (at most kMostWaiting wait behind the one in hand; a further connection is closed
// unanswered). A worker reads the request within kReadLimit, logs it as one line (control
// characters escaped), runs the handler and sends its answer without waiting.
//
// Set up once, then serve() runs on the calling thread until stopServer() (any thread, also a
// handler). The socket is removed when the loop ends; the server is destroyed only after
// serve() has returned, and waits for the requests in hand.
class LocalRequestServer {
  public:
    static constexpr size_t kBufferSize = 1024;  // a request holds at most kBufferSize - 1 bytes
    static constexpr size_t kMostWaiting = 4;
    static constexpr std::chrono::seconds kReadLimit{2};

    using Sender = LocalDatagram::Credentials;
    // The text is none when the bytes are not UTF-8; the answer none when none is sent.
    using Handler = std::function<std::optional<std::string>(const std::optional<std::string>& text,
                                                             const Sender& sender)>;

    // The bytes as one line of a log: a line feed or any other control character, a backslash,
    // and every byte outside ASCII when the bytes are not UTF-8, become "\xNN" ("\\").
    static std::string oneLine(const std::string& bytes);

    LocalRequestServer();
    ~LocalRequestServer();
    LocalRequestServer(const LocalRequestServer&) = delete;
    LocalRequestServer& operator=(const LocalRequestServer&) = delete;

    // A socket at the given path (mode 0666), in a folder that only the caller may change. A
    // stale socket there is replaced; any other item at the path makes the set-up fail.
    bool setupLocalServer(const std::string& socketPath);
    // The socket's path; none before a successful set-up.
    const std::optional<std::string>& getServerAddress() const { return serverAddress_; }
    // Whether the kernel refuses descriptors sent to the socket.
    bool refusesDescriptors() const { return refusesDescriptors_; }

    // Set before serve().
    void setCallbackOnReceiveData(Handler handler);

    void serve();
    void stopServer();

  private:
    // How long the serving thread rests when no descriptor is free for a connection.
    static constexpr std::chrono::milliseconds kWaitForDescriptors{100};

    struct Work;
    void acceptOne();
    void refuse(const Sender& sender, platform::FileDescriptor connection);
    void close();

    std::shared_ptr<Work> work_;
    RefusedConnections refused_;
    bool tableFullLogged_ = false;
    std::optional<std::string> serverAddress_;
    bool refusesDescriptors_ = false;
    int serverSocket_ = -1;
    SocketServeLoop loop_;
};
