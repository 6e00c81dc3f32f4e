// The local test service listens on loopback, which every local user reaches, and its test
// accounts' passwords are no secret: it answers only its own user (and root).
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ChildProcess.h"
#include "support/ProgramRun.h"
#include "support/TestServiceProcess.h"

namespace {

// The certificate call for the service's default account, as curl gets it: its output, or why
// there is none.
std::string askForCertificate(int port) {
    auto ran = testsupport::runProgram(
        {"curl", "-sSk", "--max-time", "20",
         "https://127.0.0.1:" + std::to_string(port) +
             "/sms/v1/json/user.php?mode=cert&userEmail=user%40stovari.test&userPass=stovari-"
             "password&clientName=other&certPass=secret"},
        testsupport::ErrorOutput::intoOutput);
    return ran.status == 0 ? ran.output : "(curl: " + std::to_string(ran.status) + ")";
}

TEST(TestServicePeersTest, OnlyTheServicesOwnUserIsAnswered) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    testsupport::TestServiceProcess service;
    ASSERT_TRUE(service.isRunning());
    const int port = service.description().value("openPort", 0);

    EXPECT_NE(askForCertificate(port).find("\"success\":true"), std::string::npos);
    std::string others = testing_support::textInChild([&] {
        gid_t nobody = 65534;
        if (setgroups(1, &nobody) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            return std::string("(cannot become nobody)");
        return askForCertificate(port);
    });
    EXPECT_EQ(others.rfind("(curl: ", 0), 0u) << others;
    EXPECT_EQ(
        service.command({{"command", "clients"}}).value("clients", nlohmann::json::array()).size(),
        1u);
}

}  // namespace
