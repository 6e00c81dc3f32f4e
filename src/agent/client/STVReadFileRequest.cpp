/*
 * Fetches a file's bytes and eTag from the storage service. The constructor fixes the message,
 * with offset and length as decimal text, and keeps the length because the limit on the reply's
 * size is worked out from it; parserDidEndDocument decodes the Base64 data into the model.
 */
#include "agent/client/STVReadFileRequest.h"

#include "agent/client/Base64.h"
#include "agent/client/STVFileModel.h"

STVReadFileRequest::STVReadFileRequest(const std::string& deviceId, const std::string& path,
                                       std::int64_t offset, std::int64_t length)
    : length_(length) {
    addReplyField("data");
    addReplyField("eTag");
    setMessageString(buildEnvelope(Service::Storage, "readFile",
                                   {{"deviceId", text(deviceId, "readFile")},
                                    {"path", text(path, "readFile")},
                                    {"offset", std::to_string(offset)},
                                    {"length", std::to_string(length)}}));
}

std::optional<platform::UrlRequest> STVReadFileRequest::URLRequest() {
    return createRequestForAction("readFile", messageString(), false);
}

void STVReadFileRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) return;
    const auto& data = replyField("data");
    // A reply without data still reports success, with nullopt in place of the bytes.
    reportSuccess(STVFileModel(data ? Base64::dataWithBase64EncodedString(*data) : std::nullopt,
                               replyField("eTag")));
}
