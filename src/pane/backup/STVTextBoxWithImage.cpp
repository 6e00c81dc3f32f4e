#include "pane/backup/STVTextBoxWithImage.h"

#include <QLabel>
#include <QPixmap>

#include "pane/backup/STVUIToolsForDevice.h"

STVTextBoxWithImage::STVTextBoxWithImage(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void STVTextBoxWithImage::setText(const std::string& html,
                                  const std::optional<std::string>& imageName) {
    delete textField_;
    delete imageView_;
    imageView_ = nullptr;
    imageIsPresent_ = false;
    if (imageName) {
        imageIsPresent_ = true;
        imageView_ = new QLabel(this);
        imageView_->setPixmap(
            QPixmap::fromImage(STVUIToolsForDevice::imageNamed(*imageName))
                .scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        imageView_->show();
    }
    // The desktop's own font family stands in where the named one is missing.
    QString text = QString::fromStdString(html).replace("</br>", "<br>");
    textField_ = new QLabel(
        QString("<div style=\"font-size:%1px\">%2</div>").arg(kFontSize).arg(text), this);
    textField_->setTextFormat(Qt::RichText);
    textField_->setWordWrap(true);
    textField_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    textField_->show();
    placeViews();
    updateGeometry();
}

QSize STVTextBoxWithImage::sizeHint() const {
    int width = 400;
    int textWidth = width - 3 * kMargin - iconSize();
    int textHeight = textField_ ? textField_->heightForWidth(textWidth) : 0;
    return {width, std::max(textHeight, iconSize()) + 2 * kMargin};
}

void STVTextBoxWithImage::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    placeViews();
}

void STVTextBoxWithImage::placeViews() {
    if (imageView_) imageView_->setGeometry(kMargin, kMargin, kIconSize, kIconSize);
    if (textField_)
        textField_->setGeometry(iconSize() + 2 * kMargin, kMargin,
                                width() - 3 * kMargin - iconSize(), height() - 2 * kMargin);
}
