#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/RunLoop.h"

typedef void CURL;
typedef void CURLM;

namespace platform {

class FdSource;
class Timer;
class UrlConnection;

// The transfers of one run loop and mode: a libcurl multi handle whose sockets and timeout
// are watched by the loop. Connections to the same host share its connection cache. Every
// call is made on the loop's thread, and never from inside a libcurl callback.
class UrlSession : public std::enable_shared_from_this<UrlSession> {
    struct Passkey {};

  public:
    // The session of the loop and mode, made on first use and kept for the process's life.
    static std::shared_ptr<UrlSession> forLoop(RunLoop& loop, std::string_view mode);

    UrlSession(Passkey, RunLoop& loop, std::string_view mode);
    ~UrlSession();
    UrlSession(const UrlSession&) = delete;
    UrlSession& operator=(const UrlSession&) = delete;

    RunLoop& loop() const { return *loop_; }
    const std::string& mode() const { return mode_; }

    // Both on the loop's thread.
    bool add(const std::shared_ptr<UrlConnection>& connection, CURL* handle);
    void remove(CURL* handle);

  private:
    static int socketCallback(CURL* handle, int fd, int what, void* session, void* socketData);
    static int timerCallback(CURLM* multi, long timeoutMs, void* session);
    void act(int fd, int events);
    void processMessages();

    std::shared_ptr<RunLoop> loop_;
    std::string mode_;
    CURLM* multi_ = nullptr;
    std::map<int, std::shared_ptr<FdSource>> sources_;
    std::shared_ptr<Timer> timer_;
    std::map<CURL*, std::shared_ptr<UrlConnection>> transfers_;
};

}  // namespace platform
