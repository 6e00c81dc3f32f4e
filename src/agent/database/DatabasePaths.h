#pragma once

#include <string>
#include <vector>

// Database paths taken apart and put together as texts. Names are taken as they are: a folder
// named "~" or ".." is a name like any other, never a step to resolve.
namespace DatabasePaths {

// The names of the path, without empty ones ("/a//b/" gives a and b).
std::vector<std::string> components(const std::string& path);
// Repeated separators and a trailing one removed; "/" stays "/".
std::string collapsedPath(const std::string& path);
// "/" followed by the first `count` components; "/" for none.
std::string joinedPath(const std::vector<std::string>& components, size_t count);

}  // namespace DatabasePaths
