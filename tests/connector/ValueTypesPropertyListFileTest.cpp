// The dictionary forms as another program reads them: each value is written to a property-list
// file and read back by python3's plistlib, an outside reader.
#include <gtest/gtest.h>

#include <fstream>

#include "TestEnvironment.h"
#include "connector/STVAccountInfo.h"
#include "connector/STVBandwidthOptions.h"
#include "connector/STVCommonInfo.h"
#include "connector/STVError.h"
#include "connector/STVFolderTree.h"
#include "connector/STVMutableDevice.h"
#include "connector/STVMutableDeviceBackupInfo.h"
#include "connector/STVMutableDeviceWithBackupInfo.h"
#include "connector/STVServerMessage.h"
#include "platform/PropertyList.h"

using platform::Value;
using testing_support::TemporaryFolder;
using namespace std::chrono;

namespace {

// Prints what plistlib read from each file, one line each, as compact JSON with sorted keys;
// dates and data as their text. One run for all files, as the interpreter starts slowly.
constexpr const char* kReader =
    "import json, plistlib, sys\n"
    "for path in sys.argv[1:]:\n"
    "    with open(path, 'rb') as f: value = plistlib.load(f)\n"
    "    print(json.dumps(value, sort_keys=True, separators=(',', ':'), default=str))\n";

// An entry with a device and its progress nested inside it. Fields not set here, such as
// kTotalBackupFiles, kScanning and kReadOnly, are still expected in the output as 0 or false.
Value deviceEntry() {
    auto device = std::make_shared<STVMutableDevice>();
    device->setLocalID("L1");
    device->setLastKnownMountPoint("/media/a/Disk");
    device->setLastKnownName("Disk");
    device->setDeviceType(4);
    auto progress = std::make_shared<STVMutableDeviceBackupInfo>();
    progress->setPercentUploaded(42);
    progress->setTotalBackupSize(1000);
    STVMutableDeviceWithBackupInfo entry;
    entry.setDevice(device->copy());
    entry.setBackupInfo(progress);
    entry.setMounted(true);
    return entry.dictionaryRepresentation();
}

// A root with one child, to show that the form nests: the child is written whole inside the root's
// SelectedFoldersKey list, and its own list is there but empty.
Value folderTree() {
    auto documents = std::make_shared<STVFolderTree>();
    documents->setFolderPath("/home/a/Documents");
    // The selection is written as the text "Yes" or "No", not as a boolean, so a reader has to
    // compare texts.
    documents->setSelected(true);
    STVFolderTree root;
    root.setFolderPath("/");
    root.setType(2);
    root.addChild(documents);
    return root.dictionaryRepresentation();
}

// The local info is the same type nested in itself, under kLocalIngoKey, spelled just so.
Value commonInfo() {
    STVCommonInfo info;
    info.setRemaining(3);
    info.setRemainingSize(4096);
    info.setDeviceLocalIdToTotalToBackupSizeMapping(ICommonInfo::SizeMapping{{"L1", 4096}});
    auto local = std::make_shared<STVCommonInfo>();
    // Only the flag is set on the inner object. Its remaining counts and size mapping were never
    // given, so their keys are left out and not written as 0, while its two flags are there.
    local->setIsConfiguring(true);
    info.setLocalInfo(local);
    return info.dictionaryRepresentation();
}

// Leaves the title unset, so the full form must supply the default, and gives a URL with a space,
// which is expected as "%20".
Value serverMessage() {
    STVServerMessage message;
    message.setUrl("https://example.com/a b");
    // The reader prints this as "b'<p>'", the text Python gives for bytes. Had it been stored as a
    // string, the line would show plain "<p>".
    message.setHtml(Value::Bytes{'<', 'p', '>'});
    message.setWindowWidth(640);
    return message.serializeToDictionary();
}

}  // namespace

// Whole lines are compared, so a missing, additional or renamed key fails, and so does a changed
// kind, since JSON writes false and 0 differently. The account info leaves out its third argument
// and no key for it may appear, and its date, 4 March 2011 plus nine hours, must read as 09:00:00.
TEST(ValueTypesPropertyListFileTest, OutsideReaderSeesExactlyTheKeys) {
    struct Case {
        const char* what;
        Value value;
        const char* seen;
    } cases[] = {
        {"device-list entry", deviceEntry(),
         R"({"kBackupEnabledKey":false,"kBackupInfoKey":{"kIsActive":false,"kPercentUploaded":42,)"
         R"("kTotalBackupFiles":0,"kTotalBackupSize":1000},"kDeviceKey":{"kDeviceTypeKey":4,)"
         R"("kLocalIDKey":"L1","kMountPointKey":"/media/a/Disk","kNameKey":"Disk","kReadOnly":false,)"
         R"("kSpecificMacFileSystem":false},"kMountedKey":true,"kScanning":false})"},
        {"folder tree", folderTree(),
         R"({"FolderPathKey":"/","NodeTypeKey":2,"SelectedFoldersKey":[{"FolderPathKey":)"
         R"("/home/a/Documents","NodeTypeKey":0,"SelectedFoldersKey":[],"UserExcludedFolderKey":)"
         R"("No","UserSelectedFolderKey":"Yes"}],"UserExcludedFolderKey":"No",)"
         R"("UserSelectedFolderKey":"No"})"},
        {"common info", commonInfo(),
         R"({"kDeviceLocalIdToTotalToBackupSizeMapping":{"L1":4096},"kIsConfiguring":false,)"
         R"("kIsReceivingData":false,"kLocalIngoKey":{"kIsConfiguring":true,)"
         R"("kIsReceivingData":false},"kRemainingKey":3,"kRemainingSizeKey":4096})"},
        {"account info",
         STVAccountInfo("Doe", "Jo", std::nullopt, sys_days(year(2011) / March / 4) + hours(9),
                        false, true, 500, "a-1")
             .dictionaryRepresentation(),
         R"({"kClientIDKey":"a-1","kCourierDriveBillingInfoRequired":true,)"
         R"("kCourierDriveProhibitedKey":false,"kFirstNameKey":"Jo","kLastNameKey":"Doe",)"
         R"("kPlanSizeGBKey":500,"kSignupDateKey":"2011-03-04 09:00:00"})"},
        {"server message", serverMessage(),
         R"({"html":"b'<p>'","maxIdleSeconds":0,"title":"Stovari",)"
         R"("url":"https://example.com/a%20b","windowHeight":0,"windowWidth":640})"},
        {"bandwidth options", STVBandwidthOptions(40, 60, 3, true).dictionaryRepresentation(),
         R"({"kActiveBandwidthKey":40,"kComputerIdleFor":3,"kIdleBandwidthKey":60,)"
         R"("kTurnSleepModeOff":true})"},
        {"error", deviceErrorWithCodeAndDeviceNameIsNetwork(1, "Disk", true).dictionary(),
         R"({"kCodeKey":1,"kDomainKey":"kSTVDeviceErrorDomain","kUserInfoKey":)"
         R"({"kSTVDeviceErrorDeviceNameKey":"Disk","kSTVDeviceErrorIsNetworkPropertyKey":true}})"},
    };
    TemporaryFolder folder;
    // With -c, Python puts "-c" itself into sys.argv[0], so the paths added after the script are
    // exactly what the reader's loop over sys.argv[1:] sees.
    std::vector<std::string> command = {"python3", "-c", kReader};
    std::string expected;
    for (const auto& c : cases) {
        // Both encodings must read alike, so the same expected line is added once for each.
        for (bool binary : {false, true}) {
            auto bytes =
                binary ? platform::plist::toBinary(c.value) : platform::plist::toXml(c.value);
            // Stops here when the value cannot be encoded, as the bytes are dereferenced below.
            ASSERT_TRUE(bytes) << c.what;
            // The command starts with three words and grows by one path a round, so its size gives
            // each file a name of its own: 3.plist, 4.plist and so on.
            const std::string path = folder / std::to_string(command.size()) + ".plist";
            // The unnamed stream is closed at the end of this statement, so the file is complete
            // before Python opens it.
            std::ofstream(path, std::ios::binary) << *bytes;
            command.push_back(path);
            // Line feeds go between the lines and not after the last, so captureOutput has to give
            // its text without the final one that print adds.
            expected += std::string(expected.empty() ? "" : "\n") + c.seen;
        }
    }
    // Python prints in the order of its arguments, which is the order in which the expected lines
    // were gathered.
    EXPECT_EQ(testing_support::captureOutput(command), expected);
}
