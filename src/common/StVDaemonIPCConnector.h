#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

// The settings window's and the update tool's link to the root daemon, which makes a volume's
// database folder where the user may not write and installs a user's update. The daemon
// publishes the folder of its sockets (LocalRequestServer) in the port file; the connector
// reads it, connects to the user's own socket there ("<folder>/<uid>/daemon"), sends one
// request and waits a bounded time for the answer on that connection, which it takes only
// when the socket's owner is the port file's owner (root, or the user itself in a sandbox).
// A user who has no socket there yet asks the daemon for one (LocalRequestServer) and waits for
// it a bounded time; when none comes, the action fails saying so in plain words, with the
// reason when his user id tells it. Made, used and released within one action, on one thread.
class StVDaemonIPCConnector {
  public:
    static constexpr std::chrono::seconds kAnswerTimeout{10};
    // How long a user without a socket waits for the one he asked for (no longer than for an
    // answer).
    static constexpr std::chrono::seconds kSocketWait{3};

    StVDaemonIPCConnector();
    ~StVDaemonIPCConnector();
    StVDaemonIPCConnector(const StVDaemonIPCConnector&) = delete;
    StVDaemonIPCConnector& operator=(const StVDaemonIPCConnector&) = delete;

    // "daemonport" in the product's run-time folder.
    static std::string portFilePath();
    // The daemon's side: writes the folder of its sockets to the port file in one step (a
    // temporary file renamed over it), readable by everyone.
    static bool publishSocketPath(const std::string& socketFolder);

    // False, leaving a client without destination, when the port file is missing, unreadable,
    // a symbolic link, or may be changed by anyone but root or the user.
    bool connect();
    // True once the daemon answered that the folder exists; otherwise false, with the reason
    // in *error when given. Nothing is sent without a successful connect().
    bool mkdir(const std::string& path, std::string* error = nullptr);
    // Asks the daemon to install the update this user downloaded: the user's id as the text,
    // which the daemon checks against the sender's credentials. True once the daemon answered
    // that the installation started; otherwise false, with the daemon's answer (busy, no
    // package) or the reason it could not be asked in *error when given.
    bool requestUpdate(std::string* error = nullptr);
    void disconnect();

    void setAnswerTimeout(std::chrono::milliseconds timeout) { answerTimeout_ = timeout; }
    // Whether the last request failed because the daemon has no socket for this user.
    bool hadNoSocket() const { return noSocket_; }

  private:
    // The daemon's answer to the text; none when it could not be asked or did not answer, with
    // *failure set when that has a reason of its own.
    std::optional<std::string> ask(const std::string& text, std::string* failure);
    // A connection to the user's socket, the one he asked for if he had none; -1 (with
    // *failure set when he has no socket) otherwise.
    int connectToSocket(std::string* failure);

    std::optional<std::string> folder_;
    std::optional<std::string> socketPath_;
    bool noSocket_ = false;
    uid_t daemonUser_ = 0;
    std::chrono::milliseconds answerTimeout_ = kAnswerTimeout;
};
