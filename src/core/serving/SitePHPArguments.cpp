#include "core/serving/SitePHPArguments.h"

#include <unistd.h>

#include <set>

#include "core/foundation/KIVError.h"
#include "core/serving/SiteResponsePolicy.h"

namespace kiv::SitePHPArguments {

namespace {

const std::set<QString> &allowedSettings()
{
    static const std::set<QString> settings{
        QStringLiteral("date.timezone"),
        QStringLiteral("default_charset"),
        QStringLiteral("display_errors"),
        QStringLiteral("display_startup_errors"),
        QStringLiteral("error_reporting"),
        QStringLiteral("html_errors"),
        QStringLiteral("log_errors"),
        QStringLiteral("max_execution_time"),
        QStringLiteral("max_input_time"),
        QStringLiteral("max_input_vars"),
        QStringLiteral("memory_limit"),
        QStringLiteral("opcache.enable"),
        QStringLiteral("opcache.revalidate_freq"),
        QStringLiteral("opcache.validate_timestamps"),
        QStringLiteral("output_buffering"),
        QStringLiteral("post_max_size"),
        QStringLiteral("realpath_cache_size"),
        QStringLiteral("session.gc_maxlifetime"),
        QStringLiteral("short_open_tag"),
        QStringLiteral("upload_max_filesize"),
        QStringLiteral("zend.assertions"),
    };
    return settings;
}

[[noreturn]] void refuse(const QString &argument)
{
    throw KIVError(QStringLiteral("The PHP option \u2018%1\u2019 is not allowed for a site. Use -d with a "
                                  "setting such as memory_limit or display_errors.")
                       .arg(argument));
}

} // namespace

void requireAllowed(const QStringList &arguments)
{
    for (qsizetype index = 0; index < arguments.size(); ++index) {
        if (arguments[index] != QStringLiteral("-d")) {
            refuse(arguments[index]);
        }
        if (++index == arguments.size()) {
            refuse(QStringLiteral("-d"));
        }
        const QString &setting = arguments[index];
        const qsizetype equals = setting.indexOf(QLatin1Char('='));
        if (equals <= 0 || !allowedSettings().contains(setting.left(equals)) ||
            SiteResponsePolicy::containsControlCharacter(setting)) {
            refuse(setting);
        }
    }
}

QStringList poolArguments(const QString &configuration)
{
    QStringList arguments{QStringLiteral("-y"), configuration, QStringLiteral("-F"), QStringLiteral("-O")};
    if (geteuid() == 0) {
        arguments.append(QStringLiteral("-R"));
    }
    return arguments;
}

} // namespace kiv::SitePHPArguments
