/*
 * Builds an rsync delta from a local file and a signature held in memory, through librsync's calls
 * that work on whole streams. The signature bytes are first written to a temporary file, since
 * librsync loads them from a FILE; then the signature, the local file and a new delta file are
 * handed over together. The overload taking a path only opens the file and passes its descriptor
 * on to the other, which does the work and the clean-up.
 */
#include "agent/backup/STVRsyncWrapper.h"

#include <fcntl.h>
#include <librsync.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/VolumePath.h"
#include "platform/FileFacts.h"

namespace {

constexpr const char* kTmpSignatureFileFormat = "stv.sig.%@";
constexpr const char* kTmpDeltaFileFormat = "stv.dlt.%@";

// unique_ptr skips its deleter for null, so a failed open can be returned as a null File. The
// result of this fclose is lost, so writers that need it release the stream and close it
// themselves.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A new file that nobody else can have planted or can read.
File createExclusively(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, "wb");
    // Until fdopen succeeds no stream owns the descriptor, so it has to be closed by hand.
    if (!file) ::close(fd);
    return File(file);
}

File openForReading(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, "rb");
    if (!file) ::close(fd);
    return File(file);
}

// A stream of its own over the regular file open at `fd`, from its start, that calls
// `afterEachRead` (if any) after every read.
File readingFromStart(int fd, const std::function<void()>& afterEachRead) {
    struct Reading {
        int fd;
        std::function<void()> afterEachRead;
    };
    struct stat facts {};
    if (fd < 0 || ::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) return nullptr;
    // The stream gets a duplicate, so closing it leaves the caller's descriptor open. Both share
    // one file offset, however: the seek below and every read move the caller's position too.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    if (::lseek(own, 0, SEEK_SET) != 0) {
        ::close(own);
        return nullptr;
    }
    cookie_io_functions_t functions{};
    functions.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
        auto* reading = static_cast<Reading*>(cookie);
        ssize_t length;
        do {
            length = ::read(reading->fd, buffer, size);
        } while (length < 0 && errno == EINTR);
        // A read of 0 bytes, the end of the file, is reported as well; a failed one is not.
        if (length >= 0 && reading->afterEachRead) reading->afterEachRead();
        return length;
    };
    functions.close = [](void* cookie) {
        auto* reading = static_cast<Reading*>(cookie);
        const int closed = ::close(reading->fd);
        delete reading;
        return closed;
    };
    auto* reading = new Reading{own, afterEachRead};
    FILE* file = ::fopencookie(reading, "rb", functions);
    // Without a stream nobody else would call the close function, so it is called here to close
    // the duplicate and free the cookie.
    if (!file) functions.close(reading);
    return File(file);
}

bool writeSignature(const std::string& path, const std::vector<std::uint8_t>& data) {
    File file = createExclusively(path);
    if (!file) return false;
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), file.get()) != data.size())
        return false;
    // fwrite may leave bytes in the buffer, so a full disk can show up only at this close.
    // release() keeps the deleter from closing the stream a second time.
    return std::fclose(file.release()) == 0;
}

bool writeDelta(FILE* signatureFile, FILE* localFile, FILE* deltaFile) {
    rs_signature_t* signature = nullptr;
    // The hash table must be built after loading and before the delta; the first step that fails
    // skips the rest.
    bool done = rs_loadsig_file(signatureFile, &signature, nullptr) == RS_DONE &&
                rs_build_hash_table(signature) == RS_DONE &&
                rs_delta_file(signature, localFile, deltaFile, nullptr) == RS_DONE;
    if (signature) rs_free_sumset(signature);
    return done;
}

}  // namespace

std::string STVRsyncWrapper::temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return plainLocalPath(folder ? folder : "").value_or("/tmp");
}

std::optional<std::string> STVRsyncWrapper::createTemporaryFileWithFormat(
    const std::string& format) {
    const std::string uuid = platform::files::randomUUID();
    if (uuid.empty()) return std::nullopt;
    std::string name = format;
    // For "stv.sig.%@" the marker is found at 8 and its two characters give way to the UUID. Only
    // the first marker is replaced, and a format without one is used unchanged.
    if (auto at = name.find("%@"); at != std::string::npos) name.replace(at, 2, uuid);
    return (std::filesystem::path(temporaryFolder()) / name).string();
}

std::optional<std::string> STVRsyncWrapper::getPathForDeltaForLocalFile(
    const std::string& localPath, const std::vector<std::uint8_t>& remoteSignatureData) {
    File localFile = openForReading(localPath);
    if (!localFile) return std::nullopt;
    return getPathForDeltaForLocalFile(::fileno(localFile.get()), remoteSignatureData);
}

std::optional<std::string> STVRsyncWrapper::getPathForDeltaForLocalFile(
    int localFileDescriptor, const std::vector<std::uint8_t>& remoteSignatureData,
    const std::function<void()>& afterEachRead) {
    auto signaturePath = createTemporaryFileWithFormat(kTmpSignatureFileFormat);
    auto deltaPath = createTemporaryFileWithFormat(kTmpDeltaFileFormat);
    if (!signaturePath || !deltaPath) return std::nullopt;
    if (!writeSignature(*signaturePath, remoteSignatureData)) {
        ::unlink(signaturePath->c_str());
        return std::nullopt;
    }
    bool done = false;
    bool deltaCreated = false;
    {
        File localFile = readingFromStart(localFileDescriptor, afterEachRead);
        File signatureFile = openForReading(*signaturePath);
        File deltaFile = localFile && signatureFile ? createExclusively(*deltaPath) : nullptr;
        // Remembered because the stream is released below. The delta path is unlinked only if this
        // call created it; a file that already had the name is left alone.
        deltaCreated = deltaFile != nullptr;
        if (deltaFile) {
            done = writeDelta(signatureFile.get(), localFile.get(), deltaFile.get());
            // The close stands before "&& done" so that it runs even after a failed delta.
            done = std::fclose(deltaFile.release()) == 0 && done;
        }
    }
    ::unlink(signaturePath->c_str());
    if (done) return deltaPath;
    // An incomplete delta would be sent as if it were whole.
    if (deltaCreated) ::unlink(deltaPath->c_str());
    return std::nullopt;
}
