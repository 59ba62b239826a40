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
    /// Whether the module's file is at one of its locations (opened or not).
    bool isInstalled() const;

    /// Where a module is looked for: the installation's module folder as seen from the programs'
    /// folder, then as seen from the internal programs' folder, then, for a program in the build
    /// tree, the build's own module folder.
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

} // namespace kiv
