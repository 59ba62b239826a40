#include "core/serving/SiteResponsePolicy.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "core/foundation/KIVError.h"

namespace kiv {
namespace {

const QString unsupportedEnd = QStringLiteral(
    "\u2019 is not a supported custom response header. Use cache, security, CORS, or X- headers; routing, "
    "authentication, and transport headers are managed by the server.");
const QString valueText = QStringLiteral("Response header values must be under 4096 bytes, without control "
                                         "characters or server placeholders in braces.");

/// The sentence `normalizedHeaders` refuses `headers` with, or nothing when it accepts them.
std::optional<QString> refusal(const ResponseHeaders &headers)
{
    try {
        SiteResponsePolicy::normalizedHeaders(headers);
        return std::nullopt;
    } catch (const KIVError &error) {
        return error.message();
    }
}

ResponseHeaders numberedHeaders(int count, qsizetype valueBytes)
{
    ResponseHeaders headers;
    for (int index = 0; index < count; ++index) {
        headers.emplace(QStringLiteral("X-H%1").arg(index, 2, 10, QLatin1Char('0')),
                        QString(valueBytes, QLatin1Char('v')));
    }
    return headers;
}

TEST(SiteResponsePolicy, NamesOutsideTheAllowedFamiliesAreRefusedAsWritten)
{
    struct Case
    {
        QString name;
        bool accepted;
    };
    const Case cases[] = {
        {QStringLiteral("Content-Type"), false},
        {QStringLiteral("Location"), false},
        {QStringLiteral("Set-Cookie"), false},
        {QStringLiteral("Authorization"), false},
        {QStringLiteral("Host"), false},
        {QStringLiteral("Server"), false},
        {QStringLiteral("Link"), false},
        {QStringLiteral("X-Forwarded-Proto"), false},
        {QStringLiteral("x-FORWARDED-proto"), false},
        {QStringLiteral("x-sendfile"), false},
        {QStringLiteral("X-Bad Name"), false},
        {QStringLiteral("X-Bad:Name"), false},
        {QStringLiteral("X-Caf\u00e9"), false},
        {QStringLiteral(""), false},
        {QStringLiteral("X-") + QString(79, QLatin1Char('a')), false},
        {QStringLiteral("X-") + QString(78, QLatin1Char('a')), true},
        {QStringLiteral("X-Robots-Tag"), true},
        {QStringLiteral("x-anything-else"), true},
        {QStringLiteral("cache-control"), true},
        {QStringLiteral("Strict-Transport-Security"), true},
        {QStringLiteral("Access-Control-Allow-Origin"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const std::optional<QString> refused = refusal({{c.name, QStringLiteral("1")}});
        if (c.accepted) {
            EXPECT_FALSE(refused.has_value()) << refused.value_or(QString()).toStdString();
        } else {
            EXPECT_EQ(refused, QStringLiteral("\u2018") + c.name + unsupportedEnd);
        }
    }
}

TEST(SiteResponsePolicy, ValuesAreLimitedInSizeControlCharactersAndBraces)
{
    struct Case
    {
        const char *label;
        QString value;
        bool accepted;
    };
    const Case cases[] = {
        {"4096 bytes", QString(4096, QLatin1Char('a')), true},
        {"4097 bytes", QString(4097, QLatin1Char('a')), false},
        {"4096 bytes counted in UTF-8", QString(2049, QChar(0x00e9)), false},
        {"empty", QString(), true},
        {"tab", QStringLiteral("a\tb"), false},
        {"line feed", QStringLiteral("a\nb"), false},
        {"zero-width space", QStringLiteral("a\u200bb"), false},
        {"opening brace", QStringLiteral("{a"), false},
        {"closing brace", QStringLiteral("a}"), false},
        {"blanks kept", QStringLiteral(" a "), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<QString> refused = refusal({{QStringLiteral("X-Value"), c.value}});
        EXPECT_EQ(refused.has_value(), !c.accepted);
        if (refused) {
            EXPECT_EQ(*refused, valueText);
        }
    }
}

TEST(SiteResponsePolicy, CountCaseAndTotalLimits)
{
    EXPECT_FALSE(refusal(numberedHeaders(32, 1)).has_value());
    EXPECT_EQ(refusal(numberedHeaders(33, 1)),
              QStringLiteral("Use no more than 32 response headers per site."));
    EXPECT_EQ(
        refusal({{QStringLiteral("X-DEMO"), QStringLiteral("1")},
                 {QStringLiteral("x-demo"), QStringLiteral("2")}}),
        QStringLiteral(
            "Response header \u2018x-demo\u2019 appears more than once with different capitalization."));
    // 5 x (5 + 3,300) bytes = 16,525, each valid.
    EXPECT_EQ(refusal(numberedHeaders(5, 3'300)),
              QStringLiteral("Custom response headers must total no more than 16 KB."));
    EXPECT_FALSE(refusal(numberedHeaders(4, 4'000)).has_value());
}

TEST(SiteResponsePolicy, NamesBecomeCanonicalAndValuesStayAsWritten)
{
    const ResponseHeaders normalized = SiteResponsePolicy::normalizedHeaders({
        {QStringLiteral("x-frame-options"), QStringLiteral(" DENY ")},
        {QStringLiteral("CACHE-CONTROL"), QStringLiteral("no-store")},
        {QStringLiteral("x--a"), QString()},
    });
    const ResponseHeaders expected{
        {QStringLiteral("X-Frame-Options"), QStringLiteral(" DENY ")},
        {QStringLiteral("Cache-Control"), QStringLiteral("no-store")},
        {QStringLiteral("X--A"), QString()},
    };
    EXPECT_EQ(normalized, expected);
    EXPECT_TRUE(SiteResponsePolicy::normalizedHeaders({}).empty());
}

TEST(SiteResponsePolicy, TheGatewayHandlerSetsEveryHeaderWhenTheResponseIsWritten)
{
    EXPECT_EQ(SiteResponsePolicy::caddyHandlers({}), nlohmann::json::array());
    const nlohmann::json handlers =
        SiteResponsePolicy::caddyHandlers({{QStringLiteral("x-frame-options"), QStringLiteral("DENY")},
                                           {QStringLiteral("vary"), QStringLiteral("a, b")}});
    EXPECT_EQ(handlers, nlohmann::json::parse(R"([{"handler": "headers", "response": {"deferred": true,
        "set": {"X-Frame-Options": ["DENY"], "Vary": ["a, b"]}}}])"));
    EXPECT_THROW(SiteResponsePolicy::caddyHandlers({{QStringLiteral("Host"), QStringLiteral("x")}}),
                 KIVError);
}

TEST(SiteResponsePolicy, PrivateExtensionsAreComparedInLowerCase)
{
    for (const char *extension : {"php", "PHP", "Env", "ini", "phar", "inc"}) {
        EXPECT_TRUE(SiteResponsePolicy::isPrivateExtension(QString::fromLatin1(extension))) << extension;
    }
    for (const char *extension : {"html", "js", "phpx", ""}) {
        EXPECT_FALSE(SiteResponsePolicy::isPrivateExtension(QString::fromLatin1(extension))) << extension;
    }
}

TEST(SiteResponsePolicy, SecretFileNamesAreRefusedByTheListAndByThePatternTheGatewaysMatch)
{
    struct Case
    {
        const char *name;
        bool secret;
    };
    const Case cases[] = {
        {"auth.json", true},
        {"Composer.LOCK", true},
        {"id_rsa", true},
        {"id_ed25519", true},
        {"ID_ECDSA", true},
        {"cert.p12", true},
        {"Store.PFX", true},
        {"dump.sql", true},
        {"dump.sql.gz", true},
        {"backup.SQL.XZ", true},
        {"db.sqlite", true},
        {"db.sqlite3", true},
        {"app.db", true},
        {"debug.log", true},
        {"server.key", true},
        {"cert.pem", true},
        {"env.bak", true},
        {"production.env.bak", true},
        {"id_rsa.pub", false},
        {"my_id_rsa.txt", false},
        {"app.js", false},
        {"style.css", false},
        {"index.html", false},
        {"monkey", false},
        {"keyboard.js", false},
        {"db.json", false},
        {"sqlite.js", false},
        {"archive.gz", false},
        {"notes.sql.txt", false},
        {"dbx", false},
        {"logo.png", false},
        {"composer.json.md", false},
        {"env.bak.txt", false},
        // A copy an editor or a hosting panel leaves beside a PHP source, and the files beside a
        // database that hold its latest rows.
        {"wp-config.php~", true},
        {"wp-config.php.save", true},
        {"settings.PHP.orig", true},
        {"config.inc.old", true},
        {"index.php.bak", true},
        {"x.php.txt", true},
        {"data.db-wal", true},
        {"data.db-shm", true},
        {"data.sqlite-journal", true},
        {"app.sqlite3-wal", true},
        {"php.txt", false},
        {"style.css~", false},
        {"db-wal.js", false},
        {"notes.txt", false},
        // Any other copy of a PHP source: whatever follows its extension, the name is a copy's.
        {"#index.php#", true},
        {"index.php.swo", true},
        {".index.php.swn", true},
        {"wp-config.php.save.1", true},
        {"index.php.1", true},
        {"index.php.bak1", true},
        {"index.php_bak", true},
        {"index.php-bak", true},
        {"index.php.bk", true},
        {"index.php.bkp", true},
        {"index.php.rej", true},
        {"index.php.dist", true},
        {"index.php.dpkg-old", true},
        {"index.php.2024-01-01", true},
        {"index.php.bak.gz", true},
        {"index.php,v", true},
        {"index.php.", true},
        {"index.php ", true},
        {"Settings.PHTML.1", true},
        {"a.php5.old", true},
        {"readme.php.md", true},
        {"index.php", false}, // run, not sent: a PHP site's own script
        {"phpinfo.html", false},
        {"php-logo.svg", false},
        // SQLite under its other extensions and any copy's suffix.
        {"data.db3", true},
        {"data.s3db", true},
        {"data.sqlitedb", true},
        {"data.sl3", true},
        {"data.db.bak", true},
        {"data.sqlite.bak", true},
        {"data.db-wal.bak", true},
        {"data.DB~", true},
        {"data.dbg", false},
        {"app.sqlite3x", false},
        {"dbase.js", false},
    };
    const QRegularExpression pattern(SiteResponsePolicy::secretFilePattern(),
                                     QRegularExpression::CaseInsensitiveOption);
    ASSERT_TRUE(pattern.isValid());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        EXPECT_EQ(SiteResponsePolicy::isSecretFileName(name), c.secret);
        // The gateways see the whole request path.
        EXPECT_EQ(pattern.match(QStringLiteral("/assets/") + name).hasMatch(), c.secret);
    }
}

TEST(SiteResponsePolicy, AFilesFirstBytesTellAPHPSourceOrADatabaseWhateverItsName)
{
    struct Case
    {
        QByteArray head;
        bool isPrivate;
    };
    const Case cases[] = {
        {"<?php define('DB_PASSWORD', 'x');", true},
        {"<?PHP\n", true},
        {"\xEF\xBB\xBF<?php", true},
        {"#!/usr/bin/env php\n<?php echo 1;", true},
        {"\n\t <?php", true},
        {"<?= $title ?>", true},
        {QByteArray("SQLite format 3\0\x10\0", 19), true},
        {"<?xml version=\"1.0\"?><svg/>", false},
        {"<!doctype html><?php echo 1; ?>", false},
        {"#!/bin/sh\necho", false},
        {"SQLite format 3 is a file format", false},
        {"", false},
        {"\x89PNG\r\n", false},
    };
    const QRegularExpression pattern(SiteResponsePolicy::privateContentPattern(),
                                     QRegularExpression::CaseInsensitiveOption);
    ASSERT_TRUE(pattern.isValid());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head.toStdString());
        EXPECT_EQ(SiteResponsePolicy::startsLikePrivateContent(c.head), c.isPrivate);
    }
}

} // namespace
} // namespace kiv
