#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drive/CacheElement.h"

class FSFile;
class FSObject;

// The path-to-node cache of one mount. It builds nodes on demand by walking a path from the
// root and asking each folder for the next child, hands the same node to every thread that
// uses the same path at once (counting their references), keeps up to 10,000 unreferenced
// nodes in least-recently-used order, remembers paths that do not exist (the shared no-entry
// node) for as long as a listing is trusted (10 s), and drops a path and everything below it
// after a change.
//
// Threads: any. One mutex guards the map, the list and every entry; a node is built outside it
// by the thread that made the pending entry, while others wanting that path wait. Nodes are
// erased (a file commits its open transaction there) after the mutex is released, so no
// request to the service ever runs under it.
//
// A path whose folder could not learn its entries (the service out of reach, nobody logged
// in) is not remembered as missing: it gets the shared node that answers -ENOTCONN.
class ModelResolver {
  public:
    // Nodes are small; enough for a few thousand entries to be listed twice without a
    // node built again, which asks the service for its metadata afresh.
    static constexpr int kLargestUnreferenced = 10000;
    // Seconds a path is remembered as missing: as long as a folder's listing is trusted.
    static constexpr std::int64_t kNoEntryLifetime = 10;

    // Builds the root with `makeRoot`; by default the drive's root, which asks the service for
    // the drive device.
    explicit ModelResolver(const std::function<FSObject*()>& makeRoot = {});
    // Deletes every node without committing: flushAll() first.
    ~ModelResolver();
    ModelResolver(const ModelResolver&) = delete;
    ModelResolver& operator=(const ModelResolver&) = delete;

    // The entry of the path, carrying one reference for the caller; never none.
    CacheElement* modelCheckout(const std::string& path);
    void modelCheckin(CacheElement* element) { cachePut(element); }

    CacheElement* cacheGet(const std::string& path, bool create);
    void cacheSet(CacheElement* element, FSObject* node);
    void cachePut(CacheElement* element);
    CacheElement* handleCacheMiss(const std::string& path);
    // Drops the entry of the path and of every path below it; entries still referenced go at
    // their last check-in.
    void cachePurge(const std::string& path);
    // Calls `visit` on every cached file at `path` or below it, each held meanwhile so that the
    // cache cannot drop it; the first non-zero answer, after every file was visited.
    int forEachFile(const std::string& path, const std::function<int(FSFile&)>& visit);
    // Commits the open transaction of every cached file (before unmounting).
    void flushAll();

    // For tests and diagnostics.
    int lruCount() const;
    bool isCached(const std::string& path) const;
    FSObject* noEntryNode() const { return noEntry_; }
    FSObject* unreachableNode() const { return unreachable_; }

  private:
    // Under the mutex: takes the entry out of the list and the map; its node goes to `erased`.
    void eraseEntry(CacheElement* element, std::vector<FSObject*>& erased);
    void unlist(CacheElement* element);
    // Under the mutex: the entries of `path` and of every path below it.
    std::vector<CacheElement*> entriesCovering(const std::string& path);
    // Drops a pending entry that will get no node (its creator's reference).
    void abandon(CacheElement* element);
    static void eraseNodes(const std::vector<FSObject*>& nodes);

    std::map<std::string, CacheElement> map_;
    std::list<CacheElement*> lru_;
    int lruCount_ = 0;
    FSObject* noEntry_ = nullptr;
    FSObject* unreachable_ = nullptr;  // -ENOTCONN
    FSObject* unanswered_ = nullptr;   // -ETIMEDOUT
    std::condition_variable nodeSet_;
    mutable std::mutex mutex_;
};
