/*
 * Logs a warning the first time a text is given and drops repeats, so devices without an id, which
 * all yield the same text, share one warning.
 */
#include "agent/database/NoPlace.h"

#include "common/LoggedOnce.h"
#include "common/STVLogger.h"
#include "platform/XML.h"

void no_place::note(const std::string& what) {
    static LoggedOnce noted("items that name no place on the volume");
    if (!noted.first(what)) return;
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelWarn, "",
        "Left alone, as it names no place on the volume: " + XML::printableText(what), false);
}

void no_place::noteDevice(const std::optional<std::string>& deviceId) {
    note("device " + deviceId.value_or("without an id") + ", whose row has no mount point");
}
