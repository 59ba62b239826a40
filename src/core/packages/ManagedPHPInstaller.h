#pragma once

#include <set>

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// Installs managed PHP runtimes and proves downloaded programs before they are accepted.
/// No state.
namespace ManagedPHPInstaller {

/// What the command-line probe of a PHP build prints, as one JSON object.
struct Probe
{
    QString version;     ///< PHP_VERSION
    QString sapi;        ///< PHP_SAPI
    QStringList modules; ///< get_loaded_extensions(), spelled as PHP spells them

    friend bool operator==(const Probe &, const Probe &) = default;
};
void from_json(const nlohmann::json &json, Probe &probe);

/// The structural check of a downloaded program or PHP extension module, made on the file's
/// bytes without running it: a 64-bit little-endian ELF image for `architecture` ("x86_64" or
/// "aarch64"), a program (`isExtension` false) or a shared object that is not a program
/// (`isExtension` true), whose interpreter lies in the system's library folders and whose
/// libraries and library search paths lie there or inside its own package. Reads only the
/// headers, the dynamic section and the names it refers to, so a large file costs no more than
/// a small one. Callers apply their own size limit before reading the file.
/// Throws KIVError for every refusal. Thread-safe.
void validateMachO(QByteArrayView data, const QString &architecture, bool isExtension);

/// Runs `<directory>/php` and `<directory>/php-fpm` with configuration files and library
/// injection switched off, and requires that they report exactly `expectedVersion`, the
/// command-line server API and every one of `requiredModules()`. Changes nothing on disk.
/// Throws KIVError for a wrong report, the runner's errors for a probe that fails to run, and
/// the JSON reader's error for output that is not the expected object.
QCoro::Task<> verifyBinaries(QString directory, QString expectedVersion, CancellationToken cancel);

/// The lower-case names of the extensions every managed PHP command-line program must load.
const std::set<QString> &requiredModules();

} // namespace ManagedPHPInstaller
} // namespace kiv
