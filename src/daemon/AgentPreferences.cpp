#include "daemon/AgentPreferences.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "common/AsUser.h"
#include "common/STVAppSupport.h"
#include "common/UserFiles.h"
#include "platform/FileDescriptor.h"
#include "platform/PropertyList.h"
#include "platform/SystemPaths.h"

namespace {

using LocalUsers::Person;

// The person's files, below his home.
std::string preferencesPath() {
    return std::string(AgentPreferences::kPreferencesFolder) + "/" +
           AgentPreferences::kAgentPreferencesName;
}
std::optional<std::string> settingsPath(const Person& person) {
    auto folder = platform::paths::userApplicationSupport(person.name);
    if (!folder || !folder->starts_with(person.home + "/")) return std::nullopt;
    return folder->substr(person.home.size() + 1) + "/" + STVAppSupport::kSettingsFileName;
}

// The user's file below his home, read as the user (UserFiles): none when there is no such
// file of his; *answered false when it could not be read in time.
std::optional<std::string> usersFile(const AsUser::Ids& user, const std::string& relativePath,
                                     size_t maxSize, bool* answered) {
    *answered = false;
    auto place = UserFiles::below(user.home, relativePath);
    if (!place) return std::nullopt;
    std::string contents;
    auto reading = UserFiles::read(user, *place, maxSize, [&contents](std::string_view bytes) {
        contents.append(bytes);
        return true;
    });
    *answered = reading.outcome != UserFiles::Outcome::kNoAnswer;
    if (reading.outcome != UserFiles::Outcome::kRead) return std::nullopt;
    return contents;
}

// The file systems of the mounts, by mount id (/proc/self/mountinfo).
std::map<int, std::string> mountTypes() {
    std::map<int, std::string> types;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        size_t separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream type(line.substr(separator + 3));
        std::string name;
        type >> name;
        types[std::atoi(line.c_str())] = name;
    }
    return types;
}

// The mount a descriptor is on, as the kernel keeps it, without asking its file system.
int mountIdOf(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("mnt_id:", 0) == 0) return std::atoi(line.c_str() + 7);
    }
    return -1;
}

// The facts of a file below the folder, as one text; "-" when there is none. Nothing when root
// cannot tell without going through a link or another mount, or entering where it may not.
std::optional<std::string> factsBelow(int folder, const std::string& relativePath) {
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
    platform::FileDescriptor file(
        static_cast<int>(syscall(SYS_openat2, folder, relativePath.c_str(), &how, sizeof how)));
    if (!file.isOpen()) {
        if (errno == ENOENT) return "-";
        return std::nullopt;
    }
    struct stat facts {};
    if (fstatat(file.get(), "", &facts, AT_EMPTY_PATH) != 0) return std::nullopt;
    std::ostringstream text;
    text << facts.st_dev << ":" << facts.st_ino << ":" << facts.st_mode << ":" << facts.st_uid
         << ":" << facts.st_size << ":" << facts.st_mtim.tv_sec << "." << facts.st_mtim.tv_nsec
         << ":" << facts.st_ctim.tv_sec << "." << facts.st_ctim.tv_nsec;
    return text.str();
}

// How root sees the person's files, without waiting for any program of a user's; nothing when
// it cannot tell (they are then read as the person).
std::optional<std::string> lookAt(const Person& person, const std::map<int, std::string>& types) {
    auto settings = settingsPath(person);
    if (!settings || person.home.empty() || person.home[0] != '/') return std::nullopt;
    platform::FileDescriptor home(open(person.home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!home.isOpen()) {
        if (errno == ENOENT) return "no home";
        return std::nullopt;
    }
    auto type = types.find(mountIdOf(home.get()));
    if (type == types.end() || type->second.rfind("fuse", 0) == 0) return std::nullopt;
    auto preferences = factsBelow(home.get(), preferencesPath());
    auto kept = factsBelow(home.get(), *settings);
    if (!preferences || !kept) return std::nullopt;
    return *preferences + " " + *kept;
}

}  // namespace

AgentPreferences::AgentPreferences() {
    for (size_t i = 0; i < kReaders; ++i) readers_.emplace_back([this] { run(); });
}

AgentPreferences::~AgentPreferences() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& reader : readers_) reader.join();
}

void AgentPreferences::update(std::vector<Person> people) {
    {
        std::lock_guard guard(lock_);
        toLook_ = std::move(people);
    }
    wake_.notify_one();
}

std::optional<AgentPreferences::Wishes> AgentPreferences::of(uid_t user) const {
    std::lock_guard guard(lock_);
    auto state = states_.find(user);
    if (state == states_.end()) return std::nullopt;
    return state->second.wishes;
}

void AgentPreferences::run() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] {
            return stopping_ || !readings_.empty() || (toLook_.has_value() && !looking_);
        });
        if (stopping_) return;
        if (!readings_.empty()) {
            Reading reading = std::move(readings_.front());
            readings_.pop_front();
            guard.unlock();
            auto wishes = read(reading.person);
            guard.lock();
            State& state = states_[reading.person.uid];
            state.queued = false;
            // Not read in time: no as before, and read again at the next look.
            state.wishes = wishes.value_or(Wishes{});
            state.seen = wishes ? reading.seen : std::nullopt;
            continue;
        }
        auto people = std::move(*toLook_);
        toLook_.reset();
        looking_ = true;
        guard.unlock();
        look(people);
        guard.lock();
        looking_ = false;
    }
}

void AgentPreferences::look(const std::vector<Person>& people) {
    auto types = mountTypes();
    for (const auto& person : people) {
        auto seen = lookAt(person, types);
        std::lock_guard guard(lock_);
        State& state = states_[person.uid];
        if (!state.queued && (!seen || !state.seen || *seen != *state.seen)) {
            state.queued = true;
            readings_.push_back({person, seen});
            wake_.notify_one();
        }
    }
    // Those who are gone are forgotten, unless a reading of theirs is under way.
    std::lock_guard guard(lock_);
    std::set<uid_t> present;
    for (const auto& person : people) present.insert(person.uid);
    std::erase_if(states_, [&present](const auto& entry) {
        return present.count(entry.first) == 0 && !entry.second.queued;
    });
}

std::optional<AgentPreferences::Wishes> AgentPreferences::read(const Person& person) {
    auto user = AsUser::idsOf(person.uid);
    if (!user) return Wishes{};
    bool answered = false;
    auto text = usersFile(*user, preferencesPath(), kLargestPreferences, &answered);
    if (!answered) return std::nullopt;
    auto preferences = text ? platform::plist::fromBytes(*text) : std::nullopt;
    const std::string* loggedIn = preferences ? (*preferences)[kLoggedInKey].asText() : nullptr;
    Wishes wishes;
    wishes.loggedIn = loggedIn != nullptr && *loggedIn == "Yes";
    if (!wishes.loggedIn) return wishes;
    auto settingsFile = settingsPath(person);
    if (!settingsFile) return wishes;
    text = usersFile(*user, *settingsFile, platform::plist::kMaxFileSize, &answered);
    if (!answered) return std::nullopt;
    auto settings = text ? platform::plist::fromBytes(*text) : std::nullopt;
    if (!settings || !settings->isDictionary() || settings->asDictionary()->empty())
        settings = STVAppSupport::withDefaults(platform::Value::dictionary({}));
    wishes.keepsAgent = (*settings)["KeepAlive"].asBool().value_or(false) &&
                        (*settings)["RunAtLoad"].asBool().value_or(false);
    return wishes;
}
