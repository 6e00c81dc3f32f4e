#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/client/Base64.h"
#include "agent/client/SOAP.h"
#include "agent/client/STVClient.h"
#include "agent/client/STVClientMetrics.h"
#include "agent/client/STVDeviceInfo.h"
#include "agent/client/STVDeviceMetrics.h"
#include "agent/client/STVFileInfoModel.h"
#include "agent/client/STVFileModel.h"
#include "agent/client/STVRequest.h"
#include "agent/client/STVRsyncInfoModel.h"
#include "agent/client/STVSendClientMetricsResponse.h"
#include "agent/client/STVSetDeviceBackupRulesRequest.h"
#include "connector/STVAccountInfo.h"
#include "connector/STVError.h"
#include "platform/RunLoop.h"
#include "platform/Scheduler.h"
#include "platform/UrlConnection.h"

class STVBandwidthLimiter;

// The one door to the backup service. Requests are queued with the client they are made for
// and two call-backs, sent one at a time over HTTPS on the main run loop, and their replies
// parsed; then exactly one call-back runs, on that loop (or at once, on the caller's thread,
// when the request is refused). Uploads wait while the bandwidth limiter forbids connections,
// and every request of minChunkSize or more occupies the connection for at least a second.
//
// Errors are of kSTVServiceErrorDomain: 1 refused at add (no call-back or client, or a message
// that cannot be sent: kSTVServiceErrorDescriptionKey then says why), 2 the connection failed
// or the service is unavailable (a reply that is none of the service's with HTTP status 5xx or
// 429; the user info then says so under kSTVServiceErrorDescriptionKey, with the seconds its
// Retry-After asked for under kSTVServiceErrorRetryAfterKey where it named any),
// 3 the reply was a fault or could not be read (user info: the description under
// kSTVServiceErrorDescriptionKey when there is one, else empty), 4 the service is
// disabled or all requests were cancelled, -3 the client's identity is not to be had.
//
// Call-backs run without the service's lock held, so they may add or cancel requests, and may
// wait for other threads that use the service.
class STVService : public STVRequestDelegate, public platform::UrlConnection::Delegate {
  public:
    using Clock = platform::Scheduler::Clock;
    using SuccessBlock = std::function<void(const std::any& result)>;
    using ErrorBlock = std::function<void(const STVError& error)>;
    template <typename T>
    using Success = std::function<void(const T& result)>;

    // Where connections run, and the clock and timers of the hold-back and the pacing (empty:
    // timers on the connections' loop); a test may bring its own scheduler, and watch what
    // reachability is told.
    struct Scheduling {
        platform::RunLoop* loop = nullptr;
        std::shared_ptr<platform::Scheduler> scheduler;
        std::function<void(bool)> lastRequestSuccessful;
        // False for a program that sends its requests as they come: uploads are not held back
        // by the bandwidth limiter, and large requests are not stretched to a second.
        bool paced = true;
    };

    static STVService& defaultService();

    STVService();  // on the main run loop
    explicit STVService(Scheduling scheduling);
    ~STVService() override;
    STVService(const STVService&) = delete;
    STVService& operator=(const STVService&) = delete;

    bool enabled() const;
    void setEnabled(bool enabled);

    // The request id, or nothing when the request is refused (its error call-back has then
    // run already).
    std::optional<std::string> addRequest(std::shared_ptr<STVRequest> request,
                                          std::shared_ptr<STVClient> client, SuccessBlock onSuccess,
                                          ErrorBlock onError);
    // The same for a request whose result is a T. A result of another type is a reply that
    // could not be read: it is logged and goes to the error call-back with code 3.
    template <typename T>
    std::optional<std::string> addRequest(std::shared_ptr<STVRequest> request,
                                          std::shared_ptr<STVClient> client, Success<T> onSuccess,
                                          ErrorBlock onError);
    // Forgets the request without calling either call-back.
    void cancelRequestWithID(const std::optional<std::string>& requestID);
    // Fails every known request with code 4.
    void cancelAllRequests();
    // Starts the next request when none is current; the service calls it itself.
    void start();

    // Facades: one request each, its result handed to the success call-back as the type named.
    using Client = std::shared_ptr<STVClient>;
    using Text = std::optional<std::string>;
    using Id = std::optional<std::string>;
    Id createFolderWithClient(Client client, Success<bool> onSuccess, ErrorBlock onError,
                              const std::string& deviceId, const std::string& path);
    Id readRsyncHashWithClient(Client client, Success<STVRsyncInfoModel> onSuccess,
                               ErrorBlock onError, const std::string& deviceId,
                               const std::string& path, std::optional<std::int64_t> fileSize,
                               std::optional<SOAP::Date> fileModifyTime);
    Id setDeviceBackupRulesWithClient(Client client, Success<bool> onSuccess, ErrorBlock onError,
                                      const std::string& onDevice,
                                      const STVSetDeviceBackupRulesRequest::Rules& folders);
    // `progress`, when given, hears how much of the chunk's message has gone out.
    Id writeTransaction(Client client, Success<std::int64_t> onSuccess, ErrorBlock onError,
                        const std::string& transactionId, std::int64_t offset,
                        const Base64::Bytes& data, STVRequest::BodyProgress progress = {});
    Id setFileSizeWithClient(Client client, Success<Text> onSuccess, ErrorBlock onError,
                             const std::string& onDevice, const std::string& atPath,
                             const std::string& eTag, std::int64_t size);
    Id setDeviceWithClient(Client client, Success<Text> onSuccess, ErrorBlock onError,
                           const std::string& deviceID, const std::string& deviceName, bool create,
                           const std::string& deviceType);
    Id getDeviceListWithClient(Client client, Success<std::vector<STVDeviceInfo>> onSuccess,
                               ErrorBlock onError);
    Id commitTransaction(Client client, Success<Text> onSuccess, ErrorBlock onError,
                         const std::string& transactionId);
    Id createTransaction(Client client, Success<Text> onSuccess, ErrorBlock onError,
                         const std::string& onDevice, const std::string& fromPath,
                         SOAP::Date modifyTime, const std::string& type, const Text& eTag);
    Id getFileListWithClient(Client client, Success<std::vector<STVFileInfoModel>> onSuccess,
                             ErrorBlock onError, const std::string& deviceId,
                             const std::string& path);
    Id getFileInfoWithClient(Client client, Success<STVFileInfoModel> onSuccess, ErrorBlock onError,
                             const std::string& onDevice, const std::string& fromPath);
    Id writeFileWithClient(Client client, Success<Text> onSuccess, ErrorBlock onError,
                           const std::string& onDevice, const std::string& fromPath,
                           SOAP::Date modifyTime, const std::optional<Base64::Bytes>& data,
                           const Text& eTag);
    Id removeDeviceWithClient(Client client, Success<bool> onSuccess, ErrorBlock onError,
                              const std::string& deviceId);
    Id readFileWithClient(Client client, Success<STVFileModel> onSuccess, ErrorBlock onError,
                          const std::string& onDevice, const std::string& path,
                          std::int64_t offset = 0, std::int64_t length = 0);
    Id deleteFilesWithClient(Client client, Success<bool> onSuccess, ErrorBlock onError,
                             const std::string& onDevice, const std::vector<std::string>& files);
    Id moveFileWithClient(Client client, Success<bool> onSuccess, ErrorBlock onError,
                          const std::string& onDevice, const std::string& oldPath,
                          const std::string& newPath);
    Id sendClientMetrics(const STVClientMetrics& metrics, Client client,
                         Success<STVSendClientMetricsResponse> onSuccess, ErrorBlock onError);
    Id getDeviceMetaWithDeviceId(const std::string& deviceId, Client client,
                                 Success<std::optional<STVDeviceMetrics>> onSuccess,
                                 ErrorBlock onError);
    // The page's bytes.
    Id openURL(const std::string& url, Client client, Success<std::string> onSuccess,
               ErrorBlock onError);
    Id sendCallbackWithQuery(const std::string& query, Client client,
                             std::function<void()> onSuccess, ErrorBlock onError);
    Id setModificationDate(Client client, std::function<void()> onSuccess, ErrorBlock onError);
    // The modify time of one stored file or folder; success receives true.
    Id setFileModifyTimeWithClient(Client client, Success<bool> onSuccess, ErrorBlock onError,
                                   const std::string& onDevice, const std::string& atPath,
                                   SOAP::Date modifyTime);
    Id getAccountInfoWithClient(Client client, Success<STVAccountInfo> onSuccess,
                                ErrorBlock onError);
    Id autoLoginWithClient(Client client, Success<Text> onSuccess, ErrorBlock onError,
                           const std::string& location);
    Id sendLogWithClient(Client client, Success<Text> onSuccess, ErrorBlock onError,
                         const std::string& deviceId, const std::string& type,
                         const std::string& message, SOAP::Date date,
                         const std::string& clientVersion);

    // Replies of the current request.
    void finishedWithObject(STVRequest& request, std::any result) override;
    void didFailWithErrorDescription(STVRequest& request,
                                     const std::optional<std::string>& description) override;

    // Events of the current connection.
    void connectionDidFinishLoading(platform::UrlConnection& connection) override;
    void didReceiveResponse(platform::UrlConnection& connection,
                            const platform::UrlConnection::Response& response) override;
    void didReceiveData(platform::UrlConnection& connection, const char* data,
                        std::size_t length) override;
    void didReceiveAuthenticationChallenge(
        platform::UrlConnection& connection,
        const std::shared_ptr<platform::UrlConnection::Challenge>& challenge) override;
    void didFailWithError(platform::UrlConnection& connection,
                          const platform::UrlConnection::Error& error) override;
    void didSendBodyData(platform::UrlConnection& connection, std::uint64_t sent,
                         std::uint64_t total) override;

    // The request with its https URL's host put after the client id ("0" without one):
    // "https://host/..." becomes "https://<client id>.host/...". Other schemes are kept;
    // nothing when the client id cannot stand in a host name.
    static std::optional<platform::UrlRequest> modifyRequestsURL(
        std::optional<platform::UrlRequest> request, const std::optional<std::string>& clientId);
    static bool isClientCertificateError(const platform::UrlConnection::Error* error);

  private:
    class Section;

    static void replyOfUnexpectedType(const STVRequest& request, const ErrorBlock& onError);
    static STVError serviceError(std::int64_t code,
                                 const std::optional<std::string>& description = std::nullopt,
                                 bool withUserInfo = false);

    // What a forgotten request leaves to its caller: call-backs still to be called, a connection
    // still to be cancelled.
    struct Forgotten {
        SuccessBlock onSuccess;
        ErrorBlock onError;
        std::shared_ptr<platform::UrlConnection> connection;
    };

    void later(std::function<void()> call) { pending_.push_back(std::move(call)); }
    // Drops everything kept for the request, wherever it stands (queued, current, or sent).
    Forgotten forgetRequest(const std::string& requestID);
    // Drops what is kept for one connection; its request stays.
    void forgetConnection(const platform::UrlConnection& connection);
    std::optional<std::string> idForConnection(const platform::UrlConnection& connection) const;
    bool isCurrent(const std::string& requestID) const;
    void afterSuccess(std::uint64_t length, Clock::time_point timestamp);
    void finishCurrent();
    // A connection that failed, or the service unavailable: a WARN for the first of an outage,
    // INFO for the rest.
    void logOutage(const std::string& message, const STVRequest& request);
    void identityCancelled(std::weak_ptr<platform::UrlConnection> connection);
    bool offerIdentity(const std::string& requestID,
                       const std::weak_ptr<platform::UrlConnection>& connection,
                       const std::shared_ptr<const platform::Identity>& identity);
    void after(Clock::duration delay, std::function<void()> call);

    Scheduling scheduling_;
    // A failed connection was logged since the last reply that came through.
    bool outageLogged_ = false;
    STVBandwidthLimiter& limiter_;

    mutable std::recursive_mutex lock_;
    int depth_ = 0;
    std::vector<std::function<void()>> pending_;

    // A request is kept, by its id, from its add until it is answered, fails or is cancelled:
    // its place (queue or current), call-backs, client and the identity the server refused for
    // it all go together, in forgetRequest. Its connection, and what is kept by connection key
    // (the request id, the identity offered), goes earlier, in forgetConnection: when the
    // connection finishes loading (the parse then answers the request) or fails with a refused
    // certificate (the request, kept whole, waits at the head of the queue for a new one).
    std::deque<std::shared_ptr<STVRequest>> requestQueue_;
    std::shared_ptr<STVRequest> currentRequest_;
    std::map<std::string, SuccessBlock> succeessBlockForID_;
    std::map<std::string, ErrorBlock> errorBlockForID_;
    std::map<std::string, std::shared_ptr<STVClient>> clientForID_;
    std::map<std::uint64_t, std::string> IDForConnection_;
    std::map<std::string, std::shared_ptr<platform::UrlConnection>> connectionForID_;
    // The identity each connection offered, and the one the server refused for a request: a
    // request is sent again only with a different one.
    std::map<std::uint64_t, std::shared_ptr<const platform::Identity>>
        offeredIdentityForConnection_;
    std::map<std::string, std::shared_ptr<const platform::Identity>> refusedIdentityForID_;
    Clock::time_point timestamp_;
    bool enabled_ = true;
    // A finished request's call-back has yet to run, or its pacing second has yet to pass.
    bool finishing_ = false;
    bool pacing_ = false;
    bool holdBackScheduled_ = false;
    std::vector<std::shared_ptr<platform::Scheduler::Task>> timers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <typename T>
std::optional<std::string> STVService::addRequest(std::shared_ptr<STVRequest> request,
                                                  std::shared_ptr<STVClient> client,
                                                  Success<T> onSuccess, ErrorBlock onError) {
    SuccessBlock success;
    if (onSuccess && request)
        success = [onSuccess = std::move(onSuccess), onError, request](const std::any& result) {
            if (const T* value = std::any_cast<T>(&result))
                onSuccess(*value);
            else
                replyOfUnexpectedType(*request, onError);
        };
    return addRequest(std::move(request), std::move(client), std::move(success),
                      std::move(onError));
}
