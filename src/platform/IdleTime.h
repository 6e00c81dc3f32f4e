#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace platform {

// How long the user has left the computer alone, from the login manager's idle hint on the
// system bus (logind). Where there is no login manager the time cannot be told.
class IdleTime {
  public:
    // Nothing when no login manager can be reached.
    static std::unique_ptr<IdleTime> create();
    ~IdleTime();
    IdleTime(const IdleTime&) = delete;
    IdleTime& operator=(const IdleTime&) = delete;

    // Nanoseconds since the sessions became idle, 0 while someone uses them; nothing when the
    // login manager does not answer.
    std::optional<std::uint64_t> nanoseconds();

  private:
    IdleTime(std::unique_ptr<sdbus::IConnection> connection, std::unique_ptr<sdbus::IProxy> proxy);
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace platform
