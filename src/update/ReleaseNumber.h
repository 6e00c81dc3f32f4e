#pragma once

#include <optional>
#include <string>
#include <vector>

// Release numbers of the product ("1.0.2": whole numbers separated by dots), and the release
// installed on this machine. A package names its release in the file kReleaseFileName at its
// top, so that the release is covered by the package's signature like everything else in it;
// the update launcher installs only a release newer than the installed one, so an old package
// that is still signed can never bring the product back. Stateless; any thread.
namespace ReleaseNumber {

inline constexpr char kReleaseFileName[] = "Release";
inline constexpr size_t kLongestText = 64;

// The numbers of a release text (one trailing line feed allowed); nothing for anything else.
std::optional<std::vector<unsigned>> parse(const std::string& text);

// Whether release `a` comes after `b` ("1.0.10" after "1.0.9"; "1.1" after "1.0.9"; "1.0"
// and "1.0.0" are the same release).
bool isNewer(const std::vector<unsigned>& a, const std::vector<unsigned>& b);

std::string text(const std::vector<unsigned>& release);

// The release this program was built as.
std::vector<unsigned> built();

// <root>/usr/share/stovari/release: the release the last installation recorded.
std::string recordPath();

// The later of the recorded release (a file only root may change; a link or anybody else's
// file is not read) and the release this program was built as.
std::vector<unsigned> installed();

// Records the release that was just installed; false when it could not be written.
bool record(const std::vector<unsigned>& release);

}  // namespace ReleaseNumber
