#include "app/views/mail/MailMessageListModel.h"

namespace kiv {

void MailMessageListModel::setMessages(std::vector<InspectorMailSummary> messages)
{
    if (messages == m_messages) {
        return; // a poll that brings the same page keeps the selection and scroll position
    }
    beginResetModel();
    m_messages = std::move(messages);
    endResetModel();
}

int MailMessageListModel::row(const QString &id) const
{
    for (std::size_t index = 0; index < m_messages.size(); ++index) {
        if (m_messages[index].id == id) {
            return static_cast<int>(index);
        }
    }
    return -1;
}

int MailMessageListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_messages.size());
}

QVariant MailMessageListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const InspectorMailSummary &message = m_messages[static_cast<std::size_t>(index.row())];
    const QString sender = message.from ? message.from->display() : QStringLiteral("Unknown sender");
    switch (role) {
    case Qt::DisplayRole:
        return sender + u'\n' + message.title() + u'\n' + message.snippet.value_or(QString());
    case Qt::AccessibleTextRole:
        return (message.read == false ? QStringLiteral("Unread, ") : QString()) + sender +
               QStringLiteral(", ") + message.title();
    case senderRole:
        return sender;
    case titleRole:
        return message.title();
    case snippetRole:
        return message.snippet.value_or(QString());
    case unreadRole:
        return message.read == false;
    case attachmentsRole:
        return message.attachments.value_or(0) >= 1;
    case idRole:
        return message.id;
    default:
        return {};
    }
}

} // namespace kiv
