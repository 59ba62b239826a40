#pragma once

#include <vector>

#include <QAbstractListModel>

#include "core/inspector/InspectorMailRecords.h"

namespace kiv {

/// The visible messages of the mail page, one row each: sender, title and snippet; the message
/// id under `idRole`.
class MailMessageListModel final : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role
    {
        idRole = Qt::UserRole + 1,
    };

    using QAbstractListModel::QAbstractListModel;

    /// Replaces the rows; unchanged rows keep their place.
    void setMessages(std::vector<InspectorMailSummary> messages);
    /// The row of the message `id`, or -1.
    int row(const QString &id) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    std::vector<InspectorMailSummary> m_messages;
};

} // namespace kiv
