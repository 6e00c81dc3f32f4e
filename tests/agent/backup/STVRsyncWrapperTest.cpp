/*
 * Checks that the deltas STVRsyncWrapper makes can be applied by the separate rdiff tool, and that
 * failures leave nothing in the temporary folder. The fixture points TMPDIR at one folder and
 * keeps its own inputs in another, so whatever appears in the first came from the wrapper. A test
 * calls signatureOf() first, which leaves the basis on disk, then asks for a delta, and patched()
 * applies that delta to the same basis.
 */
#include "agent/backup/STVRsyncWrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "support/RandomContent.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using testsupport::randomText;
using testsupport::writeFile;

// A file that cannot be opened reads as an empty string, not as an error.
std::string read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class STVRsyncWrapperTest : public testing::Test {
  protected:
    STVRsyncWrapperTest() { environment_.set("TMPDIR", temporary_.path()); }

    // The signature of `basis` as the service makes it: MD4 strong sums.
    Bytes signatureOf(const std::string& basis) {
        // The basis has to stay here after the call, because patched() applies the delta to it.
        writeFile(files_ / "basis", basis);
        testing_support::captureOutput({"rdiff", "--hash=md4", "--rollsum=rollsum", "signature",
                                        files_ / "basis", files_ / "basis.sig"});
        std::string signature = read(files_ / "basis.sig");
        return {signature.begin(), signature.end()};
    }

    // Rebuilds the new file from the basis and the delta with the outside tool.
    std::string patched(const std::string& delta) {
        // Without this, a patch that wrote nothing would let the result of the case before be read
        // again. Removing a file that does not exist yet is no error.
        std::filesystem::remove(files_ / "patched");
        testing_support::captureOutput(
            {"rdiff", "patch", files_ / "basis", delta, files_ / "patched"});
        return read(files_ / "patched");
    }

    std::vector<std::string> temporaryFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temporary_.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    testing_support::TemporaryFolder temporary_;
    testing_support::TemporaryFolder files_;
    // Declared last, so it is destroyed before the folder that TMPDIR names.
    testing_support::ScopedEnvironment environment_;
};

TEST_F(STVRsyncWrapperTest, TheDeltaRebuildsTheLocalFile) {
    const std::string basis = randomText(1 << 20, 1);
    std::string edited = basis;
    // Flipping the lowest bit makes the byte differ whatever its random value was.
    edited[300'000] ^= 1;
    struct Case {
        const char* name;
        std::string local;
        bool small;  // the delta is a small part of the file
    };
    // The empty file shares nothing with the basis either, yet its delta is small because there is
    // no content to carry. Unrelated text of 1 MiB has to travel whole, far above the 65536 limit
    // checked below.
    const std::vector<Case> cases{
        {"one byte changed", edited, true},
        {"identical", basis, true},
        {"nothing shared", randomText(1 << 20, 2), false},
        {"empty", "", true},
    };
    const Bytes signature = signatureOf(basis);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(files_ / "local", c.local);
        auto delta = STVRsyncWrapper::getPathForDeltaForLocalFile(files_ / "local", signature);
        ASSERT_TRUE(delta);
        EXPECT_EQ(std::filesystem::path(*delta).parent_path(), temporary_.path());
        // rfind with position 0 can match only at the start, so this tests the prefix.
        EXPECT_EQ(std::filesystem::path(*delta).filename().string().rfind("stv.dlt.", 0), 0u);
        struct stat facts {};
        ASSERT_EQ(::stat(delta->c_str(), &facts), 0);
        EXPECT_EQ(facts.st_mode & 0777, 0600u);
        // Comparing with the flag checks both directions: a delta that should be large must reach
        // 65536 bytes.
        EXPECT_EQ(facts.st_size < 65536, c.small) << facts.st_size;
        // A plain comparison keeps a megabyte of text out of the failure message.
        EXPECT_TRUE(patched(*delta) == c.local);
        EXPECT_EQ(temporaryFiles().size(), 1u) << "only the delta is left";
        // The next case counts the files again and expects one.
        std::filesystem::remove(*delta);
    }
}

TEST_F(STVRsyncWrapperTest, FailuresLeaveNoFileBehind) {
    writeFile(files_ / "local", "content");
    // A valid signature, so in the last case the missing local file is the one thing wrong.
    const Bytes signature = signatureOf("content");
    const std::string garbage = "not a signature at all";
    struct Case {
        const char* name;
        std::string local;
        Bytes signature;
    };
    const std::vector<Case> cases{
        {"empty signature", files_ / "local", {}},
        {"not a signature", files_ / "local", Bytes(garbage.begin(), garbage.end())},
        {"truncated signature", files_ / "local", Bytes(signature.begin(), signature.begin() + 6)},
        {"local file missing", files_ / "missing", signature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(STVRsyncWrapper::getPathForDeltaForLocalFile(c.local, c.signature));
        EXPECT_TRUE(temporaryFiles().empty());
    }
}

TEST_F(STVRsyncWrapperTest, TemporaryNamesAreFreshAndInTheTemporaryFolder) {
    auto first = STVRsyncWrapper::createTemporaryFileWithFormat("stv.sig.%@");
    auto second = STVRsyncWrapper::createTemporaryFileWithFormat("stv.sig.%@");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // The folder, one slash, the 8 characters of "stv.sig." and 36 characters in place of "%@".
    EXPECT_EQ(first->size(), temporary_.path().size() + 1 + 8 + 36);
    // Just a name is made; creating the file is left to the caller.
    EXPECT_FALSE(std::filesystem::exists(*first));
}

}  // namespace
