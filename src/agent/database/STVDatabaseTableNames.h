#pragma once

// The tables of a device database.
inline constexpr const char* kDeviceTableName = "device";
inline constexpr const char* kFSCRDBTableName = "fscr";
inline constexpr const char* kFileTableName = "file";
inline constexpr const char* kEventTableName = "eventjournal";
inline constexpr const char* kVersionTableName = "DatabaseVersion";
inline constexpr const char* kCurrentTransactionsTableName = "CurrentTransactions";

// Indexes the file counters read instead of the file table's rows: every row's kind, upload
// date and size; the deleted files' rows.
inline constexpr const char* kFileCountingIndexName = "IX_file_counts";
inline constexpr const char* kDeletedFilesIndexName = "IX_file_deleted";
