#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QByteArrayView>
#include <QString>

namespace kiv::front {
class JsonReader;
} // namespace kiv::front

namespace kiv {

/// Reads one JSON text value by value, as its reader asks for them, without building a document:
/// for files too large to hold twice (the site registry). It accepts and refuses exactly what the
/// JSON library's parser does (RFC 8259; a leading UTF-8 byte order mark; strict UTF-8 and
/// surrogate pairs; a number that overflows a double refused), reads integers into the same kinds
/// (unsigned when not negative, a double when out of 64 bits), and lets a later key of an object
/// replace an earlier one where it builds values. Every syntax error throws
/// KIVError(`invalidMessage`); nothing is reported before the value that holds it has been read.
/// Nesting is followed without recursion, so depth costs memory, never the stack.
///
/// The scanning is the front program's reader's (`front::JsonReader`, which accepts and refuses
/// the same texts), so the app and the shims read JSON with one piece of code; this class gives
/// it the app's error sentence, the library's number kinds and Qt's strings.
class JsonPullReader
{
public:
    enum class Kind
    {
        object,
        array,
        string,
        number,
        boolean,
        null,
    };

    /// A JSON number in the kind the JSON library gives it.
    struct Number
    {
        enum class Type
        {
            integer,
            unsignedInteger,
            floating,
        };
        Type type = Type::integer;
        std::int64_t integer = 0;
        std::uint64_t unsignedInteger = 0;
        double floating = 0;

        double toDouble() const;
    };

    /// `text` must outlive the reader.
    JsonPullReader(QByteArrayView text, QString invalidMessage);
    ~JsonPullReader();
    JsonPullReader(const JsonPullReader &) = delete;
    JsonPullReader &operator=(const JsonPullReader &) = delete;

    /// The kind of the next value; nothing is consumed.
    Kind peek();

    /// Enters the object that comes next (`peek()` said so).
    void beginObject();
    /// The next key of the current object, or false at its end (which is consumed). The view is
    /// valid until the next key is read.
    bool nextKey(std::string_view &key);
    /// Enters the array that comes next.
    void beginArray();
    /// True when the current array has another element, false at its end (which is consumed).
    bool nextElement();

    QString string();
    std::string utf8String();
    Number number();
    bool boolean();
    void null();

    /// Reads and checks the next value, whatever it is, and drops it.
    void skip();
    /// The next value, whatever it is, as a document.
    nlohmann::json value();
    /// The next value, whatever it is, exactly as written, except that the lines of a value
    /// written over several lines lose the indentation of the place it stood at (two spaces a
    /// level), so that the stored form's writer puts it back wherever the value is written.
    std::string rawText();

    /// Checks that nothing but white space follows the value read (up to a NUL byte, which ends
    /// the text for the JSON library too).
    void finish();

private:
    enum class Scope : char
    {
        object,
        array,
    };

    [[noreturn]] void fail() const;
    /// Runs one step of the scanner, turning its fault into the reader's sentence.
    template <typename Step> auto scanned(Step step);

    std::unique_ptr<front::JsonReader> m_reader; ///< on the heap: it holds a 64 KB buffer
    QString m_invalidMessage;
    std::vector<Scope> m_scopes;
    std::string m_scratch;
};

} // namespace kiv
