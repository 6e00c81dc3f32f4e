/*
 * Asks the storage service for a file's signature, which arrives as Base64 and is handed on in the
 * model with the eTag. Size and modification time are optional, and the size is also kept to bound
 * the length of the reply.
 */
#include "agent/client/STVReadRsyncHashRequest.h"

#include "agent/client/Base64.h"
#include "agent/client/STVRsyncInfoModel.h"

STVReadRsyncHashRequest::STVReadRsyncHashRequest(const std::string& deviceId,
                                                 const std::string& path,
                                                 std::optional<std::int64_t> fileSize,
                                                 std::optional<SOAP::Date> fileModifyTime)
    : fileSize_(fileSize) {
    addReplyField("signature");
    addReplyField("eTag");
    // An unknown size or time is sent as an empty field, not left out; a size of 0 counts as known
    // and goes as "0".
    setMessageString(
        buildEnvelope(Service::Storage, "readRsyncHash",
                      {{"deviceId", text(deviceId, "readRsyncHash")},
                       {"path", text(path, "readRsyncHash")},
                       {"fileSize", fileSize ? std::to_string(*fileSize) : ""},
                       {"fileModifyTime", fileModifyTime ? SOAP::toSoap(*fileModifyTime) : ""}}));
}

std::optional<platform::UrlRequest> STVReadRsyncHashRequest::URLRequest() {
    return createRequestForAction("readRsyncHash", messageString(), false);
}

void STVReadRsyncHashRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) return;
    const auto& signature = replyField("signature");
    reportSuccess(STVRsyncInfoModel(
        signature ? Base64::dataWithBase64EncodedString(*signature) : std::nullopt,
        replyField("eTag")));
}
