#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

// The agent's notifications as one settings program hears them, handed to its observers on the
// main thread. An observer names the notification it wants and the object it wants it with
// (the agent's notification object), or any object. Main thread only.
class AgentNotificationCenter {
  public:
    struct Notification {
        std::string name;
        std::string object;
        platform::Value::Dictionary userInfo;  // empty when the notification carries none
    };
    using Callback = std::function<void(const Notification&)>;
    using Token = std::uint64_t;

    Token addObserver(std::string name, std::optional<std::string> object, Callback callback);
    // An observer removed while a notification is handed out is not called again.
    void removeObserver(Token token);
    void post(const Notification& notification);

  private:
    struct Observer {
        Token token;
        std::string name;
        std::optional<std::string> object;
        Callback callback;
        bool removed = false;
    };
    std::vector<std::shared_ptr<Observer>> observers_;
    Token nextToken_ = 1;
};
