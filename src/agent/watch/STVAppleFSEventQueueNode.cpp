/*
 * Turns a node into text: its event's description, then its entry time.
 */
#include "agent/watch/STVAppleFSEventQueueNode.h"

#include <cstdio>

std::string STVAppleFSEventQueueNode::description() const {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.6f",
                  std::chrono::duration<double>(lastObservationTime_.time_since_epoch()).count());
    // A null event gives "(null)", so it is not dereferenced.
    return (fsEvent_ ? fsEvent_->description() : std::string("(null)")) +
           ", lastObservationTime: " + stamp;
}
