#include "core/packages/trust/JsonDecoding.h"

#include <array>
#include <optional>
#include <type_traits>

#include "core/foundation/JsonQt.h"

namespace kiv {

JsonDataCorruptedError::JsonDataCorruptedError(const std::string &description)
    : nlohmann::json::exception(599, description.c_str())
{}

namespace JsonDecoding {

void throwDataCorrupted(const std::string &description)
{
    throw JsonDataCorruptedError(description);
}

std::int64_t integer(const nlohmann::json &object, const char *key)
{
    const nlohmann::json &value = object.at(key);
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw nlohmann::json::out_of_range::create(406, std::string(key) + " is too large", &value);
    }
    if (!value.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, std::string(key) + " must be an integer", &value);
    }
    return value.get<std::int64_t>();
}

QString string(const nlohmann::json &object, const char *key)
{
    return QString::fromStdString(object.at(key).get<std::string>());
}

QStringList strings(const nlohmann::json &object, const char *key)
{
    const nlohmann::json &value = object.at(key);
    if (!value.is_array()) {
        throw nlohmann::json::type_error::create(302, std::string(key) + " must be an array", &value);
    }
    QStringList result;
    result.reserve(static_cast<qsizetype>(value.size()));
    for (const nlohmann::json &element : value) {
        result.append(QString::fromStdString(element.get<std::string>()));
    }
    return result;
}

std::map<QString, QString> stringMap(const nlohmann::json &object, const char *key)
{
    const nlohmann::json &value = object.at(key);
    if (!value.is_object()) {
        throw nlohmann::json::type_error::create(302, std::string(key) + " must be an object", &value);
    }
    std::map<QString, QString> result;
    for (const auto &[name, element] : value.items()) {
        result.emplace(QString::fromStdString(name), QString::fromStdString(element.get<std::string>()));
    }
    return result;
}

QByteArray base64Bytes(const nlohmann::json &object, const char *key)
{
    const std::string &text = object.at(key).get_ref<const std::string &>();
    return decodeBase64(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), key);
}

namespace {

constexpr std::array<std::int8_t, 256> base64Values()
{
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int index = 0; index < 64; ++index) {
        values[static_cast<unsigned char>(alphabet[index])] = static_cast<std::int8_t>(index);
    }
    return values;
}

/// Standard Base64 with padding and nothing else (no white space, no URL alphabet); nothing
/// when the text is not exactly that.
template <typename Unit> std::optional<QByteArray> decodeStandardBase64(const Unit *text, qsizetype size)
{
    static constexpr std::array<std::int8_t, 256> values = base64Values();
    if (size % 4 != 0) {
        return std::nullopt;
    }
    qsizetype padding = 0;
    if (size > 0 && text[size - 1] == '=') {
        padding = (text[size - 2] == '=') ? 2 : 1;
    }
    QByteArray decoded(size / 4 * 3 - padding, Qt::Uninitialized);
    char *out = decoded.data();
    const auto value = [](Unit unit) -> int {
        const auto code = static_cast<std::make_unsigned_t<Unit>>(unit);
        return code < 256 ? values[code] : -1;
    };
    const qsizetype fullQuartets = size / 4 - (padding > 0 ? 1 : 0);
    for (qsizetype quartet = 0; quartet < fullQuartets; ++quartet) {
        const Unit *in = text + quartet * 4;
        const int a = value(in[0]), b = value(in[1]), c = value(in[2]), d = value(in[3]);
        if ((a | b | c | d) < 0) {
            return std::nullopt;
        }
        const std::uint32_t bits =
            (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
        *out++ = static_cast<char>(bits >> 16);
        *out++ = static_cast<char>(bits >> 8);
        *out++ = static_cast<char>(bits);
    }
    if (padding > 0) {
        const Unit *in = text + size - 4;
        const int a = value(in[0]), b = value(in[1]);
        const int c = padding == 1 ? value(in[2]) : 0;
        if ((a | b | c) < 0) {
            return std::nullopt;
        }
        // Bits below the last whole byte must be zero, or "QI==" would decode like "QA==" and two
        // texts would stand for one signature.
        if ((padding == 2 && (b & 0x0F) != 0) || (padding == 1 && (c & 0x03) != 0)) {
            return std::nullopt;
        }
        const std::uint32_t bits =
            (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
        *out++ = static_cast<char>(bits >> 16);
        if (padding == 1) {
            *out++ = static_cast<char>(bits >> 8);
        }
    }
    return decoded;
}

} // namespace

QByteArray decodeBase64(QByteArrayView text, const char *key)
{
    std::optional<QByteArray> decoded = decodeStandardBase64(text.data(), text.size());
    if (!decoded) {
        throwDataCorrupted(std::string("The member ") + key + " is not valid Base64.");
    }
    return std::move(*decoded);
}

QByteArray decodeBase64(QStringView text, const char *key)
{
    std::optional<QByteArray> decoded = decodeStandardBase64(text.utf16(), text.size());
    if (!decoded) {
        throwDataCorrupted(std::string("The member ") + key + " is not valid Base64.");
    }
    return std::move(*decoded);
}

nlohmann::json stringArray(const QStringList &strings)
{
    nlohmann::json array = nlohmann::json::array();
    for (const QString &text : strings) {
        array.push_back(text.toStdString());
    }
    return array;
}

nlohmann::json stringObject(const std::map<QString, QString> &map)
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto &[key, value] : map) {
        object[key.toStdString()] = value.toStdString();
    }
    return object;
}

} // namespace JsonDecoding
} // namespace kiv
