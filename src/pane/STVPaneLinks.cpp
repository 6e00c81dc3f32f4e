/*
 * Supplies link targets by reading preference values with a fallback and appending fixed paths to
 * base addresses; the web site's base comes from STVAutoLogin instead.
 */
#include "pane/STVPaneLinks.h"

#include "common/STVUserDefaults.h"
#include "pane/STVAutoLogin.h"

namespace {

std::string setting(const char* key, const std::string& fallback) {
    platform::Value value = STVUserDefaults::standardUserDefaults().objectForKey(key);
    const std::string* text = value.asText();
    // A missing value, one that is not text and an empty one all count as unset.
    if (text == nullptr || text->empty()) return fallback;
    // Paths appended by callers begin with "/", so a stored "a//" is cut to "a" to avoid a doubled
    // slash.
    std::string result = *text;
    while (!result.empty() && result.back() == '/') result.pop_back();
    return result;
}

}  // namespace

namespace STVPaneLinks {

std::string webSiteURL() {
    return STVAutoLogin::webSiteURLString();
}

std::string accountWebSiteURL() {
    return setting("AccountWebSiteURL", "https://account.stovari.test");
}

std::string supportEmail() {
    return setting("SupportEmail", "support@stovari.test");
}

std::string termsURL() {
    return setting("kTermsURL", webSiteURL() + "/terms");
}

std::string privacyURL() {
    return setting("kPrivacyLink", webSiteURL() + "/privacy");
}

std::string supportPage() {
    return webSiteURL() + "/r/support/mac";
}

std::string signUpPage() {
    return accountWebSiteURL() + "/www/v1/signup/free?client=mac";
}

std::string passwordResetPage() {
    return accountWebSiteURL() + "/www/v1/login/passwordreset";
}

}  // namespace STVPaneLinks
