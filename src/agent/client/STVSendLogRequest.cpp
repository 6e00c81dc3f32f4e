#include "agent/client/STVSendLogRequest.h"

#include "platform/XML.h"

STVSendLogRequest::STVSendLogRequest(const std::string& deviceId, const std::string& type,
                                     const std::string& message, SOAP::Date date,
                                     const std::string& clientVersion) {
    addReplyField("success");
    // A log line may quote a file name the envelope cannot carry; the report goes out with
    // such characters replaced rather than not at all.
    auto clean = [](const std::string& value) {
        return XML::stringByReplacingInvalidCharacters(value);
    };
    setMessageString(buildEnvelope(Service::Account, "sendLog",
                                   {{"deviceId", text(clean(deviceId), "sendLog")},
                                    {"type", text(clean(type), "sendLog")},
                                    {"message", text(clean(message), "sendLog")},
                                    {"logDate", SOAP::toSoap(date)},
                                    {"clientVersion", text(clean(clientVersion), "sendLog")}}));
}

std::optional<platform::UrlRequest> STVSendLogRequest::URLRequest() {
    return createRequestForAction("", messageString(), true);
}

void STVSendLogRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) return;
    reportSuccess(replyField("success"));
}
