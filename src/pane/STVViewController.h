#pragma once

#include <QPointer>
#include <memory>

class QWidget;

// Hears a late answer to whether the settings window may be left.
class STVShouldUnselectReplyReceiver {
  public:
    virtual ~STVShouldUnselectReplyReceiver() = default;
    virtual void replyToShouldUnselect(bool unselect) = 0;
};

// A screen of the settings window: its widget, made on first use; an active or inactive state
// whose hooks start and stop the screen's timers and observers; a hook that resets the screen
// before it is shown again; the height the window's content must have while it is shown; and
// its answer to whether the window may be closed now. Main thread only.
class STVViewController {
  public:
    // The view keeps the height it was made with.
    static constexpr double kNoPreferredHeight = -1.0;
    // Answers to whether the window may be left: stay, leave now, the answer comes later.
    static constexpr int kUnselectCancel = 0;
    static constexpr int kUnselectNow = 1;
    static constexpr int kUnselectLater = 2;

    STVViewController();
    virtual ~STVViewController();
    STVViewController(const STVViewController&) = delete;
    STVViewController& operator=(const STVViewController&) = delete;

    // Made by loadView() on first use, then awakeFromNib() runs. The view may be placed in
    // another widget; it goes with the screen unless that widget took it first.
    QWidget* view();
    bool isViewLoaded() const { return !view_.isNull(); }

    bool isActive() const { return active_; }
    // The state changes before the hook runs: isActive() already answers the new state in it.
    void activate();
    void deactivate();
    virtual void becomeActive() {}
    virtual void becomeNotActive() {}
    virtual void prepareToReuse() {}
    virtual double preferedHeight() const { return kNoPreferredHeight; }
    // kUnselectNow here; a screen that answers kUnselectLater calls the receiver later.
    virtual int shouldUnselectPreferencePane(STVShouldUnselectReplyReceiver* pane);

  protected:
    // A plain widget here.
    virtual std::unique_ptr<QWidget> loadView();
    virtual void awakeFromNib() {}

  private:
    QPointer<QWidget> view_;
    bool active_ = false;
};
