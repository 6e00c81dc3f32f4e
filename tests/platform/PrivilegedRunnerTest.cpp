/*
 * Runs small shell commands through PrivilegedRunner and checks how it reports their end: whether
 * the tool started, its exit status and whether there is an error text. The first test calls run()
 * directly. The fixture's tests put a script in the place of pkexec by way of an environment
 * variable, which has to be set before create() looks for it.
 */
#include "platform/PrivilegedRunner.h"

#include <signal.h>
#include <sys/stat.h>

#include "TestEnvironment.h"

using platform::PrivilegedRunner;
using testing_support::SandboxTest;

namespace {

// Blocks a signal in the calling thread for the object's life.
class BlockedSignal {
  public:
    explicit BlockedSignal(int signal) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        // The earlier mask is kept whole, so a signal that was already blocked stays blocked after
        // the object goes. Nested objects must end in reverse order.
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~BlockedSignal() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

  private:
    sigset_t old_;
};

}  // namespace

TEST(PrivilegedRunnerTest, RunReportsHowTheToolEnded) {
    struct Case {
        std::vector<std::string> argv;
        bool started;
        // -1 stands both for a tool that never started and for one ended by a signal; `started`
        // tells the two apart.
        int exitStatus;
    } cases[] = {
        {{"/bin/true"}, true, 0},
        {{"/bin/sh", "-c", "exit 3"}, true, 3},
        {{"/no/such/tool"}, false, -1},
        {{}, false, -1},
        // The tool gets default signal handling even where the caller blocks the signal.
        {{"/bin/sh", "-c", "kill -TERM $$; exit 0"}, true, -1},
    };
    // A child inherits the signal mask, even across exec. If the runner did not reset it, the TERM
    // that the last case sends to itself would stay pending, the shell would go on to `exit 0`,
    // and the status would be 0 instead of -1.
    BlockedSignal blocked(SIGTERM);
    for (const auto& c : cases) {
        // back() must not be called on the empty argv of the fourth case.
        SCOPED_TRACE(c.argv.empty() ? "(nothing)" : c.argv.back());
        auto result = PrivilegedRunner::run(c.argv);
        EXPECT_EQ(result.started, c.started);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.succeeded(), c.exitStatus == 0);
        // An error text is expected for every outcome but status 0, so also for a tool that ran
        // and returned 3.
        EXPECT_EQ(result.error.empty(), c.exitStatus == 0) << result.error;
    }
}

class PrivilegedRunnerPkexecTest : public SandboxTest {
  protected:
    // A stand-in for pkexec: a script with the given body, or a file that cannot be executed.
    void fakePkexec(const std::string& body, mode_t mode = 0755) {
        // The script has the same path each time, so a later call replaces the body and mode of an
        // earlier one.
        writeFile(pkexec(), "#!/bin/sh\n" + body + "\n");
        chmod(pkexec().c_str(), mode);
        environment().set("STOVARI_PKEXEC", pkexec());
    }
    std::string pkexec() const { return tmp() + "/pkexec"; }
};

TEST_F(PrivilegedRunnerPkexecTest, AvailableOnlyWithAnExecutablePkexec) {
    std::string error;
    environment().set("STOVARI_PKEXEC", tmp() + "/missing");
    EXPECT_FALSE(PrivilegedRunner::create(&error));
    // The message has to name the path that was tried, so that a wrong setting can be found.
    EXPECT_NE(error.find(tmp() + "/missing"), std::string::npos) << error;

    // The file exists but lacks the execute bit, so a check for mere existence would not be
    // enough.
    fakePkexec("exit 0", 0644);
    EXPECT_FALSE(PrivilegedRunner::create(&error));
    fakePkexec("exit 0");
    EXPECT_TRUE(PrivilegedRunner::create());

    environment().unset("STOVARI_PKEXEC");
    EXPECT_EQ(PrivilegedRunner::pkexecPath(), "/usr/bin/pkexec");
}

TEST_F(PrivilegedRunnerPkexecTest, AdministratorRunsGoThroughPkexecAndItsRefusalsCountAsNoStart) {
    struct Case {
        // `exec "$@"` runs the given command unchanged, as after a granted request. In the first
        // case "-" becomes $0 and "a b" becomes $1, which shows that an argument with a space
        // arrives in one piece.
        const char* pkexecBody;
        std::vector<std::string> argv;
        // 126 and 127 come from pkexec itself and mean that the tool did not run, yet the status
        // is passed on. The bare name "true" is refused with -1, although the script would have
        // found it through PATH.
        bool started;
        int exitStatus;
    } cases[] = {
        {"exec \"$@\"", {"/bin/sh", "-c", "test \"$1\" = 'a b'", "-", "a b"}, true, 0},
        {"exec \"$@\"", {"/bin/sh", "-c", "exit 2"}, true, 2},
        {"exit 126", {"/bin/true"}, false, 126},  // dialog dismissed
        {"exit 127", {"/bin/true"}, false, 127},  // not authorised
        {"exec \"$@\"", {"true"}, false, -1},     // pkexec needs an absolute path
    };
    for (const auto& c : cases) {
        // The brackets make a std::string first; two plain character pointers could not be added.
        SCOPED_TRACE(c.pkexecBody + (" " + c.argv.back()));
        fakePkexec(c.pkexecBody);
        auto runner = PrivilegedRunner::create();
        ASSERT_TRUE(runner);
        auto result = runner->runAsAdministrator(c.argv);
        EXPECT_EQ(result.started, c.started) << result.error;
        EXPECT_EQ(result.exitStatus, c.exitStatus);
    }
}
