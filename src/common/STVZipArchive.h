#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// A zip archive put together from files of several places. Additions are copied into a
// private staging folder (mode 0700, files 0600) below the temporary folder: only regular
// files are taken, opened without following a symbolic link at their name, so that nothing
// planted by another user pulls other files in. The staged tree sits below a top folder named
// after the archive, which is also the top folder inside the zip. The staging folder, with
// everything in it, goes when the archive object goes, whatever happened. The zip itself is
// written with libzip. One thread at a time.
class STVZipArchive {
  public:
    // After this many "-duplicate-N" names tried, a clashing file is left out.
    static constexpr unsigned long long kMaxDuplicates = 0x100000;

    // Nothing when the name is not a single file name or the staging folder cannot be made.
    static std::unique_ptr<STVZipArchive> archiveWithName(const std::string& name);
    ~STVZipArchive();
    STVZipArchive(const STVZipArchive&) = delete;
    STVZipArchive& operator=(const STVZipArchive&) = delete;

    const std::string& archiveName() const { return archiveName_; }
    const std::string& zipRoot() const { return zipRoot_; }
    const std::string& cachedFilesRootFolder() const { return cachedFilesRootFolder_; }

    // Names inside the archive are relative to the top folder; repeated separators count as
    // one, and a name with a "." or ".." component is refused.
    bool makeFolderWithName(const std::string& name);
    // Stages a copy of the regular file at source under the name. Adding the same file under
    // the same name again changes nothing; another file whose name is taken goes under the
    // next free name. False when the file was left out.
    bool addFileWithName(const std::string& name, const std::string& source);
    // The same with a copier of its own, which makes a new file of mode 0600 at the staged
    // path from the source, or nothing.
    using Copier = bool (*)(const std::string& source, const std::string& staged);
    bool addFileWithName(const std::string& name, const std::string& source, Copier copier);
    // Stages the bytes as a file of that name, under the next free name when it is taken.
    bool addDataWithName(const std::string& name, const std::string& bytes);

    // The path itself when nothing is there, else the first free of the path followed by
    // "-duplicate-0", "-duplicate-1", ...; nothing after kMaxDuplicates tries.
    static std::optional<std::string> generateNextFreeFilename(const std::string& path);

    // Writes the zip and moves it to the destination, which must not exist yet: an existing
    // file is never replaced. False, with the reason in *error when given, on any failure.
    bool archiveTo(const std::string& destination, std::string* error = nullptr);

    // False when the folder holds, anywhere below it, anything that is not a folder (a file,
    // a symbolic link); a missing folder counts as empty.
    static bool folderIsEmpty(const std::string& path);
    // The same test, removing every subfolder found empty on the way.
    static bool cleanFolderAndReturnIfItIsEmpty(const std::string& path);
    bool isEmpty() const { return folderIsEmpty(cachedFilesRootFolder_); }
    bool clean() { return cleanFolderAndReturnIfItIsEmpty(cachedFilesRootFolder_); }

  private:
    STVZipArchive(std::string name, std::string zipRoot);
    // The staged path of a name, its folders made; nothing for a refused name.
    std::optional<std::string> stagedPathFor(const std::string& name);

    std::string archiveName_;
    std::string zipRoot_;
    std::string cachedFilesRootFolder_;
    // The source file (device, inode) that each staged copy came from.
    std::map<std::string, std::pair<dev_t, ino_t>> sources_;
};
