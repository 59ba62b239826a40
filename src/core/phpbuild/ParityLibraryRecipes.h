#pragma once

#include <map>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ProcessResult.h"

namespace kiv {

class ParityStepRunner;

/// How the five parity libraries are built static only into the prefix, each against what the
/// prefix already holds (OpenSSL, zlib, bzip2, FreeType, libjpeg, libpng, libwebp, Zstandard) and
/// the C library's own iconv, pinned to the upstream archives of Debian's source packages.
namespace ParityLibraryRecipes {

/// Where one preparation's recipes work.
struct Context
{
    std::map<QString, QString> sources; ///< package name → unpacked top folder
    QString prefix;
    QString directory; ///< the work folder; out-of-tree builds go to `build-<name>` in it
    QString jobs;      ///< make's job count as text
};

/// gettext 0.21: only its runtime library libintl (gettext-runtime/intl), always the copy
/// included in the tree, also where the C library has its own gettext.
QCoro::Task<> gettext(ParityStepRunner *runner, Context context, CancellationToken cancel);
/// unixODBC 2.3.11, the driver manager without drivers, readline or editline, with libltdl built
/// into it. Debian's archive carries no configure script and no libltdl: autoreconf makes them
/// from Debian's libtool first, and libltdl's licence joins unixODBC's.
QCoro::Task<> unixODBC(ParityStepRunner *runner, Context context, CancellationToken cancel);
/// OpenLDAP 2.5.13: only its include and libraries folders (libldap, liblber), TLS by OpenSSL.
QCoro::Task<> openLDAP(ParityStepRunner *runner, Context context, CancellationToken cancel);
/// The IMAP c-client of alpine 2.26, built inside its own tree with OpenSSL for glibc Linux
/// without PAM or Kerberos; installs `lib/libc-client.a` and the headers in `include/c-client`.
QCoro::Task<> imap(ParityStepRunner *runner, Context context, CancellationToken cancel);
/// ImageMagick 6.9.11-60 (MagickCore, MagickWand) with the prefix's bzip2, FreeType, JPEG, PNG,
/// WebP, zlib and Zstandard delegates and no other.
QCoro::Task<> imageMagick(ParityStepRunner *runner, Context context, CancellationToken cancel);

/// Makes libcurl.pc name liblber after every libldap, which a static libldap needs behind it.
/// Throws the platform's error when the file is missing.
void addLberToCurl(const QString &prefix);

/// The compiler flags of the IMAP build: the environment's `CFLAGS` (also when empty), "-O2"
/// without one, then position-independent code and the OpenSSL 1.1 interface the tree needs for
/// OpenSSL 3.
QString imapCompilerFlags(const EnvironmentMap &environment);
/// odbc.pc without the libtool archive of the built-in libltdl, which no linker can read.
QString withoutLibltdlArchive(QString pkgConfig);
/// `pkgConfig` with "-llber" after every "-lldap" word.
QString withLberAfterLdap(QString pkgConfig);
/// After the IMAP make step (whatever its exit status, `make`): copies the c-client archive to
/// `<prefix>/lib/libc-client.a` (an existing one is the platform's error) and its headers to
/// `<prefix>/include/c-client`, those of c-client before those of src/osdep/unix. Without the
/// archive throws KIVError "The IMAP client library could not be built." with the make output's
/// last 6,000 characters.
void installIMAPLibrary(const QString &source, const QString &prefix, const ProcessResult &make);

/// The toolkit's OAuth2 authenticators ask the application for credentials through the callback
/// `mm_login_method`, which PHP's imap extension (written for the older toolkit) does not define,
/// so nothing linked against the library would link. Adds to the tree under `source` a weak
/// default that offers no credentials (the OAuth2 authenticators then decline; an application's
/// own callback wins), once.
void addDefaultLoginMethod(const QString &source);
/// Copies `from` to `to` unless something is already at `to`. Throws the platform's error.
void copyUnlessPresent(const QString &from, const QString &to);

} // namespace ParityLibraryRecipes
} // namespace kiv
