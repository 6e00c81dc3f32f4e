#include "common/STVFileTools.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/LocalPlace.h"
#include "common/STVLogger.h"
#include "platform/FileContents.h"
#include "platform/FileFacts.h"

namespace {

constexpr size_t kPieceSize = 16384;
constexpr int kMaximalSymlinkSteps = 100;

// The last name of a path ("/" for the root); for a relative path its last step.
std::string lastPathComponent(const std::string& path) {
    if (auto place = localPlace(path)) return place->isRoot() ? place->text() : place->name();
    return std::filesystem::path(path).filename().string();
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char* here = getcwd(nullptr, 0);
    std::string result = (std::filesystem::path(here ? here : "/") / path).string();
    std::free(here);
    return result;
}

// The extension of a name: the text after its last ".", where a leading "." starts no extension.
std::string lowerCasedExtension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Where the UTF-8 character that starts at index ends, so that "?" takes one whole character.
size_t nextCharacter(std::string_view text, size_t index) {
    ++index;
    while (index < text.size() && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) {
        ++index;
    }
    return index;
}

bool sameByte(char a, char b, bool ignoreCase) {
    if (!ignoreCase) return a == b;
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
}

// "?" one character, "*" any run (also none); every other character stands for itself.
bool matchesWildcard(std::string_view pattern, std::string_view text, bool ignoreCase) {
    size_t p = 0, t = 0;
    size_t starPattern = std::string_view::npos, starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starPattern = ++p;
            starText = t;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            t = nextCharacter(text, t);
        } else if (p < pattern.size() && sameByte(pattern[p], text[t], ignoreCase)) {
            ++p;
            ++t;
        } else if (starPattern != std::string_view::npos) {
            // Let the last "*" take one more character and try again from there.
            p = starPattern;
            starText = nextCharacter(text, starText);
            t = starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool itemExists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names in a folder in directory order, "." and ".." left out; nothing when it cannot be
// read to its end.
std::optional<std::vector<std::string>> namesInFolder(const std::string& folder) {
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(directory);
        if (entry == nullptr) break;
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    bool failed = errno != 0;
    closedir(directory);
    if (failed) return std::nullopt;
    return names;
}

// Follows a link one step at a time, at most kMaximalSymlinkSteps steps; a link whose target
// does not exist stays where it is.
std::string resolvedLink(std::string path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    for (int step = 0; step < kMaximalSymlinkSteps; ++step) {
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
        std::string target(PATH_MAX, '\0');
        ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) break;
        target.resize(static_cast<size_t>(length));
        if (target[0] != '/')
            target = (std::filesystem::path(path).parent_path() / target).string();
        if (lstat(target.c_str(), &info) != 0) break;
        path = target;
    }
    if (lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        return platform::files::resolvedPath(path);
    }
    return path;
}

bool readFully(int fd, char* buffer, size_t size, size_t& got) {
    got = 0;
    while (got < size) {
        ssize_t length = read(fd, buffer + got, size - got);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) return false;
        if (length == 0) break;
        got += static_cast<size_t>(length);
    }
    return true;
}

bool copyContents(int from, int to) {
    std::vector<char> piece(kPieceSize);
    for (;;) {
        size_t got = 0;
        if (!readFully(from, piece.data(), piece.size(), got)) return false;
        if (got == 0) return true;
        if (!platform::files::writeAll(to, std::string_view(piece.data(), got))) return false;
    }
}

bool sameContents(int a, int b) {
    if (lseek(a, 0, SEEK_SET) != 0 || lseek(b, 0, SEEK_SET) != 0) return false;
    std::vector<char> pieceA(kPieceSize), pieceB(kPieceSize);
    for (;;) {
        size_t gotA = 0, gotB = 0;
        if (!readFully(a, pieceA.data(), kPieceSize, gotA)) return false;
        if (!readFully(b, pieceB.data(), kPieceSize, gotB)) return false;
        if (gotA != gotB || std::memcmp(pieceA.data(), pieceB.data(), gotA) != 0) return false;
        if (gotA == 0) return true;
    }
}

// Gives the finished copy its name only if that name is still free.
bool placeWithoutReplacing(const std::string& temporary, const std::string& destination) {
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
        0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag: a hard link fails on an existing name too.
    if (link(temporary.c_str(), destination.c_str()) != 0) return false;
    unlink(temporary.c_str());
    return true;
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

void log(unsigned level, const std::string& message) {
    STVLogger::defaultLogger().logWithLevel(level, "", message, true);
}

}  // namespace

// Function statics: built on first use, even from another file's start-up code, and never
// changed afterwards.
const std::vector<std::string>& STVFileTools::ignoredFileExtensions() {
    static const std::vector<std::string> extensions = {"part", "dtapart"};
    return extensions;
}

const std::vector<std::string>& STVFileTools::ignoredFileNames() {
    static const std::vector<std::string> names = {
        R"(Stovari-Account-????????-????-????-????-????????????.db*)"};
    return names;
}

std::string STVFileTools::getMD5FromFile(const std::string& path) {
    return platform::files::md5OfFile(path).value_or("ERROR GETTING FILE MD5");
}

std::string STVFileTools::getUUID() {
    return platform::files::randomUUID();
}

const char* STVFileTools::homeDirectoryCString() {
    return std::getenv("HOME");
}

std::string STVFileTools::shortFileNameForAbsolutePath(const std::string& path) {
    return lastPathComponent(path);
}

uint64_t STVFileTools::fileSize(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

std::optional<FileDate::Date> STVFileTools::fileLastModificationDate(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return std::nullopt;
    return FileDate::of(info.st_mtim);
}

std::string STVFileTools::fileURLToString(const std::string& url) {
    return url;
}

bool STVFileTools::filePath(const std::string& path, const std::string& folder) {
    // Read as places below "/": an empty text is the root, a relative one lies in the working
    // folder.
    const auto placeOf = [](const std::string& text) {
        return text.empty() ? VolumePath() : localPlace(absolutePath(text));
    };
    const auto place = placeOf(path);
    const auto within = placeOf(folder);
    return place && within && place->isInside(*within);
}

bool STVFileTools::path(const std::string& a, const std::string& b, bool resolveSymlinks) {
    auto normalised = [resolveSymlinks](const std::string& text) {
        auto plain = plainLocalPath(absolutePath(text));
        return plain && resolveSymlinks ? platform::files::resolvedPath(*plain) : plain;
    };
    const auto first = normalised(a);
    return first && first == normalised(b);
}

bool STVFileTools::fileIsInsideTrashAtFSPath(const std::string& path) {
    return platform::files::isInsideTrash(path);
}

std::optional<std::string> STVFileTools::getContainerOfFileWithPath(
    const std::string& path, const std::vector<std::string>& possibleContainers) {
    for (const auto& container : possibleContainers) {
        if (filePath(path, container)) return container;
    }
    return std::nullopt;
}

bool STVFileTools::quickCheckIfFileShouldBeIgnoredByName(const std::string& name) {
    for (const auto& pattern : ignoredFileNames()) {
        if (matchesWildcard(pattern, name, true)) return true;
    }
    const auto& extensions = ignoredFileExtensions();
    return std::find(extensions.begin(), extensions.end(), lowerCasedExtension(name)) !=
           extensions.end();
}

bool STVFileTools::quickCheckIfExistingFileShouldBeFilteredAtURL(const std::string& url,
                                                                 bool /*isDirectory*/) {
    return platform::files::isInvisibleItem(url);
}

bool STVFileTools::quickCheckIfExistingFileShouldBeFilteredAtPath(const std::string& path,
                                                                  bool isDirectory) {
    return quickCheckIfExistingFileShouldBeFilteredAtURL(path, isDirectory);
}

bool STVFileTools::fileShouldBeIgnoredIfExistsAtPath(const std::string& path) {
    return fileShouldBeIgnoredIfExistsAtPath(path, path);
}

bool STVFileTools::fileShouldBeIgnoredIfExistsAtPath(const std::string& path,
                                                     const std::string& url) {
    bool folder = isFolder(path);
    if (itemExists(path) && quickCheckIfExistingFileShouldBeFilteredAtURL(url, folder)) {
        return true;
    }
    // A missing item is not known to be a folder, so its name is tested: the events of a file
    // that has just gone must be ignored like the file was.
    return !folder && quickCheckIfFileShouldBeIgnoredByName(lastPathComponent(path));
}

bool STVFileTools::fileShouldBeIgnored(const std::string& path, const std::string& includedFolder) {
    if (path.size() <= includedFolder.size()) return false;
    if (itemExists(path) && quickCheckIfExistingFileShouldBeFilteredAtPath(path, isFolder(path))) {
        return true;
    }
    if (quickCheckIfFileShouldBeIgnoredByName(lastPathComponent(path))) return true;
    const auto place = localPlace(path);
    if (!place) return false;
    for (VolumePath parent = place->parent();
         parent.text().size() > includedFolder.size() && !parent.isRoot();
         parent = parent.parent()) {
        if (quickCheckIfExistingFileShouldBeFilteredAtPath(parent.text(), true)) return true;
    }
    return false;
}

std::vector<std::string> STVFileTools::getContentsOfDirectory(
    const std::string& path, const std::optional<std::string>& mask, bool skipDirectories,
    bool skipFiles, bool resolveSymlinks, bool skipSymlinks, bool useResolvedPaths) {
    std::vector<std::string> contents;
    std::string folder = platform::files::resolvedPath(path);
    auto names = namesInFolder(folder);
    if (!names) return contents;
    for (const auto& name : *names) {
        std::string item = (std::filesystem::path(folder) / name).string();
        std::string working = resolveSymlinks ? resolvedLink(item) : item;
        struct stat info;
        if (lstat(working.c_str(), &info) != 0) continue;
        if (skipSymlinks && S_ISLNK(info.st_mode)) continue;
        if (skipDirectories && S_ISDIR(info.st_mode)) continue;
        if (skipFiles && S_ISREG(info.st_mode)) continue;
        if (mask && !matchesWildcard(*mask, name, false)) continue;
        contents.push_back(useResolvedPaths ? working : item);
    }
    return contents;
}

std::vector<std::string> STVFileTools::scanURLIgnoringExtras(const std::string& url,
                                                             bool saveFolders,
                                                             bool /*checkPermissions*/) {
    std::vector<std::string> found;
    if (url.empty()) return found;
    const auto folder = plainLocalPath(absolutePath(url));
    if (!folder) return found;
    auto names = namesInFolder(*folder);
    if (!names) return found;
    for (const auto& name : *names) {
        if (name[0] == '.') continue;
        std::string item = (std::filesystem::path(*folder) / name).string();
        struct stat info;
        if (lstat(item.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode) != saveFolders) continue;
        if (!fileShouldBeIgnoredIfExistsAtPath(item, item)) found.push_back(item);
    }
    return found;
}

std::vector<std::string> STVFileTools::scanURLIgnoringExtras(const std::string& url,
                                                             bool checkPermissions) {
    return scanURLIgnoringExtras(url, true, checkPermissions);
}

std::vector<std::string> STVFileTools::scanURLIgnoringExtrasAndDirs(const std::string& url,
                                                                    bool checkPermissions) {
    return scanURLIgnoringExtras(url, false, checkPermissions);
}

bool STVFileTools::makeDirectoryWithPath(const std::string& path, bool withIntermediateDirectories,
                                         mode_t mode) {
    if (path.empty()) return false;
    if (withIntermediateDirectories) {
        if (isFolder(path)) return true;
        const std::string parent = std::filesystem::path(path).parent_path().string();
        if (!parent.empty() && !isFolder(parent) && !makeDirectoryWithPath(parent, true, mode)) {
            return false;
        }
    }
    if (mkdir(path.c_str(), mode) != 0) {
        // Someone else made it meanwhile: that is fine when parents may already exist.
        return withIntermediateDirectories && errno == EEXIST && isFolder(path);
    }
    // mkdir leaves out the umask's bits; the caller asked for exactly this mode.
    return chmod(path.c_str(), mode) == 0;
}

bool STVFileTools::makeDirectoryWithPath(const std::string& path, mode_t mode) {
    return makeDirectoryWithPath(path, false, mode);
}

bool STVFileTools::changeModeOfFileAtPath(const std::string& path, mode_t mode) {
    return chmod(path.c_str(), mode) == 0;
}

void STVFileTools::hideFileAtPath(const std::string& /*path*/) {
    // No Linux file system keeps a "hidden" flag (only a leading "." hides), and renaming is no
    // option for a file others refer to by name.
}

bool STVFileTools::backupFileWithPath(const std::string& source, const std::string& destination) {
    Descriptor from(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info;
    if (from.get() < 0 || fstat(from.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (destination.empty() || itemExists(destination)) return false;

    // The copy is made beside the destination under a private name and gets the destination's
    // name only once it is complete and verified.
    const std::filesystem::path target(destination);
    std::string temporary =
        ((target.has_parent_path() ? target.parent_path() : std::filesystem::path(".")) /
         ("." + target.filename().string() + ".XXXXXX"))
            .string();
    Descriptor to(mkostemp(temporary.data(), O_CLOEXEC));
    if (to.get() < 0) return false;
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    bool copied = copyContents(from.get(), to.get()) &&
                  fchmod(to.get(), info.st_mode & 07777) == 0 && futimens(to.get(), times) == 0 &&
                  fsync(to.get()) == 0 && sameContents(from.get(), to.get());
    if (copied && placeWithoutReplacing(temporary, destination)) return true;
    unlink(temporary.c_str());
    return false;
}

bool STVFileTools::backupFileWithPath(const std::string& source, const std::string& destination,
                                      unsigned attempts) {
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
        if (backupFileWithPath(source, destination)) return true;
    }
    log(STVLogLevelWarn, "Can not back up file `" + source + "' to `" + destination + "'");
    // A missing destination is no ill-formed file; only a removal that leaves one behind is.
    if (std::remove(destination.c_str()) != 0 && errno != ENOENT) {
        log(STVLogLevelError, "Can not remove illformed backed up file: `" + destination + "'");
    }
    return false;
}

bool STVFileTools::copyRegularFileWithoutFollowingLinks(const std::string& source,
                                                        const std::string& destination,
                                                        mode_t mode) {
    // Non-blocking, so that a pipe planted at the name cannot hold the caller; the type is
    // checked on the opened descriptor.
    Descriptor from(
        open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat info;
    if (from.get() < 0 || fstat(from.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    Descriptor to(
        open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (to.get() < 0) return false;
    if (fchmod(to.get(), mode) == 0 && copyContents(from.get(), to.get())) return true;
    unlink(destination.c_str());
    return false;
}
