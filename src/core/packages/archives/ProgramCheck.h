#pragma once

#include <sys/stat.h>

#include <QByteArrayView>
#include <QString>

namespace kiv {

/// The structural check of a downloaded program or extension module, made on the file's bytes
/// without running it. Every package road checks its programs here.
namespace ProgramCheck {

/// A 64-bit little-endian ELF image for `architecture` ("x86_64" or "aarch64"), a program
/// (`isExtension` false) or a shared object that is not a program (`isExtension` true), whose
/// interpreter lies in the system's library folders and whose libraries and library search paths
/// lie there or inside its own package. Reads only the headers, the dynamic section and the names
/// it refers to. Callers apply their own size limit before reading the file. Throws KIVError for
/// every refusal. Thread-safe.
void validate(QByteArrayView data, const QString &architecture, bool isExtension);

/// `validate` on the file at `path`, mapped rather than read so that a program of a hundred
/// megabytes costs only the pages the check touches. A final symbolic link is not followed, and
/// anything but a non-empty regular file is refused like a foreign image. Throws KIVError, or the
/// platform's error when the file cannot be opened or mapped.
void validateFile(const QString &path, const QString &architecture, bool isExtension);

/// `validateFile` on a file the caller has opened and examined (`status` is its `fstat`), for
/// callers that first prove it is the file they listed. `path` only names it in errors.
void validateOpened(int descriptor, const struct stat &status, const QString &path,
                    const QString &architecture, bool isExtension);

/// The processor name `validate` takes for a package or host architecture: "aarch64" for
/// "arm64", any other name unchanged.
QString executableArchitecture(const QString &architecture);

} // namespace ProgramCheck
} // namespace kiv
