#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/FileDescriptor.h"

// The link between the installer window and the setup engine it started: one end each of a
// socket pair made by the window, so nothing but that engine can reach the window, and the
// engine can wait for the answer to an alert. The window hands the engine its end as the
// engine's standard input and names it with the address kInheritedAddress and the descriptor's
// number as the port. Each message is one packet of at most kMaxMessage bytes.
//
// One thread sends and one receives at a time. Errors: a send to a closed peer fails quietly
// (false); receive() gives nothing once the peer has closed its end.
class InstallerChannel {
  public:
    static constexpr char kInheritedAddress[] = "inherited";
    static constexpr char kNowhere[] = "nowhere";
    static constexpr size_t kMaxMessage = 1023;

    struct Pair;
    static std::optional<Pair> makePair(std::string* error = nullptr);

    // The engine's side, from its "-serverAddress" and "-serverPort" values: nothing for
    // "nowhere" in either, or for anything but an inherited socket pair end. The descriptor
    // is moved to a close-on-exec one, so the engine's tools and scripts do not inherit it.
    static std::unique_ptr<InstallerChannel> connect(const std::string& address,
                                                     const std::string& port);

    explicit InstallerChannel(platform::FileDescriptor socket) : socket_(std::move(socket)) {}

    bool send(const std::string& message) const;
    std::optional<std::string> receive() const;
    int descriptor() const { return socket_.get(); }

  private:
    platform::FileDescriptor socket_;
};

struct InstallerChannel::Pair {
    std::unique_ptr<InstallerChannel> installer;
    platform::FileDescriptor engine;  // to become the engine's standard input
};
