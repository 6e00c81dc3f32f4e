#include "pane/backup/BackupSizeCalculator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/LocalPlace.h"
#include "common/STVFileTools.h"
#include "pane/MainQueue.h"
#include "pane/backup/FolderTreeNode.h"

namespace {

// While both queues are empty the worker waits this long for a request before it looks again.
constexpr std::chrono::seconds kIdleWait{1};

bool isFolderOrInside(const std::string& path, const std::string& folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

// The entries of a path-keyed sorted container that are `folder` or lie inside it: the folder
// itself, then the run of keys that begin with folder + "/" ('0' follows '/').
template <typename Container, typename Visit>
void eraseFolderAndInside(Container& container, const std::string& folder, Visit visit) {
    if (folder == "/") {
        for (auto it = container.begin(); it != container.end(); ++it) visit(*it);
        container.clear();
        return;
    }
    auto erase = [&](auto first, auto last) {
        for (auto it = first; it != last; ++it) visit(*it);
        container.erase(first, last);
    };
    auto self = container.find(folder);
    if (self != container.end()) erase(self, std::next(self));
    erase(container.lower_bound(folder + "/"), container.lower_bound(folder + "0"));
}

}  // namespace

struct BackupSizeCalculator::DelegateLink {
    BackupSizeCalculatorDelegate* delegate = nullptr;
};

// What other threads read, kept by the calculator across runs so that a reader never follows a
// worker that is being replaced. Only the current worker writes them.
struct BackupSizeCalculator::Figures {
    std::atomic<bool> working{false};
    std::atomic<bool> calculationInProgress{false};
    std::atomic<int64_t> summarySize{0};
};

// One run of the worker. The queues, rules, cache and warning set belong to the worker thread;
// the request queue is shared with the main thread under `mutex`.
struct BackupSizeCalculator::Worker {
    enum class Kind { kCheck, kUncheck, kReset };
    struct Request {
        Kind kind;
        std::string path;
    };

    explicit Worker(std::shared_ptr<Figures> shared) : figures(std::move(shared)) {
        figures->summarySize = 0;
        figures->calculationInProgress = false;
        figures->working = true;
    }

    const std::shared_ptr<Figures> figures;
    std::atomic<int64_t>& summarySize = figures->summarySize;
    std::atomic<bool> stopped{false};

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> requests;

    // Worker thread only.
    std::deque<std::string> queueForInclude;
    // The folders the user checked (true) and unchecked (false), none inside another of a later
    // request: a request for a folder replaces every rule inside it, so the deepest rule around
    // a folder is the latest and decides.
    std::map<std::string, bool> rules;
    std::map<std::string, int64_t> cache;
    std::set<std::string> unaccessiblePaths;
    std::optional<bool> warningShown;

    void hand(Request request) {
        // Only absolute paths name folders; anything else could never be matched or walked.
        if (request.kind != Kind::kReset && (request.path.empty() || request.path[0] != '/'))
            return;
        std::lock_guard lock(mutex);
        if (stopped) return;
        if (request.kind != Kind::kReset) figures->calculationInProgress = true;
        requests.push_back(std::move(request));
        wake.notify_all();
    }

    void stop() {
        std::lock_guard lock(mutex);
        stopped = true;
        figures->working = false;
        figures->calculationInProgress = false;
        wake.notify_all();
    }

    void run(MainQueue& mainQueue, const std::weak_ptr<DelegateLink>& delegate) {
        while (!stopped) {
            handleRequests();
            if (stopped) break;
            includeNextFolder();
            tellWarning(mainQueue, delegate);
            std::unique_lock lock(mutex);
            if (requests.empty() && queueForInclude.empty()) {
                if (!stopped) figures->calculationInProgress = false;
                wake.wait_for(lock, kIdleWait, [this] { return !requests.empty() || stopped; });
            }
        }
    }

    void handleRequests() {
        std::deque<Request> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(requests);
        }
        for (const auto& request : taken) {
            switch (request.kind) {
                case Kind::kCheck:
                    check(request.path);
                    break;
                case Kind::kUncheck:
                    uncheck(request.path);
                    break;
                case Kind::kReset:
                    reset();
                    break;
            }
        }
    }

    void setRule(const std::string& path, bool include) {
        eraseFolderAndInside(rules, path, [](const auto&) {});
        rules[path] = include;
    }

    void check(const std::string& path) {
        setRule(path, true);
        if (std::find(queueForInclude.begin(), queueForInclude.end(), path) ==
            queueForInclude.end())
            queueForInclude.push_back(path);
    }

    void uncheck(const std::string& path) {
        setRule(path, false);
        queueForInclude.erase(std::remove_if(queueForInclude.begin(), queueForInclude.end(),
                                             [&](const std::string& queued) {
                                                 return isFolderOrInside(queued, path);
                                             }),
                              queueForInclude.end());
        eraseFolderAndInside(cache, path,
                             [this](const auto& entry) { summarySize -= entry.second; });
        eraseFolderAndInside(unaccessiblePaths, path, [](const auto&) {});
    }

    void reset() {
        rules.clear();
        queueForInclude.clear();
        cache.clear();
        unaccessiblePaths.clear();
        summarySize = 0;
    }

    // Whether the latest request around the folder was a check.
    bool isIncluded(const std::string& path) const {
        for (auto folder = localPlace(path); folder; folder = folder->parent()) {
            auto rule = rules.find(folder->text());
            if (rule != rules.end()) return rule->second;
            if (folder->isRoot()) return false;
        }
        return false;
    }

    void includeNextFolder() {
        if (queueForInclude.empty()) return;
        const std::string path = std::move(queueForInclude.front());
        queueForInclude.pop_front();
        // A folder the walk reached inside an unchecked one is neither counted nor entered.
        if (!isIncluded(path)) return;
        if (cache.count(path) == 0) {
            const int64_t size = getFolderSizeWithoutSubfolders(path);
            cache[path] = size;
            summarySize += size;
            if (access(path.c_str(), R_OK) != 0) unaccessiblePaths.insert(path);
        }
        // The same folders as the tree shows: none on another file system.
        for (auto& folder : FolderTreeNode::contentOfFolder(path))
            queueForInclude.push_back(std::move(folder));
    }

    void tellWarning(MainQueue& mainQueue, const std::weak_ptr<DelegateLink>& delegate) {
        const bool show = !unaccessiblePaths.empty();
        if (warningShown == show) return;
        warningShown = show;
        mainQueue.perform([delegate, show] {
            auto link = delegate.lock();
            if (!link || !link->delegate) return;
            if (show)
                link->delegate->showMessageUnaccessibleFoldersSelected();
            else
                link->delegate->hideMessageUnaccessibleFoldersSelected();
        });
    }
};

struct BackupSizeCalculator::Running {
    explicit Running(const std::shared_ptr<Figures>& figures)
        : worker(std::make_shared<Worker>(figures)) {}

    std::shared_ptr<Worker> worker;
    std::thread thread;

    ~Running() {
        worker->stop();
        if (thread.joinable()) thread.join();
    }
};

BackupSizeCalculator::BackupSizeCalculator(MainQueue& mainQueue)
    : mainQueue_(mainQueue),
      delegate_(std::make_shared<DelegateLink>()),
      figures_(std::make_shared<Figures>()) {}

BackupSizeCalculator::~BackupSizeCalculator() {
    // No warning reaches a delegate after this, even one queued already.
    delegate_.reset();
    running_.reset();
}

void BackupSizeCalculator::setDelegate(BackupSizeCalculatorDelegate* delegate) {
    delegate_->delegate = delegate;
}

void BackupSizeCalculator::startWorking() {
    running_.reset();
    running_ = std::make_unique<Running>(figures_);
    running_->thread = std::thread(
        [worker = running_->worker, &mainQueue = mainQueue_,
         delegate = std::weak_ptr<DelegateLink>(delegate_)] { worker->run(mainQueue, delegate); });
}

void BackupSizeCalculator::stopWorking() {
    if (running_) running_->worker->stop();
}

void BackupSizeCalculator::pathWasChecked(const std::string& path) {
    if (running_) running_->worker->hand({Worker::Kind::kCheck, path});
}

void BackupSizeCalculator::pathWasUnchecked(const std::string& path) {
    if (running_) running_->worker->hand({Worker::Kind::kUncheck, path});
}

void BackupSizeCalculator::userWasUncheckedAll() {
    if (running_) running_->worker->hand({Worker::Kind::kReset, {}});
}

int64_t BackupSizeCalculator::getSummarySize() const {
    return figures_->summarySize;
}

bool BackupSizeCalculator::isWorking() const {
    return figures_->working;
}

bool BackupSizeCalculator::isCalculationInProgress() const {
    return figures_->calculationInProgress;
}

int64_t BackupSizeCalculator::getFolderSizeWithoutSubfolders(const std::string& path) {
    int64_t size = 0;
    for (const auto& file : STVFileTools::scanURLIgnoringExtrasAndDirs(path)) {
        struct stat facts;
        if (lstat(file.c_str(), &facts) != 0) continue;
        // A link is read as a link, whatever it points to.
        if (!S_ISLNK(facts.st_mode) && access(file.c_str(), R_OK) != 0) continue;
        size += facts.st_size;
    }
    return size;
}
