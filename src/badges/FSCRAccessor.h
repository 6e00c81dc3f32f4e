#pragma once

#include <optional>
#include <string>
#include <vector>

#include "badges/BadgeRows.h"
#include "common/VolumePath.h"

class SQLiteDatabase;

// The two folder-rule queries of one volume's database. Stateless apart from the volume whose
// mount point the rules' folders are placed under; any thread.
class FSCRAccessor {
  public:
    explicit FSCRAccessor(std::string_view mountPoint) : volume_(mountPoint) {}

    const MountedVolume& volume() const { return volume_; }

    // The selected folders; nothing when the query failed.
    std::optional<std::vector<BadgeFolderRule>> notExcludedNodes(SQLiteDatabase& database) const;
    // The excluded folders; nothing when the query failed.
    std::optional<std::vector<BadgeFolderRule>> excludedNodes(SQLiteDatabase& database) const;

  private:
    std::optional<std::vector<BadgeFolderRule>> rules(SQLiteDatabase& database,
                                                      bool excluded) const;

    MountedVolume volume_;
};
