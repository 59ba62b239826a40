#include "cli/VersionCommand.h"

#include <cstdio>

#include <QCoreApplication>

#include "core/foundation/DataRoot.h"
#include "core/packages/trust/TrustedPackageOrigin.h"
#include "core/versionreport/KIVVersionReport.h"

namespace kiv {

void runVersionCommand(const QStringList &arguments, const PackageSource &build)
{
    const bool json = KIVVersionReport::jsonRequested(arguments);
    const DataRoot root = DataRoot::current();
    const PackageSource source = TrustedPackageOrigin::trusted(root, build);
    const KIVVersionReport::Application application =
        KIVVersionReport::application(QCoreApplication::applicationFilePath());
    const KIVVersionReport report = KIVVersionReport::load(
        root, application, KIVVersionReport::Sources::from(source, HostPlatform::current()));
    const QByteArray output = json ? report.json() : report.text().toUtf8() + '\n';
    std::fwrite(output.constData(), 1, static_cast<std::size_t>(output.size()), stdout);
}

} // namespace kiv
