/*
 * Cuts the text at spaces and gathers the pieces in a group, which becomes a word as soon as no
 * quote is open.
 */
#include "common/CommandParser.h"

#include <algorithm>

std::vector<std::string> CommandParser::parseCommandString(const std::string& text) {
    std::vector<std::string> words;
    std::string group;
    bool inGroup = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        // One piece can open and close a group: `"a"` gives `a`, and a lone `"` gives an empty
        // word.
        if (!inGroup && piece.front() == '"') inGroup = true;
        if (piece.back() == '"') inGroup = false;
        group += ' ';
        group += piece;
        if (inGroup) continue;
        group.erase(0, 1);
        group.erase(std::remove(group.begin(), group.end(), '"'), group.end());
        words.push_back(std::move(group));
        group.clear();
    }
    return words;
}
