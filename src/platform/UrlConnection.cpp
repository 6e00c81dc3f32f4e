#include "platform/UrlConnection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/TransferLibrary.h"
#include "platform/UrlCache.h"
#include "platform/UrlSession.h"

namespace platform {

namespace {

std::atomic<std::uint64_t> nextIdentifier{1};

// The TLS context outlives a transfer in the connection cache; what its callbacks reach goes
// through a weak reference that the context owns.
struct ContextLink {
    std::weak_ptr<UrlConnection> connection;
};

void freeContextLink(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<ContextLink*>(pointer);
}

int contextLinkIndex() {
    static const int index =
        SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeContextLink);
    return index;
}

std::shared_ptr<UrlConnection> connectionOf(const SSL* ssl) {
    auto* link =
        static_cast<ContextLink*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextLinkIndex()));
    return link ? link->connection.lock() : nullptr;
}

// The authorities a connection trusts: the system's (the transfer library's bundle and folder)
// and those of the extra file. Reading them took a tenth of the agent's time when every new
// connection did it, so they are read once and one store serves every TLS context; the extra
// file is read again when it changes. Nothing when a file of them does not read.
class TrustStores {
  public:
    X509_STORE* copyStore(const std::string& extraCAFile, const X509_STORE* libraryStore) {
        std::string stamp = stampOf(extraCAFile);
        std::lock_guard<std::mutex> guard(lock_);
        Stored& stored = stores_[extraCAFile];
        if (!stored.store || stored.stamp != stamp) {
            X509_STORE* store = makeStore(extraCAFile, libraryStore);
            if (!store) return nullptr;
            X509_STORE_free(stored.store);
            stored = {store, stamp};
        }
        X509_STORE_up_ref(stored.store);
        return stored.store;
    }

  private:
    struct Stored {
        X509_STORE* store = nullptr;
        std::string stamp;
    };

    static std::string stampOf(const std::string& file) {
        struct stat status {};
        if (file.empty() || stat(file.c_str(), &status) != 0) return "";
        return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
               std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
               std::to_string(status.st_mtim.tv_nsec);
    }

    // The library's own choice of system authorities, which its handles are told to leave
    // alone; OpenSSL's defaults when it does not say.
    bool addSystemAuthorities(X509_STORE* store) {
        if (!systemAsked_) {
            systemAsked_ = true;
            if (CURL* handle = openedTransferLibrary().easy_init()) {
                char* value = nullptr;
                if (openedTransferLibrary().easy_getinfo(handle, CURLINFO_CAINFO, &value) ==
                        CURLE_OK &&
                    value) {
                    systemFile_ = value;
                    libraryNamed_ = true;
                }
                value = nullptr;
                if (openedTransferLibrary().easy_getinfo(handle, CURLINFO_CAPATH, &value) ==
                        CURLE_OK &&
                    value) {
                    systemFolder_ = value;
                    libraryNamed_ = true;
                }
                openedTransferLibrary().easy_cleanup(handle);
            }
        }
        if (!libraryNamed_) return X509_STORE_set_default_paths(store) == 1;
        struct stat status {};
        if (!systemFile_.empty() && stat(systemFile_.c_str(), &status) == 0 &&
            X509_STORE_load_file(store, systemFile_.c_str()) != 1)
            return false;
        return systemFolder_.empty() || X509_STORE_load_path(store, systemFolder_.c_str()) == 1;
    }

    X509_STORE* makeStore(const std::string& extraCAFile, const X509_STORE* libraryStore) {
        X509_STORE* store = X509_STORE_new();
        if (!store) return nullptr;
        // The library's verification settings (trusted first, partial chains) stay as it made
        // them for its own store.
        bool made = X509_STORE_set1_param(store, X509_STORE_get0_param(libraryStore)) == 1 &&
                    addSystemAuthorities(store) &&
                    (extraCAFile.empty() || X509_STORE_load_file(store, extraCAFile.c_str()) == 1);
        if (made) return store;
        X509_STORE_free(store);
        return nullptr;
    }

    std::mutex lock_;
    std::map<std::string, Stored> stores_;
    bool systemAsked_ = false;
    bool libraryNamed_ = false;
    std::string systemFile_;
    std::string systemFolder_;
};

TrustStores& trustStores() {
    static auto* stores = new TrustStores();
    return *stores;
}

// Alerts with which a server refuses the client's certificate.
bool isRefusalAlert(int alert) {
    switch (alert) {
        case 42:   // bad_certificate
        case 43:   // unsupported_certificate
        case 44:   // certificate_revoked
        case 45:   // certificate_expired
        case 46:   // certificate_unknown
        case 48:   // unknown_ca
        case 49:   // access_denied
        case 116:  // certificate_required
            return true;
        default:
            return false;
    }
}

std::string hostOf(const std::string& url) {
    CURLU* parsed = openedTransferLibrary().url();
    std::string host;
    if (openedTransferLibrary().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (openedTransferLibrary().url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK)
            host = part;
        openedTransferLibrary().free(part);
    }
    openedTransferLibrary().url_cleanup(parsed);
    return host;
}

std::string portOf(const std::string& url) {
    CURLU* parsed = openedTransferLibrary().url();
    std::string port = "443";
    if (openedTransferLibrary().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (openedTransferLibrary().url_get(parsed, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) ==
            CURLUE_OK)
            port = part;
        openedTransferLibrary().free(part);
    }
    openedTransferLibrary().url_cleanup(parsed);
    return port;
}

}  // namespace

void UrlConnection::Challenge::useCredential(std::shared_ptr<const Identity> identity) {
    Answer kind = identity ? Answer::Credential : Answer::WithoutCredential;
    answer(kind, std::move(identity));
}

void UrlConnection::Challenge::continueWithoutCredential() {
    answer(Answer::WithoutCredential, nullptr);
}

void UrlConnection::Challenge::cancel() {
    answer(Answer::Cancel, nullptr);
}

void UrlConnection::Challenge::answer(Answer answer, std::shared_ptr<const Identity> identity) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (answer_ != Answer::None) return;
        answer_ = answer;
        identity_ = std::move(identity);
    }
    if (answer == Answer::Cancel) {
        if (auto connection = connection_.lock()) connection->cancel();
        return;
    }
    // Answered later than the handshake: the connection acts on it from its loop.
    auto connection = connection_.lock();
    if (!connection || !connection->session_) return;
    std::weak_ptr<UrlConnection> weak = connection;
    connection->session_->loop().perform(
        [weak, self = this] {
            if (auto c = weak.lock()) c->challengeAnswered(*self);
        },
        connection->session_->mode());
}

std::shared_ptr<UrlConnection> UrlConnection::create(UrlRequest request, Delegate* delegate,
                                                     Options options) {
    return std::make_shared<UrlConnection>(Passkey{}, std::move(request), delegate,
                                           std::move(options));
}

UrlConnection::UrlConnection(Passkey, UrlRequest request, Delegate* delegate, Options options)
    : identifier_(nextIdentifier++),
      request_(std::move(request)),
      delegate_(delegate),
      options_(std::move(options)) {}

UrlConnection::~UrlConnection() {
    // Nothing of the library's was made without it.
    if (!transferLibrary()) return;
    if (handle_) openedTransferLibrary().easy_cleanup(handle_);
    openedTransferLibrary().slist_free_all(static_cast<curl_slist*>(headerList_));
    openedTransferLibrary().slist_free_all(static_cast<curl_slist*>(connectToList_));
}

void UrlConnection::scheduleInRunLoop(RunLoop& loop, std::string_view mode) {
    if (!started_) session_ = UrlSession::forLoop(loop, mode);
}

void UrlConnection::start() {
    if (started_.exchange(true)) return;
    if (!session_) session_ = UrlSession::forLoop(RunLoop::main(), RunLoop::kDefaultMode);
    auto self = shared_from_this();
    // Always through the loop: start() may be called from inside another connection's event.
    session_->loop().perform(
        [self] {
            if (self->cancelled_) return;
            self->handle_ = self->makeHandle();
            if (!self->handle_ || !self->session_->add(self, self->handle_)) self->failToStart();
        },
        session_->mode());
}

void UrlConnection::cancel() {
    if (cancelled_.exchange(true) || !started_ || !session_) return;
    auto self = shared_from_this();
    session_->loop().perform(
        [self] {
            if (self->handle_) {
                // Left halfway, the connection is in no state to carry another request.
                openedTransferLibrary().easy_setopt(self->handle_, CURLOPT_FORBID_REUSE, 1L);
                self->session_->remove(self->handle_);
            }
            self->finished_ = true;
        },
        session_->mode());
}

CURL* UrlConnection::makeHandle() {
    if (!transferLibrary()) return nullptr;
    CURL* handle = openedTransferLibrary().easy_init();
    if (!handle) return nullptr;
    openedTransferLibrary().slist_free_all(static_cast<curl_slist*>(headerList_));
    openedTransferLibrary().slist_free_all(static_cast<curl_slist*>(connectToList_));
    headerList_ = nullptr;
    connectToList_ = nullptr;

    openedTransferLibrary().easy_setopt(handle, CURLOPT_URL, request_.url.c_str());
    openedTransferLibrary().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https,http");
    openedTransferLibrary().easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    openedTransferLibrary().easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    openedTransferLibrary().easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    openedTransferLibrary().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    openedTransferLibrary().easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Servers close a kept-open connection after a few idle seconds (5 is common); one that
    // may be closing as the request goes out is not taken, since a request lost that way is
    // not sent again.
    openedTransferLibrary().easy_setopt(handle, CURLOPT_MAXAGE_CONN, 3L);
    openedTransferLibrary().easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer_);
    errorBuffer_[0] = '\0';

    // The time-out is the longest wait for the connection or for the next data.
    long seconds = static_cast<long>(request_.timeout.count());
    if (seconds <= 0) seconds = 60;
    openedTransferLibrary().easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, seconds);
    openedTransferLibrary().easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    openedTransferLibrary().easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds);
    // The time limit covers the whole request, a restart with an identity included.
    auto now = std::chrono::steady_clock::now();
    if (!deadline_) deadline_ = now + request_.timeLimit;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now).count();
    openedTransferLibrary().easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                                        static_cast<long>(std::max<long long>(left, 1)));
    // A declared length is refused before the body comes; receiveData counts the rest.
    openedTransferLibrary().easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                                        static_cast<curl_off_t>(request_.maxBodyLength));

    openedTransferLibrary().easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    openedTransferLibrary().easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The context call-back puts the shared store of authorities in place of the library's, so
    // the library reads none of the system's for each connection. The extra file still goes
    // to it as well: what a kept-alive connection is matched on, so a connection verified
    // against them is never reused by a request that trusts only the system's.
    openedTransferLibrary().easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    openedTransferLibrary().easy_setopt(
        handle, CURLOPT_CAINFO,
        options_.extraCAFile.empty() ? nullptr : options_.extraCAFile.c_str());
    openedTransferLibrary().easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION,
                                        &UrlConnection::sslContextCallback);
    openedTransferLibrary().easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this);
    if (options_.requireTls13)
        openedTransferLibrary().easy_setopt(handle, CURLOPT_SSLVERSION,
                                            static_cast<long>(CURL_SSLVERSION_TLSv1_3));

    if (options_.connectTo) {
        std::string entry =
            hostOf(request_.url) + ":" + portOf(request_.url) + ":" + *options_.connectTo;
        connectToList_ = openedTransferLibrary().slist_append(nullptr, entry.c_str());
        openedTransferLibrary().easy_setopt(handle, CURLOPT_CONNECT_TO, connectToList_);
        // A mapped host is reached directly, never through a proxy from the environment.
        openedTransferLibrary().easy_setopt(handle, CURLOPT_PROXY, "");
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request_.headers)
        headers = openedTransferLibrary().slist_append(headers, (name + ": " + value).c_str());
    // Bodies go at once, without waiting for the server's go-ahead; nothing unasked is added.
    headers = openedTransferLibrary().slist_append(headers, "Expect:");
    headers = openedTransferLibrary().slist_append(headers, "Accept:");
    headerList_ = headers;
    openedTransferLibrary().easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

    if (request_.method == "POST") {
        openedTransferLibrary().easy_setopt(handle, CURLOPT_POST, 1L);
        openedTransferLibrary().easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                            static_cast<curl_off_t>(request_.body.size()));
        openedTransferLibrary().easy_setopt(handle, CURLOPT_POSTFIELDS, request_.body.data());
    } else if (request_.method != "GET") {
        openedTransferLibrary().easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }

    openedTransferLibrary().easy_setopt(
        handle, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* self) {
            return static_cast<UrlConnection*>(self)->receiveHeader(data, size * count);
        });
    openedTransferLibrary().easy_setopt(handle, CURLOPT_HEADERDATA, this);
    openedTransferLibrary().easy_setopt(
        handle, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* self) {
            return static_cast<UrlConnection*>(self)->receiveData(data, size * count);
        });
    openedTransferLibrary().easy_setopt(handle, CURLOPT_WRITEDATA, this);
    bodySent_ = 0;
    openedTransferLibrary().easy_setopt(
        handle, CURLOPT_XFERINFOFUNCTION,
        +[](void* self, curl_off_t, curl_off_t, curl_off_t total, curl_off_t sent) {
            static_cast<UrlConnection*>(self)->bodySent(static_cast<std::uint64_t>(sent),
                                                        static_cast<std::uint64_t>(total));
            return 0;
        });
    openedTransferLibrary().easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    openedTransferLibrary().easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    // Called before the request goes out on a connection: also before the library's own
    // second try when a kept-alive connection died without a reply.
    openedTransferLibrary().easy_setopt(
        handle, CURLOPT_PREREQFUNCTION, +[](void* self, char*, char*, int, int) {
            return static_cast<UrlConnection*>(self)->aboutToSend() ? CURL_PREREQFUNC_OK
                                                                    : CURL_PREREQFUNC_ABORT;
        });
    openedTransferLibrary().easy_setopt(handle, CURLOPT_PREREQDATA, this);

    response_ = Response();
    responseDelivered_ = false;
    certificateRequested_ = false;
    identityOffered_ = false;
    lastAlert_ = -1;
    lastAlertAuthenticated_ = false;
    sent_ = false;
    answeredSinceSent_ = false;
    bodyLength_ = 0;
    bodyTooLong_ = false;
    cache_ = request_.keptInCache ? UrlCache::sharedURLCache() : nullptr;
    cacheData_.clear();
    return handle;
}

int UrlConnection::sslContextCallback(void*, void* context, void* data) {
    auto* self = static_cast<UrlConnection*>(data);
    auto* ssl = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_ex_data(ssl, contextLinkIndex(), new ContextLink{self->weak_from_this()});
    X509_STORE* store =
        trustStores().copyStore(self->options_.extraCAFile, SSL_CTX_get_cert_store(ssl));
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(ssl, store);
    SSL_CTX_set_client_cert_cb(ssl, [](SSL* connectionSsl, X509** certificate, EVP_PKEY** key) {
        auto connection = connectionOf(connectionSsl);
        if (!connection) return 0;
        const char* name = SSL_get_servername(connectionSsl, TLSEXT_NAMETYPE_host_name);
        std::shared_ptr<const Identity> identity;
        if (!connection->clientCertificateRequested(name ? name : "", identity)) return 0;
        X509_up_ref(identity->certificate());
        EVP_PKEY_up_ref(identity->privateKey());
        *certificate = identity->certificate();
        *key = identity->privateKey();
        return 1;
    });
    SSL_CTX_set_info_callback(ssl, [](const SSL* connectionSsl, int where, int value) {
        if (!(where & SSL_CB_READ_ALERT)) return;
        // Only after a TLS 1.3 handshake is every record the server's own, encrypted and
        // authenticated; before that anyone on the path can write an alert.
        bool authenticated =
            SSL_is_init_finished(connectionSsl) && SSL_version(connectionSsl) == TLS1_3_VERSION;
        if (auto connection = connectionOf(connectionSsl))
            connection->alertReceived(value & 0xFF, authenticated);
    });
    return CURLE_OK;
}

bool UrlConnection::clientCertificateRequested(const std::string& host,
                                               std::shared_ptr<const Identity>& identity) {
    certificateRequested_ = true;
    if (!identity_ && !cancelled_ && !challenge_) {
        challenge_ = std::make_shared<Challenge>(weak_from_this(), host, attempts_);
        delegate_->didReceiveAuthenticationChallenge(*this, challenge_);
        std::lock_guard<std::mutex> guard(challenge_->lock_);
        if (challenge_->answer_ == Challenge::Answer::Credential) identity_ = challenge_->identity_;
    }
    if (!identity_ || cancelled_) return false;
    identity = identity_;
    identityOffered_ = true;
    return true;
}

void UrlConnection::alertReceived(int alert, bool authenticated) {
    lastAlert_ = alert;
    lastAlertAuthenticated_ = authenticated;
}

bool UrlConnection::aboutToSend() {
    // Sent before and no reply since: this would be the same request a second time. A
    // redirect's reply came in between, so following it is a request of its own.
    if (sent_ && !answeredSinceSent_ && !request_.safeToRepeat) {
        resendRefused_ = true;
        return false;
    }
    sent_ = true;
    answeredSinceSent_ = false;
    ++sendings_;
    return true;
}

std::size_t UrlConnection::receiveHeader(const char* data, std::size_t length) {
    if (cancelled_) return 0;
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim or redirect response's headers do not count.
        response_.headers.clear();
        answeredSinceSent_ = true;
    } else if (size_t colon = line.find(':'); colon != std::string::npos) {
        size_t value = line.find_first_not_of(" \t", colon + 1);
        response_.headers.emplace_back(line.substr(0, colon),
                                       value == std::string::npos ? "" : line.substr(value));
    }
    return length;
}

void UrlConnection::bodySent(std::uint64_t sent, std::uint64_t total) {
    if (sent == bodySent_ || total == 0 || cancelled_) return;
    bodySent_ = sent;
    delegate_->didSendBodyData(*this, sent, total);
}

std::size_t UrlConnection::receiveData(const char* data, std::size_t length) {
    if (cancelled_) return 0;
    bodyLength_ += length;
    if (bodyLength_ > request_.maxBodyLength) {
        bodyTooLong_ = true;
        return 0;
    }
    deliverResponse();
    if (cancelled_) return 0;
    keepForCache(data, length);
    delegate_->didReceiveData(*this, data, length);
    return cancelled_ ? 0 : length;
}

void UrlConnection::keepForCache(const char* data, std::size_t length) {
    if (!cache_) return;
    if (cacheData_.size() + length > cache_->memoryCapacity()) {
        // Larger than the whole cache: it could never be kept.
        cache_.reset();
        std::string().swap(cacheData_);
        return;
    }
    cacheData_.append(data, length);
}

void UrlConnection::storeInCache() {
    if (!cache_) return;
    curl_off_t expected = -1;
    openedTransferLibrary().easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    UrlCache::CachedResponse cached{response_, static_cast<std::int64_t>(expected),
                                    std::move(cacheData_)};
    cache_->storeCachedResponse(cached, &request_);
    cache_.reset();
}

void UrlConnection::deliverResponse() {
    if (responseDelivered_) return;
    responseDelivered_ = true;
    long status = 0;
    openedTransferLibrary().easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    response_.statusCode = status;
    delegate_->didReceiveResponse(*this, response_);
}

void UrlConnection::transferDone(int result) {
    if (cancelled_ || finished_) return;
    if (result == CURLE_OK) {
        finished_ = true;
        deliverResponse();
        storeInCache();
        if (!cancelled_) delegate_->connectionDidFinishLoading(*this);
        return;
    }
    Error error = classify(result);
    if (challenge_ && !identityOffered_ && mayStartAgain()) {
        Challenge::Answer answer;
        {
            std::lock_guard<std::mutex> guard(challenge_->lock_);
            answer = challenge_->answer_;
        }
        if (answer == Challenge::Answer::None) {
            // The handshake went on without a certificate while the delegate looks for one.
            waitingForAnswer_ = true;
            heldError_ = error;
            return;
        }
        if (answer == Challenge::Answer::Credential) {
            restartWithIdentity(challenge_->identity_);
            return;
        }
        if (answer == Challenge::Answer::Cancel) return;
    }
    fail(error);
}

void UrlConnection::challengeAnswered(Challenge& challenge) {
    if (&challenge != challenge_.get() || !waitingForAnswer_ || cancelled_ || finished_) return;
    waitingForAnswer_ = false;
    std::shared_ptr<const Identity> identity;
    Challenge::Answer answer;
    {
        std::lock_guard<std::mutex> guard(challenge.lock_);
        answer = challenge.answer_;
        identity = challenge.identity_;
    }
    if (answer == Challenge::Answer::Credential)
        restartWithIdentity(identity);
    else if (answer == Challenge::Answer::WithoutCredential && heldError_)
        fail(*heldError_);
}

bool UrlConnection::mayStartAgain() const {
    if (request_.safeToRepeat) return true;
    if (resendRefused_) return false;
    // Sent only on this handle's connection, which the server refused over the authenticated
    // channel for want of a certificate: it read no request there.
    bool refusedForCertificate = lastAlertAuthenticated_ && (lastAlert_ == 40 || lastAlert_ == 116);
    return sendings_ == 0 || (sendings_ == 1 && sent_ && refusedForCertificate);
}

void UrlConnection::restartWithIdentity(std::shared_ptr<const Identity> identity) {
    identity_ = std::move(identity);
    ++attempts_;
    if (handle_) openedTransferLibrary().easy_cleanup(handle_);
    handle_ = makeHandle();
    if (!handle_ || !session_->add(shared_from_this(), handle_)) failToStart();
}

void UrlConnection::failToStart() {
    std::string reason;
    if (!transferLibrary(&reason))
        fail({ErrorKind::Network, CURLE_FAILED_INIT,
              "The transfer library could not be opened: " + reason});
    else
        fail({ErrorKind::BadURL, CURLE_FAILED_INIT, "The request could not be made"});
}

void UrlConnection::fail(const Error& error) {
    if (cancelled_ || finished_) return;
    finished_ = true;
    delegate_->didFailWithError(*this, error);
}

UrlConnection::Error UrlConnection::classify(int result) const {
    auto code = static_cast<CURLcode>(result);
    Error error;
    error.code = result;
    error.description = openedTransferLibrary().easy_strerror(code);
    if (errorBuffer_[0]) error.description += std::string(": ") + errorBuffer_;
    // The URL, and its query above all, stays out of every text.
    size_t query = request_.url.find('?');
    if (query != std::string::npos) {
        std::string secret = request_.url.substr(query + 1);
        for (size_t at;
             !secret.empty() && (at = error.description.find(secret)) != std::string::npos;)
            error.description.replace(at, secret.size(), "…");
    }

    if (resendRefused_) {
        error.description =
            "The connection closed before the reply came; the request, which "
            "the server may have acted on, is not sent again";
    } else if (bodyTooLong_ || code == CURLE_FILESIZE_EXCEEDED) {
        error.description =
            "The reply is longer than " + std::to_string(request_.maxBodyLength) + " bytes";
    }
    bool refusedByServer = certificateRequested_ && lastAlertAuthenticated_ && !resendRefused_;
    if (refusedByServer && identityOffered_ && isRefusalAlert(lastAlert_))
        error.kind = ErrorKind::ClientCertificateRejected;
    else if (refusedByServer && !identityOffered_ && (lastAlert_ == 40 || lastAlert_ == 116))
        error.kind = ErrorKind::ClientCertificateRequired;
    else if (code == CURLE_OPERATION_TIMEDOUT)
        error.kind = ErrorKind::TimedOut;
    else if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE)
        error.kind = ErrorKind::ServerCertificateUntrusted;
    else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
        error.kind = ErrorKind::BadURL;
    else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
             code == CURLE_COULDNT_CONNECT)
        error.kind = ErrorKind::HostUnreachable;
    else
        error.kind = ErrorKind::Network;
    return error;
}

}  // namespace platform
