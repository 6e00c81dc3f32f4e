#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pane/STVHTTPStatusCode.h"
#include "pane/STVSystemProfiler.h"

class AccountInfoKeeper;
class IUserConnector;

// The short report that a support bundle carries as "SystemInformation.txt": who the user is,
// the computer and its system, the client's version, the service's addresses and whether two
// of its web sites answer. Fourteen lines joined by line feeds, none after the last; a missing
// value leaves its label alone. The processor, memory and system texts are read once per
// process. The web checks block the calling thread for up to 30 s each.
class STVSystemInformation {
  public:
    static constexpr std::chrono::seconds kStatusTimeout{30};

    // What the report says about the account, the client and the service.
    struct Sources {
        std::string email;
        std::string accountId;
        std::string clientVersion;
        std::string ioServer;
        std::string loginServer;
        std::string webSiteURL;
        std::string secureWebSiteURL;
        std::function<std::chrono::system_clock::time_point()> now;  // the system clock if unset
    };

    // The service's addresses as the preferences give them, else their defaults; the
    // account's e-mail and id from the keeper and the client's version from the agent, when
    // given.
    static Sources fromSettings(const AccountInfoKeeper* keeper = nullptr,
                                IUserConnector* connector = nullptr);
    // The setting and default of the secure web site (the sign-up pages).
    static constexpr const char* kSecureWebSiteURLKey = "SecureWebSiteURL";
    static constexpr const char* kDefaultSecureWebSiteURL = "https://secure.stovari.test";

    explicit STVSystemInformation(Sources sources) : sources_(std::move(sources)) {}

    std::string currentTime() const;
    const std::string& userLogin() const { return sources_.email; }
    const std::string& accountId() const { return sources_.accountId; }
    static std::string computerUser();
    static std::string computerName();
    static std::string processorInfoString();
    static std::string memoryInfoString();
    static std::string startupDisk();
    static std::string operatingSystem();
    const std::string& applicationVersionInfoString() const { return sources_.clientVersion; }
    const std::string& ioServer() const { return sources_.ioServer; }
    const std::string& loginServer() const { return sources_.loginServer; }

    // A HEAD request (no cached data, redirects followed); the status, or none with the
    // error's description in *error.
    static std::optional<STVHTTPStatusCode> responseStatusForURL(const std::string& url,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::string* error);
    static std::string responseStatusInfoStringForURL(const std::string& url);

    std::string allInformation() const;

    // The pieces, for other sources than this computer's.
    static std::string processorText(const std::vector<STVSystemProfiler::Processor>& items);
    static std::string memoryText(const std::vector<STVSystemProfiler::MemoryModule>& modules);
    // "NAME VERSION_ID (VERSION_CODENAME)" of an os-release file, else the kernel's name and
    // release.
    static std::string operatingSystemText(const std::string& osReleasePath);
    // "December 05, 2026, 09:07:03 GMT+01:00": the local time and its offset from UTC.
    static std::string timeText(const std::tm& local, long offsetSeconds);

  private:
    Sources sources_;
};
