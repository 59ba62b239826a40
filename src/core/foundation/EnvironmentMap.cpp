#include "core/foundation/EnvironmentMap.h"

#include <unistd.h>

#include <cstring>

namespace kiv {

EnvironmentMap currentEnvironment()
{
    // Read from the process's own list, as QProcessEnvironment reads it (an entry without "="
    // is passed over, a name given twice keeps its last value), without its copy and sorting:
    // every start of a program asks for it.
    EnvironmentMap environment;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char *equal = std::strchr(*entry, '=');
        if (equal == nullptr) {
            continue;
        }
        environment.insert_or_assign(QString::fromLocal8Bit(*entry, equal - *entry),
                                     QString::fromLocal8Bit(equal + 1));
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
