#include "core/packages/archives/TarReading.h"

#include "platform/modules/LinkedOrModule.h"

namespace kiv {

namespace {

LinkedOrModule<TarReading> &tarReadingImplementation()
{
    static LinkedOrModule<TarReading> value(QStringLiteral("kiv-libarchive.so"),
                                            QStringLiteral("archive module"));
    return value;
}

} // namespace

const TarReading &TarReading::instance()
{
    return tarReadingImplementation().get();
}

} // namespace kiv
