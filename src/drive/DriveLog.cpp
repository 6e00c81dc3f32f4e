/*
 * Passes the drive's messages to the default logger, level unchanged.
 */
#include "drive/DriveLog.h"

#include "common/STVLogger.h"

void driveLog(unsigned level, const std::string& message) {
    STVLogger::defaultLogger().logWithLevel(level, "", message, false);
}
