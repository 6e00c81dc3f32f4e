#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Identity.h"
#include "platform/RunLoop.h"
#include "platform/UrlRequest.h"

typedef void CURL;

namespace platform {

class UrlCache;
class UrlSession;

// One HTTP(S) request on a run loop: made without starting, scheduled on a loop and mode,
// then started. Its events (response, body data, completion or failure) and the server's
// question for a client certificate reach the delegate on that loop's thread. Server
// certificates are always verified for the host name, against the system's authorities and
// an optional extra file of them. A refused client certificate is reported as such only when
// the refusal came over TLS 1.3 after the handshake: an alert before that is unauthenticated.
// Each response it finishes loading goes to the process's shared URL cache, when one is
// installed. A request is sent once unless it is safe to repeat: when a kept-alive connection dies
// before any reply, the transfer fails rather than send it again, since the server may have acted
// on it. Nor does a handshake that went without a certificate start again with one answered later
// unless the request is safe to repeat, was never sent, or the server itself refused the
// connection for want of a certificate (which it does before reading any request).
//
// start() and cancel() may be called from any thread; after cancel() returns the delegate
// hears nothing more from the connection.
class UrlConnection : public std::enable_shared_from_this<UrlConnection> {
  public:
    struct Response {
        long statusCode = 0;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    enum class ErrorKind {
        Network,                     // reset, malformed or too long a reply...
        HostUnreachable,             // the name did not resolve, or no connection could be made
        TimedOut,                    // no data for the request's timeout, or past its time limit
        ServerCertificateUntrusted,  // the server's certificate failed verification
        ClientCertificateRequired,   // the server wanted a certificate and got none
        ClientCertificateRejected,   // the server refused the certificate offered
        BadURL,
    };
    // The description never holds the request's URL, whose query may carry secrets.
    struct Error {
        ErrorKind kind = ErrorKind::Network;
        long code = 0;  // the transfer library's code
        std::string description;
    };

    // The server's question for a client certificate. Answer once, at once or later, from any
    // thread; an answer given later starts the connection again with it.
    class Challenge {
      public:
        Challenge(std::weak_ptr<UrlConnection> connection, std::string host,
                  int previousFailureCount)
            : connection_(std::move(connection)),
              host_(std::move(host)),
              previousFailureCount_(previousFailureCount) {}
        // The host name the connection was made for (as the server was asked for it).
        const std::string& host() const { return host_; }
        int previousFailureCount() const { return previousFailureCount_; }

        void useCredential(std::shared_ptr<const Identity> identity);
        void continueWithoutCredential();
        void cancel();

      private:
        friend class UrlConnection;
        enum class Answer { None, Credential, WithoutCredential, Cancel };
        void answer(Answer answer, std::shared_ptr<const Identity> identity);

        std::weak_ptr<UrlConnection> connection_;
        std::string host_;
        int previousFailureCount_;
        std::mutex lock_;
        Answer answer_ = Answer::None;
        std::shared_ptr<const Identity> identity_;
    };

    class Delegate {
      public:
        virtual ~Delegate() = default;
        virtual void didReceiveResponse(UrlConnection& connection, const Response& response) = 0;
        virtual void didReceiveData(UrlConnection& connection, const char* data,
                                    std::size_t length) = 0;
        virtual void connectionDidFinishLoading(UrlConnection& connection) = 0;
        virtual void didFailWithError(UrlConnection& connection, const Error& error) = 0;
        virtual void didReceiveAuthenticationChallenge(
            UrlConnection& connection, const std::shared_ptr<Challenge>& challenge) = 0;
        // How much of the request's body has gone out: `sent` of `total` bytes. Called inside
        // the transfer whenever that changed; the delegate must not change the connection.
        virtual void didSendBodyData(UrlConnection& connection, std::uint64_t sent,
                                     std::uint64_t total) {
            (void)connection, (void)sent, (void)total;
        }
    };

    struct Options {
        // A PEM file of authorities trusted besides the system's; "" for none.
        std::string extraCAFile;
        // "address:port" to connect to instead of resolving the URL's host.
        std::optional<std::string> connectTo;
        // Negotiates TLS 1.3 only: the client certificate travels encrypted, and a server's
        // refusal of it arrives over the authenticated channel, where nobody on the path can
        // forge it.
        bool requireTls13 = false;
    };

    static std::shared_ptr<UrlConnection> create(UrlRequest request, Delegate* delegate,
                                                 Options options);
    ~UrlConnection();
    UrlConnection(const UrlConnection&) = delete;
    UrlConnection& operator=(const UrlConnection&) = delete;

    // Before start(); without it the connection runs on the main loop's default mode.
    void scheduleInRunLoop(RunLoop& loop, std::string_view mode = RunLoop::kDefaultMode);
    void start();
    void cancel();

    // Unique among all connections of the process.
    std::uint64_t identifier() const { return identifier_; }
    const UrlRequest& request() const { return request_; }

  private:
    friend class UrlSession;
    struct Passkey {};

  public:
    UrlConnection(Passkey, UrlRequest request, Delegate* delegate, Options options);

  private:
    // On the loop's thread, called by the session.
    CURL* makeHandle();
    void transferDone(int result);
    // Called inside the transfer library; they must not change its state.
    std::size_t receiveHeader(const char* data, std::size_t length);
    std::size_t receiveData(const char* data, std::size_t length);
    bool aboutToSend();
    void bodySent(std::uint64_t sent, std::uint64_t total);
    bool clientCertificateRequested(const std::string& host,
                                    std::shared_ptr<const Identity>& identity);
    void alertReceived(int alert, bool authenticated);
    void deliverResponse();
    void keepForCache(const char* data, std::size_t length);
    void storeInCache();
    void challengeAnswered(Challenge& challenge);
    bool mayStartAgain() const;
    void restartWithIdentity(std::shared_ptr<const Identity> identity);
    void failToStart();
    void fail(const Error& error);
    Error classify(int result) const;

    static int sslContextCallback(void* handle, void* context, void* connection);

    const std::uint64_t identifier_;
    const UrlRequest request_;
    Delegate* const delegate_;
    const Options options_;
    std::shared_ptr<UrlSession> session_;
    std::atomic<bool> started_{false};
    std::atomic<bool> cancelled_{false};

    // Loop thread only:
    CURL* handle_ = nullptr;
    void* headerList_ = nullptr;
    void* connectToList_ = nullptr;
    char errorBuffer_[256] = {};
    Response response_;
    bool responseDelivered_ = false;
    bool certificateRequested_ = false;
    bool identityOffered_ = false;
    int lastAlert_ = -1;
    bool lastAlertAuthenticated_ = false;
    bool sent_ = false;
    std::uint64_t bodySent_ = 0;
    bool answeredSinceSent_ = false;
    // The whole request's history, over every handle: never reset.
    int sendings_ = 0;
    bool resendRefused_ = false;
    std::uint64_t bodyLength_ = 0;
    bool bodyTooLong_ = false;
    // The body kept for the shared cache while it fits in it.
    std::shared_ptr<UrlCache> cache_;
    std::string cacheData_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    int attempts_ = 0;
    std::shared_ptr<const Identity> identity_;
    std::shared_ptr<Challenge> challenge_;
    bool waitingForAnswer_ = false;
    std::optional<Error> heldError_;
    bool finished_ = false;
};

}  // namespace platform
