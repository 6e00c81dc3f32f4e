/*
 * Keeps a multimap from lower-cased path to the views shown there and turns each redraw request
 * into one task on the main queue. Lookups collect strong references under `lock_` and release it
 * before `redraw` posts, so the queue is never called with the lock held.
 */
#include "badges/SVFinderTools.h"

#include <algorithm>
#include <set>

#include "badges/IItemView.h"

SVFinderTools::SVFinderTools(MainQueue mainQueue) : mainQueue_(std::move(mainQueue)) {}

// Only A to Z change; bytes of letters beyond ASCII stay as they are, so "/Docs/É" becomes
// "/docs/É".
std::string SVFinderTools::lowercase(std::string path) {
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return path;
}

void SVFinderTools::itemShown(const std::string& path, const std::shared_ptr<IItemView>& view) {
    if (!view) return;
    const std::string key = lowercase(path);
    std::lock_guard lock(lock_);
    auto [first, last] = shown_.equal_range(key);
    for (auto it = first; it != last; ++it)
        if (it->second.lock() == view) return;
    shown_.emplace(key, view);
    if (shown_.size() < pruneAt_) return;
    // Items the file manager let go of leave in batches, so that remembering stays cheap.
    std::erase_if(shown_, [](const auto& entry) { return entry.second.expired(); });
    // With 900 entries left the next sweep comes at 1800, with 300 left at 1024.
    pruneAt_ = std::max<size_t>(1024, shown_.size() * 2);
}

void SVFinderTools::updateWindows() {
    std::vector<std::shared_ptr<IItemView>> views;
    {
        std::lock_guard lock(lock_);
        for (const auto& [path, weak] : shown_)
            if (auto view = weak.lock()) views.push_back(std::move(view));
    }
    redraw(std::move(views));
}

void SVFinderTools::updateNodesWithPath(const std::vector<std::string>& lowercasePaths) {
    std::vector<std::shared_ptr<IItemView>> views;
    {
        std::lock_guard lock(lock_);
        // The set drops repeats, so a path given twice asks its views only once.
        for (const auto& path :
             std::set<std::string>(lowercasePaths.begin(), lowercasePaths.end())) {
            auto [first, last] = shown_.equal_range(path);
            for (auto it = first; it != last; ++it)
                if (auto view = it->second.lock()) views.push_back(std::move(view));
        }
    }
    redraw(std::move(views));
}

void SVFinderTools::setNeedsDisplay(const std::shared_ptr<IItemView>& view) {
    if (view) redraw({view});
}

void SVFinderTools::redraw(std::vector<std::shared_ptr<IItemView>> views) {
    if (views.empty()) return;
    // The task owns the views, so none can vanish before it runs.
    mainQueue_([views = std::move(views)] {
        for (const auto& view : views) view->setNeedsDisplay();
    });
}
