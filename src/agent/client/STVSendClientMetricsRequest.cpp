/*
 * Posts the serialized client metrics to the account service and turns the JSON result into a
 * response that holds device statuses and a message. The two hooks at the end take the result and
 * the error text.
 */
#include "agent/client/STVSendClientMetricsRequest.h"

#include <nlohmann/json.hpp>

#include "agent/client/JSON.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/client/STVSendClientMetricsResponse.h"
#include "common/STVLogger.h"

STVSendClientMetricsRequest::STVSendClientMetricsRequest(const STVClientMetrics& clientMetrics) {
    setRequestBody(clientMetrics.serializeToJSON());
}

std::optional<platform::UrlRequest> STVSendClientMetricsRequest::URLRequest() {
    return URLRequestWithUrl(STVNetworkTool::tsmsServerURLString() + "/sms/v1/json/external.php");
}

void STVSendClientMetricsRequest::hasFinishedWithObject(const nlohmann::json& result) {
    STVSendClientMetricsResponse response;
    // A result of another type still counts as success, with no devices and no message set.
    if (result.is_object()) {
        std::vector<STVDeviceStatus> statuses;
        auto list = result.find(STVSendClientMetricsResponse::kDeviceStatusListKey);
        // Entries that are not objects are skipped, so one odd element does not lose the rest of
        // the list.
        if (list != result.end() && list->is_array())
            for (const auto& element : *list)
                if (element.is_object()) statuses.emplace_back(element);
        response.setDeviceStatusArray(statuses);
        auto message = result.find(STVSendClientMetricsResponse::kMessageKey);
        // Without a message key an empty Value is handed on.
        response.setMessage(STVServerMessage::messageWithDictionary(
            message != result.end() ? JSON::valueFromJSON(*message) : platform::Value()));
    }
    reportSuccess(response);
}

void STVSendClientMetricsRequest::logError(const std::optional<std::string>& description) {
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelError, "",
        "An error occurred while requesting device status list from server. " +
            description.value_or("(null)"),
        false);
}
