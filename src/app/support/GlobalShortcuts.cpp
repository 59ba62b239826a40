#include "app/support/GlobalShortcuts.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "platform/defaults/UserDefaults.h"

namespace kiv {

GlobalShortcuts::GlobalShortcuts(const UserDefaults &defaults)
{
    const std::optional<QVariant> stored = defaults.value(defaultsKey);
    if (!stored) {
        return;
    }
    const QByteArray text = stored->typeId() == QMetaType::QByteArray ? stored->toByteArray()
                                                                       : stored->toString().toUtf8();
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject()) {
        m_error = QStringLiteral("The saved keyboard shortcuts could not be read, so none are active.");
        return;
    }
    const QJsonObject object = document.object();
    for (auto entry = object.begin(); entry != object.end(); ++entry) {
        if (entry.value().isString() && !entry.value().toString().isEmpty()) {
            m_bindings.emplace(entry.key(), entry.value().toString());
        }
    }
}

void GlobalShortcuts::shutDown()
{
    m_isEnabled = false;
    m_bindings.clear();
}

} // namespace kiv
