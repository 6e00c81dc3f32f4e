/*
 * Builds the installer's window and fills its text area, leaving the status line, bar and button
 * for others to drive through the accessors. The layout is made once in the constructor; the
 * feature text comes with a separate call, which clears the area first and so may be repeated.
 * Closing is refused until setClosable(true) has been called.
 */
#include "installer/InstallerWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

constexpr char kHeading[] = "Online Backup and Sync Plus All This:\n";
constexpr char kFeatures[] =
    "%@• Access and enjoy your media on demand\n• Stream your music from anywhere\n• View photos "
    "in gorgeous high resolution\n• Play videos instantly on any device\n• Effortless photo, "
    "video, and file sharing\n• Post to your favorite social networks";

QTextBlockFormat spacing(int lineSpacing) {
    QTextBlockFormat format;
    // LineDistanceHeight adds this many pixels between lines instead of setting the whole line
    // height.
    format.setLineHeight(lineSpacing, QTextBlockFormat::LineDistanceHeight);
    return format;
}

}  // namespace

// The widgets are children of this window, and Qt deletes them with it; the raw pointers own
// nothing.
InstallerWindow::InstallerWindow(QWidget* parent)
    : QWidget(parent),
      installerTextView_(new QTextEdit(this)),
      progressMessageUI_(new QLabel(this)),
      progressIndicatorUI_(new QProgressBar(this)),
      cancelButton_(new QPushButton(tr("Cancel"), this)) {
    setWindowTitle("Stovari Installer");
    installerTextView_->setReadOnly(true);
    installerTextView_->setTextInteractionFlags(Qt::NoTextInteraction);
    installerTextView_->setFrameShape(QFrame::NoFrame);
    // Plain text keeps a status message with angle brackets from being rendered as markup.
    progressMessageUI_->setTextFormat(Qt::PlainText);
    progressIndicatorUI_->setRange(0, 100);
    progressIndicatorUI_->setValue(0);
    progressIndicatorUI_->setTextVisible(false);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    // The stretch of 1 gives spare height to the text area, while the rows below keep their own.
    layout->addWidget(installerTextView_, 1);
    layout->addWidget(progressMessageUI_);
    layout->addWidget(progressIndicatorUI_);
    layout->addLayout(buttons);
    resize(560, 340);
}

void InstallerWindow::fillFeatureList() {
    QString features = QString::fromUtf8(kFeatures);
    // The marker must go before the split, so that the first line begins with its bullet like the
    // others.
    features.replace("%@", "");
    installerTextView_->clear();
    installerTextView_->document()->setDefaultFont(QFont("Arial", 14));
    QTextCursor cursor(installerTextView_->document());
    QTextCharFormat bold;
    bold.setFont(QFont("Arial", 14, QFont::Bold));
    // A cleared document still has one empty block, which becomes the heading's paragraph.
    cursor.setBlockFormat(spacing(12));
    // The heading's line break ends its paragraph; the features follow in paragraphs of their own.
    cursor.insertText(QString::fromUtf8(kHeading).chopped(1), bold);
    QTextCharFormat plain;
    plain.setFont(QFont("Arial", 14));
    for (const QString& line : features.split('\n')) {
        // A new block comes before each line, so the six features follow the heading without an
        // empty paragraph between or after them.
        cursor.insertBlock(spacing(7), plain);
        cursor.insertText(line, plain);
    }
}

// An ignored close event leaves the window open, and would also hold up an application quit that
// closes windows first.
void InstallerWindow::closeEvent(QCloseEvent* event) {
    if (closable_)
        event->accept();
    else
        event->ignore();
}
