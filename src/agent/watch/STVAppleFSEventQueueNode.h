#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/watch/STVAppleFSEvent.h"

// An event in the ordered part of the event queue, with the moment it entered that part.
class STVAppleFSEventQueueNode {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    STVAppleFSEventQueueNode(std::shared_ptr<STVAppleFSEvent> fsEvent,
                             TimePoint lastObservationTime)
        : fsEvent_(std::move(fsEvent)), lastObservationTime_(lastObservationTime) {}

    const std::shared_ptr<STVAppleFSEvent>& fsEvent() const { return fsEvent_; }
    void setFsEvent(std::shared_ptr<STVAppleFSEvent> fsEvent) { fsEvent_ = std::move(fsEvent); }
    TimePoint lastObservationTime() const { return lastObservationTime_; }
    void setLastObservationTime(TimePoint time) { lastObservationTime_ = time; }

    // The time stamp is given in seconds of the queue's clock.
    std::string description() const;

  private:
    std::shared_ptr<STVAppleFSEvent> fsEvent_;
    TimePoint lastObservationTime_;
};
