#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A place on a volume as rows, messages and the service name it: relative to the volume's
// mount point, "/" for the volume's root, else "/" followed by names joined by "/"
// ("/Documents/a.txt"). One place has one text, so paths compare and sort as their texts do,
// and a path once made is always well formed: the only ways to make one are parse(), which
// refuses a text that breaks the form instead of mending it, and the steps below, which refuse
// what would break it.
class VolumePath {
  public:
    // The volume's root, "/".
    VolumePath() : text_("/") {}

    // The path the text names; nothing when the text does not begin with "/", ends with "/"
    // (the root aside) or holds an empty, "." or ".." name, or a NUL.
    static std::optional<VolumePath> parse(std::string_view text);
    // The path a loosely written text names, for texts that come from outside (a user, an
    // older file): a missing leading "/" is added, repeated and trailing "/" and "." names are
    // dropped and ".." takes a step back (never above the root). Nothing for a text with a NUL.
    static std::optional<VolumePath> parseLoosely(std::string_view text);
    // Whether `name` may be one step of a path: not empty, not "." or "..", without "/" or NUL.
    static bool isName(std::string_view name);

    const std::string& text() const { return text_; }
    bool isRoot() const { return text_.size() == 1; }

    // The folder that holds this place; the root's is the root.
    VolumePath parent() const;
    // The last name; empty for the root.
    std::string name() const;
    // The place named `name` in this folder; nothing when `name` is no name (see isName).
    std::optional<VolumePath> child(std::string_view name) const;
    // Whether this is `folder` itself or lies below it ("/a/bc" does not lie below "/a/b").
    bool isInside(const VolumePath& folder) const;
    // The names from the root down; none for the root.
    std::vector<std::string> components() const;

    friend bool operator==(const VolumePath&, const VolumePath&) = default;
    friend std::strong_ordering operator<=>(const VolumePath& a, const VolumePath& b) {
        return a.text_ <=> b.text_;
    }

  private:
    explicit VolumePath(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

// An absolute local path written plainly: repeated "/" and "." names dropped, ".." takes a
// step back (never above "/"), no trailing "/" but for "/" itself. Nothing for an empty or a
// relative path, or one with a NUL. The file system is not consulted, so links stay as they
// are.
std::optional<std::string> plainLocalPath(std::string_view path);

// A volume where it is mounted here: the one place where a volume path and an absolute local
// path are turned into each other.
class MountedVolume {
  public:
    // An empty or relative mount point counts as "/".
    explicit MountedVolume(std::string_view mountPoint);

    const std::string& mountPoint() const { return mountPoint_; }

    // The local path of a place on this volume.
    std::string toLocal(const VolumePath& path) const;
    // The place on this volume that a local path names; nothing when the path (written
    // plainly first, so that ".." cannot lead out of the volume and still count) does not lie
    // on it or is not absolute.
    std::optional<VolumePath> fromLocal(std::string_view localPath) const;

  private:
    std::string mountPoint_;
};
