#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "controlwire/ControlClient.h"
#include "controlwire/ControlMessages.h"
#include "controlwire/ControlSocket.h"
#include "front/FrontFixture.h"
#include "front/OneShotServer.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/JsonReader.h"

using namespace kiv::front;
using kiv::front::test::OneShotServer;
using kiv::front::test::TemporaryTree;

namespace {

std::string failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const FrontError &error) {
        return error.what();
    }
    return "no failure";
}

std::string repeated(const std::string &text, std::size_t count)
{
    std::string result;
    for (std::size_t index = 0; index < count; ++index) {
        result += text;
    }
    return result;
}

ControlValue parsed(const std::string &json)
{
    JsonReader reader(json);
    ControlValue value = ControlValue::read(reader);
    reader.finish();
    return value;
}

/// Two connected stream sockets, closed at the end.
struct SocketPair
{
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, ends); }
    ~SocketPair()
    {
        for (int end : ends) {
            if (end >= 0) {
                close(end);
            }
        }
    }
    void closeWriter()
    {
        close(ends[1]);
        ends[1] = -1;
    }
    int ends[2] = {-1, -1};
};

} // namespace

TEST(ControlMessages, RequestsAndRepliesKeepTheirFormOnTheWire)
{
    ControlRequest request{"A", "sites.list", {}};
    EXPECT_EQ(request.toJson(), R"({"id":"A","command":"sites.list","arguments":{}})");
    const ControlRequest back = ControlRequest::fromJson(request.toJson());
    EXPECT_EQ(back.id, "A");
    EXPECT_TRUE(back.arguments.empty());

    request.arguments = {{"site", "blog\nnext"}, {"path", "/home/a \"b\""}};
    const std::string line = request.toJson();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(ControlRequest::fromJson(line).arguments, request.arguments);

    const ControlResponse bare{"B", true, "line one\nline two", std::nullopt};
    EXPECT_EQ(bare.toJson(), R"({"id":"B","ok":true,"message":"line one\nline two"})");
    EXPECT_FALSE(ControlResponse::fromJson(bare.toJson()).data.has_value());
    EXPECT_EQ(ControlResponse::fromJson(bare.toJson()).message, "line one\nline two");

    const ControlResponse withNull{"B", true, "", ControlValue()};
    EXPECT_NE(withNull.toJson().find(R"("data":null)"), std::string::npos);
    EXPECT_FALSE(ControlResponse::fromJson(withNull.toJson()).data.has_value());

    // A reader that prints only the message checks the data but keeps none of it.
    const std::string listed =
        R"({"id":"C","ok":true,"message":"2 sites","data":[{"name":"a"},{"name":"b"}]})";
    const ControlResponse brief = ControlResponse::fromJson(listed, ControlResponse::Data::checkedOnly);
    EXPECT_EQ(brief.message, "2 sites");
    EXPECT_FALSE(brief.data.has_value());
    EXPECT_TRUE(ControlResponse::fromJson(listed).data.has_value());
    EXPECT_THROW(ControlResponse::fromJson(R"({"id":"C","ok":true,"message":"","data":[{"name":]})",
                                           ControlResponse::Data::checkedOnly),
                 FrontError);
}

TEST(ControlMessages, DataReadsBackAsTheSameTree)
{
    const ControlValue data =
        parsed(R"({"flag":true,"count":1,"text":"1","list":[null,2.5,-3e2],"nested":{"a":[]}})");
    EXPECT_EQ(data.find("flag")->kind(), ControlValue::Kind::boolean);
    EXPECT_EQ(data.find("count")->kind(), ControlValue::Kind::number);
    EXPECT_EQ(data.find("count")->number(), 1.0);
    EXPECT_EQ(data.find("text")->kind(), ControlValue::Kind::string);
    EXPECT_EQ(data.find("list")->elements()[2].number(), -300.0);
    EXPECT_EQ(parsed(data.compactJson()), data);
    EXPECT_EQ(parsed(data.prettyJson()), data);
    // Whole numbers are written without a fraction, the way the app writes ports and counts.
    EXPECT_EQ(ControlValue(8100.0).compactJson(), "8100");
    // The pretty form sorts keys and escapes slashes, as the stored files do.
    EXPECT_EQ(parsed(R"({"b":"\/x","a":1})").prettyJson(), "{\n  \"a\": 1,\n  \"b\": \"\\/x\"\n}");
    EXPECT_EQ(parsed(R"({"a":1,"a":2})").find("a")->number(), 2.0);
}

TEST(ControlMessages, PrintsAReplyFromItsTextAsFromItsTree)
{
    const char *replies[] = {
        // keys out of order at every depth, in objects within arrays
        R"({"ok":true,"message":"2","id":"A","data":[{"url":"http://a/","name":"a","id":"1"},{"b":{"z":1,"a":[]}}]})",
        // a repeated key keeps its last value, wherever it comes and however long the first was
        R"({"id":"A","ok":true,"message":"","data":{"k":{"x":[1,2,3]},"a":1,"k":"last","a":{"b":2}}})",
        R"({"id":"A","ok":true,"message":"","data":{"b":1,"b":2}})",
        // numbers in their shortest form, escapes and UTF-8 in keys and values
        R"({"id":"A","ok":false,"message":"a\tb\n","data":{"n":[1.0,-0,1e2,0.1,-3E-2],"\u00e9\/":"\u0001\"\\\u007f"}})",
        R"({"id":"A","ok":true,"message":"","data":{"":{},"e":[],"deep":[[[{"y":null,"x":false}]]]}})",
        R"({"id":"A","ok":true,"message":"","data":"\/only a string"})",
        // a repeated data member and one of null print as the tree reader keeps them
        R"({"data":[1],"id":"A","ok":true,"message":"","data":{"x":true}})",
        R"({"data":[1],"id":"A","ok":true,"message":"","data":null})",
    };
    for (const char *reply : replies) {
        SCOPED_TRACE(reply);
        const std::string tree = ControlResponse::fromJson(reply).toValue().prettyJson();
        const ControlResponse printed = ControlResponse::fromJson(reply, ControlResponse::Data::printed);
        EXPECT_FALSE(printed.data.has_value());
        EXPECT_EQ(printed.prettyJson(), tree);
        EXPECT_EQ(ControlResponse::fromJson(reply).prettyJson(), tree);
    }
    EXPECT_THROW(ControlResponse::fromJson(R"({"id":"A","ok":true,"message":"","data":{"a":[1,}})",
                                           ControlResponse::Data::printed),
                 FrontError);
}

TEST(ControlMessages, WritesStringsWithEveryEscapeBetweenPlainRuns)
{
    struct Case
    {
        const char *label;
        std::string text;
        bool escapeSlashes;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "shop.test", false, R"("shop.test")"},
        {"slash kept", "/srv/a/", false, R"("/srv/a/")"},
        {"slash escaped", "/srv/a/", true, R"("\/srv\/a\/")"},
        {"quote and backslash", "a\"b\\c", false, R"("a\"b\\c")"},
        {"controls", std::string("a\n\t\x01\x7f", 5) + "z", false, R"("a\n\t\u0001\u007fz")"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe2\x80\x99", false, "\"caf\xc3\xa9 \xe2\x80\x99\""},
        {"broken UTF-8", "a\xc3(b\xff", false, "\"a\xef\xbf\xbd(b\xef\xbf\xbd\""},
        {"empty", "", false, R"("")"},
        // past the first block, and across the end of the piece written at once
        {"escapes past a block", std::string(20, 'a') + "/\"" + std::string(17, 'b') + "\x01", true,
         "\"" + std::string(20, 'a') + "\\/\\\"" + std::string(17, 'b') + "\\u0001\""},
        {"UTF-8 across a piece", std::string(511, 'a') + "\xc3\xa9/\xe2\x80\x99", false,
         "\"" + std::string(511, 'a') + "\xc3\xa9/\xe2\x80\x99\""},
        {"broken UTF-8 at a piece's end", std::string(511, 'a') + "\xe2\x80", false,
         "\"" + std::string(511, 'a') + "\xef\xbf\xbd\xef\xbf\xbd\""},
        {"all escapes, several pieces", std::string(1200, '\n'), false, "\"" + repeated("\\n", 1200) + "\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string out;
        appendJsonString(out, c.text, c.escapeSlashes);
        EXPECT_EQ(out, c.written);
    }
}

TEST(ControlMessages, RefusesMalformedMessages)
{
    for (const char *text : {
             R"({"id":"A","command":"ping"})",                     // no arguments
             R"({"id":"A","command":"ping","arguments":{"x":1}})", // an argument that is not text
             R"({"id":1,"command":"ping","arguments":{}})",
             R"({"id":"A","command":"ping","arguments":{}} x)",
             "not json",
         }) {
        EXPECT_NE(failureOf([&] { ControlRequest::fromJson(text); }), "no failure") << text;
    }
    for (const char *text : {R"({"id":"A","ok":true})", R"({"id":"A","ok":"yes","message":""})",
                             R"({"id":"A","ok":true,"message":"","data":01})"}) {
        EXPECT_NE(failureOf([&] { ControlResponse::fromJson(text); }), "no failure") << text;
    }
    // Members the reader does not know are ignored.
    EXPECT_EQ(
        ControlRequest::fromJson(R"({"extra":[1,{}],"id":"A","command":"ping","arguments":{}})").command,
        "ping");
}

TEST(ControlSocket, ReadsOneLineWithinTheLimit)
{
    {
        SocketPair pair;
        ControlSocket::writeLine("first", pair.ends[1]);
        ControlSocket::writeLine("second", pair.ends[1]);
        EXPECT_EQ(ControlSocket::readLine(pair.ends[0], 100), "first");
    }
    {
        // A reader of several lines keeps what one read brought beyond the first line.
        SocketPair pair;
        ControlSocket::writeLine("first", pair.ends[1]);
        ControlSocket::writeLine("second", pair.ends[1]);
        pair.closeWriter();
        std::string rest;
        EXPECT_EQ(ControlSocket::readLine(pair.ends[0], 100, rest), "first");
        EXPECT_EQ(failureOf([&] { EXPECT_EQ(ControlSocket::readLine(pair.ends[0], 100, rest), "second"); }),
                  "no failure");
    }
    const std::size_t limit = 65536;
    for (const std::size_t size : {limit, limit + 1}) {
        SocketPair pair;
        std::thread writer([&] {
            try {
                ControlSocket::writeLine(std::string(size, 'x'), pair.ends[1]);
            } catch (const FrontError &) {
            }
        });
        const std::string outcome =
            failureOf([&] { EXPECT_EQ(ControlSocket::readLine(pair.ends[0], limit).size(), size); });
        writer.join();
        EXPECT_EQ(outcome,
                  size == limit ? "no failure" : "The command exceeded KIV\u2019s message size limit.");
    }
    SocketPair half;
    send(half.ends[1], "{\"id\"", 5, 0);
    half.closeWriter();
    EXPECT_EQ(failureOf([&] { ControlSocket::readLine(half.ends[0], 100); }),
              "KIV\u2019s command connection closed or timed out.");
}

TEST(ControlSocket, RefusesAPathLongerThanTheAddressHolds)
{
    EXPECT_EQ(failureOf([] { ControlSocket::address(std::string(103, 'a')); }), "no failure");
    EXPECT_EQ(failureOf([] { ControlSocket::address(std::string(104, 'a')); }),
              "KIV\u2019s control socket path is too long. Choose a shorter KIV_HOME path.");
}

TEST(ControlClient, ReportsWhatWentWrongWithTheApp)
{
    TemporaryTree tree;
    const ControlRequest request{"ID-1", "ping", {}};
    EXPECT_EQ(failureOf([&] { ControlClient::send(request, tree.root()); }), ControlClient::appNotRunning);

    // A socket file left behind by an app that is gone is the same as no app.
    {
        const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = ControlSocket::address(tree.path("control.sock"));
        bind(stale, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        close(stale);
        EXPECT_EQ(failureOf([&] { ControlClient::send(request, tree.root()); }),
                  ControlClient::appNotRunning);
        unlink(tree.path("control.sock").c_str());
    }

    struct Case
    {
        std::string reply;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {R"({"id":"ID-1","ok":false,"message":"No."})", "no failure"},
        {R"({"id":"OTHER","ok":false,"message":"Busy elsewhere."})", "Busy elsewhere."},
        {R"({"id":"OTHER","ok":true,"message":""})", "The app returned an invalid command response."},
        {"", "KIV\u2019s command connection closed or timed out."},
    };
    for (const Case &item : cases) {
        unlink(tree.path("control.sock").c_str());
        OneShotServer server(tree.path("control.sock"), [&](const std::string &) { return item.reply; });
        std::string message;
        const std::string outcome =
            failureOf([&] { message = ControlClient::send(request, tree.root()).message; });
        EXPECT_EQ(outcome, item.outcome) << item.reply;
        if (item.outcome == "no failure") {
            EXPECT_EQ(message, "No.");
        }
    }
    unlink(tree.path("control.sock").c_str());

    // A request over the limit is refused before anything is sent.
    ControlRequest large{"ID-1", "sites.add", {{"path", std::string(70000, 'x')}}};
    EXPECT_EQ(failureOf([&] { ControlClient::send(large, tree.root()); }), ControlClient::appNotRunning);
    OneShotServer server(tree.path("control.sock"), [](const std::string &) { return std::string(); });
    EXPECT_EQ(failureOf([&] { ControlClient::send(large, tree.root()); }), "The command is too large.");
}
