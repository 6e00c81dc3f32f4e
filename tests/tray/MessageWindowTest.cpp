// The service's message window: where it goes, what page it shows and what the page may load.
#include "tray/MessageWindow.h"

#include <gtest/gtest.h>

#include <QWebEngineView>
#include <QWidget>

#include "TrayTesting.h"
#include "connector/STVServerMessage.h"
#include "tray/MessagePage.h"
#include "tray/STVNotificationManager.h"

namespace {

using Decision = MessagePage::Decision;
using Type = QWebEnginePage::NavigationType;

// Checks the message window from its pure parts up to a real web page. The first tests call the
// functions that place the window, clean the page text and decide on a navigation, none of which
// needs a window. The last test sends messages through the notification manager into a live window
// and watches two lists: links handed on to the program and addresses sent to the browser. That
// part needs the application to exist first and its events to be processed, because pages load and
// scripts run asynchronously.
platform::Value::Bytes bytes(const std::string& text) {
    return platform::Value::Bytes(text.begin(), text.end());
}

// The window keeps 20 from the edges of the free area, counted from that area's own origin: 0 + 20
// and 23 + 20 give (20, 43), and a screen starting at 1440 gives 1460.
TEST(MessageWindowTest, TheWindowSitsAtTheTopLeftOfTheFreeAreaAndFitsIntoIt) {
    // A 1440 x 900 screen less a panel of 23 at the top.
    EXPECT_EQ(MessageWindow::contentRect(QRect(0, 23, 1440, 877), 300, 200),
              QRect(20, 43, 300, 200));
    EXPECT_EQ(MessageWindow::contentRect(QRect(1440, 0, 1280, 1024), 640, 480),
              QRect(1460, 20, 640, 480));
    // An oversized message is cut to the area less the margin on both sides: 800 - 40 = 760 and
    // 600 - 40 = 560.
    EXPECT_EQ(MessageWindow::contentRect(QRect(0, 0, 800, 600), 1e12, 1e12),
              QRect(20, 20, 760, 560));
    // No screen: against a zero rectangle.
    EXPECT_EQ(MessageWindow::contentRect(QRect(), 300, 200).topLeft(), QPoint(20, 20));
}

TEST(MessageWindowTest, ThePageIsTheMessagesTextWithoutTheDisplayReport) {
    const std::string report = MessageWindow::kDisplayReportScript;
    // Each copy of the report is cut out, not just the first, and the text around it is joined
    // unchanged, including characters beyond ASCII.
    EXPECT_EQ(MessageWindow::pageTextOf(bytes("<p>Hi</p>" + report + "<p>Ä</p>" + report)),
              QString::fromUtf8("<p>Hi</p><p>Ä</p>"));
    const std::string spaced = "<script>sv.messageDisplayed( 'client', 'auto_update');</script>";
    // Only the exact script text is removed. With extra spaces inside the call it counts as
    // ordinary page content and stays.
    EXPECT_EQ(MessageWindow::pageTextOf(bytes(spaced)), QString::fromStdString(spaced));
    // The bytes ff and fe cannot occur in UTF-8, so the whole text is given up instead of being
    // shown with replacement characters.
    EXPECT_EQ(MessageWindow::pageTextOf(bytes("<p>\xff\xfe</p>")), QString());
    // Scheme, host and port are kept, while path and query are dropped.
    EXPECT_EQ(STVNotificationManager::baseURLOf("https://pages.example.test:8443/a/b?c"),
              "https://pages.example.test:8443/");
}

TEST(MessageWindowTest, OnlyTheServicesPagesLoadAndItsLinksAreNeverLoaded) {
    const QUrl base("https://pages.example.test/");
    struct Case {
        const char* url;
        Type type;
        bool mainFrame;
        Decision decision;
    };
    // The same address can end differently by how it was reached. A stovari link is handed on when
    // the main frame is redirected to it but stopped when clicked. An https page elsewhere goes to
    // the browser when clicked and is refused as a redirect. Being the service's own page takes
    // the same scheme, host and port as base, so port 444 or plain http already counts as
    // elsewhere.
    const Case cases[] = {
        {"stovari://dismiss-message", Type::NavigationTypeRedirect, true, Decision::kHandOn},
        {"stovari://dismiss-message", Type::NavigationTypeLinkClicked, true, Decision::kStop},
        {"stovari://callback/?a=1", Type::NavigationTypeOther, false, Decision::kStop},
        {"https://pages.example.test/pages/next", Type::NavigationTypeLinkClicked, true,
         Decision::kLoad},
        {"https://pages.example.test/pages/next", Type::NavigationTypeRedirect, true,
         Decision::kLoad},
        {"https://pages.example.test:444/x", Type::NavigationTypeLinkClicked, true,
         Decision::kOpenInBrowser},
        {"http://pages.example.test/x", Type::NavigationTypeLinkClicked, true,
         Decision::kOpenInBrowser},
        {"https://elsewhere.test/", Type::NavigationTypeLinkClicked, true,
         Decision::kOpenInBrowser},
        {"https://elsewhere.test/", Type::NavigationTypeRedirect, true, Decision::kRefuse},
        {"https://elsewhere.test/", Type::NavigationTypeOther, false, Decision::kRefuse},
        {"file:///etc/passwd", Type::NavigationTypeLinkClicked, true, Decision::kRefuse},
        {"data:text/html,<p>x</p>", Type::NavigationTypeTyped, true, Decision::kLoad},
        {"data:text/html,<p>x</p>", Type::NavigationTypeLinkClicked, true, Decision::kRefuse},
        {"about:blank", Type::NavigationTypeOther, false, Decision::kLoad},
        {"javascript:alert(1)", Type::NavigationTypeLinkClicked, true, Decision::kRefuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + std::to_string(int(c.type)));
        EXPECT_EQ(MessagePage::decide(QUrl(c.url), c.type, c.mainFrame, base), c.decision);
    }
}

TEST(MessageWindowTest, ARedirectToAStovariLinkIsHandedOnAndAClickedOneGoesNowhere) {
    traytesting::application();
    std::vector<std::string> handedOn, browsed;
    MessageWindow window({[&](const std::string& url) { handedOn.push_back(url); },
                          [&](const std::string& url) { browsed.push_back(url); }},
                         "https://pages.example.test/");
    STVNotificationManager manager(&window);
    STVServerMessage message;
    message.setWindowWidth(320);
    message.setWindowHeight(180);
    message.setHtml(
        bytes("<a id=go href=\"stovari://callback/?clicked=1\">go</a>"
              "<a id=away href=\"https://elsewhere.test/\">away</a>"));
    manager.showMessage(message);
    window.show();
    EXPECT_EQ(window.window()->size(), QSize(320, 180));
    bool loaded = false;
    // The flag must be connected before events are processed, or the end of the load could pass
    // unseen and the wait would run out.
    QObject::connect(window.page(), &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
    ASSERT_TRUE(traytesting::processEventsUntil([&] { return loaded; }));
    // The stovari link is clicked first, so once the second click has reached the browser list,
    // the empty handedOn list below says something about the first.
    window.page()->runJavaScript(
        "document.getElementById('go').click();"
        "document.getElementById('away').click();");
    ASSERT_TRUE(traytesting::processEventsUntil([&] { return !browsed.empty(); }));
    EXPECT_EQ(browsed, std::vector<std::string>{"https://elsewhere.test/"});
    EXPECT_TRUE(handedOn.empty());

    STVServerMessage redirecting;
    redirecting.setWindowWidth(300);
    redirecting.setWindowHeight(200);
    // A refresh after 0 seconds makes the page redirect itself without a click, which is the case
    // that is handed on.
    redirecting.setHtml(
        bytes("<meta http-equiv=\"refresh\" content=\"0;url=stovari://dismiss-message\">bye"));
    manager.showMessage(redirecting);
    ASSERT_TRUE(traytesting::processEventsUntil([&] { return !handedOn.empty(); }));
    EXPECT_EQ(handedOn, std::vector<std::string>{"stovari://dismiss-message"});
    // The second message reuses the same window, which has to take the new message's size.
    EXPECT_EQ(window.window()->size(), QSize(300, 200));
}

}  // namespace
