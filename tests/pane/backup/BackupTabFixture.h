/*
 * Runs the backup tab against a scripted agent and lets a test act on it as a user or as the agent
 * would. A test first scripts the agent's answers, then calls tab(), which builds and shows the
 * tab on first use; later changes reach it only through the helpers that also post a notification.
 * Mouse helpers work out where the cells really are and send clicks to the table's viewport, so
 * layout and painting have to be up to date before them. Teardown destroys the tab before it runs
 * the queue.
 */
#pragma once

#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <string>
#include <vector>

#include "connector/STVMutableDevice.h"
#include "connector/STVMutableDeviceBackupInfo.h"
#include "connector/STVMutableDeviceWithBackupInfo.h"
#include "pane/PaneFixture.h"
#include "pane/STVBackupSettingsTabViewController.h"
#include "pane/backup/DeviceTableDelegate.h"
#include "pane/backup/FolderTreeDataSource.h"
#include "pane/backup/STVDeviceInformationCell.h"
#include "pane/backup/STVTableViewWithCursorArea.h"
#include "pane/backup/VolumeSettingsController.h"

namespace backuptesting {

using platform::Value;

// One entry of the agent's device list.
struct Device {
    // Tests fill these fields by position, so their order must not change and a new one belongs at
    // the end. {"usb", "usb stick", root, 4, true, false} gives type 4, mounted and not enabled,
    // with the rest at the defaults.
    std::string id;
    std::string name;
    std::string mountPoint;
    // The tests give the drive 1 and the start-up volume 2; 3 and 4 are used for ordinary volumes.
    uint64_t type = 4;
    bool mounted = true;
    bool enabled = false;
    bool readOnly = false;
    bool posixFileSystem = false;
    uint64_t size = 0;
    uint64_t files = 0;
    std::string operation;
    std::string file;
    int64_t percent = 0;
    bool active = false;
    bool scanning = false;

    Value value() const { return entry()->dictionaryRepresentation(); }
    // Builds the same nested objects the connector works with, so value() yields the dictionary
    // form that the agent's answer needs.
    std::shared_ptr<STVMutableDeviceWithBackupInfo> entry() const {
        auto device = std::make_shared<STVMutableDevice>();
        device->setLocalID(id);
        device->setLastKnownName(name);
        device->setLastKnownMountPoint(mountPoint);
        device->setDeviceType(type);
        device->setReadOnly(readOnly);
        device->setSpecificMacFileSystem(posixFileSystem);
        auto info = std::make_shared<STVMutableDeviceBackupInfo>();
        info->setTotalBackupSize(size);
        info->setTotalBackupFiles(files);
        info->setIsActive(active);
        info->setPercentUploaded(percent);
        // Empty texts are left unset instead of being sent as empty strings, so an idle device
        // carries no operation and no file.
        if (!operation.empty()) info->setCurrentOperationName(operation);
        if (!file.empty()) info->setProcessingFileFullPath(file);
        auto entry = std::make_shared<STVMutableDeviceWithBackupInfo>();
        entry->setDevice(device);
        entry->setBackupInfo(info);
        entry->setMounted(mounted);
        entry->setBackupEnabled(enabled);
        entry->setScanning(scanning);
        return entry;
    }
};

// The backup tab against a scripted, logged-in agent, in a window of its own.
class BackupTabFixture : public panetesting::PaneFixture {
  protected:
    void SetUp() override {
        environment.set("STOVARI_ROOT", home / "root");
        // A fatal failure in a helper only leaves that helper. The macro also ends SetUp, so no
        // test goes on without an agent.
        ASSERT_NO_FATAL_FAILURE(startAgent(2));
    }
    void TearDown() override {
        // The tab holds pointers to the facade's connector, so it has to go while the facade still
        // exists.
        tab_.reset();
        // The sheet's window and its controller go on the queue.
        queue.runQueued();
    }

    // Only scripts the answer. A tab already on display keeps its rows until deviceListChanged()
    // makes the connector ask again.
    void devices(const std::vector<Device>& list) {
        Value::Array values;
        for (const Device& device : list) values.push_back(device.value());
        agent->answer("deviceList", {Value(values)});
    }
    // The agent's configuring bits and the devices it has still to configure, as the connector
    // hears them with a notification.
    void configuring(uint64_t bits, const std::vector<std::string>& remaining = {}) {
        // The answer has to be scripted before the connector is told to update, or it would fetch
        // the previous one.
        agentConfigures(bits, remaining);
        facade().configConnector().updateDeviceConfigurationStatusAndPostNotification(true);
    }
    // The agent answers so when next asked.
    void agentConfigures(uint64_t bits, const std::vector<std::string>& remaining = {}) {
        // With no devices left the ids stay a null value and do not become an empty array.
        Value ids;
        if (!remaining.empty()) {
            Value::Array array;
            for (const auto& id : remaining) array.push_back(Value(id));
            ids = Value(array);
        }
        agent->answer("deviceConfiguringStatusAndIDOfCurrentDevice",
                      {Value(bits), Value(), ids, Value()});
    }
    // Lays the window out and paints the table, as the screen would.
    void paintTable() {
        // Pending layout has to be done before the repaint, because the link and title areas that
        // take clicks are read after painting and would otherwise lie at old positions.
        QApplication::processEvents();
        table().viewport()->repaint();
    }
    void previousStatus(int32_t status) {
        // Scripts and notifies in one go, so a tab waiting for the agent moves on at once: status
        // 1 takes it to the device selection.
        agent->answer("previousConfiguringStatus", {status});
        facade().configConnector().updateDevicePreviousConfiguringStatusAndPostNotification(true);
    }
    // The agent's device list changed, as the connector is told.
    void deviceListChanged() {
        facade().configConnector().updateDeviceListAndPostNotification(true);
    }

    STVBackupSettingsTabViewController& tab() {
        // Built on first use, which gives a test the chance to script its answers beforehand.
        if (!tab_) {
            facade();
            tab_ = std::make_unique<STVBackupSettingsTabViewController>(
                &facade().configConnector(), &facade().configConnector());
            // Chooses the first page from the agent's status, 0 for the welcome page and 2 for the
            // normal settings, so previousStatus() has to come before the first call of tab().
            tab_->prepareForReuse();
            // The fixed size makes row positions repeatable, and a list of nine devices is long
            // enough to scroll in it.
            tab_->view()->resize(640, 520);
            tab_->view()->show();
            tab_->activate();
            QApplication::processEvents();
        }
        return *tab_;
    }
    BackupViewController& page() { return tab().backupViewController(); }
    STVTableViewWithCursorArea& table() { return *page().backupTable(); }

    // The names of the listed devices, in table order.
    std::vector<std::string> rowNames() {
        std::vector<std::string> names;
        for (int row = 0; row < page().numberOfRows(); ++row)
            names.push_back(*page().deviceAtRow(row)->device()->lastKnownName());
        return names;
    }
    int rowOf(const std::string& name) {
        auto names = rowNames();
        auto found = std::find(names.begin(), names.end(), name);
        // A name that is not listed gives -1, and of two equal names the upper row is returned.
        return found == names.end() ? -1 : static_cast<int>(found - names.begin());
    }
    // The frame is in viewport coordinates, the same ones clickAt() sends its clicks in. It
    // changes with scrolling, so it should be asked for anew each time.
    QRect cellFrame(int row, int column) {
        return table().visualRect(table().model()->index(row, column));
    }
    void clickAt(const QPoint& point) {
        QTest::mouseClick(table().viewport(), Qt::LeftButton, {}, point);
    }
    // A click on a button of a row's information cell.
    void clickCellButton(int row, STVDeviceInformationCell::Button button) {
        // The cell places its own buttons, so it is asked for the right-hand column within the
        // current frame and then for the button inside that. The click goes to the button's
        // centre, as a user's would.
        QRect frame = cellFrame(row, BackupViewController::kInformationColumn);
        auto cell = page().informationCellForRow(row);
        QRect right = cell->frameForRightColumnFromCellFrame(frame);
        clickAt((button == STVDeviceInformationCell::Button::kConfigure
                     ? cell->configCellFrameForFrame(right)
                     : cell->removeCellFrameForFrame(right))
                    .center());
    }
    void clickSetup(int row) {
        clickAt(DeviceTableDelegate::setupButtonFrame(
                    cellFrame(row, BackupViewController::kStatusColumn))
                    .center());
    }

    // The open sheet's tree: the row of a folder, opening the folders on the way.
    QModelIndex folderRow(VolumeSettingsController& sheet, const std::string& path) {
        auto& selector = sheet.folderSelectorController();
        // A folder that cannot be revealed gives an invalid index, which callers should test
        // before they click.
        if (!selector.revealPath(path)) return {};
        return selector.outlineView()->currentIndex();
    }
    void clickBox(VolumeSettingsController& sheet, const QModelIndex& row) {
        // Each call acts as one click and flips the box, although the value passed is the same: a
        // second call on a checked folder unchecks it again.
        sheet.folderSelectorController().outlineDataSource()->setData(row, Qt::Checked,
                                                                      Qt::CheckStateRole);
    }

    // Null until tab() is first called and again after TearDown has reset it.
    std::unique_ptr<STVBackupSettingsTabViewController> tab_;
};

}  // namespace backuptesting
