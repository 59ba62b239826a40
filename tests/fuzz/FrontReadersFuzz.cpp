// Feeds arbitrary bytes to the front program's readers of the files the app writes: its JSON
// reader must accept exactly the texts the app's reader accepts, however much of them it skips,
// and the readers of project manifests, pin files, the site registry and the runtime inventory,
// given the bytes as each of those files, must fail only with a FrontError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QString>

#include "core/foundation/JsonPullReader.h"
#include "core/foundation/KIVError.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/JsonReader.h"
#include "runtimerules/ProjectPins.h"
#include "runtimerules/ShimInventory.h"

namespace {

using kiv::front::JsonReader;

bool isAcceptedByTheApp(const QByteArray &bytes)
{
    try {
        kiv::JsonPullReader reader(bytes, QStringLiteral("The fuzzed text is not valid JSON."));
        reader.skip();
        reader.finish();
        return true;
    } catch (const kiv::KIVError &) {
        return false;
    }
}

/// Reads the next value token by token, skipping only numbers.
void walk(JsonReader &reader)
{
    switch (reader.peek()) {
    case JsonReader::Kind::object:
        reader.beginObject();
        while (reader.nextKey()) {
            walk(reader);
        }
        return;
    case JsonReader::Kind::array:
        reader.beginArray();
        while (reader.nextElement()) {
            walk(reader);
        }
        return;
    case JsonReader::Kind::string:
        reader.readString();
        return;
    case JsonReader::Kind::boolean:
        reader.readBoolean();
        return;
    case JsonReader::Kind::null:
        reader.readNull();
        return;
    case JsonReader::Kind::number:
        reader.skipValue();
        return;
    }
}

template <typename Read> bool isAcceptedByTheFront(std::string_view text, Read read)
{
    try {
        JsonReader reader(text);
        read(reader);
        reader.finish();
        return true;
    } catch (const kiv::front::FrontError &) {
        return false;
    }
}

/// A data root and two projects, made once and removed at exit.
struct Files
{
    std::filesystem::path top;
    std::string root;
    std::string manifestProject;
    std::string pinProject;

    Files()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kiv-fuzz-front-XXXXXX").string();
        top = mkdtemp(pattern.data());
        root = (top / "data").string();
        manifestProject = (top / "manifest").string();
        pinProject = (top / "pinned").string();
        for (const std::string &folder : {root, manifestProject, pinProject}) {
            std::filesystem::create_directories(folder);
        }
    }
    ~Files()
    {
        std::error_code ignored;
        std::filesystem::remove_all(top, ignored);
    }
    static void write(const std::string &path, std::string_view bytes)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
};

template <typename Read> void readRefusingOnlyWithSentences(Read read)
{
    try {
        read();
    } catch (const kiv::front::FrontError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const bool expected = isAcceptedByTheApp(QByteArray(text.data(), static_cast<qsizetype>(size)));
    const auto skip = [](JsonReader &reader) { reader.skipValue(); };
    const auto skim = [](JsonReader &reader) {
        if (reader.peek() != JsonReader::Kind::object) {
            reader.skipValue();
            return;
        }
        reader.beginObject();
        while (reader.nextKeyAmong({"sites", "path"})) {
            walk(reader);
        }
    };
    if (isAcceptedByTheFront(text, skip) != expected || isAcceptedByTheFront(text, walk) != expected ||
        isAcceptedByTheFront(text, skim) != expected) {
        std::abort();
    }

    static const Files files;
    Files::write(files.manifestProject + "/kiv.json", text);
    Files::write(files.pinProject + "/.php-version", text);
    Files::write(files.root + "/sites.json", text);
    Files::write(files.root + "/runtime-inventory.json", text);
    // Without the copies of earlier inputs, whose keys a rewritten file may match.
    std::error_code ignored;
    std::filesystem::remove_all(files.root + "/cache", ignored);
    using kiv::front::Family;
    namespace ProjectPins = kiv::front::ProjectPins;
    readRefusingOnlyWithSentences([] { ProjectPins::find(Family::node, files.manifestProject, {}, true); });
    readRefusingOnlyWithSentences([] { ProjectPins::find(Family::php, files.pinProject, {}, false); });
    readRefusingOnlyWithSentences(
        [] { kiv::front::ShimInventory::load(files.root, [](const kiv::front::Installation &) {}); });
    readRefusingOnlyWithSentences([] { kiv::front::matchingSite(files.root, files.manifestProject); });
    return 0;
}
