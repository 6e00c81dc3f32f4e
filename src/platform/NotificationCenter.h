#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class RunLoop;
class Value;

struct Notification {
    std::string name;
    // Identifies the sender; compared, never dereferenced.
    const void* object = nullptr;
    std::shared_ptr<const Value> userInfo;
};

// The in-process notification centre. An observer names the notification it wants (an empty
// name: every name) and the object it wants it from (nullptr: any object). post() calls the
// matching observers in the order they were added, synchronously on the posting thread, or,
// for an observer that gave a run loop, by a perform on that loop (common modes; dropped when
// the loop is dead). Thread-safe. An observer removed on the thread that delivers to it is not
// called again; removal from another thread does not wait for a delivery already under way.
class NotificationCenter {
  public:
    using Callback = std::function<void(const Notification&)>;
    using Token = std::uint64_t;

    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    Token addObserver(std::string_view name, const void* object, Callback callback,
                      RunLoop* deliverOn = nullptr);
    void removeObserver(Token token);

    void post(const Notification& notification);
    void post(std::string_view name, const void* object = nullptr,
              std::shared_ptr<const Value> userInfo = nullptr);

    // Several names from one object, heard by one callback until stop() or destruction. Not
    // thread-safe itself: start and stop it on one thread.
    class Observation {
      public:
        Observation() = default;
        ~Observation() { stop(); }
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;

        // Does nothing while already observing.
        void start(std::initializer_list<const char*> names, const void* object,
                   const Callback& callback);
        // Does nothing while not observing.
        void stop();
        bool isObserving() const { return !tokens_.empty(); }

      private:
        std::vector<Token> tokens_;
    };

  private:
    struct Observer;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Observer>> observers_;
    Token nextToken_ = 1;
};

}  // namespace platform
