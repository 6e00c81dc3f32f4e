#pragma once

#include <QAbstractTableModel>

class BackupViewController;

// The device table's rows as the device page answers them: the row count, the status text, the
// device's picture and the tool tips. The page resets it whenever its list changes.
class DeviceTableModel : public QAbstractTableModel {
  public:
    explicit DeviceTableModel(BackupViewController& page, QObject* parent = nullptr)
        : QAbstractTableModel(parent), page_(page) {}

    void reload() {
        beginResetModel();
        endResetModel();
    }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    BackupViewController& page_;
};
