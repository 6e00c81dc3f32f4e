/*
 * Sets a stored modify time, either for a file the caller names or for a fixed diagnostic path.
 * Both constructors store a complete envelope, but the diagnostic one is built again whenever
 * URLRequest runs, while the message for a named file stays as constructed.
 */
#include "agent/client/STVSetModificationDateRequest.h"

#include "agent/client/SOAP.h"

namespace {

const char kDiagnosticDeviceId[] = "diagnostic-device";
const char kDiagnosticPath[] = "/diagnostic/modify-time-probe";

std::string envelopeDatedTenHoursAgo() {
    // 36000 seconds is 10 x 3600, so a call at 15:00 yields 05:00 of the same day.
    SOAP::Date tenHoursAgo = FileDate::now() - std::chrono::seconds(36000);
    return STVSOAPRequest::buildEnvelope(STVSOAPRequest::Service::Storage, "setFileModifyTime",
                                         {{"deviceId", kDiagnosticDeviceId},
                                          {"path", kDiagnosticPath},
                                          {"fileModifyTime", SOAP::toSoap(tenHoursAgo)},
                                          {"eTag", ""}});
}

}  // namespace

STVSetModificationDateRequest::STVSetModificationDateRequest() {
    setMessageString(envelopeDatedTenHoursAgo());
}

// Clearing diagnostic_ matters: left true, URLRequest would replace this message with the one for
// the diagnostic path.
STVSetModificationDateRequest::STVSetModificationDateRequest(const std::string& deviceId,
                                                             const std::string& path,
                                                             SOAP::Date modifyTime)
    : diagnostic_(false) {
    setMessageString(buildEnvelope(Service::Storage, "setFileModifyTime",
                                   {{"deviceId", text(deviceId, "setFileModifyTime")},
                                    {"path", text(path, "setFileModifyTime")},
                                    {"fileModifyTime", SOAP::toSoap(modifyTime)},
                                    {"eTag", ""}}));
}

std::optional<platform::UrlRequest> STVSetModificationDateRequest::URLRequest() {
    // The diagnostic is dated when it is sent, not when it was made.
    if (diagnostic_) setMessageString(envelopeDatedTenHoursAgo());
    return createRequestForAction("setFileModifyTime", messageString(), false);
}

void STVSetModificationDateRequest::parserDidEndDocument() {
    if (checkForErrorAndProcess()) return;
    // An empty std::any holds no type, so the typed addRequest would treat it as an unexpected
    // reply; callers need the plain SuccessBlock form.
    reportSuccess(std::any());
}
