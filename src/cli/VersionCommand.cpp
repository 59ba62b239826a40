#include "cli/VersionCommand.h"

#include <cstdio>

#include <QCoreApplication>

#include "core/foundation/DataRoot.h"
#include "core/versionreport/KIVVersionReport.h"

namespace kiv {

void runVersionCommand(const QStringList &arguments, const PackageSource &source)
{
    const bool json = KIVVersionReport::jsonRequested(arguments);
    const KIVVersionReport::Application application =
        KIVVersionReport::application(QCoreApplication::applicationFilePath());
    const KIVVersionReport report = KIVVersionReport::load(
        DataRoot::current(), application, KIVVersionReport::Sources::from(source, HostPlatform::current()));
    const QByteArray output = json ? report.json() : report.text().toUtf8() + '\n';
    std::fwrite(output.constData(), 1, static_cast<std::size_t>(output.size()), stdout);
}

} // namespace kiv
