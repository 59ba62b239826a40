#include "core/inspector/InspectorMailInboxState.h"

#include <algorithm>

namespace kiv {

void InspectorMailInboxState::begin(const std::optional<QUuid> &sourceID)
{
    m_revision = QUuid::createUuid();
    if (sourceID == m_sourceID) {
        return; // the old list stays until a page of the new load arrives
    }
    m_sourceID = sourceID;
    m_messages.clear();
    m_total = 0;
    selection.reset();
}

bool InspectorMailInboxState::apply(const InspectorMailPage &page, const QUuid &revision)
{
    if (revision != m_revision || !m_sourceID) {
        return false;
    }
    if (m_messages != page.messages) {
        m_messages = page.messages;
    }
    m_total = page.messagesCount.value_or(page.total);
    if (selection &&
        std::none_of(m_messages.begin(), m_messages.end(),
                     [this](const InspectorMailSummary &message) { return message.id == *selection; })) {
        selection.reset();
    }
    return true;
}

void InspectorMailInboxState::markRead(const QString &id)
{
    const auto message =
        std::find_if(m_messages.begin(), m_messages.end(),
                     [&id](const InspectorMailSummary &candidate) { return candidate.id == id; });
    if (message != m_messages.end() && message->read != true) {
        message->read = true;
    }
}

} // namespace kiv
