#pragma once

#include <QUrl>
#include <QWebEnginePage>
#include <functional>
#include <string>

// The page of the service's message window. It loads only its own content and pages of the
// service's web-pages host over https; a "stovari:" address is never loaded (a redirect to one
// is handed on as a request, a click on one does nothing); a link the user clicks to another
// web site opens in the browser; everything else is refused with a WARN line. No new windows,
// no context menu.
class MessagePage : public QWebEnginePage {
  public:
    enum class Decision {
        kLoad,
        kStop,           // not loaded, nothing else
        kHandOn,         // not loaded; handed to the link handler
        kOpenInBrowser,  // not loaded here; opened in the user's browser
        kRefuse,         // not loaded; logged
    };
    static Decision decide(const QUrl& url, NavigationType type, bool isMainFrame,
                           const QUrl& pagesBase);

    struct Handlers {
        std::function<void(const std::string& url)> handOn;
        std::function<void(const std::string& url)> openInBrowser;
    };
    MessagePage(QWebEngineProfile* profile, QUrl pagesBase, Handlers handlers, QObject* parent);

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

  private:
    QUrl pagesBase_;
    Handlers handlers_;
};
