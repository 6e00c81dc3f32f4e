/*
 * Builds a connection name from a user name and a seed, and derives a seed from a moment. Both
 * sides must agree on the template and the seed range, or a client looks for names the agent does
 * not register.
 */
#include "connector/DaemonConnectionName.h"

#include <cstdint>

const char* const kIDaemonConnectionNameTemplate = "com.Stovari.client.connection.%@.%u";

namespace {

// Used as a modulus, so the largest seed is one less, 29.
constexpr unsigned kMaximalSeed = 30;
// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch.
constexpr std::chrono::seconds kReferenceDate(978307200);

// Replaces the first occurrence alone; a text without the placeholder stays as it is.
void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value) {
    auto at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

std::optional<std::string> daemonConnectionNameAndSeed(const std::string& userName, unsigned seed) {
    if (userName.empty()) return std::nullopt;
    std::string name = kIDaemonConnectionNameTemplate;
    // The seed first: a user name may itself hold "%u".
    replaceFirst(name, "%u", std::to_string(seed));
    replaceFirst(name, "%@", userName);
    return name;
}

unsigned daemonConnectionNameMaximalSeed() {
    return kMaximalSeed;
}

unsigned daemonConnectionNameSeed(std::chrono::system_clock::time_point now) {
    auto since =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) - kReferenceDate;
    if (since.count() < 0) return 0;
    // 65 seconds after the reference date gives 65 % 30 = 5, and the seeds repeat every 30
    // seconds.
    return static_cast<unsigned>(static_cast<uint64_t>(since.count()) % kMaximalSeed);
}
