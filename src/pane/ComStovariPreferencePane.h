#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "pane/STVViewController.h"

class STVMainViewController;

// The settings window. Showing it selects it (its screen is picked and activated); a request to
// close it asks the visible screen first: stay, close now, or wait for the screen's late answer
// (replyToShouldUnselect). Closing deactivates the screens; showing it again picks the screen
// for the status of that moment.
class ComStovariPreferencePane : public QWidget, public STVShouldUnselectReplyReceiver {
  public:
    static constexpr int kWindowWidth = 668;

    // `bundle`: the folder of the product's data.
    explicit ComStovariPreferencePane(std::string bundle);
    ~ComStovariPreferencePane() override;

    STVMainViewController& mainViewController() { return *mainViewController_; }

    // Picks the first screen and sizes the window for it; once, before the window is shown.
    QWidget* loadMainView();
    void didSelect();
    void didUnselect();
    // 0 stay, 1 close now, 2 the answer comes through replyToShouldUnselect().
    int shouldUnselect();
    void replyToShouldUnselect(bool unselect) override;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    std::unique_ptr<STVMainViewController> mainViewController_;
    QWidget* mainView_ = nullptr;
    bool selected_ = false;
    bool waitingForReply_ = false;
    bool unselectApproved_ = false;
};
