// A file system served by a program that holds up whoever touches it. It stands for a user's
// own FUSE program. Run it as "stalling-fuse [--others|--everything|--reads <folder>] -f -o
// allow_other <mount point>" and end it with SIGKILL.
//
// By default its root holds one empty file, "f"; opening the root as a folder, and the flush
// that every close of a file sends, are never answered. With "--others" it answers the user it
// runs as, and nobody else at all; with "--everything" it answers nobody. Then every name holds
// something of that user's: a name with a dot in it (or "f") is a file of kFileSize zero bytes,
// any other name a folder.
//
// With "--reads <folder>" it serves that folder as it is, every call passed on, but never
// answers a read of a file whose name holds "stalls" (as a share whose server went away): it
// makes the file "<folder>.stalled" then, and answers such reads once it gets SIGUSR1. Once it
// gets SIGUSR2 it also stops answering `getattr` and `open` of a file whose name holds "quiet"
// (a volume gone quiet under an upload), until SIGUSR1; the kernel caches no names or facts
// then, so every look-up reaches it. With "--zip-reads <folder>" the same, for the reads of
// files whose name ends in ".zip".
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

enum class Stalls { kFolderOpenAndFlush, kOthers, kEverything, kReads };
Stalls stalls = Stalls::kFolderOpenAndFlush;
constexpr off_t kFileSize = 1024;

int neverAnswer() {
    for (;;) pause();
}

// Whether the call at hand is never answered, whatever it is.
bool stallsCall() {
    return stalls == Stalls::kEverything ||
           (stalls == Stalls::kOthers && fuse_get_context()->uid != getuid());
}

int getAttributes(const char* path, struct stat* facts, fuse_file_info*) {
    if (stallsCall()) return neverAnswer();
    std::memset(facts, 0, sizeof *facts);
    facts->st_uid = getuid();
    facts->st_gid = getgid();
    const char* name = std::strrchr(path, '/') + 1;
    bool file = std::strcmp(path, "/f") == 0 ||
                (stalls != Stalls::kFolderOpenAndFlush && std::strchr(name, '.') != nullptr);
    bool folder = std::strcmp(path, "/") == 0 || (stalls != Stalls::kFolderOpenAndFlush && !file);
    if (folder) {
        facts->st_mode = S_IFDIR | 0755;
        facts->st_nlink = 2;
        return 0;
    }
    if (file) {
        facts->st_mode = S_IFREG | 0666;
        facts->st_nlink = 1;
        facts->st_size = stalls == Stalls::kFolderOpenAndFlush ? 0 : kFileSize;
        return 0;
    }
    return -ENOENT;
}

int openFile(const char*, fuse_file_info*) {
    return stallsCall() ? neverAnswer() : 0;
}

int readFile(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (stallsCall()) return neverAnswer();
    if (stalls == Stalls::kFolderOpenAndFlush || offset >= kFileSize) return 0;
    size_t length = std::min(size, static_cast<size_t>(kFileSize - offset));
    std::memset(buffer, 0, length);
    return static_cast<int>(length);
}

int openFolder(const char*, fuse_file_info*) {
    return stalls == Stalls::kOthers && !stallsCall() ? 0 : neverAnswer();
}

int flush(const char*, fuse_file_info*) {
    return stalls == Stalls::kOthers && !stallsCall() ? 0 : neverAnswer();
}

// The "--reads" mode: the folder served, whether stalled reads are answered now, and whether
// the quiet files' look-ups and opens are held.
std::string served;
std::atomic<bool> answering{false};
std::atomic<bool> quiet{false};

std::string under(const char* path) {
    return served + path;
}

// Whether the reads of the file never come back.
bool zipReadsStall = false;
bool readsStall(const char* path) {
    const char* name = std::strrchr(path, '/') + 1;
    const size_t length = std::strlen(name);
    return zipReadsStall ? length >= 4 && std::strcmp(name + length - 4, ".zip") == 0
                         : std::strstr(name, "stalls") != nullptr;
}

int result(int outcome) {
    return outcome < 0 ? -errno : outcome;
}

// Holds the call while the file named by `path` is to be quiet.
void holdIfQuiet(const char* path) {
    const char* name = std::strrchr(path, '/') + 1;
    if (!quiet || !std::strstr(name, "quiet")) return;
    const int mark = open((served + ".stalled").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (mark >= 0) close(mark);
    while (quiet) usleep(100000);
}

namespace passed {

int getAttributes(const char* path, struct stat* facts, fuse_file_info* file) {
    holdIfQuiet(path);
    return result(file ? fstat(static_cast<int>(file->fh), facts)
                       : lstat(under(path).c_str(), facts));
}

int readLink(const char* path, char* buffer, size_t size) {
    const ssize_t length = readlink(under(path).c_str(), buffer, size - 1);
    if (length < 0) return -errno;
    buffer[length] = '\0';
    return 0;
}

int readFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    DIR* folder = opendir(under(path).c_str());
    if (!folder) return -errno;
    while (const dirent* entry = readdir(folder)) {
        struct stat facts {};
        facts.st_ino = entry->d_ino;
        facts.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &facts, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    closedir(folder);
    return 0;
}

int makeFolder(const char* path, mode_t mode) {
    return result(mkdir(under(path).c_str(), mode));
}
int removeFile(const char* path) {
    return result(unlink(under(path).c_str()));
}
int removeFolder(const char* path) {
    return result(rmdir(under(path).c_str()));
}
int makeLink(const char* target, const char* path) {
    return result(symlink(target, under(path).c_str()));
}
int makeHardLink(const char* from, const char* to) {
    return result(link(under(from).c_str(), under(to).c_str()));
}
int rename(const char* from, const char* to, unsigned int flags) {
    return result(static_cast<int>(
        syscall(SYS_renameat2, AT_FDCWD, under(from).c_str(), AT_FDCWD, under(to).c_str(), flags)));
}
int changeMode(const char* path, mode_t mode, fuse_file_info* file) {
    return result(file ? fchmod(static_cast<int>(file->fh), mode)
                       : chmod(under(path).c_str(), mode));
}
int changeOwner(const char* path, uid_t owner, gid_t group, fuse_file_info* file) {
    return result(file ? fchown(static_cast<int>(file->fh), owner, group)
                       : lchown(under(path).c_str(), owner, group));
}
int truncate(const char* path, off_t size, fuse_file_info* file) {
    return result(file ? ftruncate(static_cast<int>(file->fh), size)
                       : ::truncate(under(path).c_str(), size));
}
int setTimes(const char* path, const struct timespec times[2], fuse_file_info* file) {
    return result(file ? futimens(static_cast<int>(file->fh), times)
                       : utimensat(AT_FDCWD, under(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// The reads of a stalling file go to the program each time, never to the kernel's cache.
void opened(const char* path, fuse_file_info* file, int fd) {
    file->fh = static_cast<uint64_t>(fd);
    file->direct_io = readsStall(path);
}

int create(const char* path, mode_t mode, fuse_file_info* file) {
    const int fd = open(under(path).c_str(), file->flags, mode);
    if (fd < 0) return -errno;
    opened(path, file, fd);
    return 0;
}
int openFile(const char* path, fuse_file_info* file) {
    holdIfQuiet(path);
    const int fd = open(under(path).c_str(), file->flags);
    if (fd < 0) return -errno;
    opened(path, file, fd);
    return 0;
}
int readFile(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    if (readsStall(path)) {
        const int mark = open((served + ".stalled").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (mark >= 0) close(mark);
        while (!answering) usleep(100000);
    }
    return result(static_cast<int>(pread(static_cast<int>(file->fh), buffer, size, offset)));
}
int writeFile(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    return result(static_cast<int>(pwrite(static_cast<int>(file->fh), buffer, size, offset)));
}
int fileSystemFacts(const char* path, struct statvfs* facts) {
    return result(statvfs(under(path).c_str(), facts));
}
int release(const char*, fuse_file_info* file) {
    close(static_cast<int>(file->fh));
    return 0;
}
int synchronize(const char*, int dataOnly, fuse_file_info* file) {
    const int fd = static_cast<int>(file->fh);
    return result(dataOnly ? fdatasync(fd) : fsync(fd));
}

void* init(fuse_conn_info*, fuse_config* config) {
    // The files' own inode numbers; a file removed while open stays readable through it. The
    // kernel keeps no names or facts, so a quiet file is never answered from its cache.
    config->use_ino = 1;
    config->hard_remove = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

fuse_operations operations() {
    fuse_operations operations{};
    operations.init = init;
    operations.getattr = getAttributes;
    operations.readlink = readLink;
    operations.readdir = readFolder;
    operations.mkdir = makeFolder;
    operations.unlink = removeFile;
    operations.rmdir = removeFolder;
    operations.symlink = makeLink;
    operations.link = makeHardLink;
    operations.rename = rename;
    operations.chmod = changeMode;
    operations.chown = changeOwner;
    operations.truncate = truncate;
    operations.utimens = setTimes;
    operations.create = create;
    operations.open = openFile;
    operations.read = readFile;
    operations.write = writeFile;
    operations.statfs = fileSystemFacts;
    operations.release = release;
    operations.fsync = synchronize;
    return operations;
}

}  // namespace passed

}  // namespace

int main(int argc, char** argv) {
    zipReadsStall = argc > 2 && std::strcmp(argv[1], "--zip-reads") == 0;
    if (argc > 2 && (std::strcmp(argv[1], "--reads") == 0 || zipReadsStall)) {
        stalls = Stalls::kReads;
        served = argv[2];
        signal(SIGUSR1, [](int) {
            answering = true;
            quiet = false;
        });
        signal(SIGUSR2, [](int) { quiet = true; });
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
        const fuse_operations operations = passed::operations();
        return fuse_main(argc, argv, &operations, nullptr);
    }
    if (argc > 1 && std::strcmp(argv[1], "--others") == 0) stalls = Stalls::kOthers;
    if (argc > 1 && std::strcmp(argv[1], "--everything") == 0) stalls = Stalls::kEverything;
    if (stalls != Stalls::kFolderOpenAndFlush) {
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    fuse_operations operations{};
    operations.getattr = getAttributes;
    operations.open = openFile;
    operations.read = readFile;
    operations.opendir = openFolder;
    operations.flush = flush;
    return fuse_main(argc, argv, &operations, nullptr);
}
