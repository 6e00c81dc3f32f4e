#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string>

// An HTTPS server that takes every request target a client may send. The HTTP library refuses
// a target with a second "?" (legal in a query) with 400 and then reads the rest of that
// request as further requests, so the connection's requests are handed to it with each "?"
// after the first escaped; handlers find the target as it was sent with receivedTarget().
class TolerantServer : public httplib::SSLServer {
  public:
    using httplib::SSLServer::SSLServer;

    static std::string receivedTarget(const httplib::Request& request);

  private:
    bool process_and_close_socket(socket_t sock) override;
    // Whether the client sends another request on the connection before the keep-alive time
    // is up.
    bool nextRequestComes(socket_t sock, SSL* ssl) const;
    void lingeringClose(socket_t sock) const;

    std::mutex contextLock_;
};
