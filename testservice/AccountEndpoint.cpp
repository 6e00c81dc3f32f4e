/*
 * Logs clients of the test service in and answers for their accounts afterwards. The certificate
 * call checks e-mail and password, issues a PKCS#12 container and records which account the client
 * id belongs to; the SOAP calls look that record up, so a client has to log in before they can
 * answer it. Accounts, the client record and the login counter are guarded by lock_, devices by
 * the lock of the shared state, and the two are taken one after the other, not nested. Revocations
 * sit outside the object, where the static handshake callback can read them.
 */
#include "AccountEndpoint.h"

#include <httplib.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "Base64Text.h"

namespace {

std::mutex revokedLock;
std::set<std::string> revokedClients;

std::string newClientId() {
    unsigned char random[6];
    RAND_bytes(random, sizeof random);
    static const char digits[] = "0123456789abcdef";
    std::string id = "c";
    for (unsigned char byte : random) {
        id += digits[byte >> 4];
        id += digits[byte & 15];
    }
    return id;
}

// Returns the container's raw DER bytes, or an empty string when OpenSSL could not build or encode
// it. The zeros let OpenSSL choose its default algorithms and iteration counts.
std::string pkcs12Of(const TestCertificateAuthority::Issued& issued,
                     const std::string& passphrase) {
    PKCS12* container = PKCS12_create(passphrase.c_str(), "Stovari client", issued.key.get(),
                                      issued.certificate.get(), nullptr, 0, 0, 0, 0, 0);
    // With der null, i2d_PKCS12 allocates the buffer itself, so it has to be released with
    // OPENSSL_free once copied.
    unsigned char* der = nullptr;
    int length = container ? i2d_PKCS12(container, &der) : 0;
    std::string out;
    if (length > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    PKCS12_free(container);
    return out;
}

// Reads a member as text whatever scalar type the account used: 250 and "250" both give "250",
// true gives "true". A missing member, null, array or object gives the fallback.
std::string text(const nlohmann::json& object, const char* key, const std::string& fallback = "") {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    if (it->is_number()) return it->dump();
    return fallback;
}

}  // namespace

// Starts with the default account, so that a login works without any configuration. A list read by
// loadAccounts drops it, while an account added by command stands beside it unless it has the same
// e-mail.
AccountEndpoint::AccountEndpoint(ServiceState& state, const TestCertificateAuthority& authority)
    : state_(state), authority_(authority) {
    addAccount({{"email", kDefaultEmail},
                {"password", kDefaultPassword},
                {"accountId", "account-1"},
                {"firstName", "Stovari"},
                {"lastName", "User"},
                {"signupDate", "2012-03-05T13:07:09"},
                {"planSizeGB", "250"}});
}

// Refuses entries without e-mail or accountId: an empty accountId is how handleCertificateCall
// recognises a failed login. Since e-mails stay unique, a login matches one entry at most.
bool AccountEndpoint::addAccount(const nlohmann::json& account) {
    if (!account.is_object() || text(account, "email").empty() ||
        text(account, "accountId").empty())
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    // A later entry for the same e-mail replaces the earlier one.
    std::erase_if(accounts_, [&](const nlohmann::json& existing) {
        return text(existing, "email") == text(account, "email");
    });
    accounts_.push_back(account);
    return true;
}

// The old accounts go only after the file has parsed as an array, so an unreadable file leaves
// them in place. The first invalid entry ends the loading, with those before it already added.
bool AccountEndpoint::loadAccounts(const std::string& path) {
    std::ifstream in(path);
    nlohmann::json list = nlohmann::json::parse(in, nullptr, false);
    if (!list.is_array()) return false;
    {
        // The guard ends before the loop because addAccount takes the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(lock_);
        accounts_.clear();
    }
    for (const auto& account : list)
        if (!addAccount(account)) return false;
    return true;
}

void AccountEndpoint::handleCertificateCall(const httplib::Request& request,
                                            httplib::Response& response) {
    auto parameter = [&](const char* key) -> std::optional<std::string> {
        if (!request.has_param(key)) return std::nullopt;
        return request.get_param_value(key);
    };
    // What the service received, with the two secrets never written down.
    std::string query;
    for (const auto& [key, value] : request.params) {
        if (!query.empty()) query += '&';
        bool secret = key == "userPass" || key == "certPass";
        query += key + "=" + (secret ? std::string("(redacted)") : value);
    }
    // Every outcome passes through here, so each call is logged once. Refusals also carry status
    // 200; callers tell them by "success".
    auto answer = [&](const nlohmann::json& body) {
        response.status = 200;
        response.set_content(body.dump(), "application/json");
        state_.logRequest({{"server", "open"},
                           {"method", request.method},
                           {"path", request.path},
                           {"query", query},
                           {"host", request.get_header_value("Host")},
                           {"userAgent", request.get_header_value("User-Agent")},
                           {"operation", "cert"},
                           // A malformed answer is no object and has no "success".
                           {"success", body.is_object() && body.value("success", false)},
                           {"status", 200}});
    };
    // A delay only postpones the call, which then goes on as usual; the other two actions handled
    // here answer at once, before the parameters are checked.
    if (auto injection = state_.takeInjection("cert")) {
        if (injection->action == "delay")
            std::this_thread::sleep_for(std::chrono::milliseconds(injection->delayMs));
        if (injection->action == "malformed") return answer(nlohmann::json::array({1, 2}));
        if (injection->action == "fault")
            return answer({{"success", false}, {"error", injection->description}});
    }

    auto email = parameter("userEmail");
    auto password = parameter("userPass");
    auto clientName = parameter("clientName");
    auto passphrase = parameter("certPass");
    if (parameter("mode") != "cert" || !email || !password || !clientName || !passphrase)
        return answer({{"success", false}, {"error", "Missing parameters"}});
    std::string accountId;
    // Both are copied out under the lock, so that issuing the certificate below runs without
    // holding it.
    nlohmann::json driveFiles;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& account : accounts_)
            if (text(account, "email") == *email && text(account, "password") == *password) {
                accountId = text(account, "accountId");
                driveFiles = account.value("drive", nlohmann::json());
            }
    }
    if (accountId.empty()) return answer({{"success", false}, {"error", kRefusal}});

    std::string clientId = parameter("clientId").value_or("");
    if (clientId.empty()) clientId = newClientId();
    std::string container = pkcs12Of(authority_.issueClientCertificate(clientId), *passphrase);
    {
        std::lock_guard<std::mutex> guard(lock_);
        accountOfClient_[clientId] = accountId;
    }
    {
        // The owner is set first because giveDrive builds the drive's id from it.
        std::lock_guard<std::mutex> guard(state_.lock());
        state_.setAccountOfClient(clientId, accountId);
        if (driveFiles.is_object()) giveDrive(clientId, driveFiles);
    }
    answer({{"success", true},
            {"result",
             {{"pkcs12", Base64Text::encode(container)},
              {"clientId", clientId},
              {"accountId", accountId}}}});
}

void AccountEndpoint::giveDrive(const std::string& clientId, const nlohmann::json& files) {
    // One online store per account, whichever of its clients logs in, and however often.
    const std::string id = "drive-" + state_.ownerOf(clientId);
    auto& devices = state_.devices(clientId);
    // Leaves an existing drive alone, so files changed since the first login survive the next one.
    // The test has to precede devices[id], which would create the entry.
    if (devices.count(id)) return;
    auto& device = devices[id];
    device.id = id;
    device.name = "(s:) drive";
    device.type = "ONLINE";
    device.lastUpdate = "2020-01-01T00:00:00";
    for (const auto& [path, content] : files.items()) {
        if (!content.is_string()) continue;
        auto& file = device.files[path];
        file.data = content.get<std::string>();
        file.eTag = state_.newETag();
        file.modifyTime = device.lastUpdate;
    }
}

std::optional<AccountEndpoint::SoapAnswer> AccountEndpoint::handleSoap(
    const std::string& operation, const std::string& clientId,
    const std::map<std::string, std::string>& parameters) {
    if (operation != "getAccountInfo" && operation != "autoLogin") return std::nullopt;
    std::lock_guard<std::mutex> guard(lock_);
    auto owner = accountOfClient_.find(clientId);
    // A client id gets its account only through the certificate call, so one that never logged in
    // ends here as a fault.
    if (owner == accountOfClient_.end()) return SoapAnswer{true, "ClientNotFound", {}};
    if (operation == "autoLogin") {
        auto location = parameters.find("location");
        std::string where = location == parameters.end() ? "" : location->second;
        // The counter is raised before use, so the first id for location "home" is "auto-1-home";
        // a missing location leaves the end empty.
        return SoapAnswer{
            false, "", {{"autoLoginId", "auto-" + std::to_string(++autoLogins_) + "-" + where}}};
    }
    for (const auto& account : accounts_) {
        if (text(account, "accountId") != owner->second) continue;
        return SoapAnswer{
            false,
            "",
            {{"lastName", text(account, "lastName")},
             {"firstName", text(account, "firstName")},
             {"email", text(account, "email")},
             {"signupDate", text(account, "signupDate")},
             {"courierDriveProhibited", text(account, "courierDriveProhibited", "false")},
             {"courierDriveBillingInfoRequired",
              text(account, "courierDriveBillingInfoRequired", "false")},
             {"planSizeGB", text(account, "planSizeGB", "0")}}};
    }
    // Reached when the client's account has left the list since its login, for example by an
    // addAccount with the same e-mail and another accountId.
    return SoapAnswer{true, "AccountNotFound", {}};
}

std::optional<nlohmann::json> AccountEndpoint::command(const nlohmann::json& request) {
    std::string name = text(request, "command");
    if (name == "addAccount") {
        if (!addAccount(request.value("account", nlohmann::json())))
            return nlohmann::json{{"ok", false}, {"error", "an account needs email and accountId"}};
        return nlohmann::json{{"ok", true}};
    }
    if (name == "revokeClient") {
        std::string clientId = text(request, "clientId");
        if (clientId.empty())
            return nlohmann::json{{"ok", false}, {"error", "clientId is missing"}};
        std::lock_guard<std::mutex> guard(revokedLock);
        revokedClients.insert(clientId);
        return nlohmann::json{{"ok", true}};
    }
    if (name == "clients") {
        std::lock_guard<std::mutex> guard(lock_);
        return nlohmann::json{{"ok", true}, {"clients", accountOfClient_}};
    }
    return std::nullopt;
}

bool AccountEndpoint::isRevoked(const std::string& clientId) {
    std::lock_guard<std::mutex> guard(revokedLock);
    return revokedClients.count(clientId) > 0;
}

// OpenSSL calls this for the certificates of the chain; depth 0 is the client's own, and its
// common name is compared with the revoked ids. At other depths, or where OpenSSL has already
// objected, its verdict is passed on unchanged, so this check can refuse a certificate but not
// rescue one.
int AccountEndpoint::verifyClientCertificate(int preverified, X509_STORE_CTX* context) {
    if (!preverified || X509_STORE_CTX_get_error_depth(context) != 0) return preverified;
    if (!isRevoked(TestCertificateAuthority::commonName(X509_STORE_CTX_get_current_cert(context))))
        return 1;
    X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REVOKED);
    return 0;
}
