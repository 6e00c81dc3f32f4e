#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/LocalDatagram.h"
#include "common/SocketServeLoop.h"

// The receiving end of the local messages between the system's programs: a datagram socket in
// the file system (a Unix-domain socket, never a network port), one text of at most 1,023
// bytes per datagram. Every datagram carries its sender's process, user and group, vouched for
// by the kernel; the server delivers only what its own user or root sent, and never takes a
// descriptor sent along.
//
// Set up once, then serve() runs the receive loop on the calling thread until stopServer(),
// which may be called from any thread and ends the loop at once. The handler runs on the
// serving thread. The socket (and a private folder made for it) is removed when the loop ends
// or the server goes; a server is destroyed only after serve() has returned.
class UDPServer {
  public:
    static constexpr size_t kBufferSize = 1024;  // a message holds at most kBufferSize - 1 bytes

    using Sender = LocalDatagram::Credentials;
    // The text is none when the bytes are not UTF-8.
    using Handler =
        std::function<void(const std::optional<std::string>& text, const Sender& sender)>;

    UDPServer();
    ~UDPServer();
    UDPServer(const UDPServer&) = delete;
    UDPServer& operator=(const UDPServer&) = delete;

    // The socket's path, which senders send to; none before a successful set-up.
    const std::optional<std::string>& getServerAddress() const { return serverAddress_; }

    // A socket in a new private folder (mode 0700) in the user's runtime folder, or the
    // temporary folder when there is none, for the same user's programs.
    bool setupLocalServer();

    void setCallbackOnReceiveData(Handler handler) { handler_ = std::move(handler); }

    void serve();
    void stopServer();

  private:
    bool bindSocket(const std::string& path, mode_t mode);
    bool accepts(const Sender& sender) const;
    void receiveOne();
    void close();

    std::optional<std::string> serverAddress_;
    std::string privateFolder_;  // made by the server, removed with it
    Handler handler_;
    int serverSocket_ = -1;
    SocketServeLoop loop_;
};
