#include "core/packages/archives/GzipTarReader.h"

#include "core/foundation/KIVError.h"

namespace kiv {

GzipTarReader::GzipTarReader(const QString &path, QString refusal, TarCompression compression)
    : m_refusal(std::move(refusal))
    , m_archive(TarReading::instance().open(path, compression))
{
    if (!m_archive) {
        fail();
    }
}

GzipTarReader::~GzipTarReader() = default;

void GzipTarReader::fail() const
{
    // The reader's own words ("Truncated input file", "unexpected end of file") say no more to
    // the user than the sentence naming what could not be read.
    throw KIVError(m_refusal);
}

std::optional<GzipTarReader::Entry> GzipTarReader::next()
{
    Entry entry;
    switch (m_archive->next(entry)) {
    case TarReading::Archive::Step::entry:
        return entry;
    case TarReading::Archive::Step::end:
        return std::nullopt;
    case TarReading::Archive::Step::failed:
        break;
    }
    fail();
}

void GzipTarReader::readData(const DataSink &sink)
{
    if (!m_archive->readData(sink)) {
        fail();
    }
}

} // namespace kiv
