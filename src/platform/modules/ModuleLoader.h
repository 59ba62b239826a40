#pragma once

#include <mutex>
#include <stdexcept>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

namespace kiv {

/// A module is missing or cannot be opened; `what()` is the loader's sentence.
class ModuleUnavailable final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Opens one of KIV's own modules (a shared library built with the programs) when it is first
/// needed, so that a program that never needs it never maps it or the libraries it links. A
/// module is looked for beside the program, in its installation's lib/kiv folder, then, for a
/// program run from the build tree it was built in, in that build's lib/kiv folder. Once opened
/// the module stays loaded with the instance it made; an open that failed is tried again on the
/// next call. Safe to call from any thread.
class ModuleLoader final
{
public:
    /// `fileName` is the module's file ("kiv-openssl.so"); `title` names it in the failure
    /// sentence ("cryptography module"); `interfaceId` is the interface its instance must have.
    ModuleLoader(QString fileName, QString title, const char *interfaceId);
    /// The same, looking only at `locations` (paths of the file), the first that exists.
    ModuleLoader(QString fileName, QString title, const char *interfaceId, QStringList locations);
    ModuleLoader(const ModuleLoader &) = delete;
    ModuleLoader &operator=(const ModuleLoader &) = delete;

    /// The module's instance, or nullptr when it cannot be opened; `failure()` then says why.
    QObject *instance();
    /// The sentence of the last failure to open the module, naming its file.
    QString failure() const;

    /// Where a module is looked for: lib/kiv beside the running program's folder, then, for a
    /// program in the build tree, the build's own module folder.
    static QStringList locationsOf(const QString &fileName);

private:
    QObject *open();

    QString m_fileName;
    QString m_title;
    const char *m_interfaceId;
    QStringList m_locations;
    mutable std::mutex m_mutex;
    QPointer<QObject> m_instance;
    QString m_failure;
};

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
