#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The rsync delta of a local file against the signature of the service's copy, written to a
// temporary file. The signature is librsync's format (MD4 strong sums), as the service sends it.
//
// Temporary files live in $TMPDIR (else /tmp) under fresh random names, are created
// exclusively with mode 0600, and never outlive a failure: the signature file goes in every
// case, a delta file that was not completed too. No state; any thread.
class STVRsyncWrapper {
  public:
    // $TMPDIR written plainly (see plainLocalPath), else /tmp (also for a relative $TMPDIR).
    static std::string temporaryFolder();
    // The path for a new temporary file: the temporary folder joined with `format`, whose "%@"
    // becomes a new UUID. Creates nothing.
    static std::optional<std::string> createTemporaryFileWithFormat(const std::string& format);
    // The delta file's path, which the caller owns and removes; nothing on any failure.
    // The local file is opened without following a link at its name and without blocking; only
    // a regular file has a delta.
    static std::optional<std::string> getPathForDeltaForLocalFile(
        const std::string& localPath, const std::vector<std::uint8_t>& remoteSignatureData);
    // The same for the regular file open at `localFile`, read from its start; the descriptor
    // stays the caller's. `afterEachRead`, if any, is called after every read of the file.
    static std::optional<std::string> getPathForDeltaForLocalFile(
        int localFile, const std::vector<std::uint8_t>& remoteSignatureData,
        const std::function<void()>& afterEachRead = {});
};
