#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IItemView;

// Asks the file manager to draw items again. The file manager draws only what it shows, so the
// items it has asked about are remembered here (weakly: an item the file manager lets go of is
// forgotten), each under its lower-cased path. Every redraw goes to the main thread through the
// main queue and never waits; the calls may come from any thread.
class SVFinderTools {
  public:
    // Runs work on the file manager's main thread, after the work queued before it.
    using MainQueue = std::function<void(std::function<void()>)>;

    explicit SVFinderTools(MainQueue mainQueue);

    // The file manager asked about the item at the path.
    void itemShown(const std::string& path, const std::shared_ptr<IItemView>& view);
    // Every item shown draws again.
    void updateWindows();
    // The items shown whose lower-cased path is one of the given lower-cased paths draw again.
    void updateNodesWithPath(const std::vector<std::string>& lowercasePaths);
    // One item draws again.
    void setNeedsDisplay(const std::shared_ptr<IItemView>& view);

    static std::string lowercase(std::string path);

  private:
    void redraw(std::vector<std::shared_ptr<IItemView>> views);

    MainQueue mainQueue_;
    std::mutex lock_;
    std::multimap<std::string, std::weak_ptr<IItemView>> shown_;
    size_t pruneAt_ = 1024;
};
