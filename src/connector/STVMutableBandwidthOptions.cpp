/*
 * Slices the edited options into a new plain STVBandwidthOptions, which later setter calls leave
 * unchanged.
 */
#include "connector/STVMutableBandwidthOptions.h"

std::shared_ptr<const STVBandwidthOptions> STVMutableBandwidthOptions::copy() const {
    return std::make_shared<STVBandwidthOptions>(*this);
}
