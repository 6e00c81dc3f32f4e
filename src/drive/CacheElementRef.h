#pragma once

#include "drive/CacheElement.h"

class ModelResolver;

// A scoped hold on one cache entry: the reference it owns is checked in when it goes, on
// every way out. Moving it moves the reference.
class CacheElementRef {
  public:
    CacheElementRef() = default;
    CacheElementRef(ModelResolver& resolver, CacheElement* element)
        : resolver_(&resolver), element_(element) {}
    ~CacheElementRef() { reset(); }
    CacheElementRef(const CacheElementRef&) = delete;
    CacheElementRef& operator=(const CacheElementRef&) = delete;
    CacheElementRef(CacheElementRef&& other) noexcept
        : resolver_(other.resolver_), element_(other.element_) {
        other.element_ = nullptr;
    }
    CacheElementRef& operator=(CacheElementRef&& other) noexcept;
    // Checks in the entry held, then holds `element` and its reference.
    CacheElementRef& operator=(CacheElement* element);

    CacheElement* operator->() const { return element_; }
    CacheElement* get() const { return element_; }
    // Gives the reference to the caller.
    CacheElement* take() {
        CacheElement* element = element_;
        element_ = nullptr;
        return element;
    }
    void reset();

  private:
    ModelResolver* resolver_ = nullptr;
    CacheElement* element_ = nullptr;
};
