/*
 * Keeps one horizontal row whose whole content is replaced by each setText call: the old labels
 * are deleted, the margins are chosen for the new case, then the icon, if one is named, goes in
 * ahead of the text.
 */
#include "pane/backup/STVTextBoxWithImage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>

#include "pane/backup/STVUIToolsForDevice.h"

STVTextBoxWithImage::STVTextBoxWithImage(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(kMargin);
}

void STVTextBoxWithImage::setText(const std::string& html,
                                  const std::optional<std::string>& imageName) {
    // Deleting a label also takes it out of the layout, so the row is empty before the new ones go
    // in. On the first call both pointers are null and nothing happens.
    delete textField_;
    delete imageView_;
    imageView_ = nullptr;
    imageIsPresent_ = imageName.has_value();
    auto* row = static_cast<QHBoxLayout*>(layout());
    // The text starts after the icon, or two margins in without one.
    row->setContentsMargins(imageIsPresent_ ? kMargin : 2 * kMargin, kMargin, kMargin, kMargin);
    if (imageName) {
        imageView_ = new QLabel;
        imageView_->setFixedSize(kIconSize, kIconSize);
        imageView_->setPixmap(
            QPixmap::fromImage(STVUIToolsForDevice::imageNamed(*imageName))
                .scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        row->addWidget(imageView_, 0, Qt::AlignTop);
    }
    // The desktop's own font family stands in where the named one is missing.
    QString text = QString::fromStdString(html).replace("</br>", "<br>");
    // The size is filled in before the text, so a "%1" inside the text itself is not taken for a
    // place marker.
    textField_ =
        new QLabel(QString("<div style=\"font-size:%1px\">%2</div>").arg(kFontSize).arg(text));
    textField_->setTextFormat(Qt::RichText);
    textField_->setWordWrap(true);
    textField_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(textField_, 1);
}
