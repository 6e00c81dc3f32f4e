/*
 * Runs real tools through the authorization helper and checks the exit status, the collected
 * output and the callback that reports it as it grows. Unless the tests run as root, a script
 * named in the environment takes the place of pkexec.
 */
#include "install/AuthorizationHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestEnvironment.h"

class AuthorizationHelperTest : public testing_support::SandboxTest {
  protected:
    void SetUp() override {
        if (geteuid() == 0) return;
        // Not root: pkexec is a stand-in that runs the tool as it is.
        writeFile(tmp() + "/pkexec", "#!/bin/sh\nexec \"$@\"\n");
        // The script needs the execute bit to be started; its exec makes the tool's exit status
        // its own.
        chmod((tmp() + "/pkexec").c_str(), 0755);
        environment().set("STOVARI_PKEXEC", tmp() + "/pkexec");
    }
};

TEST_F(AuthorizationHelperTest, CollectsTheToolsOutputInPiecesOfAtMost1023Bytes) {
    auto helper = AuthorizationHelper::authorizationHelper();
    ASSERT_TRUE(helper);
    std::vector<size_t> seen;
    std::string output;
    auto outcome = helper->executeTool(
        "/bin/sh", {"-c", "head -c 3000 /dev/zero | tr '\\0' x; exit 3"}, &output, -1,
        [&](const std::string& soFar) { seen.push_back(soFar.size()); });
    EXPECT_TRUE(outcome.started) << outcome.error;
    EXPECT_EQ(outcome.exitStatus, 3);
    EXPECT_EQ(output, std::string(3000, 'x'));
    // 3000 bytes at 1023 a piece take at least three, such as 1023 + 1023 + 954.
    ASSERT_GE(seen.size(), 3u);
    for (size_t i = 0; i < seen.size(); ++i) {
        // The callback gets the total so far, so a piece is the difference from the previous call.
        EXPECT_LE(seen[i] - (i == 0 ? 0 : seen[i - 1]), 1023u);
    }

    // Nothing printed: empty output, and the call returns when the tool closes it.
    output = "stale";
    outcome = helper->executeTool("/bin/true", {}, &output);
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(output, "");
}
