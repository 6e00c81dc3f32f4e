/*
 * Asks the service for one device's counters with a plain GET, the device id travelling in the
 * query.
 */
#include "agent/client/STVGetDeviceMetaRequest.h"

#include <nlohmann/json.hpp>

#include "agent/client/STVDeviceMetrics.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/client/URLText.h"

STVGetDeviceMetaRequest::STVGetDeviceMetaRequest(const std::string& deviceId)
    : deviceId_(deviceId) {}

std::optional<platform::UrlRequest> STVGetDeviceMetaRequest::URLRequest() {
    // Encoding keeps a character such as & in the id from starting another query parameter.
    return URLRequestWithUrl(STVNetworkTool::tsmsServerURLString() +
                             "/sms/v1/json/external.php?mode=get-device-meta&deviceId=" +
                             URLText::percentEncode(deviceId_));
}

void STVGetDeviceMetaRequest::hasFinishedWithObject(const nlohmann::json& result) {
    // A result that is not an object is still reported as success, with an empty optional.
    reportSuccess(STVDeviceMetrics::createWithObject(result));
}
