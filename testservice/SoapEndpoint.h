#pragma once

#include <string>

#include "ServiceState.h"

class AccountEndpoint;

// The account and storage operations over SOAP. Every envelope is checked as the service reads
// it (namespaces, action header, operation and parameter element names in their order);
// anything else is answered with a fault naming what was wrong.
class SoapEndpoint {
  public:
    struct Hosts {
        std::string sms;
        std::string tsms;
        std::string io;
    };
    struct Reply {
        int status = 200;
        std::string body;
    };

    SoapEndpoint(ServiceState& state, Hosts hosts) : state_(state), hosts_(std::move(hosts)) {}

    // The operation an envelope asks for, "" when it names none.
    static std::string operationOf(const std::string& body);

    Reply handle(bool account, const std::string& clientId, const std::string& soapAction,
                 const std::string& body);

    static Reply fault(const std::string& description, int status = 500);
    static Reply malformed(const std::string& operation);

    // Where the account operations of the login are answered.
    void setAccounts(AccountEndpoint* accounts) { accounts_ = accounts; }

  private:
    ServiceState& state_;
    Hosts hosts_;
    AccountEndpoint* accounts_ = nullptr;
};
