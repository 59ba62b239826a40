#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

namespace kiv {

/// The records of the mail catcher's HTTP API as KIV reads them. Decoding is strict: a required
/// key that is missing, null or of another type, or an optional key of another type, fails the
/// whole record with the JSON reader's error; unknown keys are ignored.

/// One mail address.
struct InspectorMailAddress
{
    std::optional<QString> name;    ///< "Name"
    std::optional<QString> address; ///< "Address"

    bool operator==(const InspectorMailAddress &) const = default;
    /// The name, else the address, else "Unknown sender".
    QString display() const;
    /// "Name <address>", or the bare address.
    QString full() const;
};

/// One message of a list page.
struct InspectorMailSummary
{
    QString id;                                          ///< "ID", required
    std::optional<QString> subject;                      ///< "Subject"
    std::optional<InspectorMailAddress> from;            ///< "From"
    std::optional<std::vector<InspectorMailAddress>> to; ///< "To"
    std::optional<QString> snippet;                      ///< "Snippet"
    std::optional<QString> created;                      ///< "Created", kept as written
    std::optional<bool> read;                            ///< "Read"
    std::optional<QString> username;                     ///< "Username": names the message's inbox
    std::optional<std::int64_t> attachments;             ///< "Attachments"

    bool operator==(const InspectorMailSummary &) const = default;
    /// The subject, or "(No subject)".
    QString title() const;
    /// The user name, or "Unsorted".
    QString inbox() const;
};

/// One page of a listing or a search.
struct InspectorMailPage
{
    std::vector<InspectorMailSummary> messages; ///< "messages", required
    std::int64_t total = 0;                     ///< "total", required
    std::optional<std::int64_t> messagesCount;  ///< "messages_count"

    bool operator==(const InspectorMailPage &) const = default;
    /// Throws the JSON reader's error.
    static InspectorMailPage decode(const QByteArray &json);
};

/// One attachment or inline part of a message.
struct InspectorMailAttachment
{
    QString partID;                     ///< "PartID", required
    std::optional<QString> fileName;    ///< "FileName"
    std::optional<std::int64_t> size;   ///< "Size", bytes
    std::optional<QString> contentType; ///< "ContentType"
    std::optional<QString> contentID;   ///< "ContentID"

    bool operator==(const InspectorMailAttachment &) const = default;
};

/// One whole message.
struct InspectorMailMessage
{
    QString id;                                                      ///< "ID", required
    std::optional<QString> subject;                                  ///< "Subject"
    std::optional<InspectorMailAddress> from;                        ///< "From"
    std::optional<std::vector<InspectorMailAddress>> to;             ///< "To"
    std::optional<std::vector<InspectorMailAddress>> cc;             ///< "Cc"
    std::optional<QString> date;                                     ///< "Date"
    std::optional<QString> text;                                     ///< "Text": the plain-text body
    std::optional<QString> html;                                     ///< "HTML": the HTML body
    std::optional<std::vector<InspectorMailAttachment>> attachments; ///< "Attachments"
    std::optional<std::vector<InspectorMailAttachment>> inlineParts; ///< "Inline": shown inside the HTML
    std::optional<QString> username;                                 ///< "Username"

    bool operator==(const InspectorMailMessage &) const = default;
    /// Throws the JSON reader's error.
    static InspectorMailMessage decode(const QByteArray &json);
};

/// The messages that emptying an inbox may delete, as the user reviewed them.
struct InspectorMailDeletionReview
{
    /// Each once, in ascending text order.
    std::vector<QString> messageIDs;
    /// Empty: every inbox.
    std::optional<QString> inbox;
    QDateTime preparedAt;
    /// The port of the client that made the review; only a client on that port uses it.
    int port = 0;

    qsizetype count() const { return static_cast<qsizetype>(messageIDs.size()); }
};

/// What a message window shows as its body: self-contained HTML.
struct InspectorMailPreview
{
    /// The HTML body with the references of accepted inline images replaced; empty without one.
    QString html;
    /// Distinct content IDs that received an image.
    int embeddedImages = 0;
    /// Candidate parts that were not embedded.
    int blockedImages = 0;

    bool operator==(const InspectorMailPreview &) const = default;
};

/// The key of a message window.
struct InspectorMailWindowID
{
    QUuid instanceID;
    QString messageID;

    bool operator==(const InspectorMailWindowID &) const = default;
    /// {"instanceID": "<uuid>", "messageID": "<id>"}.
    QByteArray stored() const;
    /// Throws the JSON reader's error when a key is missing or the UUID is no UUID.
    static InspectorMailWindowID fromStored(const QByteArray &json);
};

size_t qHash(const InspectorMailWindowID &key, size_t seed = 0);

} // namespace kiv
