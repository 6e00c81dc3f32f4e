#pragma once

// The units' names are shared with the agent, which starts the drive's.
#include "connector/STVUserUnits.h"
