#include "core/phpbuild/CompilerEnvironment.h"

#include <utility>

#include <QFileInfo>
#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"

namespace kiv::CompilerEnvironment {

namespace {

const QString systemPath = QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin");
const QString compiler = QStringLiteral("/usr/bin/gcc");
const QString cxxCompiler = QStringLiteral("/usr/bin/g++");

QString launched(const QString &launcher, const QString &command)
{
    return launcher.isEmpty() ? command : launcher + QLatin1Char(' ') + command;
}

} // namespace

EnvironmentMap entries(const QString &sdk, const QString &compilerLauncher)
{
    const QString empty;
    EnvironmentMap map{
        {QStringLiteral("PATH"), systemPath},
        {QStringLiteral("SDKROOT"), sdk},
        {QStringLiteral("CC"), launched(compilerLauncher, compiler)},
        {QStringLiteral("CXX"), launched(compilerLauncher, cxxCompiler)},
        {QStringLiteral("CPP"), compiler + QStringLiteral(" -E")},
        {QStringLiteral("CXXCPP"), cxxCompiler + QStringLiteral(" -E")},
        {QStringLiteral("OBJC"), launched(compilerLauncher, compiler)},
        {QStringLiteral("OBJCXX"), launched(compilerLauncher, cxxCompiler)},
        {QStringLiteral("AR"), QStringLiteral("/usr/bin/ar")},
        {QStringLiteral("AS"), QStringLiteral("/usr/bin/as")},
        {QStringLiteral("LD"), QStringLiteral("/usr/bin/ld")},
        {QStringLiteral("NM"), QStringLiteral("/usr/bin/nm")},
        {QStringLiteral("RANLIB"), QStringLiteral("/usr/bin/ranlib")},
        {QStringLiteral("STRIP"), QStringLiteral("/usr/bin/strip")},
        {QStringLiteral("MAKE"), QStringLiteral("/usr/bin/make")},
        {QStringLiteral("MAKEFLAGS"), empty},
        {QStringLiteral("MFLAGS"), empty},
        {QStringLiteral("MAKEOVERRIDES"), empty},
        {QStringLiteral("BISON"), QStringLiteral("/usr/bin/bison")},
        {QStringLiteral("YACC"), QStringLiteral("/usr/bin/yacc")},
        {QStringLiteral("LEX"), QStringLiteral("/usr/bin/flex")},
        {QStringLiteral("PERL"), QStringLiteral("/usr/bin/perl")},
        {QStringLiteral("PYTHON"), QStringLiteral("/usr/bin/python3")},
        {QStringLiteral("PYTHON3"), QStringLiteral("/usr/bin/python3")},
        {QStringLiteral("SED"), QStringLiteral("/usr/bin/sed")},
        {QStringLiteral("AWK"), QStringLiteral("/usr/bin/awk")},
        {QStringLiteral("GREP"), QStringLiteral("/usr/bin/grep")},
        {QStringLiteral("EGREP"), QStringLiteral("/usr/bin/grep -E")},
        {QStringLiteral("FGREP"), QStringLiteral("/usr/bin/grep -F")},
        {QStringLiteral("M4"), QStringLiteral("m4")},
        {QStringLiteral("AUTOCONF"), QStringLiteral("autoconf")},
        {QStringLiteral("PHP_AUTOCONF"), QStringLiteral("autoconf")},
        {QStringLiteral("AUTOHEADER"), QStringLiteral("autoheader")},
        {QStringLiteral("PHP_AUTOHEADER"), QStringLiteral("autoheader")},
        {QStringLiteral("AUTOM4TE"), QStringLiteral("autom4te")},
        {QStringLiteral("CFLAGS"), QStringLiteral("-O2")},
        {QStringLiteral("CXXFLAGS"), QStringLiteral("-O2")},
        {QStringLiteral("PKG_CONFIG"), QStringLiteral("/usr/bin/false")},
        {QStringLiteral("PKG_CONFIG_LIBDIR"), QStringLiteral("/var/empty")},
        {QStringLiteral("CONFIG_SITE"), QStringLiteral("/dev/null")},
        {QStringLiteral("CMAKE_GENERATOR"), QStringLiteral("Unix Makefiles")},
    };
    // Inherited values of these would change what the compiler searches or the loader loads.
    for (const char *name :
         {"CPPFLAGS", "LDFLAGS", "LIBS", "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "LIBRARY_PATH",
          "PKG_CONFIG_PATH", "PKG_CONFIG_SYSROOT_DIR", "CMAKE_PREFIX_PATH", "CMAKE_TOOLCHAIN_FILE", "PHPRC",
          "PHP_INI_SCAN_DIR", "LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT"}) {
        map.emplace(QString::fromLatin1(name), empty);
    }
    return map;
}

QString belowSystemRoot(const QString &sdk, const QString &path)
{
    QString root = sdk;
    while (root.endsWith(QLatin1Char('/'))) {
        root.chop(1);
    }
    return root + path;
}

QCoro::Task<EnvironmentMap> make(QString compilerLauncher, CancellationToken cancel)
{
    // Its own fault, named before any build tool is looked for: installing build-essential
    // would not mend it.
    const QFileInfo launcher(compilerLauncher);
    if (!compilerLauncher.isEmpty() &&
        (!launcher.isAbsolute() || !launcher.isFile() || !launcher.isExecutable() ||
         compilerLauncher.contains(QRegularExpression(QStringLiteral("\\s"))))) {
        throw KIVError(QStringLiteral("The compiler launcher %1 cannot be used: name an installed compiler "
                                      "cache by an absolute path without spaces, such as /usr/bin/ccache, or "
                                      "leave it unset.")
                           .arg(compilerLauncher));
    }
    ProcessRunner::Request request{
        .executable = compiler,
        .arguments = {QStringLiteral("-dumpmachine")},
        .environment = {{QStringLiteral("PATH"), systemPath}},
        .timeout = 20,
        .outputLimit = 2'000'000,
    };
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    const QString sdk = systemRoot;
    if (result.exitCode != 0 || result.stdout.trimmed().isEmpty() ||
        !QFileInfo::exists(sdk + QStringLiteral("usr/include/stdio.h"))) {
        throw KIVError(
            QStringLiteral("Install Debian's build tools (build-essential) to prepare PHP extensions. "
                           "Run apt-get install build-essential, then try again."));
    }
    co_return entries(sdk, compilerLauncher);
}

} // namespace kiv::CompilerEnvironment
