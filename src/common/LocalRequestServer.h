#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/LocalDatagram.h"

// The root daemon's sockets: one for each user, "<folder>/<uid>/daemon", a Unix-domain socket
// of connections (sequenced packets) in a folder of root's that only that user may enter (an
// access list gives him the right to pass through, nobody else has any), and root's own in
// "<folder>/0". A client connects to his own, sends one request of at most 1,023 bytes and
// reads the one answer on the same connection; the sender is the connection's peer as the
// kernel vouches for it (SO_PEERCRED), so no descriptor ever needs to travel, and none is
// taken: the sockets refuse descriptors where the kernel can (Linux 6.16 and later,
// SO_PASSRIGHTS), and a request is always read without room for any.
//
// On older kernels a connection may still carry descriptors, and dropping the last reference
// of one (the flush of a file on the sender's own FUSE mount, a TCP socket that lingers on
// close) may wait as long as its sender likes. So a user's connections, and whatever they
// carry, are taken, read, answered and closed only by that user's own worker, a thread that
// serves nobody else and that he cannot signal: one that waits holds up only him. Connections
// beyond the one in hand wait in his socket (at most kMostWaiting, then his connect waits),
// not in the server; nobody else's connection ever reaches his socket. The serving thread only
// waits for a socket to show a connection and starts that user's worker, which takes them all
// and then hands his socket back; it never touches a connection.
//
// A user who has no socket yet asks for one by making any item in "<folder>/asks" (a folder
// of root's, sticky, where everybody may add but nobody may list): the serving thread learns
// its owner without following a link or entering a mount (openat2), removes it, and makes his
// socket when the admission (setAdmission) finds him a person; otherwise it logs once why
// not. An item carries no descriptor, so an ask can hold up nobody.
//
// Every line about a request (and the handler's, through RequestLog::shared()) goes through
// the user's own budget of the log, so no user can flood it.
//
// Set up once, then serve() runs on the calling thread until stopServer() (any thread, also a
// handler); addUser() from any thread. The sockets are removed when the loop ends; the server
// is destroyed only after serve() has returned, and waits for the requests in hand.
class LocalRequestServer {
  public:
    static constexpr size_t kBufferSize = 1024;  // a request holds at most kBufferSize - 1 bytes
    static constexpr size_t kMostWaiting = 4;
    static constexpr std::chrono::seconds kReadLimit{2};
    static constexpr char kSocketName[] = "daemon";
    static constexpr char kAsksFolderName[] = "asks";

    using Sender = LocalDatagram::Credentials;
    // The text is none when the bytes are not UTF-8; the answer none when none is sent.
    using Handler = std::function<std::optional<std::string>(const std::optional<std::string>& text,
                                                             const Sender& sender)>;

    // The bytes as one line of a log: a line feed or any other control character, a backslash,
    // and every byte outside ASCII when the bytes are not UTF-8, become "\xNN" ("\\").
    static std::string oneLine(const std::string& bytes);
    // The user's socket below the folder of the sockets.
    static std::string socketPath(const std::string& folder, uid_t user);
    // Where a user without a socket asks for one, below the folder of the sockets.
    static std::string asksFolder(const std::string& folder);

    // Why the user gets no socket when he asks; none when he is to have one. Called on the
    // serving thread, once for each user who asks and has no socket.
    using Admission = std::function<std::optional<std::string>(uid_t user)>;

    LocalRequestServer();
    ~LocalRequestServer();
    LocalRequestServer(const LocalRequestServer&) = delete;
    LocalRequestServer& operator=(const LocalRequestServer&) = delete;

    // The sockets below the folder, which must be the caller's and writable by nobody else; the
    // caller's own socket is made at once. A stale socket of an earlier run is replaced; any
    // other item at a socket's path makes its set-up fail.
    bool setupLocalServer(const std::string& folder);
    // Makes the user's folder and socket, once; true when he has them. Failures are logged once.
    bool addUser(uid_t user);
    // The users who have a socket now, root among them.
    std::vector<uid_t> users() const;
    // The folder of the sockets; none before a successful set-up.
    const std::optional<std::string>& getServerAddress() const { return serverAddress_; }
    // Whether the kernel refuses descriptors sent to the sockets.
    bool refusesDescriptors() const { return refusesDescriptors_; }

    // Set before serve().
    void setCallbackOnReceiveData(Handler handler);
    // Set before serve(); without one nobody gets a socket by asking.
    void setAdmission(Admission admission);

    void serve();
    void stopServer();

  private:
    // How long a user's socket rests when no thread can be started for it.
    static constexpr std::chrono::milliseconds kRetryWorker{100};

    struct Work;
    bool setUpAsks();
    void close();

    std::shared_ptr<Work> work_;
    std::optional<std::string> serverAddress_;
    bool refusesDescriptors_ = false;
};
