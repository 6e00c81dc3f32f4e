/*
 * Each engine test fills a payload, writes a list of actions as the archive's
 * InstallerActions.xml, runs the real SetupEngine as a process of its own and judges it from
 * outside: by its exit status, by the messages the window's end of the socket received and by what
 * is left in the sandbox. Files must be added before makeArchive, which zips the payload as it
 * then stands. The statuses expected are 0 for a run that reached its end, 2 for one that failed
 * or was cancelled and 1 for one that could not begin. The last test needs no process and calls
 * the conveyor's criticality rule directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "SetupEngineFixture.h"
#include "install/InstallerConveyor.h"
#include "install/StagingFolder.h"

using platform::Value;

namespace {

// Value::array given one braced list, so that the action tables below can mix strings, numbers and
// booleans in a row.
Value action(std::initializer_list<Value> elements) {
    return Value::array(elements);
}

// Expected alerts are built by InstallMessages itself, so these tests compare label, text and
// criticality without fixing how an alert is written on the wire.
std::string alert(const std::string& label, const std::string& text, bool critical) {
    return InstallMessages::errorAlert({label, text, critical});
}

}  // namespace

class SetupEngineTest : public SetupEngineFixture {
  protected:
    // An owner that differs from the engine's user, so that chown shows.
    std::string otherOwner() const { return geteuid() == 0 ? "1:1" : std::to_string(geteuid()); }
    // Must name the same user as otherOwner(), whose text goes into the action while this number
    // is compared with st_uid. Without root both are the user's own id, the one owner an ordinary
    // user may give a file.
    uid_t otherUid() const { return geteuid() == 0 ? 1 : geteuid(); }
};

TEST_F(SetupEngineTest, InstallsTheArchiveAndTellsTheWindowExactlyWhatToShow) {
    addToArchive("Payload/App/bin/tool", "#!/bin/sh\n");
    addToArchive("Payload/App/share/readme", "hello\n");
    // PWD, _ and SHLVL are set by the shell itself and say nothing about the engine, so they are
    // dropped; sorting makes the rest comparable with one fixed text.
    addToArchive("scripts/postinstall.sh",
                 "env | grep -v -e '^PWD=' -e '^_=' -e '^SHLVL=' | sort > "
                 "\"$STOVARI_ROOT/script-environment\"\n"
                 "pwd > \"$STOVARI_ROOT/script-folder\"\n");
    std::string app = prefix() + "/App";
    // The order counts: extract creates the files that chmod and chown then name. Values come in
    // both their forms, progress as the number 10 and the text "100", modes as octal and symbolic.
    // The boolean before the last element asks for the whole tree.
    makeArchive(Value::array({
        action({"setProgressMessage", "Copying files", "YES"}),
        action({"setProgressIndicator", 10, "YES"}),
        action({"extract", "Payload/App", prefix(), "YES"}),
        action({"chmod", app + "/bin/tool", "0750", false, "YES"}),
        action({"chmod", app + "/share", "go-rwx", true, "YES"}),
        action({"chown", app, otherOwner(), true, "YES"}),
        action({"runScript", "/scripts/postinstall.sh", "YES"}),
        action({"setProgressIndicator", "100", "YES"}),
        action({"setInstallationCompleteMessage", "Installed", "Stovari is ready to use.", "YES"}),
        action({"showInstallationCompleteMessage", "YES"}),
    }));

    auto run = runEngine();

    EXPECT_EQ(run.exitStatus, 0);
    // The file actions and the script send nothing. The completion action lists its title first,
    // but the message carries the text first and the title after it.
    EXPECT_EQ(run.messages, (std::vector<std::string>{
                                "setProgressMessage \"Copying files\" YES\n",
                                "setProgressIndicator 10 YES\n",
                                "setProgressIndicator 100 YES\n",
                                "setInstallationCompleteMessage \"Stovari is ready to use.\" "
                                "\"Installed\" YES\n",
                                "showInstallationCompleteMessage YES\n",
                            }));
    EXPECT_EQ(readFile(app + "/share/readme"), "hello\n");
    EXPECT_EQ(modeOf(app + "/bin/tool"), 0750u);
    // The chmod named only the share folder, so a readme closed to group and others shows that it
    // went down the tree. The chown check below works the same way, with app as the named folder.
    EXPECT_EQ(modeOf(app + "/share/readme") & 077, 0u);
    struct stat info {};
    ASSERT_EQ(lstat((app + "/share/readme").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, otherUid());

    // Scripts see a fixed clean environment, whatever the engine was started with, and run in
    // the unpacked folder, which is gone after the run.
    std::string expected = "LANG=C.UTF-8\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\nREALUSER_UID=" +
                           std::to_string(getuid()) + "\nSTOVARI_ROOT=" + root() + "\n";
    EXPECT_EQ(readFile(root() + "/script-environment"), expected);
    std::string staged = readFile(root() + "/script-folder");
    EXPECT_EQ(staged.rfind(StagingFolder::stagingRoot() + "/", 0), 0u) << staged;
    // pwd ended its line with a newline, which must be cut off or the path would never exist and
    // the check would prove nothing.
    EXPECT_FALSE(std::filesystem::exists(staged.substr(0, staged.size() - 1)));
    // The staging root itself outlives the run: for a missing path modeOf would give 0, not 0700.
    EXPECT_EQ(modeOf(StagingFolder::stagingRoot()), 0700u);
}

TEST_F(SetupEngineTest, AFailedNonCriticalActionGoesOnWhenTheUserSaysContinue) {
    addToArchive("revert.sh", "touch \"$STOVARI_ROOT/reverted\"\n");
    addToArchive("fail.sh", "exit 4\n");
    makeArchive(Value::array({
        action({"setRevertScriptPath", "revert.sh", "YES"}),
        action({"setErrorMessage", "Setup problem", "Something went wrong", "YES"}),
        action({"runScript", "fail.sh", "NO"}),
        action({"chmod", "/x", "0644", "NO"}),  // four elements: malformed
        action({"setProgressIndicator", 50, "YES"}),
    }));

    // One answer for each of the two failures; 1 means go on. Were there a third alert, the
    // fixture would answer it with 0, which cancels.
    auto run = runEngine({}, {1, 1});

    EXPECT_EQ(run.exitStatus, 0);
    // Both failures show the label and text set by setErrorMessage, and both are non-critical
    // through their final "NO", even the malformed action.
    EXPECT_EQ(run.messages, (std::vector<std::string>{
                                alert("Setup problem", "Something went wrong", false),
                                alert("Setup problem", "Something went wrong", false),
                                "setProgressIndicator 50 YES\n",
                            }));
    EXPECT_FALSE(std::filesystem::exists(root() + "/reverted"));
}

TEST_F(SetupEngineTest, ACriticalFailureRunsTheRevertScriptAndEndsWithANonZeroStatus) {
    addToArchive("scripts/revert.sh", "echo \"$REALUSER_UID\" > \"$STOVARI_ROOT/reverted\"\n");
    // YES_DETAILED_ERROR makes the failure critical and also puts the file and folder into the
    // alert's text. The progress action after it must not be reached.
    makeArchive(Value::array({
        action({"setRevertScriptPath", "scripts/revert.sh", "YES"}),
        action({"extract", "Payload/Missing.app", prefix(), "YES_DETAILED_ERROR"}),
        action({"setProgressIndicator", 50, "YES"}),
    }));

    auto run = runEngine();
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.messages,
              (std::vector<std::string>{alert(
                  "File copy error",
                  "Cannot copy file \"Missing.app\" to directory \"" + prefix() + "\"", true)}));
    EXPECT_EQ(readFile(root() + "/reverted"), std::to_string(getuid()) + "\n");

    // The update launcher's way: silent, for a given user; nothing is sent.
    std::filesystem::remove(root() + "/reverted");
    // Since arguments are given, the fixture does not add the address of the window's socket. The
    // revert script must now see 501 where it saw getuid() before.
    run = runEngine({"-realUserUID", "501", "-silentMode"});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_TRUE(run.messages.empty());
    EXPECT_EQ(readFile(root() + "/reverted"), "501\n");
}

TEST_F(SetupEngineTest, CancelAtANonCriticalFailureStopsTheRunAndReverts) {
    addToArchive("revert.sh", "touch \"$STOVARI_ROOT/reverted\"\n");
    // No setErrorMessage comes first, so the alert falls back to the general label and a text with
    // the error code.
    makeArchive(Value::array({
        action({"setRevertScriptPath", "revert.sh", "YES"}),
        action({"chown", prefix() + "/nothing-here", otherOwner(), false, "NO"}),
        action({"setProgressIndicator", 50, "YES"}),
    }));

    auto run = runEngine({}, {0});

    EXPECT_EQ(run.exitStatus, 2);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0],
              alert("Installer error", "Generic installer error (Error code: -2)", false));
    EXPECT_TRUE(std::filesystem::exists(root() + "/reverted"));
}

TEST_F(SetupEngineTest, ARevertScriptOutsideTheArchiveIsRefused) {
    writeFile(root() + "/outside.sh", "touch \"$STOVARI_ROOT/reverted\"\n");
    addToArchive("inside.sh", "true\n");
    // An absolute path, one that climbs at once, and one that climbs after entering a folder:
    // a/../../x goes down one level and up two, ending above the start.
    for (const std::string& path : {root() + "/outside.sh", std::string("../../../../outside.sh"),
                                    std::string("a/../../x")}) {
        SCOPED_TRACE(path);
        // zip replaces entries of the same name, so each round runs with its own actions file. The
        // missing critical script makes the run fail even when the refusal of the path, marked
        // "NO", is passed over.
        makeArchive(Value::array({
            action({"setRevertScriptPath", path, "NO"}),
            action({"runScript", "missing.sh", "YES"}),
        }));
        auto run = runEngine({"-silentMode"});
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_FALSE(std::filesystem::exists(root() + "/reverted"));
    }
}

TEST_F(SetupEngineTest, AnInstallationThatCannotBeginEndsWithOne) {
    // No archive at all: error -1, then -11, both in the log only when silent.
    EXPECT_EQ(runEngine({"-silentMode"}).exitStatus, 1);
    // A user id that is not all digits is never taken as root; the one line says why.
    makeArchive(Value::array({action({"setProgressIndicator", 1, "YES"})}));
    // The capture works on the file descriptor, so it also takes in what the engine process
    // writes.
    testing::internal::CaptureStderr();
    EXPECT_EQ(runEngine({"-realUserUID", "abc"}).exitStatus, 1);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("SetupEngine: ", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

TEST(InstallerConveyorTest, CriticalityFollowsTheFailedActionsLastElement) {
    using C = InstallerConveyor::Criticality;
    // `previous` holds the flags before the failed action. "YES" and "NO" set criticality and
    // switch details off; a boolean or number changes criticality alone, so false turns {true,
    // true} into {false, true}. An unknown word or an array leaves both as they were.
    struct Case {
        Value last;
        C previous;
        C expected;
    } cases[] = {
        {"YES", {false, true}, {true, false}},
        {"NO", {true, true}, {false, false}},
        {"YES_DETAILED_ERROR", {false, false}, {true, true}},
        {"MAYBE", {false, true}, {false, true}},
        {"MAYBE", {}, {true, false}},  // the defaults: critical, no details
        {false, {true, true}, {false, true}},
        {1, {false, false}, {true, false}},
        {0, {true, false}, {false, false}},
        {Value::array({}), {false, true}, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last.description());
        auto got = InstallerConveyor::readCriticality(c.last, c.previous);
        EXPECT_EQ(got.errorIsCritical, c.expected.errorIsCritical);
        EXPECT_EQ(got.showDetailError, c.expected.showDetailError);
    }
}
