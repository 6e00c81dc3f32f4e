/*
 * Sends requests to the service one at a time. addRequest queues a request with its call-backs and
 * client, start() picks the next one and opens its connection, and the connection's events are
 * matched by connection identifier to a request id before they touch the current request. When the
 * reply is complete the request parses it and reports back here as to its delegate; forgetRequest
 * then removes it from the shared maps and yields the call-back to run. State is changed under one
 * recursive lock, while success and error blocks are queued with later() and run after its
 * release. The finishing and pacing flags hold the next request back until that is done.
 */
#include "agent/client/STVService.h"

#include <openssl/x509.h>
#include <strings.h>

#include <atomic>

#include "agent/client/STVAutoLoginRequest.h"
#include "agent/client/STVBandwidthLimiter.h"
#include "agent/client/STVCallbackRequest.h"
#include "agent/client/STVCommitTransactionRequest.h"
#include "agent/client/STVCreateFolderRequest.h"
#include "agent/client/STVCreateTransactionRequest.h"
#include "agent/client/STVDeleteFileRequest.h"
#include "agent/client/STVGetAccountInfoRequest.h"
#include "agent/client/STVGetDeviceListRequest.h"
#include "agent/client/STVGetDeviceMetaRequest.h"
#include "agent/client/STVGetFileInfoRequest.h"
#include "agent/client/STVGetFileListRequest.h"
#include "agent/client/STVModifiedURLCache.h"
#include "agent/client/STVMoveFileRequest.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/client/STVReachability.h"
#include "agent/client/STVReadFileRequest.h"
#include "agent/client/STVReadRsyncHashRequest.h"
#include "agent/client/STVRemoveDeviceRequest.h"
#include "agent/client/STVRetryBackoff.h"
#include "agent/client/STVSendClientMetricsRequest.h"
#include "agent/client/STVSendLogRequest.h"
#include "agent/client/STVSetDeviceRequest.h"
#include "agent/client/STVSetFileSizeRequest.h"
#include "agent/client/STVSetModificationDateRequest.h"
#include "agent/client/STVWebRequest.h"
#include "agent/client/STVWriteFileRequest.h"
#include "agent/client/STVWriteTransactionRequest.h"
#include "common/STVLogger.h"
#include "platform/RunLoopScheduler.h"

using platform::UrlConnection;

namespace {

// Ids are never reused in the process, so a late reply can never reach another request.
std::atomic<std::uint64_t> requestCounter{0};

void logError(const std::string& message, bool includeBacktrace) {
    STVLogger::defaultLogger().logWithLevel(STVLogLevelError, "", message, includeBacktrace);
}

// A client id becomes the first label of a host name, so it has to meet the DNS rule: 1 to 63
// letters, digits or hyphens, with no hyphen at either end. "a-1" passes; "a.b", "-a" and an empty
// text do not.
bool isHostLabel(const std::string& text) {
    if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
    // The cast keeps bytes above 127 from reaching isalnum as negative values, which it does not
    // accept.
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    return true;
}

}  // namespace

// Holds the service's lock; call-backs queued with later() run once the outermost section has
// released it.
class STVService::Section {
  public:
    // The mutex is recursive, so a method that holds a section may call others that open their
    // own. depth_ counts that nesting and is changed only while the lock is held.
    explicit Section(STVService& service) : service_(service) {
        service_.lock_.lock();
        ++service_.depth_;
    }
    // Only the outermost section takes the queued calls. They are moved out under the lock and run
    // in order after the unlock, so a call may add or cancel requests without holding up other
    // threads. What such a call queues goes into the emptied pending_ and runs when its own
    // section ends, before the next call of this list.
    ~Section() {
        std::vector<std::function<void()>> calls;
        if (--service_.depth_ == 0) calls.swap(service_.pending_);
        service_.lock_.unlock();
        for (auto& call : calls) call();
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

  private:
    STVService& service_;
};

STVService& STVService::defaultService() {
    // Initialised once, on first use, with the shared cache installed before the service exists.
    // Nothing deletes the instance, so its destructor does not run at process exit.
    static STVService* service = [] {
        STVModifiedURLCache::installSharedCache();
        return new STVService();
    }();
    return *service;
}

STVService::STVService() : STVService(Scheduling{}) {}

STVService::STVService(Scheduling scheduling)
    : scheduling_(std::move(scheduling)), limiter_(STVBandwidthLimiter::sharedBandwidthLimiter()) {
    // The loop is settled first, since the default scheduler is built on it. Parts that the caller
    // did supply are kept, so a different clock, loop or success listener can be put in place.
    if (!scheduling_.loop) scheduling_.loop = &platform::RunLoop::main();
    if (!scheduling_.scheduler)
        scheduling_.scheduler = std::make_shared<platform::RunLoopScheduler>(*scheduling_.loop);
    if (!scheduling_.lastRequestSuccessful)
        scheduling_.lastRequestSuccessful = [](bool successful) {
            STVReachability::sharedInstance().setLastRequestSuccessful(successful);
        };
}

// Calls still held by timers or by a client asking for its identity carry a weak reference to
// alive_ and test it before they touch this object. Clearing the flag under the lock turns them
// into no-ops. Requests still queued or running end here without any call-back.
STVService::~STVService() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    *alive_ = false;
    for (auto& timer : timers_) timer->cancel();
    for (auto& [id, connection] : connectionForID_) connection->cancel();
}

bool STVService::enabled() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return enabled_;
}

// Switching off leaves queued and running requests as they are; addRequest turns new ones away
// with code 4. To end the others as well, call cancelAllRequests.
void STVService::setEnabled(bool enabled) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    enabled_ = enabled;
}

// Codes used in this file: 1 for a request that cannot be accepted, 2 for no URL, no connection or
// an unavailable service, 3 for a failed or unexpected reply, 4 for a disabled service or
// cancelAllRequests, and -3 for a client that is missing or whose identity request was cancelled.
// With withUserInfo set and no description, the error carries an empty dictionary instead of none.
STVError STVService::serviceError(std::int64_t code, const std::optional<std::string>& description,
                                  bool withUserInfo) {
    if (!withUserInfo && !description) return STVError(kSTVServiceErrorDomain, code);
    platform::Value userInfo = platform::Value::dictionary({});
    if (description) userInfo.set(kSTVServiceErrorDescriptionKey, *description);
    return STVError(kSTVServiceErrorDomain, code, userInfo);
}

// Call with the lock held, since timers_ is changed here. The delayed call itself starts without
// the lock, so it has to open its own Section. Pending timers are kept in timers_ so that the
// destructor can cancel them.
void STVService::after(Clock::duration delay, std::function<void()> call) {
    std::weak_ptr<bool> alive = alive_;
    auto timer = scheduling_.scheduler->after(delay, [alive, call = std::move(call)] {
        if (auto living = alive.lock(); living && *living) call();
    });
    // Fired timers are of no more use.
    std::erase_if(timers_, [](const auto& t) { return !t->isPending(); });
    timers_.push_back(std::move(timer));
}

// Returns the id that cancelRequestWithID takes, or nothing when the request was not queued.
// Rejections go through later() too, so onError runs without the lock. When this is the outermost
// section, it runs before the caller has the return value: code that stores the id must expect a
// request that has already failed.
std::optional<std::string> STVService::addRequest(std::shared_ptr<STVRequest> request,
                                                  std::shared_ptr<STVClient> client,
                                                  SuccessBlock onSuccess, ErrorBlock onError) {
    Section section(*this);
    if (!enabled_) {
        if (onError) later([onError] { onError(serviceError(4)); });
        return std::nullopt;
    }
    if (!onSuccess || !onError || !client || !request) {
        if (onError) later([onError] { onError(serviceError(1)); });
        return std::nullopt;
    }
    // A request whose text the message cannot carry is turned away here, with the reason as the
    // error's description, before it gets an id or a place in the queue.
    if (request->refusalReason()) {
        later([onError, reason = *request->refusalReason()] { onError(serviceError(1, reason)); });
        return std::nullopt;
    }
    std::string id = std::to_string(++requestCounter);
    request->setRequestID(id);
    requestQueue_.push_back(request);
    if (succeessBlockForID_.count(id))
        logError("error in network service. request:" + std::string(request->className()) +
                     " id:" + id + " count:" + std::to_string(succeessBlockForID_.size()),
                 true);
    // The blocks, the client and the delegate are all in place before start(), which may send the
    // request or fail it at once and then needs them.
    succeessBlockForID_[id] = std::move(onSuccess);
    errorBlockForID_[id] = std::move(onError);
    clientForID_[id] = std::move(client);
    request->setDelegate(this);
    start();
    return id;
}

// Sends the next request if nothing stands in the way. It may be called at any time, also when a
// request is running, because the first check makes it do nothing then. The loop goes round again
// only when the chosen request failed before a connection was opened.
void STVService::start() {
    Section section(*this);
    for (;;) {
        // currentRequest_ covers the sending and the reply, finishing_ the time until the
        // call-backs have run, and pacing_ the wait after a large request. Without these checks
        // two requests could overlap.
        if (currentRequest_ || finishing_ || pacing_ || requestQueue_.empty()) return;

        // Uploads wait in their places while connections are forbidden; others overtake them.
        auto chosen = requestQueue_.end();
        // With upload A, read B and upload C queued in that order and connections forbidden, B is
        // chosen and A and C keep their places. Once connections are allowed again, A goes next.
        // Without pacing the first in the queue is taken and the limiter is not asked.
        for (auto it = requestQueue_.begin(); it != requestQueue_.end(); ++it) {
            if (!scheduling_.paced || !(*it)->isDataUploadRequest() ||
                !limiter_.connectionForbidden()) {
                chosen = it;
                break;
            }
        }
        if (chosen == requestQueue_.end()) {
            // Only uploads are left, so the limiter is asked again after a second. The flag keeps
            // repeated calls of start() from piling up a timer each.
            if (!holdBackScheduled_) {
                holdBackScheduled_ = true;
                after(std::chrono::seconds(1), [this] {
                    Section inner(*this);
                    // Cleared before start(), so that a queue still held back can schedule the
                    // next check.
                    holdBackScheduled_ = false;
                    start();
                });
            }
            return;
        }
        currentRequest_ = *chosen;
        requestQueue_.erase(chosen);
        // The elapsed time given to the limiter counts from here, so connecting and the handshake
        // are part of it.
        timestamp_ = scheduling_.scheduler->now();
        std::string id = currentRequest_->requestID();
        std::shared_ptr<STVClient> client = clientForID_.count(id) ? clientForID_[id] : nullptr;

        // forgetRequest also clears currentRequest_, which lets the loop go on to the next
        // request. The id is a copy because the request itself may be released by that.
        auto failAtOnce = [&](std::int64_t code) {
            ErrorBlock onError = forgetRequest(id).onError;
            if (onError) later([onError, code] { onError(serviceError(code)); });
        };
        // No connection is opened for a client that has cancelled its identity request; the caller
        // gets the same -3 as from identityCancelled.
        if (!client || client->copyIdentityRequestsCanceled()) {
            failAtOnce(-3);
            continue;
        }
        std::optional<platform::UrlRequest> http = currentRequest_->URLRequest();
        // Puts the client id in front of the host. An id that cannot be a host label leaves no
        // request at all, which ends below as code 2.
        if (currentRequest_->isNeedToExtendURLWithClientId())
            http = modifyRequestsURL(std::move(http), client->clientId());
        if (!http) {
            // No URL could be made: the connection cannot even be tried.
            failAtOnce(2);
            continue;
        }
        http->safeToRepeat = currentRequest_->isSafeToRepeat();
        http->keptInCache = currentRequest_->isKeptInResponseCache();

        STVNetworkTool::Settings settings = STVNetworkTool::settings();
        // Read after the client id has been added and before the request is moved into the
        // connection, so the options below are chosen for the host that is really contacted.
        std::string host = STVNetworkTool::hostOfURL(http->url);
        UrlConnection::Options options;
        options.extraCAFile = settings.extraCAFile;
        options.connectTo = STVNetworkTool::connectToForHost(host);
        // Hosts that count as the service's own must speak TLS 1.3; for others the connection's
        // default holds.
        options.requireTls13 = STVNetworkTool::isHostTrusted(host);
        auto connection = UrlConnection::create(std::move(*http), this, options);
        // Both directions are recorded before the connection starts. Its events reach the request
        // only through these maps, and an event with no entry is ignored.
        IDForConnection_[connection->identifier()] = id;
        connectionForID_[id] = connection;
        connection->scheduleInRunLoop(*scheduling_.loop, platform::RunLoop::kDefaultMode);
        connection->start();
        return;
    }
}

// Cancels silently: neither block is called, unlike in cancelAllRequests. An id that is no longer
// known changes nothing.
void STVService::cancelRequestWithID(const std::optional<std::string>& requestID) {
    if (!requestID) return;
    Section section(*this);
    // Asked before forgetRequest, which clears currentRequest_. The next request needs a start
    // only if the cancelled one was holding the place.
    const bool current = isCurrent(*requestID);
    if (auto connection = forgetRequest(*requestID).connection) connection->cancel();
    if (current) start();
}

void STVService::cancelAllRequests() {
    Section section(*this);
    // Every known request has its error call-back until it is forgotten.
    std::vector<std::string> known;
    // The ids are copied first because forgetRequest erases from this very map, which would break
    // a loop over it.
    for (const auto& [id, onError] : errorBlockForID_) known.push_back(id);
    for (const auto& id : known) {
        Forgotten forgotten = forgetRequest(id);
        if (forgotten.connection) forgotten.connection->cancel();
        // Code 4 tells callers that the request was dropped, not that it failed. The calls run
        // after the lock is released, when the queue is already empty, so a request that a
        // call-back adds is not swept away with the old ones.
        if (forgotten.onError) later([onError = forgotten.onError] { onError(serviceError(4)); });
    }
}

// Takes a request out of the maps, the queue and the current place, and hands back what the caller
// may still need. The blocks are moved out, so a second call for the same id returns empty ones
// and no block is run twice. Cancelling the connection and starting the next request are left to
// the caller.
STVService::Forgotten STVService::forgetRequest(const std::string& requestID) {
    Forgotten forgotten;
    if (auto it = succeessBlockForID_.find(requestID); it != succeessBlockForID_.end()) {
        forgotten.onSuccess = std::move(it->second);
        succeessBlockForID_.erase(it);
    }
    if (auto it = errorBlockForID_.find(requestID); it != errorBlockForID_.end()) {
        forgotten.onError = std::move(it->second);
        errorBlockForID_.erase(it);
    }
    clientForID_.erase(requestID);
    refusedIdentityForID_.erase(requestID);
    if (auto it = connectionForID_.find(requestID); it != connectionForID_.end()) {
        // The copy keeps the connection alive while forgetConnection erases its map entry.
        forgotten.connection = it->second;
        forgetConnection(*forgotten.connection);
    }
    std::erase_if(requestQueue_,
                  [&](const auto& request) { return request->requestID() == requestID; });
    if (isCurrent(requestID)) currentRequest_.reset();
    return forgotten;
}

// After this, later events of the connection find no request id and are ignored. The connection is
// not cancelled here.
void STVService::forgetConnection(const UrlConnection& connection) {
    const std::uint64_t key = connection.identifier();
    if (auto id = idForConnection(connection)) {
        auto open = connectionForID_.find(*id);
        // A request keeps its id when it is sent again over a new connection, so the entry goes
        // only if it still points at this one.
        if (open != connectionForID_.end() && open->second.get() == &connection)
            connectionForID_.erase(open);
    }
    IDForConnection_.erase(key);
    offeredIdentityForConnection_.erase(key);
}

// Nothing for a connection that has been forgotten; the event handlers use that to tell late
// events from live ones.
std::optional<std::string> STVService::idForConnection(const UrlConnection& connection) const {
    auto it = IDForConnection_.find(connection.identifier());
    if (it == IDForConnection_.end()) return std::nullopt;
    return it->second;
}

bool STVService::isCurrent(const std::string& requestID) const {
    return currentRequest_ && currentRequest_->requestID() == requestID;
}

// Called by the request from within parse(), so the lock is already held by
// connectionDidFinishLoading and the calls queued here wait until that method has ended.
void STVService::finishedWithObject(STVRequest& request, std::any result) {
    Section section(*this);
    std::string id = request.requestID();
    SuccessBlock onSuccess = forgetRequest(id).onSuccess;
    // Until the call-back has run and the pacing is decided, no other request starts.
    finishing_ = true;
    // Length and timestamp are read now, because the request may be gone and timestamp_ may belong
    // to another request by the time the queued calls run.
    std::uint64_t length = request.length();
    Clock::time_point timestamp = timestamp_;
    std::weak_ptr<bool> alive = alive_;
    later([onSuccess, result = std::move(result), id] {
        if (onSuccess)
            onSuccess(result);
        else
            logError("Crash was prevented in network service. requestId: " + id +
                         " currentAction: executing success block",
                     true);
    });
    // Queued second, so it runs after the caller's block. That block may destroy the service,
    // hence the check of alive before this object is used.
    later([this, alive, length, timestamp] {
        if (auto living = alive.lock(); living && *living) afterSuccess(length, timestamp);
    });
}

// Feeds the limiter and decides when the next request may go. The time measured ends after the
// caller's success block has returned, as this call is queued behind it.
void STVService::afterSuccess(std::uint64_t length, Clock::time_point timestamp) {
    Section section(*this);
    double elapsed =
        std::chrono::duration<double>(scheduling_.scheduler->now() - timestamp).count();
    // The limiter takes 32 bits; a longer message counts as the largest value instead of wrapping
    // round to a small one.
    std::uint32_t size = length > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(length);
    limiter_.addStatementWithSize(size, elapsed);
    finishing_ = false;
    if (!scheduling_.paced) {
        start();
        return;
    }
    // A large request occupies the connection for at least a second; the rest of it is waited
    // out on a timer, not by blocking the loop.
    if (length >= STVBandwidthLimiter::minChunkSize()) {
        // A request that took 0.25 s leaves 750 ms to wait; one that took 1.2 s gives a negative
        // rest and the next starts at once.
        auto rest = static_cast<std::int64_t>((1.0 - elapsed) * 1000.0);
        if (rest > 0) {
            // While this is set start() does nothing, so requests added during the wait are queued
            // and sent when the timer fires.
            pacing_ = true;
            after(std::chrono::milliseconds(rest), [this] {
                Section inner(*this);
                pacing_ = false;
                start();
            });
            return;
        }
    }
    start();
}

// The way out for SOAP faults and unreadable replies alike. Unlike a success it gives the limiter
// no statement and has no pacing: finishCurrent starts the next request as soon as the caller's
// block has run.
void STVService::didFailWithErrorDescription(STVRequest& request,
                                             const std::optional<std::string>& description) {
    Section section(*this);
    std::string id = request.requestID();
    ErrorBlock onError = forgetRequest(id).onError;
    finishing_ = true;
    std::weak_ptr<bool> alive = alive_;
    // A load balancer's page in place of the service's reply says the service is down for a
    // while: for the caller that is a service out of reach, as a failed connection is, with the
    // wait the page asked for.
    STVError error = serviceError(3, description, true);
    if (request.isServiceUnavailable()) {
        const std::string status = "HTTP status " + std::to_string(request.responseStatusCode());
        logOutage("The service is unavailable (" + status + ").", request);
        // connectionDidFinishLoading leaves this verdict alone, although the connection itself
        // ended well.
        scheduling_.lastRequestSuccessful(false);
        platform::Value userInfo = platform::Value::dictionary({});
        userInfo.set(kSTVServiceErrorDescriptionKey, "The service answered with " + status);
        if (const auto& wait = request.retryAfter())
            userInfo.set(kSTVServiceErrorRetryAfterKey, static_cast<std::int64_t>(wait->count()));
        // Replaces the code 3 error: the caller sees the HTTP status in place of the parser's
        // description, and the seconds to wait when the reply named them.
        error = STVError(kSTVServiceErrorDomain, 2, userInfo);
    }
    later([onError, error, id] {
        if (onError)
            onError(error);
        else
            logError("Crash was prevented in network service. requestId: " + id +
                         " currentAction: executing error block",
                     true);
    });
    // Queued behind the error block, which may destroy the service, so alive is checked first.
    later([this, alive] {
        if (auto living = alive.lock(); living && *living) finishCurrent();
    });
}

void STVService::logOutage(const std::string& message, const STVRequest& request) {
    // An outage fails every request and every retry until it ends: the first failure is worth
    // a warning, the rest are routine.
    if (!request.isNeedToLogConnectionError()) return;
    STVLogger::defaultLogger().logWithLevel(outageLogged_ ? STVLogLevelInfo : STVLogLevelWarn, "",
                                            message, false);
    outageLogged_ = true;
}

// Ends the pause set by finishing_. Its callers queue it last, after the call-back or the dropping
// of identities that has to come first.
void STVService::finishCurrent() {
    Section section(*this);
    finishing_ = false;
    start();
}

void STVService::connectionDidFinishLoading(UrlConnection& connection) {
    Section section(*this);
    auto id = idForConnection(connection);
    // The connection is done, so it is forgotten before parsing; forgetRequest then finds no
    // connection for the id.
    forgetConnection(connection);
    // The copy keeps the request alive. Reporting its result makes forgetRequest drop
    // currentRequest_, yet parse() is still running then and the request is asked once more below.
    std::shared_ptr<STVRequest> request = id && isCurrent(*id) ? currentRequest_ : nullptr;
    // The request reports through finishedWithObject or didFailWithErrorDescription.
    if (request) request->parse();
    // didFailWithErrorDescription has already recorded the outage; going on would mark the service
    // as reached and make the next failure a fresh warning.
    if (request && request->isServiceUnavailable()) return;
    // A SOAP fault counts as success here, since the service was reached and did answer.
    scheduling_.lastRequestSuccessful(true);
    outageLogged_ = false;
}

void STVService::didReceiveResponse(UrlConnection& connection,
                                    const UrlConnection::Response& response) {
    Section section(*this);
    auto id = idForConnection(connection);
    if (!id || !isCurrent(*id)) return;
    // Should the connection deliver more than one response, the body of the earlier one is dropped
    // and only the last is parsed.
    currentRequest_->resetData();
    currentRequest_->setResponseStatusCode(response.statusCode);
    std::optional<std::chrono::seconds> retryAfter;
    for (const auto& [name, value] : response.headers) {
        // HTTP header names are not case-sensitive. If the header comes more than once, the last
        // one counts, and a value that cannot be read gives no wait.
        if (strcasecmp(name.c_str(), "Retry-After") == 0)
            retryAfter = STVRetryBackoff::retryAfter(value, scheduling_.scheduler->date());
    }
    // Set even when empty, so that no wait from an earlier response is left behind.
    currentRequest_->setRetryAfter(retryAfter);
}

void STVService::didReceiveData(UrlConnection& connection, const char* data, std::size_t length) {
    Section section(*this);
    auto id = idForConnection(connection);
    // Data of a connection that was cancelled or replaced must not end up in the reply of the
    // request now running.
    if (!id || !isCurrent(*id)) return;
    currentRequest_->appendData(data, length);
}

void STVService::didSendBodyData(UrlConnection& connection, std::uint64_t sent,
                                 std::uint64_t total) {
    Section section(*this);
    auto id = idForConnection(connection);
    if (!id || !isCurrent(*id)) return;
    // The progress call-back runs right here with the lock held, not through later() like the
    // success and error blocks, so it should be brief.
    currentRequest_->bodySent(sent, total);
}

// Answers a server's request for credentials. The identity may come later, so the call-backs hold
// the challenge itself, but the connection and the service only weakly.
void STVService::didReceiveAuthenticationChallenge(
    UrlConnection& connection, const std::shared_ptr<UrlConnection::Challenge>& challenge) {
    Section section(*this);
    auto id = idForConnection(connection);
    // Looked up by request id, so a connection already forgotten has no client and goes on without
    // a credential.
    std::shared_ptr<STVClient> client = id && clientForID_.count(*id) ? clientForID_[*id] : nullptr;
    // The client's certificate goes to the service's own hosts and nowhere else.
    if (!client || !STVNetworkTool::isHostTrusted(challenge->host())) {
        challenge->continueWithoutCredential();
        return;
    }
    // Weak, so that waiting for the identity does not keep a finished connection alive.
    std::weak_ptr<UrlConnection> weakConnection = connection.weak_from_this();
    std::weak_ptr<bool> alive = alive_;
    // Asked at once, still inside the handshake, so that an identity at hand is offered there.
    later([this, alive, client, challenge, weakConnection, id = *id] {
        // Three outcomes: an identity is recorded and then used, an error ends all requests with
        // code 4, and a cancellation ends only this connection's request with -3.
        client->copyIdentityOnSuccess(
            [this, alive, challenge, weakConnection,
             id](std::shared_ptr<const platform::Identity> identity) {
                auto living = alive.lock();
                // False means that offerIdentity has cancelled the connection, so there is no
                // challenge left to answer.
                if (living && *living && !offerIdentity(id, weakConnection, identity)) return;
                challenge->useCredential(std::move(identity));
            },
            [this, alive](const STVError&) {
                if (auto living = alive.lock(); living && *living) cancelAllRequests();
            },
            [this, alive, weakConnection] {
                if (auto living = alive.lock(); living && *living)
                    identityCancelled(weakConnection);
            });
    });
}

// Decides whether the identity may be used for this connection and records it. If the service
// rejects A, didFailWithError stores A as refused and sends the request again: when the client
// comes back with A the request fails here with code 2, and when it comes with B the handshake
// goes on. Returns true for a connection that no longer exists, which leaves nothing to stop.
bool STVService::offerIdentity(const std::string& requestID,
                               const std::weak_ptr<UrlConnection>& weakConnection,
                               const std::shared_ptr<const platform::Identity>& identity) {
    Section section(*this);
    auto connection = weakConnection.lock();
    if (!connection) return true;
    auto refused = refusedIdentityForID_.find(requestID);
    // Certificates are compared by content, as the client may load the same identity into a new
    // object. A missing identity is never taken for a refused one.
    if (identity && refused != refusedIdentityForID_.end() &&
        X509_cmp(identity->certificate(), refused->second->certificate()) == 0) {
        // The client has no other identity: sending it again would be refused again, for ever.
        logError(
            "Connection could not be established. The service refused the client's "
            "certificate",
            false);
        scheduling_.lastRequestSuccessful(false);
        connection->cancel();
        forgetConnection(*connection);
        ErrorBlock onError = forgetRequest(requestID).onError;
        if (onError) later([onError] { onError(serviceError(2)); });
        start();
        return false;
    }
    // Recorded before the credential is used, so that didFailWithError knows which identity a
    // rejection was about.
    offeredIdentityForConnection_[connection->identifier()] = identity;
    return true;
}

void STVService::identityCancelled(std::weak_ptr<UrlConnection> weakConnection) {
    Section section(*this);
    auto connection = weakConnection.lock();
    // The connection ended while the client was being asked, and its request was dealt with then.
    if (!connection) return;
    connection->cancel();
    // The id has to be read before forgetConnection erases the entry it comes from.
    auto id = idForConnection(*connection);
    forgetConnection(*connection);
    if (id) {
        ErrorBlock onError = forgetRequest(*id).onError;
        if (onError) later([onError] { onError(serviceError(-3)); });
    }
    start();
}

// Handles a connection that broke off in one of two ways: a certificate problem on one of the
// service's hosts sends the request again, and anything else ends it with code 2. The error's own
// description goes to the log only.
void STVService::didFailWithError(UrlConnection& connection, const UrlConnection::Error& error) {
    Section section(*this);
    auto id = idForConnection(connection);
    bool current = id && isCurrent(*id);
    if (current)
        logOutage("Connection could not be established. " + error.description, *currentRequest_);

    std::string host = STVNetworkTool::hostOfURL(connection.request().url);
    if (isClientCertificateError(&error) && STVNetworkTool::isHostTrusted(host)) {
        // Sent again, first in line, with the client's next identity.
        std::shared_ptr<STVClient> client;
        // Looked up before forgetConnection, which erases this entry.
        auto offered = offeredIdentityForConnection_.find(connection.identifier());
        if (id) {
            if (clientForID_.count(*id)) client = clientForID_[*id];
            if (offered != offeredIdentityForConnection_.end() && offered->second)
                refusedIdentityForID_[*id] = offered->second;
        }
        forgetConnection(connection);
        if (current) {
            // forgetRequest is not called here, so the request keeps its id, blocks and client,
            // and its caller does not hear of the rejection.
            requestQueue_.push_front(currentRequest_);
            currentRequest_.reset();
        }
        // The identities are dropped before the request is sent again.
        finishing_ = true;
        std::weak_ptr<bool> alive = alive_;
        // Queued ahead of finishCurrent and run without the lock; finishing_ keeps start() from
        // sending the request before it has run.
        later([client] {
            if (client) client->invalidateAllIdentities();
        });
        later([this, alive] {
            if (auto living = alive.lock(); living && *living) finishCurrent();
        });
        return;
    }

    // A URL that cannot be used says nothing about whether the service can be reached.
    if (error.kind != UrlConnection::ErrorKind::BadURL) scheduling_.lastRequestSuccessful(false);
    forgetConnection(connection);
    // No id means the request was cancelled or replaced earlier, and its caller needs no second
    // word.
    if (id) {
        ErrorBlock onError = forgetRequest(*id).onError;
        if (onError) later([onError] { onError(serviceError(2)); });
    }
    start();
}

// Puts the client id before the host as a label of its own: with id "12", "host" becomes
// "12.host". A URL that does not begin with https comes back unchanged. Nothing is returned when
// the id is no valid label or the URL has no host.
std::optional<platform::UrlRequest> STVService::modifyRequestsURL(
    std::optional<platform::UrlRequest> request, const std::optional<std::string>& clientId) {
    if (!request) return request;
    std::string& url = request->url;
    if (url.rfind("https://", 0) != 0) return request;
    // A client without an id is sent as "0", so the host has the extra label in either case.
    std::string id = clientId && !clientId->empty() ? *clientId : "0";
    if (!isHostLabel(id)) return std::nullopt;
    size_t start = 8;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    size_t at = url.rfind('@', end);
    if (at != std::string::npos && at >= start) start = at + 1;
    if (start >= end) return std::nullopt;
    // In place: the request's body and headers are not copied for a change of its host.
    url.insert(start, id + ".");
    return request;
}

// Accepts null, which is no certificate error.
bool STVService::isClientCertificateError(const UrlConnection::Error* error) {
    return error && (error->kind == UrlConnection::ErrorKind::ClientCertificateRequired ||
                     error->kind == UrlConnection::ErrorKind::ClientCertificateRejected);
}

// Facades.

void STVService::replyOfUnexpectedType(const STVRequest& request, const ErrorBlock& onError) {
    logError(
        "Reply could not be read in network service: its result is of an unexpected type. "
        "request:" +
            request.description(),
        true);
    if (onError) onError(serviceError(3, std::nullopt, true));
}

// Like the facades after it, this builds a request object and leaves checks, queueing and errors
// to addRequest. The message is made in the request's constructor, so it is built even when the
// service then turns the request away.
STVService::Id STVService::createFolderWithClient(Client client, Success<bool> onSuccess,
                                                  ErrorBlock onError, const std::string& deviceId,
                                                  const std::string& path) {
    return addRequest(std::make_shared<STVCreateFolderRequest>(deviceId, path), std::move(client),
                      std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::readRsyncHashWithClient(Client client,
                                                   Success<STVRsyncInfoModel> onSuccess,
                                                   ErrorBlock onError, const std::string& deviceId,
                                                   const std::string& path,
                                                   std::optional<std::int64_t> fileSize,
                                                   std::optional<SOAP::Date> fileModifyTime) {
    return addRequest(
        std::make_shared<STVReadRsyncHashRequest>(deviceId, path, fileSize, fileModifyTime),
        std::move(client), std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::setDeviceBackupRulesWithClient(
    Client client, Success<bool> onSuccess, ErrorBlock onError, const std::string& onDevice,
    const STVSetDeviceBackupRulesRequest::Rules& folders) {
    return addRequest(std::make_shared<STVSetDeviceBackupRulesRequest>(onDevice, folders),
                      std::move(client), std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::writeTransaction(Client client, Success<std::int64_t> onSuccess,
                                            ErrorBlock onError, const std::string& transactionId,
                                            std::int64_t offset, const Base64::Bytes& data,
                                            STVRequest::BodyProgress progress) {
    auto request = std::make_shared<STVWriteTransactionRequest>(transactionId, offset, data);
    // Set before addRequest, which may open the connection at once. An empty progress function is
    // allowed, as bodySent tests for it.
    request->setBodyProgress(std::move(progress));
    return addRequest(std::move(request), std::move(client), std::move(onSuccess),
                      std::move(onError));
}

STVService::Id STVService::setFileSizeWithClient(Client client, Success<Text> onSuccess,
                                                 ErrorBlock onError, const std::string& onDevice,
                                                 const std::string& atPath, const std::string& eTag,
                                                 std::int64_t size) {
    // The request takes the size before the eTag, the reverse of this method's order.
    return addRequest(std::make_shared<STVSetFileSizeRequest>(onDevice, atPath, size, eTag),
                      std::move(client), std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::setDeviceWithClient(Client client, Success<Text> onSuccess,
                                               ErrorBlock onError, const std::string& deviceID,
                                               const std::string& deviceName, bool create,
                                               const std::string& deviceType) {
    return addRequest(
        std::make_shared<STVSetDeviceRequest>(deviceID, deviceName, create, deviceType),
        std::move(client), std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::getDeviceListWithClient(Client client,
                                                   Success<std::vector<STVDeviceInfo>> onSuccess,
                                                   ErrorBlock onError) {
    return addRequest(std::make_shared<STVGetDeviceListRequest>(), std::move(client),
                      std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::commitTransaction(Client client, Success<Text> onSuccess,
                                             ErrorBlock onError, const std::string& transactionId) {
    return addRequest(std::make_shared<STVCommitTransactionRequest>(transactionId),
                      std::move(client), std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::createTransaction(Client client, Success<Text> onSuccess,
                                             ErrorBlock onError, const std::string& onDevice,
                                             const std::string& fromPath, SOAP::Date modifyTime,
                                             const std::string& type, const Text& eTag) {
    return addRequest(
        std::make_shared<STVCreateTransactionRequest>(onDevice, fromPath, modifyTime, type, eTag),
        std::move(client), std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::getFileListWithClient(Client client,
                                                 Success<std::vector<STVFileInfoModel>> onSuccess,
                                                 ErrorBlock onError, const std::string& deviceId,
                                                 const std::string& path) {
    return addRequest(std::make_shared<STVGetFileListRequest>(deviceId, path), std::move(client),
                      std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::getFileInfoWithClient(Client client, Success<STVFileInfoModel> onSuccess,
                                                 ErrorBlock onError, const std::string& onDevice,
                                                 const std::string& fromPath) {
    return addRequest(std::make_shared<STVGetFileInfoRequest>(onDevice, fromPath),
                      std::move(client), std::move(onSuccess), std::move(onError));
}

// An upload, which start() may hold back while connections are forbidden. A read queued after it
// can then be sent first, so a caller who needs the written state has to wait for onSuccess.
STVService::Id STVService::writeFileWithClient(Client client, Success<Text> onSuccess,
                                               ErrorBlock onError, const std::string& onDevice,
                                               const std::string& fromPath, SOAP::Date modifyTime,
                                               const std::optional<Base64::Bytes>& data,
                                               const Text& eTag) {
    return addRequest(
        std::make_shared<STVWriteFileRequest>(onDevice, fromPath, modifyTime, data, eTag),
        std::move(client), std::move(onSuccess), std::move(onError));
}

// onSuccess receives the reply's "success" as a bool, so its being called does not by itself mean
// that the device was removed.
STVService::Id STVService::removeDeviceWithClient(Client client, Success<bool> onSuccess,
                                                  ErrorBlock onError, const std::string& deviceId) {
    return addRequest(std::make_shared<STVRemoveDeviceRequest>(deviceId), std::move(client),
                      std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::readFileWithClient(Client client, Success<STVFileModel> onSuccess,
                                              ErrorBlock onError, const std::string& onDevice,
                                              const std::string& path, std::int64_t offset,
                                              std::int64_t length) {
    return addRequest(std::make_shared<STVReadFileRequest>(onDevice, path, offset, length),
                      std::move(client), std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::deleteFilesWithClient(Client client, Success<bool> onSuccess,
                                                 ErrorBlock onError, const std::string& onDevice,
                                                 const std::vector<std::string>& files) {
    return addRequest(std::make_shared<STVDeleteFileRequest>(onDevice, files), std::move(client),
                      std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::moveFileWithClient(Client client, Success<bool> onSuccess,
                                              ErrorBlock onError, const std::string& onDevice,
                                              const std::string& oldPath,
                                              const std::string& newPath) {
    return addRequest(std::make_shared<STVMoveFileRequest>(onDevice, oldPath, newPath),
                      std::move(client), std::move(onSuccess), std::move(onError));
}

// The metrics are serialized while the request is built; changes made to them while it waits in
// the queue are not sent.
STVService::Id STVService::sendClientMetrics(const STVClientMetrics& metrics, Client client,
                                             Success<STVSendClientMetricsResponse> onSuccess,
                                             ErrorBlock onError) {
    return addRequest(std::make_shared<STVSendClientMetricsRequest>(metrics), std::move(client),
                      std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::getDeviceMetaWithDeviceId(
    const std::string& deviceId, Client client, Success<std::optional<STVDeviceMetrics>> onSuccess,
    ErrorBlock onError) {
    return addRequest(std::make_shared<STVGetDeviceMetaRequest>(deviceId), std::move(client),
                      std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::openURL(const std::string& url, Client client,
                                   Success<std::string> onSuccess, ErrorBlock onError) {
    return addRequest(std::make_shared<STVWebRequest>(url), std::move(client), std::move(onSuccess),
                      std::move(onError));
}

STVService::Id STVService::sendCallbackWithQuery(const std::string& query, Client client,
                                                 std::function<void()> onSuccess,
                                                 ErrorBlock onError) {
    SuccessBlock success;
    // Wrapped only when there is something to call. An empty onSuccess has to stay empty so that
    // addRequest rejects it with code 1; a wrapper around it would pass that check and throw when
    // run.
    if (onSuccess) success = [onSuccess = std::move(onSuccess)](const std::any&) { onSuccess(); };
    return addRequest(std::make_shared<STVCallbackRequest>(query), std::move(client),
                      std::move(success), std::move(onError));
}

STVService::Id STVService::setModificationDate(Client client, std::function<void()> onSuccess,
                                               ErrorBlock onError) {
    SuccessBlock success;
    // Left empty for an empty onSuccess, as in sendCallbackWithQuery.
    if (onSuccess) success = [onSuccess = std::move(onSuccess)](const std::any&) { onSuccess(); };
    return addRequest(std::make_shared<STVSetModificationDateRequest>(), std::move(client),
                      std::move(success), std::move(onError));
}

STVService::Id STVService::setFileModifyTimeWithClient(Client client, Success<bool> onSuccess,
                                                       ErrorBlock onError,
                                                       const std::string& onDevice,
                                                       const std::string& atPath,
                                                       SOAP::Date modifyTime) {
    SuccessBlock success;
    // The request's result is not looked at: the block gets true once the reply was accepted, and
    // a failure comes through onError.
    if (onSuccess)
        success = [onSuccess = std::move(onSuccess)](const std::any&) { onSuccess(true); };
    return addRequest(std::make_shared<STVSetModificationDateRequest>(onDevice, atPath, modifyTime),
                      std::move(client), std::move(success), std::move(onError));
}

STVService::Id STVService::getAccountInfoWithClient(Client client,
                                                    Success<STVAccountInfo> onSuccess,
                                                    ErrorBlock onError) {
    // Read before the client is moved away. Without a client the id is empty and addRequest
    // reports code 1.
    std::string accountId = client ? client->accountId() : "";
    return addRequest(std::make_shared<STVGetAccountInfoRequest>(accountId), std::move(client),
                      std::move(onSuccess), std::move(onError));
}

STVService::Id STVService::autoLoginWithClient(Client client, Success<Text> onSuccess,
                                               ErrorBlock onError, const std::string& location) {
    return addRequest(std::make_shared<STVAutoLoginRequest>(location), std::move(client),
                      std::move(onSuccess), std::move(onError));
}

// onSuccess gets the reply's "success" text as it stands, and it is called whatever that text
// says; a reply without the element gives an empty optional.
STVService::Id STVService::sendLogWithClient(Client client, Success<Text> onSuccess,
                                             ErrorBlock onError, const std::string& deviceId,
                                             const std::string& type, const std::string& message,
                                             SOAP::Date date, const std::string& clientVersion) {
    return addRequest(
        std::make_shared<STVSendLogRequest>(deviceId, type, message, date, clientVersion),
        std::move(client), std::move(onSuccess), std::move(onError));
}
