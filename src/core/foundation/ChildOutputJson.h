#pragma once

#include <QByteArrayView>
#include <QString>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"

namespace kiv {

/// Hands the JSON the child program `program` ("PHP") printed to `read` and returns what it
/// returns. Text that is not JSON, or JSON without the shape `read` expects, throws
/// KIVError("<program> returned an unreadable response."): a startup
/// warning printed before the document is an ordinary way for this to happen, and the JSON
/// library's own words would mean nothing to the user. A KIVError thrown by `read` passes as it is.
template <typename Read> auto readChildOutputJson(QByteArrayView output, const QString &program, Read read)
{
    try {
        return read(nlohmann::json::parse(output.begin(), output.end()));
    } catch (const nlohmann::json::exception &) {
        throw KIVError(QStringLiteral("%1 returned an unreadable response.").arg(program));
    }
}

} // namespace kiv
