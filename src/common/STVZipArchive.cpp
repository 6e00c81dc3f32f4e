/*
 * Builds a zip in two stages: additions are copied into a staging tree on disk, and archiveTo()
 * later walks that tree and writes the zip from it. Each addition passes through stagedPathFor(),
 * which checks the name and makes the folders above it, and files then go through
 * generateNextFreeFilename(), so that no staged file is overwritten. The finished zip is first
 * written inside the staging root and then handed to the destination. The tree stays until the
 * destructor removes it, so more can be added and archived again under another destination.
 */
#include "common/STVZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/STVFileTools.h"

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Accepts one path component only. A NUL is refused because the system calls would cut the name
// off there.
bool isValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Looks at the name itself, so a dangling symbolic link also counts as taken.
bool exists(const std::string& path) {
    struct stat item;
    return lstat(path.c_str(), &item) == 0;
}

// A relative TMPDIR is passed over, since its meaning would change with the working directory.
std::string temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && folder[0] == '/' ? folder : "/tmp";
}

// Makes the file or leaves nothing: O_EXCL refuses a name that is taken, and a half-written file
// is removed so that it cannot end up in the zip.
bool writeNewFile(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) return false;
    size_t done = 0;
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the 6
    // from offset 4.
    while (done < bytes.size()) {
        ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<size_t>(written);
    }
    // close() stands first so that it runs even after a failed write; it can also report a late
    // write error.
    bool complete = close(fd) == 0 && done == bytes.size();
    if (!complete) unlink(path.c_str());
    return complete;
}

// The folder's entries below it, relative to `top`, folders before what they hold, in name
// order so that archives of the same files list alike. Symbolic links are not followed.
void collect(const fs::path& folder, const fs::path& top,
             std::vector<std::pair<fs::path, bool>>& entries) {
    std::error_code error;
    std::vector<fs::directory_entry> items;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Gathered before sorting, as a directory iterator promises no order.
        items.push_back(*it);
    }
    std::sort(items.begin(), items.end());
    for (const auto& item : items) {
        // Judges the link and not its target; links, sockets and devices match neither branch and
        // are left out.
        auto status = item.symlink_status(error);
        if (fs::is_directory(status)) {
            // With top "/tmp/s", the item "/tmp/s/logs/old" is listed as "logs/old", the name it
            // gets in the zip. It is entered before the recursion, which puts a folder ahead of
            // its content.
            entries.emplace_back(item.path().lexically_relative(top), true);
            collect(item.path(), top, entries);
        } else if (fs::is_regular_file(status)) {
            entries.emplace_back(item.path().lexically_relative(top), false);
        }
    }
}

// The text belongs to the archive, so it is copied here, before the caller discards the archive.
std::string zipError(zip_t* archive) {
    return zip_strerror(archive);
}

// Writes the tree below zipRoot's top folder into a new zip at `path`.
bool writeZip(const std::string& zipRoot, const std::string& topName, const std::string& path,
              std::string& error) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (archive == nullptr) {
        // Without an archive there is nothing to ask for the error, so the bare code is turned
        // into text through a temporary error object. The text is copied before that object is
        // released.
        zip_error_t details;
        zip_error_init_with_code(&details, code);
        error = zip_error_strerror(&details);
        zip_error_fini(&details);
        return false;
    }
    std::vector<std::pair<fs::path, bool>> entries;
    // collect() lists only what lies below a folder, so the top folder is entered by hand; an
    // archive without additions still holds this one entry.
    entries.emplace_back(topName, true);
    collect(fs::path(zipRoot) / topName, zipRoot, entries);
    for (const auto& [name, isFolder] : entries) {
        bool added;
        if (isFolder) {
            added = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_GUESS) >= 0;
        } else {
            // Offset 0 and length -1 take the file to its end. libzip reads it only in
            // zip_close(), so the staged files must stay in place until then.
            zip_source_t* source =
                zip_source_file(archive, (fs::path(zipRoot) / name).c_str(), 0, -1);
            added = source != nullptr &&
                    zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_GUESS) >= 0;
            // A successful zip_file_add() takes over the source; after a failed one it is still
            // ours to free.
            if (source != nullptr && !added) zip_source_free(source);
        }
        if (!added) {
            error = zipError(archive);
            zip_discard(archive);
            return false;
        }
    }
    // The zip is really written here, so a full disk or an unreadable file shows up now. A failed
    // close leaves the archive open, hence the discard.
    if (zip_close(archive) != 0) {
        error = zipError(archive);
        zip_discard(archive);
        return false;
    }
    return true;
}

// Answers whether only folders lie below the path. Without removeEmpty it stops at the first thing
// that settles the answer; with it the walk goes on, so that empty siblings are removed too. For a
// folder with an empty "a" and a "b" that holds a file, cleaning removes "a", keeps "b" and
// answers false. The folder passed in is itself never removed by its own call.
bool cleanFolder(const std::string& path, bool removeEmpty) {
    std::error_code error;
    // A missing path counts as empty, a file or a link in its place does not.
    if (!fs::is_directory(fs::symlink_status(path, error)))
        return !fs::exists(fs::symlink_status(path, error));
    bool empty = true;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        if (!fs::is_directory(it->symlink_status(error))) {
            empty = false;
            if (!removeEmpty) return false;
            continue;
        }
        if (cleanFolder(it->path(), removeEmpty)) {
            // The recursion has already removed the empty folders inside, so a plain remove is
            // enough.
            if (removeEmpty) fs::remove(it->path(), error);
        } else {
            empty = false;
            if (!removeEmpty) return false;
        }
    }
    return empty;
}

}  // namespace

std::unique_ptr<STVZipArchive> STVZipArchive::archiveWithName(const std::string& name) {
    if (!isValidName(name)) return nullptr;
    // mkdtemp() replaces the X's in this very string and makes the folder with mode 0700.
    std::string folder = temporaryFolder() + "/stovari-" + STVFileTools::getUUID() + ".XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return nullptr;
    return std::unique_ptr<STVZipArchive>(new STVZipArchive(name, folder));
}

// The last member is built from the two before it, so their declaration order matters. The top
// folder is not made yet; stagedPathFor() does that on the first addition.
STVZipArchive::STVZipArchive(std::string name, std::string zipRoot)
    : archiveName_(std::move(name)),
      zipRoot_(std::move(zipRoot)),
      cachedFilesRootFolder_(zipRoot_ + "/" + archiveName_) {}

STVZipArchive::~STVZipArchive() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(zipRoot_, ignored);
}

// Splits the name and checks every part before making any folder, so a refused name leaves no
// trace. "logs//a.txt" gives the parts "logs" and "a.txt"; the loop makes the top folder and
// "logs" and returns the path of "a.txt", which is not made itself.
std::optional<std::string> STVZipArchive::stagedPathFor(const std::string& name) {
    std::string path = cachedFilesRootFolder_;
    std::vector<std::string> parts;
    for (size_t start = 0; start <= name.size();) {
        // Without a further slash the end is the name's size, and the next start, one past it,
        // ends the loop.
        size_t end = std::min(name.find('/', start), name.size());
        std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        if (!isValidName(part)) return std::nullopt;
        parts.push_back(part);
    }
    if (parts.empty()) return std::nullopt;
    // The top folder and every folder above the file; only folders of our own making are
    // walked, in a folder nobody else can enter.
    for (size_t i = 0; i < parts.size(); ++i) {
        // A folder left by an earlier addition is fine, but a staged file of that name is not:
        // once "a" is a file, "a/b" is refused.
        if (mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) return std::nullopt;
        struct stat item;
        if (lstat(path.c_str(), &item) != 0 || !S_ISDIR(item.st_mode)) return std::nullopt;
        path += "/" + parts[i];
    }
    return path;
}

bool STVZipArchive::makeFolderWithName(const std::string& name) {
    auto path = stagedPathFor(name);
    if (!path) return false;
    if (mkdir(path->c_str(), kFolderMode) == 0) return true;
    struct stat item;
    // errno is tested first, before lstat() can change it.
    return errno == EEXIST && lstat(path->c_str(), &item) == 0 && S_ISDIR(item.st_mode);
}

bool STVZipArchive::addFileWithName(const std::string& name, const std::string& source) {
    return addFileWithName(name, source, [](const std::string& from, const std::string& to) {
        return STVFileTools::copyRegularFileWithoutFollowingLinks(from, to, kFileMode);
    });
}

bool STVZipArchive::addFileWithName(const std::string& name, const std::string& source,
                                    Copier copier) {
    struct stat file;
    if (lstat(source.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
    auto staged = stagedPathFor(name);
    if (!staged) return false;
    // Device and inode identify the file itself, so two hard links to it count as the same source.
    std::pair<dev_t, ino_t> identity{file.st_dev, file.st_ino};
    auto known = sources_.find(*staged);
    if (known != sources_.end() && known->second == identity) return true;
    auto target = generateNextFreeFilename(*staged);
    if (!target || !copier(source, *target)) return false;
    // Recorded only after the copy succeeded, so a failed one is not taken for staged later.
    sources_[*target] = identity;
    return true;
}

// Bytes have no source to compare, so adding "n.txt" twice stages "n.txt" and "n.txt-duplicate-0",
// even when the content is equal.
bool STVZipArchive::addDataWithName(const std::string& name, const std::string& bytes) {
    auto staged = stagedPathFor(name);
    if (!staged) return false;
    auto target = generateNextFreeFilename(*staged);
    return target && writeNewFile(*target, bytes);
}

std::optional<std::string> STVZipArchive::generateNextFreeFilename(const std::string& path) {
    if (!exists(path)) return path;
    for (unsigned long long number = 0; number < kMaxDuplicates; ++number) {
        std::string candidate = path + "-duplicate-" + std::to_string(number);
        if (!exists(candidate)) return candidate;
    }
    return std::nullopt;
}

bool STVZipArchive::archiveTo(const std::string& destination, std::string* error) {
    auto fail = [error](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    if (exists(destination)) return fail("`" + destination + "' already exists.");
    // Beside the top folder and not in it, so the walk does not find the zip being written.
    std::string temporary = zipRoot_ + "/" + STVFileTools::getUUID() + ".zip";
    std::string reason;
    if (!writeZip(zipRoot_, archiveName_, temporary, reason)) {
        return fail("The archive could not be written: " + reason);
    }
    // The zip holds the user's logs and databases: the user's alone.
    bool placed = chmod(temporary.c_str(), kFileMode) == 0 &&
                  STVFileTools::backupFileWithPath(temporary, destination);
    // Removed on success and failure alike, so repeated calls leave no zips behind in the staging
    // root.
    unlink(temporary.c_str());
    if (!placed) {
        // Looks again, since the destination may have appeared while the zip was being written.
        return fail(exists(destination)
                        ? "`" + destination + "' already exists."
                        : "The archive could not be saved as `" + destination + "'.");
    }
    return true;
}

bool STVZipArchive::folderIsEmpty(const std::string& path) {
    return cleanFolder(path, false);
}

bool STVZipArchive::cleanFolderAndReturnIfItIsEmpty(const std::string& path) {
    return cleanFolder(path, true);
}
