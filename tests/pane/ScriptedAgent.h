#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connector/DaemonConnectionName.h"
#include "connector/IDaemonConnection.h"
#include "platform/Value.h"
#include "platform/ipc/Client.h"
#include "platform/ipc/Server.h"
#include "support/Waiting.h"

namespace panetesting {

using platform::Value;

// A stand-in of the agent's vended object on a test's bus, under one of a user's port names:
// every method of the wire table answers what the test scripted (by default the empty answer
// of its result types), records its calls, and can be made to hang until released.
class ScriptedAgent {
  public:
    ScriptedAgent(const std::string& busAddress, const std::string& user, unsigned seed)
        : busAddress_(busAddress), portName_(*daemonConnectionNameAndSeed(user, seed)) {
        std::vector<platform::ipc::Server::Method> methods;
        for (const auto& member : kDaemonConnectionMembers) {
            std::string name(member.name);
            methods.push_back({name, std::string(member.in), std::string(member.out),
                               [this, name](const std::vector<Value>& arguments) {
                                   return serve(name, arguments);
                               }});
            answers_[name] = emptyAnswer(member.out);
        }
        answers_["distributedNotificationObject"] = {Value(notificationObject())};
        server_ = platform::ipc::Server::create(std::move(methods), busAddress);
        if (server_ && !server_->registerName(portName_)) server_.reset();
    }
    ~ScriptedAgent() { stop(); }

    bool isServing() const { return server_ != nullptr; }
    std::string notificationObject() const { return portName_ + ".notification"; }

    void answer(const std::string& member, std::vector<Value> values) {
        std::lock_guard lock(mutex_);
        answers_[member] = std::move(values);
    }
    // The member's calls wait until release() (or the end of the agent).
    void hang(const std::string& member) {
        std::lock_guard lock(mutex_);
        hanging_ = member;
    }
    void release() { released_.raise(); }

    // Keeps the agent busy as another program's long call does: that program calls `member`,
    // which hangs until release(). Returns once the agent is at work on the call (the test
    // checks calls(member)); the future ends with the call.
    std::future<void> busyWithAnotherProgramsCall(const std::string& member) {
        hang(member);
        const size_t before = calls(member).size();
        std::promise<bool> connected;
        auto made = connected.get_future();
        auto call = std::async(std::launch::async, [this, member, &connected] {
            auto other = platform::ipc::Client::create({portName_}, {}, busAddress_);
            const bool ok = other && other->connect();
            connected.set_value(ok);
            if (ok) other->call(member, "", {}, std::chrono::seconds(30));
        });
        if (made.get()) testsupport::eventually([&] { return calls(member).size() > before; });
        return call;
    }

    // The arguments of each call of the member so far.
    std::vector<std::vector<Value>> calls(const std::string& member) const {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<Value>> found;
        for (const auto& [name, arguments] : calls_)
            if (name == member) found.push_back(arguments);
        return found;
    }

    bool post(const std::string& name, const Value& userInfo = {}) {
        return post(name, notificationObject(), userInfo);
    }
    bool post(const std::string& name, const std::string& object, const Value& userInfo) {
        return server_ && server_->post(name, object, userInfo);
    }

    // Gives up the name, as an agent that ends does.
    void stop() {
        release();
        if (server_) server_->stop();
        server_.reset();
    }

  private:
    static std::vector<Value> emptyAnswer(std::string_view out) {
        // The device list, "aa{sv}", is the one result that is an array.
        if (out.substr(0, 1) == "a") return {Value(Value::Array{})};
        static const std::map<char, Value> empty{{'s', Value(std::string())},
                                                 {'i', Value(0)},
                                                 {'t', Value(0u)},
                                                 {'b', Value(false)},
                                                 {'v', Value()}};
        std::vector<Value> values;
        for (char type : out) values.push_back(empty.at(type));
        return values;
    }

    platform::ipc::Reply serve(const std::string& member, const std::vector<Value>& arguments) {
        bool hangs = false;
        std::vector<Value> values;
        {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(member, arguments);
            hangs = hanging_ == member;
            values = answers_[member];
        }
        if (hangs) released_.wait();
        return platform::ipc::Reply{std::move(values), std::nullopt};
    }

    std::string busAddress_;
    std::string portName_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Value>> answers_;
    std::vector<std::pair<std::string, std::vector<Value>>> calls_;
    std::string hanging_;
    testsupport::Flag released_;
    std::unique_ptr<platform::ipc::Server> server_;
};

}  // namespace panetesting
