#include "app/support/GlobalShortcuts.h"

#include <algorithm>

#include <QJsonDocument>
#include <QJsonObject>

#include "core/foundation/KIVError.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

GlobalShortcuts::GlobalShortcuts(UserDefaults &defaults)
    : m_defaults(&defaults)
{
    const std::optional<QVariant> stored = defaults.value(defaultsKey);
    if (!stored) {
        return;
    }
    const QByteArray text =
        stored->typeId() == QMetaType::QByteArray ? stored->toByteArray() : stored->toString().toUtf8();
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

const std::vector<GlobalShortcuts::Action> &GlobalShortcuts::actions()
{
    static const std::vector<Action> all{
        {QStringLiteral("openKIV"), QStringLiteral("Show KIV")},
        {QStringLiteral("captureProject"), QStringLiteral("Capture Dumps of the Selected Site")},
        {QStringLiteral("refresh"), QStringLiteral("Refresh Environment")},
        {QStringLiteral("stopAll"), QStringLiteral("Stop All KIV Processes")},
    };
    return all;
}

void GlobalShortcuts::setBinding(const QString &action, const QString &keys)
{
    const std::vector<Action> &all = actions();
    const auto known =
        std::find_if(all.begin(), all.end(), [&action](const Action &entry) { return entry.name == action; });
    if (known == all.end()) {
        throw KIVError(QStringLiteral("KIV has no action called ") + action + QStringLiteral("."));
    }
    if (!keys.isEmpty()) {
        // Named apart: clang 14 cannot capture a structured binding in the lambda below.
        for (const auto &binding : m_bindings) {
            const QString &other = binding.first;
            if (other != action && binding.second == keys) {
                const auto holder = std::find_if(
                    all.begin(), all.end(), [&other](const Action &entry) { return entry.name == other; });
                throw KIVError(keys + QStringLiteral(" is already the shortcut of ‘") +
                               (holder == all.end() ? other : holder->title) + QStringLiteral("’."));
            }
        }
        m_bindings[action] = keys;
    } else {
        m_bindings.erase(action);
    }
    m_error.reset();
    store();
}

void GlobalShortcuts::store()
{
    QJsonObject object;
    for (const auto &[action, keys] : m_bindings) {
        object.insert(action, keys);
    }
    m_defaults->setValue(defaultsKey,
                         QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void GlobalShortcuts::shutDown()
{
    m_isEnabled = false;
    m_bindings.clear();
}

} // namespace kiv
