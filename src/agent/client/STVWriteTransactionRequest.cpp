/*
 * Sends one chunk of a transaction as base64 text inside a SOAP envelope and reports the number
 * the service answers with. The constructor names the reply field to collect and builds the
 * message, URLRequest wraps that message for sending, and parserDidEndDocument reads the collected
 * field back.
 */
#include "agent/client/STVWriteTransactionRequest.h"

#include "agent/client/NumberParser.h"

STVWriteTransactionRequest::STVWriteTransactionRequest(const std::string& transactionId,
                                                       std::int64_t offset,
                                                       const Base64::Bytes& data) {
    addReplyField("processingTime");
    setMessageString(buildEnvelope(Service::Storage, "writeTransaction",
                                   {{"transactionId", text(transactionId, "writeTransaction")},
                                    {"offset", std::to_string(offset)},
                                    {"data", Base64::base64Encoding(data)}}));
}

std::optional<platform::UrlRequest> STVWriteTransactionRequest::URLRequest() {
    return createRequestForAction("writeTransaction", messageString(), false);
}

void STVWriteTransactionRequest::parserDidEndDocument() {
    // An error reply is dealt with inside this check, so success is not reported on top of it.
    if (checkForErrorAndProcess()) return;
    reportSuccess(NumberParser::longLongValue(replyField("processingTime")));
}
