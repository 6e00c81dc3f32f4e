/*
 * Feeds whole in-memory strings through librsync jobs to make signatures, build deltas and apply
 * them. The three public functions each start a job and hand it to run, which drains it into a
 * string. An empty optional means a step failed, whereas an empty string can be a valid result,
 * such as a patch that yields an empty file.
 */
#include "RsyncTools.h"

#include <librsync.h>

#include <cstring>

namespace RsyncTools {

namespace {

// Takes over the job and frees it on success and failure alike. The whole input is present from
// the start, so RS_BLOCKED means that the output buffer needs emptying: 150000 bytes of output
// take at least three rounds.
std::optional<std::string> run(rs_job_t* job, const std::string& input) {
    std::string output;
    char buffer[65536];
    rs_buffers_t buffers{};
    buffers.next_in = const_cast<char*>(input.data());
    buffers.avail_in = input.size();
    buffers.eof_in = 1;
    for (;;) {
        buffers.next_out = buffer;
        buffers.avail_out = sizeof buffer;
        rs_result result = rs_job_iter(job, &buffers);
        output.append(buffer, sizeof buffer - buffers.avail_out);
        if (result == RS_DONE) break;
        if (result != RS_BLOCKED) {
            rs_job_free(job);
            return std::nullopt;
        }
    }
    rs_job_free(job);
    return output;
}

// A read that runs past the basis is shortened: at position 8 of 10 bytes, a request for 5 copies
// 2 and reports 2 through length.
rs_result copyFromBasis(void* opaque, rs_long_t position, size_t* length, void** buffer) {
    const auto* basis = static_cast<const std::string*>(opaque);
    if (position < 0 || static_cast<size_t>(position) > basis->size()) return RS_INPUT_ENDED;
    size_t available = basis->size() - static_cast<size_t>(position);
    if (*length > available) *length = available;
    std::memcpy(*buffer, basis->data() + position, *length);
    return RS_DONE;
}

}  // namespace

std::optional<std::string> signature(const std::string& file) {
    // The service's signatures carry MD4 strong sums.
    rs_magic_number magic = RS_MD4_SIG_MAGIC;
    size_t blockLength = 0, strongLength = 0;
    if (rs_sig_args(static_cast<rs_long_t>(file.size()), &magic, &blockLength, &strongLength) !=
        RS_DONE)
        return std::nullopt;
    return run(rs_sig_begin(blockLength, strongLength, magic), file);
}

std::optional<std::string> delta(const std::string& signatureData, const std::string& newFile) {
    rs_signature_t* loaded = nullptr;
    auto read = run(rs_loadsig_begin(&loaded), signatureData);
    if (!read || !loaded) return std::nullopt;
    if (rs_build_hash_table(loaded) != RS_DONE) {
        rs_free_sumset(loaded);
        return std::nullopt;
    }
    auto result = run(rs_delta_begin(loaded), newFile);
    // The delta job reads the loaded signature while it runs, so this must follow run.
    rs_free_sumset(loaded);
    return result;
}

std::optional<std::string> patch(const std::string& basis, const std::string& deltaData) {
    return run(rs_patch_begin(copyFromBasis, const_cast<std::string*>(&basis)), deltaData);
}

}  // namespace RsyncTools
