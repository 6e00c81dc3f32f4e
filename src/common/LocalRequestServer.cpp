#include "common/LocalRequestServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/RequestLog.h"
#include "platform/FileDescriptor.h"
#include "platform/Utf8.h"

namespace {

// The kernel's option that lets a Unix-domain socket refuse descriptors (Linux 6.16).
#ifdef SO_PASSRIGHTS
constexpr int kPassRights = SO_PASSRIGHTS;
#else
constexpr int kPassRights = 83;
#endif

// The epoll marks of the event that stops the loop and of the asks (users' sockets carry
// their user id).
constexpr uint64_t kStopMark = UINT64_MAX;
constexpr uint64_t kAskMark = UINT64_MAX - 1;

// Written to standard output, as every program of the system logs its messages there.
void print(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string senderText(const LocalRequestServer::Sender& sender) {
    return "pid " + std::to_string(sender.pid) + " uid " + std::to_string(sender.uid);
}

// The folder's access list: its owner (root) everything, the user only the right to pass
// through to his socket, nobody else anything. Written as the kernel keeps it
// (system.posix_acl_access, version 2, little-endian entries sorted by tag), so that no
// library is needed for five entries.
bool letOnlyUserPass(int folder, uid_t user) {
    constexpr uint32_t kNoId = 0xffffffff;
    struct Entry {
        uint16_t tag, permissions;
        uint32_t id;
    };
    const Entry entries[] = {
        {0x01, 7, kNoId},  // owner: rwx
        {0x02, 1, user},   // the user: --x
        {0x04, 0, kNoId},  // owning group: ---
        {0x10, 1, kNoId},  // mask: --x
        {0x20, 0, kNoId},  // others: ---
    };
    std::vector<unsigned char> list;
    auto put = [&list](uint32_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i)
            list.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    put(2, 4);
    for (const auto& entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return fsetxattr(folder, "system.posix_acl_access", list.data(), list.size(), 0) == 0;
}

// Empties the connection before it is closed, on the worker of its sender: what it still
// carries is dropped here, one message at a time and without room for a descriptor, so that
// whoever drops its last reference later (a child forked meanwhile holds a copy until it
// closes its descriptors) drops only the socket itself. With SO_PASSCRED every message, even
// an empty one, comes with the sender's credentials, which tells it from the end of the queue.
void empty(int connection) {
    shutdown(connection, SHUT_RDWR);
    int on = 1;
    if (setsockopt(connection, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return;
    for (;;) {
        char byte;
        iovec piece{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t length = recvmsg(connection, &message, MSG_DONTWAIT);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0 || message.msg_controllen == 0) return;
    }
}

}  // namespace

std::string LocalRequestServer::oneLine(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    const bool utf8 = platform::isStrictUtf8(bytes);
    std::string line;
    for (unsigned char c : bytes) {
        if (c == '\\') {
            line += "\\\\";
        } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
            line += "\\x";
            line += digits[c >> 4];
            line += digits[c & 15];
        } else {
            line += static_cast<char>(c);
        }
    }
    return line;
}

std::string LocalRequestServer::socketPath(const std::string& folder, uid_t user) {
    return folder + "/" + std::to_string(user) + "/" + kSocketName;
}

std::string LocalRequestServer::asksFolder(const std::string& folder) {
    return folder + "/" + kAsksFolderName;
}

// Shared with the workers, which may outlive a stopped loop; the sockets close with it.
struct LocalRequestServer::Work {
    struct Pending {
        Sender sender;
        platform::FileDescriptor connection;
    };

    std::mutex lock;
    std::condition_variable idle;
    size_t workers = 0;
    bool stopping = false;
    Handler handler;
    Admission admission;
    platform::FileDescriptor events;  // epoll: the users' sockets, the asks and the stop event
    platform::FileDescriptor stop;    // eventfd
    platform::FileDescriptor asks;    // the folder of the asks
    platform::FileDescriptor asked;   // inotify, on that folder
    std::string folder;
    // Each user's socket, once made; the users whose socket could not be made (logged once).
    std::map<uid_t, platform::FileDescriptor> sockets;
    std::set<uid_t> failed;
    // The users who asked and were refused (logged once); serving thread only.
    std::set<uid_t> refused;

    // The asks that arrived; all that are there after the queue of events overflowed.
    void takeAsks();
    void takeAllAsks();
    void takeAsk(const char* name);
    // Makes the user's folder and socket, once; true when he has them.
    bool addSocket(uid_t user, bool* refusesDescriptors = nullptr);

    void runWorker(uid_t user, int socket);
    void handle(Pending& request) const;
    // The user's socket shows its next connection to the serving thread again.
    void handBack(uid_t user, int socket) const;
};

void LocalRequestServer::Work::handBack(uid_t user, int socket) const {
    epoll_event wanted{};
    wanted.events = EPOLLIN | EPOLLONESHOT;
    wanted.data.u64 = user;
    epoll_ctl(events.get(), EPOLL_CTL_MOD, socket, &wanted);
}

void LocalRequestServer::Work::runWorker(uid_t user, int socket) {
    bool tableFullLogged = false;
    for (;;) {
        {
            std::lock_guard guard(lock);
            if (stopping) break;
        }
        // Taken, read, answered and closed here, whatever the connection carries: waiting for
        // any of it holds up only this user.
        platform::FileDescriptor connection(
            accept4(socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection.isOpen()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EMFILE && errno != ENFILE) break;  // none waits
            // The connection stays in his socket until descriptors are free.
            if (!std::exchange(tableFullLogged, true)) {
                print(std::string("Cannot take connections of uid ") + std::to_string(user) + ": " +
                      strerror(errno) + "; they wait until descriptors are free");
            }
            std::this_thread::sleep_for(kRetryWorker);
            continue;
        }
        tableFullLogged = false;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            empty(connection.get());
            continue;
        }
        Pending request{{peer.pid, peer.uid, peer.gid}, std::move(connection)};
        handle(request);
        empty(request.connection.get());
    }
    handBack(user, socket);
    std::lock_guard guard(lock);
    --workers;
    idle.notify_all();
}

void LocalRequestServer::Work::handle(Pending& request) const {
    const int fd = request.connection.get();
    pollfd wait{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kReadLimit).count()));
    } while (ready < 0 && errno == EINTR);
    auto& log = RequestLog::shared();
    const uid_t user = request.sender.uid;
    if (ready <= 0) {
        log.line(user, "No request from " + senderText(request.sender) + " within " +
                           std::to_string(kReadLimit.count()) + " s");
        return;
    }
    std::vector<char> buffer(kBufferSize);
    iovec piece{buffer.data(), buffer.size()};
    // No room for control data: a descriptor sent along is dropped by the kernel, never
    // installed here; dropping it may wait, on this user's worker only.
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    ssize_t length;
    do {
        length = recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return;
    // A longer request would be cut at an arbitrary byte; a cut folder path is another folder.
    if (static_cast<size_t>(length) >= kBufferSize) {
        log.line(user, "Dropped request from " + senderText(request.sender) + ": longer than " +
                           std::to_string(kBufferSize - 1) + " bytes");
        return;
    }
    std::string bytes(buffer.data(), static_cast<size_t>(length));
    log.line(user, "Request from " + senderText(request.sender) + ": " + oneLine(bytes));
    if (!handler) return;
    std::optional<std::string> text;
    if (platform::isStrictUtf8(bytes)) text = bytes;
    auto answer = handler(text, request.sender);
    if (!answer || answer->size() >= kBufferSize) return;
    ssize_t sent;
    do {
        sent = send(fd, answer->data(), answer->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
}

LocalRequestServer::LocalRequestServer() : work_(std::make_shared<Work>()) {}

LocalRequestServer::~LocalRequestServer() {
    close();
    std::unique_lock guard(work_->lock);
    work_->idle.wait(guard, [this] { return work_->workers == 0; });
}

void LocalRequestServer::setCallbackOnReceiveData(Handler handler) {
    work_->handler = std::move(handler);
}

void LocalRequestServer::setAdmission(Admission admission) {
    work_->admission = std::move(admission);
}

std::vector<uid_t> LocalRequestServer::users() const {
    std::lock_guard guard(work_->lock);
    std::vector<uid_t> users;
    for (const auto& entry : work_->sockets) users.push_back(entry.first);
    return users;
}

void LocalRequestServer::Work::takeAsk(const char* name) {
    // The item's owner, without following a link or entering a file system mounted on it,
    // which could hold the serving thread up.
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
    platform::FileDescriptor item(
        static_cast<int>(syscall(SYS_openat2, asks.get(), name, &how, sizeof how)));
    struct stat facts {};
    if (!item.isOpen() || fstat(item.get(), &facts) != 0) return;
    unlinkat(asks.get(), name, S_ISDIR(facts.st_mode) ? AT_REMOVEDIR : 0);
    const uid_t user = facts.st_uid;
    {
        std::lock_guard guard(lock);
        if (sockets.count(user) != 0) return;
    }
    if (refused.count(user) != 0) return;
    auto why = admission ? admission(user) : std::optional<std::string>("nobody is let in");
    if (!why) {
        addSocket(user);
        return;
    }
    refused.insert(user);
    print("No socket for uid " + std::to_string(user) + ", who asked for one: " + *why);
}

void LocalRequestServer::Work::takeAsks() {
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    ssize_t length = read(asked.get(), buffer, sizeof buffer);
    for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) {
            takeAllAsks();
        } else if (event->len > 0) {
            takeAsk(event->name);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
}

void LocalRequestServer::Work::takeAllAsks() {
    int listing = openat(asks.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listed = listing < 0 ? nullptr : fdopendir(listing);
    if (listed == nullptr) {
        if (listing >= 0) ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(listed)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listed);
    for (const auto& name : names) takeAsk(name.c_str());
}

bool LocalRequestServer::setupLocalServer(const std::string& folder) {
    if (serverAddress_ || folder.empty() || folder[0] != '/') return false;
    struct stat item;
    // Nobody else may put anything in the folder, nor take a user's folder away.
    if (lstat(folder.c_str(), &item) != 0 || !S_ISDIR(item.st_mode) || item.st_uid != geteuid() ||
        (item.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    work_->events.reset(epoll_create1(EPOLL_CLOEXEC));
    work_->stop.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!work_->events.isOpen() || !work_->stop.isOpen()) return false;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.u64 = kStopMark;
    if (epoll_ctl(work_->events.get(), EPOLL_CTL_ADD, work_->stop.get(), &stop) != 0) return false;
    work_->folder = folder;
    serverAddress_ = folder;
    if (!work_->addSocket(geteuid(), &refusesDescriptors_) || !setUpAsks()) {
        close();
        return false;
    }
    return true;
}

bool LocalRequestServer::setUpAsks() {
    // Everybody may add an item, nobody may list the others' or remove them.
    std::string asks = asksFolder(work_->folder);
    if (mkdir(asks.c_str(), 0700) != 0 && errno != EEXIST) return false;
    work_->asks.reset(open(asks.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat item;
    if (!work_->asks.isOpen() || fstat(work_->asks.get(), &item) != 0 || item.st_uid != geteuid() ||
        fchmod(work_->asks.get(), 01733) != 0)
        return false;
    work_->asked.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    std::string watched = "/proc/self/fd/" + std::to_string(work_->asks.get());
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    wanted.data.u64 = kAskMark;
    if (!work_->asked.isOpen() ||
        inotify_add_watch(work_->asked.get(), watched.c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0 ||
        epoll_ctl(work_->events.get(), EPOLL_CTL_ADD, work_->asked.get(), &wanted) != 0)
        return false;
    return true;
}

bool LocalRequestServer::addUser(uid_t user) {
    return serverAddress_ && work_->addSocket(user);
}

bool LocalRequestServer::Work::addSocket(uid_t user, bool* refusesDescriptors) {
    std::lock_guard guard(lock);
    if (stopping) return false;
    if (sockets.count(user) != 0) return true;
    const std::string place = folder + "/" + std::to_string(user);
    const std::string path = socketPath(folder, user);
    auto fail = [&](const std::string& why) {
        if (failed.insert(user).second)
            print("Cannot make the socket of uid " + std::to_string(user) + ": " + why);
        return false;
    };
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return fail("its path is too long");
    if (mkdir(place.c_str(), 0700) != 0 && errno != EEXIST) return fail(strerror(errno));
    platform::FileDescriptor opened(
        open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat item;
    // An earlier run's folder is taken over; nobody else could have made one here.
    if (!opened.isOpen() || fstat(opened.get(), &item) != 0 || item.st_uid != geteuid() ||
        fchmod(opened.get(), 0700) != 0)
        return fail("its folder " + place + " is not the daemon's");
    if (user != geteuid() && !letOnlyUserPass(opened.get(), user))
        return fail(std::string("cannot let the user into ") + place + ": " + strerror(errno));
    if (lstat(path.c_str(), &item) == 0) {
        // Left by an earlier run; anything else at the name is not ours to remove.
        if (!S_ISSOCK(item.st_mode) || unlink(path.c_str()) != 0)
            return fail(path + " is in the way");
    }
    platform::FileDescriptor socket(
        ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.isOpen()) return fail(strerror(errno));
    // Before any connection: each one takes the setting over from the listener.
    int off = 0;
    bool refuses = setsockopt(socket.get(), SOL_SOCKET, kPassRights, &off, sizeof off) == 0;
    if (refusesDescriptors) *refusesDescriptors = refuses;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // The folder is the door: whoever reaches the socket may connect. The kernel lets one
    // more connection wait than the backlog it is given.
    if (bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(socket.get(), kMostWaiting - 1) != 0)
        return fail(strerror(errno));
    epoll_event wanted{};
    wanted.events = EPOLLIN | EPOLLONESHOT;
    wanted.data.u64 = user;
    if (epoll_ctl(events.get(), EPOLL_CTL_ADD, socket.get(), &wanted) != 0)
        return fail(strerror(errno));
    sockets.emplace(user, std::move(socket));
    failed.erase(user);
    return true;
}

void LocalRequestServer::serve() {
    // Those who asked before the daemon ran.
    if (work_->asks.isOpen()) work_->takeAllAsks();
    for (;;) {
        epoll_event ready[64];
        int count = epoll_wait(work_->events.get(), ready, 64, -1);
        if (count < 0 && errno != EINTR) break;
        bool stop = false;
        for (int i = 0; i < count && !stop; ++i) {
            if (ready[i].data.u64 == kStopMark) {
                stop = true;
                continue;
            }
            if (ready[i].data.u64 == kAskMark) {
                work_->takeAsks();
                continue;
            }
            const auto user = static_cast<uid_t>(ready[i].data.u64);
            std::unique_lock guard(work_->lock);
            auto socket = work_->sockets.find(user);
            if (socket == work_->sockets.end()) continue;
            const int fd = socket->second.get();
            try {
                std::thread([work = work_, user, fd] { work->runWorker(user, fd); }).detach();
                ++work_->workers;
            } catch (const std::system_error&) {
                // No thread now: his connections wait in his socket, which is shown again
                // after a rest.
                guard.unlock();
                std::this_thread::sleep_for(kRetryWorker);
                work_->handBack(user, fd);
            }
        }
        if (stop) break;
    }
    close();
}

void LocalRequestServer::stopServer() {
    uint64_t one = 1;
    if (work_->stop.isOpen()) {
        [[maybe_unused]] ssize_t written = write(work_->stop.get(), &one, sizeof one);
    }
}

void LocalRequestServer::close() {
    if (!serverAddress_) return;
    std::lock_guard guard(work_->lock);
    work_->stopping = true;
    // The sockets themselves close with the last worker.
    for (const auto& [user, socket] : work_->sockets) {
        unlink(socketPath(work_->folder, user).c_str());
        rmdir((work_->folder + "/" + std::to_string(user)).c_str());
    }
    serverAddress_.reset();
}
