/*
 * Turns method calls into messages to the agent and its replies into plain values. Everything goes
 * through call(), which repeats a timed-out message once and gives the connection up when an error
 * shows that the agent is not there; result() picks the first value of a reply. Callers see a
 * failure as an empty, missing, zero or false result. Once lost_ is set nothing more is sent, and
 * it is not cleared here.
 */
#include "pane/STVDaemonConnectionProxy.h"

#include <set>

#include "pane/AgentBus.h"
#include "platform/ipc/Reply.h"

using platform::Value;
using platform::ipc::Reply;

namespace {

// Errors with which the agent itself answered; any other means it did not answer at all.
bool isAnswerOfTheAgent(const std::string& errorName) {
    // An unknown method or interface counts as an answer: the agent is running but lacks the
    // member, so the connection is kept.
    static const std::set<std::string> answers{Reply::kInvalidArgs, Reply::kFailed,
                                               "org.freedesktop.DBus.Error.UnknownMethod",
                                               "org.freedesktop.DBus.Error.UnknownInterface"};
    return answers.count(errorName) != 0;
}

// The bus gave up waiting for the answer; the agent may still be at work on it.
bool isTimeout(const std::string& errorName) {
    // A missed deadline can come under any of these names, and call() must tell it from a lost
    // connection.
    return errorName == "org.freedesktop.DBus.Error.NoReply" ||
           errorName == "org.freedesktop.DBus.Error.Timeout" ||
           errorName == "org.freedesktop.DBus.Error.TimedOut";
}

// Empty text stays a value; only something that is not text gives none.
std::optional<std::string> textOrNone(const Value& value) {
    if (const std::string* text = value.asText()) return *text;
    return std::nullopt;
}

// A value that is not a list gives none, while an empty list stays an empty list. Items that are
// not text are skipped: "a", 3, "b" gives "a" and "b".
std::optional<std::vector<std::string>> textsOrNone(const Value& value) {
    const Value::Array* items = value.asArray();
    if (items == nullptr) return std::nullopt;
    std::vector<std::string> texts;
    for (const Value& item : *items)
        if (const std::string* text = item.asText()) texts.push_back(*text);
    return texts;
}

// A missing list is sent as an empty one, so the agent sees no difference between them.
Value texts(const std::optional<std::vector<std::string>>& values) {
    Value::Array items;
    if (values) items.assign(values->begin(), values->end());
    return Value(std::move(items));
}

// A missing value, or one that is no integer, reads as 0.
int32_t int32Of(const Value& value) {
    return static_cast<int32_t>(value.asInteger().value_or(0));
}

}  // namespace

// The bus must not be null, since call() uses it unchecked. The time limit holds for each attempt,
// so with 5 s a call can block for about 10 s. The lost handler may be empty and runs at most
// once.
STVDaemonConnectionProxy::STVDaemonConnectionProxy(std::shared_ptr<AgentBus> bus,
                                                   std::chrono::milliseconds timeLimit,
                                                   std::function<void()> lost)
    : bus_(std::move(bus)), timeLimit_(timeLimit), lostHandler_(std::move(lost)) {}

// Gives none on failure, and an empty list when the agent answered without values.
std::optional<std::vector<Value>> STVDaemonConnectionProxy::call(std::string_view member,
                                                                 std::vector<Value> arguments) {
    // Reset even when the connection is already lost, so the flag speaks of the latest call only.
    lastCallTimedOut_ = false;
    if (lost_) return std::nullopt;
    // The arguments are not moved here, because a second attempt needs them again.
    Reply reply = bus_->call(std::string(member), arguments, timeLimit_);
    // One more try after a timeout. The agent may still be at work on the first message, so it can
    // get the same request twice.
    if (!reply.ok() && isTimeout(reply.error->name))
        reply = bus_->call(std::string(member), arguments, timeLimit_);
    if (reply.ok()) return std::move(reply.values);
    // A second timeout is only noted: a slow agent does not cost the connection, and the next call
    // is sent as usual.
    if (isTimeout(reply.error->name)) {
        lastCallTimedOut_ = true;
    } else if (!isAnswerOfTheAgent(reply.error->name)) {
        // Set before the handler runs, so that a call made from the handler returns at once
        // instead of reporting the loss again.
        lost_ = true;
        if (lostHandler_) lostHandler_();
    }
    return std::nullopt;
}

Value STVDaemonConnectionProxy::result(std::string_view member, std::vector<Value> arguments) {
    auto values = call(member, std::move(arguments));
    // A failed call and a reply without values look the same to the caller: an empty Value.
    if (!values || values->empty()) return {};
    return (*values)[0];
}

std::string STVDaemonConnectionProxy::distributedNotificationObject() {
    return textOrNone(result("distributedNotificationObject")).value_or("");
}

void STVDaemonConnectionProxy::performCallback(const std::string& query) {
    // Requests without a result still wait for the agent's answer and then drop it, so they block
    // like the others.
    call("performCallback", {query});
}

void STVDaemonConnectionProxy::updateUDIDWithLocation(const std::string& location) {
    call("updateUDIDWithLocation", {location});
}

std::optional<std::string> STVDaemonConnectionProxy::udidWithLocation(const std::string& location) {
    // No answer gives none, for which STVAutoLogin opens the plain web site.
    return textOrNone(result("udidWithLocation", {location}));
}

void STVDaemonConnectionProxy::signUpWithFirstName(const std::string& firstName,
                                                   const std::string& lastName,
                                                   const std::string& email,
                                                   const std::string& password) {
    // The order in the braces is the order of the arguments in the message.
    call("signUpWithFirstName", {firstName, lastName, email, password});
}

void STVDaemonConnectionProxy::loginWithEmail(const std::string& email,
                                              const std::string& password) {
    call("loginWithEmail", {email, password});
}

void STVDaemonConnectionProxy::logout() {
    call("logout");
}

std::string STVDaemonConnectionProxy::clientVersion() {
    return textOrNone(result("clientVersion")).value_or("");
}

std::optional<std::string> STVDaemonConnectionProxy::lastLoginEmail() {
    return textOrNone(result("lastLoginEmail"));
}

std::optional<std::string> STVDaemonConnectionProxy::lastPassword() {
    return textOrNone(result("lastPassword"));
}

void STVDaemonConnectionProxy::sendLog(const std::string& message, int32_t logLevel,
                                       bool withBacktrace) {
    call("sendLog", {message, logLevel, withBacktrace});
}

std::vector<std::shared_ptr<const STVDeviceWithBackupInfo>> STVDaemonConnectionProxy::deviceList() {
    std::vector<std::shared_ptr<const STVDeviceWithBackupInfo>> devices;
    Value list = result("deviceList");
    // Entries that cannot be read as a device are left out, so the list may be shorter than the
    // agent's. A failed call gives an empty list, just as having no devices does.
    if (const Value::Array* items = list.asArray()) {
        for (const Value& item : *items)
            if (auto device = STVDeviceWithBackupInfo::fromDictionary(item))
                devices.push_back(std::move(device));
    }
    return devices;
}

std::optional<STVAccountInfo> STVDaemonConnectionProxy::accountInfo() {
    return STVAccountInfo::fromDictionary(result("accountInfo"));
}

std::shared_ptr<const STVBandwidthOptions> STVDaemonConnectionProxy::bandwidthOptions() {
    return STVBandwidthOptions::fromDictionary(result("bandwidthOptions"));
}

int32_t STVDaemonConnectionProxy::currentBandwidth() {
    return int32Of(result("currentBandwidth"));
}

void STVDaemonConnectionProxy::updateBandwidthOptions(
    std::shared_ptr<const STVBandwidthOptions> options) {
    // Missing options go out as an empty Value, so the message keeps its one argument.
    call("updateBandwidthOptions", {options ? options->dictionaryRepresentation() : Value()});
}

std::shared_ptr<STVCommonInfo> STVDaemonConnectionProxy::commonInfo() {
    return STVCommonInfo::fromDictionary(result("commonInfo"));
}

uint64_t STVDaemonConnectionProxy::deviceConfiguringStatusAndIDOfCurrentDevice(
    std::optional<std::string>* currentDeviceID,
    std::optional<std::vector<std::string>>* remainDeviceIDs,
    std::optional<STVError>* currentError) {
    auto values = call("deviceConfiguringStatusAndIDOfCurrentDevice");
    // A failed call, or a reply with any number of values but four, is replaced by four empty
    // values. The caller's variables are then still overwritten, with no device, no list and no
    // error, and the status is 0.
    if (!values || values->size() != 4) values = std::vector<Value>(4);
    // Taken only after the line above, which may replace the list it refers to.
    const Value& error = (*values)[3];
    // Each output may be null when the caller does not want it.
    if (currentDeviceID) *currentDeviceID = textOrNone((*values)[1]);
    if (remainDeviceIDs) *remainDeviceIDs = textsOrNone((*values)[2]);
    if (currentError) {
        *currentError = error.isDictionary()
                            ? std::optional<STVError>(STVError::fromDictionary(error))
                            : std::nullopt;
    }
    return (*values)[0].asUnsigned().value_or(0);
}

void STVDaemonConnectionProxy::enableBackupForDevicesWithIDs(
    const std::optional<std::vector<std::string>>& enable,
    const std::optional<std::vector<std::string>>& disable,
    const std::optional<std::map<std::string, STVFolderTree::Node>>& folderTrees) {
    Value::Dictionary trees;
    if (folderTrees) {
        // A device without a tree is left out of the message: with a tree for "a" and null for
        // "b", only "a" is sent.
        for (const auto& [id, tree] : *folderTrees)
            if (tree) trees.emplace(id, tree->dictionaryRepresentation());
    }
    call("enableBackupForDevicesWithIDs", {texts(enable), texts(disable), Value(std::move(trees))});
}

void STVDaemonConnectionProxy::userNotifiedAboutWaitingOfAction() {
    call("userNotifiedAboutWaitingOfAction");
}

void STVDaemonConnectionProxy::retryUserAction() {
    call("retryUserAction");
}

void STVDaemonConnectionProxy::cancelUserAction() {
    call("cancelUserAction");
}

STVFolderTree::Node STVDaemonConnectionProxy::getFolderTreeForDeviceWithUID(
    const std::optional<std::string>& uid) {
    // The agent reads empty text as no device.
    return STVFolderTree::fromDictionary(
        result("getFolderTreeForDeviceWithUID", {uid.value_or("")}));
}

bool STVDaemonConnectionProxy::isConfigurationUnavailableForDeviceWithID(
    const std::optional<std::string>& uid) {
    // False also stands for no answer, so it does not prove that the configuration is available.
    return result("isConfigurationUnavailableForDeviceWithID", {uid.value_or("")})
        .asBool()
        .value_or(false);
}

int32_t STVDaemonConnectionProxy::previousConfiguringStatus() {
    // Without an answer this is 0, which is neither of the two statuses the setup wizard acts on.
    return int32Of(result("previousConfiguringStatus"));
}

void STVDaemonConnectionProxy::setPreviousConfiguringStatusToConfigured() {
    call("setPreviousConfiguringStatusToConfigured");
}

bool STVDaemonConnectionProxy::isServerReachable() {
    // A silent agent counts as an unreachable server.
    return result("isServerReachable").asBool().value_or(false);
}

int32_t STVDaemonConnectionProxy::connectionStatus() {
    // A status of 0 may also mean that the agent gave no answer.
    return int32Of(result("connectionStatus"));
}
