#include "common/RequestLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class RequestLogTest : public testing::Test {
  protected:
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::string> lines_;
    RequestLog log_{[this](const std::string& line) { lines_.push_back(line); },
                    [this] { return now_; }};
};

// A user's flood is logged up to his budget, then counted; the count is told once his budget
// is back, before his next line. Another user's lines are logged all along.
TEST_F(RequestLogTest, AUsersFloodSpendsOnlyHisOwnBudgetAndIsCounted) {
    for (unsigned i = 0; i < RequestLog::kBurst + 50; ++i) log_.line(5007, "m");
    EXPECT_EQ(lines_.size(), RequestLog::kBurst);
    EXPECT_TRUE(log_.line(5001, "a"));
    EXPECT_EQ(lines_.back(), "a");

    lines_.clear();
    now_ += RequestLog::kRefill;
    EXPECT_TRUE(log_.line(5007, "m"));
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "Left out 50 lines about requests of uid 5007: more than 20 at once, "
                          "and more than one every 200 ms",
                          "m"}));
    EXPECT_FALSE(log_.line(5007, "m"));
}

// When the flood has ended, the tick tells what was left out without waiting for his next line.
TEST_F(RequestLogTest, WhatWasLeftOutIsToldOnceTheBudgetIsBack) {
    for (unsigned i = 0; i < RequestLog::kBurst + 3; ++i) log_.line(5007, "m");
    log_.tellLeftOut();
    EXPECT_EQ(lines_.size(), RequestLog::kBurst);
    now_ += 10 * RequestLog::kRefill;
    log_.tellLeftOut();
    ASSERT_EQ(lines_.size(), RequestLog::kBurst + 1);
    EXPECT_EQ(lines_.back().rfind("Left out 3 lines about requests of uid 5007", 0), 0u);
    log_.tellLeftOut();
    EXPECT_EQ(lines_.size(), RequestLog::kBurst + 1);
}

TEST_F(RequestLogTest, ALongLineIsShortenedSayingHowLongItWas) {
    std::string line(4000, 'x');
    log_.line(5007, line);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].size(), RequestLog::kLongestLine);
    EXPECT_NE(lines_[0].find("... (4000 characters)"), std::string::npos);
    EXPECT_EQ(RequestLog::shortened("short"), "short");
}

}  // namespace
