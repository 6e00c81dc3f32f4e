/*
 * Answers the table's questions by asking the page each time and stores no rows of its own, so
 * views learn of a changed list only through reload. DeviceTableDelegate paints the text and
 * picture itself and blanks the copies it gets from data.
 */
#include "pane/backup/DeviceTableModel.h"

#include <QImage>

#include "pane/backup/BackupViewController.h"
#include "pane/backup/STVUIToolsForDevice.h"

int DeviceTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells in a flat table have no children.
    return parent.isValid() ? 0 : page_.numberOfRows();
}

int DeviceTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 4;
}

QVariant DeviceTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    switch (role) {
        case Qt::DisplayRole:
            if (index.column() == BackupViewController::kStatusColumn)
                return QString::fromStdString(page_.statusObjectValue(index.row()));
            return QString();
        case Qt::DecorationRole:
            if (index.column() == BackupViewController::kImageColumn)
                return STVUIToolsForDevice::imageForDevice(page_.deviceAtRow(index.row()).get());
            return {};
        default:
            return {};
    }
}

Qt::ItemFlags DeviceTableModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}
