/*
 * Keeps the latest 32 request timings in a ring and derives the next chunk size from their total
 * bytes over their total time, scaled by the multiplier. addStatementWithSize() fills the ring and
 * getNewCunkSize() reads it, both under the lock that also guards the client and the plan size.
 * The multiplier and the gate are atomics, so reading or setting them does not take that lock.
 */
#include "agent/client/STVBandwidthLimiter.h"

#include <cmath>
#include <limits>

STVBandwidthLimiter& STVBandwidthLimiter::sharedBandwidthLimiter() {
    static STVBandwidthLimiter limiter;
    return limiter;
}

void STVBandwidthLimiter::setClient(std::shared_ptr<STVClient> client) {
    std::lock_guard<std::mutex> guard(lock_);
    client_ = std::move(client);
}

std::shared_ptr<STVClient> STVBandwidthLimiter::client() const {
    std::lock_guard<std::mutex> guard(lock_);
    return client_;
}

std::int32_t STVBandwidthLimiter::getNewCunkSize() {
    std::uint64_t bytes = 0;
    std::uint64_t milliseconds = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Slots fill from index 0 and a recorded time is at least 1 ms, so a 0 marks the end of
        // the samples.
        for (int i = 0; i < kSampleCount && millisecondsToSendChunk_[i] != 0; ++i) {
            bytes += sizeOfChunk_[i];
            milliseconds += millisecondsToSendChunk_[i];
        }
    }
    if (bytes == 0 || milliseconds == 0) return kChunkSizeWithoutSamples;
    // Bytes per second times the share: 1,000,000 bytes in 2,000 ms at 0.4 give 200,000. A
    // multiplier of 0 gives 0, which the lower bound below raises to 5,120.
    double size = static_cast<double>(bytes) * bandwidthMultiplier() /
                  static_cast<double>(milliseconds) * 1000.0;
    // Converting a double outside the int range is undefined; hold it within the range.
    const double largest = std::numeric_limits<std::int32_t>::max();
    if (!(size >= minChunkSize())) return static_cast<std::int32_t>(minChunkSize());
    if (size >= largest) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(size);
}

void STVBandwidthLimiter::addStatementWithSize(std::uint32_t size, double time) {
    double ms = time * 1000.0;
    if (!(ms >= 1.0)) return;  // also a NaN or negative time
    std::uint32_t milliseconds = ms >= std::numeric_limits<std::int32_t>::max()
                                     ? std::numeric_limits<std::int32_t>::max()
                                     : static_cast<std::uint32_t>(ms);
    if (size <= minChunkSize()) return;
    std::lock_guard<std::mutex> guard(lock_);
    sizeOfChunk_[currentIndex_] = size;
    millisecondsToSendChunk_[currentIndex_] = milliseconds;
    // Once all 32 slots are used, the oldest sample is overwritten.
    currentIndex_ = (currentIndex_ + 1) % kSampleCount;
}

void STVBandwidthLimiter::forbidConnectionIfNeeded(std::int64_t size) {
    std::optional<double> plan = planSizeGB();
    // A size of exactly the plan leaves the gate open.
    setConnectionForbidden(plan && static_cast<double>(size) > *plan * 1024.0 * 1024.0 * 1024.0);
}

void STVBandwidthLimiter::setBandwidthMultiplier(double multiplier) {
    if (!(multiplier >= 0)) multiplier = 0;  // also NaN
    if (multiplier > 1) multiplier = 1;
    bandwidthMultiplier_.store(multiplier);
}

std::optional<double> STVBandwidthLimiter::planSizeGB() const {
    std::lock_guard<std::mutex> guard(lock_);
    return planSizeGB_;
}

void STVBandwidthLimiter::setPlanSizeGB(std::optional<double> planSizeGB) {
    std::lock_guard<std::mutex> guard(lock_);
    planSizeGB_ = planSizeGB;
}
