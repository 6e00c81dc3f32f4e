/*
 * Opens a transaction for a path on a device and reports the id the service gives it. That id is
 * what STVCommitTransactionRequest takes to apply the upload.
 */
#include "agent/client/STVCreateTransactionRequest.h"

STVCreateTransactionRequest::STVCreateTransactionRequest(const std::string& device,
                                                         const std::string& path,
                                                         SOAP::Date modifyTime,
                                                         const std::string& type,
                                                         const std::optional<std::string>& eTag) {
    addReplyField("transactionId");
    // The eTag element is sent even when the caller has none, then with an empty text. The time
    // goes through SOAP::toSoap, as it is a date and not a string.
    setMessageString(buildEnvelope(Service::Storage, "createTransaction",
                                   {{"deviceId", text(device, "createTransaction")},
                                    {"path", text(path, "createTransaction")},
                                    {"modifyTime", SOAP::toSoap(modifyTime)},
                                    {"type", text(type, "createTransaction")},
                                    {"eTag", text(eTag.value_or(""), "createTransaction")}}));
}

std::optional<platform::UrlRequest> STVCreateTransactionRequest::URLRequest() {
    return createRequestForAction("createTransaction", messageString(), false);
}

void STVCreateTransactionRequest::parserDidEndDocument() {
    // Without this return, a failed request would also report a transaction id.
    if (checkForErrorAndProcess()) return;
    reportSuccess(replyField("transactionId"));
}
