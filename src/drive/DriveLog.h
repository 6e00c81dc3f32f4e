#pragma once

#include <string>

// One line in the drive's log at the level given (an STVLogLevel).
void driveLog(unsigned level, const std::string& message);
