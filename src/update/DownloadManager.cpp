#include "update/DownloadManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/LocalMessages.h"
#include "common/SystemUtilitiesHelper.h"
#include "common/UDPClient.h"
#include "platform/FileContents.h"
#include "platform/RunLoop.h"

namespace {

constexpr std::uint64_t kMaxPackage = 4ull << 30;

void log(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

// A double quote inside a quoted word would change the message's word count.
std::string quotable(std::string text) {
    for (char& c : text) {
        if (c == '"') c = '\'';
    }
    return text;
}

bool isHttps(const std::string& url) {
    return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

std::optional<std::int64_t> contentLength(const platform::UrlConnection::Response& response) {
    for (const auto& [name, value] : response.headers) {
        if (strcasecmp(name.c_str(), "Content-Length") != 0) continue;
        char* end = nullptr;
        long long length = std::strtoll(value.c_str(), &end, 10);
        if (end != value.c_str() && length >= 0) return length;
    }
    return std::nullopt;
}

}  // namespace

DownloadManager::DownloadManager(const UDPClient* client, std::string destination,
                                 bool reportProgress)
    : udpClient_(client),
      destinationFilePath_(std::move(destination)),
      reportProgress_(reportProgress) {}

DownloadManager::~DownloadManager() {
    if (file_ >= 0) close(file_);
}

bool DownloadManager::makeOrCleanDirectory(const std::string& path) {
    if (!SystemUtilitiesHelper::remove(path, true)) return false;
    return SystemUtilitiesHelper::makeDirectory(path);
}

bool DownloadManager::downloadFile(const std::string& url, const std::string& destination,
                                   const UDPClient* client,
                                   const volatile std::sig_atomic_t* canceled, const Route& route,
                                   bool reportProgress) {
    unlink(destination.c_str());
    DownloadManager manager(client, destination, reportProgress);
    manager.file_ =
        open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (manager.file_ < 0) {
        log("Cannot create " + destination);
        return false;
    }
    platform::UrlRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(60);
    request.timeLimit = std::chrono::hours(12);
    request.maxBodyLength = kMaxPackage;
    // A download changes nothing at the server: lost with a kept-open connection before any
    // byte came, it may go again.
    request.safeToRepeat = true;
    platform::UrlConnection::Options options;
    options.extraCAFile = route.extraCAFile;
    options.connectTo = route.connectTo;
    auto connection = platform::UrlConnection::create(request, &manager, options);
    if (!connection) {
        log("Cannot create NSURLRequest");
        return false;
    }
    platform::RunLoop& loop = platform::RunLoop::current();
    connection->scheduleInRunLoop(loop);
    manager.downloadDidBegin();
    if (!isHttps(url)) {
        manager.fail(*connection, "Only https addresses are fetched (Domain: URL Code:1)");
    } else {
        connection->start();
    }
    while (!manager.isDownloadFinished()) {
        loop.runMode(platform::RunLoop::kDefaultMode, std::chrono::milliseconds(250));
        if (canceled == nullptr) {
            log("Cannot check canceled, because isCanceled are nil");
        } else if (*canceled == 1) {
            connection->cancel();
            manager.setDownloadIsFinished();
        }
    }
    connection->cancel();
    return manager.isFileDownloadSuccess();
}

void DownloadManager::sendProgressBarMessage(const std::string& text) const {
    if (reportProgress_) sendStatus(text);
}

void DownloadManager::sendStatus(const std::string& text) const {
    if (!udpClient_) return;
    udpClient_->sendMessage(std::string(LocalMessages::kUpdateProgressBarMessage) + " \"" +
                            quotable(text) + "\"");
}

void DownloadManager::sendProgressBarIndicator(unsigned long value) const {
    if (!udpClient_ || !reportProgress_) return;
    udpClient_->sendMessage(std::string(LocalMessages::kUpdateProgressBar) + " " +
                            std::to_string(value));
}

void DownloadManager::sendError(const std::string& text, const std::string& title) const {
    if (!udpClient_) return;
    udpClient_->sendMessage(std::string(LocalMessages::kShowErrorAndExit) + " \"" + quotable(text) +
                            "\" \"" + quotable(title) + "\"");
}

void DownloadManager::downloadDidBegin() {
    log("Download begins");
    sendProgressBarMessage("Connecting...");
}

void DownloadManager::didReceiveResponse(platform::UrlConnection& connection,
                                         const platform::UrlConnection::Response& response) {
    if (response.statusCode < 200 || response.statusCode > 299) {
        fail(connection, errorText(response.statusCode, {}));
        return;
    }
    sendProgressBarMessage("Connection succeded.");
    totalBytes_ = contentLength(response).value_or(-1);
}

void DownloadManager::didReceiveData(platform::UrlConnection& connection, const char* data,
                                     std::size_t length) {
    if (downloadIsFinished_) return;
    if (!platform::files::writeAll(file_, std::string_view(data, length))) {
        fail(connection, "Cannot write the update to " + destinationFilePath_ +
                             " (Domain: POSIX Code:" + std::to_string(errno) + ")");
        return;
    }
    downloadedBytes_ += static_cast<std::int64_t>(length);
    sendProgressBarMessage("Downloading...");
    // Without a length the update tool's bar stays indeterminate.
    if (totalBytes_ > 0) {
        long double part = static_cast<long double>(downloadedBytes_) / totalBytes_ * 100;
        sendProgressBarIndicator(static_cast<unsigned long>(part > 100 ? 100 : part));
    }
}

void DownloadManager::connectionDidFinishLoading(platform::UrlConnection& connection) {
    if (downloadIsFinished_) return;
    if ((totalBytes_ >= 0 && downloadedBytes_ != totalBytes_) || fsync(file_) != 0) {
        fail(connection, "The update arrived incomplete: " + std::to_string(downloadedBytes_) +
                             " of " + std::to_string(totalBytes_) + " bytes.");
        return;
    }
    sendProgressBarMessage("Download complete.");
    downloadIsFinished_ = true;
    fileIsDownloadSuccess_ = true;
    log("downloadDidFinish");
}

void DownloadManager::didFailWithError(platform::UrlConnection& connection,
                                       const platform::UrlConnection::Error& error) {
    fail(connection, errorText(0, error));
}

void DownloadManager::didReceiveAuthenticationChallenge(
    platform::UrlConnection&,
    const std::shared_ptr<platform::UrlConnection::Challenge>& challenge) {
    challenge->continueWithoutCredential();
}

void DownloadManager::fail(platform::UrlConnection& connection, const std::string& text) {
    if (downloadIsFinished_) return;
    connection.cancel();
    log("Download failed! Error - " + text);
    // A quiet download's failure is the update's failure too.
    sendStatus("Connection failed.");
    sendError(text, kErrorTitle);
    downloadIsFinished_ = true;
    fileIsDownloadSuccess_ = false;
}

std::string DownloadManager::errorText(long httpStatus,
                                       const platform::UrlConnection::Error& error) {
    if (httpStatus == 404 || httpStatus == 410) {
        return "Update file does not exist. \nThe server answered with status " +
               std::to_string(httpStatus) + ".";
    }
    if (httpStatus != 0) {
        return "The server answered with status " + std::to_string(httpStatus) +
               ". (Domain: HTTP Code:" + std::to_string(httpStatus) + ")";
    }
    if (error.code != 0 && !error.description.empty()) {
        return error.description + " (Domain: Network Code:" + std::to_string(error.code) + ")";
    }
    return "Please check your internet connection (Error code: 2)";
}
