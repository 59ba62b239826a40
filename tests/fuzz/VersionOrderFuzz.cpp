// Feeds arbitrary version texts to the version parsers and comparators. The input is split at
// line breaks into three texts; every comparator must be a strict weak order over them
// (irreflexive, asymmetric, transitive, with transitive equivalence), or sorting and
// "newest first" choices go wrong. The runtime order is moreover total: only identical texts
// are equivalent.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include <QByteArray>
#include <QList>
#include <QString>

#include "core/packages/services/PrebuiltServicePackage.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeFamily.h"

namespace {

using Order = std::function<std::weak_ordering(const QString &, const QString &)>;

void require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

void checkStrictWeakOrder(const Order &order, const std::array<QString, 3> &texts)
{
    for (const QString &a : texts) {
        require(order(a, a) == 0);
        for (const QString &b : texts) {
            const std::weak_ordering ab = order(a, b);
            const std::weak_ordering ba = order(b, a);
            require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
            for (const QString &c : texts) {
                const std::weak_ordering bc = order(b, c);
                const std::weak_ordering ac = order(a, c);
                if (ab <= 0 && bc <= 0) {
                    require(ac <= 0);
                    require((ab < 0 || bc < 0) == (ac < 0));
                }
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QList<QByteArray> parts =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size))
            .split('\n');
    std::array<QString, 3> texts;
    for (qsizetype index = 0; index < 3; ++index) {
        texts[index] = index < parts.size() ? QString::fromUtf8(parts[index]) : QString();
    }

    for (const kiv::RuntimeFamily family :
         {kiv::RuntimeFamily::php, kiv::RuntimeFamily::node, kiv::RuntimeFamily::bun}) {
        const Order order = [family](const QString &a, const QString &b) -> std::weak_ordering {
            return kiv::compareVersions(family, a, b);
        };
        checkStrictWeakOrder(order, texts);
        for (const QString &a : texts) {
            for (const QString &b : texts) {
                require((order(a, b) == 0) == (a == b));
            }
        }
    }
    checkStrictWeakOrder([](const QString &a,
                            const QString &b) { return kiv::PrebuiltServiceDownload::compareVersions(a, b); },
                         texts);

    // A parsed PHP version keeps its parts and orders like the runtime order of its texts.
    for (const QString &a : texts) {
        const std::optional<kiv::PHPRuntimeVersion> first = kiv::PHPRuntimeVersion::parse(a);
        for (const QString &b : texts) {
            const std::optional<kiv::PHPRuntimeVersion> second = kiv::PHPRuntimeVersion::parse(b);
            if (first && second && *first < *second) {
                require(kiv::compareVersions(kiv::RuntimeFamily::php, a, b) < 0);
            }
        }
    }
    return 0;
}
