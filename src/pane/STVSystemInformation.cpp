/*
 * Gathers facts about the account, the computer and the service's servers and writes them as a
 * text report, one fact a line. fromSettings fills the Sources that an instance works from, while
 * the machine's facts come from static methods that need no instance. allInformation puts them
 * together and makes two web requests in turn on the calling thread, so it can block for about
 * twice kStatusTimeout. A fact that cannot be had becomes an empty text, "Unknown" or an error
 * line, and the rest of the report still follows.
 */
#include "pane/STVSystemInformation.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <fstream>
#include <map>

#include "agent/client/STVNetworkTool.h"
#include "common/STVUserDefaults.h"
#include "pane/AccountInfoKeeper.h"
#include "pane/IUserConnector.h"
#include "pane/STVAutoLogin.h"
#include "platform/ComputerName.h"
#include "platform/MountTable.h"
#include "platform/SystemPaths.h"

namespace {

// A value that is missing, empty or not text gives the fallback. The pointer refers into the local
// value, so the text is copied out before that goes.
std::string setting(const char* key, const char* fallback) {
    platform::Value value = STVUserDefaults::standardUserDefaults().objectForKey(key);
    const std::string* text = value.asText();
    return text != nullptr && !text->empty() ? *text : fallback;
}

// Empty pieces leave no stray separator: "A", "" and "B" give "A + B". With no piece left the
// result is "Unknown".
std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const auto& piece : pieces) {
        if (piece.empty()) continue;
        if (!text.empty()) text += " + ";
        text += piece;
    }
    return text.empty() ? "Unknown" : text;
}

std::string unquoted(std::string value) {
    // The size test keeps a lone quote character as it is, since it would otherwise match itself
    // as both ends. Quotes that differ stay too.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

STVSystemInformation::Sources STVSystemInformation::fromSettings(const AccountInfoKeeper* keeper,
                                                                 IUserConnector* connector) {
    Sources sources;
    // Both pointers may be null. Without a keeper the account id stays empty, and a support bundle
    // made from these sources then gathers no databases.
    if (keeper != nullptr) {
        sources.email = keeper->email();
        sources.accountId = keeper->accountId();
    }
    if (connector != nullptr) sources.clientVersion = connector->clientVersion().value_or("");
    sources.ioServer =
        setting(STVNetworkTool::kIOServerURLKey, STVNetworkTool::kDefaultIOServerURL);
    sources.loginServer =
        setting(STVNetworkTool::kSMSServerURLKey, STVNetworkTool::kDefaultSMSServerURL);
    sources.webSiteURL = STVAutoLogin::webSiteURLString();
    sources.secureWebSiteURL = setting(kSecureWebSiteURLKey, kDefaultSecureWebSiteURL);
    return sources;
}

std::string STVSystemInformation::timeText(const std::tm& local, long offsetSeconds) {
    static const char* const months[] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
    char text[128];
    // A month outside 0 to 11 gives an empty name instead of a read past the table.
    const char* month = local.tm_mon >= 0 && local.tm_mon < 12 ? months[local.tm_mon] : "";
    int length =
        std::snprintf(text, sizeof text, "%s %02d, %04d, %02d:%02d:%02d GMT", month, local.tm_mday,
                      local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    std::string result(text, static_cast<size_t>(length));
    if (offsetSeconds != 0) {
        // The sign is taken off before the division and printed by itself. For -12600 seconds,
        // minutes is 210 and the text ends in "GMT-03:30"; an offset of zero leaves just "GMT".
        long minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
        std::snprintf(text, sizeof text, "%c%02ld:%02ld", offsetSeconds < 0 ? '-' : '+',
                      minutes / 60, minutes % 60);
        result += text;
    }
    return result;
}

std::string STVSystemInformation::currentTime() const {
    // A clock given in the sources takes the place of the system's, which makes the report's time
    // repeatable.
    auto now = sources_.now ? sources_.now() : std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return "";
    // tm_gmtoff is the offset in force at that moment, summer time included.
    return timeText(local, local.tm_gmtoff);
}

std::string STVSystemInformation::computerUser() {
    return platform::paths::currentUserName();
}

std::string STVSystemInformation::computerName() {
    return platform::ComputerName::localizedName();
}

std::string STVSystemInformation::processorText(
    const std::vector<STVSystemProfiler::Processor>& items) {
    std::vector<std::string> pieces;
    for (const auto& item : items) {
        std::string piece = item.currentProcessorSpeed;
        // The space goes in only between two known parts. An item with neither part yields an
        // empty piece, which joined skips.
        if (!piece.empty() && !item.cpuType.empty()) piece += " ";
        pieces.push_back(piece + item.cpuType);
    }
    return joined(pieces);
}

std::string STVSystemInformation::memoryText(
    const std::vector<STVSystemProfiler::MemoryModule>& modules) {
    std::vector<std::string> pieces;
    for (const auto& module : modules) {
        std::string piece;
        for (const auto* part : {&module.dimmSize, &module.dimmSpeed, &module.dimmType}) {
            if (part->empty()) continue;
            if (!piece.empty()) piece += " ";
            piece += *part;
        }
        // A slot whose three parts each read "empty" is shown as one. Two modules, one of them
        // missing, come out like "8 GB 3200 MHz DDR4 + (empty slot)".
        pieces.push_back(piece == "empty empty empty" ? "(empty slot)" : piece);
    }
    return joined(pieces);
}

std::string STVSystemInformation::operatingSystemText(const std::string& osReleasePath) {
    std::map<std::string, std::string> values;
    std::ifstream in(osReleasePath);
    for (std::string line; std::getline(in, line);) {
        size_t equals = line.find('=');
        // A blank line has no equals sign, so the first test ends the check before line[0] is
        // read. The split is at the first equals sign, so a value may contain more of them.
        if (equals == std::string::npos || line[0] == '#') continue;
        values[line.substr(0, equals)] = unquoted(line.substr(equals + 1));
    }
    // Looking up a missing key adds an empty text, so missing and empty count alike. Unless both
    // name and version are there, the kernel's name and release from uname stand in.
    if (!values["NAME"].empty() && !values["VERSION_ID"].empty()) {
        std::string text = values["NAME"] + " " + values["VERSION_ID"];
        if (!values["VERSION_CODENAME"].empty()) text += " (" + values["VERSION_CODENAME"] + ")";
        return text;
    }
    utsname system{};
    if (uname(&system) != 0) return "";
    return std::string(system.sysname) + " " + system.release;
}

// Each read once per process: the files describe the machine, which does not change under a
// running program.
std::string STVSystemInformation::processorInfoString() {
    // The first answer stays for the life of the process, even if it is "Unknown".
    static const std::string text = processorText(STVSystemProfiler::processors());
    return text;
}

std::string STVSystemInformation::memoryInfoString() {
    static const std::string text = memoryText(STVSystemProfiler::memoryModules());
    return text;
}

std::string STVSystemInformation::operatingSystem() {
    static const std::string text = operatingSystemText("/etc/os-release");
    return text;
}

std::string STVSystemInformation::startupDisk() {
    for (const auto& volume : platform::MountTable::current()->volumes()) {
        // A root volume without a name is reported as "/"; an empty text means that the table
        // lists no root at all.
        if (volume.mountPoint == "/") return volume.name.empty() ? "/" : volume.name;
    }
    return "";
}

std::optional<STVHTTPStatusCode> STVSystemInformation::responseStatusForURL(
    const std::string& url, std::chrono::milliseconds timeout, std::string* error) {
    // Cleared first, because responseStatusInfoStringForURL takes a non-empty error as failure.
    if (error) error->clear();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        if (error) *error = "The request could not be made.";
        return std::nullopt;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only the headers are asked for, as the status is all that is wanted.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // With the next option this keeps the request off pooled connections, so the status tells
    // whether the server can be reached now.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // A setting could name any scheme; the report asks web sites only.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The service's hosts are asked where its settings map them, as every program asks them.
    curl_slist* connectTo = nullptr;
    const std::string host = STVNetworkTool::hostOfURL(url);
    if (auto target = STVNetworkTool::connectToForHost(host)) {
        // The empty field between the colons stands for any port, so the mapping holds whatever
        // port the URL uses. Redirects to another host are not covered by it.
        connectTo = curl_slist_append(nullptr, (host + "::" + *target).c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
        // An empty proxy also overrides one named in the environment, so the connection goes
        // straight to the mapped target.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    }
    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    // An answer such as 404 or 500 is still CURLE_OK and is returned as a status; only a request
    // that got no proper answer is an error.
    if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // libcurl does not copy the list, so it has to last until the handle is gone. Freeing a null
    // list does nothing.
    curl_slist_free_all(connectTo);
    if (result != CURLE_OK) {
        if (error) *error = curl_easy_strerror(result);
        return std::nullopt;
    }
    return STVHTTPStatusCode(static_cast<int32_t>(status));
}

std::string STVSystemInformation::responseStatusInfoStringForURL(const std::string& url) {
    std::string error;
    auto status = responseStatusForURL(url, kStatusTimeout, &error);
    if (!error.empty()) return url + " response status: Error: " + error;
    if (status) return url + " response status: " + status->description();
    // Reached only if there is neither a status nor a reason, so that the report still has a line
    // for the URL.
    return url + " response status: Error while creating this informational line";
}

std::string STVSystemInformation::allInformation() const {
    const std::string lines[] = {
        "Current Time: " + currentTime(),
        "User: " + userLogin(),
        "Account Id: " + accountId(),
        "Computer User: " + computerUser(),
        "Computer Name: " + computerName(),
        "Processor: " + processorInfoString(),
        "Memory: " + memoryInfoString(),
        "Startup Disk: " + startupDisk(),
        "OS: " + operatingSystem(),
        "App Version: " + applicationVersionInfoString(),
        "IO Server: " + ioServer(),
        "Login Server: " + loginServer(),
        responseStatusInfoStringForURL(sources_.webSiteURL),
        responseStatusInfoStringForURL(sources_.secureWebSiteURL),
    };
    std::string report;
    for (const auto& line : lines) {
        // The line break goes before each line but the first, so the report does not end in one.
        if (!report.empty()) report += "\n";
        report += line;
    }
    return report;
}
