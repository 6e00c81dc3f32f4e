// A file system served by a program that holds up whoever touches it. It stands for a user's
// own FUSE program. Run it as "stalling-fuse [--others|--everything] -f -o allow_other <mount
// point>" and end it with SIGKILL.
//
// By default its root holds one empty file, "f"; opening the root as a folder, and the flush
// that every close of a file sends, are never answered. With "--others" it answers the user it
// runs as, and nobody else at all; with "--everything" it answers nobody. Then every name holds
// something of that user's: a name with a dot in it (or "f") is a file of kFileSize zero bytes,
// any other name a folder.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

enum class Stalls { kFolderOpenAndFlush, kOthers, kEverything };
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

}  // namespace

int main(int argc, char** argv) {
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
