#include "agent/client/STVNetworkTool.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/STVLogger.h"
#include "common/STVUserDefaults.h"

#ifndef STOVARI_BUNDLE_VERSION
#define STOVARI_BUNDLE_VERSION "0.0.1"
#endif

namespace {

// The settings in force, shared: a reader takes them with one count, never a copy of the texts.
struct State {
    std::mutex lock;
    std::shared_ptr<const STVNetworkTool::Settings> settings;  // none until first read
};

State& state() {
    static State shared;
    return shared;
}

bool isHttps(const std::string& url) {
    static constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    return true;
}

// The settings, and an ERROR line for each base URL refused. The lines are written by the
// caller once the settings are in place: an ERROR line may itself be sent to the service.
std::pair<STVNetworkTool::Settings, std::vector<std::string>> readSettingsFromPreferences() {
    STVNetworkTool::Settings settings = STVNetworkTool::defaultSettings();
    std::vector<std::string> refusals;
    STVUserDefaults& defaults = STVUserDefaults::standardUserDefaults();
    auto read = [&](const char* key, std::string& into) {
        platform::Value value = defaults.objectForKey(key);
        if (const std::string* text = value.asText(); text && !text->empty()) into = *text;
    };
    // Any other scheme would carry the password, and every request, in clear.
    auto readURL = [&](const char* key, std::string& into) {
        std::string url = into;
        read(key, url);
        if (isHttps(url)) {
            into = url;
            return;
        }
        refusals.push_back(std::string("[STVNetworkTool] The preference ") + key +
                           " is not an https URL; using " + into + " instead.");
    };
    readURL(STVNetworkTool::kSMSServerURLKey, settings.smsServerURL);
    readURL(STVNetworkTool::kTSMSServerURLKey, settings.tsmsServerURL);
    readURL(STVNetworkTool::kIOServerURLKey, settings.ioServerURL);
    read(STVNetworkTool::kExtraCAFileKey, settings.extraCAFile);
    platform::Value connectTo = defaults.objectForKey(STVNetworkTool::kConnectToKey);
    if (const auto* map = connectTo.asDictionary())
        for (const auto& [host, target] : *map)
            if (const std::string* text = target.asText()) settings.connectTo[host] = *text;
    // A base URL is "https://" and a host name; a trailing separator would double in paths.
    for (std::string* url :
         {&settings.smsServerURL, &settings.tsmsServerURL, &settings.ioServerURL})
        while (!url->empty() && url->back() == '/') url->pop_back();
    return {settings, refusals};
}

void logRefusals(const std::vector<std::string>& refusals) {
    for (const auto& line : refusals)
        STVLogger::defaultLogger().logWithLevel(STVLogLevelError, "", line, false);
}

std::shared_ptr<const STVNetworkTool::Settings> current() {
    State& s = state();
    std::vector<std::string> refusals;
    std::shared_ptr<const STVNetworkTool::Settings> settings;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.settings) {
            auto [fresh, refused] = readSettingsFromPreferences();
            s.settings = std::make_shared<const STVNetworkTool::Settings>(std::move(fresh));
            refusals = std::move(refused);
        }
        settings = s.settings;
    }
    logRefusals(refusals);
    return settings;
}

// "<name>" ends "<host>" as "<prefix>.<name>", judged at the first occurrence of ".<name>".
bool isNameOrSubdomain(const std::string& host, const std::string& name) {
    if (name.empty()) return false;
    if (host == name) return true;
    size_t at = host.find("." + name);
    return at != std::string::npos && at + 1 + name.size() == host.size();
}

}  // namespace

STVNetworkTool::Settings STVNetworkTool::defaultSettings() {
    Settings defaults;
    defaults.smsServerURL = kDefaultSMSServerURL;
    defaults.tsmsServerURL = kDefaultTSMSServerURL;
    defaults.ioServerURL = kDefaultIOServerURL;
    return defaults;
}

std::string STVNetworkTool::userAgentHeaderValue() {
    return "Stovari Client Mac OS X v1 (" + versionForMetrics() + ")";
}

std::string STVNetworkTool::versionForMetrics() {
    return STOVARI_BUNDLE_VERSION;
}

std::string STVNetworkTool::versionForLogger() {
    return userAgentHeaderValue();
}

std::string STVNetworkTool::versionForDisplaying() {
    // What a person reads is the release; the user agent names the client to the service in
    // the words the service expects, which are not true of this system.
    return versionForMetrics();
}

std::string STVNetworkTool::smsServerURLString() {
    return current()->smsServerURL;
}

std::string STVNetworkTool::tsmsServerURLString() {
    return current()->tsmsServerURL;
}

std::string STVNetworkTool::ioServerURLString() {
    return current()->ioServerURL;
}

bool STVNetworkTool::isHostTrusted(const std::optional<std::string>& host) {
    if (!host) return false;
    const auto s = current();
    for (const std::string* url : {&s->smsServerURL, &s->tsmsServerURL, &s->ioServerURL})
        if (isNameOrSubdomain(*host, hostOfURL(*url))) return true;
    return false;
}

STVNetworkTool::Settings STVNetworkTool::settings() {
    return *current();
}

void STVNetworkTool::reloadSettings() {
    auto [fresh, refusals] = readSettingsFromPreferences();
    auto settings = std::make_shared<const Settings>(std::move(fresh));
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        s.settings = std::move(settings);
    }
    logRefusals(refusals);
}

void STVNetworkTool::useSettings(const Settings& settings) {
    auto given = std::make_shared<const Settings>(settings);
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.settings = std::move(given);
}

std::string STVNetworkTool::hostOfURL(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        return close == std::string::npos ? "" : authority.substr(0, close + 1);
    }
    size_t colon = authority.find(':');
    return colon == std::string::npos ? authority : authority.substr(0, colon);
}

std::optional<std::string> STVNetworkTool::connectToForHost(const std::string& host) {
    const auto s = current();
    for (const auto& [name, target] : s->connectTo)
        if (isNameOrSubdomain(host, name)) return target;
    return std::nullopt;
}
