/*
 * Serves the agent's login and device commands on the IPC bus and sends the agent's changes out as
 * distributed notifications. A call passes from the bus through a handler, which unpacks and
 * checks its arguments, to a method here that mostly forwards to the user or device adapter. News
 * goes the other way: adapter notifications and reachability changes end in post(), which drops
 * them while no server is set. create() has to set up the server before anything is vended, and
 * stopServer() undoes it. One lock guards the server, its notification object, the start timer and
 * the last login email.
 */
#include "agent/ipc/STVDaemonConnection.h"

#include <atomic>
#include <cmath>
#include <map>
#include <string_view>
#include <thread>

#include "agent/client/STVBandwidthLimiter.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/client/STVReachability.h"
#include "agent/ipc/STVConnectionFactory.h"
#include "common/STVLogger.h"
#include "connector/DaemonConnectionName.h"
#include "connector/Safe.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopScheduler.h"
#include "platform/SystemPaths.h"
#include "platform/Thread.h"
#include "platform/ipc/Server.h"

using platform::Value;
using platform::ipc::Reply;

namespace {

using Arguments = std::vector<Value>;

Reply answer(std::vector<Value> values = {}) {
    Reply reply;
    reply.values = std::move(values);
    return reply;
}

Reply refused(const std::string& message) {
    return Reply::failure(Reply::kInvalidArgs, message);
}

// The bus has checked every argument against the method's signature, so an "s" is text and
// an "as" an array of texts.
const std::string& text(const Value& value) {
    return *value.asText();
}

// Empty text stands for no id.
std::optional<std::string> uid(const Value& value) {
    const std::string& id = text(value);
    return id.empty() ? std::nullopt : std::optional<std::string>(id);
}

std::vector<std::string> texts(const Value& value) {
    std::vector<std::string> result;
    for (const auto& item : *value.asArray()) result.push_back(*item.asText());
    return result;
}

// A missing text becomes a null value and an empty one stays an empty text, so the caller can tell
// the two apart.
Value orNull(const std::optional<std::string>& value) {
    return value ? Value(*value) : Value();
}

// Works for whatever tests as true when it holds an object and is reached through an arrow:
// optionals and shared pointers alike. One that holds nothing becomes null.
template <typename T>
Value dictionaryOrNull(const T& object) {
    return object ? object->dictionaryRepresentation() : Value();
}

// No list becomes null, while an empty list becomes an empty array.
Value textsOrNull(const std::optional<std::vector<std::string>>& values) {
    if (!values) return {};
    Value::Array items(values->begin(), values->end());
    return Value(std::move(items));
}

// A missing option would be stored as 0 and kept: a partial dictionary is refused whole.
bool hasEveryBandwidthOption(const Value& options) {
    for (const char* key :
         {STVBandwidthOptions::kActiveBandwidthKey, STVBandwidthOptions::kIdleBandwidthKey,
          STVBandwidthOptions::kComputerIdleFor, STVBandwidthOptions::kTurnSleepModeOff})
        if (!Safe::numberForKey(options, key)) return false;
    return true;
}

// Stops the server. A call being served may wait for the main thread (a logout does), so the
// main thread keeps running its loop until the server has stopped.
void stopServing(platform::ipc::Server& server) {
    // On another thread a plain blocking stop is enough, since the main loop stays free to run
    // whatever a served call is waiting for. On the main thread the blocking part moves to a
    // helper thread and the loop is run here.
    auto& main = platform::RunLoop::main();
    if (!main.isCurrent()) {
        server.stop();
        return;
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        // The flag is set before the wake-up, so the loop below, once woken, sees it and ends. The
        // other way round it could wake, find the flag still false and go back to an unlimited
        // sleep.
        server.stop();
        stopped = true;
        main.wakeUp();
    });
    // The loop sleeps until it has something to run or the stopper wakes it.
    constexpr std::string_view kModes[] = {platform::RunLoop::kDefaultMode};
    while (!stopped) {
        const auto readiness =
            main.waitUntilReady(kModes, platform::RunLoop::Clock::time_point::max());
        // The deadline is the present moment, so the loop runs what is ready and comes back to
        // test the flag instead of waiting inside the mode.
        if (readiness.result == platform::RunLoop::WaitResult::kReady)
            main.runMode(platform::RunLoop::kDefaultMode, platform::RunLoop::Clock::now());
    }
    // The helper uses this function's local variables by reference, so it has to end before they
    // do.
    stopper.join();
}

// The vended object's methods, each bound to the server's own.
std::vector<platform::ipc::Server::Method> vendedMethods(STVDaemonConnection& server) {
    STVDaemonConnection* s = &server;
    // The handlers keep a plain pointer to the server object. They may do so because the
    // destructor goes through stopServer(), which stops the bus server before the object is gone.
    // Each handler turns the positional arguments into typed ones and packs the result in the
    // order of the method's out signature.
    const std::map<std::string_view, platform::ipc::Server::Handler> handlers{
        {"distributedNotificationObject",
         [s](const Arguments&) { return answer({s->distributedNotificationObject()}); }},
        {"performCallback",
         [s](const Arguments& a) {
             s->performCallback(text(a[0]));
             return answer();
         }},
        {"updateUDIDWithLocation",
         [s](const Arguments& a) {
             s->updateUDIDWithLocation(text(a[0]));
             return answer();
         }},
        {"udidWithLocation",
         [s](const Arguments& a) { return answer({orNull(s->udidWithLocation(text(a[0])))}); }},
        {"signUpWithFirstName",
         [s](const Arguments& a) {
             s->signUpWithFirstName(text(a[0]), text(a[1]), text(a[2]), text(a[3]));
             return answer();
         }},
        {"loginWithEmail",
         [s](const Arguments& a) {
             s->loginWithEmail(text(a[0]), text(a[1]));
             return answer();
         }},
        {"logout",
         [s](const Arguments&) {
             s->logout();
             return answer();
         }},
        {"clientVersion", [s](const Arguments&) { return answer({s->clientVersion()}); }},
        {"lastLoginEmail", [s](const Arguments&) { return answer({orNull(s->lastLoginEmail())}); }},
        {"lastPassword", [s](const Arguments&) { return answer({orNull(s->lastPassword())}); }},
        {"sendLog",
         [s](const Arguments& a) {
             // The level is compared at its full 64 bits before it is narrowed for sendLog(). Both
             // ends are allowed: 0 and 5 pass, while -1 and 6 are refused and nothing is logged.
             int64_t level = *a[1].asInteger();
             if (level < STVLogLevelTrace || level > STVLogLevelError)
                 return refused("The log level is 0 (TRACE) to 5 (ERROR).");
             s->sendLog(text(a[0]), static_cast<int32_t>(level), *a[2].asBool());
             return answer();
         }},
        {"deviceList",
         [s](const Arguments&) {
             // Empty entries are left out, so the array can be shorter than the list but holds no
             // nulls.
             Value::Array devices;
             for (const auto& device : s->deviceList())
                 if (device) devices.push_back(device->dictionaryRepresentation());
             return answer({Value(std::move(devices))});
         }},
        {"accountInfo",
         [s](const Arguments&) { return answer({dictionaryOrNull(s->accountInfo())}); }},
        {"bandwidthOptions",
         [s](const Arguments&) { return answer({dictionaryOrNull(s->bandwidthOptions())}); }},
        {"currentBandwidth", [s](const Arguments&) { return answer({s->currentBandwidth()}); }},
        {"updateBandwidthOptions",
         [s](const Arguments& a) {
             // Null is a valid argument and goes on as no options. updateBandwidthOptions() still
             // hands it to the adapter but then posts no change. Anything else has to be a
             // complete dictionary, or the call is refused before the adapter hears of it.
             std::shared_ptr<const STVBandwidthOptions> options;
             if (!a[0].isNull()) {
                 if (!a[0].isDictionary() || !hasEveryBandwidthOption(a[0]))
                     return refused(
                         "Bandwidth options are a dictionary with every option, or null for "
                         "none.");
                 options = STVBandwidthOptions::fromDictionary(a[0]);
             }
             s->updateBandwidthOptions(options);
             return answer();
         }},
        {"commonInfo",
         [s](const Arguments&) { return answer({dictionaryOrNull(s->commonInfo())}); }},
        {"deviceConfiguringStatusAndIDOfCurrentDevice",
         [s](const Arguments&) {
             // The three out parameters start empty, so whatever the adapter leaves unset reaches
             // the caller as null. The reply has four values whatever the status: status, current
             // device, remaining devices, error.
             std::optional<std::string> current;
             std::optional<std::vector<std::string>> remaining;
             std::optional<STVError> error;
             uint64_t status =
                 s->deviceConfiguringStatusAndIDOfCurrentDevice(&current, &remaining, &error);
             return answer({Value(status), orNull(current), textsOrNull(remaining),
                            error ? error->dictionary() : Value()});
         }},
        {"enableBackupForDevicesWithIDs",
         [s](const Arguments& a) {
             // All trees are converted before the command runs, so one bad entry refuses the whole
             // call and no device has been enabled or disabled by then. The two id lists and the
             // trees are passed as present even when empty, so over the bus a part without content
             // arrives as an empty list, not as a missing one.
             std::map<std::string, STVFolderTree::Node> trees;
             for (const auto& [id, tree] : *a[2].asDictionary()) {
                 if (!tree.isDictionary())
                     return refused("Each folder tree is a dictionary, keyed by its device's id.");
                 trees.emplace(id, STVFolderTree::fromDictionary(tree));
             }
             s->enableBackupForDevicesWithIDs(texts(a[0]), texts(a[1]), trees);
             return answer();
         }},
        {"userNotifiedAboutWaitingOfAction",
         [s](const Arguments&) {
             s->userNotifiedAboutWaitingOfAction();
             return answer();
         }},
        {"retryUserAction",
         [s](const Arguments&) {
             s->retryUserAction();
             return answer();
         }},
        {"cancelUserAction",
         [s](const Arguments&) {
             s->cancelUserAction();
             return answer();
         }},
        {"isConfigurationUnavailableForDeviceWithID",
         [s](const Arguments& a) {
             return answer({s->isConfigurationUnavailableForDeviceWithID(uid(a[0]))});
         }},
        {"previousConfiguringStatus",
         [s](const Arguments&) { return answer({s->previousConfiguringStatus()}); }},
        {"setPreviousConfiguringStatusToConfigured",
         [s](const Arguments&) {
             s->setPreviousConfiguringStatusToConfigured();
             return answer();
         }},
        {"isServerReachable", [s](const Arguments&) { return answer({s->isServerReachable()}); }},
        {"connectionStatus", [s](const Arguments&) { return answer({s->connectionStatus()}); }},
    };
    // Answers that wait for a device's threads (a folder tree waits until the device can be
    // configured) are made on a thread of their own and sent when ready: the server's thread
    // goes on serving meanwhile.
    using Respond = platform::ipc::Server::Respond;
    // The thread of a deferred answer can outlive the server object, so it holds a weak reference
    // and locks it only for the length of the call. This needs the object to be owned by a shared
    // pointer already, which is why create() makes that pointer before it sets up the server.
    std::weak_ptr<STVDaemonConnection> weak = server.weak_from_this();
    const std::map<std::string_view, platform::ipc::Server::DeferredHandler> deferredHandlers{
        {"getFolderTreeForDeviceWithUID",
         [weak](const Arguments& a, Respond respond) {
             // The device id is copied out of the arguments here, before the thread starts,
             // because the arguments are only borrowed for the duration of the handler.
             platform::Thread::start("folder tree", [weak, device = uid(a[0]), respond] {
                 STVFolderTree::Node tree;
                 // With the server object gone the tree stays empty, and the caller still gets a
                 // reply, with null in it, rather than none.
                 if (auto self = weak.lock()) tree = self->getFolderTreeForDeviceWithUID(device);
                 respond(answer({dictionaryOrNull(tree)}));
             });
         }},
    };
    std::vector<platform::ipc::Server::Method> methods;
    methods.reserve(kDaemonConnectionMembers.size());
    // The member table decides what is vended and with which signatures. A handler whose name is
    // not in the table is never offered, and a table entry with neither kind of handler makes at()
    // throw during setup. A new method therefore needs an entry in both places, under the same
    // name.
    for (const auto& member : kDaemonConnectionMembers) {
        platform::ipc::Server::Method method{
            std::string(member.name), std::string(member.in), std::string(member.out), {}};
        if (auto deferred = deferredHandlers.find(member.name); deferred != deferredHandlers.end())
            method.deferredHandler = deferred->second;
        else
            method.handler = handlers.at(member.name);
        methods.push_back(std::move(method));
    }
    return methods;
}

}  // namespace

STVDaemonConnection::STVDaemonConnection() = default;

// Observing starts here, before there is a server. News that arrives until setupServer() has
// stored one is dropped by post().
STVDaemonConnection::STVDaemonConnection(std::shared_ptr<STVClientManager> clientManager,
                                         std::shared_ptr<STVDeviceManager> deviceManager)
    : userConnection_(
          STVConnectionFactory::createUserConnectionWithClientManager(std::move(clientManager))),
      deviceConnection_(
          STVConnectionFactory::createDeviceConnectionWithDeviceManager(std::move(deviceManager))) {
    startToObserveUserConnectionNotifications();
    startToObserveDeviceConnectionNotifications();
    STVReachability::sharedInstance().addDelegate(this);
    // Remembered for the destructor, since an object made by the default constructor never
    // registered as a delegate and has nothing to remove.
    reachabilityDelegate_ = true;
}

// Answers nothing when the server cannot be set up. The half-made object is then destroyed on
// return, and its destructor stops the observing and removes the reachability delegate.
std::shared_ptr<STVDaemonConnection> STVDaemonConnection::create(
    std::shared_ptr<STVClientManager> clientManager,
    std::shared_ptr<STVDeviceManager> deviceManager, Environment environment) {
    std::shared_ptr<STVDaemonConnection> connection(
        new STVDaemonConnection(std::move(clientManager), std::move(deviceManager)));
    // Has to be set before the setup: once the name is registered calls can arrive, and with
    // holdCalls they must find the gate closed. They then wait until answerCalls() opens it.
    connection->answering_ = !environment.holdCalls;
    if (!connection->setupServer(environment)) return nullptr;
    return connection;
}

std::shared_ptr<STVDaemonConnection> STVDaemonConnection::create(
    std::shared_ptr<STVClientManager> clientManager,
    std::shared_ptr<STVDeviceManager> deviceManager) {
    return create(std::move(clientManager), std::move(deviceManager), Environment{});
}

STVDaemonConnection::~STVDaemonConnection() {
    // The class is named because a destructor runs its own class's version, whatever a derived
    // class may override. After a failed setup this can be the second stop, which finds nothing
    // left to cancel or stop.
    STVDaemonConnection::stopServer();
    if (reachabilityDelegate_) STVReachability::sharedInstance().removeDelegate(this);
}

bool STVDaemonConnection::setupServer(const Environment& environment) {
    // Without a scheduler of its own the environment gets one on the calling thread's run loop, so
    // that loop has to keep running for the delayed announcement below to go out.
    scheduler_ = environment.scheduler
                     ? environment.scheduler
                     : std::make_shared<platform::RunLoopScheduler>(platform::RunLoop::current());
    std::string user = environment.userName.value_or(platform::paths::currentUserName());
    // Every handler, deferred or not, is wrapped so that it first waits at the gate. The wait
    // stands before the real handler, so a held call has done nothing yet, not even started its
    // folder tree thread.
    auto methods = vendedMethods(*this);
    for (auto& method : methods) {
        if (method.deferredHandler) {
            method.deferredHandler = [this, handler = std::move(method.deferredHandler)](
                                         const Arguments& arguments,
                                         platform::ipc::Server::Respond respond) {
                waitUntilAnswering();
                handler(arguments, std::move(respond));
            };
            continue;
        }
        method.handler = [this, handler = std::move(method.handler)](const Arguments& arguments) {
            waitUntilAnswering();
            return handler(arguments);
        };
    }
    std::shared_ptr<platform::ipc::Server> server =
        platform::ipc::Server::create(std::move(methods), environment.busAddress);
    if (!server) return false;
    // Any name of the user with an owner means another agent runs (or someone holds it).
    std::vector<std::string> names;
    // The name in use depends on a seed taken from the date, so another agent of the same user may
    // sit under a different seed than the one this agent would pick. All names from seed 0 up to
    // the maximum, exclusive, are therefore looked up, not just today's.
    for (unsigned seed = 0; seed < daemonConnectionNameMaximalSeed(); ++seed) {
        auto name = daemonConnectionNameAndSeed(user, seed);
        if (!name) return false;
        names.push_back(*name);
    }
    auto owned = server->hasOwner(names);
    // An empty result ends the setup just like a found owner: the agent goes on only when it is
    // told that no name is taken.
    if (!owned || *owned) return false;
    std::string name =
        *daemonConnectionNameAndSeed(user, daemonConnectionNameSeed(scheduler_->date()));
    {
        // Stored before the name is registered, because a program may call as soon as the name
        // exists, and distributedNotificationObject() must then already have its answer.
        std::lock_guard guard(lock_);
        distributedNotificationObject_ = name + ".notification";
        serverConnection_ = server;
    }
    if (!server->registerName(name)) {
        // Takes back the server and notification object stored just above, so post() has nothing
        // to send through.
        stopServer();
        return false;
    }
    // The announcement waits two seconds after the name is registered. The task holds a plain
    // pointer to this object, so it is kept in a member for stopServer() to cancel.
    auto timer = scheduler_->after(std::chrono::seconds(2),
                                   [this] { postDaemonConnectionBecomeAvailableNotification(); });
    std::lock_guard guard(lock_);
    becomeAvailableTimer_ = std::move(timer);
    return true;
}

void STVDaemonConnection::answerCalls() {
    {
        // The flag changes under the lock the waiters test it with, so a call that has just seen
        // it false cannot miss the notification. Nothing here closes the gate again: once open, it
        // stays open.
        std::lock_guard guard(answeringLock_);
        answering_ = true;
    }
    answeringChanged_.notify_all();
}

void STVDaemonConnection::waitUntilAnswering() {
    // Returns at once when the gate is open. The condition is tested again after each wake-up, so
    // a spurious one does not let a call through.
    std::unique_lock guard(answeringLock_);
    answeringChanged_.wait(guard, [this] { return answering_; });
}

// Can be called again at no cost: a later call finds no timer and no server. Observing ends first,
// so no adapter news is forwarded while the server goes down.
void STVDaemonConnection::stopServer() {
    // A held call must end for the server to stop.
    answerCalls();
    stopToObserveUserConnectionNotifications();
    stopToObserveDeviceConnectionNotifications();
    std::shared_ptr<platform::ipc::Server> server;
    std::shared_ptr<platform::Scheduler::Task> timer;
    {
        // The members are only moved out under the lock; cancelling and stopping happen after it
        // is released. Stopping waits for calls being served, and some of them, such as
        // lastLoginEmail(), need this same lock, so holding it here could block both sides for
        // good.
        std::lock_guard guard(lock_);
        server = std::move(serverConnection_);
        serverConnection_.reset();
        distributedNotificationObject_.reset();
        timer = std::move(becomeAvailableTimer_);
        becomeAvailableTimer_.reset();
    }
    if (timer) timer->cancel();
    if (server) stopServing(*server);
}

void STVDaemonConnection::startToObserveUserConnectionNotifications() {
    // An object without a user adapter has nothing to observe.
    if (!userConnection_) return;
    userConnectionNotifications_.start(
        {IUserConnection::kIUserConnectionConnectionStatusChangedNotification,
         IUserConnection::kIUserConnectionAutoLoginUDIDChangedNotification,
         IUserConnection::kIUserConnectionLoginErrorNotification,
         IUserConnection::kIUserConnectionAccountInfoChangedNotification,
         IUserConnection::kIUserConnectionNewMessageReceived},
        userConnection_.get(),
        [this](const platform::Notification& n) { userConnectionNotificationReceived(n); });
}

void STVDaemonConnection::stopToObserveUserConnectionNotifications() {
    userConnectionNotifications_.stop();
}

void STVDaemonConnection::startToObserveDeviceConnectionNotifications() {
    if (!deviceConnection_) return;
    deviceConnectionNotifications_.start(
        {IDeviceConnection::kIDeviceConectionDeviceListChangedNotification,
         IDeviceConnection::kIDeviceConectionDeviceErrorNotification,
         IDeviceConnection::kIDeviceConectionDeviceConfigurationStatusChangedNotification,
         IDeviceConnection::kIDeviceConectionDevicePreviousConfiguringStatusChangedNotification},
        deviceConnection_.get(),
        [this](const platform::Notification& n) { deviceConnectionNotificationReceived(n); });
}

void STVDaemonConnection::stopToObserveDeviceConnectionNotifications() {
    deviceConnectionNotifications_.stop();
}

void STVDaemonConnection::userConnectionNotificationReceived(
    const platform::Notification& notification) {
    // News is dropped once observing has stopped, and also when it comes from any object other
    // than this server's own adapter, since the names alone do not tell one adapter from another.
    if (!userConnectionNotifications_.isObserving() || !userConnection_ ||
        notification.object != userConnection_.get())
        return;
    const std::string& name = notification.name;
    const Value userInfo = notification.userInfo ? *notification.userInfo : Value();
    if (name == IUserConnection::kIUserConnectionConnectionStatusChangedNotification) {
        // Forgotten before the news goes out: a program that asks on hearing it finds no login
        // in progress.
        if (userConnection_->connectionStatus() == 2) {
            std::lock_guard guard(lock_);
            lastLoginEmail_.reset();
        }
        postDaemonConnectionConnectionStatusChangedNotification();
    } else if (name == IUserConnection::kIUserConnectionLoginErrorNotification) {
        postDeamonConnectionLoginErrorNotification(
            userInfo[IUserConnection::kIUserConnectionLoginErrorKey]);
    } else if (name == IUserConnection::kIUserConnectionAccountInfoChangedNotification) {
        postDaemonConnectionAccountInfoChangedNotification();
    } else if (name == IUserConnection::kIUserConnectionAutoLoginUDIDChangedNotification) {
        postDaemonConnectionAutoLoginUDIDChangedNotification(userInfo);
    } else if (name == IUserConnection::kIUserConnectionNewMessageReceived) {
        postNewMessageReceivedNotification(userInfo);
    }
}

void STVDaemonConnection::deviceConnectionNotificationReceived(
    const platform::Notification& notification) {
    if (!deviceConnectionNotifications_.isObserving() || !deviceConnection_ ||
        notification.object != deviceConnection_.get())
        return;
    const std::string& name = notification.name;
    // The list itself is not sent: the notification only tells programs that it changed, and they
    // fetch it with deviceList().
    if (name == IDeviceConnection::kIDeviceConectionDeviceListChangedNotification) {
        postDeamonConnectionDeviceListChangedNotification();
    } else if (name == IDeviceConnection::kIDeviceConectionDeviceErrorNotification) {
        const Value userInfo = notification.userInfo ? *notification.userInfo : Value();
        postDeamonConnectionDeviceErrorNotification(
            userInfo[IDeviceConnection::kIDeviceConectionDeviceErrorNotificationErrorKey]);
    } else if (name ==
               IDeviceConnection::kIDeviceConectionDeviceConfigurationStatusChangedNotification) {
        postDeamonConnectionDeviceConfigurationStatusChangedNotification();
    } else if (name == IDeviceConnection::
                           kIDeviceConectionDevicePreviousConfiguringStatusChangedNotification) {
        postDeamonConnectionDevicePreviousConfiguringStatusChangedNotification();
    }
}

// Sends one notification, or silently nothing when no server is set. The server and object name
// are copied under the lock and used after it: the copied pointer keeps the server alive if
// stopServer() runs meanwhile, and the lock is not held for the length of the sending.
void STVDaemonConnection::post(const char* name, const Value& userInfo) {
    std::shared_ptr<platform::ipc::Server> server;
    std::string object;
    {
        std::lock_guard guard(lock_);
        if (!serverConnection_ || !distributedNotificationObject_) return;
        server = serverConnection_;
        object = *distributedNotificationObject_;
    }
    server->post(name, object, userInfo);
}

void STVDaemonConnection::postDaemonConnectionBecomeAvailableNotification() {
    post(kIDaemonConnectionBecomeAvailableNotification);
}

void STVDaemonConnection::postDaemonConnectionConnectionStatusChangedNotification() {
    post(kIDaemonConnectionConnectionStatusChangedNotification);
}

// A login error is announced even when no usable error came with it; the notification then carries
// null. The device error below differs: without a dictionary it is not posted at all.
void STVDaemonConnection::postDeamonConnectionLoginErrorNotification(const Value& error) {
    // Errors travel in their dictionary form; anything else is no error.
    post(kIDaemonConnectionLoginErrorNotification,
         error.isDictionary() ? STVError::fromDictionary(error).dictionary() : Value());
}

void STVDaemonConnection::postDaemonConnectionAccountInfoChangedNotification() {
    post(kIDaemonConnectionAccountInfoChangedNotification);
}

void STVDaemonConnection::postDaemonConnectionAutoLoginUDIDChangedNotification(
    const Value& userInfo) {
    post(kIDaemonConnectionAutoLoginUDIDChangedNotification, userInfo);
}

void STVDaemonConnection::postNewMessageReceivedNotification(const Value& userInfo) {
    post(kIDaemonConnectionNewMessageReceivedNotification, userInfo);
}

void STVDaemonConnection::postDeamonConnectionDeviceListChangedNotification() {
    post(kIDaemonConnectionDeviceListChangedNotification);
}

void STVDaemonConnection::postDeamonConnectionDeviceErrorNotification(const Value& error) {
    if (!error.isDictionary()) return;
    post(kIDaemonConnectionDeviceErrorNotification, STVError::fromDictionary(error).dictionary());
}

void STVDaemonConnection::postDeamonConnectionDeviceConfigurationStatusChangedNotification() {
    post(kIDaemonConnectionDeviceConfigurationStatusChangedNotification);
}

void STVDaemonConnection::postDeamonConnectionDevicePreviousConfiguringStatusChangedNotification() {
    post(kIDaemonConnectionDevicePreviousConfiguringStatusChangedNotification);
}

// Null options mean there is nothing to announce, so no notification goes out for them.
void STVDaemonConnection::postBandwidthOptionsChangedNotification(
    const std::shared_ptr<const STVBandwidthOptions>& options) {
    if (options) post(kIDaemonConnectionBandwidthOptionsChangedNotification);
}

void STVDaemonConnection::postSTVEventNotificationWithObject(const Value& userInfo) {
    post(kIDaemonConnectionSTVEventNotification, userInfo);
}

// Carries no state; a program that hears it asks isServerReachable() for the present one.
void STVDaemonConnection::reachabilityStatusDidChanged(STVReachability&) {
    post(kIDaemonConnectionServerReachabilityChanged);
}

// Answers the bus name with ".notification" added, the object under which post() sends. Empty text
// means that no server is set up or that it has been stopped.
std::string STVDaemonConnection::distributedNotificationObject() {
    std::lock_guard guard(lock_);
    return distributedNotificationObject_.value_or("");
}

void STVDaemonConnection::performCallback(const std::string& query) {
    userConnection_->performCallback(query);
}

void STVDaemonConnection::updateUDIDWithLocation(const std::string& location) {
    userConnection_->updateUDIDWithLocation(location);
}

std::optional<std::string> STVDaemonConnection::udidWithLocation(const std::string& location) {
    return userConnection_->udidWithLocation(location);
}

void STVDaemonConnection::signUpWithFirstName(const std::string& firstName,
                                              const std::string& lastName, const std::string& email,
                                              const std::string& password) {
    userConnection_->signUpWithFirstName(firstName, lastName, email, password);
}

void STVDaemonConnection::loginWithEmail(const std::string& email, const std::string& password) {
    {
        // The email is stored before the login starts, because the news of a finished login clears
        // it; stored afterwards, it could remain although the user is already logged in. The lock
        // is released before the call, since the handler of that news takes it as well.
        std::lock_guard guard(lock_);
        lastLoginEmail_ = email;
    }
    userConnection_->loginWithEmail(email, password);
}

void STVDaemonConnection::logout() {
    userConnection_->logout();
}

std::string STVDaemonConnection::clientVersion() {
    return STVNetworkTool::versionForDisplaying();
}

std::optional<std::string> STVDaemonConnection::lastLoginEmail() {
    std::lock_guard guard(lock_);
    return lastLoginEmail_;
}

// Answers nothing in every state, so programs that ask over the bus receive null.
std::optional<std::string> STVDaemonConnection::lastPassword() {
    return std::nullopt;
}

void STVDaemonConnection::sendLog(const std::string& message, int32_t logLevel,
                                  bool withBacktrace) {
    // The bus handler has already limited the level to the range of the logger, so for calls from
    // there the cast to unsigned cannot wrap a negative number.
    STVLogger::defaultLogger().logWithLevel(static_cast<unsigned>(logLevel), "", message,
                                            withBacktrace);
}

std::vector<std::shared_ptr<const STVDeviceWithBackupInfo>> STVDaemonConnection::deviceList() {
    return deviceConnection_->deviceList();
}

std::optional<STVAccountInfo> STVDaemonConnection::accountInfo() {
    return userConnection_->currentAccountInfo();
}

std::shared_ptr<const STVBandwidthOptions> STVDaemonConnection::bandwidthOptions() {
    return userConnection_->currentBandwidthOptions();
}

int32_t STVDaemonConnection::currentBandwidth() {
    double multiplier = STVBandwidthLimiter::sharedBandwidthLimiter().bandwidthMultiplier();
    return static_cast<int32_t>(std::floor(multiplier * 100.0));
}

void STVDaemonConnection::updateBandwidthOptions(
    std::shared_ptr<const STVBandwidthOptions> options) {
    // The adapter gets the options before the change is announced, so a program that asks on
    // hearing the news does not ask ahead of the update.
    userConnection_->updateBandwidthOptions(options);
    postBandwidthOptionsChangedNotification(options);
}

std::shared_ptr<STVCommonInfo> STVDaemonConnection::commonInfo() {
    return deviceConnection_->commonInfo();
}

uint64_t STVDaemonConnection::deviceConfiguringStatusAndIDOfCurrentDevice(
    std::optional<std::string>* currentDeviceID,
    std::optional<std::vector<std::string>>* remainDeviceIDs,
    std::optional<STVError>* currentError) {
    return deviceConnection_->deviceConfiguringStatusAndIDOfCurrentDevice(
        currentDeviceID, remainDeviceIDs, currentError);
}

void STVDaemonConnection::enableBackupForDevicesWithIDs(
    const std::optional<std::vector<std::string>>& enable,
    const std::optional<std::vector<std::string>>& disable,
    const std::optional<std::map<std::string, STVFolderTree::Node>>& folderTrees) {
    deviceConnection_->enableBackupForDevicesWithIDs(enable, disable, folderTrees);
}

void STVDaemonConnection::userNotifiedAboutWaitingOfAction() {
    deviceConnection_->userNotifiedAboutWaitingOfAction();
}

void STVDaemonConnection::retryUserAction() {
    deviceConnection_->retryUserAction();
}

void STVDaemonConnection::cancelUserAction() {
    deviceConnection_->cancelUserAction();
}

// Can block until the device can be configured, so the bus reaches it through the deferred handler
// and its own thread. A direct caller waits on the calling thread.
STVFolderTree::Node STVDaemonConnection::getFolderTreeForDeviceWithUID(
    const std::optional<std::string>& uid) {
    return deviceConnection_->getFolderTreeForDeviceWithUID(uid);
}

bool STVDaemonConnection::isConfigurationUnavailableForDeviceWithID(
    const std::optional<std::string>& uid) {
    return deviceConnection_->isConfigurationUnavailableForDeviceWithID(uid);
}

int32_t STVDaemonConnection::previousConfiguringStatus() {
    return deviceConnection_->previousConfiguringStatus();
}

void STVDaemonConnection::setPreviousConfiguringStatusToConfigured() {
    deviceConnection_->setPreviousConfiguringStatusToConfigured();
}

bool STVDaemonConnection::isServerReachable() {
    return STVReachability::sharedInstance().isServersReachable();
}

int32_t STVDaemonConnection::connectionStatus() {
    std::uint64_t status = userConnection_->connectionStatus();
    // Compared before narrowing, so that a large value cannot turn into a valid one: 4294967297
    // would become 1 when cut to 32 bits, but here it gives 0. Everything other than 1 and 2 is
    // reported as logged out.
    return status == 1 || status == 2 ? static_cast<int32_t>(status) : 0;
}
