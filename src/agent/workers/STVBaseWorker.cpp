/*
 * One mutex guards the device id, so a reader on another thread gets a whole copy of it.
 */
#include "agent/workers/STVBaseWorker.h"

STVBaseWorker::~STVBaseWorker() = default;

std::string STVBaseWorker::workerDeviceId() const {
    std::lock_guard lock(mutex_);
    return workerDeviceId_;
}

void STVBaseWorker::setWorkerDeviceId(std::string workerDeviceId) {
    std::lock_guard lock(mutex_);
    workerDeviceId_ = std::move(workerDeviceId);
}
