#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QString>

namespace kiv {

/// The one writer of the stored JSON form (two-space indentation, ": " between key and value,
/// empty containers as [] and {}, forward slashes escaped, numbers as the JSON library writes
/// them): `StoredJson` writes its documents through it, and large files are written with it
/// directly, value by value through a small reused buffer, without building a document first.
/// Keys are written in the order the caller gives them: sorted in stored files, in their own
/// fixed order in package receipts.
class StoredJsonWriter
{
public:
    using Sink = std::function<void(const char *data, std::size_t size)>;

    /// The compact layouts are the JSON library's compact text (no white space, no final line
    /// break), which package receipts keep byte for byte because other programs read them; some
    /// receipts escape forward slashes and some do not.
    enum class Layout
    {
        stored,
        compact,
        compactWithPlainSlashes,
    };

    explicit StoredJsonWriter(Sink sink, Layout layout = Layout::stored);

    /// The whole text of what `produce` writes, finished.
    static QByteArray text(Layout layout, const std::function<void(StoredJsonWriter &writer)> &produce);
    StoredJsonWriter(const StoredJsonWriter &) = delete;
    StoredJsonWriter &operator=(const StoredJsonWriter &) = delete;

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    /// The key of the next value; only inside an object.
    void key(std::string_view key);
    void key(const QString &key);
    void key(const char *key) { this->key(std::string_view(key)); }

    void string(const QString &text);
    /// Text that is already UTF-8.
    void string(std::string_view utf8);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void number(double value);
    void boolean(bool value);
    void null();
    /// A whole value already written in this writer's layout as a top-level value (so without
    /// a final line break): in the stored layout its lines are indented to where it now stands.
    /// For members carried through unchanged without being understood.
    void raw(std::string_view text);

    /// Ends the text (with a line break in the stored layout) and hands everything still buffered
    /// to the sink.
    void finish();

private:
    void beginValue();
    void beginContainer(char opening);
    void endContainer(char closing);
    /// The separator before a member or element: a comma after the first, then in the stored
    /// layout a line break and the indentation.
    void separate(std::size_t count);
    void indent(std::size_t depth);
    void put(char character)
    {
        if (m_used == m_buffer.size()) {
            flush();
        }
        m_buffer[m_used++] = character;
    }
    /// Most texts fit in what is left of the buffer and are copied at once.
    void put(std::string_view text)
    {
        if (text.size() > m_buffer.size() - m_used) {
            putInParts(text);
            return;
        }
        std::memcpy(m_buffer.data() + m_used, text.data(), text.size());
        m_used += text.size();
    }
    void putInParts(std::string_view text);
    void putQuoted(std::string_view utf8);
    /// How many bytes from `from` on a string holds as they are.
    std::size_t keptRun(const char *from, const char *end) const;
    void putEscaped(unsigned char byte);
    /// The UTF-8 form of `text`, valid until the next call.
    std::string_view asUtf8(const QString &text);
    template <typename Number> void putDecimal(Number value);
    void flush();

    struct Level
    {
        bool isObject = false;
        std::size_t count = 0;
    };

    Sink m_sink;
    bool m_isCompact = false;
    bool m_escapesSlashes = true;
    std::vector<Level> m_levels;
    bool m_afterKey = false;
    std::array<char, 65'536> m_buffer{};
    std::size_t m_used = 0;
    std::string m_narrowed;
    QByteArray m_converted;
};

} // namespace kiv
