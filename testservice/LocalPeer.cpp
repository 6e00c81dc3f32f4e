#include "LocalPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace LocalPeer {
namespace {

// An address as the kernel's table writes it: the address's 32-bit words in the machine's
// order, in hexadecimal, then ":" and the port.
std::string tableAddress(const sockaddr_storage& address) {
    char text[64];
    std::string words;
    unsigned port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::snprintf(text, sizeof text, "%08X", v4.sin_addr.s_addr);
        words = text;
        port = ntohs(v4.sin_port);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        for (int i = 0; i < 4; ++i) {
            uint32_t word;
            std::memcpy(&word, v6.sin6_addr.s6_addr + 4 * i, sizeof word);
            std::snprintf(text, sizeof text, "%08X", word);
            words += text;
        }
        port = ntohs(v6.sin6_port);
    }
    std::snprintf(text, sizeof text, ":%04X", port);
    return words + text;
}

}  // namespace

std::optional<uid_t> userOf(int connection) {
    sockaddr_storage ours{}, theirs{};
    socklen_t ourSize = sizeof ours, theirSize = sizeof theirs;
    if (getsockname(connection, reinterpret_cast<sockaddr*>(&ours), &ourSize) != 0 ||
        getpeername(connection, reinterpret_cast<sockaddr*>(&theirs), &theirSize) != 0 ||
        (ours.ss_family != AF_INET && ours.ss_family != AF_INET6))
        return std::nullopt;
    // The peer's socket is the row whose own address is the peer's and whose far end is ours.
    const std::string local = tableAddress(theirs), remote = tableAddress(ours);
    std::ifstream table(ours.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, own, far, state, queues, timer, retransmits;
        uid_t user;
        if (fields >> slot >> own >> far >> state >> queues >> timer >> retransmits >> user &&
            own == local && far == remote)
            return user;
    }
    return std::nullopt;
}

bool mayConnect(int connection) {
    auto user = userOf(connection);
    return user && (*user == 0 || *user == geteuid());
}

}  // namespace LocalPeer
