#include "update/UpdateLauncher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

#include "UpdateFixture.h"
#include "platform/SystemPaths.h"

namespace {

namespace fs = std::filesystem;

class UpdateLauncherTest : public UpdateFixture {
  protected:
    // The package and its signature where the fetcher leaves them.
    void download(const std::string& package, const std::string& signature) {
        writeFile(downloadedPackage(), package);
        writeFile(downloadedPackage() + UpdatePaths::kSignatureSuffix, signature);
    }
    int launch() {
        return runProgram({program("UpdateLauncher"), downloadedPackage(), "-silentMode",
                           "-realUserUID", std::to_string(getuid())});
    }
    bool installed() const { return fs::exists(root() + "/installed"); }
    // Nothing of any run is left in root's staging folder.
    bool stagingIsEmpty() const {
        std::string staging = platform::paths::productRuntimeFolder() + "/staging";
        return !fs::exists(staging) || fs::is_empty(staging);
    }
};

TEST_F(UpdateLauncherTest, ASignedPackageIsInstalledForTheUserAndItsCopyRemoved) {
    std::string package = makePackage();
    download(package, key.sign(package));
    EXPECT_EQ(launch(), UpdateLauncher::kInstalled);
    ASSERT_TRUE(installed());
    EXPECT_EQ(readFile(root() + "/installed"), std::to_string(getuid()) + "\n");
    EXPECT_TRUE(stagingIsEmpty());
}

// Whatever is wrong with the package, nothing of it runs and nothing is left behind.
TEST_F(UpdateLauncherTest, APackageThatIsNotSignedByTheProductsKeyIsRefusedBeforeAnythingRuns) {
    struct Case {
        const char* name;
        std::function<void(std::string& package, std::string& signature)> spoil;
        int status;
        bool signatureFile = true;
    };
    TestSigningKey stranger;
    std::vector<Case> cases = {
        {"tampered after signing", [](std::string& p, std::string&) { p += "x"; },
         UpdateLauncher::kNoEngine},
        {"signed by another key", [&](std::string& p, std::string& s) { s = stranger.sign(p); },
         UpdateLauncher::kNoEngine},
        {"signature cut", [](std::string&, std::string& s) { s.resize(s.size() / 2); },
         UpdateLauncher::kNoEngine},
        {"no signature", [](std::string&, std::string&) {}, UpdateLauncher::kCannotAttach, false},
        {"key writable by others",
         [this](std::string&, std::string&) { chmod(keyPath().c_str(), 0666); },
         UpdateLauncher::kNoEngine},
    };
    std::string original = makePackage();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chmod(keyPath().c_str(), 0644);
        std::string package = original, signature = key.sign(original);
        c.spoil(package, signature);
        download(package, signature);
        if (!c.signatureFile) fs::remove(downloadedPackage() + UpdatePaths::kSignatureSuffix);
        EXPECT_EQ(launch(), c.status);
        EXPECT_FALSE(installed());
        EXPECT_TRUE(stagingIsEmpty());
    }
}

TEST_F(UpdateLauncherTest, APackageOfAnotherUserOrALinkIsNotTaken) {
    std::string package = makePackage();
    writeFile(tmp() + "/elsewhere.zip", package);
    writeFile(downloadedPackage() + UpdatePaths::kSignatureSuffix, key.sign(package));
    fs::create_symlink(tmp() + "/elsewhere.zip", downloadedPackage());
    EXPECT_EQ(launch(), UpdateLauncher::kCannotAttach);
    fs::remove(downloadedPackage());
    writeFile(downloadedPackage(), package);
    // The package must belong to the user it is installed for.
    EXPECT_EQ(runProgram({program("UpdateLauncher"), downloadedPackage(), "-silentMode",
                          "-realUserUID", std::to_string(getuid() + 1)}),
              UpdateLauncher::kCannotAttach);
    EXPECT_FALSE(installed());
}

TEST_F(UpdateLauncherTest, OneUpdateAtATime) {
    std::string package = makePackage();
    download(package, key.sign(package));
    fs::create_directories(platform::paths::productRuntimeFolder());
    int lock = open(UpdatePaths::lockFilePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    EXPECT_EQ(launch(), UpdateLauncher::kBusy);
    EXPECT_FALSE(installed());
    close(lock);
    EXPECT_EQ(launch(), UpdateLauncher::kInstalled);
}

TEST(UpdateLauncherOptions, TheDaemonsArgumentsAndWrongCommandLines) {
    auto options =
        UpdateLauncher::parse({"UpdateLauncher", "/p", "-silentMode", "-realUserUID", "501"}, 7);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->packagePath, "/p");
    EXPECT_TRUE(options->silentMode);
    EXPECT_EQ(options->realUserUID, 501u);

    options = UpdateLauncher::parse({"UpdateLauncher", "/p"}, 7);
    ASSERT_TRUE(options);
    EXPECT_FALSE(options->silentMode);
    EXPECT_EQ(options->realUserUID, 7u);

    EXPECT_FALSE(UpdateLauncher::parse({"UpdateLauncher", "/p", "-silentMode", "x"}, 7));
    // Letters never become root's id 0.
    EXPECT_FALSE(
        UpdateLauncher::parse({"UpdateLauncher", "/p", "-silentMode", "-realUserUID", "abc"}, 7));
}

}  // namespace
