/*
 * Builds one message that carries a device's folder rules to the account service, and turns the
 * reply into a bool. The constructor prepares the whole envelope, so URLRequest just wraps the
 * stored message, and the end of the parsed reply leads either to the logged failure or to the
 * result.
 */
#include "agent/client/STVSetDeviceBackupRulesRequest.h"

#include "agent/client/NumberParser.h"
#include "agent/client/SOAP.h"
#include "common/STVLogger.h"
#include "platform/XML.h"

STVSetDeviceBackupRulesRequest::STVSetDeviceBackupRulesRequest(const std::string& deviceId,
                                                               const Rules& watchFolders)
    : deviceId_(deviceId) {
    addReplyField("success");
    // The rules write their own XML; it is checked like every other text of the envelope.
    std::string rules = SOAP::toSoapWithTag(watchFolders, "ns1:fscrList");
    // The return value is dropped on purpose: the rules are already markup and enter the envelope
    // as written, so text() is called just for what it does with invalid text.
    if (!XML::isValidXMLText(rules)) text(rules, "setDeviceBackupRules");
    setMessageString(
        buildEnvelope(Service::Account, "setDeviceBackupRules",
                      {{"deviceId", text(deviceId, "setDeviceBackupRules")}, {"fscrList", rules}}));
}

std::optional<platform::UrlRequest> STVSetDeviceBackupRulesRequest::URLRequest() {
    return createRequestForAction("setDeviceBackupRules", messageString(), true);
}

void STVSetDeviceBackupRulesRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) {
        STVLogger::defaultLogger().logWithLevel(STVLogLevelError, deviceId_,
                                                "setDeviceBackupRules failed for deviceUuid " +
                                                    deviceId_ + ". " +
                                                    responseErrorDetail().value_or("(null)"),
                                                false);
        return;
    }
    reportSuccess(NumberParser::boolValue(replyField("success")));
}
