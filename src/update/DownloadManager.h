#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/UrlConnection.h"

class UDPClient;

// Downloads one file over HTTPS for the package fetcher and tells the update tool how it goes
// (status texts, the percentage, or an error) through the tool's listener. Only https
// addresses are fetched; a reply whose status is not 2xx, or whose body is shorter than its
// Content-Length, fails the download, so an error page is never taken for the package.
//
// One thread: downloadFile() runs the current thread's run loop until the download ends or
// the cancel flag is set (looked at least every 250 ms).
class DownloadManager : public platform::UrlConnection::Delegate {
  public:
    static constexpr char kErrorTitle[] = "Stovari Update error";

    // Where the transfer goes besides the URL: the authorities and host mapping of the user's
    // service settings.
    struct Route {
        std::string extraCAFile;
        std::optional<std::string> connectTo;
    };

    // What a failed download tells the user: a sentence he understands, and below it what the
    // server or the connection said. They travel as one error text, the sentence on its first
    // line (see errorMessage()).
    struct Failure {
        std::string sentence;
        std::string detail;
    };

    // True when the whole file arrived. `client` may be null (nothing is sent); `reportProgress`
    // off downloads quietly but for a failure (the signature beside the package).
    static bool downloadFile(const std::string& url, const std::string& destination,
                             const UDPClient* client, const volatile std::sig_atomic_t* canceled,
                             const Route& route, bool reportProgress = true);
    // True when the folder exists and is empty afterwards.
    static bool makeOrCleanDirectory(const std::string& path);

    DownloadManager(const UDPClient* client, std::string destination, bool reportProgress);
    ~DownloadManager() override;

    void sendProgressBarMessage(const std::string& text) const;
    void sendProgressBarIndicator(unsigned long value) const;
    void sendError(const std::string& text, const std::string& title) const;
    void sendFailure(const Failure& failure) const;

    bool isDownloadFinished() const { return downloadIsFinished_; }
    bool isFileDownloadSuccess() const { return fileIsDownloadSuccess_; }
    void setDownloadIsFinished() { downloadIsFinished_ = true; }

    void downloadDidBegin();
    void didReceiveResponse(platform::UrlConnection& connection,
                            const platform::UrlConnection::Response& response) override;
    void didReceiveData(platform::UrlConnection& connection, const char* data,
                        std::size_t length) override;
    void connectionDidFinishLoading(platform::UrlConnection& connection) override;
    void didFailWithError(platform::UrlConnection& connection,
                          const platform::UrlConnection::Error& error) override;
    void didReceiveAuthenticationChallenge(
        platform::UrlConnection& connection,
        const std::shared_ptr<platform::UrlConnection::Challenge>& challenge) override;

    // A failed download: by the server's HTTP status (404 and 410: the update is not there), or
    // by the kind of the transfer's error (the server cannot be reached, the connection timed
    // out, the server's identity failed).
    static Failure failureFor(long httpStatus, const platform::UrlConnection::Error& error);
    // The error text of `showErrorAndExit`: the sentence, then the detail on the next line.
    static std::string errorMessage(const Failure& failure);

  private:
    void sendStatus(const std::string& text) const;
    void fail(platform::UrlConnection& connection, const Failure& failure);

    const UDPClient* udpClient_;
    std::string destinationFilePath_;
    bool reportProgress_;
    int file_ = -1;
    bool downloadIsFinished_ = false;
    bool fileIsDownloadSuccess_ = false;
    std::int64_t downloadedBytes_ = 0;
    std::int64_t totalBytes_ = -1;  // -1: the server gave no length
};
