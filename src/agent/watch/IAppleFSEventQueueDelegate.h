#pragma once

class STVAppleFSEventQueue;

// Told, on the queue's thread, that events may be due.
class IAppleFSEventQueueDelegate {
  public:
    virtual ~IAppleFSEventQueueDelegate() = default;
    virtual void newFSEventsHaveToAppearedInAppleFSEventQueue(STVAppleFSEventQueue* queue) = 0;
};
