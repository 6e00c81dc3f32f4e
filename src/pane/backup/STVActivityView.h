#pragma once

#include <QWidget>

class QTimer;

// The busy overlay over the device table: a gray, half-transparent fill with a spinner in its
// middle while enabled, nothing while disabled. Presses go through it (the table beneath is
// disabled while it shows). Only a change of state does anything. Main thread only.
class STVActivityView : public QWidget {
  public:
    explicit STVActivityView(QWidget* parent = nullptr);

    bool isActivityEnabled() const { return activityEnabled_; }
    void setActivityEnabled(bool enabled);
    // The spinner turns while enabled.
    bool isSpinning() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QTimer* spinner_;
    int angle_ = 0;
    bool activityEnabled_ = false;
};
