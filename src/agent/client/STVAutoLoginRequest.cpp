/*
 * Builds the autoLogin envelope on construction, wraps it in a request on demand, and reports the
 * reply's id once parsing ends, unless an error was processed first.
 */
#include "agent/client/STVAutoLoginRequest.h"

STVAutoLoginRequest::STVAutoLoginRequest(const std::string& location) {
    addReplyField("autoLoginId");
    setMessageString(
        buildEnvelope(Service::Account, "autoLogin", {{"location", text(location, "autoLogin")}}));
}

std::optional<platform::UrlRequest> STVAutoLoginRequest::URLRequest() {
    return createRequestForAction("autoLogin", messageString(), true);
}

void STVAutoLoginRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) return;
    reportSuccess(replyField("autoLoginId"));
}
