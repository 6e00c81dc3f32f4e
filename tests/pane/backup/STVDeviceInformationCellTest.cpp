/*
 * Checks one device cell through its own methods: its lines of text, the rectangles it lays out
 * inside a frame, and the way it handles the mouse. The text tests set values and compare whole
 * strings, with nullopt where no line is shown. The mouse tests call startTracking,
 * continueTracking and stopTracking in the order a press, a drag and a release would, and take
 * their points from the cell's layout methods, so no button position is written down here. A new
 * cell is made for each table row, so neither a setting nor a press carries over.
 */
#include "pane/backup/STVDeviceInformationCell.h"

#include <gtest/gtest.h>

#include <QLocale>

#include "pane/PaneFixture.h"

namespace {

using Button = STVDeviceInformationCell::Button;

class STVDeviceInformationCellTest : public testing::Test {
  protected:
    // The expected texts hold US English separators, the point in 1.5 KB and the commas in
    // 1,234,567, so the process-wide default locale is pinned instead of taken from the machine.
    STVDeviceInformationCellTest() {
        panetesting::ensureApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    // The origin is not 0,0, so a rectangle computed without the frame's offset fails the position
    // check on the title.
    const QRect frame{10, 100, 400, 84};
};

TEST_F(STVDeviceInformationCellTest, TheLinesFollowTheModeAndTheOperation) {
    struct Case {
        bool wizard;
        uint64_t bytes;
        uint64_t files;
        const char* total;
        const char* count;
    };
    // Wizard mode changes how a zero reads, "--" instead of a figure; above zero both modes give
    // the same text. 1536 bytes are 1536 / 1024 = 1.5 KB.
    const Case cases[] = {
        {true, 0, 0, "Total Backup: --", "Files: --"},
        {false, 0, 0, "Total Backup: 0 bytes", "Files: 0"},
        {false, 1536, 1234567, "Total Backup: 1.5 KB", "Files: 1,234,567"},
        {true, 1536, 3, "Total Backup: 1.5 KB", "Files: 3"},
    };
    for (const Case& c : cases) {
        STVDeviceInformationCell cell;
        cell.setWizardMode(c.wizard);
        cell.setTotalBackup(c.bytes);
        cell.setFiles(c.files);
        EXPECT_EQ(cell.formattedTotalBackupString(), c.total);
        EXPECT_EQ(cell.formattedFilesString(), c.count);
    }

    struct Line {
        std::optional<std::string> operation;
        std::optional<std::string> expected;
        bool link;
    };
    // The path is set in every row, yet the operation decides whether it shows: Scanning, or no
    // operation, hides it. Of the two rows that show it, only Backup makes it a link, seen as a
    // cursor area that is not empty.
    const Line lines[] = {
        {"Backup", "Backing Up: /a/b.txt", true},
        {"Deleted", "Removing: /a/b.txt", false},
        {"Scanning", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const Line& l : lines) {
        STVDeviceInformationCell cell;
        cell.setBackingUp("/a/b.txt");
        cell.setCurrentOperationName(l.operation);
        EXPECT_EQ(cell.formattedBackingUpString(), l.expected);
        EXPECT_EQ(!cell.cursorAreaForCellFrame(frame).isEmpty(), l.link);
        if (l.expected) {
            EXPECT_GE(cell.frameForBottomFromCellFrame(frame).top(),
                      cell.frameForLeftColumnFromCellFrame(frame).bottom());
        }
    }

    STVDeviceInformationCell cell;
    EXPECT_EQ(cell.formattedStatusString(), std::nullopt);
    cell.setStatus("Connected");
    EXPECT_EQ(cell.formattedStatusString(), "Status: Connected");
}

TEST_F(STVDeviceInformationCellTest, ALongTitleIsCutAndNamesItsFrame) {
    STVDeviceInformationCell cell;
    cell.setTitle("Disk");
    // An empty rectangle means the title fits. The 200 W's do not, so the frame of the cut title
    // comes back, 200 wide within the 400 of the cell.
    EXPECT_TRUE(cell.frameOfTitleForCellFrame(frame).isEmpty());
    cell.setTitle(std::string(200, 'W'));
    QRect title = cell.frameOfTitleForCellFrame(frame);
    EXPECT_EQ(title, QRect(10, 100, 200, cell.titleSize().height()));
    // A frame of 20 high or less leaves no room for the buttons.
    EXPECT_EQ(cell.frameForRightColumnFromCellFrame(QRect(0, 0, 400, 20)).height(), 0);
}

TEST_F(STVDeviceInformationCellTest, AButtonActsOnlyWhenThePressEndsOverIt) {
    // One set of points serves all rows, including the one where the buttons are hidden, because
    // the areas are asked of fresh cells beforehand.
    const QRect right = STVDeviceInformationCell().frameForRightColumnFromCellFrame(frame);
    const QPoint configure = STVDeviceInformationCell().configCellFrameForFrame(right).center();
    const QPoint remove = STVDeviceInformationCell().removeCellFrameForFrame(right).center();
    const QPoint outside(frame.left() + 5, frame.top() + 5);
    struct Case {
        const char* what;
        bool visible;
        bool enabled;
        QPoint press;
        QPoint release;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"click on Change Settings", true, true, configure, configure, {"configure 7"}},
        {"click on Remove Device", true, true, remove, remove, {"remove 7"}},
        {"released off the button", true, true, configure, outside, {}},
        {"dragged to the other button", true, true, configure, remove, {}},
        {"buttons disabled", true, false, configure, configure, {}},
        {"comment instead of buttons", false, true, configure, configure, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> sent;
        STVDeviceInformationCell cell;
        cell.setTag(7);
        cell.setSettingsVisible(c.visible);
        cell.setSettingsEnabled(c.enabled);
        cell.setConfigureAction(
            [&](int tag) { sent.push_back("configure " + std::to_string(tag)); });
        cell.setRemoveAction([&](int tag) { sent.push_back("remove " + std::to_string(tag)); });
        bool tracked = cell.startTracking(c.press, frame);
        // The later calls are made even when tracking was refused; they must then send nothing.
        EXPECT_EQ(tracked, c.visible && c.enabled) << c.what;
        EXPECT_EQ(cell.hitTestsButton(c.press, frame), c.visible && c.enabled) << c.what;
        cell.continueTracking(c.release);
        cell.stopTracking(c.release);
        EXPECT_EQ(sent, c.sent) << c.what;
        EXPECT_EQ(cell.trackedButton(), Button::kNone) << c.what;
    }

    // The highlight follows the pointer off and back on; only a change asks for a redraw.
    STVDeviceInformationCell cell;
    cell.setSettingsVisible(true);
    ASSERT_TRUE(cell.startTracking(configure, frame));
    EXPECT_TRUE(cell.isTrackedButtonHighlighted());
    EXPECT_FALSE(cell.continueTracking(configure));
    EXPECT_TRUE(cell.continueTracking(outside));
    EXPECT_FALSE(cell.isTrackedButtonHighlighted());
    EXPECT_TRUE(cell.continueTracking(configure));
    // Without actions a press still tracks, and sends nothing.
    cell.stopTracking(configure);

    // The bottom line acts on the press, and nothing is tracked.
    STVDeviceInformationCell link;
    int clicks = 0;
    link.setBackingUp("/a/b.txt");
    // The click below needs this operation, as the path is a link for Backup alone.
    link.setCurrentOperationName("Backup");
    link.setBackingUpClickAction([&](int) { ++clicks; });
    EXPECT_FALSE(link.startTracking(link.frameOfBackingUpForCellFrame(frame).center(), frame));
    EXPECT_EQ(clicks, 1);
}

}  // namespace
