/*
 * Subscribes to one signal on a message bus and passes the local mount point it names to a handler
 * on a run loop. The match callback reads the root URI from the signal, turns it into a path and
 * posts a task to the loop, which calls the handler. A shared record links the two sides; the
 * callbacks and the posted tasks hold it weakly, so that work still pending does not prolong the
 * listening.
 */
#include "platform/DesktopUnmountNotices.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>

#include "platform/RunLoop.h"
#include "platform/ipc/BusConnection.h"

namespace platform {

// What the bus callback and the tasks on the run loop share. The loop is held weakly, so listening
// doesn't keep it alive; once it is gone, notices are dropped.
struct DesktopUnmountNotices::Listening {
    std::weak_ptr<RunLoop> loop;
    Handler handler;
    std::atomic<bool> alive{true};
    sdbus::Slot match;  // on the bus thread
};

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The mount's root URI: the last text before the first flag of the mount's description
// ("can unmount"). Older monitors send one text less before it, so the place is counted from
// the flag, not from the start.
std::optional<std::string> rootURIOf(sdbus::Message& message) {
    // These two texts come before the description and must be read first to reach it.
    std::string dbusName, id;
    message >> dbusName >> id;
    std::string type, contents;
    message.peekType(type, contents);
    if (type != "r" || contents.empty() || !message.enterStruct(contents)) return std::nullopt;
    std::optional<std::string> last;
    for (;;) {
        std::string next, inner;
        message.peekType(next, inner);
        if (next != "s") break;
        std::string text;
        message >> text;
        last = text;
    }
    // The rest of the description is of no use here, and the message is not read further.
    return last;
}

}  // namespace

std::optional<std::string> DesktopUnmountNotices::pathOfFileURI(const std::string& uri) {
    static const std::string scheme = "file://";
    if (uri.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    const std::string encoded = uri.substr(scheme.size());
    if (encoded.empty() || encoded[0] != '/') return std::nullopt;  // a host, or nothing
    std::string path;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            path += encoded[i];
            continue;
        }
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int high = hexDigit(encoded[i + 1]), low = hexDigit(encoded[i + 2]);
        // An escaped null is refused, as it would cut the path short in C calls.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        // "%20" gives 2 * 16 + 0 = 32, a space. The two digits are skipped here, the "%" by the
        // loop.
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // A mount point is given without a trailing "/", except the root itself.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::unique_ptr<DesktopUnmountNotices> DesktopUnmountNotices::start(RunLoop& loop, Handler handler,
                                                                    const std::string& busAddress) {
    std::unique_ptr<DesktopUnmountNotices> notices(new DesktopUnmountNotices());
    notices->bus_ = ipc::BusConnection::open("desktop unmount notices", busAddress);
    if (!notices->bus_) return nullptr;
    auto listening = std::make_shared<Listening>();
    // The loop must already be owned by a shared_ptr.
    listening->loop = loop.shared_from_this();
    listening->handler = std::move(handler);
    notices->listening_ = listening;
    // The record owns the match, whose callback refers to the record: a strong reference there
    // would form a cycle that never ends.
    std::weak_ptr<Listening> weak = listening;
    notices->bus_->setHandlers(
        [weak] {
            if (auto self = weak.lock()) self->match.reset();
        },
        {});
    bool listens = false;
    // The function refers to locals of this call, and `listens` is read right after, so it must
    // have finished when performAndWait returns.
    notices->bus_->performAndWait([&](sdbus::IConnection& connection) {
        try {
            listening->match =
                connection.addMatch(std::string("type='signal',interface='") + kInterface +
                                        "',member='" + kSignal + "'",
                                    [weak](sdbus::Message& message) {
                                        auto self = weak.lock();
                                        if (!self) return;
                                        std::optional<std::string> path;
                                        try {
                                            if (auto uri = rootURIOf(message))
                                                path = pathOfFileURI(*uri);
                                        } catch (const sdbus::Error&) {
                                            return;  // not the shape the monitor sends
                                        }
                                        auto target = self->loop.lock();
                                        if (!path || !target) return;
                                        // The path is copied into the task, which runs later on
                                        // the loop. The record is looked up again there, because
                                        // the notices may have been destroyed since the task was
                                        // posted.
                                        target->perform([weak, mountPoint = *path] {
                                            auto running = weak.lock();
                                            if (running && running->alive && running->handler)
                                                running->handler(mountPoint);
                                        });
                                    });
            listens = true;
        } catch (const sdbus::Error&) {
        }
    });
    // Giving up here destroys `notices`, and its destructor closes the bus.
    if (!listens) return nullptr;
    return notices;
}

DesktopUnmountNotices::~DesktopUnmountNotices() {
    // Cleared before the bus is closed, so that a task already queued finds it false even while
    // something else still holds the record.
    if (listening_) listening_->alive = false;
    if (bus_) bus_->close();
}

}  // namespace platform
