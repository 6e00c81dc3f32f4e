#include "agent/workers/BoundedRead.h"

#include <map>
#include <mutex>
#include <utility>

#include "common/STVLogger.h"
#include "common/STVUserDefaults.h"
#include "platform/XML.h"

namespace {

// The files whose reads were left behind and have not returned yet: their number (a read may
// return before it is counted, -1 then), and whether a later try was told so.
struct Held {
    int reads = 0;
    bool told = false;
};
// A read left behind may return while the program exits, after its static objects are gone:
// the table and its lock are never destroyed.
struct HeldFiles {
    std::mutex mutex;
    std::map<std::string, Held> files;
};
HeldFiles& heldFiles() {
    static auto* const table = new HeldFiles;
    return *table;
}
std::map<std::string, Held>& held() {
    return heldFiles().files;
}

void count(const std::string& file, int change) {
    std::lock_guard lock(heldFiles().mutex);
    if ((held()[file].reads += change) == 0) held().erase(file);
}

void warn(const std::string& message) {
    STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, "", message, false);
}

}  // namespace

std::chrono::steady_clock::duration BoundedRead::limit() {
    static const std::chrono::steady_clock::duration configured = [] {
        const auto value = STVUserDefaults::standardUserDefaults().objectForKey(kLimitKey);
        if (value.asInteger() && *value.asInteger() > 0)
            return std::chrono::steady_clock::duration(std::chrono::seconds(*value.asInteger()));
        return std::chrono::steady_clock::duration(kLimit);
    }();
    return configured;
}

bool BoundedRead::isStillHeld(const std::string& file) {
    {
        std::lock_guard lock(heldFiles().mutex);
        const auto found = held().find(file);
        if (found == held().end() || found->second.reads <= 0) return false;
        if (std::exchange(found->second.told, true)) return true;
    }
    warn("A read of " + XML::printableText(file) +
         " is still held by its file system: the file is tried again until it answers");
    return true;
}

void BoundedRead::leftBehind(const std::string& file, VolumeCalls& volume,
                             std::chrono::steady_clock::duration bound) {
    count(file, 1);
    volume.tookTooLong(file, bound);
}

void BoundedRead::ended(const std::string& file, VolumeCalls& volume) {
    count(file, -1);
    volume.leftBehindEnded();
}
