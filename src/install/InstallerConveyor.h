#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class InstallerChannel;

// Performs one installation as root: unpacks the archive that lies beside the engine into a
// private staging folder, reads the actions file from it and performs the actions in order,
// telling the installer window what to show. A failed action is critical or not as its last
// element says; a critical failure, or "Cancel" at a non-critical one, stops the run and runs
// the revert script that the actions named.
//
// One thread; every tool is waited for. Tools and scripts run with a fixed clean environment.
// Alerts go to the installer window through its channel (which answers them), or to the log in
// silent mode and when there is no window.
class InstallerConveyor {
  public:
    static constexpr char kArchiveName[] = "InstallerArchive.zip";
    static constexpr char kActionsFileName[] = "InstallerActions.xml";
    static constexpr char kRealUserVariable[] = "REALUSER_UID";
    static constexpr char kScriptPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

    // What the last failed action's criticality said.
    struct Criticality {
        bool errorIsCritical = true;
        bool showDetailError = false;
    };
    // The flags after a failed action whose last element is `last`.
    static Criticality readCriticality(const platform::Value& last, Criticality previous);

    enum class Outcome { Completed, Stopped };

    explicit InstallerConveyor(uid_t uidOfRealUser);
    ~InstallerConveyor();
    InstallerConveyor(const InstallerConveyor&) = delete;
    InstallerConveyor& operator=(const InstallerConveyor&) = delete;

    void setSilentMode(bool silentMode) { silentMode_ = silentMode; }
    void setErrorIsCritical(bool critical) { criticality_.errorIsCritical = critical; }
    void setErrorMessage(const std::string& message, const std::string& label);
    void setConnectionWithInstallerGUI(std::unique_ptr<InstallerChannel> channel);
    // The engine's executable; the archive lies in its folder.
    void setPath(const std::string& enginePath);

    bool extractAllFilesToTemp();
    bool loadInstallerActions();
    Outcome performInstallerActions();
    void cleanUp();

    // Shows the error and gives the user's answer: 0 the default button, 1 the alternate.
    int showErrorLabel(const std::string& label, const std::string& text, bool critical);
    void sendCommandToInstallerGUI(const std::string& text);

    // The folder the archive was unpacked into; "" before extractAllFilesToTemp().
    const std::string& temporaryFolder() const { return temporaryFolder_; }
    // The environment every tool and script runs with.
    std::vector<std::string> toolEnvironment() const;

  private:
    int performAction(const platform::Value& action);
    int extract(const platform::Value::Array& action);
    int runScript(const platform::Value::Array& action);
    int changeMode(const platform::Value::Array& action, bool owner);
    int setRevertScriptPath(const platform::Value::Array& action);
    int showInstallationError();
    void runRevertScript();
    int runTool(const std::vector<std::string>& argv) const;
    std::string insideTemporaryFolder(const std::string& path) const;

    std::optional<platform::Value> installerActions_;
    std::optional<std::string> revertScriptPath_;
    std::string errorLabel_ = "Installer error";
    std::string errorMessage_ = "Generic installer error (Error code: -2)";
    std::string detailErrorLabel_ = "Installer error";
    std::string detailError_ = "Generic installer error (Error code: -12)";
    Criticality criticality_;
    std::unique_ptr<InstallerChannel> channel_;
    uid_t uidOfRealUser_;
    bool silentMode_ = false;
    std::string archivePath_;
    std::string temporaryFolder_;
};
