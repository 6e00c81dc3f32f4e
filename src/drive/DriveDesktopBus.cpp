/*
 * Follows three signals on the session bus, the settings' icon change and the notification
 * server's two replies, and posts the restore question there. The handlers, the open question's id
 * and its callback live in State and change on the bus thread, so they need no lock. Results cross
 * to the run loop through deliver(), which drops them once the bus object has gone. open() must
 * succeed in connecting and in all three subscriptions before an object exists.
 */
#include "drive/DriveDesktopBus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "common/STVLogger.h"
#include "connector/DesktopNotifications.h"
#include "platform/RunLoop.h"
#include "platform/ipc/BusConnection.h"

namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// A notification server that does not answer within this time is taken as absent.
constexpr std::uint64_t kCallTimeoutMicroseconds = 10'000'000;

void warn(const std::string& message) {
    STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, "", message, false);
}

}  // namespace

struct DriveDesktopBus::State {
    std::shared_ptr<platform::RunLoop> loop;
    std::shared_ptr<platform::ipc::BusConnection> bus;

    // Only on the bus thread.
    std::vector<sdbus::Slot> matches;
    std::function<void()> iconHandler;
    std::uint32_t questionId = 0;  // 0: no question open
    std::function<void(Answer)> answered;

    // Cleared when the bus object goes: what it queued on the loop no longer runs then.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    // The flag is captured by its own shared pointer, so it can still be read on the loop after
    // State has gone. It is tested when the work runs, not when it is queued.
    void deliver(std::function<void()> work) {
        if (!loop) return;
        loop->perform([alive = alive, work = std::move(work)] {
            if (*alive) work();
        });
    }

    // Ends the open question: callback and id are cleared before the answer is queued, so a later
    // signal for the same notification finds nothing and the callback runs once.
    void answer(Answer given) {
        auto handler = std::move(answered);
        answered = nullptr;
        questionId = 0;
        if (handler) deliver([handler, given] { handler(given); });
    }

    void actionInvoked(sdbus::Message& message) {
        std::uint32_t id = 0;
        std::string key;
        try {
            message >> id >> key;
        } catch (const sdbus::Error&) {
            return;
        }
        // Signals about other programs' notifications arrive here too. Zero is refused separately
        // because questionId is 0 while no question is open, and the two would match.
        if (id == 0 || id != questionId) return;
        // Any key other than "restore" counts as No.
        answer(key == kRestoreAction ? Answer::Restore : Answer::No);
    }

    void notificationClosed(sdbus::Message& message) {
        std::uint32_t id = 0;
        try {
            message >> id;
        } catch (const sdbus::Error&) {
            return;
        }
        // The close that follows a clicked action is ignored, since answer() has already set
        // questionId to 0.
        if (id != 0 && id == questionId) answer(Answer::No);
    }

    // Waits for the server's reply on the bus thread, up to the ten seconds of the time-out; the
    // run loop goes on meanwhile.
    void ask(sdbus::IConnection& connection) {
        try {
            auto proxy = sdbus::createProxy(connection, kNotifications, kNotificationsPath);
            auto call = proxy->createMethodCall(kNotifications, "Notify");
            // Keys and labels alternate: "restore" with its label, then "no" with its own. The key
            // is what ActionInvoked brings back.
            std::vector<std::string> actions{kRestoreAction, kAlertDefaultButtonText, kNoAction,
                                             kAlertAlternateButtonText};
            std::map<std::string, sdbus::Variant> hints;
            // A caution: the user's access to the drive has gone.
            hints["urgency"] = sdbus::Variant(static_cast<std::uint8_t>(2));
            hints["suppress-sound"] = sdbus::Variant(true);
            // Kept until answered: no time-out, and the server keeps it after an action.
            hints["resident"] = sdbus::Variant(true);
            // The order is fixed by the Notify signature. The first 0 asks for a new notification
            // instead of replacing one; the last 0 means that it does not expire.
            call << std::string("Stovari") << std::uint32_t{0} << std::string()
                 << std::string(kAlertTitleText) << std::string(kAlertBodyText) << actions << hints
                 << std::int32_t{0};
            auto reply = call.send(kCallTimeoutMicroseconds);
            std::uint32_t id = 0;
            reply >> id;
            questionId = id;
        } catch (const sdbus::Error& error) {
            warn("The drive could not ask whether to restore it: " + error.getMessage());
            answer(Answer::NotAsked);
        }
    }
};

std::unique_ptr<DriveDesktopBus> DriveDesktopBus::open(platform::RunLoop& deliverOn,
                                                       const std::string& address) {
    auto state = std::make_shared<State>();
    // The loop must already be owned by a shared_ptr, or shared_from_this() throws.
    state->loop = deliverOn.shared_from_this();
    state->bus = platform::ipc::BusConnection::open("drive desktop bus", address);
    if (!state->bus) return nullptr;
    // State owns the bus, and the bus holds these callbacks: a strong pointer in them would make a
    // cycle that keeps both alive.
    std::weak_ptr<State> weak = state;
    state->bus->setHandlers(
        [weak] {
            if (auto self = weak.lock()) self->matches.clear();
        },
        {});
    // Stays false when a subscription throws, so open() returns nothing rather than an object that
    // hears only some of the signals.
    bool following = false;
    state->bus->performAndWait([&](sdbus::IConnection& connection) {
        try {
            state->matches.push_back(connection.addMatch(
                desktopNotificationMatch(kChangeStateSDriveDesktopIconNotification),
                [weak](sdbus::Message&) {
                    auto self = weak.lock();
                    // Until onDesktopIconChange() has set a handler, the signal is dropped, not
                    // kept for later.
                    if (self && self->iconHandler) self->deliver(self->iconHandler);
                }));
            const std::string notifications = "type='signal',path='" +
                                              std::string(kNotificationsPath) + "',interface='" +
                                              kNotifications + "',member=";
            state->matches.push_back(connection.addMatch(notifications + "'ActionInvoked'",
                                                         [weak](sdbus::Message& message) {
                                                             if (auto self = weak.lock())
                                                                 self->actionInvoked(message);
                                                         }));
            state->matches.push_back(connection.addMatch(notifications + "'NotificationClosed'",
                                                         [weak](sdbus::Message& message) {
                                                             if (auto self = weak.lock())
                                                                 self->notificationClosed(message);
                                                         }));
            following = true;
        } catch (const sdbus::Error& error) {
            warn("The drive does not hear the desktop's signals: " + error.getMessage());
        }
    });
    if (!following) return nullptr;
    return std::unique_ptr<DriveDesktopBus>(new DriveDesktopBus(std::move(state)));
}

DriveDesktopBus::DriveDesktopBus(std::shared_ptr<State> state) : state_(std::move(state)) {}

DriveDesktopBus::~DriveDesktopBus() {
    *state_->alive = false;
    // The flag is already false here, so whatever the closing bus still queues on the loop does
    // nothing.
    state_->bus->close();
}

// The handler is stored on the bus thread, where the signal's callback reads it. The call waits,
// which lets the lambda borrow `handler` by reference.
void DriveDesktopBus::onDesktopIconChange(std::function<void()> handler) {
    state_->bus->performAndWait(
        [&](sdbus::IConnection&) { state_->iconHandler = std::move(handler); });
}

void DriveDesktopBus::askToRestore(std::function<void(Answer)> answered) {
    // The queued work holds State itself, so it can run even if this object has gone by then.
    auto state = state_;
    bool queued = state->bus->perform([state, answered](sdbus::IConnection& connection) {
        // Replacing the callback drops the earlier question's without calling it, and the zeroed
        // id keeps a late signal for the old notification from answering the new question.
        state->answered = answered;
        state->questionId = 0;
        state->ask(connection);
    });
    // When the bus takes no more work, ask() never runs, so the caller gets his NotAsked from
    // here.
    if (!queued) state->deliver([answered] { answered(Answer::NotAsked); });
}
