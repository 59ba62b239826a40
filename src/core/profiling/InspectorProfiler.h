#pragma once

#include <QByteArrayView>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/profiling/InspectorProfile.h"

class QIODevice;

namespace kiv {

/// Reading profiler captures in the Callgrind/Cachegrind text format.
namespace InspectorProfiler {

/// The largest capture text parsed, in bytes of UTF-8.
inline constexpr qsizetype largestText = 32'000'000;
/// The largest capture file read, compressed or not, and the most it may expand to.
inline constexpr qint64 maximumBytes = 32'000'000;

/// The profile of one whole capture text: functions with self and inclusive costs, call edges
/// merged per call site, and per-line costs, in a stable order. Every count and name in the text is
/// bounded; a malformed or oversized capture is refused with one KIVError sentence, never returned
/// in part. Any thread.
InspectorProfile parse(const QString &text);
/// The same for the capture's UTF-8 bytes, decoded line by line so that no second copy of the
/// whole capture is ever held.
InspectorProfile parse(QByteArrayView utf8);
/// The same for a capture read from `source` one line at a time, never held whole.
InspectorProfile parse(QIODevice &source);

/// The profile of one capture file, gzip-compressed (".gz") or not. The file and what it expands
/// to are bounded by `maximumBytes`; decompression runs in gzip under a file-size limit and a
/// time-out, in a private temporary folder removed when the read ends. Throws KIVError, the
/// parser's sentences, the file system's and the process runner's errors, and CancellationError.
QCoro::Task<InspectorProfile> read(QString path, CancellationToken cancel = {});

/// True for an uncompressed "cachegrind.out.*" capture whose last 8,192 bytes hold a line that
/// begins with "summary:": Xdebug has finished writing it. Never throws.
bool isCompletedXdebugCapture(const QString &path);

} // namespace InspectorProfiler

} // namespace kiv
