// Framework detection of SiteDiscovery.
#include "core/sites/SiteDiscovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QSet>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/sites/SiteDriverConfiguration.h"

namespace kiv::SiteDiscovery {

namespace {

constexpr std::int64_t composerLimit = 1'048'576;

/// What detection reads of one project folder: its composer document (read once, shared by the
/// phpMyAdmin test and the package tests) and existence tests of relative paths.
class ProjectProbe
{
public:
    explicit ProjectProbe(QString folder)
        : m_folder(std::move(folder))
        // Tests of relative paths start from the open folder: dozens of them per project, and
        // each full-path lookup would walk the whole path again.
        , m_directory(open(QFile::encodeName(m_folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC))
        , m_composer(readComposer(m_folder))
    {
        collectPackages("require");
        collectPackages("require-dev");
    }

    /// Any file-system object at the relative path, a link included.
    bool exists(const char *relative) const { return lstatMode(relative).has_value(); }
    bool isRegularFile(const char *relative) const
    {
        const std::optional<mode_t> mode = lstatMode(relative);
        return mode && S_ISREG(*mode);
    }
    bool hasPackage(const char *package) const { return m_packages.contains(QLatin1String(package)); }
    bool hasPackageStartingWith(const std::vector<const char *> &prefixes) const
    {
        for (const QString &package : m_packages) {
            for (const char *prefix : prefixes) {
                if (package.startsWith(QLatin1String(prefix))) {
                    return true;
                }
            }
        }
        return false;
    }
    bool isNamed(const char *name) const
    {
        const auto member = m_composer.find("name");
        return member != m_composer.end() && member->is_string() &&
               member->get_ref<const std::string &>() == name;
    }

private:
    /// The composer document when it is a regular file (never a link) of at most 1 MiB holding a
    /// JSON object; an empty object otherwise, so a broken file simply names no packages.
    static nlohmann::json readComposer(const QString &folder)
    {
        const QString path = folder + QStringLiteral("/composer.json");
        if (!entryExists(path)) {
            return nlohmann::json::object(); // most projects have none: told without an exception
        }
        try {
            const QByteArray bytes = BoundedFile::read(path, composerLimit);
            nlohmann::json document = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr,
                                                            /*allow_exceptions=*/false);
            if (document.is_object()) {
                return document;
            }
        } catch (const std::exception &) {
            // Missing, too large or unreadable: no packages.
        }
        return nlohmann::json::object();
    }

    void collectPackages(const char *key)
    {
        const auto member = m_composer.find(key);
        if (member == m_composer.end() || !member->is_object()) {
            return;
        }
        for (const auto &[name, version] : member->items()) {
            m_packages.insert(QString::fromStdString(name));
        }
    }

    std::optional<mode_t> lstatMode(const char *relative) const
    {
        struct stat status = {};
        if (!m_directory.isOpen() ||
            fstatat(m_directory.get(), relative, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::nullopt;
        }
        return status.st_mode;
    }

    QString m_folder;
    FileDescriptor m_directory;
    nlohmann::json m_composer;
    QSet<QString> m_packages;
};

SiteKind kindOf(SiteFramework framework)
{
    switch (framework) {
    case SiteFramework::laravel:
    case SiteFramework::statamic:
        return SiteKind::laravel;
    case SiteFramework::jigsaw:
    case SiteFramework::sculpin:
        return SiteKind::staticSite;
    default:
        return SiteKind::php;
    }
}

/// One text shared by every driver that names it, for the few fixed texts of the rules below:
/// every detected project keeps its document root and entry, thousands of them.
QString ruleText(const char *text)
{
    static std::mutex guard;
    static std::map<std::string, QString, std::less<>> made;
    const std::lock_guard lock(guard);
    auto found = made.find(std::string_view(text));
    if (found == made.end()) {
        found = made.emplace(text, QString(QLatin1String(text))).first;
    }
    return found->second;
}

SiteDriver builtInDriver(SiteFramework framework, const char *root, const char *entry)
{
    const bool phpEntry = std::string_view(entry).ends_with(".php");
    return SiteDriver{
        .framework = framework,
        .documentRoot = *root == '\0' ? std::nullopt : std::optional<QString>(ruleText(root)),
        .frontController = phpEntry ? ruleText(entry) : QStringLiteral("index.php"),
        .kind = kindOf(framework),
    };
}

/// The first document root (in order) holding one of the entries (in order); with `required`,
/// the first of each when none does. "" stands for the project folder itself.
std::optional<SiteDriver> candidate(const ProjectProbe &probe, SiteFramework framework,
                                    const std::vector<const char *> &roots,
                                    const std::vector<const char *> &entries, bool required)
{
    for (const char *root : roots) {
        for (const char *entry : entries) {
            const QByteArray relative =
                *root == '\0' ? QByteArray(entry) : QByteArray(root) + '/' + QByteArray(entry);
            if (probe.exists(relative.constData())) {
                return builtInDriver(framework, root, entry);
            }
        }
    }
    if (!required) {
        return std::nullopt;
    }
    return builtInDriver(framework, roots.front(), entries.front());
}

bool holdsPHPMyAdmin(const ProjectProbe &probe)
{
    if (probe.isNamed("phpmyadmin/phpmyadmin")) {
        return true;
    }
    for (const char *marker : {"index.php", "config.sample.inc.php", "libraries/classes/Version.php",
                               "libraries/classes/Plugins/Auth/AuthenticationCookie.php"}) {
        if (!probe.isRegularFile(marker)) {
            return false;
        }
    }
    return true;
}

struct FrameworkRule
{
    SiteFramework framework;
    std::function<bool(const ProjectProbe &)> test;
    std::vector<const char *> roots;
    std::vector<const char *> entries;
};

/// The built-in frameworks in the order they are tried; the first whose test passes decides.
const std::vector<FrameworkRule> &frameworkRules()
{
    using P = const ProjectProbe &;
    static const std::vector<FrameworkRule> rules{
        {SiteFramework::october,
         [](P p) {
             return p.hasPackage("october/rain") || p.hasPackage("october/system") ||
                    p.exists("modules/system/ServiceProvider.php");
         },
         {"public", ""},
         {"index.php"}},
        {SiteFramework::statamic,
         [](P p) { return p.hasPackage("statamic/cms"); },
         {"public"},
         {"index.php"}},
        {SiteFramework::laravel,
         [](P p) { return p.hasPackage("laravel/framework") || p.exists("artisan"); },
         {"public"},
         {"index.php"}},
        {SiteFramework::contao,
         [](P p) { return p.hasPackage("contao/manager-bundle") || p.hasPackage("contao/core-bundle"); },
         {"public", "web"},
         {"index.php"}},
        {SiteFramework::symfony,
         [](P p) {
             return p.hasPackage("symfony/framework-bundle") || p.exists("bin/console") ||
                    p.exists("app/AppKernel.php");
         },
         {"public", "web"},
         {"index.php", "app.php"}},
        {SiteFramework::bedrock,
         [](P p) { return p.hasPackage("roots/bedrock") || p.exists("web/wp/wp-settings.php"); },
         {"web"},
         {"index.php"}},
        {SiteFramework::wordpress,
         [](P p) { return p.exists("wp-settings.php") || p.exists("wp-includes"); },
         {""},
         {"index.php"}},
        {SiteFramework::drupal,
         [](P p) {
             return p.hasPackage("drupal/core-recommended") || p.hasPackage("drupal/core") ||
                    p.exists("core/lib/Drupal.php") || p.exists("web/core/lib/Drupal.php") ||
                    p.exists("docroot/core/lib/Drupal.php");
         },
         {"web", "docroot", ""},
         {"index.php"}},
        {SiteFramework::craft,
         [](P p) { return p.hasPackage("craftcms/cms") || p.exists("craft"); },
         {"web", "public"},
         {"index.php"}},
        {SiteFramework::cakePHP,
         [](P p) { return p.hasPackage("cakephp/cakephp"); },
         {"webroot", "app/webroot"},
         {"index.php"}},
        {SiteFramework::codeIgniter,
         [](P p) { return p.hasPackage("codeigniter4/framework") || p.exists("spark"); },
         {"public", ""},
         {"index.php"}},
        {SiteFramework::codeIgniter,
         [](P p) {
             return p.exists("application/config/config.php") && p.exists("system/core/CodeIgniter.php");
         },
         {""},
         {"index.php"}},
        {SiteFramework::laminas,
         [](P p) {
             return p.hasPackageStartingWith({"laminas/", "mezzio/"});
         },
         {"public", ""},
         {"index.php"}},
        {SiteFramework::zend,
         [](P p) { return p.hasPackageStartingWith({"zendframework/"}); },
         {"public", ""},
         {"index.php"}},
        {SiteFramework::slim, [](P p) { return p.hasPackage("slim/slim"); }, {"public", ""}, {"index.php"}},
        {SiteFramework::expressionEngine,
         [](P p) {
             return p.hasPackage("expressionengine/expressionengine") ||
                    p.exists("system/ee/ExpressionEngine.php") || p.exists("system/ee/legacy");
         },
         {""},
         {"index.php"}},
        {SiteFramework::joomla,
         [](P p) {
             return p.hasPackage("joomla/joomla-cms") ||
                    (p.exists("administrator") && p.exists("libraries/src/Version.php"));
         },
         {""},
         {"index.php"}},
        {SiteFramework::kirby,
         [](P p) { return p.hasPackage("getkirby/cms") || p.exists("kirby/bootstrap.php"); },
         {""},
         {"index.php"}},
        {SiteFramework::magento2,
         [](P p) {
             return p.hasPackage("magento/product-community-edition") ||
                    p.hasPackage("magento/product-enterprise-edition") ||
                    (p.exists("bin/magento") && p.exists("app/bootstrap.php"));
         },
         {"pub"},
         {"index.php"}},
        {SiteFramework::jigsaw,
         [](P p) { return p.hasPackage("tightenco/jigsaw"); },
         {"build_local", "build_production"},
         {"index.html"}},
        {SiteFramework::sculpin,
         [](P p) { return p.hasPackage("sculpin/sculpin"); },
         {"output_dev", "output_prod"},
         {"index.html"}},
    };
    return rules;
}

} // namespace

std::optional<SiteDriver> driver(const QString &folder)
{
    if (entryExists(SiteDriverConfiguration::file(folder))) {
        try {
            const std::optional<SiteDriverConfiguration> configuration =
                SiteDriverConfiguration::read(folder);
            return configuration ? std::optional<SiteDriver>(configuration->driver()) : std::nullopt;
        } catch (const std::exception &) {
            // A broken driver file leaves the project without a driver; inspection says why.
            return std::nullopt;
        }
    }
    const ProjectProbe probe(folder);
    if (holdsPHPMyAdmin(probe)) {
        return builtInDriver(SiteFramework::phpMyAdmin, "", "index.php");
    }
    for (const FrameworkRule &rule : frameworkRules()) {
        if (rule.test(probe)) {
            return candidate(probe, rule.framework, rule.roots, rule.entries, true);
        }
    }
    if (std::optional<SiteDriver> generic =
            candidate(probe, SiteFramework::generic, {"public", "web", "webroot", "docroot", ""},
                      {"index.php"}, false)) {
        return generic;
    }
    if (probe.exists("composer.json")) {
        return builtInDriver(SiteFramework::generic, "", "index.php");
    }
    return std::nullopt;
}

bool isPHPMyAdmin(const QString &folder)
{
    return holdsPHPMyAdmin(ProjectProbe(folder));
}

} // namespace kiv::SiteDiscovery
