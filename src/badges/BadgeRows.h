#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/database/SQLiteValue.h"

// What the badges read of a row of a device database's table "file": no other column.
struct BadgeFileRow {
    std::string file_id;
    std::optional<std::string> parent_id;
    bool is_folder = false;
    std::string name_short;  // "" for a row without one
    std::optional<SQLiteDate> synchronized;
    // The row's database path, where a lookup by path found it.
    std::optional<std::string> filePath;
};

// What the badges read of a folder rule (a row of the table "fscr").
struct BadgeFolderRule {
    std::optional<std::string> fscr_id;
    // The rule's folder as a file-system path: the reader's mount point and the stored path.
    std::string root_folder;
    std::optional<std::string> path_filter;
    std::optional<std::string> content_type;
    int32_t order = 0;
    bool exclude = false;
    std::optional<std::string> fc;
};
