/*
 * Asks the storage service to move a file and turns its answer into a bool. The constructor
 * registers the reply field and builds the message, URLRequest wraps that message, and
 * parserDidEndDocument reports the result.
 */
#include "agent/client/STVMoveFileRequest.h"

#include "agent/client/NumberParser.h"

STVMoveFileRequest::STVMoveFileRequest(const std::string& deviceId, const std::string& oldPath,
                                       const std::string& newPath) {
    addReplyField("success");
    setMessageString(buildEnvelope(Service::Storage, "moveFile",
                                   {{"deviceId", text(deviceId, "moveFile")},
                                    {"path", text(oldPath, "moveFile")},
                                    {"newPath", text(newPath, "moveFile")}}));
}

std::optional<platform::UrlRequest> STVMoveFileRequest::URLRequest() {
    return createRequestForAction("moveFile", messageString(), false);
}

void STVMoveFileRequest::parserDidEndDocument() {
    // True means the error path has dealt with the reply, so no success may follow.
    if (checkForErrorAndProcess()) return;
    reportSuccess(NumberParser::boolValue(replyField("success")));
}
