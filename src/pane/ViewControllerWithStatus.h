#pragma once

#include "pane/STVViewControllerBase.h"
#include "platform/NotificationCenter.h"

class STVStatusField;

// The base of the tabs with a status line: while active, the line follows the agent's
// configuring state and the account info keeper's configuring flag.
class ViewControllerWithStatus : public STVViewControllerBase {
  public:
    ~ViewControllerWithStatus() override;

    STVStatusField* statusField() const { return statusField_; }
    void updateStatusField();
    // From the configuring bits and the keeper's flag: offline while configuring (5),
    // configuring (4), else ready (0).
    static int32_t statusForConfiguring(uint64_t configuringStatus, bool keeperConfiguring);

    void becomeActive() override;
    void becomeNotActive() override;

  protected:
    // Owned by the view; the derived screen places it.
    void setStatusField(STVStatusField* field) { statusField_ = field; }
    void awakeFromNib() override;

  private:
    STVStatusField* statusField_ = nullptr;
    platform::NotificationCenter::Observation keeperObservation_;
    platform::NotificationCenter::Observation deviceConnectorObservation_;
};
