#pragma once

#include <QPointer>
#include <memory>
#include <string>

#include "pane/ViewControllerWithStatus.h"

class ISupportBundle;
class QDialog;
class QLabel;
class QPushButton;
class STVCreatingSupportBundleProgressViewController;
class STVTextFieldWithHandCursor;

// The account tab: the account's e-mail and start, the client's and the system's versions, the
// log-out button, the support page, and the support archive: gathered, confirmed, zipped onto
// the desktop under a progress sheet, and then reported as made, or as failed with the reason.
class AccountInfoViewController : public ViewControllerWithStatus {
  public:
    static constexpr const char* kNotFoundText = "A previous configuration was not found.";
    static constexpr const char* kConfirmationText =
        "To create a zip file with your backup settings, click OK.";
    static constexpr const char* kCreatedInformativeText =
        "An archived zip file of the Stovari settings has been saved to your desktop, please "
        "attach this file to an email along with any related information support can use to "
        "help.";
    static constexpr const char* kFailedText = "The support archive could not be created.";
    static constexpr MainQueue::Clock::duration kProgressShownFor = std::chrono::milliseconds(400);

    AccountInfoViewController();
    ~AccountInfoViewController() override;

    void becomeActive() override;
    double preferedHeight() const override { return 204; }

    void updateViews();
    void reportAboutProblems();
    void supportButtonClick();
    void logoutButtonClick();

    // "Stovari-<account id>-<UTC time as yyyy_MM_dd_HH_mm_ss>".
    static std::string bundleName(const std::string& accountId,
                                  std::chrono::system_clock::time_point now);
    // "<NAME> <VERSION_ID> (<VERSION_CODENAME>)" of an os-release file, else the kernel's
    // name and release.
    static std::string osVersionText(const std::string& osReleasePath = "/etc/os-release");

    ISupportBundle* supportBundle() const { return supportBundle_.get(); }
    QLabel* emailAddressLabel() const { return emailAddressLabel_; }
    QLabel* memberSinseLabel() const { return memberSinseLabel_; }
    QLabel* clientVersion() const { return clientVersion_; }
    QLabel* osVersionLabel() const { return osVersionLabel_; }
    QPushButton* logoutButton() const { return logoutButton_; }
    STVTextFieldWithHandCursor* reportAboutProblemsClickableLink() const {
        return reportAboutProblemsClickableLink_;
    }
    QDialog* progressSheet() const;

  protected:
    std::unique_ptr<QWidget> loadView() override;
    void awakeFromNib() override;

  private:
    void confirmationAlertDidEnd(int code);
    void archiveSupportBundle();
    void finishArchiving(bool made, const std::string& error);

    QLabel* emailAddressLabel_ = nullptr;
    QLabel* memberSinseLabel_ = nullptr;
    QLabel* clientVersion_ = nullptr;
    QLabel* osVersionLabel_ = nullptr;
    QPushButton* logoutButton_ = nullptr;
    STVTextFieldWithHandCursor* reportAboutProblemsClickableLink_ = nullptr;
    std::unique_ptr<ISupportBundle> supportBundle_;
    std::unique_ptr<STVCreatingSupportBundleProgressViewController> progressController_;
    QPointer<QDialog> progressSheet_;
    std::unique_ptr<MainQueue::Timer> progressTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
