/*
 * Splits and rebuilds slash-separated paths purely as text, without touching the file system.
 * collapsedPath rests on components, which drops the empty names.
 */
#include "agent/database/DatabasePaths.h"

namespace DatabasePaths {

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// A relative path stays relative: "//a//b/" becomes "/a/b", but "a//b/" becomes "a/b".
std::string collapsedPath(const std::string& path) {
    const auto names = components(path);
    std::string result = !path.empty() && path[0] == '/' ? "/" : "";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) result += '/';
        result += names[i];
    }
    return result;
}

// A count beyond the list takes all names; a and b with a count of 1 give "/a".
std::string joinedPath(const std::vector<std::string>& components, size_t count) {
    std::string path;
    for (size_t i = 0; i < count && i < components.size(); ++i) path += "/" + components[i];
    return path.empty() ? "/" : path;
}

}  // namespace DatabasePaths
