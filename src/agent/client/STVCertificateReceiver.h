#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "connector/STVError.h"
#include "platform/RunLoop.h"
#include "platform/UrlConnection.h"

// Trades the user's e-mail and password for the client's certificate: one HTTPS call to the
// account service, which answers with a PKCS#12 container, the client id and the account id.
// It needs no client certificate and runs outside the request service, one call at a time, on
// its run loop (the main one unless given). Nothing of a call is logged: its URL carries the
// password.
class STVCertificateReceiver : public platform::UrlConnection::Delegate {
  public:
    using SuccessBlock = std::function<void(const std::string& pkcs12, const std::string& clientId,
                                            const std::string& accountId)>;
    using ErrorBlock = std::function<void(const STVError& error)>;

    static constexpr const char* kURLTemplatePath = "/sms/v1/json/user.php?mode=cert";

    explicit STVCertificateReceiver(platform::RunLoop* loop = nullptr);
    ~STVCertificateReceiver() override;
    STVCertificateReceiver(const STVCertificateReceiver&) = delete;
    STVCertificateReceiver& operator=(const STVCertificateReceiver&) = delete;

    // The request id; nothing when the call cannot be made at all (the error call-back has then
    // run with client error 4). Otherwise exactly one call-back runs later on the run loop,
    // unless the request is cancelled first.
    std::optional<std::string> getCertificateForEmail(const std::string& email,
                                                      const std::string& password,
                                                      const std::string& clientName,
                                                      const std::optional<std::string>& clientId,
                                                      const std::string& pkcs12Password,
                                                      SuccessBlock onSuccess, ErrorBlock onError);
    // Neither call-back of the request runs after this, not even one already due.
    void cancelRequest(const std::optional<std::string>& requestId);

    // The connection's events; only the running connection's count.
    void didReceiveResponse(platform::UrlConnection& connection,
                            const platform::UrlConnection::Response& response) override;
    void didReceiveData(platform::UrlConnection& connection, const char* data,
                        std::size_t length) override;
    void connectionDidFinishLoading(platform::UrlConnection& connection) override;
    void didFailWithError(platform::UrlConnection& connection,
                          const platform::UrlConnection::Error& error) override;
    void didReceiveAuthenticationChallenge(
        platform::UrlConnection& connection,
        const std::shared_ptr<platform::UrlConnection::Challenge>& challenge) override;

    // Every byte outside letters, digits and "-._~" as "%XX", so that a value reaches the
    // service exactly as typed.
    static std::string stringToURLString(const std::string& text);
    static std::string urlForEmail(const std::optional<std::string>& email,
                                   const std::optional<std::string>& password,
                                   const std::optional<std::string>& clientName,
                                   const std::optional<std::string>& clientId,
                                   const std::optional<std::string>& pkcs12Password);
    // Reads a reply and queues the call-back for it on the run loop.
    void parseData(const std::string& requestId, const std::string& data, SuccessBlock onSuccess,
                   ErrorBlock onError);
    static STVError parsingError();
    static STVError credentialError();

  private:
    // One WARN line saying why a login's certificate request failed.
    static void logFailure(const std::string& reason);
    std::optional<std::string> requstIdFromConnection(const platform::UrlConnection& connection);
    void finishCurrentRequestAndStartNextRequestIfPossible();
    void startNextRequestIfPossible();
    void removeMappingsForRequestId(const std::string& requestId);
    // Runs `call` later on the loop, unless the request was cancelled or the receiver went.
    void deliver(const std::string& requestId, std::function<void()> call);

    platform::RunLoop& loop_;
    std::shared_ptr<platform::UrlConnection> currentConnection_;
    std::deque<std::shared_ptr<platform::UrlConnection>> connections_;
    std::map<std::string, std::shared_ptr<platform::UrlConnection>> requestIdToConnectionMapping_;
    std::map<std::string, SuccessBlock> requestIdToSuccessBlockMapping_;
    std::map<std::string, ErrorBlock> requestIdToErrorBlockMapping_;
    std::string receivedData_;
    // Requests whose call-back is queued but has not run yet.
    std::set<std::string> due_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
