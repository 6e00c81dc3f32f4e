#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class STVClient;

enum STVLogLevel : unsigned {
    STVLogLevelTrace = 0,
    STVLogLevelDebug = 1,
    STVLogLevelInfo = 2,
    STVLogLevelWarn = 3,
    STVLogLevelAlert = 4,
    STVLogLevelError = 5,
    STVLogLevelCrash = 6,
};

// The levelled logger every part of the agent logs through: "[<LEVEL>] <message>" lines
// written by the UTC logger. Nothing is filtered by level. While it holds a client, records of
// level ERROR and above are also reported to the service.
class STVLogger {
  public:
    // Hands one report to the service (the agent's request service); never waits for it.
    using ReportSender =
        std::function<void(const std::shared_ptr<STVClient>& client, const std::string& deviceId,
                           const std::string& type, const std::string& message,
                           std::chrono::system_clock::time_point date)>;

    static STVLogger& defaultLogger();

    // Writes "Log was created"; called once at start-up.
    void create();

    // deviceId: the calling worker's device id, or "" for code that is no worker.
    void logWithLevel(unsigned level, const std::string& deviceId, const std::string& message,
                      bool includeBacktrace);

    // The logger keeps no records, so there is nothing to process.
    void processCachedLogs() {}

    std::shared_ptr<STVClient> client() const;
    // The client whose identity carries the reports; none stops reporting.
    void setClient(std::shared_ptr<STVClient> client);
    void setReportSender(ReportSender sender);

    // The text of the report of a record.
    static std::string reportText(const std::string& message, bool includeBacktrace);

    static std::string levelToString(unsigned level);
    static std::string_view levelName(unsigned level);
    static std::vector<std::string> backtrace();

  private:
    mutable std::mutex lock_;
    std::shared_ptr<STVClient> client_;
    ReportSender sender_;
};
