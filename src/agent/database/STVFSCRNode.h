/*
 * Names the table of folder rules and its columns, and holds one such rule in memory. The class is
 * a plain holder: setters store what they get without checking it, and nothing here reads or
 * writes the database. A new rule has no id, so it equals no other rule, not even its own copy,
 * until setFscr_id gives it one.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The columns of the table "fscr".
inline constexpr const char* kFSCRTableName = "fscr";
inline constexpr const char* kFSCRTableColumnFSCRID = "fscr_id";
inline constexpr const char* kFSCRTableColumnFCR = "is_fcr";
// Not the same column as "system" below; each has its own field and accessors.
inline constexpr const char* kFSCRTableColumnISSystem = "is_system";
// The constant's name differs from its column: this is the folder's path as text, not a flag.
inline constexpr const char* kFSCRTableColumnISFolder = "root_folder";
inline constexpr const char* kFSCRTableColumnPathFilter = "path_filter";
inline constexpr const char* kFSCRTableColumnContentType = "content_type";
inline constexpr const char* kFSCRTableColumnMinSize = "min_size";
inline constexpr const char* kFSCRTableColumnMaxSize = "max_size";
inline constexpr const char* kFSCRTableColumnHidden = "hidden";
inline constexpr const char* kFSCRTableColumnSystem = "system";
// ORDER is an SQL keyword, so a statement has to quote this column name or it will not parse.
inline constexpr const char* kFSCRTableColumnOrder = "order";
inline constexpr const char* kFSCRTableColumnExclude = "exclude";
inline constexpr const char* kFSCRTableColumnFC = "fc";

// One folder rule: a folder the user selected for backup, or excluded inside a selected one.
class STVFSCRNode {
  public:
    using Text = std::optional<std::string>;

    // Rows are the same rule when their ids are; a rule without an id equals none.
    bool operator==(const STVFSCRNode& other) const;
    std::string description() const;

    const Text& fscr_id() const { return fscr_id_; }
    void setFscr_id(Text value) { fscr_id_ = std::move(value); }
    bool is_fcr() const { return is_fcr_; }
    void setIs_fcr(bool value) { is_fcr_ = value; }
    bool is_system() const { return is_system_; }
    void setIs_system(bool value) { is_system_ = value; }
    // The folder's database path.
    const Text& root_folder() const { return root_folder_; }
    void setRoot_folder(Text value) { root_folder_ = std::move(value); }
    const Text& path_filter() const { return path_filter_; }
    void setPath_filter(Text value) { path_filter_ = std::move(value); }
    const Text& content_type() const { return content_type_; }
    void setContent_type(Text value) { content_type_ = std::move(value); }
    uint64_t min_size() const { return min_size_; }
    void setMin_size(uint64_t value) { min_size_ = value; }
    uint64_t max_size() const { return max_size_; }
    void setMax_size(uint64_t value) { max_size_ = value; }
    bool hidden() const { return hidden_; }
    void setHidden(bool value) { hidden_ = value; }
    bool system() const { return system_; }
    void setSystem(bool value) { system_ = value; }
    int32_t order() const { return order_; }
    void setOrder(int32_t value) { order_ = value; }
    bool exclude() const { return exclude_; }
    void setExclude(bool value) { exclude_ = value; }
    const Text& fc() const { return fc_; }
    void setFc(Text value) { fc_ = std::move(value); }
    // The rule of the node's parent in the tree being stored; kept in memory only.
    const Text& parent_id() const { return parent_id_; }
    void setParent_id(Text value) { parent_id_ = std::move(value); }

  private:
    // The only field that equality looks at; changing it changes which rules this one equals.
    Text fscr_id_;
    bool is_fcr_ = false;
    bool is_system_ = false;
    Text root_folder_;
    Text path_filter_;
    Text content_type_;
    // Unsigned here, while an SQLite integer is signed 64-bit: a value above 9223372036854775807
    // has no integer form in the column.
    uint64_t min_size_ = 0;
    uint64_t max_size_ = 0;
    bool hidden_ = false;
    bool system_ = false;
    int32_t order_ = 0;
    // False by default, so a rule counts as a selection until setExclude(true) turns it into an
    // exclusion.
    bool exclude_ = false;
    Text fc_;
    // It has no column constant above and plays no part in equality.
    Text parent_id_;
};
