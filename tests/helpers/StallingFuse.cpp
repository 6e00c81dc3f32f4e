// A file system served by a program that holds up whoever touches it: its root holds one
// empty file, "f"; opening the root as a folder, and the flush that every close of a file
// sends, are never answered. It stands for a user's own FUSE program. Run it as
// "stalling-fuse -f -o allow_other <mount point>" and end it with SIGKILL.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int neverAnswer() {
    for (;;) pause();
}

int getAttributes(const char* path, struct stat* facts, fuse_file_info*) {
    std::memset(facts, 0, sizeof *facts);
    if (std::strcmp(path, "/") == 0) {
        facts->st_mode = S_IFDIR | 0755;
        facts->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/f") == 0) {
        facts->st_mode = S_IFREG | 0666;
        facts->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

int openFile(const char*, fuse_file_info*) {
    return 0;
}

int readFile(const char*, char*, size_t, off_t, fuse_file_info*) {
    return 0;
}

int openFolder(const char*, fuse_file_info*) {
    return neverAnswer();
}

int flush(const char*, fuse_file_info*) {
    return neverAnswer();
}

}  // namespace

int main(int argc, char** argv) {
    fuse_operations operations{};
    operations.getattr = getAttributes;
    operations.open = openFile;
    operations.read = readFile;
    operations.opendir = openFolder;
    operations.flush = flush;
    return fuse_main(argc, argv, &operations, nullptr);
}
