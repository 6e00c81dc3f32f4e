// The start-up benchmark's caller: holds one session-bus connection open and makes the agent's
// calls as its standard input names them, the way the settings window calls over the
// connection it already has (a process started for each call would measure its own start).
//   login NAME EMAIL PASSWORD   -> "ok"
//   status NAME                 -> the connection status
// Each answer is one line on standard output; a failed call prints "error: ...".
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kPath = "/com/Stovari/client/connection";
constexpr const char* kInterface = "com.Stovari.client.connection";

std::string answer(sdbus::IConnection& connection, const std::string& line) {
    std::istringstream words(line);
    std::string command, name;
    words >> command >> name;
    auto agent = sdbus::createProxy(connection, name, kPath);
    if (command == "login") {
        std::string email, password;
        words >> email >> password;
        agent->callMethod("loginWithEmail").onInterface(kInterface).withArguments(email, password);
        return "ok";
    }
    if (command == "status") {
        std::int32_t status = 0;
        agent->callMethod("connectionStatus").onInterface(kInterface).storeResultsTo(status);
        return std::to_string(status);
    }
    return "error: unknown command " + command;
}

}  // namespace

int main() {
    try {
        auto connection = sdbus::createSessionBusConnection();
        for (std::string line; std::getline(std::cin, line);) {
            std::string reply;
            try {
                reply = answer(*connection, line);
            } catch (const sdbus::Error& error) {
                reply = std::string("error: ") + error.what();
            }
            std::cout << reply << std::endl;
        }
    } catch (const sdbus::Error& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
