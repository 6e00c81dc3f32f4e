// What one user does, or how many people the machine has, must not raise what the others'
// service costs: the tick that starts and stops agents waits for nobody's reading of his files,
// and one user's requests cannot flood root's log.
#include <signal.h>

#include <atomic>

#include "RootDaemonFixture.h"

namespace {

using namespace root_daemon_test;
using platform::Value;

// The ids of the daemon's children that run with the user's id.
std::vector<pid_t> childrenOf(pid_t daemon, uid_t user) {
    std::vector<pid_t> children;
    std::error_code error;
    std::string parent = "PPid:\t" + std::to_string(daemon) + "\n";
    std::string ids = "Uid:\t" + std::to_string(user) + "\t";
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        std::ifstream file(process.path() / "status");
        std::string status((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
        if (status.find(parent) != std::string::npos && status.find(ids) != std::string::npos)
            children.push_back(static_cast<pid_t>(std::atoi(process.path().filename().c_str())));
    }
    return children;
}

// Thousands of people, and mallory, who keeps changing his preferences and stops every child
// that reads them. When alice logs in to the service her agent is started within a few
// ticks, and stopped within a few when she logs in here.
TEST_F(RootDaemonTest, TheTickWaitsNeitherForThousandsOfPeopleNorForAStoppedReader) {
    constexpr int kPeople = 3000;
    Value keep = Value::dictionary({{"KeepAlive", true}, {"RunAtLoad", true}});
    addUser({"mallory", 5007}, Value::dictionary({{"LoggedIn", "Yes"}}), keep);
    addUser({"alice", 5001}, Value::dictionary({{"LoggedIn", "No"}}), keep);
    for (int i = 0; i < kPeople; ++i) {
        passwd_ += "p" + std::to_string(i) + ":x:" + std::to_string(20000 + i) + ":100::" + tmp() +
                   "/users/p" + std::to_string(i) + ":/bin/sh\n";
    }
    startDaemon();

    std::atomic<bool> done{false};
    // Ends the thread below however the test ends.
    struct Joined {
        std::atomic<bool>& done;
        std::thread thread;
        ~Joined() {
            done = true;
            if (thread.joinable()) thread.join();
        }
    };
    std::string malloryPreferences =
        homeOf("mallory") + "/.config/Stovari/com.stovari.StovariAgent.plist";
    Joined stopper{done, std::thread([&] {
                       for (int round = 0; !done; ++round) {
                           writeFile(malloryPreferences,
                                     *platform::plist::toXml(Value::dictionary(
                                         {{"LoggedIn", "Yes"}, {"Round", round}})));
                           chown(malloryPreferences.c_str(), 5007, 100);
                           for (pid_t child : childrenOf(daemon_, 5007)) kill(child, SIGSTOP);
                           std::this_thread::sleep_for(20ms);
                       }
                   })};

    std::string alicePreferences =
        homeOf("alice") + "/.config/Stovari/com.stovari.StovariAgent.plist";
    writeFile(alicePreferences, *platform::plist::toXml(Value::dictionary({{"LoggedIn", "Yes"}})));
    ASSERT_EQ(chown(alicePreferences.c_str(), 5001, 100), 0);
    std::string log = tmp() + "/systemctl.log";
    EXPECT_TRUE(waitUntil([&] {
        return occurrences(readFile(log), "start --no-block stovari-agent@5001.service") > 0;
    })) << readFile(log);
    addSession("alice");
    EXPECT_TRUE(waitUntil([&] {
        return occurrences(readFile(log), "stop --no-block stovari-agent@5001.service") > 0;
    })) << readFile(log);
}

// mallory floods the daemon from 8 processes with long requests, each of control characters
// that the log writes as four. Each line stays short, his lines are few and end in one that
// counts those left out, and alice's request and its refusal are logged all the same.
TEST_F(RootDaemonTest, AFloodOfLongRequestsCannotCrowdTheLog) {
    Value none = Value::dictionary({});
    addUser({"alice", 5001}, none, none);
    addUser({"mallory", 5007}, none, none);
    startDaemon();
    std::string request = "mkdir /srv/m/" + std::string(1000, '\x01');
    std::vector<pid_t> flooders;
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    for (int i = 0; i < 8; ++i) {
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            close(counts[0]);
            if (!becomeUser(5007)) _exit(2);
            unsigned sent = 0;
            for (auto end = std::chrono::steady_clock::now() + 4s;
                 std::chrono::steady_clock::now() < end;) {
                if (sendToDaemon(request) == "connection: sent") ++sent;
            }
            [[maybe_unused]] ssize_t written = write(counts[1], &sent, sizeof sent);
            _exit(0);
        }
        flooders.push_back(child);
    }
    close(counts[1]);
    unsigned sent = 0;
    for (unsigned one; read(counts[0], &one, sizeof one) == sizeof one;) sent += one;
    close(counts[0]);
    for (pid_t flooder : flooders) waitpid(flooder, nullptr, 0);

    std::string answer = requestFolder("/srv/alice/.stovari", 5001);
    EXPECT_EQ(answer.rfind("The folder /srv/alice/.stovari is not created", 0), 0u) << answer;
    std::string text = readFile(tmp() + "/daemon.log");
    EXPECT_GE(sent, 1000u);
    size_t mallorys = 0, longest = 0;
    for (const auto& line : distinctLines(text)) longest = std::max(longest, line.size());
    mallorys = occurrences(text, "/srv/m/");
    EXPECT_LE(longest, RequestLog::kLongestLine);
    EXPECT_LE(mallorys, 200u) << "of " << sent;
    EXPECT_NE(text.find("Left out "), std::string::npos);
    EXPECT_NE(text.find(" lines about requests of uid 5007"), std::string::npos);
    EXPECT_NE(text.find("uid 5001: mkdir /srv/alice/.stovari\n"), std::string::npos);
    EXPECT_NE(text.find("\nThe folder /srv/alice/.stovari is not created"), std::string::npos);
}

}  // namespace
