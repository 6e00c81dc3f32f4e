/*
 * Lists the files of one stored folder. Fields collect in the base class and become one entry of
 * files_ whenever a fileInfo element ends, and the whole list is reported when the document does.
 */
#include "agent/client/STVGetFileListRequest.h"

#include "agent/client/STVFileInfoFields.h"

STVGetFileListRequest::STVGetFileListRequest(const std::string& deviceId,
                                             const std::string& folderPath) {
    for (const char* field : STVFileInfoFields::kNames) addReplyField(field);
    setMessageString(buildEnvelope(Service::Storage, "getFileList",
                                   {{"deviceId", text(deviceId, "getFileList")},
                                    {"folderPath", text(folderPath, "getFileList")}}));
}

std::optional<platform::UrlRequest> STVGetFileListRequest::URLRequest() {
    return createRequestForAction("getFileList", messageString(), false);
}

void STVGetFileListRequest::didEndElement(const std::string& name) {
    // Everything but the end of a file entry is left to the base class, which handles the single
    // fields.
    if (name != "fileInfo") {
        STVSOAPRequest::didEndElement(name);
        return;
    }
    files_.push_back(
        STVFileInfoFields::model([this](const char* field) { return replyField(field); }));
    // Each file's fields are its own: nothing carries over to the next one.
    for (const char* field : STVFileInfoFields::kNames) clearReplyField(field);
}

void STVGetFileListRequest::parserDidEndDocument() {
    // Entries gathered before an error is found are not reported. Without an error, a reply with
    // no entries gives an empty list as a success.
    if (checkForErrorAndProcess()) return;
    reportSuccess(files_);
}
