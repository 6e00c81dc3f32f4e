/*
 * Maps an error to alert texts by its domain and code, and decides whether a retry may be offered.
 * returnForError() picks the client or the device table; device texts get the name found in the
 * error's userInfo. The network flag from the same userInfo chooses the wording for device codes 1
 * and 2, and isErrorRetriable() depends on it as well.
 */
#include "pane/STVErrorTool.h"

namespace STVErrorTool {

namespace {

// The defaults are the answer for an unknown error: the tables return {} for a code they do not
// list.
struct Texts {
    std::string title = "Unknown Error";
    std::string text;
};

std::string replacingName(std::string text, const std::string& name) {
    // The search goes on behind the inserted name, so a name that itself holds "%@" is not
    // expanded again and the loop ends. With the name "A%@" inserted at 1, the next search starts
    // at 1 + 3 = 4. An empty name just removes the marker.
    for (auto at = text.find("%@"); at != std::string::npos; at = text.find("%@", at + name.size()))
        text.replace(at, 2, name);
    return text;
}

// The device's name as the error names it; empty when it does not.
std::string deviceName(const STVError& error) {
    if (!error.userInfo()) return "";
    // A name that is not text gives a null pointer here and is treated like a missing one.
    const std::string* name = (*error.userInfo())[kSTVDeviceErrorDeviceNameKey].asText();
    return name ? *name : "";
}

// The network flag counts only as a number that is true: a true boolean, or a number that is
// not zero. Text or anything else is no flag.
bool isNetworkError(const STVError& error) {
    if (!error.userInfo()) return false;
    const platform::Value& flag = (*error.userInfo())[kSTVDeviceErrorIsNetworkPropertyKey];
    // Each of these tests asks whether the value has that type, not whether it is true, so a false
    // boolean returns false at once and the later types are not tried.
    if (auto value = flag.asBool()) return *value;
    if (auto value = flag.asReal()) return *value != 0;
    if (auto value = flag.asInteger()) return *value != 0;
    if (auto value = flag.asUnsigned()) return *value != 0;
    return false;
}

Texts clientErrorTexts(int64_t code) {
    switch (code) {
        case 1:
            return {"Login error", "Invalid login credentials, please try again."};
        case 2:
            return {"Login error", "Error logging in, please try again."};
        case 3:
            return {"Authorization error", "Error logging in, please log back in."};
        case 4:
            return {"Login error",
                    "Server doesn't respond. May be connection to Internet is broken."};
        case 5:
            return {"Login error", "Invalid response from the server, please try again later."};
        default:
            return {};
    }
}

Texts deviceErrorTexts(const STVError& error) {
    // Empty when the error names no device; the titles of codes 1 to 3 then show empty quotes.
    const std::string name = deviceName(error);
    switch (error.code()) {
        case 1:
        case 2:
            return {replacingName("Stovari is unable to configure your \"%@\" device", name),
                    replacingName(isNetworkError(error)
                                      ? "The Stovari application is currently unable to configure "
                                        "\"%@\".\nThe server can not be reached, please check "
                                        "your Internet connection and try again."
                                      : "The Stovari application is currently unable to configure "
                                        "\"%@\".\nPlease contact customer support to resolve "
                                        "problem.",
                                  name)};
        case 3:
            return {replacingName("Stovari is unable to monitor your \"%@\" device", name),
                    replacingName("The Stovari application is currently unable to monitor or back "
                                  "up files from \"%@\".\nPlease contact customer support to "
                                  "resolve problem.",
                                  name)};
        // The text is the same with or without the network flag, though only with the flag may the
        // user retry.
        case 4:
            return {"Communication Error",
                    "An error occurred while attempting to communicate with the server. Please "
                    "verify Internet connection and try again. If problem persists, please "
                    "contact customer support for assistance."};
        default:
            return {};
    }
}

}  // namespace

void returnForError(const std::optional<STVError>& error, std::string* messageText,
                    std::string* informativeText) {
    // Starts as "Unknown Error" and stays so for no error or a foreign domain, so the outputs are
    // filled in every case.
    Texts texts;
    if (error && error->domain() == kSTVClientErrorDomain) texts = clientErrorTexts(error->code());
    if (error && error->domain() == kSTVDeviceErrorDomain) texts = deviceErrorTexts(*error);
    // Either pointer may be null when the caller wants only the other text.
    if (messageText) *messageText = texts.title;
    if (informativeText) *informativeText = texts.text;
}

bool isErrorRetriable(const std::optional<STVError>& error) {
    if (!error || error->domain() != kSTVDeviceErrorDomain) return false;
    int64_t code = error->code();
    // Code 1 with a flag of 1 may be retried. Code 3 may not, whatever its flag, and neither may
    // code 1 without userInfo.
    return (code == 1 || code == 2 || code == 4) && isNetworkError(*error);
}

}  // namespace STVErrorTool
