/*
 * Asks the storage service to delete several stored files and reports its yes or no answer. The
 * message is fixed at construction, so each URLRequest() wraps the same text.
 */
#include "agent/client/STVDeleteFileRequest.h"

#include "agent/client/NumberParser.h"
#include "agent/client/SOAP.h"

STVDeleteFileRequest::STVDeleteFileRequest(const std::string& deviceId,
                                           const std::vector<std::string>& filePathArray) {
    addReplyField("success");
    // The returned texts are dropped: the calls are made for their effect on refusalReason(),
    // which is tested below before the list is built.
    for (const auto& path : filePathArray) text(path, "deleteFile");
    setMessageString(buildEnvelope(
        Service::Storage, "deleteFile",
        {{"deviceId", text(deviceId, "deleteFile")},
         {"filePathList", refusalReason() ? "" : SOAP::toSoapWithTag(filePathArray, "filePath")}}));
}

std::optional<platform::UrlRequest> STVDeleteFileRequest::URLRequest() {
    return createRequestForAction("deleteFile", messageString(), false);
}

void STVDeleteFileRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) return;
    reportSuccess(NumberParser::boolValue(replyField("success")));
}
