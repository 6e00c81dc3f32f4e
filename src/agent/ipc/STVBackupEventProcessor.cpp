#include "agent/ipc/STVBackupEventProcessor.h"

STVBackupEventProcessor& STVBackupEventProcessor::defaultProcessor() {
    static STVBackupEventProcessor processor;
    return processor;
}

void STVBackupEventProcessor::setDaemonConnection(DaemonConnection connection) {
    std::lock_guard<std::mutex> guard(lock_);
    daemonConnection_ = std::move(connection);
}

void STVBackupEventProcessor::addEvent(const std::string& eventCode) {
    Batch batch;
    DaemonConnection connection;
    {
        std::lock_guard<std::mutex> guard(lock_);
        pending_.push_back(eventCode);
        batch.swap(pending_);
        connection = daemonConnection_;
    }
    // Posted outside the lock: the server may take its time, or add an event itself.
    if (connection) connection(batch);
}
