#pragma once

#include <map>
#include <optional>

#include <QString>
#include <QStringList>

#include "core/packages/services/PrebuiltServicePackage.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "core/software/ServiceKind.h"
#include "platform/host/HostPlatform.h"

namespace kiv {

/// Which engine versions an instance may ask for, and which newer package it may move to. Pure
/// rules; the only outside input is the machine they run on.
namespace ServiceRuntimeUpdatePolicy {

/// True for a built-in choice of the kind ("Default" included), for MinIO a release identifier
/// that is its own release line, for PostgreSQL and Mailpit a major number of one to three digits,
/// and for every other kind a "major.minor" line of one to three digits each.
bool validSelection(const QString &version, ServiceKind kind);

/// Per kind with a usable package: "Default" first when one of its packages carries that alias,
/// then its release lines, newest first.
std::map<ServiceKind, QStringList> versionChoices(const PrebuiltServiceDownload::Manifest &manifest,
                                                  const HostPlatform &host = HostPlatform::current());

/// The newest usable package of the binding's kind and release line that is not older than the
/// bound version (a pre-release only for a pre-release binding); none when the binding names no
/// package, is on that package already, or two packages share the newest version.
std::optional<PrebuiltServiceDownload::Package> candidate(const ServiceRuntimeBinding &binding,
                                                          const PrebuiltServiceDownload::Manifest &manifest,
                                                          const HostPlatform &host = HostPlatform::current());

} // namespace ServiceRuntimeUpdatePolicy
} // namespace kiv
