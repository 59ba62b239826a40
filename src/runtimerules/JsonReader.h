#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::front {

class BoundedFileReader;

/// A pull reader of one JSON document, for the few keys the front program needs out of files of
/// up to 8 MiB. It streams through one fixed buffer and skips what it is not asked for, checking
/// the skipped text as strictly as the read one: it accepts exactly the texts the app's reader
/// accepts (RFC 8259, strict UTF-8, a leading byte order mark, a number that overflows a double
/// refused, anything after a NUL byte that follows the document ignored, nesting of any depth).
/// Every fault throws FrontError with a short description.
class JsonReader
{
public:
    enum class Kind
    {
        object,
        array,
        string,
        number,
        boolean,
        null
    };

    explicit JsonReader(BoundedFileReader &file);
    explicit JsonReader(std::string_view text);

    /// The kind of the next value, without consuming it.
    Kind peek();
    void beginObject();
    /// The next key of the current object (its ':' consumed), or null at its end. The key lives
    /// in the reader until the next call of nextKey, so keys cost no allocation each.
    const std::string *nextKey();
    /// Like nextKey, but skips every key not among `wanted` together with its value.
    const std::string *nextKeyAmong(std::initializer_list<std::string_view> wanted);
    void beginArray();
    /// Whether another element of the current array follows (false consumes the ']').
    bool nextElement();
    std::string readString();
    /// Replaces `text` with the next string value.
    void readString(std::string &text);
    /// The next number, which must be an integer; nothing when it does not fit in 64 bits.
    std::optional<long long> readInteger();
    /// Any JSON number, as the nearest double; one too large for a double is refused.
    double readNumber();
    /// The next number exactly as written, checked as readNumber checks it: for a peer's value
    /// that must come back unchanged, whatever a double would make of it.
    std::string readNumberText();
    bool readBoolean();
    void readNull();
    void skipValue();
    /// The next value exactly as the text holds it, checked as skipValue checks it: for a value
    /// that must be written back unchanged. Only for a reader of a text held whole.
    std::string_view rawValue();
    /// Only white space may follow the document.
    void finish();

private:
    bool refill();
    void skipByteOrderMark();
    /// Enters a container one level deeper.
    void open(bool object)
    {
        if (++m_depth == static_cast<int>(m_open.size())) {
            m_open.emplace_back();
        }
        m_open[static_cast<std::size_t>(m_depth)] = {true, object};
    }
    int current();
    int take();
    void expect(char character)
    {
        if (skipSpace() != static_cast<unsigned char>(character)) {
            failExpecting(character);
        }
        ++m_position;
    }
    [[noreturn]] void failExpecting(char character) const;
    /// The next character that is not white space (not consumed), or -1 at the end. Called
    /// several times per token, mostly where no space is left: that case stays inline.
    int skipSpace()
    {
        if (m_position != m_end && static_cast<unsigned char>(*m_position) > ' ') {
            return static_cast<unsigned char>(*m_position);
        }
        return skipSpaceRun();
    }
    int skipSpaceRun();
    void readEscape(std::string &text);
    unsigned readHexQuad();
    /// Checks the UTF-8 sequence of two to four bytes that starts here and appends it to `text`
    /// when there is one.
    void readMultibyte(std::string *text);
    /// Reads a number by JSON's grammar into m_number, refusing one a double cannot hold, and says
    /// whether it is an integer (no fraction, no exponent).
    bool scanNumber();
    /// Without `wanted`, skips the next value. With it, skips the keys of the current object that
    /// are not wanted, with their values, and says whether one that is was read (into m_key)
    /// before the object ended.
    bool skim(const std::initializer_list<std::string_view> *wanted);
    void skipLiteral(std::string_view word);
    [[noreturn]] void fail(const std::string &what) const;

    BoundedFileReader *m_file = nullptr;
    const char *m_position = nullptr;
    const char *m_end = nullptr;
    std::size_t m_consumed = 0;
    struct Open
    {
        bool first = true;   ///< no element read yet
        bool object = false; ///< an object, not an array
    };
    std::vector<Open> m_open = std::vector<Open>(64); ///< by depth; grows with deeper nesting
    int m_depth = 0;
    std::string m_key;
    std::string m_number;
    char m_buffer[65536];
};

} // namespace kiv::front
