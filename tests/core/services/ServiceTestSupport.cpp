#include "core/services/ServiceTestSupport.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"

namespace kiv::test {

QCoro::Task<> FakeEngines::install(ServiceKind, QString, std::optional<QString>, ProgressFunction,
                                   CancellationToken)
{
    ++installs;
    if (installFailure) {
        std::rethrow_exception(installFailure);
    }
    co_return;
}

std::optional<PrebuiltServiceDownload::InstalledRuntime>
FakeEngines::installed(ServiceKind kind, const QString &, const std::optional<QString> &, bool) const
{
    const auto found = packages.find(kind);
    if (found == packages.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<PrebuiltServiceDownload::InstalledRuntime>
FakeEngines::installedPackage(const QString &packageID, ServiceKind kind, bool) const
{
    const auto found = packages.find(kind);
    if (found == packages.end() || found->second.package.id != packageID) {
        return std::nullopt;
    }
    return found->second;
}

QCoro::Task<PrebuiltServiceDownload::Catalog> FakeEngines::catalog(CancellationToken)
{
    throw KIVError(QStringLiteral("These tests have no service catalogue."));
    co_return {};
}

PrebuiltServiceDownload::Manifest FakeEngines::verify(const QByteArray &) const
{
    throw KIVError(QStringLiteral("These tests have no service catalogue."));
}

QCoro::Task<PrebuiltServiceDownload::InstalledRuntime> FakeEngines::download(PrebuiltServiceDownload::Package,
                                                                             PrebuiltServiceDownload::Catalog,
                                                                             ProgressFunction,
                                                                             CancellationToken)
{
    throw KIVError(QStringLiteral("These tests have no service catalogue."));
    co_return {};
}

ServiceRegistryFixture::ServiceRegistryFixture()
{
    reload();
}

ServiceRegistryFixture::~ServiceRegistryFixture() = default;

ServiceManager &ServiceRegistryFixture::reload()
{
    m_manager.reset();
    m_manager = std::make_unique<ServiceManager>(
        ServiceManager::Context{.root = root(), .engines = &engines, .ports = ports});
    return *m_manager;
}

QByteArray ServiceRegistryFixture::registryFile() const
{
    QFile file(root().servicesRegistry());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void crashAfter(const std::function<void()> &steps)
{
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            steps();
        } catch (...) {
            ::_exit(3);
        }
        ::raise(SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the steps failed with " << status;
}

int freePortFrom(int first)
{
    for (int port = first; port < 65535; ++port) {
        if (!ServiceManager::portIsOpen(port)) {
            return port;
        }
    }
    return 65535;
}

} // namespace kiv::test
