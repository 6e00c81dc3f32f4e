/*
 * Makes bandwidth options from a dictionary, writes them back, and hands out copies. Because the
 * base value does not change once made, copying it can mean sharing it, whereas a mutable copy is
 * a new object each time.
 */
#include "connector/STVBandwidthOptions.h"

#include "connector/STVMutableBandwidthOptions.h"
#include "connector/Safe.h"

using platform::Value;

STVBandwidthOptions::STVBandwidthOptions(int64_t activeBandwidth, int64_t idleBandwidth,
                                         int64_t computerIdleFor, bool turnSleepModeOff)
    : activeBandwidth_(activeBandwidth),
      idleBandwidth_(idleBandwidth),
      computerIdleFor_(computerIdleFor),
      turnSleepModeOff_(turnSleepModeOff) {}

std::shared_ptr<STVBandwidthOptions> STVBandwidthOptions::fromDictionary(const Value& dictionary) {
    if (!dictionary.isDictionary()) return nullptr;
    // The argument order must match the constructor: three neighbouring integers could be swapped
    // without a compile error.
    return std::make_shared<STVBandwidthOptions>(
        Safe::integerForKey(dictionary, kActiveBandwidthKey),
        Safe::integerForKey(dictionary, kIdleBandwidthKey),
        Safe::integerForKey(dictionary, kComputerIdleFor),
        Safe::boolForKey(dictionary, kTurnSleepModeOff));
}

Value STVBandwidthOptions::dictionaryRepresentation() const {
    return Value::dictionary({{kActiveBandwidthKey, activeBandwidth_},
                              {kIdleBandwidthKey, idleBandwidth_},
                              {kComputerIdleFor, computerIdleFor_},
                              {kTurnSleepModeOff, turnSleepModeOff_}});
}

std::shared_ptr<const STVBandwidthOptions> STVBandwidthOptions::copy() const {
    // The lock yields null when no shared pointer owns this object, for example a local variable;
    // only then is a new object made.
    if (auto self = weak_from_this().lock()) return self;
    return std::make_shared<STVBandwidthOptions>(*this);
}

std::shared_ptr<STVMutableBandwidthOptions> STVBandwidthOptions::mutableCopy() const {
    // Starts from this object's current values, and changes to the result do not reach this one.
    return std::make_shared<STVMutableBandwidthOptions>(*this);
}
