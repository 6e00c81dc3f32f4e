#include "common/STVLogger.h"

#include <errno.h>
#include <unistd.h>

#include "common/UTCLogger.h"
#include "platform/FileFacts.h"
#include "platform/RankedMutex.h"

namespace {

// The first `count` characters of a UTF-8 text, never cutting one in two.
std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        if (characters++ == count) return text.substr(0, at);
    }
    return text;
}

std::size_t characterCount(const std::string& text) {
    std::size_t characters = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++characters;
    return characters;
}

void reportBrokenLockOrder(const std::string& message) {
    STVLogger::defaultLogger().logWithLevel(STVLogLevelError, "", message, true);
}

}  // namespace

STVLogger& STVLogger::defaultLogger() {
    static STVLogger logger;
    // Named locks taken out of their order are logged with the way there.
    static const bool reportsLockOrder = [] {
        platform::lock_order::setReporter(&reportBrokenLockOrder);
        return true;
    }();
    (void)reportsLockOrder;
    return logger;
}

void STVLogger::create() {
    UTCLog("Log was created");
}

void STVLogger::logWithLevel(unsigned level, const std::string& deviceId,
                             const std::string& message, bool includeBacktrace) {
    // The chatter of every step may wait a moment for the lines after it; what a reader must
    // see (INFO and above) is written at once, with the lines before it.
    const auto delivery =
        level < STVLogLevelInfo ? UTCLogger::Delivery::kSoon : UTCLogger::Delivery::kAtOnce;
    UTCLogger::defaultLogger().logString({"[", levelName(level), "] ", message}, delivery);
    if (level < STVLogLevelError) return;
    std::shared_ptr<STVClient> client;
    ReportSender sender;
    {
        std::lock_guard<std::mutex> guard(lock_);
        client = client_;
        sender = sender_;
    }
    if (!client || !sender) return;
    sender(client, deviceId, levelToString(level), reportText(message, includeBacktrace),
           std::chrono::system_clock::now());
}

std::string STVLogger::reportText(const std::string& message, bool includeBacktrace) {
    std::string summary = characterCount(message) >= 30 ? firstCharacters(message, 29) : message;
    std::string text = "'" + summary + "'\n Process ID: " + std::to_string(getpid()) +
                       "\nProcess name: " + program_invocation_short_name +
                       "\nMessage: " + message + "\n";
    if (includeBacktrace) {
        // A list of texts as the platform writes one: parenthesised, one quoted frame a line.
        std::string frames = "(";
        std::vector<std::string> stack = backtrace();
        for (std::size_t i = 0; i < stack.size(); ++i)
            frames += (i ? ",\n    \"" : "\n    \"") + stack[i] + "\"";
        frames += "\n)";
        text += "Backtrace: " + frames + "\n";
    }
    return text;
}

std::shared_ptr<STVClient> STVLogger::client() const {
    std::lock_guard<std::mutex> guard(lock_);
    return client_;
}

void STVLogger::setClient(std::shared_ptr<STVClient> client) {
    std::lock_guard<std::mutex> guard(lock_);
    client_ = std::move(client);
}

void STVLogger::setReportSender(ReportSender sender) {
    std::lock_guard<std::mutex> guard(lock_);
    sender_ = std::move(sender);
}

std::string_view STVLogger::levelName(unsigned level) {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN",
                                                 "ALERT", "ERROR", "CRASH"};
    return level < std::size(names) ? names[level] : "";
}

std::string STVLogger::levelToString(unsigned level) {
    return std::string(levelName(level));
}

std::vector<std::string> STVLogger::backtrace() {
    return platform::files::backtrace(128);
}
