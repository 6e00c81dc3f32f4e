/*
 * Asks the storage service to give a stored file a new size and reports the eTag from the reply.
 * The message is complete after construction, and parsing the reply ends in either the error path
 * or the result.
 */
#include "agent/client/STVSetFileSizeRequest.h"

STVSetFileSizeRequest::STVSetFileSizeRequest(const std::string& device, const std::string& path,
                                             std::int64_t newSize, const std::string& checkTag) {
    addReplyField("eTag");
    // The size goes out as plain decimal text: 1048576 becomes "1048576".
    setMessageString(buildEnvelope(Service::Storage, "setFileSize",
                                   {{"deviceId", text(device, "setFileSize")},
                                    {"path", text(path, "setFileSize")},
                                    {"size", std::to_string(newSize)},
                                    {"eTag", text(checkTag, "setFileSize")}}));
}

std::optional<platform::UrlRequest> STVSetFileSizeRequest::URLRequest() {
    return createRequestForAction("setFileSize", messageString(), false);
}

void STVSetFileSizeRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) return;
    reportSuccess(replyField("eTag"));
}
