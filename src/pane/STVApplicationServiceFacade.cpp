/*
 * Builds and owns the services the settings program shares: the main queue, the agent connector
 * and the account info keeper. setUp() stores an Environment, and the first sharedFacade() makes
 * the single instance from a copy of it, with defaults for what was left out. The remaining
 * methods forward to the functions in that copy. None of this is locked.
 */
#include "pane/STVApplicationServiceFacade.h"

#include "pane/AccountInfoKeeper.h"
#include "pane/DesktopServices.h"
#include "pane/QtMainQueue.h"
#include "pane/STVBackupSettingsTabViewController.h"
#include "pane/STVSupportBundle.h"
#include "pane/STVSystemInformation.h"

namespace {

STVApplicationServiceFacade::Environment& nextEnvironment() {
    static STVApplicationServiceFacade::Environment environment;
    return environment;
}

std::unique_ptr<STVApplicationServiceFacade>& sharedInstance() {
    static std::unique_ptr<STVApplicationServiceFacade> instance;
    return instance;
}

}  // namespace

void STVApplicationServiceFacade::setUp(Environment environment) {
    // Takes effect only when the next instance is made; a facade that already exists keeps its own
    // copy.
    nextEnvironment() = std::move(environment);
}

STVApplicationServiceFacade& STVApplicationServiceFacade::sharedFacade() {
    auto& instance = sharedInstance();
    if (!instance) instance.reset(new STVApplicationServiceFacade(nextEnvironment()));
    return *instance;
}

void STVApplicationServiceFacade::tearDown() {
    // Ends references taken from sharedFacade(); a later call there builds a new instance from the
    // stored environment. When the facade made its own QtMainQueue, call this before the
    // application object goes.
    sharedInstance().reset();
}

STVApplicationServiceFacade::STVApplicationServiceFacade(Environment environment)
    : environment_(std::move(environment)), mainQueue_(environment_.mainQueue) {
    if (!environment_.connector.openURL) environment_.connector.openURL = openURLInBrowser;
    if (!environment_.runProgram) environment_.runProgram = ::runProgram;
    if (!environment_.makeSupportBundle) {
        environment_.makeSupportBundle =
            [this](const std::string& name) -> std::unique_ptr<ISupportBundle> {
            return STVSupportBundle::bundleWithName(
                name, STVSystemInformation::fromSettings(accountInfoKeeper_.get(),
                                                         configConnector_.get()));
        };
    }
    // A queue from the environment is only borrowed and must outlive the facade; the fallback is
    // owned here.
    if (mainQueue_ == nullptr) {
        ownMainQueue_ = std::make_unique<QtMainQueue>();
        mainQueue_ = ownMainQueue_.get();
    }
    // Comes after the steps above because it needs the settled queue and the filled-in openURL.
    // The keeper follows, since it is given the connector.
    configConnector_ = std::make_unique<STVDaemonConnector>(*mainQueue_, environment_.connector);
    accountInfoKeeper_ = std::make_unique<AccountInfoKeeper>(
        configConnector_.get(), configConnector_.get(), *mainQueue_, shortDateText);
}

STVApplicationServiceFacade::~STVApplicationServiceFacade() {
    // The keeper observes the connector; both go before the queue they run on.
    accountInfoKeeper_.reset();
    configConnector_.reset();
}

void STVApplicationServiceFacade::openURL(const std::string& url) const {
    environment_.connector.openURL(url);
}

ProgramResult STVApplicationServiceFacade::runProgram(const std::vector<std::string>& argv) const {
    return environment_.runProgram(argv);
}

std::unique_ptr<ISupportBundle> STVApplicationServiceFacade::makeSupportBundle(
    const std::string& name) const {
    return environment_.makeSupportBundle(name);
}

std::unique_ptr<STVBackupSettingsTab> STVApplicationServiceFacade::makeBackupSettingsTab() {
    // A factory from the environment takes precedence; otherwise the one connector fills both
    // parameters of the tab.
    if (environment_.makeBackupSettingsTab) return environment_.makeBackupSettingsTab();
    return std::make_unique<STVBackupSettingsTabViewController>(configConnector_.get(),
                                                                configConnector_.get());
}
