// The volume settings sheet alone: its figures against the plan, and what Save needs first.
#include <sys/stat.h>

#include <QLabel>
#include <QMessageBox>
#include <fstream>
#include <thread>

#include "BackupTabFixture.h"
#include "FolderFixture.h"
#include "TestEnvironment.h"
#include "common/LocalMessages.h"
#include "common/LocalRequestServer.h"
#include "common/StVDaemonIPCConnector.h"
#include "connector/STVAccountInfo.h"
#include "connector/STVCommonInfo.h"
#include "pane/AccountInfoKeeper.h"
#include "pane/backup/VolumeSettingsDelegate.h"
#include "platform/ComputerName.h"
#include "platform/SystemPaths.h"
#include "support/Waiting.h"

namespace {

using namespace backuptesting;
using namespace std::chrono_literals;

// Counts the sheet's calls and does nothing else. The counts run on from one sheet to the next, so
// tests that open several set saved back to 0 for each.
class Saves : public VolumeSettingsDelegate {
  public:
    void volumeSettingsControllerSaveSettingsAction(VolumeSettingsController&) override { ++saved; }
    void volumeSettingsControllerCancelAction(VolumeSettingsController&) override { ++cancelled; }
    int saved = 0;
    int cancelled = 0;
};

// A stand-in for the root daemon, published in the sandbox's port file, answering folder
// requests with `answer`; with no socket for the test's user when `unserved`.
class StandInDaemon {
  public:
    // The order matters: the folders must exist before the socket and the port file are put in
    // them, and the callback is set before the thread starts to serve, so no request can come in
    // without an answer ready.
    explicit StandInDaemon(std::string answer, bool unserved = false) {
        std::filesystem::create_directories(platform::paths::systemSocketFolder());
        std::filesystem::create_directories(platform::paths::productRuntimeFolder());
        // The address is published only if the server was set up, as && stops at the first
        // failure; serving() reports both steps together.
        serving_ = server_.setupLocalServer(platform::paths::systemSocketFolder()) &&
                   StVDaemonIPCConnector::publishSocketPath(*server_.getServerAddress());
        // The port file stays and still names the daemon, so a client finds an address but no
        // socket for its own user id.
        if (unserved) {
            std::filesystem::remove(
                LocalRequestServer::socketPath(*server_.getServerAddress(), geteuid()));
        }
        // The answer is captured by value because the constructor's parameter is gone by the time
        // requests come. The same answer goes to every request, whatever it asks for, and a
        // request without text leaves `requested` as it was.
        server_.setCallbackOnReceiveData(
            [this, answer](const std::optional<std::string>& text,
                           const LocalRequestServer::Sender&) -> std::optional<std::string> {
                if (text) requested = LocalMessages::folderOfFolderRequest(*text);
                return answer;
            });
        thread_ = std::thread([this] { server_.serve(); });
    }
    // serve() has to end before the join, or the join would wait forever. Without the join,
    // destroying a thread that is still joinable would terminate the process.
    ~StandInDaemon() {
        server_.stopServer();
        thread_.join();
    }
    bool serving() const { return serving_; }
    std::optional<std::string> requested;

  private:
    LocalRequestServer server_;
    std::thread thread_;
    bool serving_ = false;
};

// The folders a rule tree selects.
int selectedFoldersCount(const STVFolderTree::Node& tree) {
    int count = 0;
    // Walks the tree with a list of nodes still to visit instead of recursion. Null nodes are
    // skipped, so a null tree counts 0.
    std::vector<STVFolderTree::Node> open{tree};
    while (!open.empty()) {
        auto node = open.back();
        open.pop_back();
        if (!node) continue;
        // The whole condition adds 1 or 0: the node must have type 0 and be selected. Children are
        // visited even when their parent does not count.
        count += node->type() == 0 && node->selected();
        for (const auto& child : node->selectedFolders()) open.push_back(child);
    }
    return count;
}

class VolumeSettingsControllerTest : public BackupTabFixture {
  protected:
    // The sheet opens without a recorded selection, so tests click the boxes they need. It keeps a
    // pointer to `saves`, which outlives it as a member of the fixture. Each caller stops the
    // sheet when done.
    std::unique_ptr<VolumeSettingsController> openSheet(const Device& device) {
        facade();
        auto sheet = std::make_unique<VolumeSettingsController>();
        sheet->setDeviceInfo(device.entry());
        sheet->setFolderTree(nullptr);
        sheet->setDelegate(&saves);
        sheet->view()->show();
        sheet->start();
        return sheet;
    }
    // The account's plan and the size it stores, as the keeper has them.
    void account(uint32_t planGB, int64_t stored) {
        // Both answers have to be in place before updateInfo() asks for them. A second call with
        // other figures replaces the first, which a test uses to fill the plan up.
        agent->answer("accountInfo",
                      {STVAccountInfo("User", "Demo", "user@stovari.test", std::nullopt, false,
                                      false, planGB, "account-1")
                           .dictionaryRepresentation()});
        STVCommonInfo totals;
        totals.setTotalStorageSize(stored);
        agent->answer("commonInfo", {totals.dictionaryRepresentation()});
        facade().accountInfoKeeper().updateInfo();
        facade().accountInfoKeeper().recalculate();
    }
    // The calculator has summed the selection, and a refresh has shown it.
    void settle(VolumeSettingsController& sheet, int64_t bytes) {
        // The worker changes the figures without queueing work: they are polled.
        ASSERT_TRUE(testsupport::eventually([&] {
            // Both halves are needed: the calculation also counts as not in progress before it has
            // begun, and a running sum may pass through the wanted value. On a timeout the
            // assertion leaves only settle(), so the calling test goes on after the failure.
            return !sheet.backupSizeCalculator().isCalculationInProgress() &&
                   sheet.backupSizeCalculator().getSummarySize() == bytes;
        })) << sheet.backupSizeCalculator().getSummarySize();
        queue.runQueued();
        // Moves on by one full interval after the sum is final, so the labels come from a refresh
        // that saw it.
        queue.advance(VolumeSettingsController::kRefreshInterval);
    }

    Saves saves;
    FolderFixture volume;
};

TEST_F(VolumeSettingsControllerTest, TheFiguresTurnRedWithANoticeWhenTheSelectionDoesNotFit) {
    volume.folders({"Big"});
    // The file is 1 MB while the account below has 1 GB less 512 KB stored. That leaves 512 KB
    // free, and checking the folder turns it into 1024 - 512 = 512 KB over.
    std::ofstream(volume.path("Big/file"), std::ios::binary) << std::string(1 << 20, 'x');
    const int64_t kGB = int64_t{1} << 30;
    account(1, kGB - (512 << 10));
    auto sheet = openSheet({"usb", "usb stick", volume.root()});
    EXPECT_EQ(sheet->planSizeLabel()->text().toStdString(), "1 GB");
    EXPECT_EQ(sheet->remainingSizeLabel()->text().toStdString(), "512.00 KB");
    EXPECT_FALSE(sheet->isExceedStorageShown());
    // The computer as the volume's backup is named ("usb stick on NAME"), in capitals.
    EXPECT_EQ(sheet->computerName()->text().toStdString(),
              "Settings for " +
                  platform::ComputerName::upperCase(platform::ComputerName::localizedName()));

    QModelIndex big = folderRow(*sheet, volume.path("Big"));
    ASSERT_TRUE(big.isValid());
    clickBox(*sheet, big);
    ASSERT_TRUE(sheet->saveButton()->isEnabled());
    settle(*sheet, 1 << 20);
    EXPECT_EQ(sheet->checkedSizeLabel()->text().toStdString(), "1.00 MB");
    EXPECT_EQ(sheet->remainingSizeLabel()->text().toStdString(), "512.00 KB over");
    EXPECT_TRUE(sheet->isExceedStorageShown());
    EXPECT_NE(sheet->remainingSizeLabel()->styleSheet(), "");
    // Closing hides the notice although the selection still does not fit.
    sheet->exceedStorageClose();
    EXPECT_FALSE(sheet->isExceedStorageShown());

    // The row is looked up again, since a plain QModelIndex is not meant to be kept once the model
    // may have changed.
    clickBox(*sheet, folderRow(*sheet, volume.path("Big")));
    settle(*sheet, 0);
    EXPECT_EQ(sheet->remainingSizeLabel()->styleSheet(), "");
    // With the only box cleared there is nothing to save.
    EXPECT_FALSE(sheet->saveButton()->isEnabled());

    // Nothing left at all counts as not fitting, and shows as no bytes, not as "over".
    account(1, kGB);
    // The selection has not changed, so there is no sum to wait for and the update is called
    // directly. With 1 GB stored of 1 GB, the remainder is exactly 0, and the notice closed
    // earlier shows again.
    sheet->updateFieldsAndShowWindowIfNeeded();
    EXPECT_EQ(sheet->remainingSizeLabel()->text().toStdString(), "0 bytes");
    EXPECT_TRUE(sheet->isExceedStorageShown());
    sheet->stop();
}

TEST_F(VolumeSettingsControllerTest, SaveWaitsForTheRootDaemonToMakeTheDatabaseFolder) {
    volume.folders({"Docs"});
    // The last value is the flag the next test calls posix. With it set and no .stovari folder on
    // the volume, saving has to go through the daemon.
    const Device device{"usb", "usb stick", volume.root(), 4, true, false, false, true};
    struct Case {
        const char* what;
        std::optional<std::string> answer;  // none: no daemon
        bool saved;
        bool unserved = false;  // the daemon has no socket for the user
    };
    const std::string access =
        "Stovari is unable to monitor this volume. Please check the "
        "system permissions and ensure you have read-write access to "
        "the volume.";
    // Only the kFolderCreated reply lets the save through; the refusal text does not. In the last
    // row the daemon would agree, but the request cannot reach it.
    const Case cases[] = {
        {"made", std::string(LocalMessages::kFolderCreated), true},
        {"refused", std::string("`" + volume.root() + "/.stovari' cannot be made"), false},
        {"no daemon", std::nullopt, false},
        {"no socket", std::string(LocalMessages::kFolderCreated), false, true},
    };
    for (const Case& c : cases) {
        // Declared before the sheet, so it is destroyed after it and keeps serving for as long as
        // the sheet exists.
        std::unique_ptr<StandInDaemon> daemon;
        if (c.answer) {
            daemon = std::make_unique<StandInDaemon>(*c.answer, c.unserved);
            ASSERT_TRUE(daemon->serving());
        } else {
            // An earlier case has published an address here; if it stayed, this would not be the
            // case of no daemon. Removing a file that is absent is no error.
            std::filesystem::remove(StVDaemonIPCConnector::portFilePath());
        }
        saves.saved = 0;
        auto sheet = openSheet(device);
        clickBox(*sheet, folderRow(*sheet, volume.path("Docs")));
        // The result is checked straight afterwards without waiting, so the action must have its
        // answer from the daemon by the time it returns.
        testing_support::capturedLog([&] { sheet->saveButtonAction(); });
        EXPECT_EQ(saves.saved, c.saved ? 1 : 0) << c.what;
        if (daemon && !c.unserved) {
            EXPECT_EQ(daemon->requested, volume.root() + "/.stovari") << c.what;
        }
        if (c.saved) {
            EXPECT_EQ(sheet->permissionsAlert(), nullptr) << c.what;
            // Docs is the one box that was clicked, so the saved tree must select exactly one
            // folder.
            EXPECT_EQ(selectedFoldersCount(sheet->folderTree()), 1) << c.what;
        } else {
            // On the sheet's own window; Save stays for another try.
            ASSERT_NE(sheet->permissionsAlert(), nullptr) << c.what;
            EXPECT_EQ(sheet->permissionsAlert()->parentWidget()->window(), sheet->view()->window());
            EXPECT_EQ(sheet->permissionsAlert()->text().toStdString(), "Unable to Configure Drive");
            // Told why in plain words when the daemon has no socket for him.
            std::string told = sheet->permissionsAlert()->informativeText().toStdString();
            if (c.unserved) {
                // A search that may match only at position 0 tests how the text begins; whatever
                // follows the user id is left open.
                EXPECT_EQ(told.rfind("The root daemon has no socket for you (user id " +
                                         std::to_string(geteuid()) + ")",
                                     0),
                          0u)
                    << told;
            } else {
                EXPECT_EQ(told, access) << c.what;
            }
            EXPECT_EQ(sheet->permissionsAlert()->icon(), QMessageBox::Critical) << c.what;
            EXPECT_TRUE(sheet->saveButton()->isEnabled()) << c.what;
            EXPECT_TRUE(sheet->isCanseledGetPermissions()) << c.what;
            // The alert is still there after the failed save, so it is removed before the sheet is
            // stopped.
            delete sheet->permissionsAlert();
        }
        sheet->stop();
    }
}

TEST_F(VolumeSettingsControllerTest, AFolderThatIsThereOrWritableNeedsNoDaemon) {
    volume.folders({"Docs", ".stovari"});
    struct Case {
        const char* what;
        bool posix;
        mode_t rootMode;
        bool saved;
    };
    // The .stovari folder exists in all three rows, but it settles the matter only when posix is
    // true. Otherwise the mode of the volume's root decides: 0755 lets its owner write and the
    // save goes through, 0555 does not.
    const Case cases[] = {
        {"database folder there", true, 0755, true},
        {"writable root elsewhere", false, 0755, true},
        {"read-only root elsewhere", false, 0555, false},
    };
    for (const Case& c : cases) {
        // Set before the sheet opens, so the sheet sees this mode from the start.
        chmod(volume.root().c_str(), c.rootMode);
        saves.saved = 0;
        auto sheet = openSheet({"usb", "usb stick", volume.root(), 4, true, false, false, c.posix});
        clickBox(*sheet, folderRow(*sheet, volume.path("Docs")));
        testing_support::capturedLog([&] { sheet->saveButtonAction(); });
        // Root may write anywhere: a read-only folder says nothing then.
        if (geteuid() != 0 || c.saved) {
            EXPECT_EQ(saves.saved, c.saved ? 1 : 0) << c.what;
        }
        if (sheet->permissionsAlert()) delete sheet->permissionsAlert();
        sheet->stop();
        // An ordinary user cannot remove entries from a folder without write permission, so the
        // mode is put back before the next case and before the volume is cleared away.
        chmod(volume.root().c_str(), 0755);
    }
}

}  // namespace
