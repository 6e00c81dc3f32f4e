#pragma once

#include <string>

// The addresses the settings window opens, each a setting of the window's preferences with a
// default for the local demo. Base addresses carry no trailing "/".
namespace STVPaneLinks {

// The service's web site (support page, downloads).
std::string webSiteURL();
// The account web site (sign-up, password reset).
std::string accountWebSiteURL();
std::string supportEmail();
std::string termsURL();
std::string privacyURL();

// Pages.
std::string supportPage();        // the web site's "/r/support/mac"
std::string signUpPage();         // the account site's "/www/v1/signup/free?client=mac"
std::string passwordResetPage();  // the account site's "/www/v1/login/passwordreset"

}  // namespace STVPaneLinks
