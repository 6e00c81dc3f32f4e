#pragma once

class STVDeviceDatabaseConnection;

class STVDeviceDatabaseConnectionDelegate {
  public:
    virtual ~STVDeviceDatabaseConnectionDelegate() = default;
    // On the main thread: a statement met an error that means the file is broken.
    virtual void deviceDatabaseConnectionDidDetectedThatDatabaseHasBeenBroken(
        STVDeviceDatabaseConnection* connection) = 0;
    // On the opening thread: the file failed its check and no back-up copy could replace it.
    virtual void deviceDatabaseConnectionDidFailedToBeInitializedDueToCorruptionOfDatabase(
        STVDeviceDatabaseConnection* connection) = 0;
};
