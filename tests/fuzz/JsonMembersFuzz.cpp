// Feeds arbitrary bytes to the strict readers of record members and to the Base64 decoder.
// Readers may only refuse with the JSON reader's own errors; Base64 that decodes must be the
// one canonical text of its bytes, so two texts never stand for the same signature or digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include "core/packages/trust/JsonDecoding.h"

namespace {

namespace Decoding = kiv::JsonDecoding;

void checkBase64(QByteArrayView text)
{
    QByteArray decoded;
    try {
        decoded = Decoding::decodeBase64(text, "fuzzed");
    } catch (const nlohmann::json::exception &) {
        return;
    }
    if (decoded.toBase64() != text) {
        std::abort();
    }
    // The UTF-16 reader must agree with the byte reader.
    if (Decoding::decodeBase64(QStringView(QString::fromLatin1(text)), "fuzzed") != decoded) {
        std::abort();
    }
}

template <typename Read> void tryRead(Read read)
{
    try {
        read();
    } catch (const nlohmann::json::exception &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    checkBase64(QByteArrayView(data, static_cast<qsizetype>(size)));
    const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!document.is_object()) {
        return 0;
    }
    for (const auto &member : document.items()) {
        const char *key = member.key().c_str();
        tryRead([&] { (void)Decoding::integer(document, key); });
        tryRead([&] { (void)Decoding::string(document, key); });
        tryRead([&] { (void)Decoding::strings(document, key); });
        tryRead([&] { (void)Decoding::stringMap(document, key); });
        tryRead([&] { (void)Decoding::base64Bytes(document, key); });
    }
    return 0;
}
