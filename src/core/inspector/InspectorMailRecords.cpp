#include "core/inspector/InspectorMailRecords.h"

#include <limits>

#include <QHashFunctions>

#include <nlohmann/json.hpp>

namespace kiv {

namespace {

using Json = nlohmann::json;

QString requiredText(const Json &object, const char *key)
{
    return QString::fromStdString(object.at(key).get<std::string>());
}

/// Missing or null: nothing. Present with another type: the reader's type error.
template <typename T> std::optional<T> optionalValue(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    return found->get<T>();
}

/// A whole number that fits 64 bits: the reader would truncate 2.5 to 2 and wrap a larger
/// unsigned number round to a negative one.
std::int64_t integer(const Json &value, const char *key)
{
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() &&
         value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        throw Json::type_error::create(302, std::string(key) + " must be a 64-bit integer", &value);
    }
    return value.get<std::int64_t>();
}

std::optional<std::int64_t> optionalInteger(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    return integer(*found, key);
}

std::optional<QString> optionalText(const Json &object, const char *key)
{
    const std::optional<std::string> text = optionalValue<std::string>(object, key);
    return text ? std::optional(QString::fromStdString(*text)) : std::nullopt;
}

InspectorMailAddress address(const Json &object)
{
    return InspectorMailAddress{.name = optionalText(object, "Name"),
                                .address = optionalText(object, "Address")};
}

std::optional<InspectorMailAddress> optionalAddress(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_object()) {
        throw Json::type_error::create(302, std::string("type must be object for ") + key, &*found);
    }
    return address(*found);
}

template <typename T, typename Decode>
std::optional<std::vector<T>> optionalList(const Json &object, const char *key, Decode decode)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_array()) {
        throw Json::type_error::create(302, std::string("type must be array for ") + key, &*found);
    }
    std::vector<T> values;
    for (const Json &element : *found) {
        if (!element.is_object()) {
            throw Json::type_error::create(302, std::string("type must be object in ") + key, &element);
        }
        values.push_back(decode(element));
    }
    return values;
}

InspectorMailSummary summary(const Json &object)
{
    return InspectorMailSummary{.id = requiredText(object, "ID"),
                                .subject = optionalText(object, "Subject"),
                                .from = optionalAddress(object, "From"),
                                .to = optionalList<InspectorMailAddress>(object, "To", address),
                                .snippet = optionalText(object, "Snippet"),
                                .created = optionalText(object, "Created"),
                                .read = optionalValue<bool>(object, "Read"),
                                .username = optionalText(object, "Username"),
                                .attachments = optionalInteger(object, "Attachments")};
}

InspectorMailAttachment attachment(const Json &object)
{
    return InspectorMailAttachment{.partID = requiredText(object, "PartID"),
                                   .fileName = optionalText(object, "FileName"),
                                   .size = optionalInteger(object, "Size"),
                                   .contentType = optionalText(object, "ContentType"),
                                   .contentID = optionalText(object, "ContentID")};
}

Json parsedObject(const QByteArray &json)
{
    Json parsed = Json::parse(json.constBegin(), json.constEnd());
    if (!parsed.is_object()) {
        throw Json::type_error::create(302, "type must be object", &parsed);
    }
    return parsed;
}

} // namespace

QString InspectorMailAddress::display() const
{
    if (name && !name->isEmpty()) {
        return *name;
    }
    if (address) {
        return *address;
    }
    return QStringLiteral("Unknown sender");
}

QString InspectorMailAddress::full() const
{
    if (name && !name->isEmpty()) {
        return *name + QStringLiteral(" <") + address.value_or(QString()) + QLatin1Char('>');
    }
    return address.value_or(QString());
}

QString InspectorMailSummary::title() const
{
    return subject && !subject->isEmpty() ? *subject : QStringLiteral("(No subject)");
}

QString InspectorMailSummary::inbox() const
{
    return username && !username->isEmpty() ? *username : QStringLiteral("Unsorted");
}

InspectorMailPage InspectorMailPage::decode(const QByteArray &json)
{
    const Json object = parsedObject(json);
    const Json &messages = object.at("messages");
    if (!messages.is_array()) {
        throw Json::type_error::create(302, "type must be array for messages", &messages);
    }
    InspectorMailPage page;
    for (const Json &element : messages) {
        if (!element.is_object()) {
            throw Json::type_error::create(302, "type must be object in messages", &element);
        }
        page.messages.push_back(summary(element));
    }
    page.total = integer(object.at("total"), "total");
    page.messagesCount = optionalInteger(object, "messages_count");
    return page;
}

InspectorMailMessage InspectorMailMessage::decode(const QByteArray &json)
{
    const Json object = parsedObject(json);
    return InspectorMailMessage{
        .id = requiredText(object, "ID"),
        .subject = optionalText(object, "Subject"),
        .from = optionalAddress(object, "From"),
        .to = optionalList<InspectorMailAddress>(object, "To", address),
        .cc = optionalList<InspectorMailAddress>(object, "Cc", address),
        .date = optionalText(object, "Date"),
        .text = optionalText(object, "Text"),
        .html = optionalText(object, "HTML"),
        .attachments = optionalList<InspectorMailAttachment>(object, "Attachments", attachment),
        .inlineParts = optionalList<InspectorMailAttachment>(object, "Inline", attachment),
        .username = optionalText(object, "Username")};
}

QByteArray InspectorMailWindowID::stored() const
{
    const Json object{{"instanceID", instanceID.toString(QUuid::WithoutBraces).toUpper().toStdString()},
                      {"messageID", messageID.toStdString()}};
    return QByteArray::fromStdString(object.dump());
}

InspectorMailWindowID InspectorMailWindowID::fromStored(const QByteArray &json)
{
    const Json object = parsedObject(json);
    const QString instance = requiredText(object, "instanceID");
    const QUuid id(instance);
    if (id.isNull()) {
        throw Json::type_error::create(302, "instanceID must be a UUID", &object);
    }
    return InspectorMailWindowID{.instanceID = id, .messageID = requiredText(object, "messageID")};
}

size_t qHash(const InspectorMailWindowID &key, size_t seed)
{
    return qHashMulti(seed, key.instanceID, key.messageID);
}

} // namespace kiv
