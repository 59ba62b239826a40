#include "controlwire/PrettyJson.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "controlwire/ControlValue.h"
#include "runtimerules/JsonReader.h"

namespace kiv::front {

namespace {

/// One member of an object being written: its key as read, and where its text (line break,
/// indent, key and value, without the comma) lies in the output.
struct Member
{
    std::string key;
    std::size_t begin = 0;
    std::size_t end = 0;
};

/// A container being written. Its vectors are kept from one container to the next at the same
/// depth, so a listing of thousands of objects allocates for the first few only.
struct Container
{
    bool object = false;
    std::size_t count = 0;       ///< members or elements so far
    bool inOrder = true;         ///< every key so far greater than the one before it
    std::size_t start = 0;       ///< where the first member's text begins
    std::vector<Member> members; ///< the first `count` are this object's
    std::vector<std::size_t> order;
};

/// Members are written as they arrive; an object whose keys did not arrive in order has its
/// members' texts put in order once it ends, which costs one copy of that object's text.
class PrettyWriter
{
public:
    PrettyWriter(std::string &out, JsonReader &reader, int depth)
        : m_out(out)
        , m_reader(reader)
        , m_depth(depth)
    {}

    void write()
    {
        do {
            writeValue();
        } while (nextItem());
    }

private:
    void newline(int level)
    {
        m_out += '\n';
        m_out.append(static_cast<std::size_t>(level) * 2, ' ');
    }

    /// Writes a scalar whole, or the opening of a container.
    void writeValue()
    {
        switch (m_reader.peek()) {
        case JsonReader::Kind::object:
            m_reader.beginObject();
            m_out += '{';
            open(true);
            break;
        case JsonReader::Kind::array:
            m_reader.beginArray();
            m_out += '[';
            open(false);
            break;
        case JsonReader::Kind::string:
            m_reader.readString(m_text);
            appendJsonString(m_out, m_text, true);
            break;
        case JsonReader::Kind::number:
            appendJsonNumber(m_out, m_reader.readNumber());
            break;
        case JsonReader::Kind::boolean:
            m_out += m_reader.readBoolean() ? "true" : "false";
            break;
        case JsonReader::Kind::null:
            m_reader.readNull();
            m_out += "null";
            break;
        }
    }

    void open(bool object)
    {
        if (m_open == m_containers.size()) {
            m_containers.emplace_back();
        }
        Container &container = m_containers[m_open++];
        container.object = object;
        container.count = 0;
        container.inOrder = true;
        container.start = m_out.size();
    }

    /// Leaves the reader at the next value to write, closing every container that ends first;
    /// false once the outermost value is complete.
    bool nextItem()
    {
        while (m_open > 0) {
            Container &container = m_containers[m_open - 1];
            const int level = m_depth + static_cast<int>(m_open);
            if (container.object) {
                if (container.count > 0) {
                    container.members[container.count - 1].end = m_out.size();
                }
                if (const std::string *key = m_reader.nextKey()) {
                    beginMember(container, *key, level);
                    return true;
                }
                if (!container.inOrder) {
                    putMembersInOrder(container);
                }
            } else if (m_reader.nextElement()) {
                if (container.count++ > 0) {
                    m_out += ',';
                }
                newline(level);
                return true;
            }
            if (container.count > 0) {
                newline(level - 1);
            }
            m_out += container.object ? '}' : ']';
            --m_open;
        }
        return false;
    }

    void beginMember(Container &container, const std::string &key, int level)
    {
        if (container.count > 0) {
            if (!(container.members[container.count - 1].key < key)) {
                container.inOrder = false;
            }
            m_out += ',';
        }
        if (container.count == container.members.size()) {
            container.members.emplace_back();
        }
        Member &member = container.members[container.count++];
        member.key = key;
        member.begin = m_out.size();
        newline(level);
        appendJsonString(m_out, key, true);
        m_out += ": ";
    }

    void putMembersInOrder(Container &container)
    {
        const std::vector<Member> &members = container.members;
        std::vector<std::size_t> &order = container.order;
        order.resize(container.count);
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Equal keys stay in the order they came, so the last of a run is the value that counts.
        std::sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
            const int compared = members[left].key.compare(members[right].key);
            return compared < 0 || (compared == 0 && left < right);
        });
        m_scratch.assign(m_out, container.start, std::string::npos);
        m_out.resize(container.start);
        bool first = true;
        for (std::size_t index = 0; index < order.size(); ++index) {
            const Member &member = members[order[index]];
            if (index + 1 < order.size() && members[order[index + 1]].key == member.key) {
                continue;
            }
            if (!first) {
                m_out += ',';
            }
            first = false;
            m_out.append(m_scratch, member.begin - container.start, member.end - member.begin);
        }
    }

    std::string &m_out;
    JsonReader &m_reader;
    const int m_depth;
    std::vector<Container> m_containers; ///< by depth; the first m_open are open
    std::size_t m_open = 0;
    std::string m_text;
    std::string m_scratch;
};

} // namespace

void appendPrettyJson(std::string &out, JsonReader &reader, int depth)
{
    PrettyWriter(out, reader, depth).write();
}

} // namespace kiv::front
