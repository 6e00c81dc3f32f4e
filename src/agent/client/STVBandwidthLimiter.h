#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class STVClient;

// Paces uploads: measures the throughput of finished requests and sizes the next upload chunk
// at about one second's worth of it, scaled by the multiplier the bandwidth options keep at
// the user's active or idle share. Also holds the plan size and the gate that holds uploads
// back. One per process.
class STVBandwidthLimiter {
  public:
    static STVBandwidthLimiter& sharedBandwidthLimiter();

    // The smallest chunk and the size from which requests are paced.
    static constexpr std::uint32_t minChunkSize() { return 5120; }
    static constexpr std::int32_t kChunkSizeWithoutSamples = 102400;
    static constexpr int kSampleCount = 32;

    STVBandwidthLimiter() = default;
    STVBandwidthLimiter(const STVBandwidthLimiter&) = delete;
    STVBandwidthLimiter& operator=(const STVBandwidthLimiter&) = delete;

    void setClient(std::shared_ptr<STVClient> client);
    std::shared_ptr<STVClient> client() const;

    // The next chunk size in bytes, between minChunkSize() and the largest 32-bit size.
    std::int32_t getNewCunkSize();
    // Records a finished request of more than minChunkSize() bytes that took at least 1 ms.
    void addStatementWithSize(std::uint32_t size, double time);
    // Closes the gate when the size exceeds the plan; opens it without a plan size.
    void forbidConnectionIfNeeded(std::int64_t size);

    double bandwidthMultiplier() const { return bandwidthMultiplier_.load(); }
    // Held within 0 to 1: a share of the measured throughput.
    void setBandwidthMultiplier(double multiplier);
    bool connectionForbidden() const { return connectionForbidden_.load(); }
    void setConnectionForbidden(bool forbidden) { connectionForbidden_.store(forbidden); }
    std::optional<double> planSizeGB() const;
    void setPlanSizeGB(std::optional<double> planSizeGB);

  private:
    mutable std::mutex lock_;
    std::shared_ptr<STVClient> client_;
    std::optional<double> planSizeGB_;
    std::array<std::uint32_t, kSampleCount> sizeOfChunk_{};
    std::array<std::uint32_t, kSampleCount> millisecondsToSendChunk_{};
    std::uint32_t currentIndex_ = 0;
    std::atomic<double> bandwidthMultiplier_{0};
    std::atomic<bool> connectionForbidden_{false};
};
