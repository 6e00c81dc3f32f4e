/*
 * Checks how values are coded for D-Bus in two ways: fits() is run against a table with no bus at
 * all, and values are sent to an echo server on a private session bus and compared with what
 * returns. The bus tests each build their own EchoFixture and must see ready() hold before they
 * call anything. Some of them go through the project's client. Others write raw messages or run
 * command line tools, which shows the form on the wire and lets malformed input be sent.
 */
#include "platform/ipc/ValueCoding.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/ipc/Client.h"
#include "platform/ipc/IpcTesting.h"
#include "platform/ipc/Server.h"
#include "support/PrivateSessionBus.h"

namespace {

using ipctesting::identical;
using platform::Value;
using platform::ipc::Client;
using platform::ipc::fits;
using platform::ipc::Reply;
using platform::ipc::Server;

// Shared by the server's registration, the client and the raw calls, so all of them meet at the
// same name.
const std::string kPortName = "com.Stovari.client.connection.tester.3";

// Takes a view so that callers can give a length: text({"a\0b", 3}) keeps all three bytes, where a
// conversion from a bare literal would stop after "a".
std::string text(std::string_view bytes) {
    return std::string(bytes);
}

// ---- Declared types ----

struct Fit {
    // One row of the table: `type` is a D-Bus signature and `fits` the answer expected for `value`
    // under it.
    const char* what;
    Value value;
    const char* type;
    bool fits;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Fit; without it a failure would print the parameter as raw bytes.
void PrintTo(const Fit& fit, std::ostream* out) {
    *out << fit.what << " as " << fit.type;
}

class DeclaredTypes : public testing::TestWithParam<Fit> {};

TEST_P(DeclaredTypes, TakeValuesOfTheirKindThatFit) {
    const Fit& fit = GetParam();
    EXPECT_EQ(fits(fit.value, fit.type), fit.fits) << fit.what << " as " << fit.type;
}

// Held in 64 bits so that kInt32Max + 1 in the table is 2147483648 and not a signed overflow.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Integers are judged by value, whatever their signedness: 5u fits "i", and 256 misses "y" by one.
// Kinds are not converted, so 1.0 is no "x" and 1 is no "d". Text has to be valid UTF-8 without
// NUL wherever it sits, also as a key or deep in an array: "\xC3" lacks its second byte, and
// "\xED\xA0\x80" would encode a surrogate.
INSTANTIATE_TEST_SUITE_P(
    Table, DeclaredTypes,
    testing::Values(
        Fit{"bool", true, "b", true}, Fit{"integer as bool", 1, "b", false},
        Fit{"255", 255u, "y", true}, Fit{"256", 256, "y", false}, Fit{"-1", -1, "y", false},
        Fit{"-32768", -32768, "n", true}, Fit{"32768", 32768, "n", false},
        Fit{"65535", 65535, "q", true}, Fit{"65536", 65536, "q", false},
        Fit{"int32 max", kInt32Max, "i", true}, Fit{"int32 max + 1", kInt32Max + 1, "i", false},
        Fit{"unsigned 5", 5u, "i", true}, Fit{"uint32 max", 4294967295u, "u", true},
        Fit{"uint32 max + 1", 4294967296u, "u", false}, Fit{"uint64 max", kUint64Max, "x", false},
        Fit{"int64 min", kInt64Min, "t", false}, Fit{"uint64 max", kUint64Max, "t", true},
        Fit{"real as integer", 1.0, "x", false}, Fit{"integer as real", 1, "d", false},
        Fit{"real", 1.5, "d", true}, Fit{"date as real", Value::Date{1}, "d", false},
        Fit{"text", "gr\xC3\xBC\xC3\x9F", "s", true},
        Fit{"text with NUL", text({"a\0b", 3}), "s", false}, Fit{"cut UTF-8", "\xC3", "s", false},
        Fit{"surrogate", "\xED\xA0\x80", "s", false}, Fit{"null as text", Value(), "s", false},
        Fit{"data", Value::data("x"), "ay", true}, Fit{"text as data", "x", "ay", false},
        Fit{"integers", Value::array({1, 2u}), "ax", true},
        Fit{"mixed array", Value::array({1, "x"}), "ax", false},
        Fit{"dictionary", Value::dictionary({{"a", 1}}), "a{sx}", true},
        Fit{"dictionary of text", Value::dictionary({{"a", "x"}}), "a{sx}", false},
        Fit{"bad key", Value::dictionary({{"\xFF", 1}}), "a{sv}", false},
        Fit{"bad text deep inside", Value::array({Value::array({text({"\0", 1})})}), "v", false},
        Fit{"null", Value(), "v", true}, Fit{"date", Value::Date{1}, "v", true},
        Fit{"two types", 1, "xx", false}, Fit{"file descriptor", 1, "h", false},
        Fit{"structure", Value::Date{1}, "(sd)", false},
        Fit{"integer keys", Value(), "a{iv}", false}, Fit{"nothing", 1, "", false}));

// ---- Through the bus ----

// A server whose "echo" answers its argument, and a client connected to it.
class EchoFixture {
  public:
    // Setup stops at the first step that fails and leaves client_ null, which ready() then
    // reports. The server takes its name before the client tries to connect to it.
    EchoFixture() {
        server_ = Server::create({{"echo", "v", "v",
                                   [](const std::vector<Value>& arguments) {
                                       return Reply{{arguments[0]}, std::nullopt};
                                   }}},
                                 bus_.address());
        if (!server_ || !server_->registerName(kPortName)) return;
        client_ = Client::create({kPortName}, {}, bus_.address());
        if (client_) client_->connect();
    }
    bool ready() const { return client_ && client_->connectedName(); }
    // Uses client_ unchecked, so call it only after ready() has returned true.
    Reply echo(const Value& value) { return client_->call("echo", "v", {value}); }
    const std::string& address() const { return bus_.address(); }

  private:
    // Declared first so that it is built before the constructor's body asks for its address, and
    // destroyed last, after the client and then the server are gone.
    testsupport::PrivateSessionBus bus_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<Client> client_;
};

struct Sample {
    const char* what;
    Value value;
};

// Arrays and dictionaries nested `depth` deep, alternately, as a folder tree's dictionary form
// is; the innermost holds one value of every kind.
Value nested(int depth) {
    Value inner = Value::dictionary({{"null", Value()}, {"date", Value::Date{-0.25}}, {"n", 1u}});
    // Even levels wrap in a dictionary, odd ones in an array: nested(2) is an array holding a
    // dictionary whose "child" is the innermost one.
    for (int level = 0; level < depth; ++level) {
        inner = level % 2 ? Value::array({inner, "sibling"})
                          : Value::dictionary({{"child", inner}, {"path", "/a"}});
    }
    return inner;
}

Value everyKind() {
    // The explicit length keeps the leading NUL in the data, which, unlike text, may hold any
    // bytes.
    return Value::array({Value(), true, -3, 3u, 0.5, "text", Value::data(std::string("\0\xFF", 2)),
                         Value::Date{12.5}, Value::array({}), Value::dictionary({})});
}

void PrintTo(const Sample& sample, std::ostream* out) {
    *out << sample.what;
}

class RoundTrip : public testing::TestWithParam<Sample> {};

TEST_P(RoundTrip, ComesBackAsTheSameKindAndContent) {
    EchoFixture fixture;
    ASSERT_TRUE(fixture.ready());
    Reply reply = fixture.echo(GetParam().value);
    // The streamed message is evaluated only on failure, so reply.error is read only when there is
    // one.
    ASSERT_TRUE(reply.ok()) << reply.error->name << ": " << reply.error->message;
    ASSERT_EQ(reply.values.size(), 1u);
    // Plain == on doubles would not do here: NaN differs from itself, and -0.0 equals 0.0.
    EXPECT_TRUE(identical(reply.values[0], GetParam().value))
        << "sent " << GetParam().value << "\ngot  " << reply.values[0];
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, RoundTrip,
    testing::Values(
        Sample{"null", Value()}, Sample{"false", false}, Sample{"zero integer", 0},
        Sample{"zero unsigned", 0u}, Sample{"int64 min", kInt64Min},
        Sample{"uint64 max", kUint64Max}, Sample{"negative zero", -0.0},
        Sample{"not a number", std::numeric_limits<double>::quiet_NaN()},
        Sample{"infinity", -std::numeric_limits<double>::infinity()},
        Sample{"smallest real", std::numeric_limits<double>::denorm_min()},
        Sample{"empty text", ""}, Sample{"text", "caf\xC3\xA9 \t\n\xF0\x9F\x92\xBE"},
        Sample{"empty data", Value::data("")},
        Sample{"data", Value::data(std::string("\0\1\0", 3))},
        Sample{"date", Value::Date{-978307200.125}}, Sample{"empty array", Value::array({})},
        Sample{"empty dictionary", Value::dictionary({})}, Sample{"array of all", everyKind()},
        Sample{"dictionary of all",
               Value::dictionary({{"all", everyKind()}, {"", Value()}, {"k\xC3\xA9y", 1}})},
        // Deeper than the bus lets variants nest: parts travel packed.
        Sample{"deep tree", nested(40)}, Sample{"very deep tree", nested(3000)}),
    [](const testing::TestParamInfo<Sample>& sample) {
        std::string name;
        // GoogleTest accepts only letters, digits and underscores in these names and needs them
        // unique: "not a number" becomes not_a_number, and two labels differing only in
        // punctuation would collide.
        for (char c : std::string(sample.param.what)) name += std::isalnum(c) ? c : '_';
        return name;
    });

// What a program without this layer sees in a variant, kind by kind.
TEST(ValueCoding, EachKindHasItsOwnSignatureInAVariant) {
    EchoFixture fixture;
    ASSERT_TRUE(fixture.ready());
    // D-Bus has no null or date type, so these two travel as structures. Integers take the 64-bit
    // type of their signedness, however small they are.
    const std::pair<Value, const char*> forms[] = {
        {Value(), "(s)"},
        {true, "b"},
        {-1, "x"},
        {1u, "t"},
        {0.5, "d"},
        {"x", "s"},
        {Value::data("x"), "ay"},
        {Value::Date{0}, "(sd)"},
        {Value::array({1}), "av"},
        {Value::dictionary({{"a", 1}}), "a{sv}"},
    };
    // Plain references, not a structured binding: clang 14 cannot capture bindings in a lambda.
    for (const auto& form : forms) {
        const Value& value = form.first;
        const char* signature = form.second;
        std::string seen;
        auto error = ipctesting::rawCall(
            fixture.address(), kPortName, "echo",
            [&](sdbus::MethodCall& call) { platform::ipc::appendValue(call, "v", value); },
            [&](sdbus::MethodReply& reply) {
                std::string type;
                // For a variant, the second argument receives the signature of its contents, and
                // nothing is consumed from the reply.
                reply.peekType(type, seen);
            });
        EXPECT_EQ(error, "");
        EXPECT_EQ(seen, signature) << value;
    }
}

// Returns standard output only. A command that cannot be started gives an empty string, which then
// fails the caller's comparison. The shell parses the command, so callers must quote parentheses
// and braces.
std::string runCommand(const std::string& command) {
    std::string output;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, out)) output += buffer;
    pclose(out);
    return output;
}

// The forms are meant to be typed and read with the desktop's own bus tools.
TEST(ValueCoding, BusToolsReadAndWriteTheForms) {
    EchoFixture fixture;
    ASSERT_TRUE(fixture.ready());
    const std::string busName = *platform::ipc::busNameForPortName(kPortName);
    const std::string busctl = "busctl --address='" + fixture.address() + "' call " + busName +
                               " " + std::string(platform::ipc::kObjectPath) + " " +
                               std::string(platform::ipc::kInterfaceName) + " echo ";
    // The first "v" is the method's argument signature, the quoted one the variant's contents, and
    // the fields follow. In the dictionary below, the 1 after the signature counts its entries.
    EXPECT_EQ(runCommand(busctl + "v '(sd)' date 0.5"), "v (sd) \"date\" 0.5\n");
    EXPECT_EQ(runCommand(busctl + "v '(s)' null"), "v (s) \"null\"\n");
    EXPECT_EQ(runCommand(busctl + "v 'a{sv}' 1 Name s Ann"), "v a{sv} 1 \"Name\" s \"Ann\"\n");
    const std::string gdbus = "gdbus call --address '" + fixture.address() + "' --dest " + busName +
                              " --object-path " + std::string(platform::ipc::kObjectPath) +
                              " --method " + std::string(platform::ipc::kInterfaceName) + ".echo ";
    // The angle brackets mark a variant in GVariant text; gdbus prints the reply's values as a
    // tuple, hence the outer parentheses and the trailing comma.
    EXPECT_EQ(runCommand(gdbus + "\"<('date', 0.5)>\""), "(<('date', 0.5)>,)\n");
}

// A packed form comes from whoever calls: one that lies is refused, never trusted.
TEST(ValueCoding, BrokenPackedFormsAreRefused) {
    EchoFixture fixture;
    ASSERT_TRUE(fixture.ready());
    using Bytes = std::vector<std::uint8_t>;
    Bytes tooDeep;
    // Each round opens one more level with the same five bytes, 25,006 in all with the final zero.
    // A depth limit has to refuse this and still let the 3000 levels of the "very deep tree"
    // sample through.
    for (int level = 0; level < 5001; ++level) tooDeep.insert(tooDeep.end(), {8, 1, 0, 0, 0});
    tooDeep.push_back(0);
    const std::pair<const char*, Bytes> broken[] = {
        {"count beyond the bytes", {8, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
        {"cut short", {2, 1, 0}},
        {"bytes left over", {0, 0}},
        {"text not UTF-8", {5, 1, 0, 0, 0, 0xFF}},
        {"text with NUL", {5, 1, 0, 0, 0, 0}},
        {"bool neither 0 nor 1", {1, 2}},
        {"unknown kind", {10}},
        {"nothing", {}},
        {"deeper than any folder tree", tooDeep},
    };
    for (const auto& form : broken) {
        const char* what = form.first;
        const Bytes& bytes = form.second;
        auto error =
            ipctesting::rawCall(fixture.address(), kPortName, "echo", [&](sdbus::MethodCall& call) {
                // Written by hand, since the broken bytes must reach the server as they are. The
                // variant takes the full signature with parentheses, the structure only its
                // contents, and both are closed from the inside out.
                call.openVariant("(say)");
                call.openStruct("say");
                call << "packed" << bytes;
                call.closeStruct();
                call.closeVariant();
            });
        // The caller must get the invalid arguments error by name; another failure, such as a lost
        // connection, does not count as a refusal.
        EXPECT_EQ(error, Reply::kInvalidArgs) << what;
    }
    // A sound one is read like any other value.
    auto error =
        ipctesting::rawCall(fixture.address(), kPortName, "echo", [&](sdbus::MethodCall& call) {
            call.openVariant("(say)");
            call.openStruct("say");
            // Uses the same wrapper as the broken forms, which shows that those were refused for
            // their bytes and not for the way the message was built.
            call << "packed" << Bytes{8, 1, 0, 0, 0, 2, 7, 0, 0, 0, 0, 0, 0, 0};
            call.closeStruct();
            call.closeVariant();
        });
    EXPECT_EQ(error, "");
}

}  // namespace
