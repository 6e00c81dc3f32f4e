/*
 * Runs libcurl transfers on a run loop without blocking it. libcurl reports through the socket and
 * timer callbacks which descriptors and what timeout it waits for, and the session keeps loop
 * sources and one timer to match. When one of them fires, act() passes the event back to libcurl
 * and then collects the transfers that ended. transfers_ holds a strong reference to each
 * connection from add() until remove() or its completion.
 */
#include "platform/UrlSession.h"

#include <mutex>
#include <vector>

#include "platform/FdSource.h"
#include "platform/Timer.h"
#include "platform/TransferLibrary.h"
#include "platform/UrlConnection.h"

namespace platform {

// The lock spans lookup and creation, so two threads asking for the same loop and mode get one
// session. The key is a bare address, but the session stored under it owns the loop, so that
// address cannot come to mean another loop.
std::shared_ptr<UrlSession> UrlSession::forLoop(RunLoop& loop, std::string_view mode) {
    static std::mutex lock;
    static std::map<std::pair<RunLoop*, std::string>, std::shared_ptr<UrlSession>> sessions;
    std::lock_guard<std::mutex> guard(lock);
    auto& session = sessions[{&loop, std::string(mode)}];
    if (!session) session = std::make_shared<UrlSession>(Passkey{}, loop, mode);
    return session;
}

UrlSession::UrlSession(Passkey, RunLoop& loop, std::string_view mode)
    : loop_(loop.shared_from_this()), mode_(mode) {
    // Without the transfer library no transfer can be added: each request fails at its start.
    if (!transferLibrary()) return;
    multi_ = openedTransferLibrary().multi_init();
    openedTransferLibrary().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION,
                                         &UrlSession::socketCallback);
    openedTransferLibrary().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    openedTransferLibrary().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION,
                                         &UrlSession::timerCallback);
    openedTransferLibrary().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

UrlSession::~UrlSession() {
    for (auto& [fd, source] : sources_) source->remove();
    if (timer_) timer_->invalidate();
    if (multi_) openedTransferLibrary().multi_cleanup(multi_);
}

bool UrlSession::add(const std::shared_ptr<UrlConnection>& connection, CURL* handle) {
    // Recorded only once libcurl has accepted the handle, so a false return leaves nothing to undo
    // here.
    if (!multi_ || openedTransferLibrary().multi_add_handle(multi_, handle) != CURLM_OK)
        return false;
    transfers_[handle] = connection;
    return true;
}

void UrlSession::remove(CURL* handle) {
    // A handle that processMessages() already took out is no longer in the map, and removing it
    // again does nothing.
    if (transfers_.erase(handle)) openedTransferLibrary().multi_remove_handle(multi_, handle);
}

int UrlSession::socketCallback(CURL*, int fd, int what, void* data, void*) {
    auto* session = static_cast<UrlSession*>(data);
    auto it = session->sources_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it != session->sources_.end()) {
            it->second->remove();
            // Descriptor numbers are reused: a later socket with this number must get a source of
            // its own.
            session->sources_.erase(it);
        }
        return 0;
    }
    // The values are bits: CURL_POLL_INOUT is 3, which holds both IN (1) and OUT (2), so both
    // events are watched.
    unsigned events = (what & CURL_POLL_IN ? FdSource::kReadable : 0) |
                      (what & CURL_POLL_OUT ? FdSource::kWritable : 0);
    if (it != session->sources_.end()) {
        it->second->setEvents(events);
        return 0;
    }
    // The session owns the source, so a strong reference in its callback would keep the session
    // alive through itself.
    std::weak_ptr<UrlSession> weak = session->weak_from_this();
    session->sources_[fd] = FdSource::add(
        *session->loop_, fd, events,
        [weak](int readyFd, unsigned ready) {
            if (auto self = weak.lock())
                self->act(readyFd, (ready & FdSource::kReadable ? CURL_CSELECT_IN : 0) |
                                       (ready & FdSource::kWritable ? CURL_CSELECT_OUT : 0));
        },
        session->mode_);
    return 0;
}

int UrlSession::timerCallback(CURLM*, long timeoutMs, void* data) {
    auto* session = static_cast<UrlSession*>(data);
    // libcurl moves its timeout at nearly every step of a transfer: a timer still to fire is
    // moved rather than replaced.
    if (timeoutMs >= 0 && session->timer_ && session->timer_->isValid()) {
        session->timer_->setFireDate(Timer::Clock::now() + std::chrono::milliseconds(timeoutMs));
        return 0;
    }
    if (session->timer_) session->timer_->invalidate();
    session->timer_.reset();
    // A negative timeout means libcurl wants no timer; the old one is already gone by now.
    if (timeoutMs < 0) return 0;
    std::weak_ptr<UrlSession> weak = session->weak_from_this();
    // Even a timeout of 0 waits for the loop: libcurl may not be called from its callbacks.
    session->timer_ = session->loop_->performAfter(
        std::chrono::milliseconds(timeoutMs),
        [weak] {
            if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
        },
        session->mode_);
    return 0;
}

void UrlSession::act(int fd, int events) {
    int running = 0;
    openedTransferLibrary().multi_socket_action(multi_, fd, events, &running);
    processMessages();
}

void UrlSession::processMessages() {
    // Collected first: a finished connection may start or cancel others.
    std::vector<std::pair<std::shared_ptr<UrlConnection>, CURLcode>> done;
    int left = 0;
    while (CURLMsg* message = openedTransferLibrary().multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = transfers_.find(message->easy_handle);
        if (it == transfers_.end()) continue;
        // Both the connection and the result are copied before the handle is removed, since
        // libcurl's message does not outlive that removal.
        done.emplace_back(it->second, message->data.result);
        openedTransferLibrary().multi_remove_handle(multi_, message->easy_handle);
        transfers_.erase(it);
    }
    // No entry is left in transfers_ for these, so transferDone() may add its handle again. A
    // connection cancelled by an earlier one in the list still gets its call.
    for (auto& [connection, result] : done) connection->transferDone(result);
}

}  // namespace platform
