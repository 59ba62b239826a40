#include "core/upgrades/app/SoftwareUpdater.h"

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotimer.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVAppUpdatePolicy.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StagingFolder.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"
#include "core/packages/transfer/TrustedHTTPTransfer.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

const QString nothingInstalled = QStringLiteral(" Nothing was installed.");

/// The feed host's own addresses: https, the host of the feed, the default port, no user.
bool isFeedOrigin(const QUrl &url, const QUrl &feed)
{
    return url.scheme() == QLatin1String("https") && url.host() == feed.host() &&
           (url.port() == -1 || url.port() == 443) && url.userInfo().isEmpty();
}

std::optional<std::int64_t> buildNumber(const QString &build)
{
    bool ok = false;
    const qlonglong value = build.toLongLong(&ok);
    if (!ok || build.isEmpty() || !build.front().isDigit()) {
        return std::nullopt;
    }
    return value;
}

bool isExecutableFile(const QString &path)
{
    struct stat status = {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode) &&
           (status.st_mode & S_IXUSR) != 0;
}

} // namespace

SoftwareUpdateError::SoftwareUpdateError(int code, QString message, std::optional<int> reason)
    : m_code(code)
    , m_message(std::move(message))
    , m_reason(reason)
    , m_utf8(m_message.toUtf8())
{}

SoftwareUpdater::SoftwareUpdater(Settings settings, SoftwareUpdaterDelegate *delegate, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_delegate(delegate)
    , m_automaticTimer(new QTimer(this))
{
    if (UserDefaults *store = m_settings.store) {
        if (const std::optional<QVariant> automatic = store->value(automaticChecksKey)) {
            m_automaticChecks = UserDefaults::isBooleanTrue(*automatic);
        }
        if (const std::optional<QVariant> last = store->value(lastCheckKey)) {
            const QDateTime time = last->toDateTime();
            if (time.isValid()) {
                m_lastCheck = time;
            }
        }
    }
    m_automaticTimer->setSingleShot(true);
    connect(m_automaticTimer, &QTimer::timeout, this, [this] {
        if (!canCheckForUpdates() || !m_automaticChecks) {
            return;
        }
        if (m_lastCheck && now() < m_lastCheck->addSecs(m_settings.automaticCheckInterval.count())) {
            scheduleAutomaticCheck();
            return;
        }
        beginCycle(false);
    });
}

SoftwareUpdater::~SoftwareUpdater()
{
    m_cancel.cancel();
}

void SoftwareUpdater::start()
{
    if (m_started) {
        return;
    }
    if (m_settings.debianPackage) {
        // Replacing files dpkg owns would leave the package's record wrong and apt fighting back.
        throw SoftwareUpdateError(
            SoftwareUpdateError::startFailed,
            QStringLiteral("apt updates KIV, which its Debian package installed: run sudo "
                           "apt update && sudo apt upgrade."));
    }
    if (m_settings.publicKey.size() != 32) {
        throw SoftwareUpdateError(
            SoftwareUpdateError::startFailed,
            QStringLiteral("This build of KIV carries no update signing key, so it cannot "
                           "update itself."));
    }
    if (m_settings.installPrefix.isEmpty() || !QFileInfo(m_settings.installPrefix).isDir()) {
        throw SoftwareUpdateError(
            SoftwareUpdateError::startFailed,
            QStringLiteral("KIV cannot find the folder it was installed in, so it cannot "
                           "update itself."));
    }
    m_started = true;
    Q_EMIT changed();
    scheduleAutomaticCheck();
}

bool SoftwareUpdater::canCheckForUpdates() const
{
    return m_started && !m_cycleRunning;
}

void SoftwareUpdater::setAutomaticallyChecksForUpdates(bool automatic)
{
    if (m_automaticChecks == automatic) {
        return;
    }
    m_automaticChecks = automatic;
    if (m_settings.store) {
        m_settings.store->setValue(automaticChecksKey, automatic);
    }
    Q_EMIT changed();
    scheduleAutomaticCheck();
}

void SoftwareUpdater::checkForUpdates()
{
    if (canCheckForUpdates()) {
        beginCycle(true);
    }
}

QCoro::Task<> SoftwareUpdater::waitForCycle()
{
    QPointer<SoftwareUpdater> self(this);
    while (self && m_cycleRunning) {
        co_await NextSignal(this, &SoftwareUpdater::cycleEnded);
    }
}

void SoftwareUpdater::beginCycle(bool userInitiated)
{
    m_automaticTimer->stop();
    setCycleRunning(true);
    m_cancel = CancellationToken();
    m_cycle.emplace(runCycle(userInitiated, m_cancel));
}

QCoro::Task<> SoftwareUpdater::runCycle(bool userInitiated, CancellationToken cancel)
{
    QPointer<SoftwareUpdater> self(this);
    // A task runs eagerly up to its first suspension: the caller's check returns first.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self) {
        co_return;
    }
    if (!m_delegate->mayPerformCheck()) {
        endCycle(nullptr);
        co_return;
    }
    setLastCheck(now());
    std::exception_ptr failure;
    std::optional<SoftwareUpdateError> notFound;
    bool installed = false;
    try {
        const AppUpdateItem item = co_await fetchNewestItem(m_delegate->feedURL(), cancel);
        if (!self) {
            co_return;
        }
        m_delegate->shouldProceed(item);
        // Checked before anything is downloaded: the signature covers the size and digest that
        // the download is then held to.
        if (!AppUpdateFeed::hasValidSignature(item, m_settings.publicKey)) {
            throw SoftwareUpdateError(SoftwareUpdateError::signatureInvalid,
                                      QStringLiteral("KIV\u2019s update is not signed with KIV\u2019s key.") +
                                          nothingInstalled);
        }
        m_delegate->didFindValidUpdate(item);
        if (userInitiated) {
            InstallChoice choice = InstallChoice::later;
            if (m_settings.askToInstall) {
                const auto ask = m_settings.askToInstall;
                choice = co_await ask(item);
                if (!self) {
                    co_return;
                }
            }
            if (choice == InstallChoice::later) {
                throw SoftwareUpdateError(SoftwareUpdateError::installationAuthorizeLater,
                                          QStringLiteral("The update will be installed later."));
            }
            if (choice == InstallChoice::cancel) {
                throw SoftwareUpdateError(SoftwareUpdateError::installationCancelled,
                                          QStringLiteral("The update was cancelled."));
            }
            co_await install(item, cancel);
            installed = true;
        }
    } catch (const SoftwareUpdateError &error) {
        failure = std::current_exception();
        if (error.code() == SoftwareUpdateError::noUpdateFound) {
            notFound = error;
        }
    } catch (const CancellationError &) {
        failure = std::make_exception_ptr(SoftwareUpdateError(SoftwareUpdateError::installationCancelled,
                                                              QStringLiteral("The update was cancelled.")));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (notFound) {
        m_delegate->didNotFindUpdate(*notFound);
    } else if (failure) {
        m_delegate->didAbort(failure);
    }
    m_delegate->didFinishCycle(failure);
    endCycle(failure);
    if (installed && m_settings.relaunch) {
        m_settings.relaunch(m_settings.installPrefix + QStringLiteral("/bin/KIV"));
    }
}

QCoro::Task<AppUpdateItem> SoftwareUpdater::fetchNewestItem(QString feed, CancellationToken cancel)
{
    const QUrl feedURL(feed, QUrl::StrictMode);
    QByteArray document;
    try {
        RuntimeHTTPDownload::Request request{
            .url = feedURL,
            .limit = AppUpdateFeed::largestFeedSize,
            .productName = QStringLiteral("KIV update"),
            .configuration = m_settings.session,
            .acceptsURL = [feedURL](const QUrl &url) { return isFeedOrigin(url, feedURL); },
        };
        document = co_await RuntimeHTTPDownload::singleAttempt(std::move(request), cancel);
    } catch (const CancellationError &) {
        throw;
    } catch (const std::exception &error) {
        throw SoftwareUpdateError(SoftwareUpdateError::feedUnavailable,
                                  QStringLiteral("KIV could not check for updates. ") + describeError(error));
    }
    std::vector<AppUpdateItem> items;
    try {
        items = AppUpdateFeed::parse(document);
    } catch (const KIVError &error) {
        throw SoftwareUpdateError(SoftwareUpdateError::feedInvalid, error.message());
    }
    std::optional<AppUpdateItem> newest;
    std::int64_t newestBuild = 0;
    for (const AppUpdateItem &item : items) {
        const std::optional<std::int64_t> build = buildNumber(item.buildVersion);
        if (build && (!newest || *build > newestBuild)) {
            newest = item;
            newestBuild = *build;
        }
    }
    if (!newest) {
        throw SoftwareUpdateError(SoftwareUpdateError::noUpdateFound, QStringLiteral("No update was found."));
    }
    if (newestBuild == m_settings.currentBuild) {
        throw SoftwareUpdateError(SoftwareUpdateError::noUpdateFound, QStringLiteral("No update was found."),
                                  SoftwareUpdateError::onLatestVersion);
    }
    if (newestBuild < m_settings.currentBuild) {
        throw SoftwareUpdateError(SoftwareUpdateError::noUpdateFound, QStringLiteral("No update was found."),
                                  SoftwareUpdateError::newerThanLatest);
    }
    co_return *newest;
}

namespace {

/// Refuses a redirect and any answer but 200, and writes the body to `file` while counting it
/// against the signed `length` and hashing it.
TrustedHTTPTransfer::Hooks archiveHooks(QFile *file, std::shared_ptr<Sha256> sha,
                                        std::shared_ptr<std::uint64_t> received, std::uint64_t length)
{
    return {
        .redirectRefused =
            [](const QUrl &, const TrustedHTTPTransfer::ResponseHead &) {
                throw SoftwareUpdateError(SoftwareUpdateError::downloadFailed,
                                          QStringLiteral("KIV\u2019s update download was sent elsewhere.") +
                                              nothingInstalled);
            },
        .responseArrived =
            [](const TrustedHTTPTransfer::ResponseHead &head) {
                if (!head.isHTTP || head.statusCode != 200) {
                    throw SoftwareUpdateError(
                        SoftwareUpdateError::downloadFailed,
                        QStringLiteral("KIV\u2019s update server answered HTTP %1.").arg(head.statusCode) +
                            nothingInstalled);
                }
            },
        .bodyArrived =
            [file, sha, received, length](QByteArrayView chunk) {
                *received += static_cast<std::uint64_t>(chunk.size());
                if (*received > length) {
                    throw SoftwareUpdateError(SoftwareUpdateError::archiveInvalid,
                                              QStringLiteral("KIV\u2019s update download is larger than its "
                                                             "signed size.") +
                                                  nothingInstalled);
                }
                sha->add(chunk);
                if (file->write(chunk.data(), chunk.size()) != chunk.size()) {
                    throw SoftwareUpdateError(SoftwareUpdateError::downloadFailed,
                                              QStringLiteral("KIV could not save its update: ") +
                                                  file->errorString() + QLatin1Char('.'));
                }
            },
    };
}

/// Downloads the update's archive to `archive`, checking its address, its answer, its signed size
/// while it arrives and its checksum at the end.
QCoro::Task<> downloadUpdateArchive(AppUpdateItem item, QString archive,
                                    std::optional<NetworkSessionConfiguration> session,
                                    CancellationToken cancel)
{
    const QString digest = AppUpdateFeed::archiveDigest(item).value_or(QString());
    QFile file(archive);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        throw SoftwareUpdateError(SoftwareUpdateError::downloadFailed,
                                  QStringLiteral("KIV could not save its update: ") + file.errorString() +
                                      QLatin1Char('.'));
    }
    auto sha = std::make_shared<Sha256>();
    auto received = std::make_shared<std::uint64_t>(0);
    const AppUpdateItem accepted = item;
    TrustedHTTPTransfer::Settings settings{
        .acceptsURL =
            [accepted](const QUrl &url) {
                return KIVAppUpdatePolicy::acceptsArchive(url.toString(QUrl::FullyEncoded),
                                                          accepted.displayVersion, accepted.buildVersion,
                                                          accepted.length);
            },
        .session = std::move(session),
        .resourceTimeout = std::chrono::hours(1),
    };
    const std::uint64_t length = item.length;
    TrustedHTTPTransfer::Hooks hooks = archiveHooks(&file, sha, received, length);
    const QUrl url(*item.archiveURL, QUrl::StrictMode);
    try {
        co_await TrustedHTTPTransfer::run(url, std::move(settings), std::move(hooks), cancel);
    } catch (const SoftwareUpdateError &) {
        throw;
    } catch (const CancellationError &) {
        throw;
    } catch (const std::exception &error) {
        throw SoftwareUpdateError(SoftwareUpdateError::downloadFailed,
                                  QStringLiteral("KIV could not download its update. ") +
                                      describeError(error));
    }
    file.close();
    if (*received != length || QString::fromLatin1(sha->finish().toHex()) != digest) {
        throw SoftwareUpdateError(
            SoftwareUpdateError::archiveInvalid,
            QStringLiteral("KIV\u2019s update download does not match its signed size and "
                           "checksum.") +
                nothingInstalled);
    }
}

/// Unpacks the downloaded archive into `unpacked`, refusing one that unpacks to more than four
/// times its size (at least 1 GiB).
QCoro::Task<> unpackUpdateArchive(QString archive, QString unpacked, std::uint64_t length,
                                  CancellationToken cancel)
{
    try {
        const std::int64_t largestUnpacked =
            std::max<std::int64_t>(4 * static_cast<std::int64_t>(length), 1 << 30);
        // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
        std::function<void(QStringView, QStringView)> noListingCheck;
        TrustedExtraction::ExtractionLimits limits;
        TrustedExtraction::ArchiveSentences sentences = TrustedExtraction::ArchiveSentences::forPackage(
            QStringLiteral("KIV update archive"), QStringLiteral("KIV update folder"));
        co_await TrustedExtraction::extract(archive, unpacked, largestUnpacked, cancel,
                                            std::move(noListingCheck), std::move(limits),
                                            std::move(sentences));
    } catch (const CancellationError &) {
        throw;
    } catch (const std::exception &error) {
        throw SoftwareUpdateError(SoftwareUpdateError::archiveInvalid,
                                  describeError(error) + nothingInstalled);
    }
}

} // namespace

QCoro::Task<> SoftwareUpdater::install(AppUpdateItem item, CancellationToken cancel)
{
    QPointer<SoftwareUpdater> self(this);
    const QString prefix = QFileInfo(m_settings.installPrefix).absoluteFilePath();
    const QString parent = QFileInfo(prefix).absolutePath();
    // Beside the installation, so that the finished folder replaces it in one rename on the
    // same file system.
    StagingFolder staging(parent,
                          QLatin1Char('.') + QFileInfo(prefix).fileName() + QStringLiteral("-update-"));
    const QString archive = staging.filePath(QStringLiteral("KIV.dmg"));
    const QString unpacked = staging.filePath(QStringLiteral("KIV"));

    QCoro::Task<> downloading = downloadUpdateArchive(item, archive, m_settings.session, cancel);
    co_await std::move(downloading);
    QCoro::Task<> unpacking = unpackUpdateArchive(archive, unpacked, item.length, cancel);
    co_await std::move(unpacking);
    if (!self) {
        throw CancellationError();
    }
    if (!isExecutableFile(unpacked + QStringLiteral("/bin/KIV"))) {
        throw SoftwareUpdateError(SoftwareUpdateError::archiveInvalid,
                                  QStringLiteral("KIV\u2019s update archive holds no KIV program.") +
                                      nothingInstalled);
    }
    co_await waitForRelaunchHandOff(item);
    if (!self) {
        throw CancellationError();
    }
    try {
        // One step: the old installation moves into the staging folder, which removes it.
        FileCommit::exchange(unpacked, prefix);
    } catch (const std::exception &error) {
        throw SoftwareUpdateError(SoftwareUpdateError::installationFailed,
                                  QStringLiteral("KIV could not replace its installation. ") +
                                      describeError(error));
    }
}

QCoro::Task<> SoftwareUpdater::waitForRelaunchHandOff(AppUpdateItem item)
{
    QPointer<SoftwareUpdater> self(this);
    auto resumed = std::make_shared<bool>(false);
    const bool postponed = m_delegate->shouldPostponeRelaunch(item, [resumed] { *resumed = true; });
    while (postponed && self && !*resumed) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
}

void SoftwareUpdater::endCycle(std::exception_ptr)
{
    setCycleRunning(false);
    scheduleAutomaticCheck();
    Q_EMIT cycleEnded();
}

void SoftwareUpdater::setCycleRunning(bool running)
{
    if (m_cycleRunning != running) {
        m_cycleRunning = running;
        Q_EMIT changed();
    }
}

void SoftwareUpdater::setLastCheck(QDateTime time)
{
    m_lastCheck = time;
    if (m_settings.store) {
        m_settings.store->setValue(lastCheckKey, time);
    }
    Q_EMIT changed();
}

void SoftwareUpdater::scheduleAutomaticCheck()
{
    m_automaticTimer->stop();
    if (!m_started || !m_automaticChecks || m_cycleRunning) {
        return;
    }
    const QDateTime due =
        m_lastCheck ? m_lastCheck->addSecs(m_settings.automaticCheckInterval.count()) : now();
    const qint64 wait = std::max<qint64>(0, now().msecsTo(due));
    // QTimer counts in int milliseconds; a longer wait is started again when it ends.
    m_automaticTimer->start(static_cast<int>(std::min<qint64>(wait, 24LL * 3600 * 1000)));
}

QDateTime SoftwareUpdater::now() const
{
    return m_settings.clock ? m_settings.clock() : QDateTime::currentDateTimeUtc();
}

} // namespace kiv
