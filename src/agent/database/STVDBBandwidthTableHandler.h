#pragma once

#include <cstdint>

#include "agent/database/STVDBTableHandler.h"

// The table "bandwidth": the newest kKeptSamples upload samples (bytes and milliseconds of one
// request), numbered 1 to kKeptSamples from the oldest. Answers are 0 for a row that is not
// there and when the database cannot be read.
class STVDBBandwidthTableHandler : public STVDBTableHandler {
  public:
    using STVDBTableHandler::STVDBTableHandler;

    static constexpr int kKeptSamples = 32;

    int count();
    // The bytes and the milliseconds of the sample numbered `rowId`.
    int getSizeOnTest(int rowId);
    int getTimeOnTest(int rowId);
    // Adds the newest sample; the oldest goes once more than kKeptSamples are kept.
    void addTestWithSize(std::int32_t size, std::int32_t time);

  private:
    int valueOfRow(const char* query, int rowId);
};
