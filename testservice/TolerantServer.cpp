#include "TolerantServer.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LocalPeer.h"

namespace {

const char* const kTargetHeader = "X-Received-Target";

// A connection's TLS stream. The first line of each request (the data read after a response
// was written, as clients do not pipeline) gets its target's second and later "?" escaped,
// and the target as sent follows as a header of its own.
class Stream final : public httplib::Stream {
  public:
    Stream(int socket, SSL* ssl, time_t readTimeout, time_t writeTimeout)
        : socket_(socket), ssl_(ssl), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

    bool is_readable() const override {
        return !pending_.empty() || SSL_pending(ssl_) > 0 || wait(POLLIN, readTimeout_);
    }
    bool is_writable() const override { return wait(POLLOUT, writeTimeout_); }

    ssize_t read(char* data, size_t size) override {
        if (atRequestStart_ && !readRequestLine()) return -1;
        if (!pending_.empty()) {
            size_t count = std::min(size, pending_.size());
            pending_.copy(data, count);
            pending_.erase(0, count);
            return static_cast<ssize_t>(count);
        }
        return readTls(data, size);
    }
    ssize_t write(const char* data, size_t size) override {
        atRequestStart_ = true;
        if (!is_writable()) return -1;
        int written = SSL_write(ssl_, data, static_cast<int>(size));
        return written > 0 ? written : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(getsockname, ip, port);
    }
    socket_t socket() const override { return socket_; }

  private:
    bool wait(short events, time_t seconds) const {
        pollfd one{socket_, events, 0};
        return poll(&one, 1, static_cast<int>(seconds * 1000)) > 0;
    }
    ssize_t readTls(char* data, size_t size) {
        if (SSL_pending(ssl_) <= 0 && !wait(POLLIN, readTimeout_)) return -1;
        int got = SSL_read(ssl_, data, static_cast<int>(size));
        return got > 0 ? got : -1;
    }
    // Reads up to the end of the request line and rewrites it; false when the connection ends
    // first.
    bool readRequestLine() {
        atRequestStart_ = false;
        size_t end;
        while ((end = pending_.find("\r\n")) == std::string::npos) {
            if (pending_.size() > 65536) return true;  // the library refuses it as too long
            char chunk[4096];
            ssize_t got = readTls(chunk, sizeof chunk);
            if (got <= 0) return !pending_.empty();
            pending_.append(chunk, static_cast<size_t>(got));
        }
        std::string line = pending_.substr(0, end);
        size_t targetStart = line.find(' ');
        size_t targetEnd = line.rfind(' ');
        if (targetStart == std::string::npos || targetEnd <= targetStart) return true;
        std::string target = line.substr(targetStart + 1, targetEnd - targetStart - 1);
        size_t query = target.find('?');
        if (query == std::string::npos || target.find('?', query + 1) == std::string::npos)
            return true;
        std::string escaped = target.substr(0, query + 1);
        for (size_t i = query + 1; i < target.size(); ++i)
            escaped += target[i] == '?' ? std::string("%3F") : std::string(1, target[i]);
        // The library unescapes header values: the target's own escapes are kept as such.
        std::string asHeader;
        for (char c : target) asHeader += c == '%' ? std::string("%25") : std::string(1, c);
        pending_ = line.substr(0, targetStart + 1) + escaped + line.substr(targetEnd) + "\r\n" +
                   kTargetHeader + ": " + asHeader + pending_.substr(end);
        return true;
    }
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        char text[INET_ADDRSTRLEN] = "";
        if (get(socket_, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(peer.sin_port);
    }

    int socket_;
    SSL* ssl_;
    time_t readTimeout_;
    time_t writeTimeout_;
    bool atRequestStart_ = true;
    std::string pending_;
};

}  // namespace

std::string TolerantServer::receivedTarget(const httplib::Request& request) {
    return request.has_header(kTargetHeader) ? request.get_header_value(kTargetHeader)
                                             : request.target;
}

bool TolerantServer::nextRequestComes(socket_t sock, SSL* ssl) const {
    // In short steps, so that a stopped server does not wait for idle connections.
    for (int step = 0; step < keep_alive_timeout_sec_ * 10; ++step) {
        if (svr_sock_ == INVALID_SOCKET) return false;
        pollfd one{sock, POLLIN, 0};
        if (SSL_pending(ssl) > 0 || poll(&one, 1, 100) > 0) return true;
    }
    return false;
}

bool TolerantServer::process_and_close_socket(socket_t sock) {
    if (!LocalPeer::mayConnect(sock)) {
        close(sock);
        return false;
    }
    SSL* ssl;
    {
        std::lock_guard<std::mutex> guard(contextLock_);
        ssl = SSL_new(ssl_context());
    }
    bool served = false;
    if (ssl) {
        SSL_set_fd(ssl, sock);
        if (SSL_accept(ssl) == 1) {
            Stream stream(sock, ssl, read_timeout_sec_, write_timeout_sec_);
            bool closed = false;
            for (size_t left = keep_alive_max_count_; left > 0 && !closed; --left) {
                if (!nextRequestComes(sock, ssl)) break;
                served = process_request(stream, left == 1, closed,
                                         [ssl](httplib::Request& request) { request.ssl = ssl; });
                if (!served) break;
            }
            SSL_shutdown(ssl);
        } else {
            lingeringClose(sock);
        }
        SSL_free(ssl);
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return served;
}

// Under TLS 1.3 the client sends its request right after its certificate, before it has read
// the server's verdict on it. Closing with that request unread would answer with a reset, which
// can overtake the alert just written: as web servers do, the server stops writing and reads
// until the client closes or a short while has passed.
void TolerantServer::lingeringClose(socket_t sock) const {
    shutdown(sock, SHUT_WR);
    char discarded[4096];
    for (int step = 0; step < 20; ++step) {
        pollfd one{sock, POLLIN, 0};
        if (poll(&one, 1, 100) < 0) return;
        if (!(one.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (recv(sock, discarded, sizeof discarded, 0) <= 0) return;
    }
}
