// Feeds arbitrary JSON to the readers of package records that come from outside or from disk:
// signed envelopes, the entries of the three package catalogues, the compatibility profile a PHP
// package carries and the receipts of installed runtimes. A reader may refuse only with the JSON
// reader's errors or a KIVError; what it accepts must come back unchanged through its own writer,
// so a stored receipt never reads differently the next time (a time far outside the calendar
// once did).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QDateTime>

#include "core/foundation/KIVError.h"
#include "core/packages/bun/PrebuiltBunDownload.h"
#include "core/packages/bun/PrebuiltBunPackage.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/packages/php/PrebuiltPHPPackage.h"
#include "core/packages/services/PrebuiltServicePackage.h"
#include "core/packages/trust/SignedEnvelope.h"
#include "core/php/ManagedPHPExtensionSupport.h"

namespace {

/// A time a receipt may hold: one the calendar can write down.
bool isCalendarTime(const QDateTime &time)
{
    return time.isValid() && !time.toString(Qt::ISODate).isEmpty();
}

template <typename Read> void tryRead(Read read)
{
    try {
        read();
    } catch (const nlohmann::json::exception &) {
    } catch (const kiv::KIVError &) {
    }
}

/// Decodes `document` as a `Record` and, when that succeeds, requires its JSON form to decode
/// to the same record.
template <typename Record> void roundTrip(const nlohmann::json &document)
{
    tryRead([&] {
        const Record record = document.get<Record>();
        if (nlohmann::json(record).get<Record>() != record) {
            std::abort();
        }
    });
}

void installReceipt(const QByteArray &bytes)
{
    namespace Installer = kiv::ManagedPHPInstaller;
    tryRead([&] {
        const Installer::Receipt receipt = Installer::decodeReceipt(bytes);
        if (!isCalendarTime(receipt.installedAt) ||
            Installer::decodeReceipt(Installer::encode(receipt)) != receipt) {
            std::abort();
        }
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    installReceipt(bytes);
    const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }
    roundTrip<kiv::SignedEnvelope>(document);
    roundTrip<kiv::PrebuiltPHPDownload::Package>(document);
    roundTrip<kiv::PrebuiltBunDownload::Package>(document);
    roundTrip<kiv::PrebuiltServiceDownload::Package>(document);
    roundTrip<kiv::PrebuiltBunDownload::Receipt>(document);
    roundTrip<kiv::ManagedPHPKit::Receipt>(document);
    roundTrip<kiv::PHPReleaseCompatibility::Profile>(document);
    tryRead([&] {
        if (!isCalendarTime(document.get<kiv::ManagedPHPKit::Receipt>().builtAt)) {
            std::abort();
        }
    });
    return 0;
}
