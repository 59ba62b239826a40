#include "core/phpbuild/ExtensionParity.h"

#include <utility>

#include <QStringList>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/phpbuild/PHPReleaseRecipe.h"

namespace kiv::ExtensionParity {

namespace {

// The words REQUIRED, UNSUPPORTED, VERSIONS and IMAP_VERSION are replaced before each run and
// appear nowhere else. Every failure is written to standard error before PHP ends with a failure
// status: without an ini file PHP shows an uncaught exception on standard output only, and the
// runner's error would then say no more than the exit status.
const char16_t *const scriptTemplate = uR"php(try {
    $required = [REQUIRED];
    $enabled = array_fill_keys($required, true);
    $loaded = array_map('strtolower', get_loaded_extensions());
    foreach ([UNSUPPORTED] as $name) {
        if (in_array($name, $loaded, true)) {
            throw new Exception('Preview contains an unsupported extension');
        }
    }
    foreach ($required as $name) {
        if (!in_array($name, $loaded, true)) {
            throw new Exception('Missing extension ' . $name);
        }
    }
    foreach ([VERSIONS] as $name => $version) {
        $reported = phpversion($name);
        if ($reported !== $version) {
            throw new Exception('Unexpected ' . $name . ' version: ' . $reported);
        }
    }
    if (isset($enabled['imap'])
        && phpversion('imap') !== (PHP_VERSION_ID >= 80400 ? 'IMAP_VERSION' : PHP_VERSION)) {
        throw new Exception('Unexpected IMAP version');
    }
    if (FFI::cdef('int abs(int);')->abs(-7) !== 7) {
        throw new Exception('FFI call failed');
    }
    if (gettext('KIV') !== 'KIV') {
        throw new Exception('gettext failed');
    }
    if (isset($enabled['imagick'])) {
        $image = new Imagick();
        $image->newImage(16, 12, 'red');
        $image->setImageFormat('png');
        $thumbnail = new Imagick();
        $thumbnail->readImageBlob($image->getImageBlob());
        $thumbnail->thumbnailImage(8, 6);
        if ($thumbnail->getImageWidth() !== 8 || $thumbnail->getImageHeight() !== 6) {
            throw new Exception('ImageMagick failed');
        }
    }
    if (isset($enabled['imap']) && imap_utf8('=?UTF-8?B?' . base64_encode('KIV') . '?=') !== 'KIV') {
        throw new Exception('IMAP decoding failed');
    }
    if (ldap_escape('a*b', '', LDAP_ESCAPE_FILTER) !== 'a\\2ab') {
        throw new Exception('LDAP escaping failed');
    }
    if (strlen((string) new MongoDB\BSON\ObjectId()) !== 24) {
        throw new Exception('MongoDB BSON failed');
    }
    foreach (['zstd', 'lz4'] as $codec) {
        if (!isset($enabled[$codec])) {
            continue;
        }
        $compress = $codec . '_compress';
        $uncompress = $codec . '_uncompress';
        if ($uncompress($compress('KIV round trip')) !== 'KIV round trip') {
            throw new Exception($codec . ' failed');
        }
    }
    $document = new DOMDocument();
    $document->loadXML('<root>KIV</root>');
    $stylesheet = new DOMDocument();
    $stylesheet->loadXML('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
        . '<xsl:output method="text"/><xsl:template match="/"><xsl:value-of select="root"/></xsl:template>'
        . '</xsl:stylesheet>');
    $processor = new XSLTProcessor();
    $processor->importStylesheet($stylesheet);
    if ($processor->transformToXml($document) !== 'KIV') {
        throw new Exception('XSLT failed');
    }
    if (isset($enabled['sqlsrv'])
        && (!function_exists('sqlsrv_configure') || !in_array('sqlsrv', PDO::getAvailableDrivers(), true))) {
        throw new Exception('SQL Server extension registration failed');
    }
    foreach (['mysql', 'pgsql', 'sqlite'] as $driver) {
        if (!in_array($driver, PDO::getAvailableDrivers(), true)) {
            throw new Exception('Missing PDO ' . $driver);
        }
    }
    if ((int) (new PDO('sqlite::memory:'))->query('SELECT 42')->fetchColumn() !== 42) {
        throw new Exception('PDO SQLite query failed');
    }
    foreach (['readline', 'shmop_open', 'msg_get_queue', 'sem_get', 'shm_attach'] as $function) {
        if (!function_exists($function)) {
            throw new Exception('System APIs missing');
        }
    }
    $file = tempnam(sys_get_temp_dir(), 'kiv-dba-');
    try {
        $database = dba_open($file, 'n', 'flatfile');
        if ($database === false || !dba_insert('kiv', 'ready', $database)
            || dba_fetch('kiv', $database) !== 'ready') {
            throw new Exception('DBA failed');
        }
        dba_close($database);
    } finally {
        @unlink($file);
    }
    echo 'KIV extension parity verified';
} catch (Throwable $failure) {
    fwrite(STDERR, $failure->getMessage());
    exit(1);
})php";

QString quoted(const QString &name)
{
    return QLatin1Char('\'') + name + QLatin1Char('\'');
}

QString quotedList(const std::set<QString> &names)
{
    QStringList quotedNames;
    for (const QString &name : names) { // a set: already in ascending order
        quotedNames << quoted(name);
    }
    return quotedNames.join(QLatin1Char(','));
}

} // namespace

const std::set<QString> &additionalBuiltInModules()
{
    static const std::set<QString> modules{
        QStringLiteral("dba"),      QStringLiteral("ffi"),     QStringLiteral("gettext"),
        QStringLiteral("imagick"),  QStringLiteral("imap"),    QStringLiteral("ldap"),
        QStringLiteral("lz4"),      QStringLiteral("mongodb"), QStringLiteral("pdo_sqlsrv"),
        QStringLiteral("readline"), QStringLiteral("shmop"),   QStringLiteral("sqlsrv"),
        QStringLiteral("sysvmsg"),  QStringLiteral("sysvsem"), QStringLiteral("sysvshm"),
        QStringLiteral("xsl"),      QStringLiteral("zstd"),
    };
    return modules;
}

ScriptValues scriptValues(const QString &version, const PHPReleaseRecipe &recipe)
{
    const std::set<QString> unavailable = PHPReleaseCompatibility::unavailableBuiltInModules(version);
    std::set<QString> required;
    for (const QString &name : additionalBuiltInModules()) {
        if (!unavailable.contains(name) && !recipe.unbuildableBuiltInModules.contains(name)) {
            required.insert(name);
        }
    }
    QStringList versions;
    for (const PHPReleaseRecipe::PECLSource &row : recipe.peclSources) {
        // imap reports PHP's own version below 8.4, so its own check decides.
        if (row.name != QLatin1String("imap") && required.contains(row.name)) {
            versions << quoted(row.name) + QStringLiteral(" => ") + quoted(row.version);
        }
    }
    return {.required = quotedList(required),
            .unsupported = quotedList(unavailable),
            .versions = versions.join(QLatin1Char(',')),
            .imapVersion = QStringLiteral("1.0.3")};
}

QString script(const ScriptValues &values)
{
    return QString::fromUtf16(scriptTemplate)
        .replace(QStringLiteral("REQUIRED"), values.required)
        .replace(QStringLiteral("VERSIONS"), values.versions)
        .replace(QStringLiteral("UNSUPPORTED"), values.unsupported)
        .replace(QStringLiteral("IMAP_VERSION"), values.imapVersion);
}

QCoro::Task<> validateParity(QString php, QString version, PHPReleaseRecipe recipe,
                             EnvironmentMap environment, CancellationToken cancel)
{
    ProcessRunner::Request request{
        .executable = std::move(php),
        .arguments = {QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("ffi.enable=true"),
                      QStringLiteral("-r"), script(scriptValues(version, recipe))},
        .environment = std::move(environment),
        .timeout = 30,
        .outputLimit = 2'000'000,
    };
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    if (result.stdout != marker || !result.stderr.isEmpty()) {
        throw KIVError(
            QStringLiteral("The additional PHP extensions did not pass their native API checks.\n") +
            result.stdout + result.stderr);
    }
}

} // namespace kiv::ExtensionParity
