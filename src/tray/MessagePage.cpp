/*
 * Sorts each navigation of the message page into one outcome and carries it out. The decision
 * depends only on the address, the navigation type, the frame and the pages base, so it can be
 * asked without a page. The engine is told to go ahead for a load alone; the other outcomes stop
 * the navigation, after a handler call or a log line where one is due.
 */
#include "tray/MessagePage.h"

#include "common/STVLogger.h"

namespace {

bool isPagesHost(const QUrl& url, const QUrl& pagesBase) {
    // An unwritten port counts as 443, so a base without a port matches an address with ":443" but
    // not one with ":8443".
    return url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.host() == pagesBase.host() && url.port(443) == pagesBase.port(443);
}

bool isWeb(const QUrl& url) {
    return url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
}

}  // namespace

MessagePage::Decision MessagePage::decide(const QUrl& url, NavigationType type, bool isMainFrame,
                                          const QUrl& pagesBase) {
    // Tested first, and both branches return, so such an address never reaches the load rules or
    // the log.
    if (url.scheme() == QLatin1String("stovari")) {
        if (type == NavigationTypeRedirect) return Decision::kHandOn;
        return Decision::kStop;
    }
    if (isPagesHost(url, pagesBase)) return Decision::kLoad;
    // The window's own page: only the program itself "types" an address.
    if (isMainFrame && type == NavigationTypeTyped && url.scheme() == QLatin1String("data"))
        return Decision::kLoad;
    // Embedded frames may hold blank or inline documents under "about:"; the main frame may not.
    if (!isMainFrame && url.scheme() == QLatin1String("about")) return Decision::kLoad;
    // A redirect, a form or a frame's link to another site falls through to the refusal.
    if (isMainFrame && type == NavigationTypeLinkClicked && isWeb(url))
        return Decision::kOpenInBrowser;
    return Decision::kRefuse;
}

MessagePage::MessagePage(QWebEngineProfile* profile, QUrl pagesBase, Handlers handlers,
                         QObject* parent)
    : QWebEnginePage(profile, parent),
      pagesBase_(std::move(pagesBase)),
      handlers_(std::move(handlers)) {}

bool MessagePage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    switch (decide(url, type, isMainFrame, pagesBase_)) {
        case Decision::kLoad:
            return true;
        case Decision::kHandOn:
            if (handlers_.handOn) handlers_.handOn(url.toString(QUrl::FullyEncoded).toStdString());
            return false;
        case Decision::kOpenInBrowser:
            if (handlers_.openInBrowser)
                handlers_.openInBrowser(url.toString(QUrl::FullyEncoded).toStdString());
            return false;
        case Decision::kStop:
            return false;
        case Decision::kRefuse:
            // The address may carry a one-time id: only its scheme and host are logged.
            STVLogger::defaultLogger().logWithLevel(
                STVLogLevelWarn, "",
                "The message window does not load " + url.scheme().toStdString() + ":" +
                    (url.host().isEmpty() ? std::string() : "//" + url.host().toStdString()),
                false);
            return false;
    }
    return false;
}

// Null tells the engine that no window is made, so a link asking for a new one opens nothing.
QWebEnginePage* MessagePage::createWindow(WebWindowType) {
    return nullptr;
}
