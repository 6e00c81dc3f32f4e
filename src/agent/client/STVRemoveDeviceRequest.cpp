/*
 * Sends the account service's removeDevice call for one device id and reports the reply's
 * "success" text as a bool.
 */
#include "agent/client/STVRemoveDeviceRequest.h"

#include "agent/client/NumberParser.h"
#include "common/STVLogger.h"

STVRemoveDeviceRequest::STVRemoveDeviceRequest(const std::string& deviceId) : deviceId_(deviceId) {
    // Registered before parsing, because didEndElement drops the text of elements whose names are
    // not in the field map.
    addReplyField("success");
    setMessageString(buildEnvelope(Service::Account, "removeDevice",
                                   {{"deviceId", text(deviceId, "removeDevice")}}));
}

std::optional<platform::UrlRequest> STVRemoveDeviceRequest::URLRequest() {
    return createRequestForAction("removeDevice", messageString(), true);
}

void STVRemoveDeviceRequest::parserDidEndDocument() {
    // A true result means the delegate has already heard of the failure, so only the log line is
    // left to add.
    if (checkForErrorAndProcess()) {
        STVLogger::defaultLogger().logWithLevel(STVLogLevelError, deviceId_,
                                                "removeDevice failed for deviceUuid " + deviceId_ +
                                                    ". " + responseErrorDetail().value_or("(null)"),
                                                false);
        return;
    }
    reportSuccess(NumberParser::boolValue(replyField("success")));
}
