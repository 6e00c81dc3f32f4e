/*
 * Asks the storage service to create a folder at a path on a device and reports the service's yes
 * or no.
 */
#include "agent/client/STVCreateFolderRequest.h"

#include "agent/client/NumberParser.h"

STVCreateFolderRequest::STVCreateFolderRequest(const std::string& deviceId,
                                               const std::string& path) {
    addReplyField("success");
    setMessageString(buildEnvelope(
        Service::Storage, "createFolder",
        {{"deviceId", text(deviceId, "createFolder")}, {"path", text(path, "createFolder")}}));
}

std::optional<platform::UrlRequest> STVCreateFolderRequest::URLRequest() {
    return createRequestForAction("createFolder", messageString(), false);
}

void STVCreateFolderRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) return;
    // A "success" field that reads as false still arrives through reportSuccess, so the receiver
    // must check the bool as well.
    reportSuccess(NumberParser::boolValue(replyField("success")));
}
