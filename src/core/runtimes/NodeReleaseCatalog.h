#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include "core/software/RuntimeRelease.h"

namespace kiv {

/// The Node.js releases KIV offers, read from the public release index and labelled with the
/// release schedule. No state.
namespace NodeReleaseCatalog {

struct Result
{
    std::vector<RuntimeRelease> releases; ///< newest line first, one per major, at most 8
    std::map<QString, QString> aliases;   ///< "lts/<name>" and "lts/*" to a major number
};

/// Reads the index (a JSON array of {"version", "files", "lts"}) and, when it reads, the schedule
/// (line key "v<major>" to {"end": "yyyy-MM-dd"}); `today` is "yyyy-MM-dd". Keeps stable releases
/// of major 20 and later that offer `platformFile`, the newest of each major. Throws the JSON
/// reader's error when the index does not read.
Result read(const QByteArray &index, const std::optional<QByteArray> &schedule, const QString &today,
            const QString &platformFile);

} // namespace NodeReleaseCatalog
} // namespace kiv
