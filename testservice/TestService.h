#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>

#include "AccountEndpoint.h"
#include "JsonEndpoint.h"
#include "ServiceState.h"
#include "SoapEndpoint.h"
#include "TestCertificateAuthority.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
class TolerantServer;

// The test service on two loopback ports, both HTTPS with a certificate for all its host
// names. The open port serves what needs no client certificate (web pages); the authenticated
// port serves the account and storage operations and requires a client certificate of the
// service's own authority whose common name is the client id in front of the host name.
class TestService {
  public:
    struct Options {
        std::string stateFolder;
        SoapEndpoint::Hosts hosts{"sms.stovari.test", "tsms.stovari.test", "io.stovari.test"};
        std::string pagesHost = "pages.stovari.test";
        // The product's web site, which the desktop programs check to tell whether they are
        // online; served by the open port.
        std::string webSiteHost = "www.stovari.test";
        int openPort = 0;
        int authenticatedPort = 0;
        std::string accountsFile;  // "" for the default account
    };

    explicit TestService(Options options);
    ~TestService();

    // Binds both ports and serves them on threads of their own; false when that fails.
    bool start();
    void stop();

    // Where it listens and what a client needs to reach it: ports, the CA file, the host map.
    nlohmann::json description() const;

    // One control command (docs/service.md, "The local test service"); answers a JSON object
    // with "ok".
    nlohmann::json command(const nlohmann::json& request);

  private:
    void handleAuthenticated(const httplib::Request& request, httplib::Response& response,
                             bool soap, bool account);
    void handlePage(const httplib::Request& request, httplib::Response& response);

    Options options_;
    std::unique_ptr<TestCertificateAuthority> authority_;
    std::unique_ptr<ServiceState> state_;
    std::unique_ptr<SoapEndpoint> soap_;
    std::unique_ptr<JsonEndpoint> json_;
    std::unique_ptr<AccountEndpoint> accounts_;
    std::unique_ptr<TolerantServer> open_;
    std::unique_ptr<TolerantServer> authenticated_;
    std::thread openThread_;
    std::thread authenticatedThread_;
    int openPort_ = 0;
    int authenticatedPort_ = 0;
    std::map<std::string, std::string> pages_;
    std::mutex pagesLock_;
};
