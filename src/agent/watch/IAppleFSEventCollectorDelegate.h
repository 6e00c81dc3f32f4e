#pragma once

#include <memory>

class STVAppleFSEvent;
class STVAppleFSEventCollector;

// Receives, on the queue's thread, every event the collector's queue releases, in order.
class IAppleFSEventCollectorDelegate {
  public:
    virtual ~IAppleFSEventCollectorDelegate() = default;
    virtual void hasGotEvent(STVAppleFSEventCollector* collector,
                             std::shared_ptr<STVAppleFSEvent> event) = 0;
};
