/*
 * Shows the service's HTML messages in a frameless window that stays on top, with a web profile of
 * its own. Message bytes are checked and decoded, then given to the page with the pages base as
 * their address; the same base decides which navigations the page lets through. Size, content and
 * visibility are set by separate calls, so loading a message does not show the window.
 */
#include "tray/MessageWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QWidget>
#include <algorithm>

#include "common/STVLogger.h"
#include "common/STVUserDefaults.h"
#include "platform/Utf8.h"
#include "tray/MessagePage.h"
#include "tray/STVWebView.h"

namespace {

// What a page may not fetch at all, whoever asks.
class LocalSchemeBlocker : public QWebEngineUrlRequestInterceptor {
  public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    // Sees the requests for images, scripts and frames too, which the page's navigation decision
    // alone would not cover.
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QString scheme = info.requestUrl().scheme();
        if (scheme == QLatin1String("file") || scheme == QLatin1String("stovari") ||
            scheme == QLatin1String("qrc"))
            info.block(true);
    }
};

// Nothing selected, dragged or dropped.
constexpr const char* kInertPageScript = R"(
(function () {
  var style = document.createElement('style');
  style.textContent = '* { -webkit-user-select: none !important; user-select: none !important;'
    + ' -webkit-user-drag: none !important; }';
  (document.head || document.documentElement).appendChild(style);
  ['dragstart', 'selectstart', 'dragover', 'drop'].forEach(function (name) {
    document.addEventListener(name, function (event) { event.preventDefault(); }, true);
  });
})();
)";

// Larger pages do not travel as one address.
constexpr size_t kLargestPage = 2 * 1000 * 1000;

}  // namespace

MessageWindow::MessageWindow(Handlers handlers, const std::string& pagesBase)
    : window_(std::make_unique<QWidget>()),
      pagesBase_(QString::fromStdString(pagesBase.empty() ? webPagesURLString() : pagesBase)) {
    // Relative links resolve from the root of the host: with a base path of "/a/b", "x.png" is
    // fetched as "/x.png".
    pagesBase_.setPath(QStringLiteral("/"));
    window_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window_->setAttribute(Qt::WA_TranslucentBackground);
    window_->setWindowOpacity(0.95);
    window_->setWindowTitle(QStringLiteral("Stovari"));
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    webView_ = new STVWebView(window_.get());
    layout->addWidget(webView_);

    // Off the record: nothing of a page stays on disk.
    profile_ = new QWebEngineProfile(window_.get());
    profile_->setUrlRequestInterceptor(new LocalSchemeBlocker(profile_));
    QObject::connect(profile_, &QWebEngineProfile::downloadRequested,
                     [](QWebEngineDownloadRequest* download) { download->cancel(); });
    // Runs once the document is built, so there is a head to add the style to. The application
    // world keeps its variables apart from the page's own scripts while both share the document.
    // Frames have documents of their own, which listeners in the main one would not cover.
    QWebEngineScript inert;
    inert.setName(QStringLiteral("inert"));
    inert.setSourceCode(QString::fromUtf8(kInertPageScript));
    inert.setInjectionPoint(QWebEngineScript::DocumentReady);
    inert.setWorldId(QWebEngineScript::ApplicationWorld);
    inert.setRunsOnSubFrames(true);
    profile_->scripts()->insert(inert);

    MessagePage::Handlers pageHandlers{std::move(handlers.handOn),
                                       std::move(handlers.openInBrowser)};
    page_ = new MessagePage(profile_, pagesBase_, std::move(pageHandlers), webView_);
    QWebEngineSettings* settings = page_->settings();
    // Several of these are on by default in Qt WebEngine, such as scripts opening windows, the PDF
    // viewer and the error page, so they are switched off by name.
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    settings->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    // Every address of a scheme the engine does not know (ours among them) comes to the page's
    // decision, which never lets one go to the desktop.
    settings->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);
    webView_->view()->setPage(page_);
}

MessageWindow::~MessageWindow() {
    // The page goes before its profile.
    webView_->view()->setPage(nullptr);
    // Deleting the page also takes it off its parent's list of children, so the later teardown of
    // the window does not delete it a second time.
    delete page_;
}

QRect MessageWindow::contentRect(const QRect& available, double width, double height) {
    // A message cannot be larger than the screen it is shown on.
    int most = std::max(0, available.width() - 2 * kMargin);
    // An area narrower or lower than two margins gives 0 instead of a negative limit; std::clamp
    // needs an upper bound that is not below its lower one.
    int tallest = std::max(0, available.height() - 2 * kMargin);
    // The cast drops the fraction: a width of 400.9 becomes 400.
    int w = static_cast<int>(std::clamp(width, 0.0, static_cast<double>(most)));
    int h = static_cast<int>(std::clamp(height, 0.0, static_cast<double>(tallest)));
    return QRect(available.x() + kMargin, available.y() + kMargin, w, h);
}

QString MessageWindow::pageTextOf(const platform::Value::Bytes& html) {
    std::string_view bytes(reinterpret_cast<const char*>(html.data()), html.size());
    // Bytes that are not strict UTF-8 give an empty text; fromUtf8 alone would put replacement
    // characters in their place and show a damaged page.
    if (!platform::isStrictUtf8(bytes)) return {};
    // Takes out every exact copy of the report script; the match is case-sensitive, so a copy that
    // differs by one character stays in.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()))
        .remove(QString::fromUtf8(kDisplayReportScript));
}

std::string MessageWindow::webPagesURLString() {
    platform::Value setting = STVUserDefaults::standardUserDefaults().objectForKey(kWebPagesURLKey);
    const std::string* url = setting.asText();
    if (url == nullptr || url->rfind("https://", 0) != 0) return kDefaultWebPagesURL;
    return *url;
}

void MessageWindow::setWebViewContentSize(double width, double height) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // With no screen the area is empty and the content size comes out as zero.
    QRect available = screen ? screen->availableGeometry() : QRect();
    QRect content = contentRect(available, width, height);
    window_->setGeometry(content);
    // The mask is in the window's own coordinates, hence a rectangle at the origin and not at the
    // screen position. It must follow each resize: one left from a smaller size would cut off part
    // of a larger window.
    window_->setMask(
        STVWebView::roundedRegion(QRect(QPoint(), content.size()), STVWebView::kCornerRadius));
    window_->update();
}

void MessageWindow::setWebViewContent(const platform::Value::Bytes& html, const std::string&) {
    // An oversized page is not decoded at all. The limit counts raw bytes: 2,000,000 still pass,
    // 2,000,001 do not.
    pageText_ = html.size() > kLargestPage ? QString() : pageTextOf(html);
    if (html.size() > kLargestPage) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "",
            "A message page of " + std::to_string(html.size()) + " bytes is too large to show",
            false);
    }
    // Also runs with an empty text, so a page that was too large or badly encoded replaces the
    // previous message with a blank one. The engine turns the text into a "data:" address, the
    // kind that MessagePage::decide lets the main frame load when typed.
    page_->setHtml(pageText_, pagesBase_);
}

void MessageWindow::show() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

// Hides without unloading: the page stays in place, and show() brings the same message back.
void MessageWindow::orderOut() {
    window_->hide();
}

bool MessageWindow::isVisible() const {
    return window_->isVisible();
}
