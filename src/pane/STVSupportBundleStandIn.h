#pragma once

#include "pane/ISupportBundle.h"

// Stands in for the support bundle until the one that gathers and zips the product's files is
// built: it finds something to report, and its archive fails with a reason the user can read.
class STVSupportBundleStandIn : public ISupportBundle {
  public:
    explicit STVSupportBundleStandIn(std::string name) : name_(std::move(name)) {}

    const std::string& name() const override { return name_; }
    void grabAllData() override {}
    bool isEmpty() const override { return false; }
    void produceAllData() override {}
    bool archive(std::string* error) override {
        if (error) *error = "This version cannot make support archives yet.";
        return false;
    }

  private:
    std::string name_;
};
