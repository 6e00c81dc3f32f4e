#pragma once

#include <functional>
#include <string>

namespace platform {

// Alerts and notices for the user outside any window of the program: a desktop notification
// over the session bus. Posting never waits for the user, nor for the bus: the notice is
// handed to a queue of its own and the caller goes on at once; notices go out one at a time.
class UserAlert {
  public:
    enum class Level { Plain, Note, Caution, Stop };

    struct Alert {
        std::string header;
        std::string message;
        std::string buttonTitle;  // empty: no button
        Level level = Level::Note;
        // Stays until the user answers; otherwise the notification server's own time applies.
        bool staysUntilAnswered = true;
    };

    // completion, when given, runs on the alert queue with true when a notification server
    // took the notice, false when there is no session bus or no server answered; the caller
    // then says it some other way.
    static void post(const Alert& alert, std::function<void(bool delivered)> completion = {});

    // Returns once every notice posted so far has been handed over and its completion has run.
    static void waitForPostedAlerts();
};

}  // namespace platform
