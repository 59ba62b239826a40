#pragma once

#include <mutex>

#include <QObject>
#include <QString>

#include "platform/modules/ModuleLoader.h"

namespace kiv {

/// The implementation of `Interface` a program uses: the one it links itself, when it says so
/// before the first use (the privileged programs, which never open code from elsewhere), else the
/// one of the module, opened on first use. `Interface` is declared with Q_DECLARE_INTERFACE and
/// used through const members only.
template <class Interface> class LinkedOrModule final
{
public:
    LinkedOrModule(QString fileName, QString title)
        : m_loader(std::move(fileName), std::move(title), qobject_interface_iid<Interface *>())
    {}

    /// From now on `implementation` (which outlives every use) is used, and no module is opened.
    void link(const Interface &implementation)
    {
        const std::lock_guard lock(m_mutex);
        m_linked = &implementation;
    }

    /// Throws ModuleUnavailable with the loader's sentence when the module cannot be opened.
    const Interface &get()
    {
        {
            const std::lock_guard lock(m_mutex);
            if (m_linked != nullptr) {
                return *m_linked;
            }
        }
        const Interface *opened = qobject_cast<Interface *>(m_loader.instance());
        if (opened == nullptr) {
            throw ModuleUnavailable(m_loader.failure().toStdString());
        }
        return *opened;
    }

private:
    std::mutex m_mutex;
    const Interface *m_linked = nullptr;
    ModuleLoader m_loader;
};

} // namespace kiv
