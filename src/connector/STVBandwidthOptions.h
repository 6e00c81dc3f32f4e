#pragma once

#include <cstdint>
#include <memory>

#include "platform/Value.h"

class STVMutableBandwidthOptions;

// How much of the connection the backup may use: a percentage while the user is active,
// another once the computer has been idle for the chosen time, and whether it stays awake
// while a backup runs. Never changed once made, so one object is shared freely.
class STVBandwidthOptions : public std::enable_shared_from_this<STVBandwidthOptions> {
  public:
    static constexpr const char* kActiveBandwidthKey = "kActiveBandwidthKey";
    static constexpr const char* kIdleBandwidthKey = "kIdleBandwidthKey";
    static constexpr const char* kComputerIdleFor = "kComputerIdleFor";
    static constexpr const char* kTurnSleepModeOff = "kTurnSleepModeOff";

    STVBandwidthOptions(int64_t activeBandwidth, int64_t idleBandwidth, int64_t computerIdleFor,
                        bool turnSleepModeOff);
    STVBandwidthOptions(const STVBandwidthOptions& other) = default;
    virtual ~STVBandwidthOptions() = default;

    // Nothing when `dictionary` is not a dictionary; absent or wrong entries read as 0.
    static std::shared_ptr<STVBandwidthOptions> fromDictionary(const platform::Value& dictionary);
    platform::Value dictionaryRepresentation() const;

    // This very value when owned by a shared pointer; a mutable value answers a snapshot.
    virtual std::shared_ptr<const STVBandwidthOptions> copy() const;
    std::shared_ptr<STVMutableBandwidthOptions> mutableCopy() const;

    int64_t activeBandwidth() const { return activeBandwidth_; }
    int64_t idleBandwidth() const { return idleBandwidth_; }
    int64_t computerIdleFor() const { return computerIdleFor_; }
    bool turnSleepModeOff() const { return turnSleepModeOff_; }

  protected:
    int64_t activeBandwidth_;
    int64_t idleBandwidth_;
    int64_t computerIdleFor_;
    bool turnSleepModeOff_;
};
