#pragma once

#include <cstdint>
#include <string>

#include "platform/Value.h"

class STVServerMessage;

class STVNotificationManagerDelegate {
  public:
    virtual ~STVNotificationManagerDelegate() = default;
    virtual void setWebViewContentSize(double width, double height) = 0;
    // The page's bytes and the base of the message's address (empty when it has none).
    virtual void setWebViewContent(const platform::Value::Bytes& html,
                                   const std::string& baseUrl) = 0;
};

// Hands a message of the service to whoever shows it: first its size, then its page.
class STVNotificationManager {
  public:
    explicit STVNotificationManager(STVNotificationManagerDelegate* delegate)
        : delegate_(delegate) {}

    void showMessage(const STVServerMessage& message);

    // The scheme, "://" and host of an address: what a page's relative links resolve against.
    static std::string baseURLOf(const std::string& url);

  private:
    STVNotificationManagerDelegate* delegate_;
};
