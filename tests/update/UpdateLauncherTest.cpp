#include "update/UpdateLauncher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "UpdateFixture.h"
#include "platform/SystemPaths.h"
#include "update/ReleaseNumber.h"
#include "update/UpdatePackage.h"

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

// A package kept from an older release is still signed: the release it names, which the
// signature covers, must be newer than the installed one.
TEST_F(UpdateLauncherTest, OnlyAReleaseNewerThanTheInstalledOneIsInstalled) {
    std::string record = ReleaseNumber::recordPath();
    writeFile(record, "1.0.2\n");
    chmod(record.c_str(), 0644);
    struct Case {
        std::string release;
        int status;
    } cases[] = {
        {"1.0.1", UpdateLauncher::kNotNewer},    // the downgrade
        {"1.0.2", UpdateLauncher::kNotNewer},    // the same release again
        {"1.0", UpdateLauncher::kNotNewer},      // 1.0.0
        {"", UpdateLauncher::kNotNewer},         // a package that names no release
        {"1.0.x", UpdateLauncher::kNotNewer},    // nor one that cannot be read
        {"1.0.10", UpdateLauncher::kInstalled},  // numbers, not text: 10 after 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        std::string package = makePackage(c.release);
        download(package, key.sign(package));
        EXPECT_EQ(launch(), c.status);
        EXPECT_EQ(installed(), c.status == UpdateLauncher::kInstalled);
        EXPECT_TRUE(stagingIsEmpty());
    }
    // The installed release is recorded: the package just installed cannot come again.
    EXPECT_EQ(readFile(record), "1.0.10\n");
    fs::remove(root() + "/installed");
    EXPECT_EQ(launch(), UpdateLauncher::kNotNewer);
    EXPECT_FALSE(installed());

    // A lower record does not lower the bar below the release the launcher itself belongs to.
    writeFile(record, "0.1\n");
    std::string older = makePackage("0.9");
    download(older, key.sign(older));
    EXPECT_EQ(launch(), UpdateLauncher::kNotNewer);
    EXPECT_FALSE(installed());
}

// A package too large for the cap, or for the staging folder's room, or not signed, is refused
// before a byte of it is written there (a memory file system of 8 MiB stands in for root's
// staging folder): a user asking again and again makes root write nothing.
TEST_F(UpdateLauncherTest, AnOversizedOrUnsignedPackageIsRefusedBeforeItIsCopied) {
    std::string staging = platform::paths::productRuntimeFolder() + "/staging";
    fs::create_directories(staging);
    if (mount("tmpfs", staging.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    auto bytesInStaging = [&] {
        uintmax_t total = 0;
        for (auto& item : fs::recursive_directory_iterator(staging))
            if (item.is_regular_file()) total += item.file_size();
        return total;
    };
    struct Case {
        const char* name;
        uint64_t size;
        UpdatePackage::Attached outcome;
        int status;
    } cases[] = {
        {"larger than the cap", UpdatePackage::kMaxPackage + 1,
         UpdatePackage::Attached::kCannotCopy, UpdateLauncher::kCannotAttach},
        {"larger than the staging folder's room", 16ull * 1024 * 1024,
         UpdatePackage::Attached::kCannotCopy, UpdateLauncher::kCannotAttach},
        {"not signed", 6ull * 1024 * 1024, UpdatePackage::Attached::kNotSigned,
         UpdateLauncher::kNoEngine},
    };
    std::string package = makePackage();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        download(package, key.sign(package));
        ASSERT_EQ(truncate(downloadedPackage().c_str(), static_cast<off_t>(c.size)), 0);
        UpdatePackage attached(downloadedPackage(), getuid());
        std::string error;
        EXPECT_EQ(attached.attach(&error), c.outcome);
        EXPECT_EQ(bytesInStaging(), 0u) << error;
        EXPECT_TRUE(attached.detach());
        EXPECT_EQ(launch(), c.status);
        EXPECT_FALSE(installed());
    }
    umount2(staging.c_str(), MNT_DETACH);
}

// Updates wait for each other only for unpacking and running the engine: a launcher copies
// its package into root's staging folder while another update holds the machine's lock, and
// installs once that is let go.
TEST_F(UpdateLauncherTest, OneUpdateAtATimeOnceThePackageIsCopied) {
    std::string package = makePackage();
    download(package, key.sign(package));
    fs::create_directories(platform::paths::productRuntimeFolder());
    int lock = open(UpdatePaths::lockFilePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    std::atomic<int> status{-1};
    std::thread launcher([&] { status = launch(); });
    std::string staging = platform::paths::productRuntimeFolder() + "/staging";
    auto copied = [&] {
        std::error_code error;
        for (fs::recursive_directory_iterator item(staging, error), end; !error && item != end;
             item.increment(error)) {
            if (item->path().filename() == "package.zip") return true;
        }
        return false;
    };
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!copied() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(copied());
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(installed());
    close(lock);
    launcher.join();
    EXPECT_EQ(status, UpdateLauncher::kInstalled);
    EXPECT_TRUE(installed());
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
