#pragma once

// The tables of a device database.
inline constexpr const char* kDeviceTableName = "device";
inline constexpr const char* kFSCRDBTableName = "fscr";
inline constexpr const char* kFileTableName = "file";
inline constexpr const char* kEventTableName = "eventjournal";
inline constexpr const char* kVersionTableName = "DatabaseVersion";
inline constexpr const char* kCurrentTransactionsTableName = "CurrentTransactions";
