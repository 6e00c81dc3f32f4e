/*
 * Fetches certificates through a queue of connections of which one runs at a time. Each request is
 * filed under its connection's identifier together with its two call-backs; the running
 * connection's events collect the body, and its end parses the reply and starts the next request.
 * Call-backs for a parsed reply are queued on the run loop and tracked in a set of due ids, so
 * that they can still be cancelled. No lock protects this state, so calls and run loop events must
 * not overlap on different threads.
 */
#include "agent/client/STVCertificateReceiver.h"

#include <nlohmann/json.hpp>

#include "agent/client/Base64.h"
#include "agent/client/JSON.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/client/URLText.h"
#include "common/STVLogger.h"

namespace {

// The service's refusal text goes into the log line; a longer one is cut.
constexpr std::size_t kMaxReasonLength = 200;

}  // namespace

using platform::UrlConnection;

// The loop is kept by reference, so a loop passed in has to outlive the receiver.
STVCertificateReceiver::STVCertificateReceiver(platform::RunLoop* loop)
    : loop_(loop ? *loop : platform::RunLoop::main()) {}

// Call-backs still queued by deliver() see the cleared flag, or find it gone, and return without
// touching the receiver; they are dropped, not run early.
STVCertificateReceiver::~STVCertificateReceiver() {
    *alive_ = false;
    // A connection must not call a receiver that is gone.
    for (auto& connection : connections_) connection->cancel();
}

std::string STVCertificateReceiver::stringToURLString(const std::string& text) {
    return URLText::percentEncode(text);
}

std::string STVCertificateReceiver::urlForEmail(const std::optional<std::string>& email,
                                                const std::optional<std::string>& password,
                                                const std::optional<std::string>& clientName,
                                                const std::optional<std::string>& clientId,
                                                const std::optional<std::string>& pkcs12Password) {
    // The path already ends in "?mode=cert", so each parameter starts with "&". A missing value
    // adds no parameter, while an empty one adds its key with nothing after "=". An e-mail "a+b@c"
    // is sent as "a%2Bb%40c".
    std::string url = STVNetworkTool::smsServerURLString() + kURLTemplatePath;
    auto append = [&url](const char* key, const std::optional<std::string>& value) {
        if (value) url += std::string("&") + key + "=" + stringToURLString(*value);
    };
    append("userEmail", email);
    append("userPass", password);
    append("clientName", clientName);
    append("clientId", clientId);
    append("certPass", pkcs12Password);
    return url;
}

std::optional<std::string> STVCertificateReceiver::getCertificateForEmail(
    const std::string& email, const std::string& password, const std::string& clientName,
    const std::optional<std::string>& clientId, const std::string& pkcs12Password,
    SuccessBlock onSuccess, ErrorBlock onError) {
    platform::UrlRequest request;
    request.url = urlForEmail(email, password, clientName, clientId, pkcs12Password);
    request.method = "GET";
    request.headers = {{"User-Agent", STVNetworkTool::userAgentHeaderValue()}};
    const std::string host = STVNetworkTool::hostOfURL(request.url);
    // Checked before a connection exists, so this way out leaves nothing in the queue or the maps.
    // The error call-back runs before the method returns.
    if (host.empty()) {
        logFailure("the service's address has no host name");
        if (onError) onError(clientErrorWithCode(4));
        return std::nullopt;
    }
    UrlConnection::Options options;
    options.extraCAFile = STVNetworkTool::settings().extraCAFile;
    options.connectTo = STVNetworkTool::connectToForHost(host);
    auto connection = UrlConnection::create(std::move(request), this, options);
    std::string requestId = std::to_string(connection->identifier());
    // The queue and all three maps are filled before anything starts, because the connection's
    // events find the request id and its call-backs through them.
    connections_.push_back(connection);
    requestIdToConnectionMapping_[requestId] = connection;
    requestIdToSuccessBlockMapping_[requestId] = std::move(onSuccess);
    requestIdToErrorBlockMapping_[requestId] = std::move(onError);
    startNextRequestIfPossible();
    return requestId;
}

void STVCertificateReceiver::cancelRequest(const std::optional<std::string>& requestId) {
    if (!requestId) return;
    // Comes first because a request whose reply has been parsed is no longer in the maps and would
    // leave at the return below. Without its id in due_, the queued call-back does nothing.
    due_.erase(*requestId);
    auto it = requestIdToConnectionMapping_.find(*requestId);
    if (it == requestIdToConnectionMapping_.end()) return;
    std::shared_ptr<UrlConnection> connection = it->second;
    // Cancelling the running request also lets the next one start; a waiting request just leaves
    // the queue and the maps.
    if (connection == currentConnection_) {
        finishCurrentRequestAndStartNextRequestIfPossible();
        return;
    }
    std::erase(connections_, connection);
    removeMappingsForRequestId(*requestId);
}

void STVCertificateReceiver::didReceiveResponse(UrlConnection& connection,
                                                const UrlConnection::Response&) {
    // The status is not looked at: the body alone decides.
    if (&connection == currentConnection_.get()) receivedData_.clear();
}

void STVCertificateReceiver::didReceiveData(UrlConnection& connection, const char* data,
                                            std::size_t length) {
    if (&connection == currentConnection_.get()) receivedData_.append(data, length);
}

void STVCertificateReceiver::connectionDidFinishLoading(UrlConnection& connection) {
    if (&connection != currentConnection_.get()) return;
    // Parsing comes before finishing because finishing erases the call-backs from the maps. This
    // order is possible since parseData() merely queues the call-back, which therefore runs after
    // the request has been cleared away.
    auto requestId = requstIdFromConnection(connection);
    if (requestId)
        parseData(*requestId, receivedData_, requestIdToSuccessBlockMapping_[*requestId],
                  requestIdToErrorBlockMapping_[*requestId]);
    finishCurrentRequestAndStartNextRequestIfPossible();
}

void STVCertificateReceiver::didFailWithError(UrlConnection& connection,
                                              const UrlConnection::Error& error) {
    if (&connection != currentConnection_.get()) return;
    auto requestId = requstIdFromConnection(connection);
    // Copied out because finishing the request erases the map entry.
    ErrorBlock onError = requestId ? requestIdToErrorBlockMapping_[*requestId] : nullptr;
    // Finished first: the call-back may start or cancel certificate requests itself.
    finishCurrentRequestAndStartNextRequestIfPossible();
    logFailure("no connection to the service: " +
               (error.description.empty() ? std::string("(no reason given)") : error.description));
    // Called directly, not through deliver(), and last: the call-back may drop the receiver, and
    // no member is used after it.
    if (onError) onError(clientErrorWithCode(4));
}

void STVCertificateReceiver::logFailure(const std::string& reason) {
    // The request's URL carries the password: only the reason is written.
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelWarn, "", "[STVCertificateReceiver] Login failed, " + reason, false);
}

void STVCertificateReceiver::didReceiveAuthenticationChallenge(
    UrlConnection&, const std::shared_ptr<UrlConnection::Challenge>& challenge) {
    // The call proves who the user is with the password; it offers no certificate.
    challenge->continueWithoutCredential();
}

std::optional<std::string> STVCertificateReceiver::requstIdFromConnection(
    const UrlConnection& connection) {
    // Compares addresses; a connection whose request has been removed yields nothing.
    for (const auto& [requestId, mapped] : requestIdToConnectionMapping_)
        if (mapped.get() == &connection) return requestId;
    return std::nullopt;
}

void STVCertificateReceiver::finishCurrentRequestAndStartNextRequestIfPossible() {
    if (currentConnection_) {
        // The local reference keeps the connection alive while its map and queue entries go. With
        // currentConnection_ already empty, an event raised by cancel() is ignored by the checks
        // in the handlers.
        std::shared_ptr<UrlConnection> finished = std::move(currentConnection_);
        currentConnection_.reset();
        finished->cancel();
        if (auto requestId = requstIdFromConnection(*finished))
            removeMappingsForRequestId(*requestId);
        std::erase(connections_, finished);
        receivedData_.clear();
    }
    startNextRequestIfPossible();
}

void STVCertificateReceiver::startNextRequestIfPossible() {
    if (currentConnection_ || connections_.empty()) return;
    // The running connection stays at the front of the queue until it is finished, so requests run
    // in the order they were made.
    currentConnection_ = connections_.front();
    currentConnection_->scheduleInRunLoop(loop_, platform::RunLoop::kDefaultMode);
    currentConnection_->start();
}

void STVCertificateReceiver::removeMappingsForRequestId(const std::string& requestId) {
    requestIdToConnectionMapping_.erase(requestId);
    requestIdToSuccessBlockMapping_.erase(requestId);
    requestIdToErrorBlockMapping_.erase(requestId);
}

void STVCertificateReceiver::deliver(const std::string& requestId, std::function<void()> call) {
    due_.insert(requestId);
    std::weak_ptr<bool> alive = alive_;
    loop_.perform([this, alive, requestId, call = std::move(call)] {
        auto living = alive.lock();
        // The flag has to be tested before due_, which is gone once the receiver is. Erasing the
        // id both claims the call and tests it: 0 means that cancelRequest() came first.
        if (!living || !*living || due_.erase(requestId) == 0) return;
        call();
    });
}

// Client error 5 stands for a reply that cannot be used and error 1, below, for refused
// credentials. The receiver reports error 4 when it cannot reach the service.
STVError STVCertificateReceiver::parsingError() {
    return clientErrorWithCode(5);
}

STVError STVCertificateReceiver::credentialError() {
    return clientErrorWithCode(1);
}

void STVCertificateReceiver::parseData(const std::string& requestId, const std::string& data,
                                       SuccessBlock onSuccess, ErrorBlock onError) {
    // Logs at once but reports later. The queued call takes copies of the call-back and the error,
    // since this function has returned by the time it runs.
    auto fail = [&](STVError error, const std::string& reason) {
        logFailure(reason);
        if (onError) deliver(requestId, [onError, error] { onError(error); });
    };
    const std::string unreadable = "the service's reply could not be read";
    nlohmann::json reply = JSON::parseReply(data);
    if (!reply.is_object()) return fail(parsingError(), unreadable + " (no JSON object)");
    auto success = reply.find("success");
    if (success == reply.end() || !(success->is_boolean() || success->is_number()))
        return fail(parsingError(), unreadable + " (no \"success\")");
    // A number other than 0 counts as true. A refusal needs an "error" text to be reported as
    // error 1; success 0 without that text ends as error 5.
    bool succeeded = success->is_boolean() ? success->get<bool>() : success->get<double>() != 0;
    if (!succeeded) {
        auto error = reply.find("error");
        if (error == reply.end() || !error->is_string())
            return fail(parsingError(), unreadable + " (a refusal without \"error\")");
        return fail(credentialError(), "the service refused the credentials: \"" +
                                           error->get<std::string>().substr(0, kMaxReasonLength) +
                                           "\"");
    }
    // A value of another type counts as missing, so a client id sent as the number 17 instead of a
    // string fails with error 5.
    auto text = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_object())
        return fail(parsingError(), unreadable + " (no \"result\")");
    auto encoded = text(*result, "pkcs12");
    auto clientId = text(*result, "clientId");
    auto accountId = text(*result, "accountId");
    auto bytes = encoded ? Base64::dataWithBase64EncodedString(*encoded) : std::nullopt;
    // An empty id names no client or account: as good as missing.
    if (!bytes || !clientId || !accountId || clientId->empty() || accountId->empty())
        return fail(parsingError(), unreadable + " (no certificate, client id or account id)");
    // The string carries the container's raw bytes, which may include zeros, so its length counts
    // and not a terminator.
    std::string pkcs12(bytes->begin(), bytes->end());
    if (onSuccess)
        deliver(requestId, [onSuccess, pkcs12, clientId, accountId] {
            // Both ids were found present and not empty above, so dereferencing the captured
            // copies is valid.
            onSuccess(pkcs12, *clientId, *accountId);
        });
}
