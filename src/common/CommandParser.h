#pragma once

#include <string>
#include <vector>

// Splits a local message into its words. Words are separated by spaces (U+0020 only; tabs and
// line feeds are ordinary characters) and repeated spaces count as one. A group of pieces
// that begins with a double quote and ends with one is one word, its pieces joined by single
// spaces and every double quote in it removed; a group still open at the end is dropped.
// Stateless; any thread.
class CommandParser {
  public:
    CommandParser() = delete;

    static std::vector<std::string> parseCommandString(const std::string& text);
};
