/*
 * Builds volume paths from texts and converts them to and from absolute local paths, by text work
 * alone. parse checks a text name by name and refuses bad ones, while parseLoosely and
 * plainLocalPath resolve it with looseNames and join the result with absoluteText. The other
 * VolumePath methods count on the well-formed text this leaves, and MountedVolume adds or strips a
 * mount point that its constructor has made plain.
 */
#include "common/VolumePath.h"

namespace {

// The names of a path read loosely: empty and "." names dropped, ".." taking the name before
// it back (none at the top). Nothing for a text with a NUL.
std::optional<std::vector<std::string_view>> looseNames(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // The names are views into the caller's text, which must outlive them. "/a//b/../c/" ends as
    // a, c.
    std::vector<std::string_view> names;
    while (!text.empty()) {
        const size_t slash = text.find('/');
        const std::string_view name = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        names.push_back(name);
    }
    return names;
}

std::string absoluteText(const std::vector<std::string_view>& names) {
    if (names.empty()) return "/";
    std::string text;
    for (const auto& name : names) {
        text += '/';
        text += name;
    }
    return text;
}

}  // namespace

bool VolumePath::isName(std::string_view name) {
    // The length 2 is given because a plain "/\0" literal would end at its NUL and leave only "/"
    // to look for.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<VolumePath> VolumePath::parse(std::string_view text) {
    if (text.empty() || text[0] != '/') return std::nullopt;
    if (text.size() == 1) return VolumePath();
    size_t start = 1;
    for (;;) {
        const size_t slash = text.find('/', start);
        // At the last name `slash` is npos and substr cuts the excess length. "/a/" leaves an
        // empty last name, which isName refuses.
        if (!isName(text.substr(start, slash - start))) return std::nullopt;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return VolumePath(std::string(text));
}

std::optional<VolumePath> VolumePath::parseLoosely(std::string_view text) {
    auto names = looseNames(text);
    if (!names) return std::nullopt;
    return VolumePath(absoluteText(*names));
}

VolumePath VolumePath::parent() const {
    const size_t slash = text_.rfind('/');
    // "/a/b" gives "/a"; for "/a" and "/" the last slash is at 0, and cutting there would leave an
    // empty text.
    return slash == 0 ? VolumePath() : VolumePath(text_.substr(0, slash));
}

std::string VolumePath::name() const {
    return text_.substr(text_.rfind('/') + 1);
}

std::optional<VolumePath> VolumePath::child(std::string_view name) const {
    if (!isName(name)) return std::nullopt;
    std::string text;
    text.reserve(text_.size() + 1 + name.size());
    // The root's text is already a slash; copying it would give "//a".
    if (!isRoot()) text = text_;
    text += '/';
    text += name;
    return VolumePath(std::move(text));
}

bool VolumePath::isInside(const VolumePath& folder) const {
    // The root's text ends in the slash that the test below expects after the folder's text, so
    // "/a" would fail it.
    if (folder.isRoot()) return true;
    return text_.size() >= folder.text_.size() &&
           text_.compare(0, folder.text_.size(), folder.text_) == 0 &&
           (text_.size() == folder.text_.size() || text_[folder.text_.size()] == '/');
}

std::vector<std::string> VolumePath::components() const {
    std::vector<std::string> names;
    // Without this the root would yield one empty name.
    if (isRoot()) return names;
    size_t start = 1;
    for (;;) {
        const size_t slash = text_.find('/', start);
        names.push_back(text_.substr(start, slash - start));
        if (slash == std::string::npos) return names;
        start = slash + 1;
    }
}

std::optional<std::string> plainLocalPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    auto names = looseNames(path);
    if (!names) return std::nullopt;
    return absoluteText(*names);
}

MountedVolume::MountedVolume(std::string_view mountPoint)
    : mountPoint_(plainLocalPath(mountPoint).value_or("/")) {}

std::string MountedVolume::toLocal(const VolumePath& path) const {
    // Putting "/" before "/a" would double the slash, so volume and local texts are the same here.
    if (mountPoint_.size() == 1) return path.text();
    return path.isRoot() ? mountPoint_ : mountPoint_ + path.text();
}

std::optional<VolumePath> MountedVolume::fromLocal(std::string_view localPath) const {
    auto plain = plainLocalPath(localPath);
    if (!plain) return std::nullopt;
    if (mountPoint_.size() == 1) return VolumePath::parse(*plain);
    if (plain->compare(0, mountPoint_.size(), mountPoint_) != 0) return std::nullopt;
    if (plain->size() == mountPoint_.size()) return VolumePath();
    // With mount point "/mnt/v", "/mnt/v/a" has a slash at index 6 and gives "/a", while
    // "/mnt/vault" shares the prefix but has an "a" there.
    if ((*plain)[mountPoint_.size()] != '/') return std::nullopt;
    return VolumePath::parse(std::string_view(*plain).substr(mountPoint_.size()));
}
