#pragma once

#include <string>

// Where the installer's alerts appear; a window of the toolkit in the program, a recorder in
// tests. Texts are shown unchanged, never read as formats. Main thread only.
class InstallerAlerts {
  public:
    virtual ~InstallerAlerts() = default;
    // What an alert tells, shown by its icon: a failure, a caution before going on, a question.
    enum class Kind { Error, Caution, Question };
    // Shows an alert with its label as the message and `text` as the informative text and gives
    // 0 for the default button, 1 for the alternate one (none when `alternateButton` is empty).
    virtual int show(Kind kind, const std::string& label, const std::string& text,
                     const std::string& defaultButton, const std::string& alternateButton) = 0;
    // Tells of a success: the same alert with one button "OK", as information, not a warning.
    virtual void inform(const std::string& label, const std::string& text) = 0;
    // Tells the user without a window and without waiting for anybody: a desktop notice, which
    // a desktop without a notification server drops (the caller logs the text as well). Returns
    // once the notice has been handed over.
    virtual void notify(const std::string& label, const std::string& text);
};

// Modal message boxes.
class MessageBoxAlerts : public InstallerAlerts {
  public:
    int show(Kind kind, const std::string& label, const std::string& text,
             const std::string& defaultButton, const std::string& alternateButton) override;
    void inform(const std::string& label, const std::string& text) override;
};
