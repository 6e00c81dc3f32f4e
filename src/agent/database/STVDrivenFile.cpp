/*
 * Fills a file row from the disk, tells when a later reading differs, and prints the row as text.
 * The constructor reads the disk itself; the two update methods only compare and store what the
 * caller has read. Since they keep the new values as they report a difference, repeating a call
 * with the same values returns false.
 */
#include "agent/database/STVDrivenFile.h"

#include <cstdio>

#include "common/DBFormat.h"
#include "common/STVFileTools.h"

namespace {

std::string textOf(const STVDrivenFile::Text& text) {
    return text.value_or("(null)");
}

std::string textOf(const STVDrivenFile::Date& date) {
    return date ? DBFormat::dbFormat(*date) : "(null)";
}

}  // namespace

// Both names start equal. The file id, change time and inode stay null, so the first
// updateFileWithLastingAttributes returns false whatever it is given.
STVDrivenFile::STVDrivenFile(const std::string& path, Text parentID)
    : filePath_(path),
      parent_id_(std::move(parentID)),
      device_id_(""),
      name_short_(STVFileTools::shortFileNameForAbsolutePath(path)),
      name_long_(STVFileTools::shortFileNameForAbsolutePath(path)),
      courier_drive_id_(""),
      md5_(""),
      modify_date_(STVFileTools::fileLastModificationDate(path)),
      size_(STVFileTools::fileSize(path)),
      fcr_("") {}

bool STVDrivenFile::updateFileWithAttributes(Date modificationDate, uint64_t fileSize) {
    // Two missing dates are equal, but a missing date differs from a known one, even at the same
    // size.
    if (fileSize == size_ && modificationDate == modify_date_) return false;
    size_ = fileSize;
    modify_date_ = modificationDate;
    return true;
}

bool STVDrivenFile::updateFileWithLastingAttributes(SQLiteDate changeDate, uint64_t inode) {
    // Must run before the fields are overwritten. With a null change time and stored inode 7,
    // reading inode 8 gives true, inode 7 false.
    const bool differs =
        (change_date_ && *change_date_ != changeDate) || (inode_ && *inode_ != inode);
    change_date_ = changeDate;
    inode_ = inode;
    return differs;
}

bool STVDrivenFile::operator==(const STVDrivenFile& other) const {
    // Size, dates and parent play no part, so a moved row still equals its older copy.
    return file_id_ && other.file_id_ && *file_id_ == *other.file_id_ && name_long_ &&
           other.name_long_ && *name_long_ == *other.name_long_;
}

std::string STVDrivenFile::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    const std::string first(12, ' ');
    const std::string next = "," + std::string(13, ' ');
    return std::string("STVDrivenFile ") + address + "," + first + "name: " + textOf(name_long_) +
           next + "sh_name: " + textOf(name_short_) + next + "file_id: " + textOf(file_id_) + next +
           "parent_id: " + textOf(parent_id_) + next +
           "is_folder: " + (is_folder_ ? "true" : "false") + next +
           "synchronized: " + textOf(synchronized_) + next + "scanned: " + textOf(scanned_) + next +
           "size: " + std::to_string(size_);
}
