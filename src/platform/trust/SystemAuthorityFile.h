#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "platform/trust/SystemTrustStore.h"

namespace kiv {

/// The root side of changing the machine-wide store: what the helper-setup program does with the
/// authority file a user hands it. Root reads only what that user could read, takes one PEM
/// certificate of a certificate authority and nothing else, and changes only the store's one
/// file. Every failure is a std::runtime_error with one sentence for the user. Blocks; made for a
/// program that does one thing and ends.
namespace SystemAuthorityFile {

/// Files of this size or larger are no authority certificate.
inline constexpr qsizetype largestFile = 100'000;

/// The bytes of the regular file `path`, opened with the identity of `user` (its groups too),
/// never through a link at its end, and only when smaller than `largestFile`.
QByteArray readAs(const QString &path, uid_t user);

/// The one certificate `bytes` hold, written anew as PEM, when it is a certificate authority (basic
/// constraints with CA true). Refused when the bytes hold no certificate, more than one, another
/// PEM block beside it, or a certificate that is no authority. `path` names the file in the
/// sentence.
QByteArray authorityPem(QByteArrayView bytes, const QString &path);

/// Places `pem` as the store's file, mode 0644: written to a new file in the store's folder and
/// renamed over the name in one step, so that a link standing there is replaced, never followed.
void place(const QByteArray &pem, const SystemTrustStore &store);

/// Removes the store's file (a link there is removed itself, its target untouched); nothing to do
/// when it is missing.
void remove(const SystemTrustStore &store);

} // namespace SystemAuthorityFile
} // namespace kiv
