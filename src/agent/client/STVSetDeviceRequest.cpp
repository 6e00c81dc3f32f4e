/*
 * Builds the message that registers or renames a device and hands back the device id found in the
 * reply. The envelope is fixed at construction and wrapped by URLRequest; once the reply has been
 * parsed, a failure is logged under the device name, and otherwise the id text is reported.
 */
#include "agent/client/STVSetDeviceRequest.h"

#include "common/STVLogger.h"

STVSetDeviceRequest::STVSetDeviceRequest(const std::string& deviceID, const std::string& deviceName,
                                         bool create, const std::string& deviceType)
    : deviceName_(deviceName) {
    addReplyField("deviceId");
    // The flag travels as a word, so create = true is written as "true".
    setMessageString(buildEnvelope(Service::Account, "setDevice",
                                   {{"deviceId", text(deviceID, "setDevice")},
                                    {"deviceName", text(deviceName, "setDevice")},
                                    {"create", create ? "true" : "false"},
                                    {"deviceType", text(deviceType, "setDevice")}}));
}

std::optional<platform::UrlRequest> STVSetDeviceRequest::URLRequest() {
    return createRequestForAction("setDevice", messageString(), true);
}

void STVSetDeviceRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) {
        STVLogger::defaultLogger().logWithLevel(STVLogLevelError, "",
                                                "setDevice failed for device name " + deviceName_ +
                                                    ". " + responseErrorDetail().value_or("(null)"),
                                                false);
        // Leaving here keeps a failed reply from also being reported as a success.
        return;
    }
    reportSuccess(replyField("deviceId"));
}
