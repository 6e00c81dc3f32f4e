#include "tray/InternetCheck.h"

#include "common/STVUserDefaults.h"
#include "pane/MainQueue.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

struct WebSiteReachability::Shared {
    std::atomic<std::uint32_t> flags{0};
    std::function<void()> changed;  // main thread only
};

WebSiteReachability::WebSiteReachability(MainQueue& mainQueue, const std::string& webSiteURL,
                                         std::optional<std::string> connectTo)
    : shared_(std::make_shared<Shared>()) {
    std::string host = hostOf(webSiteURL);
    if (host.empty()) return;
    std::weak_ptr<Shared> weak = shared_;
    thread_ = platform::Thread::start("web site reachability", [&mainQueue, weak, host, connectTo] {
        auto reachability = platform::Reachability::createWithName(host, connectTo);
        if (!reachability) return;
        reachability->setCallback([&mainQueue, weak](platform::Reachability&, std::uint32_t flags) {
            auto shared = weak.lock();
            if (!shared) return;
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
    thread_->runLoop()->perform([thread = thread_] { thread->cancel(); });
    thread_->waitUntilFinished(std::chrono::minutes(1));
}

bool WebSiteReachability::hasInternet() const {
    return shared_->flags.load() == platform::Reachability::kReachable;
}

void WebSiteReachability::setChangeHandler(std::function<void()> handler) {
    shared_->changed = std::move(handler);
}

std::string WebSiteReachability::hostOf(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return {};
    start += 3;
    size_t end = url.find_first_of(":/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::optional<std::string> WebSiteReachability::connectToSetting(const std::string& host) {
    platform::Value map = STVUserDefaults::standardUserDefaults().objectForKey("ServiceConnectTo");
    const auto* entries = map.asDictionary();
    if (entries == nullptr) return std::nullopt;
    auto entry = entries->find(host);
    if (entry == entries->end() || entry->second.asText() == nullptr) return std::nullopt;
    return *entry->second.asText();
}
