#include "drive/PrivateTemporaryFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int openPrivateTemporaryFile() {
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary && *temporary ? temporary : "/tmp") + "/stovari-XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
    return fd;
}
