#pragma once

#include <vector>

#include <QAbstractListModel>

#include "core/inspector/InspectorMailRecords.h"

namespace kiv {

/// The visible messages of the mail page, one row each: sender, title and snippet (the display
/// text joins them line by line); the message id under `idRole` and each part under its own role.
class MailMessageListModel final : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role
    {
        idRole = Qt::UserRole + 1,
        senderRole,      ///< the sender's display name, or "Unknown sender"
        titleRole,       ///< the subject, or "(No subject)"
        snippetRole,     ///< the snippet, or empty
        unreadRole,      ///< true only when the catcher says the message is unread
        attachmentsRole, ///< true when the message has at least one attachment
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
