#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

// A TCP relay on a free loopback port in front of a server: it passes each TLS connection
// through but, as anyone on the network path could, answers at one point of the handshake
// with a forged plaintext alert in the server's place and closes the connection.
class ForgingRelay {
  public:
    enum class When {
        InsteadOfServerHello,    // the client's hello is answered with the alert
        AfterClientCertificate,  // the client's second flight (its certificate) is
    };

    static constexpr When kEveryPoint[] = {When::InsteadOfServerHello,
                                           When::AfterClientCertificate};
    static const char* describe(When when) {
        return when == When::InsteadOfServerHello ? "instead of the server's hello"
                                                  : "after the client's certificate";
    }

    // `upstream` is "127.0.0.1:port"; `alert` the alert's description (42: bad certificate).
    ForgingRelay(const std::string& upstream, When when, std::uint8_t alert = 42)
        : when_(when), alert_(alert) {
        upstream_.sin_family = AF_INET;
        size_t colon = upstream.rfind(':');
        inet_pton(AF_INET, upstream.substr(0, colon).c_str(), &upstream_.sin_addr);
        upstream_.sin_port =
            htons(static_cast<std::uint16_t>(std::stoi(upstream.substr(colon + 1))));
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return;
        port_ = ntohs(local.sin_port);
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~ForgingRelay() {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            (void)!write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) close(stop_);
        if (listener_ >= 0) close(listener_);
    }
    ForgingRelay(const ForgingRelay&) = delete;
    ForgingRelay& operator=(const ForgingRelay&) = delete;

    bool isRunning() const { return port_ != 0; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Connections answered with the forged alert so far.
    int forged() const { return forged_; }

  private:
    // One connection at a time: the client under test sends one request at a time.
    void serve() {
        for (;;) {
            pollfd waits[] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(waits, 2, -1) < 0 || waits[1].revents) return;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            relay(client);
            close(client);
        }
    }

    void relay(int client) {
        char buffer[16384];
        if (when_ == When::InsteadOfServerHello) {
            if (read(client, buffer, sizeof buffer) > 0) forge(client);
            return;
        }
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(server, reinterpret_cast<sockaddr*>(&upstream_), sizeof upstream_) != 0) {
            close(server);
            return;
        }
        bool serverHasSpoken = false;
        for (;;) {
            pollfd waits[] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(waits, 3, -1) < 0 || waits[2].revents) break;
            if (waits[1].revents) {
                ssize_t got = read(server, buffer, sizeof buffer);
                if (got <= 0 || write(client, buffer, static_cast<size_t>(got)) != got) break;
                serverHasSpoken = true;
            }
            if (waits[0].revents) {
                ssize_t got = read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                if (serverHasSpoken) {
                    forge(client);
                    break;
                }
                if (write(server, buffer, static_cast<size_t>(got)) != got) break;
            }
        }
        close(server);
    }

    // A fatal alert record in the clear, as a server that refuses the certificate writes it.
    void forge(int client) {
        const unsigned char record[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, alert_};
        // Counted before the client can read it: a test that looks once the client has failed
        // must find it counted.
        ++forged_;
        if (write(client, record, sizeof record) != sizeof record) --forged_;
        shutdown(client, SHUT_WR);
        // The client reads the alert before it sees the connection end.
        char rest[4096];
        pollfd wait{client, POLLIN, 0};
        while (poll(&wait, 1, 2000) > 0 && read(client, rest, sizeof rest) > 0) {
        }
    }

    const When when_;
    const std::uint8_t alert_;
    sockaddr_in upstream_{};
    int listener_ = -1;
    int stop_ = -1;
    int port_ = 0;
    std::atomic<int> forged_{0};
    std::thread thread_;
};

}  // namespace testsupport
