/*
 * Adds setters to the bandwidth options by writing the base class's fields directly, with copy()
 * turning the current state into a constant snapshot.
 */
#pragma once

#include "connector/STVBandwidthOptions.h"

// Bandwidth options being edited; hand out copy() snapshots, never this object.
class STVMutableBandwidthOptions : public STVBandwidthOptions {
  public:
    using STVBandwidthOptions::STVBandwidthOptions;
    // Needed besides the using-declaration, because inherited constructors do not include the
    // base's copy constructor.
    explicit STVMutableBandwidthOptions(const STVBandwidthOptions& other)
        : STVBandwidthOptions(other) {}

    std::shared_ptr<const STVBandwidthOptions> copy() const override;

    // Stored as given: no setter here checks a range.
    void setActiveBandwidth(int64_t percent) { activeBandwidth_ = percent; }
    void setIdleBandwidth(int64_t percent) { idleBandwidth_ = percent; }
    void setComputerIdleFor(int64_t choice) { computerIdleFor_ = choice; }
    void setTurnSleepModeOff(bool off) { turnSleepModeOff_ = off; }
};
