#pragma once

#include <map>
#include <optional>
#include <string>

// The service's addresses and the texts every request carries. The three base URLs, the
// extra certificate authority and the host mapping are settings of the agent's preferences
// (docs/service.md, "Settings"); they are read on first use.
class STVNetworkTool {
  public:
    struct Settings {
        std::string smsServerURL;   // certificate requests
        std::string tsmsServerURL;  // account operations and JSON calls
        std::string ioServerURL;    // storage operations
        // A PEM file of authorities trusted besides the system's, or "".
        std::string extraCAFile;
        // Service host name -> "address:port" to connect to instead of resolving the name; a
        // mapping also covers the names formed as "<client id>.<host>".
        std::map<std::string, std::string> connectTo;
    };

    static std::string userAgentHeaderValue();
    static std::string versionForMetrics();
    static std::string versionForLogger();
    // The release number the windows show ("1.0.0").
    static std::string versionForDisplaying();

    static std::string smsServerURLString();
    static std::string tsmsServerURLString();
    static std::string ioServerURLString();

    // One of the three service hosts, or a name that ends in "." and one of them.
    static bool isHostTrusted(const std::optional<std::string>& host);

    static Settings settings();
    // Reads the settings again from the preferences; the values stay fixed in between.
    static void reloadSettings();
    // Puts the given settings in place of the preferences' (for programs and tests that bring
    // their own service).
    static void useSettings(const Settings& settings);

    // The host name of an "https://host[:port][/path]" URL; "" when there is none.
    static std::string hostOfURL(const std::string& url);
    // The address and port that a connection to host:port goes to instead, from the mapping;
    // nothing when the host is not mapped.
    static std::optional<std::string> connectToForHost(const std::string& host);

    static constexpr const char* kSMSServerURLKey = "SMSServerURL";
    static constexpr const char* kTSMSServerURLKey = "TSMSServerURL";
    static constexpr const char* kIOServerURLKey = "IOServerURL";
    static constexpr const char* kExtraCAFileKey = "ServiceCAFile";
    static constexpr const char* kConnectToKey = "ServiceConnectTo";

    static constexpr const char* kDefaultSMSServerURL = "https://sms.stovari.test";
    static constexpr const char* kDefaultTSMSServerURL = "https://tsms.stovari.test";
    static constexpr const char* kDefaultIOServerURL = "https://io.stovari.test";

    static Settings defaultSettings();
};
