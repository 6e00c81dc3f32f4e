/*
 * Builds the SOAP message that asks for a certificate with an email, a password and a client's id
 * and name. The password takes its own path through validation and escaping, while the other
 * values go through text().
 */
#include "agent/client/STVGetCertificateRequest.h"

#include "platform/XML.h"

STVGetCertificateRequest::STVGetCertificateRequest(const std::string& email,
                                                   const std::string& password,
                                                   const std::optional<std::string>& clientId,
                                                   const std::string& clientName) {
    // The password is never quoted, not even in the warning about a text the message cannot
    // carry.
    std::string escapedPassword;
    // Validity is checked before escaping, because escaping deals with markup characters and
    // cannot make a character that XML forbids acceptable.
    if (XML::isValidXMLText(password))
        escapedPassword = XML::stringByEscapingForXML(password);
    else
        refuse("The getCertificate message cannot carry the password");
    // The envelope is built even after a refusal, then with an empty password. A missing client id
    // is likewise sent as an empty element.
    setMessageString(buildEnvelope(Service::Account, "getCertificate",
                                   {{"emailAddress", text(email, "getCertificate")},
                                    {"password", escapedPassword},
                                    {"clientId", text(clientId.value_or(""), "getCertificate")},
                                    {"clientName", text(clientName, "getCertificate")}}));
}

std::optional<platform::UrlRequest> STVGetCertificateRequest::URLRequest() {
    return createRequestForAction("getCertificate", messageString(), true);
}
