#pragma once

#include <string>

// A failure of the SQLite layer: the extended result code SQLite gave and its message.
struct SQLiteError {
    static constexpr const char* kDomain = "SQLiteErrorDomain";

    int code = 0;
    std::string message;

    // The primary result code: SQLITE_IOERR for every kind of I/O error, and so on.
    int primaryCode() const { return code & 0xff; }
};
