#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/client/STVService.h"
#include "connector/STVError.h"
#include "drive/CallDeadline.h"
#include "drive/FSObject.h"
#include "drive/ServiceStall.h"

// The outcome of one blocking remote call: the reply's value or the service's error.
template <typename T>
struct RemoteReply {
    std::optional<T> value;
    STVError error;
    // The service did not answer by the deadline (the error is then FSObject::timeoutError()).
    bool ranOutOfTime = false;
    bool succeeded() const { return value.has_value(); }
};

// Queues one request and waits until one of its call-backs has run, or until `deadline`: then
// the request is cancelled and the reply is FSObject::timeoutError(). The call-backs only store
// the outcome (on the network thread, or at once on this thread when the service refuses the
// request), so they never wait for anything; the caller looks at the reply after the wait.
// `queue` receives the success and error call-backs, hands them to a facade of the service and
// answers the request's id.
template <typename T>
RemoteReply<T> remoteCall(
    const std::function<STVService::Id(STVService::Success<T>, STVService::ErrorBlock)>& queue,
    const std::function<void()>& wake, CallDeadline::Clock::time_point deadline,
    const std::function<void(const STVService::Id&)>& cancel) {
    struct Completion {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        RemoteReply<T> reply;
    };
    auto completion = std::make_shared<Completion>();
    auto finish = [completion](auto fill) {
        std::lock_guard<std::mutex> guard(completion->lock);
        if (completion->finished) return;
        fill(completion->reply);
        completion->finished = true;
        completion->done.notify_all();
    };
    if (CallDeadline::Clock::now() >= deadline) {
        RemoteReply<T> late;
        late.error = FSObject::timeoutError();
        return late;
    }
    STVService::Id id = queue(
        [finish](const T& value) { finish([&](RemoteReply<T>& reply) { reply.value = value; }); },
        [finish](const STVError& error) {
            finish([&](RemoteReply<T>& reply) { reply.error = error; });
        });
    if (wake) wake();
    std::unique_lock<std::mutex> guard(completion->lock);
    if (!completion->done.wait_until(guard, deadline, [&] { return completion->finished; })) {
        // A reply that comes after this is dropped with the request.
        completion->finished = true;
        completion->reply.error = FSObject::timeoutError();
        completion->reply.ranOutOfTime = true;
        guard.unlock();
        if (cancel) cancel(id);
        return std::move(completion->reply);
    }
    return std::move(completion->reply);
}

// A blocking remote call of a node: the facade is called on the drive's service with the
// current client, within the time the file-system call has left. While the service is stalled
// nothing is sent and the call fails at once. `send` answers the id the facade gave.
template <typename T, typename Send>
RemoteReply<T> nodeRequest(Send send) {
    if (ServiceStall::shared().stalled()) {
        RemoteReply<T> refused;
        refused.error = FSObject::timeoutError();
        return refused;
    }
    const FSObject::Environment& environment = FSObject::environment();
    std::shared_ptr<STVClient> client = FSObject::currentClient();
    STVService* service = environment.service;
    RemoteReply<T> reply = remoteCall<T>(
        [&](STVService::Success<T> onSuccess, STVService::ErrorBlock onError) {
            return send(*service, client, std::move(onSuccess), std::move(onError));
        },
        environment.wake, CallDeadline::forRequest(environment.callLimit),
        [service, wake = environment.wake](const STVService::Id& id) {
            service->cancelRequestWithID(id);
            if (wake) wake();
        });
    if (reply.ranOutOfTime) ServiceStall::shared().requestTimedOut();
    return reply;
}
