/*
 * Checks the reading and writing of property lists in XML and binary form. Values go through both
 * forms and back, are exchanged with Python's plistlib in both directions, and are then replaced
 * by ones that must be refused. Helpers build binary lists byte by byte, which makes it possible
 * to test structures that the writer would not produce. Comparisons that care about number kinds
 * go through identical(), as plain equality treats signed and unsigned numbers alike.
 */
#include "platform/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <limits>

#include "TestEnvironment.h"

namespace plist = platform::plist;
using platform::Value;
using Date = Value::Date;
using testing_support::captureOutput;
using testing_support::TemporaryFolder;

namespace {

constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kUint64Max = std::numeric_limits<std::uint64_t>::max();

// Equal and of the same kinds all the way down (equality alone lets 1 match 1u).
bool identical(const Value& a, const Value& b) {
    // Equality is settled before the descent, so both sides have the same items and keys, and the
    // indexing below stays in range. What remains to be found are kinds that differ further down.
    if (a.kind() != b.kind() || !(a == b)) return false;
    if (auto* items = a.asArray()) {
        for (std::size_t i = 0; i < items->size(); ++i) {
            if (!identical((*items)[i], (*b.asArray())[i])) return false;
        }
    }
    if (auto* entries = a.asDictionary()) {
        for (const auto& [key, item] : *entries) {
            if (!identical(item, b[key])) return false;
        }
    }
    return true;
}

Value nested(int depth) {
    // nested(1) is an empty array and nested(3) is [[[]]]. Depths below 1 also give the empty
    // array.
    Value value = Value::array({});
    for (int i = 1; i < depth; ++i) value = Value::array({value});
    return value;
}

std::string writeFile(const std::string& path, const std::string& contents) {
    FILE* file = std::fopen(path.c_str(), "wb");
    // A failed open is not reported here. The path is returned all the same, and the test fails
    // later when it reads the file.
    if (file == nullptr) return path;
    std::fwrite(contents.data(), 1, contents.size(), file);
    std::fclose(file);
    return path;
}

// A binary list whose objects are given as their encoded bytes; references are 4 bytes wide.
std::string binaryList(const std::vector<std::string>& objects) {
    // The header is eight bytes long, so the first object has offset 8. The layout is header,
    // objects, offset table and trailer.
    std::string bytes = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
        bytes += object;
    }
    // Puts the highest byte first: the value 8 at width 4 becomes 00 00 00 08.
    auto bigEndian = [](std::uint64_t value, int width) {
        std::string out;
        for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    // Must be taken after the last object and before the offsets are appended, as the trailer
    // names the start of the table.
    std::size_t table = bytes.size();
    for (auto offset : offsets) bytes += bigEndian(offset, 4);
    // The trailer has 32 bytes: six zeros, the widths of an offset and of a reference, both 4, and
    // then three numbers of eight bytes for the object count, the top object 0 and the start of
    // the table.
    bytes += std::string(6, '\0') + '\4' + '\4';
    bytes += bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
    return bytes;
}

// Object i is an array holding `references` references to object i + 1; the last is empty.
std::string chainOfArrays(std::size_t count, int references) {
    std::vector<std::string> objects;
    // Written as `i + 1 < count` so that a count of 0 does not wrap around; it then yields just
    // the final empty array.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        // The high half of the byte marks an array and the low half holds its length. `references`
        // must stay below 15, which in this format announces a separate length.
        std::string object(1, static_cast<char>(0xA0 | references));
        for (int r = 0; r < references; ++r) {
            auto next = static_cast<std::uint32_t>(i + 1);
            // Four bytes with the highest first, matching the reference width that binaryList()
            // writes into the trailer.
            object += std::string{static_cast<char>(next >> 24), static_cast<char>(next >> 16),
                                  static_cast<char>(next >> 8), static_cast<char>(next)};
        }
        objects.push_back(object);
    }
    // A0 is an array of length 0, which ends the chain.
    objects.push_back(std::string(1, '\xA0'));
    return binaryList(objects);
}

std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

struct RoundTripCase {
    const char* name;
    Value value;
    bool xml;  // whether the XML form keeps it exactly (it drops fractions of dates)
};

TEST(PropertyListTest, ValuesComeBackExactlyFromBothForms) {
    // The integers step over the signed range: one more than the largest signed value has to come
    // back unsigned. Dates count seconds from the start of 2001; 2^31 seconds are about 68 years,
    // so 4e9 and -3e9 do not fit a signed 32-bit count.
    const RoundTripCase cases[] = {
        {"booleans", Value::dictionary({{"on", true}, {"off", false}}), true},
        {"integers at the edges",
         Value::array({0, -5, std::numeric_limits<std::int64_t>::min(), kInt64Max,
                       std::uint64_t{kInt64Max} + 1, kUint64Max}),
         true},
        {"reals", Value::array({0.1, -2.5, 1e300, 5e-324, 123456789.125, 1.0}), true},
        {"text", Value::array({"", "Grüße ✓ 😀", "<&>\"' ]]>", "tab\tand\nnew line"}), true},
        {"data", Value::array({Value::data(""), Value::data(std::string("\0\1\xff<", 4))}), true},
        {"whole-second dates, also past 2069 and before 1933",
         Value::array({Date{0}, Date{-86400}, Date{4e9}, Date{-3e9}}), true},
        {"fractions of dates", Value::array({Date{0.25}, Date{-0.5}, Date{-1.75}}), false},
        {"nesting",
         Value::dictionary({{"a", Value::array({Value::dictionary({}), Value::array({}),
                                                Value::dictionary({{"b", Value::array({1})}})})},
                            {"key <&>", "v"}}),
         true},
        {"a lone text", Value("just text"), true},
        {"nesting at the limit", nested(plist::kMaxDepth), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto binary = plist::toBinary(c.value);
        ASSERT_TRUE(binary);
        // fromBytes() is not told the form and has to recognise it from the content.
        auto fromBinary = plist::fromBytes(*binary);
        ASSERT_TRUE(fromBinary);
        EXPECT_TRUE(identical(*fromBinary, c.value)) << *fromBinary;
        // Fractions of seconds are lost in XML, so the comparison would fail for that case.
        if (!c.xml) continue;
        auto xml = plist::toXml(c.value);
        ASSERT_TRUE(xml);
        auto fromXml = plist::fromBytes(*xml);
        ASSERT_TRUE(fromXml);
        EXPECT_TRUE(identical(*fromXml, c.value)) << *fromXml;
    }
    // The forms cannot tell how a small number was made; it reads back signed.
    EXPECT_TRUE(identical(*plist::fromXml(*plist::toXml(Value(5u))), Value(5)));
}

// Prints each file as one line that names the kind of every value, with sorted keys so the order
// is fixed. The test for bool must come before the one for int, because in Python a bool is also
// an int.
const char* const kPythonCanonicalForm = R"(
import plistlib, sys, datetime
sys.stdout.reconfigure(encoding="utf-8")
def canon(o):
    if isinstance(o, bool): return "true" if o else "false"
    if isinstance(o, int): return "int:%d" % o
    if isinstance(o, float): return "real:%r" % o
    if isinstance(o, str): return "text:" + o
    if isinstance(o, bytes): return "data:" + o.hex()
    if isinstance(o, datetime.datetime): return "date:" + o.isoformat()
    if isinstance(o, list): return "[" + ",".join(canon(x) for x in o) + "]"
    return "{" + ",".join(k + "=" + canon(o[k]) for k in sorted(o)) + "}"
for path in sys.argv[1:]:
    with open(path, "rb") as f: print(canon(plistlib.load(f)))
)";

TEST(PropertyListTest, AnOutsideReaderSeesTheSameValues) {
    TemporaryFolder folder;
    Value value = Value::dictionary({
        {"flag", true},
        {"negative", -5},
        {"huge", kUint64Max},
        {"real", 0.1},
        {"text", "Grüße <&>"},
        {"data", Value::data(std::string("\0\xff", 2))},
        {"date", Date{86400.5}},
        {"list", Value::array({1, Value::dictionary({})})},
    });
    // A refused conversion leaves an empty file. Python then fails to load it, and the comparison
    // below shows it.
    std::string xml = writeFile(folder / "value.xml", plist::toXml(value).value_or(""));
    std::string binary = writeFile(folder / "value.bin", plist::toBinary(value).value_or(""));

    // The expected line is split around the date, the one value on which the two forms differ:
    // 86400.5 is one day and half a second after the start of 2001, and XML drops the half. The
    // pieces follow the sorted order of the keys.
    std::string common = "data=data:00ff,",
                rest =
                    "flag=true,huge=int:18446744073709551615,list=[int:1,{}],negative=int:-5,"
                    "real=real:0.1,text=text:Grüße <&>}";
    EXPECT_EQ(captureOutput({"python3", "-c", kPythonCanonicalForm, xml, binary}),
              "{" + common + "date=date:2001-01-02T00:00:00," + rest + "\n" +  //
                  "{" + common + "date=date:2001-01-02T00:00:00.500000," + rest);
}

TEST(PropertyListTest, ReadsWhatAnOutsideWriterWrote) {
    TemporaryFolder folder;
    // A raw string, so that escapes such as \x00 reach Python as written and are turned into bytes
    // there.
    const char* script = R"(
import plistlib, sys, datetime
v = {"negative": -5, "huge": 2**64 - 1, "real": 2.5, "flag": False, "text": "Grüße",
     "data": b"\x00\xff", "date": datetime.datetime(2001, 1, 2, 0, 0, 0, 500000),
     "list": [1, {"x": "y"}]}
open(sys.argv[1], "wb").write(plistlib.dumps(v, fmt=plistlib.FMT_XML))
open(sys.argv[2], "wb").write(plistlib.dumps(v, fmt=plistlib.FMT_BINARY))
)";
    // The result is not checked here; if Python fails, the reads below find no usable file and
    // stop the test.
    captureOutput({"python3", "-c", script, folder / "xml.plist", folder / "binary.plist"});
    // The date is a parameter because the same source value comes back as 86400 from XML and as
    // 86400.5 from the binary file.
    auto expected = [](double date) {
        return Value::dictionary({{"negative", -5},
                                  {"huge", kUint64Max},
                                  {"real", 2.5},
                                  {"flag", false},
                                  {"text", "Grüße"},
                                  {"data", Value::data(std::string("\0\xff", 2))},
                                  {"date", Date{date}},
                                  {"list", Value::array({1, Value::dictionary({{"x", "y"}})})}});
    };
    auto xml = plist::readFile(folder / "xml.plist");
    ASSERT_TRUE(xml);
    EXPECT_TRUE(identical(*xml, expected(86400))) << *xml;  // the XML form keeps whole seconds
    auto binary = plist::readFile(folder / "binary.plist");
    ASSERT_TRUE(binary);
    EXPECT_TRUE(identical(*binary, expected(86400.5))) << *binary;
}

TEST(PropertyListTest, WritingRefusesWhatAPropertyListCannotHold) {
    // The bytes c0 af are a two-byte spelling of the slash, which needs only one, and ed a0 80
    // would be the surrogate U+D800. Strict UTF-8 permits neither. The last case is one level
    // deeper than the deepest nesting that the round trip test accepts.
    struct Case {
        const char* name;
        Value value;
    } cases[] = {
        {"null", Value()},
        {"null inside", Value::array({1, Value()})},
        {"text that is not UTF-8", Value("\xff")},
        {"overlong UTF-8", Value("\xc0\xaf")},
        {"a surrogate", Value("\xed\xa0\x80")},
        {"NUL in text", Value(std::string("a\0b", 3))},
        {"a key that is not UTF-8", Value::dictionary({{"\xff", 1}})},
        {"nesting past the limit", nested(plist::kMaxDepth + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both writers have to refuse, so that a value is not lost or altered depending on the
        // form chosen.
        EXPECT_FALSE(plist::toXml(c.value));
        EXPECT_FALSE(plist::toBinary(c.value));
    }
    // XML cannot carry most control characters; the binary form can.
    Value control = Value::dictionary({{"k", "bell\x07"}});
    EXPECT_FALSE(plist::toXml(control));
    // The bell character is valid UTF-8, so only the rules of XML stand in its way.
    auto binary = plist::toBinary(control);
    ASSERT_TRUE(binary);
    EXPECT_EQ(plist::fromBinary(*binary), control);
}

TEST(PropertyListTest, ReadingRefusesMalformedAndExhaustingInput) {
    // A well-formed list to cut short: taking off ten bytes leaves the 32-byte trailer incomplete.
    std::string valid = plist::toBinary(Value::array({1, 2, 3})).value();
    std::string cyclic = binaryList({"\xA1\0\0\0\1", std::string("\xA1\0\0\0\0", 5)});
    // The large cases aim at the stack and at memory. 400000 nested arrays would exhaust a parser
    // that recurses without a limit, and the closings inside comments would fool a depth count
    // that merely looks for tags. 41 arrays with two references each take only a few hundred
    // bytes, but the number of values doubles at each of 40 steps.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"nothing", ""},
        {"garbage", "not a property list"},
        {"unterminated XML", "<plist><array><integer>1</integer>"},
        {"truncated binary", valid.substr(0, valid.size() - 10)},
        {"deep XML",
         "<plist>" + repeat("<array>", 400000) + repeat("</array>", 400000) + "</plist>"},
        {"closings hidden in comments",
         "<plist>" + repeat("<array><!-- </array> -->", 400000) + "</plist>"},
        {"deep binary", chainOfArrays(100000, 1)},
        {"shared references unfolding into 2^40 values", chainOfArrays(41, 2)},
        {"a cycle", cyclic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(plist::fromBytes(c.bytes));
    }
    // Sharing that unfolds modestly is fine.
    EXPECT_TRUE(plist::fromBytes(chainOfArrays(10, 2)));
}

TEST(PropertyListTest, ForeignValuesOfUnusableTextCountAsAbsent) {
    // Reading is milder than writing: one bad text does not cost the whole list. A value that is
    // not UTF-8 becomes null under its key, while an entry whose key is unusable is dropped, since
    // nothing could name it.
    auto value = plist::fromXml(
        "<plist><dict><key>ok</key><string>fine</string>"
        "<key>bad</key><string>\xff</string>"
        "<key>\xfe</key><integer>1</integer></dict></plist>");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, Value::dictionary({{"ok", "fine"}, {"bad", Value()}}));
}

TEST(PropertyListTest, ReadFileDetectsTheFormAndSkipsWhatIsNotAFile) {
    TemporaryFolder folder;
    Value value = Value::dictionary({{"k", 1}});
    writeFile(folder / "xml", *plist::toXml(value));
    writeFile(folder / "binary", *plist::toBinary(value));
    // The file names carry no extension, so the form has to be told from the content.
    EXPECT_EQ(plist::readFile(folder / "xml"), value);
    EXPECT_EQ(plist::readFile(folder / "binary"), value);
    EXPECT_FALSE(plist::readFile(folder / "missing"));
    // A folder can be opened for reading on Linux, so a successful open does not prove that there
    // is a file to read.
    EXPECT_FALSE(plist::readFile(folder.path()));
    // Opening a pipe for reading normally blocks until somebody opens it for writing. Nobody does
    // so here, so a plain open would hang the test.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(plist::readFile(folder / "fifo"));  // and does not wait for a writer
}

}  // namespace
