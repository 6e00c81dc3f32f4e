// The baseline of the start-up benchmark: a program that does nothing but take a name on the
// session bus and hold it until it is told to stop.
#include <signal.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BUS_NAME\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        auto connection = sdbus::createSessionBusConnection(argv[1]);
        connection->enterEventLoopAsync();
        int signal = 0;
        sigwait(&stop, &signal);
        connection->leaveEventLoop();
    } catch (const sdbus::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
