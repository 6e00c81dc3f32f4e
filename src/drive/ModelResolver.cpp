/*
 * Turns paths into reference-counted cache entries, building missing ones component by component
 * from the root. A new entry is pending (it has no node) until its creator calls cacheSet() or
 * abandon(); other threads that ask for it with `create` wait meanwhile. A checkout is paid back
 * with cachePut(), which puts an entry nobody holds on the LRU list, where it can be evicted. One
 * mutex guards the map, the list and the counts; nodes are built, visited and erased outside it.
 */
#include "drive/ModelResolver.h"

#include <cassert>
#include <cerrno>

#include "common/VolumePath.h"
#include "drive/CacheElementRef.h"
#include "drive/FSDir.h"
#include "drive/FSFile.h"
#include "drive/FSNoEntry.h"
#include "drive/FSRootDir.h"

namespace {

// Keys no path of the volume meets: FUSE paths begin with "/" and hold no NUL.
const std::string kNoEntryKey;
const std::string kUnreachableKey(1, '\0');
const std::string kUnansweredKey(2, '\0');

bool isFixed(const std::string& key) {
    return key == "/" || key == kNoEntryKey || key == kUnreachableKey || key == kUnansweredKey;
}

}  // namespace

ModelResolver::ModelResolver(const std::function<FSObject*()>& makeRoot) {
    // The creator's references to the four entries made here are not put back, so they never enter
    // the LRU list and cannot be evicted.
    cacheSet(cacheGet("/", true), makeRoot ? makeRoot() : new FSRootDir());
    noEntry_ = new FSNoEntry();
    cacheSet(cacheGet(kNoEntryKey, true), noEntry_);
    unreachable_ = new FSNoEntry(-ENOTCONN);
    cacheSet(cacheGet(kUnreachableKey, true), unreachable_);
    unanswered_ = new FSNoEntry(-ETIMEDOUT);
    cacheSet(cacheGet(kUnansweredKey, true), unanswered_);
}

ModelResolver::~ModelResolver() {
    // The three shared nodes are left out of the loop and deleted once below; noEntry_ may stand
    // under many paths.
    for (auto& [path, element] : map_)
        if (element.node_ != noEntry_ && element.node_ != unreachable_ &&
            element.node_ != unanswered_)
            delete element.node_;
    delete noEntry_;
    delete unreachable_;
    delete unanswered_;
}

// With `create`, hands back a finished entry or a new pending one that the caller must fill or
// abandon; without it, null for a missing or pending path. A returned entry carries a reference.
CacheElement* ModelResolver::cacheGet(const std::string& path, bool create) {
    std::int64_t time = FSObject::now();
    std::unique_lock<std::mutex> guard(mutex_);
    CacheElement* element = nullptr;
    for (;;) {
        auto it = map_.find(path);
        // "Missing" is as old as the folder's listing that said so: once that is due for a
        // refresh, the path is looked up again (it may have been made elsewhere meanwhile).
        if (it != map_.end() && it->second.node_ == noEntry_ && it->second.count_ == 0 &&
            !isFixed(it->first) && time - it->second.since_ > kNoEntryLifetime) {
            unlist(&it->second);
            map_.erase(it);
            it = map_.end();
        }
        if (it == map_.end()) {
            if (!create) return nullptr;
            it = map_.emplace(path, CacheElement()).first;
            it->second.key_ = &it->first;
            return &it->second;  // pending, with its creator's reference
        }
        if (it->second.node_) {
            element = &it->second;
            break;
        }
        if (!create) return nullptr;
        // The path is looked up afresh after waking, because abandon() may have erased the entry;
        // this thread then becomes its creator.
        nodeSet_.wait(guard);
    }
    // A result of 0 means nobody held the entry; off the LRU list it cannot be evicted while in
    // use.
    if (element->retain() == 0) unlist(element);
    return element;
}

void ModelResolver::cacheSet(CacheElement* element, FSObject* node) {
    std::int64_t time = FSObject::now();
    std::lock_guard<std::mutex> guard(mutex_);
    element->node_ = node;
    element->since_ = time;
    nodeSet_.notify_all();
}

void ModelResolver::abandon(CacheElement* element) {
    std::lock_guard<std::mutex> guard(mutex_);
    map_.erase(*element->key_);
    // Waiters find the path gone, and the first to get the mutex makes a new pending entry.
    nodeSet_.notify_all();
}

void ModelResolver::unlist(CacheElement* element) {
    if (!element->listed_) return;
    lru_.erase(element->lruPosition_);
    element->listed_ = false;
    --lruCount_;
}

// Needs the mutex held. The element is gone on return; its node is only collected, for
// eraseNodes() after unlocking.
void ModelResolver::eraseEntry(CacheElement* element, std::vector<FSObject*>& erased) {
    unlist(element);
    erased.push_back(element->node_);
    map_.erase(*element->key_);
}

void ModelResolver::eraseNodes(const std::vector<FSObject*>& nodes) {
    for (FSObject* node : nodes) node->eraseModel();
}

void ModelResolver::cachePut(CacheElement* element) {
    std::vector<FSObject*> erased;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (element->release() != 0) return;
        if (element->purged_) {
            eraseEntry(element, erased);
        } else {
            // Evicts the entry put back longest ago before adding this one, so the list stays
            // within kLargestUnreferenced.
            if (lruCount_ >= kLargestUnreferenced) eraseEntry(lru_.back(), erased);
            lru_.push_front(element);
            element->lruPosition_ = lru_.begin();
            element->listed_ = true;
            ++lruCount_;
        }
    }
    eraseNodes(erased);
}

std::vector<CacheElement*> ModelResolver::entriesCovering(const std::string& path) {
    std::vector<CacheElement*> covered;
    if (auto it = map_.find(path); it != map_.end()) covered.push_back(&it->second);
    // The closing "/" keeps "/ab" out of "/a". The path itself is looked up separately because
    // keys such as "/a-b" sort between "/a" and "/a/b".
    const std::string prefix = path == "/" ? path : path + "/";
    for (auto it = map_.lower_bound(prefix);
         it != map_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        covered.push_back(&it->second);
    return covered;
}

void ModelResolver::cachePurge(const std::string& path) {
    std::vector<FSObject*> erased;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (CacheElement* element : entriesCovering(path)) {
            if (!element->node_ || isFixed(*element->key_)) continue;
            element->purged_ = true;
            // An unreferenced entry goes now; a referenced one at its last check-in.
            if (element->count_ == 0) eraseEntry(element, erased);
        }
    }
    eraseNodes(erased);
}

CacheElement* ModelResolver::modelCheckout(const std::string& path) {
    if (CacheElement* element = cacheGet(path, false)) return element;
    return handleCacheMiss(path);
}

CacheElement* ModelResolver::handleCacheMiss(const std::string& path) {
    assert(!path.empty() && path[0] == '/');
    CacheElementRef current(*this, cacheGet("/", false));
    // FUSE hands paths in form; read loosely, a doubled "/" is still no empty name.
    const auto place = VolumePath::parseLoosely(path);
    VolumePath prefix;
    for (const std::string& leaf : place ? place->components() : std::vector<std::string>()) {
        const VolumePath childPlace = prefix.child(leaf).value_or(prefix);
        const std::string& childPath = childPlace.text();
        auto* folder = dynamic_cast<FSDir*>(current->fsObject());
        if (!folder) {
            // Below a file or a missing path: nothing is entered.
            current = cacheGet(kNoEntryKey, false);
            break;
        }
        // May wait for another thread that is making the same child; an entry without a node means
        // this thread has to make it.
        CacheElementRef next(*this, cacheGet(childPath, true));
        if (!next->fsObject()) {
            FSObject* node = folder->constructChild("", leaf);
            // No node and no failure means the name does not exist, which is remembered through
            // noEntry_.
            int failure = node ? 0 : folder->listingFailure();
            if (failure != 0) {
                // Whether the name exists is not known: answer why, and remember nothing.
                abandon(next.take());
                current = cacheGet(failure == -ETIMEDOUT ? kUnansweredKey : kUnreachableKey, false);
                break;
            }
            cacheSet(next.get(), node ? node : noEntry_);
        }
        // Only now may the parent be let go: `folder` points to its node.
        current = std::move(next);
        prefix = childPlace;
    }
    return current.take();
}

int ModelResolver::forEachFile(const std::string& path, const std::function<int(FSFile&)>& visit) {
    std::vector<CacheElement*> files;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (CacheElement* element : entriesCovering(path)) {
            // The cast also passes over pending entries, whose node is null.
            if (!dynamic_cast<FSFile*>(element->node_)) continue;
            // The reference keeps the file from being evicted while `visit` runs without the
            // mutex.
            if (element->retain() == 0) unlist(element);
            files.push_back(element);
        }
    }
    int first = 0;
    for (CacheElement* element : files) {
        int result = visit(*static_cast<FSFile*>(element->fsObject()));
        // A failure does not stop the round: with results 0, -EIO, -ENOTCONN all three files are
        // visited and -EIO is returned.
        if (first == 0) first = result;
        cachePut(element);
    }
    return first;
}

void ModelResolver::flushAll() {
    forEachFile("/", [](FSFile& file) { return file.flushBuffers(); });
}

int ModelResolver::lruCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lruCount_;
}

bool ModelResolver::isCached(const std::string& path) const {
    // Pending entries and paths remembered as missing count too.
    std::lock_guard<std::mutex> guard(mutex_);
    return map_.count(path) != 0;
}
