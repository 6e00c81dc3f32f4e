#include "TestService.h"

#include "Base64Text.h"
#include "DeviceCommands.h"
#include "ServiceDates.h"
#include "TolerantServer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>

namespace {

// UTC in ISO 8601 form with milliseconds.
std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    time_t seconds = std::chrono::system_clock::to_time_t(now);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char buffer[40];
    strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    // Adding 1000 and dropping the first digit pads to three places: 7 ms gives "1007", then
    // "007".
    return std::string(buffer) + "." + std::to_string(1000 + ms.count()).substr(1) + "Z";
}

// The query as received, with the password of a certificate call never written down.
std::string redactedQuery(const httplib::Request& request) {
    std::string query;
    // The text is put together from the parsed parameters, so order and escaping can differ from
    // what the client sent.
    for (const auto& [key, value] : request.params) {
        if (!query.empty()) query += '&';
        query += key + "=" + (key == "userPass" ? std::string("(redacted)") : value);
    }
    return query;
}

// Cuts at the last colon: "c1.a.test:8443" gives "c1.a.test", and a host without a port is
// returned unchanged.
std::string hostWithoutPort(const std::string& host) {
    size_t colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

// A null clientAuthority leaves out everything about client certificates, which is how the open
// server is set up. The context takes its own references to the certificate and key, so the Issued
// object keeps ownership of its own.
bool setUpContext(SSL_CTX& context, const TestCertificateAuthority::Issued& server,
                  X509* clientAuthority) {
    SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(&context, server.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(&context, server.key.get()) != 1)
        return false;
    if (clientAuthority) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(&context), clientAuthority);
        // These are the issuer names the server sends in the handshake, from which a client can
        // pick a matching certificate. The context takes over the list and frees it, so it gets a
        // duplicate of the name and is not freed here.
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(clientAuthority)));
        SSL_CTX_set_client_CA_list(&context, names);
        // Without the second flag, a client that sends no certificate would still complete the
        // handshake.
        SSL_CTX_set_verify(&context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           &AccountEndpoint::verifyClientCertificate);
        // Every connection shows its certificate, so a revoked one is refused at once.
        SSL_CTX_set_session_cache_mode(&context, SSL_SESS_CACHE_OFF);
        // The cache is only one way to resume a session; a ticket would let the client resume
        // without showing its certificate again. The option covers TLS 1.2, and the count of zero
        // keeps TLS 1.3 from sending any.
        SSL_CTX_set_options(&context, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(&context, 0);
    }
    return true;
}

// Lower-case hexadecimal, as the client writes its checksums.
std::string md5Of(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) return "";
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first, so 0x0A is written as "0a".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

}  // namespace

TestService::TestService(Options options) : options_(std::move(options)) {}

// The threads use this object, and destroying a std::thread that is still joinable ends the
// program, so both are joined first.
TestService::~TestService() {
    stop();
}

// The order matters: the endpoints are built on the state and the authority, so those come first,
// and routes are registered before listening begins. The threads start after the last check that
// can fail, so a start that returns false leaves none running.
bool TestService::start() {
    authority_ = TestCertificateAuthority::createInFolder(options_.stateFolder);
    if (!authority_) return false;
    state_ = std::make_unique<ServiceState>(options_.stateFolder + "/requests.jsonl");
    soap_ = std::make_unique<SoapEndpoint>(*state_, options_.hosts);
    json_ = std::make_unique<JsonEndpoint>(*state_);
    accounts_ = std::make_unique<AccountEndpoint>(*state_, *authority_);
    if (!options_.accountsFile.empty() && !accounts_->loadAccounts(options_.accountsFile))
        return false;
    soap_->setAccounts(accounts_.get());

    // One certificate serves both servers, and both setup functions share ownership of it. Its
    // wildcard entries are needed because clients reach the authenticated server under "<client
    // id>.<host>".
    auto server =
        std::make_shared<TestCertificateAuthority::Issued>(authority_->issueServerCertificate(
            {options_.hosts.sms, options_.hosts.tsms, options_.hosts.io, options_.pagesHost,
             options_.webSiteHost}));
    X509* ca = authority_->certificate();
    open_ = std::make_unique<TolerantServer>(
        [server](SSL_CTX& context) { return setUpContext(context, *server, nullptr); });
    authenticated_ = std::make_unique<TolerantServer>(
        [server, ca](SSL_CTX& context) { return setUpContext(context, *server, ca); });
    // A server is not valid when its setup function returned false, for example over a key that
    // does not fit the certificate.
    if (!open_->is_valid() || !authenticated_->is_valid()) return false;

    using httplib::Request;
    using httplib::Response;
    // The two flags are soap and account. The io route below passes account as false, which also
    // makes the host check use the io host instead of the tsms one.
    authenticated_->Post("/sms/v1/soap/external-v1_1.php", [this](const Request& q, Response& r) {
        handleAuthenticated(q, r, true, true);
    });
    authenticated_->Post("/io/v1/soap/io-v1_1.php", [this](const Request& q, Response& r) {
        handleAuthenticated(q, r, true, false);
    });
    auto json = [this](const Request& q, Response& r) { handleAuthenticated(q, r, false, true); };
    authenticated_->Get("/sms/v1/json/external.php", json);
    authenticated_->Post("/sms/v1/json/external.php", json);
    open_->Get("/sms/v1/json/user.php",
               [this](const Request& q, Response& r) { accounts_->handleCertificateCall(q, r); });
    open_->Get("/pages/(.*)", [this](const Request& q, Response& r) { handlePage(q, r); });
    for (httplib::SSLServer* s : {open_.get(), authenticated_.get()}) {
        s->set_read_timeout(std::chrono::seconds(30));
        // A reply's headers and body are written apart; held back until the first is
        // acknowledged, the body would wait out the client's delayed acknowledgement (40 ms).
        s->set_tcp_nodelay(true);
        // As web servers do (a thousand requests is common), a kept-open connection serves many
        // requests, not the HTTP library's default of five.
        s->set_keep_alive_max_count(1000);
        // 512 MiB; the HTTP library refuses a longer body before a handler sees it.
        s->set_payload_max_length(512u * 1024 * 1024);
    }

    // A configured port of 0 asks for any free one. A configured port that cannot be bound becomes
    // -1, as does a failed search for a free one, so the single check for a value of 0 or less
    // covers every case.
    openPort_ = options_.openPort
                    ? (open_->bind_to_port("127.0.0.1", options_.openPort) ? options_.openPort : -1)
                    : open_->bind_to_any_port("127.0.0.1");
    authenticatedPort_ =
        options_.authenticatedPort
            ? (authenticated_->bind_to_port("127.0.0.1", options_.authenticatedPort)
                   ? options_.authenticatedPort
                   : -1)
            : authenticated_->bind_to_any_port("127.0.0.1");
    if (openPort_ <= 0 || authenticatedPort_ <= 0) return false;
    // listen_after_bind returns only when the server stops, so each server needs its own thread.
    // Binding beforehand lets start() report a port that is taken.
    openThread_ = std::thread([this] { open_->listen_after_bind(); });
    authenticatedThread_ = std::thread([this] { authenticated_->listen_after_bind(); });

    // Written once both ports are known, so the file holds the actual numbers even when any free
    // port was asked for.
    std::ofstream(options_.stateFolder + "/service.json") << description().dump(2) << '\n';
    return true;
}

// The checks let this run after a start that failed halfway, and again from the destructor after
// an explicit stop.
void TestService::stop() {
    if (open_) open_->stop();
    if (authenticated_) authenticated_->stop();
    if (openThread_.joinable()) openThread_.join();
    if (authenticatedThread_.joinable()) authenticatedThread_.join();
}

// "connectTo" maps each host name to the local address that answers for it; hosts served by the
// authenticated server must point to its port, or their requests arrive where no route exists for
// them. Every inner pair begins with a string, which is what makes the JSON library build objects
// from these lists and not arrays.
nlohmann::json TestService::description() const {
    std::string open = "127.0.0.1:" + std::to_string(openPort_);
    std::string authenticated = "127.0.0.1:" + std::to_string(authenticatedPort_);
    return {{"openPort", openPort_},
            {"authenticatedPort", authenticatedPort_},
            {"ca", authority_ ? authority_->certificatePath() : ""},
            {"urls",
             {{"SMSServerURL", "https://" + options_.hosts.sms},
              {"TSMSServerURL", "https://" + options_.hosts.tsms},
              {"IOServerURL", "https://" + options_.hosts.io},
              {"pages", "https://" + options_.pagesHost + "/pages/"},
              {"WebSiteURL", "https://" + options_.webSiteHost}}},
            {"connectTo",
             {{options_.hosts.sms, open},
              {options_.pagesHost, open},
              {options_.webSiteHost, open},
              {options_.hosts.tsms, authenticated},
              {options_.hosts.io, authenticated}}}};
}

// Handles each SOAP and JSON request in a fixed order: identity, revocation, injection, endpoint.
// Each of these paths writes the log entry once, either through finish() or directly when the
// connection is cut without a reply.
void TestService::handleAuthenticated(const httplib::Request& request, httplib::Response& response,
                                      bool soap, bool account) {
    // Shared by all handler threads, and by all instances in the process. A number is given when
    // the request comes in and the entry is logged when its outcome is known, so the log need not
    // be in number order.
    static std::atomic<long> sequence{0};
    // SSL_get1_peer_certificate adds a reference, which X509_free gives back. Without a
    // certificate both calls below accept null, and the client id is "".
    X509* peer = request.ssl ? SSL_get1_peer_certificate(request.ssl) : nullptr;
    std::string clientId = TestCertificateAuthority::commonName(peer);
    X509_free(peer);
    // Read before any check, so that refused requests are logged with their operation too.
    std::string operation = soap ? SoapEndpoint::operationOf(request.body)
                                 : JsonEndpoint::modeOf(request.params, request.body);
    std::string soapAction = request.get_header_value("Soapaction");

    nlohmann::json entry = {{"sequence", ++sequence},
                            {"time", timestamp()},
                            {"server", "authenticated"},
                            {"method", request.method},
                            {"path", request.path},
                            {"query", redactedQuery(request)},
                            {"host", request.get_header_value("Host")},
                            {"clientId", clientId},
                            {"operation", operation},
                            {"soapAction", soapAction},
                            {"userAgent", request.get_header_value("User-Agent")},
                            {"contentType", request.get_header_value("Content-Type")},
                            {"bodyBytes", request.body.size()}};
    // A large body is kept by its head, where a request names its paths.
    if (request.body.size() <= 65536)
        entry["body"] = request.body;
    else
        entry["bodyHead"] = request.body.substr(0, 4096);

    // A delayed reply is held after the request is logged: whoever sees it there knows the
    // reply is still to come.
    std::chrono::milliseconds replyDelay{0};
    // Everything is captured by reference, so a replyDelay set further down still takes effect.
    // The sleep holds back the reply because the library sends it only after the handler returns.
    auto finish = [&](int status, const std::string& body, const char* type) {
        response.status = status;
        response.set_content(body, type);
        entry["status"] = status;
        state_->logRequest(entry);
        std::this_thread::sleep_for(replyDelay);
    };
    const char* contentType = soap ? "text/xml; charset=utf-8" : "application/json";

    // The client id comes from the certificate and must be the one the host name carries.
    std::string serviceHost = soap && !account ? options_.hosts.io : options_.hosts.tsms;
    std::string host = hostWithoutPort(request.get_header_value("Host"));
    // With client id "c1" and service host "io.test", "c1.io.test:8443" passes, while "c2.io.test"
    // and plain "io.test" get a 403. The comparison is exact, including case.
    if (clientId.empty() || host != clientId + "." + serviceHost) {
        auto reply = soap ? SoapEndpoint::fault("ClientIdMismatch", 403).body
                          : JsonEndpoint::failure("ClientIdMismatch").body;
        finish(403, reply, contentType);
        return;
    }

    // A connection kept open from before the revocation ends here; the next one is refused.
    if (AccountEndpoint::isRevoked(clientId)) {
        entry["status"] = "revoked";
        state_->logRequest(entry);
        // Shutting down the socket itself ends the connection without an HTTP reply, which a
        // status code could not do.
        if (request.ssl) shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
        return;
    }

    // Comes after the checks above, so a request refused there does not take an injection meant
    // for a valid one. A "delay", or an action not named here, goes on to the normal handling with
    // the injection noted in the log.
    if (auto injection = state_->takeInjection(operation)) {
        entry["injected"] = injection->action;
        if (injection->action == "delay") {
            replyDelay = std::chrono::milliseconds(injection->delayMs);
        } else if (injection->action == "drop") {
            // Logged first: whoever sees the connection drop may look at the log at once.
            entry["status"] = "dropped";
            state_->logRequest(entry);
            if (request.ssl) shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
            return;
        } else if (injection->action == "fault") {
            // A SOAP fault goes out with status 500, but a JSON failure with 200, so that a JSON
            // client has to read the body to notice it.
            finish(soap ? 500 : 200,
                   soap ? SoapEndpoint::fault(injection->description).body
                        : JsonEndpoint::failure(injection->description).body,
                   contentType);
            return;
        } else if (injection->action == "malformed") {
            // Status 200 makes the body the only sign that something is wrong.
            finish(200,
                   soap ? SoapEndpoint::malformed(operation).body : JsonEndpoint::malformed().body,
                   contentType);
            return;
        } else if (injection->action == "status") {
            if (!injection->retryAfter.empty())
                response.set_header("Retry-After", injection->retryAfter);
            // The reply is HTML whatever the request was, so a client that parses before looking
            // at the status meets neither SOAP nor JSON.
            finish(injection->status, "<html><body>Service Unavailable</body></html>", "text/html");
            return;
        }
    }

    if (soap) {
        auto reply = soap_->handle(account, clientId, soapAction, request.body);
        finish(reply.status, reply.body, contentType);
    } else {
        std::string rawQuery;
        std::string target = TolerantServer::receivedTarget(request);
        size_t question = target.find('?');
        // The endpoint gets the query text next to the parsed parameters: for a target
        // "/a?mode=x&n=1" this is "mode=x&n=1". It stays empty when there is no question mark.
        if (question != std::string::npos) rawQuery = target.substr(question + 1);
        auto reply =
            json_->handle(clientId, request.method, request.params, request.body, rawQuery);
        finish(reply.status, reply.body, contentType);
    }
}

void TestService::handlePage(const httplib::Request& request, httplib::Response& response) {
    // The part of the path the route captured: "/pages/update/info.html" gives "update/info.html".
    std::string name = request.matches.size() > 1 ? request.matches[1].str() : "";
    int status = 200;
    std::string body;
    if (name.rfind("status/", 0) == 0) {
        // Skips the seven characters of "status/", so "status/404" answers with status 404.
        status = std::atoi(name.c_str() + 7);
        body = "<html><body>Status " + std::to_string(status) + "</body></html>";
    } else {
        // setPage may change the map from another thread, so the content is copied out while the
        // lock is held.
        std::lock_guard<std::mutex> guard(pagesLock_);
        auto it = pages_.find(name);
        // A name that was never set still gets a page with status 200, showing the name.
        body = it != pages_.end() ? it->second : "<html><body>Page " + name + "</body></html>";
    }
    response.status = status;
    response.set_content(body, "text/html; charset=utf-8");
    // get_header_value gives "" for a missing header as well as an empty one, so "hasUserAgent"
    // tells them apart. The client port shows whether requests came over the same connection.
    state_->logRequest({{"time", timestamp()},
                        {"server", "open"},
                        {"method", request.method},
                        {"path", request.path},
                        {"host", request.get_header_value("Host")},
                        {"userAgent", request.get_header_value("User-Agent")},
                        {"hasUserAgent", request.has_header("User-Agent")},
                        {"clientPort", request.remote_port},
                        {"status", status}});
}

nlohmann::json TestService::command(const nlohmann::json& request) {
    // A key that is missing or not a string reads as "", so the branches below need to test only
    // for empty text.
    auto text = [&](const char* key) {
        return request.contains(key) && request[key].is_string() ? request[key].get<std::string>()
                                                                 : std::string();
    };
    std::string name = text("command");
    // Both get to see the command first, and an empty result means it is not theirs. A name one of
    // them answers never reaches the branches below, so a new command here must not reuse it.
    if (auto reply = accounts_->command(request)) return *reply;
    if (auto reply = DeviceCommands::command(*state_, request)) return *reply;
    if (name == "issueClient") {
        std::string clientId = text("clientId");
        if (clientId.empty()) return {{"ok", false}, {"error", "clientId is missing"}};
        // Neither the certificate nor its key is kept here; the reply is the caller's one chance
        // to get them.
        auto issued = authority_->issueClientCertificate(clientId);
        return {{"ok", true},
                {"certificate", issued.certificatePEM()},
                {"privateKey", issued.keyPEM()}};
    }
    if (name == "inject") {
        ServiceState::Injection injection;
        injection.operation = text("operation");
        injection.action = text("action");
        injection.description = text("description");
        // Numbers left out take defaults: an injection with only an operation and the action
        // "status" gets status 503, times 1, after 0 and no delay.
        injection.delayMs = request.value("delayMs", 0);
        injection.status = request.value("status", 503);
        injection.retryAfter = text("retryAfter");
        injection.times = request.value("times", 1);
        injection.after = request.value("after", 0);
        state_->inject(injection);
        return {{"ok", true}};
    }
    if (name == "clearInjections") {
        state_->clearInjections();
        return {{"ok", true}};
    }
    if (name == "injections") return {{"ok", true}, {"injections", state_->pendingInjections()}};
    if (name == "requests") return {{"ok", true}, {"requests", state_->requests()}};
    if (name == "setPage") {
        // Binary files (update packages) come as Base64 in "data".
        std::string content = text("content");
        // "data" wins over "content" when both are given. Text that is not Base64 leaves the
        // stored page as it was.
        if (request.contains("data")) {
            auto data = Base64Text::decode(text("data"));
            if (!data) return {{"ok", false}, {"error", "data is not Base64"}};
            content = *data;
        }
        std::lock_guard<std::mutex> guard(pagesLock_);
        pages_[text("name")] = content;
        return {{"ok", true}};
    }
    // From here on the branches work directly on the state's containers, so the lock is held until
    // the reply is built. A std::mutex cannot be locked twice by one thread: nothing below may
    // call a method that takes it again.
    std::lock_guard<std::mutex> guard(state_->lock());
    // Leaving out the value clears the setting, here and in setMessage, so a caller returns to the
    // default by sending the command name alone.
    if (name == "setProcessingTime") {
        if (request.contains("ms"))
            state_->processingTimeMs() = request["ms"].get<long>();
        else
            state_->processingTimeMs().reset();
        return {{"ok", true}};
    }
    if (name == "setMessage") {
        if (request.contains("message"))
            state_->message() = request["message"];
        else
            state_->message().reset();
        return {{"ok", true}};
    }
    if (name == "state") {
        std::string clientId = text("clientId");
        // Off unless asked for, since hashing reads every byte of every file while the lock is
        // held.
        const bool checksums = request.value("checksums", false);
        nlohmann::json devices = nlohmann::json::object();
        for (const auto& [id, device] : state_->devices(clientId)) {
            nlohmann::json files = nlohmann::json::object();
            for (const auto& [path, file] : device.files) {
                files[path] = {{"folder", file.folder},
                               {"size", file.data.size()},
                               {"eTag", file.eTag},
                               {"modifyTime", file.modifyTime}};
                if (checksums && !file.folder) files[path]["md5"] = md5Of(file.data);
            }
            devices[id] = {{"name", device.name},
                           {"type", device.type},
                           {"rules", device.rules},
                           {"files", files}};
        }
        // Only the devices and the metrics are looked up by client id; transactions, callbacks and
        // log reports are given for the service as a whole. The count is asked first because the
        // index operator would add an entry for a client that has none, which is reported as null
        // instead.
        return {{"ok", true},
                {"devices", devices},
                {"transactions", state_->transactions().size()},
                {"callbacks", state_->callbacks()},
                {"logReports", state_->logReports()},
                {"metrics", state_->metrics().count(clientId) ? state_->metrics()[clientId]
                                                              : nlohmann::json()}};
    }
    if (name == "fileTotals") {
        // The client's files (not folders) and their bytes: no reply that lists every file, as
        // "state" writes out, but still a walk over them under the service's lock.
        std::size_t files = 0, bytes = 0;
        for (const auto& [id, device] : state_->devices(text("clientId")))
            for (const auto& [path, file] : device.files)
                if (!file.folder) {
                    ++files;
                    bytes += file.data.size();
                }
        return {{"ok", true}, {"files", files}, {"bytes", bytes}};
    }
    if (name == "file" || name == "putFile") {
        // The lookup serves both commands, so an unknown client or device is reported before the
        // path or the data is looked at.
        ServiceState::Device* device = state_->device(text("clientId"), text("deviceId"));
        if (!device) return {{"ok", false}, {"error", "no such device"}};
        std::string path = text("path");
        if (name == "putFile") {
            auto& file = device->files[path];
            auto data = Base64Text::decode(text("data"));
            if (!data) return {{"ok", false}, {"error", "data is not Base64"}};
            file.data = *data;
            // Every write gets a new eTag, even when the bytes are the same, and the reply hands
            // it to the caller for later comparison.
            file.eTag = state_->newETag();
            // Stored now, as every file the service holds has a modify time.
            file.modifyTime = ServiceDates::now();
            return {{"ok", true}, {"eTag", file.eTag}};
        }
        // Uses find because indexing would create the file just by asking for it. A missing file
        // is a regular answer with "exists" false, whereas a missing device is an error.
        auto it = device->files.find(path);
        if (it == device->files.end()) return {{"ok", true}, {"exists", false}};
        return {{"ok", true},
                {"exists", true},
                {"folder", it->second.folder},
                {"data", Base64Text::encode(it->second.data)},
                {"eTag", it->second.eTag},
                {"modifyTime", it->second.modifyTime}};
    }
    return {{"ok", false}, {"error", "unknown command " + name}};
}
