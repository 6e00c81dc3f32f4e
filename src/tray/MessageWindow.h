#pragma once

#include <QRect>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>

#include "tray/STVNotificationManager.h"

class MessagePage;
class QWebEngineProfile;
class QWidget;
class STVWebView;

// The window that shows the service's messages: no title bar, above other windows on every
// desktop, at the top left of the screen's free area. The page is the message's HTML, loaded
// as if it came from the service's web-pages host; see MessagePage for what it may load. It
// keeps nothing: no cookies or storage on disk, and downloads are refused.
class MessageWindow : public STVNotificationManagerDelegate {
  public:
    // The script the service puts in every page to count its display; the tray reports the
    // display itself when the window closes.
    static constexpr const char* kDisplayReportScript =
        "<script>sv.messageDisplayed('client', 'auto_update');</script>";
    // The setting of the web-pages host's address.
    static constexpr const char* kWebPagesURLKey = "WebPagesURL";
    static constexpr const char* kDefaultWebPagesURL = "https://pages.stovari.test/";
    static constexpr int kMargin = 20;

    struct Handlers {
        std::function<void(const std::string& url)> handOn;         // "stovari:" redirects
        std::function<void(const std::string& url)> openInBrowser;  // links to other sites
    };
    // `pagesBase`: empty for the setting's.
    MessageWindow(Handlers handlers, const std::string& pagesBase = {});
    ~MessageWindow() override;
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // STVNotificationManagerDelegate
    void setWebViewContentSize(double width, double height) override;
    void setWebViewContent(const platform::Value::Bytes& html, const std::string& baseUrl) override;

    void show();
    void orderOut();
    bool isVisible() const;
    QWidget* window() const { return window_.get(); }
    MessagePage* page() const { return page_; }
    // The text last given to the page.
    const QString& pageText() const { return pageText_; }

    // Where the page goes in `available` (the screen less panels): kMargin in from its top
    // left, no larger than what is left of it.
    static QRect contentRect(const QRect& available, double width, double height);
    // The page's text: UTF-8 (else empty), without the display report script.
    static QString pageTextOf(const platform::Value::Bytes& html);
    static std::string webPagesURLString();

  private:
    std::unique_ptr<QWidget> window_;
    QWebEngineProfile* profile_ = nullptr;
    STVWebView* webView_ = nullptr;
    MessagePage* page_ = nullptr;
    QUrl pagesBase_;
    QString pageText_;
};
