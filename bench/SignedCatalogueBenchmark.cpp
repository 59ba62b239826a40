// Verification cost of signed catalogues: a large signed payload (the size a service-engine
// catalogue may reach) and a full PHP catalogue at its size limit. Run with
// `--write-fixture=DIR` to write the same bytes for the command-line comparison in
// signed-catalogue.sh.

#include <cstring>
#include <string>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/foundation/Sha256.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/packages/trust/SignedCatalogue.h"
#include "package-kit/PHPCatalogueFixture.h"
#include "package-kit/TestSigningKey.h"

namespace {

using namespace kiv;

constexpr qsizetype largePayloadSize = 30'000'000;

/// Catalogue-shaped JSON of about `size` bytes: file lists with digests, as real manifests hold.
QByteArray largePayload(qsizetype size)
{
    QByteArray payload = "{\"files\":{";
    for (int index = 0; payload.size() < size - 200; ++index) {
        const QByteArray path = "payload/lib/module-" + QByteArray::number(index) + ".so";
        payload += (index == 0 ? "\"" : ",\"") + path + "\":\"" +
                   QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex() + '"';
    }
    payload += "}}";
    return payload;
}

const SignedCatalogue::Rules &largeRules()
{
    static const SignedCatalogue::Rules rules{
        .largestEnvelope = 48'000'000,
        .largestPayload = 32'000'000,
        .tooLargeMessage = QStringLiteral("too large"),
        .signatureMessage = QStringLiteral("bad signature"),
    };
    return rules;
}

struct LargeFixture
{
    test::TestSigningKey key;
    QByteArray payload = largePayload(largePayloadSize);
    QByteArray signature = key.sign(payload);
    QByteArray envelope = test::TestSigningKey::envelope(payload, signature);

    static const LargeFixture &shared()
    {
        static const LargeFixture fixture;
        return fixture;
    }
};

void verifyLargeEnvelope(benchmark::State &state)
{
    const LargeFixture &fixture = LargeFixture::shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            SignedCatalogue::verifiedPayload(fixture.envelope, fixture.key.publicKey(), largeRules()));
    }
    state.SetBytesProcessed(state.iterations() * fixture.payload.size());
}
BENCHMARK(verifyLargeEnvelope)->Unit(benchmark::kMillisecond);

void verifyLargeSignatureOnly(benchmark::State &state)
{
    const LargeFixture &fixture = LargeFixture::shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SignedCatalogue::isValidEd25519Signature(fixture.payload, fixture.signature,
                                                                          fixture.key.publicKey()));
    }
    state.SetBytesProcessed(state.iterations() * fixture.payload.size());
}
BENCHMARK(verifyLargeSignatureOnly)->Unit(benchmark::kMillisecond);

/// A PHP catalogue of 256 packages near its 2,000,000-byte payload limit, verified completely.
void verifyFullPHPCatalogue(benchmark::State &state)
{
    test::TestSigningKey key;
    std::vector<PrebuiltPHPDownload::Package> packages;
    QByteArray payload;
    for (int minor = 0; packages.size() < 256; ++minor) {
        for (const char *architecture : {"x86_64", "arm64"}) {
            PrebuiltPHPDownload::Package package = test::PHPCatalogueFixture::package(
                QStringLiteral("8.%1.%2").arg(2 + minor / 100).arg(minor % 100),
                QString::fromLatin1(architecture));
            for (int file = 0; package.files.size() < 72; ++file) {
                package.files.emplace(QStringLiteral("lib/php/extension-%1.php").arg(file),
                                      QString(64, u'9'));
            }
            packages.push_back(std::move(package));
        }
    }
    const PrebuiltPHPDownload::Manifest manifest = test::PHPCatalogueFixture::manifest(packages);
    payload = test::PHPCatalogueFixture::payload(manifest);
    const QByteArray envelope = key.envelope(payload);
    const PrebuiltPHPDownload::Configuration configuration{
        .origin = QUrl(QStringLiteral("https://packages.kiv.test/")), .publicKey = key.publicKey()};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (auto _ : state) {
        benchmark::DoNotOptimize(PrebuiltPHPDownload::verify(envelope, configuration, now, true));
    }
    state.SetBytesProcessed(state.iterations() * payload.size());
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(verifyFullPHPCatalogue)->Unit(benchmark::kMillisecond);

void sha256OfLargePayload(benchmark::State &state)
{
    const LargeFixture &fixture = LargeFixture::shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(QCryptographicHash::hash(fixture.payload, QCryptographicHash::Sha256));
    }
    state.SetBytesProcessed(state.iterations() * fixture.payload.size());
}
BENCHMARK(sha256OfLargePayload)->Unit(benchmark::kMillisecond);

void opensslSha256OfLargePayload(benchmark::State &state)
{
    const LargeFixture &fixture = LargeFixture::shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Sha256::digest(fixture.payload));
    }
    state.SetBytesProcessed(state.iterations() * fixture.payload.size());
}
BENCHMARK(opensslSha256OfLargePayload)->Unit(benchmark::kMillisecond);

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

/// Writes the large fixture for the command-line tools: payload, raw signature, PEM public key
/// and envelope.
int writeFixture(const QString &folder)
{
    const LargeFixture &fixture = LargeFixture::shared();
    QDir().mkpath(folder);
    const QDir dir(folder);
    const bool written = writeFile(dir.filePath(QStringLiteral("payload.json")), fixture.payload) &&
                         writeFile(dir.filePath(QStringLiteral("payload.sig")), fixture.signature) &&
                         writeFile(dir.filePath(QStringLiteral("public.pem")), fixture.key.publicKeyPem()) &&
                         writeFile(dir.filePath(QStringLiteral("envelope.json")), fixture.envelope);
    return written ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const char *option = "--write-fixture=";
    for (int index = 1; index < argc; ++index) {
        if (std::strncmp(argv[index], option, std::strlen(option)) == 0) {
            return writeFixture(QString::fromLocal8Bit(argv[index] + std::strlen(option)));
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
