/*
 * Fetches the account's profile and passes its plan size on to the shared bandwidth limiter. The
 * constructor registers the reply fields and builds the message; once the reply has been parsed,
 * parserDidEndDocument() turns the collected texts into an STVAccountInfo.
 */
#include "agent/client/STVGetAccountInfoRequest.h"

#include "agent/client/NumberParser.h"
#include "agent/client/SOAP.h"
#include "agent/client/STVBandwidthLimiter.h"
#include "common/STVLogger.h"
#include "connector/STVAccountInfo.h"

STVGetAccountInfoRequest::STVGetAccountInfoRequest(const std::string& accountID)
    : accountID_(accountID) {
    for (const char* field :
         {"lastName", "firstName", "email", "signupDate", "courierDriveProhibited",
          "courierDriveBillingInfoRequired", "planSizeGB"})
        addReplyField(field);
    // The account id is not part of the message; it is kept in accountID_ and joined to the result
    // at the end.
    setMessageString(buildEnvelope(Service::Account, "getAccountInfo", {{"foo", ""}}));
}

std::optional<platform::UrlRequest> STVGetAccountInfoRequest::URLRequest() {
    return createRequestForAction("getAccountInfo", messageString(), true);
}

void STVGetAccountInfoRequest::parserDidEndDocument() {
    // A failed call returns before the limiter is touched, so the plan size set earlier stays in
    // force.
    if (checkForErrorAndProcess()) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, "",
            "getAccountInfo failed. " + responseErrorDetail().value_or("(null)"), false);
        return;
    }
    STVAccountInfo info(replyField("lastName"), replyField("firstName"), replyField("email"),
                        SOAP::dateFromUTCText(replyField("signupDate")),
                        NumberParser::boolValue(replyField("courierDriveProhibited")),
                        NumberParser::boolValue(replyField("courierDriveBillingInfoRequired")),
                        NumberParser::longLongValue(replyField("planSizeGB")), accountID_);
    // Parsed again as a floating-point number, since the info above takes an integer. Setting it
    // before the report means the receiver of the result finds the limiter already updated.
    STVBandwidthLimiter::sharedBandwidthLimiter().setPlanSizeGB(
        NumberParser::doubleValue(replyField("planSizeGB")));
    reportSuccess(info);
}
