/*
 * Prepares plain HTTP requests and sorts their JSON replies into success and failure. A derived
 * class supplies the URL and perhaps a body, then receives the reply's result through
 * hasFinishedWithObject(), which must report the outcome itself. Failures are reported here.
 */
#include "agent/client/STVJSONRequest.h"

#include <nlohmann/json.hpp>

#include "agent/client/JSON.h"
#include "agent/client/NumberParser.h"
#include "agent/client/STVNetworkTool.h"

platform::UrlRequest STVJSONRequest::URLRequestWithUrl(const std::string& url) const {
    platform::UrlRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(60);
    request.headers = {{"User-Agent", STVNetworkTool::userAgentHeaderValue()}};
    // The test is whether a body was set, not whether it has content, so an empty one still makes
    // a POST.
    if (requestBody_) {
        request.method = "POST";
        request.body = *requestBody_;
    }
    return bounded(std::move(request));
}

namespace {

// Accepts several forms of the flag: true, 1 and 0.5 all count as true, while null, an array or an
// object counts as false.
bool readsAsTrue(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0;
    if (value.is_string()) return NumberParser::boolValue(value.get<std::string>());
    return false;
}

}  // namespace

void STVJSONRequest::parse() {
    nlohmann::json reply = JSON::parseReply(responseData());
    if (reply.is_discarded() || !reply.is_object()) {
        reportUnreadableReply(std::nullopt);
        return;
    }
    auto success = reply.find("success");
    // Static, so the reference below can refer to it when the reply has no result.
    static const nlohmann::json null;
    auto found = reply.find("result");
    const nlohmann::json& result = found == reply.end() ? null : *found;
    // A missing "success" is treated like a false one.
    if (success != reply.end() && readsAsTrue(*success)) {
        hasFinishedWithObject(result);
        return;
    }
    std::optional<std::string> description;
    if (result.is_string()) description = result.get<std::string>();
    logError(description);
    reportFailure(description);
}
