/*
 * Passes a service message on to the delegate, with an empty page when it has no HTML and an empty
 * base when it has no address.
 */
#include "tray/STVNotificationManager.h"

#include "connector/STVServerMessage.h"

void STVNotificationManager::showMessage(const STVServerMessage& message) {
    if (delegate_ == nullptr) return;
    delegate_->setWebViewContentSize(static_cast<double>(message.windowWidth()),
                                     static_cast<double>(message.windowHeight()));
    delegate_->setWebViewContent(message.html().value_or(platform::Value::Bytes{}),
                                 message.url() ? baseURLOf(*message.url()) : std::string());
}

std::string STVNotificationManager::baseURLOf(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return {};
    size_t end = url.find_first_of("/?#", start + 3);
    return url.substr(0, end) + "/";
}
