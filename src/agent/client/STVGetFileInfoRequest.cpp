/*
 * Fetches the description of one stored file, named by device and path. The same field table
 * drives both registration and reading, so the two cannot drift apart.
 */
#include "agent/client/STVGetFileInfoRequest.h"

#include "agent/client/STVFileInfoFields.h"

STVGetFileInfoRequest::STVGetFileInfoRequest(const std::string& deviceId,
                                             const std::string& filePath) {
    for (const char* field : STVFileInfoFields::kNames) addReplyField(field);
    setMessageString(buildEnvelope(Service::Storage, "getFileInfo",
                                   {{"deviceId", text(deviceId, "getFileInfo")},
                                    {"filePath", text(filePath, "getFileInfo")}}));
}

std::optional<platform::UrlRequest> STVGetFileInfoRequest::URLRequest() {
    return createRequestForAction("getFileInfo", messageString(), false);
}

void STVGetFileInfoRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) return;
    // The lambda gives the shared template access to this request's collected fields; the model is
    // built once, at the end of the document.
    reportSuccess(
        STVFileInfoFields::model([this](const char* field) { return replyField(field); }));
}
