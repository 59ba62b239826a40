#include "core/foundation/EnvironmentMap.h"

#include <QProcessEnvironment>

namespace kiv {

EnvironmentMap currentEnvironment()
{
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    EnvironmentMap environment;
    const QStringList names = system.keys();
    for (const QString &name : names) {
        environment.emplace(name, system.value(name));
    }
    return environment;
}

EnvironmentMap adjustedEnvironment(EnvironmentMap base, const EnvironmentMap &adding,
                                   const std::set<QString> &removing)
{
    for (const QString &name : removing) {
        base.erase(name);
    }
    for (const auto &[name, value] : adding) {
        base[name] = value;
    }
    return base;
}

std::vector<QByteArray> environmentEntries(const EnvironmentMap &environment)
{
    std::vector<QByteArray> entries;
    entries.reserve(environment.size());
    for (const auto &[name, value] : environment) {
        entries.push_back(name.toUtf8() + '=' + value.toUtf8());
    }
    return entries;
}

std::vector<char *> nullTerminatedPointers(std::vector<QByteArray> &texts)
{
    std::vector<char *> pointers;
    pointers.reserve(texts.size() + 1);
    for (QByteArray &text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace kiv
