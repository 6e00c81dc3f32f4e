#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The tray's line of room left in the plan, such as "45.00GB free of 50GB", or
// "(10.00GB) free of 50GB" when the account holds more than its plan; the bracketed part is
// then shown in red.
struct FreeSpaceText {
    std::string text;
    size_t overLength = 0;  // how many leading bytes of `text` are shown in red

    // `usedBytes`: what the account stores. Free room counts in steps of 1024 from TB down to
    // MB, the plan from GB up to PB.
    static FreeSpaceText withPlan(int64_t planSizeGB, long double usedBytes);
};
