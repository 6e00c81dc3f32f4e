/*
 * Carries out an installation described by a property list inside an archive. The calls build on
 * each other: setPath() locates the archive beside the engine, extractAllFilesToTemp() unpacks it,
 * loadInstallerActions() reads the list, performInstallerActions() runs it in order and cleanUp()
 * removes the unpacked files. Tools go through runTool(), and progress and alerts go to the window
 * over channel_ when there is one. A failed action updates criticality_, which with the user's
 * answer decides whether to go on or to run the revert script and stop.
 */
#include "install/InstallerConveyor.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "install/InstallMessages.h"
#include "install/InstallerChannel.h"
#include "install/StagingFolder.h"
#include "platform/PrivilegedRunner.h"
#include "platform/PropertyList.h"
#include "platform/SystemPaths.h"

using platform::Value;

namespace {

void log(const std::string& line) {
    std::fprintf(stderr, "SetupEngine: %s\n", line.c_str());
}

// A non-empty text element, or nothing.
const std::string* textAt(const Value::Array& action, size_t index) {
    // The index is not checked here, so callers must know the array's size first; performAction()
    // compares it before calling a handler.
    const std::string* text = action[index].asText();
    return text != nullptr && !text->empty() ? text : nullptr;
}

// How a number, boolean or text reads as a yes/no: a text is yes when it begins (after spaces
// and a sign) with Y, y, T, t or a digit other than 0.
bool boolValue(const Value& value) {
    if (value.isBool()) return *value.asBool();
    if (value.isInteger()) return *value.asInteger() != 0;
    if (value.isUnsigned()) return *value.asUnsigned() != 0;
    if (value.isReal()) return *value.asReal() != 0;
    if (const std::string* text = value.asText()) {
        // For " +007" the blank, the sign and the zeros are skipped and the 7 makes it yes; "0"
        // runs out of characters and is no. A text of blanks leaves i at npos, past any size, and
        // is no as well.
        size_t i = text->find_first_not_of(" \t\n");
        if (i != std::string::npos && (text->at(i) == '+' || text->at(i) == '-')) ++i;
        while (i < text->size() && text->at(i) == '0') ++i;
        return i < text->size() &&
               std::string("YyTt123456789").find(text->at(i)) != std::string::npos;
    }
    return false;
}

// A value as a message shows it: a text as it is, a number in decimal.
std::string textForm(const Value& value) {
    if (const std::string* text = value.asText()) return *text;
    if (value.isBool()) return *value.asBool() ? "1" : "0";
    if (value.isInteger()) return std::to_string(*value.asInteger());
    if (value.isUnsigned()) return std::to_string(*value.asUnsigned());
    if (value.isReal()) {
        std::ostringstream out;
        out << *value.asReal();
        return out.str();
    }
    return value.description();
}

std::string lastComponent(const std::string& path) {
    // "/tmp/x/app.conf" gives "app.conf"; a path without a slash is returned whole.
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A relative path that stays below the folder it is taken in: no leading "/", no ".." part.
bool staysInside(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        // Whole parts are compared, so "a/../b" is refused while "a..b/c" passes.
        if (part == "..") return false;
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat info;
    // lstat() looks at a link itself, so a link whose target is gone still counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

// Reads an action's last element as its error setting. The three known texts set both flags; a
// number or boolean changes errorIsCritical alone and keeps showDetailError, so 0 after
// "YES_DETAILED_ERROR" means not critical but still detailed. Anything else leaves the previous
// setting in force.
InstallerConveyor::Criticality InstallerConveyor::readCriticality(const Value& last,
                                                                  Criticality previous) {
    if (last.isBool() || last.isInteger() || last.isUnsigned() || last.isReal()) {
        previous.errorIsCritical = boolValue(last);
    } else if (const std::string* text = last.asText()) {
        if (*text == "YES") return {true, false};
        if (*text == "NO") return {false, false};
        if (*text == "YES_DETAILED_ERROR") return {true, true};
    }
    return previous;
}

InstallerConveyor::InstallerConveyor(uid_t uidOfRealUser) : uidOfRealUser_(uidOfRealUser) {}

// Does not remove the temporary folder; that takes a call of cleanUp().
InstallerConveyor::~InstallerConveyor() = default;

void InstallerConveyor::setErrorMessage(const std::string& message, const std::string& label) {
    errorMessage_ = message;
    errorLabel_ = label;
}

void InstallerConveyor::setConnectionWithInstallerGUI(std::unique_ptr<InstallerChannel> channel) {
    channel_ = std::move(channel);
}

void InstallerConveyor::setPath(const std::string& enginePath) {
    // "/opt/x/engine" gives the folder "/opt/x", and a bare "engine" gives ".", the current
    // folder.
    size_t slash = enginePath.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : enginePath.substr(0, slash);
    archivePath_ = folder + "/" + kArchiveName;
}

std::vector<std::string> InstallerConveyor::toolEnvironment() const {
    std::vector<std::string> environment = {
        std::string("PATH=") + kScriptPath,
        std::string(kRealUserVariable) + "=" + std::to_string(uidOfRealUser_),
        "LANG=C.UTF-8",
    };
    // A sandboxed installation tells its scripts where the system lies.
    if (!platform::paths::root().empty()) {
        environment.push_back("STOVARI_ROOT=" + platform::paths::root());
    }
    return environment;
}

// Reduces every failure to 3, the action result for a failed tool, and leaves the details in the
// log. Once the temporary folder is known, tools run with it as their working folder.
int InstallerConveyor::runTool(const std::vector<std::string>& argv) const {
    platform::PrivilegedRunner::Options options;
    options.environment = toolEnvironment();
    if (!temporaryFolder_.empty()) options.workingFolder = temporaryFolder_;
    auto result = platform::PrivilegedRunner::run(argv, options);
    if (result.succeeded()) return 0;
    log(result.error);
    return 3;
}

bool InstallerConveyor::extractAllFilesToTemp() {
    if (!exists(archivePath_)) {
        // The answer is ignored, as there is nothing to go on with when the archive is missing.
        showErrorLabel("Internal Installer error",
                       "Installer seems to be corrupt. (Error code: -1)", true);
        return false;
    }
    std::string error;
    auto folder = StagingFolder::makeTemporaryDirectory(&error);
    if (!folder) {
        log(error);
        return false;
    }
    // Stored before unpacking, so that cleanUp() can find the folder even when unzip fails
    // halfway.
    temporaryFolder_ = *folder;
    return runTool({"/usr/bin/unzip", "-qq", archivePath_, "-d", temporaryFolder_}) == 0;
}

bool InstallerConveyor::loadInstallerActions() {
    if (temporaryFolder_.empty()) return false;
    auto actions = platform::plist::readFile(temporaryFolder_ + "/" + kActionsFileName,
                                             /*followSymlink=*/false);
    // Nothing but an array is kept, so performInstallerActions() finds either a list or no actions
    // at all.
    if (!actions || !actions->isArray()) return false;
    installerActions_ = std::move(actions);
    return true;
}

void InstallerConveyor::cleanUp() {
    // Makes a repeated call harmless: temporaryFolder_ keeps its value after the removal, but the
    // folder no longer exists.
    if (temporaryFolder_.empty() || !exists(temporaryFolder_)) return;
    runTool({"/bin/rm", "-rf", "--", temporaryFolder_});
}

void InstallerConveyor::sendCommandToInstallerGUI(const std::string& text) {
    // The result of the send is dropped: a progress message that cannot be delivered does not fail
    // its action.
    if (channel_) channel_->send(text);
}

// Returns 0 to stop and 1 to go on. The critical argument shapes the log line and the alert; when
// no alert can be sent, the stored criticality_ decides instead.
int InstallerConveyor::showErrorLabel(const std::string& label, const std::string& text,
                                      bool critical) {
    log("error \"" + label + "\": " + text + (critical ? " (critical)" : " (not critical)"));
    if (!silentMode_ && channel_ &&
        channel_->send(InstallMessages::errorAlert({label, text, critical}))) {
        // No answer means the window went: stop rather than go on unseen.
        auto answer = channel_->receive();
        // An answer that readAnswer() does not recognise counts as 0 too, the same as no answer.
        return answer ? InstallMessages::readAnswer(*answer).value_or(0) : 0;
    }
    // Reached in silent mode, without a window, or when the send failed, for instance because the
    // alert exceeds the channel's packet limit.
    return criticality_.errorIsCritical ? 0 : 1;
}

int InstallerConveyor::showInstallationError() {
    // extract(), runScript() and changeMode() store the detail texts just before their main tool
    // runs; the general pair comes from setErrorMessage().
    if (criticality_.showDetailError) {
        return showErrorLabel(detailErrorLabel_, detailError_, criticality_.errorIsCritical);
    }
    return showErrorLabel(errorLabel_, errorMessage_, criticality_.errorIsCritical);
}

InstallerConveyor::Outcome InstallerConveyor::performInstallerActions() {
    const Value::Array* actions = installerActions_ ? installerActions_->asArray() : nullptr;
    // Without a loaded list there is nothing to do, which counts as completed.
    if (actions == nullptr) return Outcome::Completed;
    for (const Value& action : *actions) {
        const Value::Array* elements = action.asArray();
        // An empty action ends the list early, and later entries are not run. The check also
        // protects front() in performAction() and back() below, which need at least one element.
        if (elements != nullptr && elements->empty()) return Outcome::Completed;
        int result = performAction(action);
        if (result == 0) continue;
        log("action " + action.description() + " failed with result " + std::to_string(result));
        // The setting is stored, not just used here: a later failing action whose last element
        // says nothing about criticality inherits it.
        if (elements != nullptr) criticality_ = readCriticality(elements->back(), criticality_);
        int answer = showInstallationError();
        // A critical error stops whatever the answer was; otherwise the user's 0 stops and 1 goes
        // on. So a failing ["runScript", "a.sh", "NO"] in silent mode gets the answer 1, and the
        // next action runs.
        if (criticality_.errorIsCritical || answer == 0) {
            runRevertScript();
            return Outcome::Stopped;
        }
    }
    return Outcome::Completed;
}

// Returns 0 when done, 1 for an unknown or malformed action, 2 when the unpacked files are gone
// and 3 when a tool failed. The action must not be an empty array.
int InstallerConveyor::performAction(const Value& action) {
    const Value::Array* elements = action.asArray();
    if (elements == nullptr) return 1;
    const std::string* name = elements->front().asText();
    if (name == nullptr) return 1;
    const Value::Array& a = *elements;
    // The count includes the name in front and the error setting at the back: an extract of 4 is
    // name, source, destination and setting, and a chmod of 5 has the recursion flag before the
    // setting.
    auto sized = [&](size_t count) { return a.size() == count; };
    if (*name == "extract") return sized(4) ? extract(a) : 1;
    if (*name == "runScript") return sized(3) ? runScript(a) : 1;
    if (*name == "chmod") return sized(5) ? changeMode(a, false) : 1;
    if (*name == "chown") return sized(5) ? changeMode(a, true) : 1;
    if (*name == "setRevertScriptPath") return sized(3) ? setRevertScriptPath(a) : 1;
    if (*name == "setProgressMessage" && sized(3)) {
        sendCommandToInstallerGUI(InstallMessages::setProgressMessage(textForm(a[1])));
        return 0;
    }
    if (*name == "setProgressIndicator" && sized(3)) {
        sendCommandToInstallerGUI(InstallMessages::setProgressIndicator(textForm(a[1])));
        return 0;
    }
    if (*name == "setErrorMessage" && sized(4)) {
        // The list holds the label before the text, while setErrorMessage() takes the text first,
        // hence a[2] before a[1]; the completion message below swaps them likewise.
        setErrorMessage(textForm(a[2]), textForm(a[1]));
        return 0;
    }
    if (*name == "setInstallationCompleteMessage" && sized(4)) {
        sendCommandToInstallerGUI(
            InstallMessages::setInstallationCompleteMessage(textForm(a[2]), textForm(a[1])));
        return 0;
    }
    if (*name == "showInstallationCompleteMessage" && sized(2)) {
        sendCommandToInstallerGUI(InstallMessages::showInstallationCompleteMessage());
        return 0;
    }
    return 1;
}

std::string InstallerConveyor::insideTemporaryFolder(const std::string& path) const {
    // The path must not be empty, which textAt() ensures for both callers. "/files/app" and
    // "files/app" lead to the same place below the temporary folder.
    return temporaryFolder_ + (path.front() == '/' ? "" : "/") + path;
}

int InstallerConveyor::extract(const Value::Array& action) {
    const std::string* source = textAt(action, 1);
    const std::string* destination = textAt(action, 2);
    if (source == nullptr || destination == nullptr) return 1;
    if (temporaryFolder_.empty() || !exists(temporaryFolder_)) return 2;
    // The destination is a path on the system, used as it stands. It has to exist before the copy:
    // cp then puts "files/app" into "/opt/x" as "/opt/x/app", whereas with a missing "/opt/x" it
    // would give the copy that name.
    if (!exists(*destination) && runTool({"/bin/mkdir", "-p", "--", *destination}) != 0) return 3;
    std::string from = insideTemporaryFolder(*source);
    detailErrorLabel_ = "File copy error";
    detailError_ =
        "Cannot copy file \"" + lastComponent(from) + "\" to directory \"" + *destination + "\"";
    return runTool({"/bin/cp", "-f", "-R", "--", from, *destination});
}

int InstallerConveyor::runScript(const Value::Array& action) {
    const std::string* script = textAt(action, 1);
    if (script == nullptr) return 1;
    std::string path = insideTemporaryFolder(*script);
    detailErrorLabel_ = "Run script error";
    detailError_ = "Run script error \"" + lastComponent(path) + "\"";
    // The shell reads the script as a file, so the script needs no execute permission of its own.
    return runTool({"/bin/sh", path});
}

// Serves both chmod and chown, which take the same elements and differ in the tool and the error
// texts.
int InstallerConveyor::changeMode(const Value::Array& action, bool owner) {
    const std::string* path = textAt(action, 1);
    const std::string* setting = textAt(action, 2);
    if (path == nullptr || setting == nullptr) return 1;
    if (owner) {
        detailErrorLabel_ = "Change owner error";
        detailError_ = "Cannot change owner to \"" + *setting + "\" for path \"" + *path + "\"";
    } else {
        detailErrorLabel_ = "Change permissions error";
        detailError_ =
            "Cannot change permissions to \"" + *setting + "\" for path \"" + *path + "\"";
    }
    std::vector<std::string> argv = {owner ? "/bin/chown" : "/bin/chmod"};
    if (boolValue(action[3])) argv.push_back("-R");
    // The "--" keeps a mode such as "-w" from being read as an option.
    argv.insert(argv.end(), {"--", *setting, *path});
    return runTool(argv);
}

int InstallerConveyor::setRevertScriptPath(const Value::Array& action) {
    const std::string* path = textAt(action, 1);
    if (path == nullptr) return 1;
    // Checked when the path is set, so a refused path fails this action, and runRevertScript() can
    // join the stored one without looking again.
    if (!staysInside(*path)) {
        log("the revert script " + *path + " does not lie inside the unpacked archive; refused");
        return 1;
    }
    // Just remembered here; a later action of this kind replaces it, and it runs when a failure
    // stops the installation.
    revertScriptPath_ = *path;
    return 0;
}

void InstallerConveyor::runRevertScript() {
    // A failure before any setRevertScriptPath action has nothing to run.
    if (!revertScriptPath_ || temporaryFolder_.empty()) return;
    // The result is not used: the installation is already stopping, and runTool() logs a failure.
    runTool({"/bin/sh", temporaryFolder_ + "/" + *revertScriptPath_});
}
