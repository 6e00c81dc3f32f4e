/*
 * Builds the commit message on construction, hands it out as a URL request, and reports the eTag
 * from the reply.
 */
#include "agent/client/STVCommitTransactionRequest.h"

STVCommitTransactionRequest::STVCommitTransactionRequest(const std::string& transactionId) {
    addReplyField("eTag");
    setMessageString(buildEnvelope(Service::Storage, "commitTransaction",
                                   {{"transactionId", text(transactionId, "commitTransaction")}}));
}

std::optional<platform::UrlRequest> STVCommitTransactionRequest::URLRequest() {
    return createRequestForAction("commitTransaction", messageString(), false);
}

void STVCommitTransactionRequest::parserDidEndDocument() {
    // An error reply ends here; otherwise it would be reported as a success too.
    if (checkForErrorAndProcess()) return;
    reportSuccess(replyField("eTag"));
}
