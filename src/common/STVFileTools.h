#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/FileDate.h"

// File checksums and identifiers, path tests, the rules for items that are never backed up,
// one-level folder listings and a few file operations. Stateless apart from two fixed lists, so
// every operation may be called from any thread. Failures show in the result, never as
// exceptions. A "URL" here is a file URL, which on this platform is simply its path.
class STVFileTools {
  public:
    STVFileTools() = delete;

    static const std::vector<std::string>& ignoredFileExtensions();  // "part", "dtapart"
    static const std::vector<std::string>& ignoredFileNames();       // the database file pattern

    // Identifiers and checksums.
    // 32 lower-case hexadecimal digits, or "ERROR GETTING FILE MD5" when the file cannot be read
    // to its end.
    static std::string getMD5FromFile(const std::string& path);
    static std::string getUUID();

    // Path and file facts.
    static const char* homeDirectoryCString();  // HOME, or nullptr when unset
    static std::string shortFileNameForAbsolutePath(const std::string& path);
    static uint64_t fileSize(const std::string& path);  // the item's own size; 0 when unreadable
    static std::optional<FileDate::Date> fileLastModificationDate(const std::string& path);
    static std::string fileURLToString(const std::string& url);
    // True when path is folder itself or lies anywhere below it, compared as standardised texts.
    static bool filePath(const std::string& path, const std::string& folder);
    // True when both name the same absolute, normalised path (after resolving the symbolic
    // links in both when asked).
    static bool path(const std::string& a, const std::string& b, bool resolveSymlinks = false);
    static bool fileIsInsideTrashAtFSPath(const std::string& path);
    static std::optional<std::string> getContainerOfFileWithPath(
        const std::string& path, const std::vector<std::string>& possibleContainers);

    // Ignore rules.
    static bool quickCheckIfFileShouldBeIgnoredByName(const std::string& name);
    static bool quickCheckIfExistingFileShouldBeFilteredAtURL(const std::string& url,
                                                              bool isDirectory);
    static bool quickCheckIfExistingFileShouldBeFilteredAtPath(const std::string& path,
                                                               bool isDirectory);
    static bool fileShouldBeIgnoredIfExistsAtPath(const std::string& path);
    static bool fileShouldBeIgnoredIfExistsAtPath(const std::string& path, const std::string& url);
    static bool fileShouldBeIgnored(const std::string& path, const std::string& includedFolder);

    // The items directly in a folder (the folder's own links resolved first), in directory order.
    // A mask matches whole names, case-sensitively, "?" one character and "*" any run.
    static std::vector<std::string> getContentsOfDirectory(
        const std::string& path, const std::optional<std::string>& mask = std::nullopt,
        bool skipDirectories = false, bool skipFiles = false, bool resolveSymlinks = true,
        bool skipSymlinks = true, bool useResolvedPaths = false);

    // The visible, not ignored subfolders (saveFolders) or other items directly in a folder, as
    // standardised absolute paths in directory order. checkPermissions has no effect.
    static std::vector<std::string> scanURLIgnoringExtras(const std::string& url, bool saveFolders,
                                                          bool checkPermissions);
    static std::vector<std::string> scanURLIgnoringExtras(const std::string& url,
                                                          bool checkPermissions = true);
    static std::vector<std::string> scanURLIgnoringExtrasAndDirs(const std::string& url,
                                                                 bool checkPermissions = true);

    // File operations.
    // Creates the folder (and, when asked, its missing parents) with exactly the given mode.
    static bool makeDirectoryWithPath(const std::string& path, bool withIntermediateDirectories,
                                      mode_t mode);
    static bool makeDirectoryWithPath(const std::string& path, mode_t mode);
    static bool changeModeOfFileAtPath(const std::string& path, mode_t mode);
    static void hideFileAtPath(const std::string& path);
    // Copies a regular file to a destination that must not exist yet and answers whether the
    // destination now holds the source's bytes. A partial or differing copy never appears at
    // the destination, and an existing destination is never overwritten.
    static bool backupFileWithPath(const std::string& source, const std::string& destination);
    // Up to attempts tries; after failing them all, logs and removes the destination.
    static bool backupFileWithPath(const std::string& source, const std::string& destination,
                                   unsigned attempts);
    // Copies the regular file at source (never through a symbolic link at its name) to a new
    // file of the given mode at destination, which must not exist yet (a link there is not
    // followed either). Nothing is left at the destination when the copy fails.
    static bool copyRegularFileWithoutFollowingLinks(const std::string& source,
                                                     const std::string& destination, mode_t mode);
};
