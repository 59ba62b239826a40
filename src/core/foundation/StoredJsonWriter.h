#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <QString>

namespace kiv {

/// The one writer of the stored JSON form (two-space indentation, ": " between key and value,
/// empty containers as [] and {}, forward slashes escaped, numbers as the JSON library writes
/// them): `StoredJson` writes its documents through it, and large files are written with it
/// directly, value by value through a small reused buffer, without building a document first.
/// The caller writes the keys of every object in sorted order.
class StoredJsonWriter
{
public:
    using Sink = std::function<void(const char *data, std::size_t size)>;

    explicit StoredJsonWriter(Sink sink);
    StoredJsonWriter(const StoredJsonWriter &) = delete;
    StoredJsonWriter &operator=(const StoredJsonWriter &) = delete;

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    /// The key of the next value; only inside an object.
    void key(std::string_view key);

    void string(const QString &text);
    /// Text that is already UTF-8.
    void string(std::string_view utf8);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void number(double value);
    void boolean(bool value);
    void null();

    /// Ends the text with a line break and hands everything still buffered to the sink.
    void finish();

private:
    void beginValue();
    void beginContainer(char opening);
    void endContainer(char closing);
    void indent(std::size_t depth);
    void put(char character);
    void put(std::string_view text);
    template <typename Number> void putDecimal(Number value);
    void flush();

    struct Level
    {
        bool isObject = false;
        std::size_t count = 0;
    };

    Sink m_sink;
    std::vector<Level> m_levels;
    bool m_afterKey = false;
    std::array<char, 65'536> m_buffer{};
    std::size_t m_used = 0;
};

} // namespace kiv
