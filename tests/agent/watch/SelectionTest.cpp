#include "agent/watch/Selection.h"

#include <gtest/gtest.h>

namespace {

VolumePath at(const char* text) {
    return *VolumePath::parse(text);
}

STVItemOnDisk present(bool isDirectory = false) {
    STVItemOnDisk item;
    item.exists = true;
    item.isDirectory = isDirectory;
    return item;
}

// Which places are backed up, with /Photos and /Documents selected and /Photos/Raw excluded.
TEST(SelectionTest, APlaceCountsInsideASelectedFolderUnlessExcludedHiddenOrNeverBackedUp) {
    const std::vector<VolumePath> selected{at("/Photos"), at("/Documents"), at("/Hidden/.sel")};
    const std::vector<VolumePath> excluded{at("/Photos/Raw")};
    const STVItemOnDisk gone;
    STVItemOnDisk link;
    link.isOtherKind = true;
    const struct {
        const char* path;
        STVItemOnDisk onDisk;
        bool inside;
    } cases[] = {
        {"/Photos/2012/a.jpg", present(), true},
        {"/Photos", present(true), true},  // the selected folder itself
        {"/Documents/letter.txt", gone, true},
        {"/Photos/Raw/b.cr2", present(), false},
        {"/Photos/Raw", present(true), false},
        {"/PhotosOld/c.jpg", present(), false},  // a longer name is another folder
        {"/Music/d.mp3", present(), false},
        {"/", present(true), false},
        {"/Photos/upload.part", present(), false},  // never backed up, there or gone
        {"/Photos/upload.PART", gone, false},
        {"/Photos/.hidden", present(), false},
        {"/Photos/.hidden", link, false},
        {"/Photos/.hidden", gone, true},  // a gone item is judged by its name alone
        {"/Photos/.folder/a.jpg", present(), false},
        {"/Photos/.folder/a.jpg", gone, false},
        {"/Hidden/.sel", present(true), true},  // a hidden selected folder counts itself
        {"/Hidden/.sel/a.jpg", present(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(selection::contains(at(c.path), c.onDisk, selected, excluded), c.inside)
            << c.path << " exists " << c.onDisk.exists;
    }
}

TEST(SelectionTest, LocalPathsOffTheVolumeHaveNoPlace) {
    const MountedVolume volume("/media/disk");
    const auto places =
        selection::placesOn(volume, {"/media/disk/a", "/media/other", "/media/disk"});
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0].text(), "/a");
    EXPECT_EQ(places[1].text(), "/");
}

}  // namespace
