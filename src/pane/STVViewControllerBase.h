#pragma once

#include "pane/MainQueue.h"
#include "pane/STVViewController.h"

class AccountInfoKeeper;
class IDeviceConnector;
class IUserConnector;
class STVApplicationServiceFacade;

// The base of the settings window's own screens: the shared services at hand.
class STVViewControllerBase : public STVViewController {
  public:
    STVApplicationServiceFacade& facade() const;
    IUserConnector* userConnector() const;
    IDeviceConnector* deviceConnector() const;
    AccountInfoKeeper& accountInfoKeeper() const;
};
