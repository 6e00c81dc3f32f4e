/*
 * Takes over the two pointers handed in; both members are const, so a container keeps the same
 * pair for life.
 */
#include "agent/workers/STVThreadContainer.h"

#include "platform/RunLoop.h"
#include "platform/Thread.h"

STVThreadContainer::STVThreadContainer(std::shared_ptr<platform::Thread> thread,
                                       std::shared_ptr<platform::RunLoop> runLoop)
    : thread_(std::move(thread)), runLoop_(std::move(runLoop)) {}

STVThreadContainer::~STVThreadContainer() = default;
