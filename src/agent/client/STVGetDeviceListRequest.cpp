/*
 * Lists the account's devices. The stored message holds a placeholder that URLRequest() replaces
 * with a random number at each send. While the reply is parsed, the fields of one device collect
 * in the base class until its deviceInfo element ends; didEndElement() then turns them into an
 * entry of devices_, which is reported at the end of the document.
 */
#include "agent/client/STVGetDeviceListRequest.h"

#include "agent/client/NumberParser.h"
#include "agent/client/RandomNumber.h"
#include "agent/client/SOAP.h"
#include "common/STVLogger.h"

namespace {

const char kSeedPlaceholder[] = "%SEED%";
const char* const kFields[] = {"deviceId",         "deviceName",      "deviceType",
                               "deviceLastUpdate", "deviceSizeBytes", "deviceFileCount"};

}  // namespace

STVGetDeviceListRequest::STVGetDeviceListRequest() {
    for (const char* field : kFields) addReplyField(field);
    setMessageString(buildEnvelope(Service::Account, "getDeviceList", {{"foo", ""}},
                                   std::string("<seed>") + kSeedPlaceholder + "</seed>"));
}

std::optional<platform::UrlRequest> STVGetDeviceListRequest::URLRequest() {
    // A copy is edited, so the stored message keeps its placeholder for the next send.
    std::string message = messageString();
    size_t at = message.find(kSeedPlaceholder);
    if (at != std::string::npos)
        message.replace(at, sizeof kSeedPlaceholder - 1, std::to_string(RandomNumber::signed32()));
    return createRequestForAction("getDeviceList", message, true);
}

void STVGetDeviceListRequest::didEndElement(const std::string& name) {
    // Other elements must still reach the base class, or the field texts would not be handled
    // there.
    if (name != "deviceInfo") {
        STVSOAPRequest::didEndElement(name);
        return;
    }
    // The size goes before the count, as the constructor expects.
    devices_.emplace_back(replyField("deviceId"), replyField("deviceName"),
                          replyField("deviceType"),
                          SOAP::dateFromUTCText(replyField("deviceLastUpdate")),
                          NumberParser::unsignedLongValue(replyField("deviceSizeBytes")),
                          NumberParser::unsignedLongValue(replyField("deviceFileCount")));
    // Without this, a device that lacks an element, such as its name, would take over the previous
    // device's value.
    for (const char* field : kFields) clearReplyField(field);
}

void STVGetDeviceListRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, "",
            "getDeviceList failed. " + responseErrorDetail().value_or("(null)"), false);
        return;
    }
    reportSuccess(devices_);
}
