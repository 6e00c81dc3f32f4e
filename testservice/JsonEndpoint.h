#pragma once

#include <map>
#include <string>

#include "ServiceState.h"

// The account service's JSON calls: device metadata, client callbacks and the metrics report.
class JsonEndpoint {
  public:
    struct Reply {
        int status = 200;
        std::string body;
    };

    explicit JsonEndpoint(ServiceState& state) : state_(state) {}

    // The call a request makes: its "mode", from the query or from a posted body.
    static std::string modeOf(const std::multimap<std::string, std::string>& query,
                              const std::string& body);

    Reply handle(const std::string& clientId, const std::string& method,
                 const std::multimap<std::string, std::string>& query, const std::string& body,
                 const std::string& rawQuery);

    static Reply failure(const std::string& description);
    static Reply malformed();

  private:
    ServiceState& state_;
};
