// The drive's operation table called directly, against the local test service over HTTPS:
// listings, the read-only devices, writes through transactions, the refusals and the service's
// failures as error numbers.
#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>

#include "DriveFixture.h"
#include "TestEnvironment.h"
#include "drive/FSDevicesDir.h"
#include "drive/FSFile.h"
#include "drive/KeptWrites.h"
#include "drive/RemoteCall.h"

using namespace drive_testing;
using Names = std::vector<std::string>;

namespace {

std::string pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::uint32_t state = seed;
    for (char& c : data) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return data;
}

TEST(DeviceNames, CollidingNamesTakeTheNextFreeNumber) {
    auto named = FSDevicesDir::displayNames({{"Laptop", "d2"},
                                             {"Laptop", "d1"},
                                             {"Laptop (1)", "d3"},
                                             {"Laptop", "d4"},
                                             {"Desk", "d5"},
                                             {"a/b", "d6"},
                                             {"..", "d7"},
                                             {std::string("x\0y", 3), "d8"}});
    std::map<std::string, std::string> expected = {{"Desk", "d5"},
                                                   {"Laptop", "d1"},
                                                   {"Laptop (1)", "d3"},
                                                   {"Laptop (2)", "d2"},
                                                   {"Laptop (3)", "d4"}};
    EXPECT_EQ(named, expected);
}

// Names of the longest kind keep their number: the name gives way, whole characters only, so
// that every entry fits in a folder (a longer one lists as "??????????").
TEST(DeviceNames, LongCollidingNamesAreShortenedToFit) {
    const std::string longest(253, 'n');
    // 254 bytes, the cut for " (1)" falling inside an "é" (two bytes).
    std::string wide = "ww";
    for (int i = 0; i < 126; ++i) wide += "\xc3\xa9";
    struct Case {
        std::string name;
        std::vector<std::string> expected;  // the display names
    } cases[] = {
        {longest, {longest, std::string(251, 'n') + " (1)"}},
        {wide, {wide, wide.substr(0, 250) + " (1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        auto named = FSDevicesDir::displayNames({{c.name, "d1"}, {c.name, "d2"}});
        std::vector<std::string> names;
        for (const auto& [name, id] : named) {
            EXPECT_LE(name.size(), FSDir::kLongestName) << name;
            EXPECT_TRUE(FSDir::isEntryName(name)) << name;
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
    // Ten of one name: the tenth number is a byte longer, and the name one byte shorter.
    std::vector<std::pair<std::string, std::string>> ten;
    for (int i = 0; i < 11; ++i) ten.emplace_back(std::string(255, 'x'), "d" + std::to_string(i));
    auto named = FSDevicesDir::displayNames(ten);
    EXPECT_EQ(named.size(), 11u);
    EXPECT_EQ(named.count(std::string(250, 'x') + " (10)"), 1u);
    for (const auto& [name, id] : named) EXPECT_TRUE(FSDir::isEntryName(name)) << name;
}

TEST(DrivePaths, FolderAndNameAreCutWhole) {
    std::string longName(300, 'n');
    struct Case {
        std::string path, folder, name;
    } cases[] = {{"/", "/", "/"},
                 {"/a", "/", "a"},
                 {"/a/b", "/a", "b"},
                 {"/a/b/", "/a", "b"},
                 {"/" + longName + "/" + longName, "/" + longName, longName}};
    for (const Case& c : cases) {
        EXPECT_EQ(FuseBridge::directoryName(c.path), c.folder) << c.path;
        EXPECT_EQ(FuseBridge::fileName(c.path), c.name) << c.path;
    }
}

class DriveOperationsTest : public DriveTest {};

TEST_F(DriveOperationsTest, TheRootListsItsEntriesThenDevices) {
    addDevice("dev-a", "Laptop");
    addDevice("dev-b", "Laptop");
    addDevice("dev-c", "Laptop (1)");
    addDevice("dev-d", "bad/name");
    putFile("drive-1", "/b.txt", "bee");
    putFile("drive-1", "/a.txt", "ay");
    ASSERT_EQ(bridge.mkdir("/DEVICES", 0755), 0);
    EXPECT_EQ(list("/"), (Names{".", "..", "a.txt", "b.txt", "Devices"}));
    EXPECT_EQ(list("/Devices"), (Names{".", "..", "Laptop", "Laptop (1)", "Laptop (2)"}));
    // A second listing within 10 s asks nothing.
    int listings = sent("getFileList");
    list("/");
    EXPECT_EQ(sent("getFileList"), listings);

    struct stat devices = attributes("/Devices");
    EXPECT_TRUE(S_ISDIR(devices.st_mode));
    EXPECT_EQ(devices.st_mode & 07777, 0555u);
    EXPECT_EQ(devices.st_nlink, 1u);
    struct stat file = attributes("/a.txt");
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0644u);
    EXPECT_EQ(file.st_size, 2);
    EXPECT_EQ(read("/b.txt", 100), "bee");
    EXPECT_EQ(read("/b.txt", 100, 3), "");
}

TEST_F(DriveOperationsTest, DeviceFoldersAreDatedByTheLastBackup) {
    const std::int64_t mounted = clock.load();
    later();
    addDevice("dev-a", "Backed up", "2024-05-06T07:08:09");
    addDevice("dev-b", "No date", "never");
    struct Case {
        const char* path;
        std::int64_t time;
    } cases[] = {
        {"/Devices/Backed up", 1714979289},
        {"/Devices/No date", mounted},
    };
    for (const Case& c : cases) {
        int result = -1;
        struct stat record = attributes(c.path, &result);
        ASSERT_EQ(result, 0) << c.path;
        EXPECT_EQ(record.st_mtim.tv_sec, c.time) << c.path;
    }
}

// Two devices of one name of 253 bytes: both list, and each entry opens (a 257-byte entry would
// list as "??????????").
TEST_F(DriveOperationsTest, TwoLongDuplicateDeviceNamesBothOpen) {
    const std::string name(253, 'L');
    addDevice("dev-a", name);
    addDevice("dev-b", name);
    Names entries = list("/Devices");
    EXPECT_EQ(entries, (Names{".", "..", std::string(251, 'L') + " (1)", name}));
    for (const std::string& entry : entries) {
        if (entry == "." || entry == "..") continue;
        int result = -1;
        struct stat folder = attributes("/Devices/" + entry, &result);
        EXPECT_EQ(result, 0) << entry.size();
        EXPECT_TRUE(S_ISDIR(folder.st_mode)) << entry.size();
    }
}

TEST_F(DriveOperationsTest, OtherDevicesAreReadOnly) {
    addDevice("dev-a", "Laptop");
    putFile("dev-a", "/report.txt", "quarterly");
    putFile("drive-1", "/mine.txt", "mine");
    const std::string file = "/Devices/Laptop/report.txt";
    int result = 0;
    struct stat record = attributes(file, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(record.st_mode & 07777, 0444u);
    EXPECT_EQ(read(file, 4, 2), "arte");
    EXPECT_EQ(write(file, "x"), -EROFS);
    EXPECT_EQ(bridge.truncate(file.c_str(), 0), -EROFS);
    EXPECT_EQ(bridge.flush(file.c_str()), 0);
    EXPECT_EQ(bridge.mkdir("/Devices/Laptop/new", 0755), -EROFS);
    EXPECT_EQ(bridge.unlink(file.c_str()), -EROFS);
    EXPECT_EQ(bridge.rmdir("/Devices/Laptop/folder"), -EROFS);
    EXPECT_EQ(bridge.mknod("/Devices/new", 0644, 0), -EROFS);
    EXPECT_EQ(bridge.rename("/mine.txt", "/Devices/Laptop/mine.txt", 0), -ENOTDIR);
    EXPECT_EQ(storedFile("/report.txt", "dev-a"), "quarterly");
    EXPECT_EQ(storedFile("/mine.txt"), "mine");
}

// The service keeps no modes: every entry shows the mode a new file of the user would get, so
// that a copy out of the drive (cp -a, rsync -a) is not open to everybody; without write bits
// under Devices.
TEST_F(DriveOperationsTest, EntriesShowTheModeANewFileOfTheUserGets) {
    addDevice("dev-a", "Laptop");
    putFile("dev-a", "/report.txt", "quarterly");
    putFile("drive-1", "/mine.txt", "mine");
    ASSERT_EQ(bridge.mkdir("/folder", 0700), 0);
    const char* const paths[] = {"/mine.txt", "/folder",         "/",
                                 "/Devices",  "/Devices/Laptop", "/Devices/Laptop/report.txt"};
    struct Case {
        std::optional<mode_t> mask;  // none: the process's own, set to `processMask`
        mode_t processMask;
        mode_t modes[std::size(paths)];
    } cases[] = {
        {0, 0, {0666, 0777, 0777, 0555, 0555, 0444}},
        {022, 0, {0644, 0755, 0755, 0555, 0555, 0444}},
        {027, 0, {0640, 0750, 0750, 0550, 0550, 0440}},
        {077, 0, {0600, 0700, 0700, 0500, 0500, 0400}},
        {std::nullopt, 007, {0660, 0770, 0770, 0550, 0550, 0440}},
    };
    for (const Case& c : cases) {
        const mode_t before = umask(c.processMask);
        FSObject::Environment environment = FSObject::environment();
        environment.creationMask = c.mask;
        FSObject::setEnvironment(environment);
        umask(before);
        for (std::size_t i = 0; i < std::size(paths); ++i) {
            int result = -1;
            struct stat record = attributes(paths[i], &result);
            ASSERT_EQ(result, 0) << paths[i];
            EXPECT_EQ(record.st_mode & 07777, c.modes[i])
                << paths[i] << " with the mask " << std::oct << std::showbase
                << c.mask.value_or(c.processMask);
        }
    }
}

TEST_F(DriveOperationsTest, AWrittenFileGoesUpInOneSparseTransaction) {
    const std::string data = pattern(3 * 1024 * 1024 + 100, 7);
    ASSERT_EQ(bridge.mknod("/big.bin", 0644, 0), 0);
    ASSERT_EQ(bridge.open("/big.bin"), 0);
    for (std::size_t offset = 0; offset < data.size(); offset += FuseBridge::kLargestTransfer) {
        std::string chunk = data.substr(offset, FuseBridge::kLargestTransfer);
        ASSERT_EQ(write("/big.bin", chunk, static_cast<off_t>(offset)),
                  static_cast<int>(chunk.size()));
    }
    EXPECT_EQ(attributes("/big.bin").st_size, static_cast<off_t>(data.size()));
    ASSERT_EQ(bridge.flush("/big.bin"), 0);
    EXPECT_EQ(bridge.release("/big.bin"), 0);
    EXPECT_TRUE(storedFile("/big.bin") == data);
    EXPECT_EQ(sent("createTransaction"), 1);
    EXPECT_EQ(sent("writeTransaction"), 7);
    EXPECT_EQ(sent("commitTransaction"), 1);
    for (const auto& request : service.requests()) {
        if (request.value("operation", "") == "createTransaction") {
            EXPECT_NE(request.value("body", "").find(">SPARSE<"), std::string::npos);
        }
    }

    // A write inside the file changes those bytes only; a read commits it first.
    ASSERT_EQ(write("/big.bin", "PATCH", 1000), 5);
    EXPECT_EQ(read("/big.bin", 7, 999), data.substr(999, 1) + "PATCH" + data.substr(1005, 1));
    EXPECT_EQ(sent("commitTransaction"), 2);
    std::string back;
    for (off_t offset = 0; offset < static_cast<off_t>(data.size()); offset += 131072)
        back += read("/big.bin", 131072, offset);
    std::string expected = data;
    expected.replace(1000, 5, "PATCH");
    EXPECT_TRUE(back == expected);

    ASSERT_EQ(bridge.truncate("/big.bin", 10), 0);
    EXPECT_EQ(storedFile("/big.bin"), expected.substr(0, 10));
    EXPECT_EQ(attributes("/big.bin").st_size, 10);
}

TEST_F(DriveOperationsTest, ChangesThatWouldLoseDataAreRefused) {
    ASSERT_EQ(bridge.mkdir("/full", 0755), 0);
    ASSERT_EQ(bridge.mknod("/full/inside.txt", 0644, 0), 0);
    ASSERT_EQ(bridge.mknod("/file.txt", 0644, 0), 0);
    ASSERT_EQ(bridge.mkdir("/empty", 0755), 0);
    struct Case {
        const char* what;
        int result;
        int expected;
    } cases[] = {
        {"mkdir of an existing name", bridge.mkdir("/full", 0755), -EEXIST},
        {"rmdir of a folder with entries", bridge.rmdir("/full"), -ENOTEMPTY},
        {"rmdir of a file", bridge.rmdir("/file.txt"), -ENOTDIR},
        {"unlink of a folder", bridge.unlink("/full"), -EISDIR},
        {"rename of a file onto a folder", bridge.rename("/file.txt", "/empty", 0), -EISDIR},
        {"rename of a folder onto a file", bridge.rename("/empty", "/file.txt", 0), -ENOTDIR},
        {"rename onto a folder with entries", bridge.rename("/empty", "/full", 0), -ENOTEMPTY},
        {"rename without replacing",
         bridge.rename("/file.txt", "/full/inside.txt", RENAME_NOREPLACE), -EEXIST},
        {"exchange", bridge.rename("/file.txt", "/empty", RENAME_EXCHANGE), -EINVAL},
        {"mkdir of Devices", bridge.mkdir("/Devices", 0755), -EEXIST},
        {"rmdir of Devices", bridge.rmdir("/Devices"), -EPERM},
        {"rename of Devices", bridge.rename("/Devices", "/Other", 0), -EPERM},
        {"a name past 255 bytes", bridge.mknod(("/" + std::string(256, 'n')).c_str(), 0644, 0),
         -ENAMETOOLONG},
        {"stat of a name past 255 bytes",
         bridge.getattr(("/" + std::string(256, 'n')).c_str(), nullptr), -ENAMETOOLONG},
        {"a rename from a name past 255 bytes",
         bridge.rename(("/" + std::string(256, 'n')).c_str(), "/short", 0), -ENAMETOOLONG},
        {"a pipe", bridge.mknod("/pipe", S_IFIFO | 0644, 0), -EPERM},
        {"a socket", bridge.mknod("/socket", S_IFSOCK | 0644, 0), -EPERM},
        {"a device node", bridge.mknod("/device", S_IFCHR | 0644, 0), -EPERM},
        {"truncate past the largest file",
         bridge.truncate("/file.txt", static_cast<off_t>(FSFile::kLargestFile) + 1), -EFBIG},
        {"a write past the largest file",
         bridge.write("/file.txt", "x", 1, static_cast<off_t>(FSFile::kLargestFile)), -EFBIG},
        {"a path past the limit",
         bridge.getattr(("/" + std::string(PATH_MAX, 'p')).c_str(), nullptr), -ENAMETOOLONG},
        {"setxattr", FuseBridge::setxattr("/file.txt"), -ENOTSUP},
        {"removexattr", FuseBridge::removexattr("/file.txt"), -ENODATA},
        {"chown to another owner", bridge.chown("/file.txt", geteuid() + 1, -1), -EPERM},
        {"chown to another group", bridge.chown("/file.txt", -1, getegid() + 1), -EPERM},
        {"link", bridge.link("/file.txt", "/hard"), -ENOTSUP},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(storedFile("/full/inside.txt"), "");
    for (const char* special : {"/pipe", "/socket", "/device"})
        EXPECT_EQ(storedFile(special), "(none)") << special;
    EXPECT_EQ(bridge.rmdir("/empty"), 0);
    EXPECT_EQ(bridge.unlink("/file.txt"), 0);
    EXPECT_EQ(storedFile("/file.txt"), "(none)");
}

TEST_F(DriveOperationsTest, WritesGoWhereTheOpenFileWent) {
    ASSERT_EQ(bridge.mkdir("/d", 0755), 0);
    ASSERT_EQ(bridge.mknod("/d/c.part", S_IFREG | 0644, 0), 0);
    ASSERT_EQ(write("/d/c.part", "payload\n"), 8);
    ASSERT_EQ(bridge.rename("/d/c.part", "/d/c.txt", 0), 0);
    EXPECT_EQ(storedFile("/d/c.txt"), "payload\n");
    ASSERT_EQ(write("/d/c.txt", "more", 8), 4);
    ASSERT_EQ(bridge.release("/d/c.txt"), 0);
    // A folder's rename stores what was written below it first.
    ASSERT_EQ(write("/d/c.txt", "!", 12), 1);
    ASSERT_EQ(bridge.rename("/d", "/e", 0), 0);
    EXPECT_EQ(storedFile("/e/c.txt"), "payload\nmore!");

    // Deleted while open: the library hides the file; its bytes stay on the computer until
    // the hidden name goes, and none of it reaches the service.
    const std::string hidden = "/e/.fuse_hidden0000000a00000001";
    ASSERT_EQ(bridge.mknod("/e/t.tmp", S_IFREG | 0644, 0), 0);
    ASSERT_EQ(write("/e/t.tmp", "temp"), 4);
    ASSERT_EQ(bridge.rename("/e/t.tmp", hidden.c_str(), 0), 0);
    EXPECT_EQ(storedFile("/e/t.tmp"), "(none)");
    EXPECT_EQ(read(hidden, 10), "temp");
    ASSERT_EQ(write(hidden, "late", 4), 4);
    EXPECT_EQ(read(hidden, 10), "template");
    EXPECT_EQ(attributes(hidden).st_size, 8);
    EXPECT_EQ(list("/e"), (Names{".", "..", "c.txt"}));
    ASSERT_EQ(bridge.unlink(hidden.c_str()), 0);
    int result = 0;
    attributes(hidden, &result);
    EXPECT_EQ(result, -ENOENT);
    // The three transactions above and the one that stored "temp" before the copy was made.
    EXPECT_EQ(sent("createTransaction"), 4);
    EXPECT_EQ(storedFile(hidden), "(none)");
}

TEST_F(DriveOperationsTest, AMissingPathAppearsOnceCreated) {
    int result = 0;
    attributes("/later", &result);
    EXPECT_EQ(result, -ENOENT);
    ASSERT_EQ(bridge.mkdir("/later", 0755), 0);
    struct stat record = attributes("/later", &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(S_ISDIR(record.st_mode));
    EXPECT_EQ(list("/later"), (Names{".", ".."}));
}

TEST_F(DriveOperationsTest, APathMadeElsewhereIsFoundOnceTheListingIsDue) {
    int result = 0;
    attributes("/elsewhere.txt", &result);
    EXPECT_EQ(result, -ENOENT);
    putFile("drive-1", "/elsewhere.txt", "made by another computer");
    attributes("/elsewhere.txt", &result);
    EXPECT_EQ(result, -ENOENT);
    later();
    EXPECT_EQ(attributes("/elsewhere.txt", &result).st_size, 24);
    EXPECT_EQ(result, 0);
}

TEST_F(DriveOperationsTest, CreatingAFileMadeElsewhereSinceTheListingLeavesIt) {
    int result = 0;
    list("/");
    attributes("/made.txt", &result);
    ASSERT_EQ(result, -ENOENT);
    putFile("drive-1", "/made.txt", "from another computer");
    EXPECT_EQ(bridge.mknod("/made.txt", 0644, 0), -EEXIST);
    EXPECT_EQ(storedFile("/made.txt"), "from another computer");
    EXPECT_EQ(attributes("/made.txt", &result).st_size, 21);
    EXPECT_EQ(result, 0);
}

TEST_F(DriveOperationsTest, ARenameOntoAnEntryNeverLosesIt) {
    putFile("drive-1", "/a.txt", "AAA");
    putFile("drive-1", "/b.txt", "BBB");
    list("/");
    // The move of the source fails after the destination was set aside: it comes back.
    inject("moveFile", "fault", "Busy", 1, 1);
    EXPECT_EQ(bridge.rename("/a.txt", "/b.txt", 0), -ENOENT);
    EXPECT_EQ(storedFile("/a.txt"), "AAA");
    EXPECT_EQ(storedFile("/b.txt"), "BBB");
    later();
    EXPECT_EQ(list("/"), (Names{".", "..", "a.txt", "b.txt", "Devices"}));

    EXPECT_EQ(bridge.rename("/a.txt", "/b.txt", 0), 0);
    EXPECT_EQ(storedFile("/b.txt"), "AAA");
    EXPECT_EQ(storedFile("/a.txt"), "(none)");
    EXPECT_EQ(read("/b.txt", 10), "AAA");
    later();
    EXPECT_EQ(list("/"), (Names{".", "..", "b.txt", "Devices"}));
}

TEST_F(DriveOperationsTest, AFailedChunkFailsTheTransaction) {
    putFile("drive-1", "/f.txt", "stored");
    ASSERT_EQ(write("/f.txt", "new "), 4);
    inject("writeTransaction", "fault", "Broken", FSFile::kAttempts);
    // A write elsewhere sends the bytes gathered before it.
    EXPECT_EQ(write("/f.txt", "more", 100), -EIO);
    EXPECT_EQ(write("/f.txt", "again", 8), -EIO);
    EXPECT_EQ(bridge.flush("/f.txt"), -EIO);
    EXPECT_EQ(sent("commitTransaction"), 0);
    EXPECT_EQ(storedFile("/f.txt"), "stored");
    // The next write starts afresh.
    ASSERT_EQ(write("/f.txt", "STORED"), 6);
    ASSERT_EQ(bridge.flush("/f.txt"), 0);
    EXPECT_EQ(storedFile("/f.txt"), "STORED");
}

TEST_F(DriveOperationsTest, AFailedCommitIsReportedAndTriedAgain) {
    ASSERT_EQ(bridge.mknod("/c.txt", 0644, 0), 0);
    ASSERT_EQ(write("/c.txt", "kept bytes"), 10);
    inject("commitTransaction", "fault", "Busy");
    EXPECT_EQ(bridge.flush("/c.txt"), -EIO);
    EXPECT_EQ(storedFile("/c.txt"), "");
    EXPECT_EQ(bridge.release("/c.txt"), 0);
    EXPECT_EQ(storedFile("/c.txt"), "kept bytes");
    EXPECT_EQ(sent("createTransaction"), 2);
}

TEST_F(DriveOperationsTest, TheNextStartEndsTheTransactionsAKilledDriveLeftOpen) {
    testing_support::TemporaryFolder folder;
    KeptWrites::setFolder(folder.path() + "/kept");
    auto open = [&](const std::string& path) {
        auto reply = nodeRequest<std::optional<std::string>>(
            [&](STVService& to, std::shared_ptr<STVClient> as, auto ok, auto fail) {
                return to.createTransaction(as, ok, fail, "drive-1", path, FileDate::now(),
                                            "SPARSE", std::nullopt);
            });
        return reply.succeeded() && *reply.value ? **reply.value : "(none)";
    };
    auto send = [&](const std::string& transaction, const std::string& data) {
        auto reply = nodeRequest<std::int64_t>(
            [&](STVService& to, std::shared_ptr<STVClient> as, auto ok, auto fail) {
                return to.writeTransaction(as, ok, fail, transaction, 0,
                                           Base64::Bytes(data.begin(), data.end()));
            });
        return reply.succeeded();
    };
    // What a drive killed while writing leaves: its transaction at the service, and a record
    // of it with the bytes the service took.
    const std::string written = open("/written.txt");
    ASSERT_TRUE(send(written, "kept"));
    struct Case {
        const char* what;
        std::string path, transaction, kept;
    } cases[] = {
        {"chunks taken", "/written.txt", written, "kept"},
        {"killed before its first chunk was answered", "/opened.txt", open("/opened.txt"), ""},
        {"a transaction the service ended itself", "/gone.txt", "transaction-gone", "again"},
    };
    for (const Case& c : cases) {
        KeptWrites record;
        ASSERT_TRUE(record.setTransaction("drive-1", c.path, c.transaction)) << c.what;
        if (!c.kept.empty()) {
            ASSERT_TRUE(record.keep("drive-1", c.path, 0, c.kept.data(), c.kept.size()));
        }
    }
    ASSERT_EQ(KeptWrites::leftBehind().size(), 3u);

    FSFile::completeUnfinishedWrites();
    for (const Case& c : cases) EXPECT_EQ(storedFile(c.path), c.kept) << c.what;
    EXPECT_EQ(service.command({{"command", "state"}, {"clientId", "c1"}}).value("transactions", -1),
              0);
    EXPECT_TRUE(KeptWrites::leftBehind().empty());
    KeptWrites::setFolder("");
}

TEST_F(DriveOperationsTest, TheServicePacesOnlyTheFilesNextChunk) {
    service.command({{"command", "setProcessingTime"}, {"ms", 600000}});
    ASSERT_EQ(bridge.mknod("/p.txt", 0644, 0), 0);
    // Each write elsewhere sends what was gathered before it.
    ASSERT_EQ(write("/p.txt", "one"), 3);
    ASSERT_EQ(write("/p.txt", "two", 10), 3);
    EXPECT_TRUE(pauses.empty());
    ASSERT_EQ(write("/p.txt", "six", 20), 3);
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_LE(pauses[0], FSFile::kLongestPause);
    EXPECT_GT(pauses[0], FSFile::kLongestPause / 2);
    // Another file's requests do not wait for it.
    putFile("drive-1", "/other.txt", "free");
    later();
    EXPECT_EQ(read("/other.txt", 4), "free");
    EXPECT_EQ(pauses.size(), 1u);
    EXPECT_EQ(bridge.flush("/p.txt"), 0);
}

TEST_F(DriveOperationsTest, GatheredWritesAreSentWithinTheGatheringTime) {
    ASSERT_EQ(bridge.mknod("/g.txt", 0644, 0), 0);
    ASSERT_EQ(write("/g.txt", "one "), 4);
    ASSERT_EQ(write("/g.txt", "two ", 4), 4);
    ASSERT_EQ(write("/g.txt", "three", 8), 5);
    EXPECT_EQ(attributes("/g.txt").st_size, 13);
    bridge.storeGatheredWrites();
    EXPECT_EQ(sent("writeTransaction"), 0);
    clock += FSFile::kLongestGathering;
    bridge.storeGatheredWrites();
    EXPECT_EQ(sent("writeTransaction"), 1);
    EXPECT_EQ(sent("commitTransaction"), 0);
    bridge.storeGatheredWrites();
    ASSERT_EQ(bridge.flush("/g.txt"), 0);
    EXPECT_EQ(sent("writeTransaction"), 1);
    EXPECT_EQ(storedFile("/g.txt"), "one two three");
}

TEST_F(DriveOperationsTest, ALockedFileIsAskedForAgainEverySecondForAWhile) {
    putFile("drive-1", "/l.txt", "locked");
    inject("readFile", "fault", "TransactionLocked", 2);
    EXPECT_EQ(read("/l.txt", 6), "locked");
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>(2, FSFile::kLockedBackOff)));
    inject("readFile", "fault", "TransactionLocked", FSFile::kLockedRetries + 1);
    EXPECT_EQ(read("/l.txt", 6), "error " + std::to_string(-EIO));
    // Six other failures are retried; the seventh gives up.
    inject("readFile", "fault", "Flaky", FSFile::kAttempts - 1);
    EXPECT_EQ(read("/l.txt", 6), "locked");
    inject("readFile", "fault", "Flaky", FSFile::kAttempts);
    EXPECT_EQ(read("/l.txt", 6), "error " + std::to_string(-EIO));
}

TEST_F(DriveOperationsTest, FailuresOfTheServiceBecomeTruthfulErrorNumbers) {
    addDevice("dev-a", "Laptop");
    putFile("dev-a", "/x.txt", "x");
    putFile("drive-1", "/f.txt", "f");
    EXPECT_EQ(read("/Devices/Laptop/x.txt", 1), "x");
    // A dropped connection is not a missing file, and nothing is remembered as missing. A
    // read lost with a kept-alive connection goes once more, so every sending is dropped.
    inject("getFileList", "drop", "", -1);
    int result = 0;
    attributes("/dropped/x", &result);
    EXPECT_EQ(result, -ENOTCONN);
    attributes("/dropped", &result);
    EXPECT_EQ(result, -ENOTCONN);
    service.command({{"command", "clearInjections"}});
    later();
    attributes("/dropped", &result);
    EXPECT_EQ(result, -ENOENT);
    inject("createFolder", "drop");
    EXPECT_EQ(bridge.mkdir("/new", 0755), -ENOTCONN);
    inject("deleteFile", "drop");
    EXPECT_EQ(bridge.unlink("/f.txt"), -ENOTCONN);
    EXPECT_EQ(storedFile("/f.txt"), "f");
    // A removed device's folders answer that they are gone.
    service.command({{"command", "removeDevice"}, {"clientId", "c1"}, {"deviceId", "dev-a"}});
    later();
    list("/Devices/Laptop", &result);
    EXPECT_EQ(result, -ENOENT);
}

TEST_F(DriveOperationsTest, VolumeStatisticsComeFromThePlan) {
    struct statvfs stats {};
    ASSERT_EQ(bridge.statfs(&stats), 0);
    EXPECT_EQ(stats.f_bsize, 4096u);
    EXPECT_EQ(stats.f_blocks, 1000000u);
    EXPECT_EQ(stats.f_bfree, 1000000u);
    EXPECT_EQ(stats.f_namemax, 255u);
    int asked = 0;
    std::int64_t total = 2LL << 30, used = 1LL << 30;
    bridge.setVolumeSizes([&](std::int64_t& t, std::int64_t& u) {
        ++asked;
        t = total;
        u = used;
        return true;
    });
    later();
    bridge.statfs(&stats);
    bridge.statfs(&stats);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(stats.f_blocks, 524288u);
    EXPECT_EQ(stats.f_bfree, 262144u);
    EXPECT_EQ(stats.f_bavail, 262144u);
    // More stored than the plan holds, and a plan past 16 TiB.
    used = 3LL << 30;
    later();
    bridge.statfs(&stats);
    EXPECT_EQ(stats.f_bfree, 0u);
    total = 20LL << 40;
    used = 0;
    later();
    bridge.statfs(&stats);
    EXPECT_EQ(stats.f_blocks, (20ULL << 40) / 4096);
}

class NoDriveDeviceTest : public DriveTest {
  protected:
    NoDriveDeviceTest() { withDriveDevice = false; }
};

TEST_F(NoDriveDeviceTest, UntilTheDriveDeviceIsKnownTheRootIsNotConnected) {
    int result = 0;
    list("/", &result);
    EXPECT_EQ(result, -ENOTCONN);
    attributes("/x", &result);
    EXPECT_EQ(result, -ENOTCONN);
    EXPECT_EQ(bridge.mkdir("/x", 0755), -ENOTCONN);
    addDevice("drive-1", "(s:) drive");
    putFile("drive-1", "/x", "found");
    later();
    EXPECT_EQ(list("/", &result), (Names{".", "..", "x", "Devices"}));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read("/x", 5), "found");
    // No request named no device.
    for (const auto& request : service.requests()) {
        std::string body = request.value("body", "");
        EXPECT_EQ(body.find("<deviceId></deviceId>"), std::string::npos) << body;
        EXPECT_EQ(body.find("<ns1:deviceId></ns1:deviceId>"), std::string::npos) << body;
    }
}

}  // namespace
