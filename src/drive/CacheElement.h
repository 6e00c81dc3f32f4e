#pragma once

#include <cstdint>
#include <list>
#include <string>

class FSObject;

// One entry of the path-to-node cache: its node (none while the entry is pending, that is
// while one thread builds the node), the references handed out, and the mark that drops it at
// its last check-in. Everything here changes only under the cache's mutex.
class CacheElement {
  public:
    // Count before the change.
    int retain() { return static_cast<int>(count_++); }
    // Count after the change.
    int release() { return static_cast<int>(--count_); }
    FSObject* fsObject() const { return node_; }

  private:
    friend class ModelResolver;

    std::uint32_t count_ = 1;  // the creating thread's reference
    bool purged_ = false;
    bool listed_ = false;  // in the list of unreferenced entries
    std::list<CacheElement*>::iterator lruPosition_;
    const std::string* key_ = nullptr;  // the entry's path, owned by the map
    FSObject* node_ = nullptr;
    std::int64_t since_ = 0;  // when the entry got its node, whole seconds
};
