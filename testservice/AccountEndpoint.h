#pragma once

#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ServiceState.h"
#include "TestCertificateAuthority.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// The accounts of the test service and what belongs to logging in: the certificate call (a
// PKCS#12 container for the e-mail and password of an account), the account's profile
// (getAccountInfo), automatic-login ids (autoLogin), and revoked client certificates, which the
// authenticated port refuses in the handshake.
//
// Accounts come from a JSON file (--accounts FILE: an array of objects with "email",
// "password", "accountId" and optionally "firstName", "lastName", "signupDate", "planSizeGB",
// "courierDriveProhibited", "courierDriveBillingInfoRequired") or the addAccount command;
// without either there is one account, kDefaultEmail with kDefaultPassword.
class AccountEndpoint {
  public:
    static constexpr const char* kDefaultEmail = "user@stovari.test";
    static constexpr const char* kDefaultPassword = "stovari-password";
    static constexpr const char* kRefusal = "Wrong e-mail or password";

    struct SoapAnswer {
        bool fault = false;
        std::string description;
        std::vector<std::pair<std::string, std::string>> fields;  // name, text (unescaped)
    };

    AccountEndpoint(ServiceState& state, const TestCertificateAuthority& authority);

    // False when the file cannot be read as a list of accounts.
    bool loadAccounts(const std::string& path);

    // GET /sms/v1/json/user.php?mode=cert&userEmail&userPass&clientName[&clientId]&certPass
    void handleCertificateCall(const httplib::Request& request, httplib::Response& response);
    // getAccountInfo and autoLogin for the client of the certificate; nothing for others.
    std::optional<SoapAnswer> handleSoap(const std::string& operation, const std::string& clientId,
                                         const std::map<std::string, std::string>& parameters);
    // addAccount, revokeClient and accounts; nothing for other commands.
    std::optional<nlohmann::json> command(const nlohmann::json& request);

    static bool isRevoked(const std::string& clientId);
    // The authenticated port's check of a client certificate: revoked ones are refused.
    static int verifyClientCertificate(int preverified, X509_STORE_CTX* context);

  private:
    bool addAccount(const nlohmann::json& account);
    // The account's "drive" (path -> text) as its online store: the device "(s:) drive" of
    // type "ONLINE", id "drive-<account id>", made at the account's first login and kept for
    // every later one, as the service keeps one online drive for every account. Called under
    // the state's lock.
    void giveDrive(const std::string& clientId, const nlohmann::json& files);

    ServiceState& state_;
    const TestCertificateAuthority& authority_;
    std::mutex lock_;
    std::vector<nlohmann::json> accounts_;
    std::map<std::string, std::string> accountOfClient_;
    std::uint64_t autoLogins_ = 0;
};
