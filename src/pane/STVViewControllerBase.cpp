/*
 * Forwards each request to the one shared facade, keeping nothing itself.
 */
#include "pane/STVViewControllerBase.h"

#include "pane/STVApplicationServiceFacade.h"

STVApplicationServiceFacade& STVViewControllerBase::facade() const {
    return STVApplicationServiceFacade::sharedFacade();
}

IUserConnector* STVViewControllerBase::userConnector() const {
    // The address of the same configuring connector that deviceConnector() gives, seen through
    // another interface.
    return &facade().configConnector();
}

IDeviceConnector* STVViewControllerBase::deviceConnector() const {
    return &facade().configConnector();
}

AccountInfoKeeper& STVViewControllerBase::accountInfoKeeper() const {
    return facade().accountInfoKeeper();
}
