/*
 * Checks how an STVDrivenFile takes its state from disk, how a later size and date are merged into
 * it, and how two of them compare. The first case builds objects from paths in a temporary folder;
 * the others fill them through setters. updateFileWithAttributes both stores the new values and
 * tells whether they differed, so its calls build on one another and their order matters.
 */
#include "agent/database/STVDrivenFile.h"

#include <gtest/gtest.h>

#include <fstream>

#include "TestEnvironment.h"

namespace {

TEST(STVDrivenFileTest, AModelFromDiskTakesWhatCanBeRead) {
    testing_support::TemporaryFolder folder;
    const std::string path = folder / "it's 100%.txt";
    std::ofstream(path) << "12345";
    STVDrivenFile file(path, std::string("PARENT"));
    EXPECT_EQ(file.filePath(), path);
    EXPECT_EQ(file.parent_id(), "PARENT");
    EXPECT_EQ(file.name_long(), "it's 100%.txt");
    EXPECT_EQ(file.name_short(), "it's 100%.txt");
    EXPECT_EQ(file.size(), 5u);
    EXPECT_TRUE(file.modify_date());
    EXPECT_FALSE(file.file_id());
    EXPECT_FALSE(file.is_folder());
    EXPECT_EQ(file.md5(), "");

    // A path with nothing behind it still gives an object, with size 0 and no date.
    STVDrivenFile missing(folder / "missing", std::nullopt);
    EXPECT_EQ(missing.size(), 0u);
    EXPECT_FALSE(missing.modify_date());
}

TEST(STVDrivenFileTest, NewAttributesCountAsAChangeWhenEitherDiffers) {
    const SQLiteDate date(std::chrono::seconds(1000));
    STVDrivenFile file;
    file.setSize(10);
    file.setModify_date(date);
    EXPECT_FALSE(file.updateFileWithAttributes(date, 10));
    EXPECT_TRUE(file.updateFileWithAttributes(date, 11));
    EXPECT_EQ(file.size(), 11u);
    EXPECT_TRUE(file.updateFileWithAttributes(date + std::chrono::seconds(1), 11));
    EXPECT_EQ(file.modify_date(), date + std::chrono::seconds(1));
    EXPECT_TRUE(file.updateFileWithAttributes(std::nullopt, 11));
    EXPECT_FALSE(file.modify_date());
}

TEST(STVDrivenFileTest, RowsAreEqualByIdAndName) {
    STVDrivenFile a;
    a.setFile_id("ID");
    a.setName_long("a");
    STVDrivenFile same = a;
    STVDrivenFile renamed = a;
    renamed.setName_long("b");
    STVDrivenFile unnamed = a;
    unnamed.setName_long(std::nullopt);
    EXPECT_EQ(a, same);
    EXPECT_FALSE(a == renamed);
    // A missing name equals nothing, not even itself, so such rows cannot be found by comparison.
    EXPECT_FALSE(unnamed == unnamed);
    EXPECT_FALSE(STVDrivenFile() == STVDrivenFile());
}

}  // namespace
