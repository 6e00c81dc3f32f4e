/*
 * Fetches a page by its https address and reports the body's bytes unchanged.
 */
#include "agent/client/STVWebRequest.h"

#include "common/STVLogger.h"

STVWebRequest::STVWebRequest(const std::string& url) : url_(url) {
    // The address comes from a reply; a plain-text or local scheme must not be fetched.
    if (url.rfind("https://", 0) != 0) {
        std::string reason = "A web page is fetched only over https";
        STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, "", reason, false);
        refuse(reason);
    }
}

std::optional<platform::UrlRequest> STVWebRequest::URLRequest() {
    platform::UrlRequest request;
    request.url = url_;
    request.timeout = std::chrono::seconds(60);
    return bounded(std::move(request));
}

void STVWebRequest::parse() {
    long status = responseStatusCode();
    // Both ends of the range count as success: 200 and 299 pass, while 304 becomes a failure that
    // names the status.
    if (status < 200 || status > 299) {
        reportFailure("The page answered with HTTP status " + std::to_string(status));
        return;
    }
    reportSuccess(responseData());
}
