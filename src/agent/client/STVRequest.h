#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/client/STVRequestDelegate.h"
#include "platform/UrlRequest.h"

// One call to the service. The request builds its message when it is made, gives the HTTP
// request to send, collects the reply body and parses it, then tells its delegate the result
// (a std::any whose type each request class names) or the failure.
class STVRequest {
  public:
    virtual ~STVRequest() = default;
    STVRequest(const STVRequest&) = delete;
    STVRequest& operator=(const STVRequest&) = delete;

    void appendData(const char* data, std::size_t length) { responseData_.append(data, length); }
    void resetData() { responseData_.clear(); }
    const std::string& responseData() const { return responseData_; }
    // The HTTP status of the reply, set when its response starts; the body alone decides the
    // outcome of every request but the web page.
    long responseStatusCode() const { return responseStatusCode_; }
    void setResponseStatusCode(long statusCode) { responseStatusCode_ = statusCode; }
    // The wait the reply's Retry-After asked for, if it named one.
    const std::optional<std::chrono::seconds>& retryAfter() const { return retryAfter_; }
    void setRetryAfter(std::optional<std::chrono::seconds> wait) { retryAfter_ = wait; }
    // The reply was none of the service's (not the message the request expects, such as a
    // load balancer's or proxy's page): with an HTTP status of 5xx or 429 that is the
    // service being unavailable, not an answer about the request.
    bool isReplyUnreadable() const { return replyUnreadable_; }
    bool isServiceUnavailable() const {
        return replyUnreadable_ && (responseStatusCode_ == 429 ||
                                    (responseStatusCode_ >= 500 && responseStatusCode_ <= 599));
    }

    // The uploads: writeFile and writeTransaction, which the limiter may hold back.
    virtual bool isDataUploadRequest() const { return false; }
    // The reads, on which the service changes nothing: one lost with its connection before any
    // reply may be sent once more. Every other request is sent once.
    virtual bool isSafeToRepeat() const { return false; }
    // Whether the reply is stored in the response cache. Nothing reads a reply back from it;
    // the requests of every file's upload, most of what is sent, are not stored at all.
    virtual bool isKeptInResponseCache() const { return true; }
    virtual bool isNeedToExtendURLWithClientId() const { return true; }
    virtual bool isNeedToLogConnectionError() const { return true; }

    virtual const char* className() const = 0;
    std::string description() const { return std::string(className()) + " id:" + requestID_; }

    // The HTTP request to send; nothing when no valid URL could be made.
    virtual std::optional<platform::UrlRequest> URLRequest() = 0;
    // Reads responseData and reports to the delegate.
    virtual void parse() = 0;
    // The size of the message, which sets the pacing and feeds the limiter.
    virtual std::uint64_t length() const = 0;
    // The longest reply body accepted; a longer one fails the request as a network error.
    // Replies that carry file data are as long as their data allows.
    virtual std::uint64_t maxReplyLength() const { return kMaxReplyLength; }

    static constexpr std::uint64_t kMaxReplyLength = 16u << 20;
    // Every request ends within this time, plus the time its body and its longest reply
    // take at kSlowestRate (bytes a second); a slow host cannot hold up the requests behind.
    static constexpr std::chrono::minutes kTimeLimit{10};
    static constexpr std::uint64_t kSlowestRate = 256u << 10;

    // Why the request cannot be sent (a text that the message cannot carry), or nothing.
    const std::optional<std::string>& refusalReason() const { return refusalReason_; }

    const std::string& requestID() const { return requestID_; }
    void setRequestID(const std::string& requestID) { requestID_ = requestID; }
    STVRequestDelegate* delegate() const { return delegate_; }
    void setDelegate(STVRequestDelegate* delegate) { delegate_ = delegate; }

    // Told the part of the body that has gone out (0 to 1) whenever it grows; on the service's
    // loop thread.
    using BodyProgress = std::function<void(double part)>;
    void setBodyProgress(BodyProgress progress) { bodyProgress_ = std::move(progress); }
    void bodySent(std::uint64_t sent, std::uint64_t total) const {
        if (bodyProgress_ && total > 0)
            bodyProgress_(static_cast<double>(std::min(sent, total)) / static_cast<double>(total));
    }

  protected:
    STVRequest() = default;

    // The HTTP request with this request's reply cap and time limit.
    platform::UrlRequest bounded(platform::UrlRequest request) const {
        request.maxBodyLength = maxReplyLength();
        request.timeLimit =
            kTimeLimit +
            std::chrono::seconds((request.body.size() + request.maxBodyLength) / kSlowestRate);
        return request;
    }

    void refuse(const std::string& reason) {
        if (!refusalReason_) refusalReason_ = reason;
    }
    void reportSuccess(std::any result) {
        if (delegate_) delegate_->finishedWithObject(*this, std::move(result));
    }
    void reportFailure(const std::optional<std::string>& description) {
        if (delegate_) delegate_->didFailWithErrorDescription(*this, description);
    }
    void reportUnreadableReply(const std::optional<std::string>& description) {
        replyUnreadable_ = true;
        reportFailure(description);
    }

  private:
    STVRequestDelegate* delegate_ = nullptr;
    std::string requestID_;
    std::string responseData_;
    long responseStatusCode_ = 0;
    std::optional<std::chrono::seconds> retryAfter_;
    bool replyUnreadable_ = false;
    std::optional<std::string> refusalReason_;
    BodyProgress bodyProgress_;
};
