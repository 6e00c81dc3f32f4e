/*
 * Tests the objects that wrap system tools, first by the argument vectors they build, then by
 * running them, and last as a list run with administrator rights. The factories describe a
 * command, execute() runs it, and STVProgramList starts its programs through pkexec. For the list
 * a shell script found through STOVARI_PKEXEC takes the place of pkexec, so the tests need no real
 * rights and can read back which tools were started and in what order.
 */
#include "common/STVGenericProgram.h"

#include <sys/stat.h>

#include "TestEnvironment.h"
#include "common/STVChmodProgram.h"
#include "common/STVCpProgram.h"
#include "common/STVLocalSystemAuthorization.h"
#include "common/STVMkdirProgram.h"
#include "common/STVProgramList.h"
#include "common/STVRmProgram.h"
#include "common/STVTouchProgram.h"

namespace fs = std::filesystem;
using testing_support::capturedLog;
using testing_support::occurrences;
using testing_support::SandboxTest;
using testing_support::ScopedWorkingFolder;

using Arguments = std::vector<std::string>;

// The mode is written in octal, so 04755 becomes 4755, and for chmod it stands after the --
// together with the path. An operand is one entry of the vector whatever quotes, spaces or
// wildcards it holds, so it appears there without any escaping.
TEST(STVGenericProgramTest, ArgumentVectorsPutOperandsAfterTheEndOfOptions) {
    const std::string odd = "/tmp/it's a \"name\" $(x) *";
    struct Case {
        std::unique_ptr<STVGenericProgram> program;
        Arguments expected;
    } cases[] = {
        {STVChmodProgram::createWithFilename("/p", 0777), {"/bin/chmod", "--", "777", "/p"}},
        {STVChmodProgram::createWithFilename("/p", 0644), {"/bin/chmod", "--", "644", "/p"}},
        {STVChmodProgram::createWithFilename(odd, 04755), {"/bin/chmod", "--", "4755", odd}},
        {STVCpProgram::createWithFilename(odd, "/d"), {"/bin/cp", "-R", "--", odd, "/d"}},
        {STVMkdirProgram::createWithFilename(odd), {"/bin/mkdir", "--", odd}},
        {STVRmProgram::createWithFilename(odd), {"/bin/rm", "-vf", "--", odd}},
        {STVTouchProgram::createWithFilename(odd), {"/usr/bin/touch", "--", odd}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.program->argv(), c.expected);
        EXPECT_EQ(c.program->argc(), static_cast<int32_t>(c.expected.size()));
    }
}

// A tool that fails, one that does not exist and an empty vector all give false, so the result
// does not tell them apart. The rm row leaves out -f, because with it a missing file would be no
// failure.
TEST(STVGenericProgramTest, ExecuteAnswersWhetherTheToolRanAndSucceeded) {
    struct Case {
        Arguments argv;
        bool succeeds;
    } cases[] = {
        {{"/bin/true"}, true},
        {{"/bin/false"}, false},
        {{"/no/such/tool"}, false},
        {{}, false},
        {{"/bin/rm", "--", "/no/such/file"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(STVGenericProgram(c.argv).execute(), c.succeeds)
            << ::testing::PrintToString(c.argv);
    }
}

class STVGenericProgramToolsTest : public SandboxTest {};

TEST_F(STVGenericProgramToolsTest, NamesThatLookLikeOptionsOrShellTextReachTheToolsUnchanged) {
    // A full path begins with a slash, so only a bare relative name can begin with a dash. The
    // sandbox therefore has to be the working folder.
    ScopedWorkingFolder here(tmp());
    // Relative names beginning with "-": without "--" each would be read as options.
    EXPECT_TRUE(STVTouchProgram::createWithFilename("-f")->execute());
    EXPECT_TRUE(STVChmodProgram::createWithFilename("-f", 0600)->execute());
    EXPECT_TRUE(STVMkdirProgram::createWithFilename("-p")->execute());
    // Copies the file -f into the folder -p under the name -r, so it depends on the touch and
    // mkdir steps before it.
    EXPECT_TRUE(STVCpProgram::createWithFilename("-f", "-p/-r")->execute());
    EXPECT_EQ(fs::status("-f").permissions(), fs::perms(0600));
    EXPECT_TRUE(fs::is_directory("-p"));
    EXPECT_TRUE(fs::is_regular_file("-p/-r"));
    // rm names what it removed on standard output; keep that out of the test's own.
    capturedLog([] { EXPECT_TRUE(STVRmProgram::createWithFilename("-f")->execute()); });
    EXPECT_FALSE(fs::exists("-f"));
    EXPECT_TRUE(fs::exists("-p/-r"));

    const std::string odd = tmp() + "/it's a \"name\" $(touch pwned) *";
    EXPECT_TRUE(STVTouchProgram::createWithFilename(odd)->execute());
    EXPECT_TRUE(fs::exists(odd));
    // Had a shell expanded $(touch pwned), the file would have been made in the working folder.
    EXPECT_FALSE(fs::exists("pwned"));
}

class STVProgramListTest : public SandboxTest {
  protected:
    // A stand-in for pkexec that notes each tool it starts and then runs it.
    void fakePkexec(const std::string& body = "echo \"$1\" >> \"$0.runs\"; exec \"$@\"") {
        // By default the script appends the tool's path to a file named after itself with .runs
        // added, then replaces itself with the tool, so the tool's own exit status comes back. It
        // has to be executable, and the variable set, before a list is run.
        writeFile(pkexec(), "#!/bin/sh\n" + body + "\n");
        chmod(pkexec().c_str(), 0755);
        environment().set("STOVARI_PKEXEC", pkexec());
    }
    std::string pkexec() const { return tmp() + "/pkexec"; }
    std::string runs() const { return readFile(pkexec() + ".runs"); }
};

TEST_F(STVProgramListTest, ProgramsRunInOrderUnderOneAuthorization) {
    fakePkexec();
    auto mkdir = STVMkdirProgram::createWithFilename(tmp() + "/pane");
    auto touch = STVTouchProgram::createWithFilename(tmp() + "/pane/-settings");
    auto chmod = STVChmodProgram::createWithFilename(tmp() + "/pane/-settings", 0640);
    // The null entry is skipped. The order matters, as touch needs the folder and chmod the file
    // made just before.
    EXPECT_TRUE(STVProgramList::executeAsRoot({mkdir.get(), nullptr, touch.get(), chmod.get()}));
    EXPECT_EQ(runs(), "/bin/mkdir\n/usr/bin/touch\n/bin/chmod\n");
    EXPECT_EQ(fs::status(tmp() + "/pane/-settings").permissions(), fs::perms(0640));
    // Nothing to run still needs the rights.
    EXPECT_TRUE(STVProgramList::executeAsRoot({}));
}

TEST_F(STVProgramListTest, FailuresAreReportedAndTheRestStillRuns) {
    fakePkexec();
    auto failing = STVRmProgram::createWithFilename(tmp() + "/no-folder/");
    STVGenericProgram missing({"/no/such/tool"});
    auto touch = STVTouchProgram::createWithFilename(tmp() + "/after");
    bool result = true;
    std::string log = capturedLog([&] {
        // The missing tool makes the result false, yet the touch after it still runs. A caller
        // must not take false to mean that nothing was changed.
        result = STVProgramList::executeAsRoot({failing.get(), &missing, touch.get()});
    });
    EXPECT_FALSE(result);
    EXPECT_TRUE(fs::exists(tmp() + "/after"));
    // Only the tool that could not be started is logged.
    EXPECT_EQ(occurrences(log, "[ERROR] [ Program Execution ] Failed to execute: "), 1u) << log;
    EXPECT_EQ(occurrences(log, "Failed to execute: /no/such/tool!"), 1u) << log;
}

TEST_F(STVProgramListTest, WithoutAdministratorRightsNothingRuns) {
    auto touch = STVTouchProgram::createWithFilename(tmp() + "/touched");
    struct Case {
        const char* what;
        bool pkexecPresent;
        const char* loggedText;
    } cases[] = {
        {"no pkexec", false,
         "[ERROR] [ Program Execution ] Administrator rights are not available"},
        {"rights refused", true,
         "[ERROR] [ Program Execution ] Failed to execute: /usr/bin/touch!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.pkexecPresent) {
            // This script ends without running the tool it was given, so pkexec is found but the
            // program never starts.
            fakePkexec("exit 126");
        } else {
            environment().set("STOVARI_PKEXEC", tmp() + "/missing-pkexec");
        }
        bool result = true;
        std::string log =
            capturedLog([&] { result = STVProgramList::executeAsRoot({touch.get()}); });
        EXPECT_FALSE(result);
        EXPECT_FALSE(fs::exists(tmp() + "/touched"));
        EXPECT_EQ(occurrences(log, c.loggedText), 1u) << log;
        // create() gives an object even when the rights will be refused; the refusal shows up when
        // a program is started. That is why the two rows log different texts.
        EXPECT_EQ(STVLocalSystemAuthorization::create() != nullptr, c.pkexecPresent);
    }
}
