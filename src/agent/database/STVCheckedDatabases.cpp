/*
 * Runs a whole-file check of a database unless the same file, by path, device and inode, has
 * already passed in this process. checkOnce looks the path up, runs the check and then records or
 * erases the result; forget erases it by hand. The record and the replaceable check share one
 * mutex, held for the lookups and not during the check, so openings of other files need not wait
 * for a slow one.
 */
#include "agent/database/STVCheckedDatabases.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/STVLogger.h"
#include "common/STVStovariTools.h"

namespace {

using Identity = std::pair<dev_t, ino_t>;

std::optional<Identity> identityOf(const std::string& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
    return Identity{facts.st_dev, facts.st_ino};
}

std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

std::unordered_map<std::string, Identity>& passedFiles() {
    static std::unordered_map<std::string, Identity> files;
    return files;
}

STVCheckedDatabases::Check& replacedCheck() {
    static STVCheckedDatabases::Check check;
    return check;
}

}  // namespace

bool STVCheckedDatabases::checkOnce(SQLiteDatabase& database, const std::string& path) {
    // Read before the check: if another file is put at the path meanwhile, the old identity is
    // recorded, no longer matches, and the next opening checks again.
    const auto identity = identityOf(path);
    {
        std::lock_guard guard(lock());
        const auto found = passedFiles().find(path);
        if (identity && found != passedFiles().end() && found->second == *identity) return true;
    }
    Check check;
    {
        std::lock_guard guard(lock());
        check = replacedCheck();
    }
    const auto began = std::chrono::steady_clock::now();
    const bool sound =
        check ? check(database) : STVStovariTools::integrityCheckForDatabase(database);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
    STVLogger::defaultLogger().logWithLevel(sound ? STVLogLevelInfo : STVLogLevelWarn, "",
                                            "Checked the database `" + path + "' for damage in " +
                                                std::to_string(took) +
                                                " ms: " + (sound ? "sound." : "damaged."),
                                            false);
    std::lock_guard guard(lock());
    // A pass is recorded only with an identity; without one the next opening checks again.
    if (sound && identity) {
        passedFiles()[path] = *identity;
    } else {
        passedFiles().erase(path);
    }
    return sound;
}

void STVCheckedDatabases::forget(const std::string& path) {
    std::lock_guard guard(lock());
    passedFiles().erase(path);
}

STVCheckedDatabases::Check STVCheckedDatabases::replaceCheck(Check check) {
    std::lock_guard guard(lock());
    return std::exchange(replacedCheck(), std::move(check));
}
