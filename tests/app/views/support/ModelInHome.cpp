#include "ModelInHome.h"

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLayout>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/Appearance.h"
#include "app/shell/MainWindow.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SyncWait.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"

namespace kiv::test {

namespace {

DataRoot madeRoot(const QString &path)
{
    KIVPaths::ensureDirectory(path);
    return DataRoot(path);
}

} // namespace

ModelInHome::ModelInHome()
    : m_dataRoot("KIV_HOME", m_home.filePath(QStringLiteral("data")))
{
    make(PackageSources::fromBuildSettings(), std::nullopt);
}

ModelInHome::ModelInHome(const PackageSource &packages, const NetworkSessionConfiguration &session)
    : m_dataRoot("KIV_HOME", m_home.filePath(QStringLiteral("data")))
{
    PackageSources sources = PackageSources::fromBuildSettings();
    sources.signedPackages = packages;
    make(std::move(sources), session);
}

ModelInHome::ModelInHome(PackageSources sources, const NetworkSessionConfiguration &session)
    : m_dataRoot("KIV_HOME", m_home.filePath(QStringLiteral("data")))
{
    make(std::move(sources), session, nullptr);
}

ModelInHome::ModelInHome(std::shared_ptr<const CloudflareDomainDiscovery> discovery)
    : m_dataRoot("KIV_HOME", m_home.filePath(QStringLiteral("data")))
{
    make(PackageSources::fromBuildSettings(), std::nullopt, std::move(discovery));
}

ModelInHome::ModelInHome(const std::function<LocalRoutingManager::Context(const DataRoot &)> &routing)
    : m_dataRoot("KIV_HOME", m_home.filePath(QStringLiteral("data")))
{
    make(PackageSources::fromBuildSettings(), std::nullopt, nullptr,
         routing(DataRoot(m_home.filePath(QStringLiteral("data")))));
}

ModelInHome::ModelInHome(const DataRootFiles &files)
    : m_dataRoot("KIV_HOME", m_home.filePath(QStringLiteral("data")))
{
    QDir().mkpath(m_home.filePath(QStringLiteral("data")));
    for (const auto &[path, content] : files.files) {
        writeFile(m_home.filePath(QStringLiteral("data/") + path), content);
    }
    make(PackageSources::fromBuildSettings(), std::nullopt);
}

void ModelInHome::make(PackageSources sources, std::optional<NetworkSessionConfiguration> session,
                       std::shared_ptr<const CloudflareDomainDiscovery> discovery,
                       std::optional<LocalRoutingManager::Context> routing)
{
    const QString rootPath = m_home.filePath(QStringLiteral("data"));
    m_model = std::make_unique<AppModel>(AppModel::Settings{
        .root = madeRoot(rootPath),
        .sources = std::move(sources),
        .downloadSession = std::move(session),
        .isDefaultRoot = false,
        // The data root is a custom one, but a test that brings a routing context wants routing.
        .hasCustomHome = !routing,
        .routing = routing ? std::move(*routing) : LocalRoutingManager::Context{.root = DataRoot(rootPath)},
        .domainDiscovery = std::move(discovery),
        .sitePorts = test::sitePortsOfItsOwn(),
        .servicePorts = test::servicePortsOfItsOwn(),
    });
}

ModelInHome::~ModelInHome()
{
    awaitWithin(m_model->shutDown());
}

void ModelInHome::load()
{
    // A database server another test or the machine runs would otherwise be offered once in a
    // sheet over the window, which takes the keyboard and the clicks the window tests send. The
    // offer itself is tested with a fixture of its own.
    m_model->databaseDiscovery().finishDatabaseOffer();
    awaitWithin(m_model->refresh(), std::chrono::seconds(120));
    EXPECT_TRUE(m_model->didLoad());
}

Site ModelInHome::addSite(const QString &name, const std::map<QString, QByteArray> &files)
{
    const QString folder = m_home.filePath(QStringLiteral("projects/") + name);
    QDir().mkpath(folder);
    for (const auto &[path, content] : files) {
        writeFile(folder + QLatin1Char('/') + path, content);
    }
    Site site = m_model->sites().link(folder);
    // Chosen here rather than from the registry's fixed range, which tests running side by side
    // would share.
    site.port = freeLoopbackPort();
    site.httpsPort = freeLoopbackPort();
    syncWait(m_model->sites().updateInBackground(site));
    return stored(site.id);
}

Site ModelInHome::addProxy(const QString &name, const QString &target)
{
    Site site = m_model->sites().linkProxy(name, target);
    site.port = freeLoopbackPort();
    syncWait(m_model->sites().updateInBackground(site));
    return stored(site.id);
}

Site ModelInHome::stored(const QUuid &id) const
{
    for (const Site &site : m_model->sites().sites()) {
        if (site.id == id) {
            return site;
        }
    }
    ADD_FAILURE() << "no stored site " << id.toString().toStdString();
    return {};
}

bool ModelInHome::isRunning(const Site &site) const
{
    return m_model->sites().state(site).isRunning();
}

namespace {

bool holdsWebView(const QWidget &widget)
{
    if (widget.inherits("QWebEngineView")) {
        return true;
    }
    const QList<QWidget *> children = widget.findChildren<QWidget *>();
    return std::any_of(children.begin(), children.end(), [](const QWidget *child) {
        return child->isVisible() && child->inherits("QWebEngineView");
    });
}

bool isBlank(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != image.pixel(0, 0)) {
                return false;
            }
        }
    }
    return true;
}

/// What `widget` shows. A web view draws past the widget's own painting, so a grab of the widget
/// leaves it blank; on an X display the server's copy of the screen holds what it drew.
QPixmap shownPicture(QWidget &widget)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !widget.isVisible() ||
        !holdsWebView(widget)) {
        return widget.grab();
    }
    widget.window()->raise();
    waitUntil(
        [&widget] { return widget.window()->windowHandle() && widget.window()->windowHandle()->isExposed(); },
        std::chrono::seconds(5));
    const QPoint origin = widget.mapToGlobal(QPoint(0, 0));
    const auto capture = [&] {
        return widget.screen()->grabWindow(0, origin.x(), origin.y(), widget.width(), widget.height());
    };
    // The view draws its first frame a little after its page loaded: until then the area is blank.
    QPixmap picture;
    waitUntil(
        [&] {
            picture = capture();
            return !isBlank(picture.toImage());
        },
        std::chrono::seconds(10));
    return picture;
}

/// Whether this run wants every picture in the dark palette too, as <name>-dark.png beside it
/// (scripts/screenshots.sh asks with KIV_SCREENSHOTS_DARK=1). A picture already drawn dark is not
/// drawn again.
bool wantsDarkPicture(const QWidget &widget)
{
    return qEnvironmentVariableIntValue("KIV_SCREENSHOTS_DARK") == 1 &&
           widget.palette().color(QPalette::Window).lightness() >= 128;
}

/// The app in the dark appearance while this lives, applied as the Settings window's "Appearance"
/// applies it to a running app; then the palettes and icon theme it had before.
class DarkAppearance
{
public:
    DarkAppearance()
        : m_palette(QApplication::palette())
        , m_checkBoxes(QApplication::palette("QCheckBox"))
        , m_radioButtons(QApplication::palette("QRadioButton"))
        , m_theme(QIcon::themeName())
    {
        Appearance::applyPalette(Appearance::palette(QStringLiteral("dark"), m_palette));
        deliverPaletteChanges();
    }
    ~DarkAppearance()
    {
        Appearance::applyPalette(m_palette);
        QApplication::setPalette(m_checkBoxes, "QCheckBox");
        QApplication::setPalette(m_radioButtons, "QRadioButton");
        QIcon::setThemeName(m_theme);
        deliverPaletteChanges();
    }
    DarkAppearance(const DarkAppearance &) = delete;
    DarkAppearance &operator=(const DarkAppearance &) = delete;

private:
    /// The app's palette reaches its widgets through posted events; only those are delivered,
    /// so nothing else the app awaits moves on between the two pictures.
    static void deliverPaletteChanges()
    {
        for (const QEvent::Type type : {QEvent::ApplicationPaletteChange, QEvent::PaletteChange}) {
            QCoreApplication::sendPostedEvents(nullptr, type);
        }
    }

    QPalette m_palette;
    QPalette m_checkBoxes;
    QPalette m_radioButtons;
    QString m_theme;
};

QString picturePath(const QString &area, const QString &name)
{
    const QString folder = QStringLiteral(KIV_SCREENSHOT_DIR) + QLatin1Char('/') + area;
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + name + QStringLiteral(".png");
}

QString screenshotPath(const QString &area, const QString &name)
{
    QApplication::processEvents();
    return picturePath(area, name);
}

} // namespace

QSize firstRunPageSize(AppModel &model)
{
    MainWindow window(&model);
    window.resize(MainWindow::firstRunSize);
    window.show();
    window.layout()->activate();
    return window.findChild<QWidget *>(QStringLiteral("pages"))->size();
}

void saveScreenshot(QWidget &widget, const QString &area, const QString &name)
{
    const QString path = screenshotPath(area, name);
    EXPECT_TRUE(shownPicture(widget).save(path)) << path.toStdString();
    if (wantsDarkPicture(widget)) {
        // The same widget grabbed again after the switch: far cheaper than building the page again.
        const DarkAppearance dark;
        const QString darkPath = picturePath(area, name + QStringLiteral("-dark"));
        EXPECT_TRUE(shownPicture(widget).save(darkPath)) << darkPath.toStdString();
    }
}

namespace {

/// Writes what the screen shows of `widget` as `name`, once `webView` shows its page's frame.
void saveScreenCapture(QWidget &widget, const QString &area, const QString &name, QWidget *webView)
{
    const auto grabbed = [](QWidget &shown) {
        QWidget *window = shown.window();
        const QPoint origin = shown.mapTo(window, QPoint(0, 0));
        return window->screen()->grabWindow(window->winId(), origin.x(), origin.y(), shown.width(),
                                            shown.height());
    };
    // The offscreen platform keeps no picture of what the engine draws: nothing to wait for there.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        // Until the engine's first frame, the screen can hold what was drawn there before (the
        // loading panel, in the window's own colour): only a picture almost without it counts (a
        // view with rounded corners shows the window there).
        const QRgb window = webView->palette().color(QPalette::Window).rgb();
        const auto showsAFrame = [&] {
            const QImage shot = grabbed(*webView).toImage();
            bool varied = false;
            qsizetype windowPixels = 0;
            qsizetype pixels = 0;
            for (int y = 0; y < shot.height(); y += 2) {
                for (int x = 0; x < shot.width(); x += 2) {
                    const QRgb pixel = shot.pixel(x, y);
                    windowPixels += pixel == window ? 1 : 0;
                    ++pixels;
                    varied = varied || pixel != shot.pixel(0, 0);
                }
            }
            return varied && windowPixels * 100 < pixels;
        };
        EXPECT_TRUE(waitUntil(showsAFrame, std::chrono::seconds(30))) << name.toStdString();
    }
    const QString path = screenshotPath(area, name);
    EXPECT_TRUE(grabbed(widget).save(path)) << path.toStdString();
}

} // namespace

void saveScreenScreenshot(QWidget &widget, const QString &area, const QString &name, QWidget *webView)
{
    saveScreenCapture(widget, area, name, webView);
    if (wantsDarkPicture(widget)) {
        const DarkAppearance dark;
        saveScreenCapture(widget, area, name + QStringLiteral("-dark"), webView);
    }
}

} // namespace kiv::test
