/*
 * Fetches one https address into a new file and reports the course of it to a UDP client.
 * downloadFile() creates the manager, the file and the connection, then turns the run loop, from
 * which the connection calls the delegate methods: the response sets the expected length, each
 * piece of data is written and counted, and the end compares the two. A failure once the
 * connection exists goes through fail(), which reports it and sets the finished flag that ends the
 * loop. Cancelling sets the same flag but reports nothing.
 */
#include "update/DownloadManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/LocalMessages.h"
#include "common/SystemUtilitiesHelper.h"
#include "common/UDPClient.h"
#include "platform/FileContents.h"
#include "platform/RunLoop.h"

namespace {

// 4 GiB, or 4,294,967,296 bytes, handed to the connection as the longest body to accept.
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
        // A value that starts with no number, or a negative one, is passed over and the search
        // goes on: "abc" leaves end at the start, "-5" is below 0, "2000" gives 2000.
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
    // The folder is emptied by replacing it; if the removal fails, the call stops rather than
    // report an old folder as empty.
    if (!SystemUtilitiesHelper::remove(path, true)) return false;
    return SystemUtilitiesHelper::makeDirectory(path);
}

bool DownloadManager::downloadFile(const std::string& url, const std::string& destination,
                                   const UDPClient* client,
                                   const volatile std::sig_atomic_t* canceled, const Route& route,
                                   bool reportProgress) {
    // An earlier file would make the O_EXCL open below fail. With O_EXCL the file written is one
    // this call created, not one put there in the meantime, and 0600 keeps it to this user.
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
    // The connection is declared after the manager it calls back, so the manager is destroyed
    // last.
    auto connection = platform::UrlConnection::create(request, &manager, options);
    if (!connection) {
        log("Cannot create NSURLRequest");
        return false;
    }
    platform::RunLoop& loop = platform::RunLoop::current();
    connection->scheduleInRunLoop(loop);
    manager.downloadDidBegin();
    // A refused address still goes through fail(), so the user is told; the connection is not
    // started and the loop below is not entered.
    if (!isHttps(url)) {
        manager.fail(*connection, {"The update's address is not a secure (https) address.",
                                   "Only https addresses are fetched."});
    } else {
        connection->start();
    }
    while (!manager.isDownloadFinished()) {
        // Each turn waits at most 250 ms, so that the cancel flag is looked at even when no data
        // comes.
        loop.runMode(platform::RunLoop::kDefaultMode, std::chrono::milliseconds(250));
        if (canceled == nullptr) {
            log("Cannot check canceled, because isCanceled are nil");
        } else if (*canceled == 1) {
            connection->cancel();
            // The success flag stays as it was: false, unless the file was completed in this same
            // turn.
            manager.setDownloadIsFinished();
        }
    }
    connection->cancel();
    return manager.isFileDownloadSuccess();
}

void DownloadManager::sendProgressBarMessage(const std::string& text) const {
    // Only the ordinary texts are held back in a quiet download; sendStatus() and sendError() do
    // not look at reportProgress_.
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

void DownloadManager::sendFailure(const Failure& failure) const {
    sendError(errorMessage(failure), kErrorTitle);
}

void DownloadManager::downloadDidBegin() {
    log("Download begins");
    sendProgressBarMessage("Connecting...");
}

void DownloadManager::didReceiveResponse(platform::UrlConnection& connection,
                                         const platform::UrlConnection::Response& response) {
    if (response.statusCode < 200 || response.statusCode > 299) {
        fail(connection, failureFor(response.statusCode, {}));
        return;
    }
    sendProgressBarMessage("Connection succeded.");
    // -1 stands for an unknown length; 0 is a real one, for an empty file.
    totalBytes_ = contentLength(response).value_or(-1);
}

void DownloadManager::didReceiveData(platform::UrlConnection& connection, const char* data,
                                     std::size_t length) {
    // Data that comes after the download has ended is neither written nor counted.
    if (downloadIsFinished_) return;
    if (!platform::files::writeAll(file_, std::string_view(data, length))) {
        fail(connection, {"The update could not be saved on this computer.",
                          "Cannot write the update to " + destinationFilePath_ + ": " +
                              std::strerror(errno) + "."});
        return;
    }
    downloadedBytes_ += static_cast<std::int64_t>(length);
    sendProgressBarMessage("Downloading...");
    // Without a length the update tool's bar stays indeterminate.
    if (totalBytes_ > 0) {
        // 1,500 of 2,000 bytes give 75. Fractions are cut, so 99.9 shows as 99, and the cap covers
        // a server that sends more than it announced.
        long double part = static_cast<long double>(downloadedBytes_) / totalBytes_ * 100;
        sendProgressBarIndicator(static_cast<unsigned long>(part > 100 ? 100 : part));
    }
}

void DownloadManager::connectionDidFinishLoading(platform::UrlConnection& connection) {
    if (downloadIsFinished_) return;
    // A known length must match exactly: 1,500 of 2,000 bytes fail, and so would 2,001. Without a
    // length the byte count proves nothing and is not compared. fsync comes before success is set,
    // so data the disk refused is not reported as downloaded.
    if ((totalBytes_ >= 0 && downloadedBytes_ != totalBytes_) || fsync(file_) != 0) {
        fail(connection, {"The update arrived incomplete. Please try again later.",
                          std::to_string(downloadedBytes_) + " of " + std::to_string(totalBytes_) +
                              " bytes arrived."});
        return;
    }
    sendProgressBarMessage("Download complete.");
    downloadIsFinished_ = true;
    fileIsDownloadSuccess_ = true;
    log("downloadDidFinish");
}

void DownloadManager::didFailWithError(platform::UrlConnection& connection,
                                       const platform::UrlConnection::Error& error) {
    fail(connection, failureFor(0, error));
}

void DownloadManager::didReceiveAuthenticationChallenge(
    platform::UrlConnection&,
    const std::shared_ptr<platform::UrlConnection::Challenge>& challenge) {
    challenge->continueWithoutCredential();
}

void DownloadManager::fail(platform::UrlConnection& connection, const Failure& failure) {
    // Only the first outcome counts: a later error changes neither the flags nor what the user was
    // told.
    if (downloadIsFinished_) return;
    connection.cancel();
    log("Download failed! Error - " + failure.sentence + " " + failure.detail);
    // A quiet download's failure is the update's failure too.
    sendStatus("Connection failed.");
    sendFailure(failure);
    downloadIsFinished_ = true;
    fileIsDownloadSuccess_ = false;
}

DownloadManager::Failure DownloadManager::failureFor(long httpStatus,
                                                     const platform::UrlConnection::Error& error) {
    using Kind = platform::UrlConnection::ErrorKind;
    // A status of 0 means there is no HTTP answer to judge, so the error is used; with another
    // status the error is ignored and may be empty.
    if (httpStatus != 0) {
        std::string answered =
            "The server answered with status " + std::to_string(httpStatus) + ".";
        if (httpStatus == 404 || httpStatus == 410)
            return {"The update was not found on the server.", answered};
        return {"The update server could not deliver the update. Please try again later.",
                answered};
    }
    std::string said = error.description.empty() ? "No reason was given." : error.description;
    // A description "timed out" with code 28 reads "timed out (transfer error 28)".
    if (error.code != 0) said += " (transfer error " + std::to_string(error.code) + ")";
    switch (error.kind) {
        case Kind::HostUnreachable:
            return {
                "The update server could not be reached. Please check your Internet "
                "connection.",
                said};
        case Kind::TimedOut:
            return {"The connection to the update server timed out. Please try again later.", said};
        case Kind::ServerCertificateUntrusted:
            return {"The update server could not prove who it is, so nothing was downloaded.",
                    said};
        case Kind::BadURL:
            return {"The update's address is not valid.", said};
        default:
            return {"The connection to the update server failed. Please try again later.", said};
    }
}

std::string DownloadManager::errorMessage(const Failure& failure) {
    return failure.sentence + "\n" + failure.detail;
}
