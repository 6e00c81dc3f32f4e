#include "agent/client/STVCallbackRequest.h"

#include "agent/client/RandomNumber.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/client/URLText.h"

STVCallbackRequest::STVCallbackRequest(const std::string& query) : query_(query) {}

std::optional<platform::UrlRequest> STVCallbackRequest::URLRequest() {
    // The query comes from a URL that anyone could have made: it may not set the call's own
    // keys or break out of the query.
    std::string query = URLText::sanitizedQuery(query_, {"mode", "random"});
    std::string url =
        STVNetworkTool::tsmsServerURLString() + "/sms/v1/json/external.php?mode=client-callback&";
    if (!query.empty()) url += query + "&";
    url += "random=" + std::to_string(RandomNumber::signed32());
    return URLRequestWithUrl(url);
}

void STVCallbackRequest::hasFinishedWithObject(const nlohmann::json& /*result*/) {
    reportSuccess(nullptr);
}
