/*
 * Scales the free room and the plan size separately, then joins a lead, bracketed when the plan is
 * exceeded, to a fixed tail.
 */
#include "tray/FreeSpaceText.h"

#include <cmath>
#include <cstdio>

FreeSpaceText FreeSpaceText::withPlan(int64_t planSizeGB, long double usedBytes) {
    long double plan = static_cast<long double>(planSizeGB);
    long double planBytes = plan * 1024 * 1024 * 1024;
    bool over = usedBytes > planBytes;

    long double free = (planBytes - usedBytes) / 1099511627776.0L;
    const char* freeUnit = "TB";
    // The magnitude picks the unit, so an overdrawn plan scales alike: 50 GB with 60 GB used is
    // about -0.0098 TB, then -10 GB, shown as "(10.00GB)" with an overLength of 9.
    if (std::fabs(free) < 1) {
        free *= 1024;
        freeUnit = "GB";
        if (std::fabs(free) < 1) {
            free *= 1024;
            freeUnit = "MB";
        }
    }
    const char* planUnit = "GB";
    // Exactly 1024 stays "1024GB"; 2048 becomes "2TB".
    if (plan > 1024) {
        plan /= 1024;
        planUnit = "TB";
        if (plan > 1024) {
            plan /= 1024;
            planUnit = "PB";
        }
    }
    char lead[64];
    std::snprintf(lead, sizeof lead, "%s%.2f%s%s", over ? "(" : "",
                  static_cast<double>(std::fabs(free)), freeUnit, over ? ")" : "");
    char tail[64];
    std::snprintf(tail, sizeof tail, " free of %.0Lf%s", plan, planUnit);
    FreeSpaceText result;
    result.text = std::string(lead) + tail;
    result.overLength = over ? std::string(lead).size() : 0;
    return result;
}
