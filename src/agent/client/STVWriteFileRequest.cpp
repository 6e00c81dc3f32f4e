/*
 * Sends a file's content, path and modify time to the storage service in a single message and
 * reports the eTag from the reply. The content is encoded into the envelope at construction, so
 * the request holds the encoded copy and needs nothing more from the caller's buffer.
 */
#include "agent/client/STVWriteFileRequest.h"

STVWriteFileRequest::STVWriteFileRequest(const std::string& device, const std::string& fromPath,
                                         SOAP::Date modifyTime,
                                         const std::optional<Base64::Bytes>& data,
                                         const std::optional<std::string>& eTag) {
    addReplyField("eTag");
    // Missing data and a missing eTag are both sent as empty text, so absent data looks the same
    // as a zero-length file.
    setMessageString(buildEnvelope(Service::Storage, "writeFile",
                                   {{"deviceId", text(device, "writeFile")},
                                    {"path", text(fromPath, "writeFile")},
                                    {"modifyTime", SOAP::toSoap(modifyTime)},
                                    {"data", data ? Base64::base64Encoding(*data) : ""},
                                    {"eTag", text(eTag.value_or(""), "writeFile")}}));
}

std::optional<platform::UrlRequest> STVWriteFileRequest::URLRequest() {
    return createRequestForAction("writeFile", messageString(), false);
}

void STVWriteFileRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) return;
    reportSuccess(replyField("eTag"));
}
