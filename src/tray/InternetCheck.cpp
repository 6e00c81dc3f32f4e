/*
 * Keeps the last known reachability of one host in state shared between a watcher thread and the
 * main thread. The watcher's callback stores the new flags and then queues the change handler on
 * the main queue, while a question only reads the stored flags. Destruction ends the watcher's
 * loop and waits for the thread.
 */
#include "tray/InternetCheck.h"

#include "agent/client/STVNetworkTool.h"
#include "pane/MainQueue.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

struct WebSiteReachability::Shared {
    std::atomic<std::uint32_t> flags{0};
    std::function<void()> changed;  // main thread only
};

WebSiteReachability::WebSiteReachability(MainQueue& mainQueue, const std::string& webSiteURL)
    : shared_(std::make_shared<Shared>()) {
    std::string host = STVNetworkTool::hostOfURL(webSiteURL);
    // Without a host no thread starts, so the flags stay 0.
    if (host.empty()) return;
    std::optional<std::string> connectTo = STVNetworkTool::connectToForHost(host);
    // The watcher holds the state only weakly: a callback or queued call that comes after
    // destruction finds nothing to lock and does nothing.
    std::weak_ptr<Shared> weak = shared_;
    thread_ = platform::Thread::start("web site reachability", [&mainQueue, weak, host, connectTo] {
        auto reachability = platform::Reachability::createWithName(host, connectTo);
        if (!reachability) return;
        reachability->setCallback([&mainQueue, weak](platform::Reachability&, std::uint32_t flags) {
            auto shared = weak.lock();
            if (!shared) return;
            // Stored before the handler is queued, so a handler that asks hasInternet() sees this
            // value or a later one.
            shared->flags = flags;
            mainQueue.perform([weak] {
                auto alive = weak.lock();
                if (alive && alive->changed) alive->changed();
            });
        });
        auto& loop = platform::RunLoop::current();
        reachability->scheduleWithRunLoop(loop);
        loop.addEmptySource(platform::RunLoop::kDefaultMode);
        auto self = platform::Thread::current();
        while (!self->isCancelled())
            loop.runMode(platform::RunLoop::kDefaultMode, std::chrono::hours(1));
        reachability->unscheduleFromRunLoop();
    });
}

WebSiteReachability::~WebSiteReachability() {
    if (!thread_) return;
    // Cancelled from within the watcher's own loop, where a pass may last up to an hour before the
    // flag is read again.
    thread_->runLoop()->perform([thread = thread_] { thread->cancel(); });
    thread_->waitUntilFinished(std::chrono::minutes(1));
}

bool WebSiteReachability::hasInternet() const {
    return shared_->flags.load() == platform::Reachability::kReachable;
}

void WebSiteReachability::setChangeHandler(std::function<void()> handler) {
    shared_->changed = std::move(handler);
}
