/*
 * Hands a held reference back to the cache through the resolver's cachePut before the holder takes
 * another or goes empty.
 */
#include "drive/CacheElementRef.h"

#include "drive/ModelResolver.h"

CacheElementRef& CacheElementRef::operator=(CacheElementRef&& other) noexcept {
    if (this != &other) {
        reset();
        resolver_ = other.resolver_;
        element_ = other.element_;
        other.element_ = nullptr;
    }
    return *this;
}

// Keeps the resolver it has, so `element` must be that resolver's.
CacheElementRef& CacheElementRef::operator=(CacheElement* element) {
    reset();
    element_ = element;
    return *this;
}

void CacheElementRef::reset() {
    if (element_ && resolver_) resolver_->cachePut(element_);
    element_ = nullptr;
}
