/*
 * Converts between Value and the contents of D-Bus messages, and tells beforehand whether a value
 * fits a type. Writing goes through fits() first, because the writers dereference the value's
 * accessors unchecked; reading follows the types found in the message. Checking and writing walk
 * the value in the same way and must count levels alike, since the level decides where a nested
 * container switches from its natural form to packed bytes. Exceptions of sdbus-c++ end at the
 * public functions, which answer false or nothing instead.
 */
#include "platform/ipc/ValueCoding.h"

#include <sdbus-c++/sdbus-c++.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/Utf8.h"

namespace platform::ipc {
namespace {

// D-Bus has no null and no date, so these travel as structures that begin with a tag: "(s)" for
// null, "(sd)" for a date and "(say)" for packed bytes. readStructure() recognises them by tag and
// contents together, so writer and reader must change in step.
constexpr const char* kNullTag = "null";
constexpr const char* kDateTag = "date";
constexpr const char* kPackedTag = "packed";

// An array or dictionary this many containers deep travels packed. The bus allows 64; a value
// at this depth needs at most three more (variant, structure, array of bytes).
constexpr std::size_t kPackingLevel = 48;
// The bus's own limits: arrays of at most 64 MiB, signatures of at most 32 nested arrays.
constexpr std::size_t kMaximalArrayBytes = 64 * 1024 * 1024;
constexpr int kMaximalTypeNesting = 32;
// Deeper than any folder tree (a path of 4096 bytes holds at most 2048 folders, each two levels
// deep): a packed form that goes further is refused rather than built, since taking such a
// value apart again, which recurses, could exhaust the stack.
constexpr std::size_t kMaximalPackedNesting = 5000;

bool isNotNul(std::uint32_t point) {
    return point != 0;
}

// D-Bus text is UTF-8 without NUL characters. Both the writing and the unpacking side use this
// test, so what pack() lets through is not refused for its text by unpack().
bool isBusText(std::string_view text) {
    return isStrictUtf8(text, isNotNul);
}

// ---- Signatures ----

// The length of the complete type at the start of `signature`, when it is one this layer
// carries; 0 otherwise.
std::size_t typeLength(std::string_view signature, int nesting = 0) {
    // Each array or dictionary adds one to the nesting, so a plain type inside 32 arrays is still
    // taken and one inside 33 is not.
    if (signature.empty() || nesting > kMaximalTypeNesting) return 0;
    switch (signature[0]) {
        case 'b':
        case 'y':
        case 'n':
        case 'q':
        case 'i':
        case 'u':
        case 'x':
        case 't':
        case 'd':
        case 's':
        case 'v':
            return 1;
        case 'a':
            // Only text keys are carried. For "a{sv}s" the value type starts at index 3 and has
            // length 1, the closing brace is expected at index 4, and the result is 1 + 4 = 5,
            // leaving the last "s" for the next type.
            if (signature.size() >= 2 && signature[1] == '{') {
                if (signature.size() < 3 || signature[2] != 's') return 0;
                std::size_t value = typeLength(signature.substr(3), nesting + 1);
                if (value == 0 || signature.size() <= 3 + value || signature[3 + value] != '}') {
                    return 0;
                }
                return value + 4;
            } else {
                // The item type decides the length: "aas" gives 1 for "s", 2 for "as" and 3 in
                // all. A bare "a" has no item type and gives 0.
                std::size_t item = typeLength(signature.substr(1), nesting + 1);
                return item == 0 ? 0 : item + 1;
            }
        default:
            return 0;
    }
}

// ---- The packed form ----
// Little-endian; one byte of kind (the order of Value::Kind), then: bool one byte; integer,
// unsigned, real and date eight bytes; text and data a 32-bit length and the bytes; array a
// 32-bit count and the items; dictionary a 32-bit count and for each entry the key (length and
// bytes) and the value. Written and read without recursion: folder trees may be deep.

void putNumber(Value::Bytes& out, std::uint64_t number, std::size_t width) {
    // Lowest byte first: 258 in four bytes becomes 2, 1, 0, 0.
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
}

// Refuses text whose size does not fit the 32-bit length before writing anything; a cut-off length
// would make the reader take the rest of the text for further values.
bool putText(Value::Bytes& out, std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    putNumber(out, text.size(), 4);
    out.insert(out.end(), text.begin(), text.end());
    return true;
}

// Writes the value itself and, for an array or dictionary, its count; false when it cannot
// travel.
bool putHead(Value::Bytes& out, const Value& value) {
    out.push_back(static_cast<std::uint8_t>(value.kind()));
    switch (value.kind()) {
        case Value::Kind::Null:
            return true;
        case Value::Kind::Bool:
            out.push_back(*value.asBool() ? 1 : 0);
            return true;
        case Value::Kind::Integer:
            // The cast keeps the two's complement bits, so -1 becomes eight bytes of 0xFF and
            // unpack() casts it back.
            putNumber(out, static_cast<std::uint64_t>(*value.asInteger()), 8);
            return true;
        case Value::Kind::Unsigned:
            putNumber(out, *value.asUnsigned(), 8);
            return true;
        case Value::Kind::Real:
            // The bit pattern is stored rather than a rounded or printed number, so the real comes
            // back exactly.
            putNumber(out, std::bit_cast<std::uint64_t>(*value.asReal()), 8);
            return true;
        case Value::Kind::Date:
            putNumber(out, std::bit_cast<std::uint64_t>(value.asDate()->secondsSinceReferenceDate),
                      8);
            return true;
        case Value::Kind::Text:
            return isBusText(*value.asText()) && putText(out, *value.asText());
        case Value::Kind::Data: {
            const auto& data = *value.asData();
            if (data.size() > std::numeric_limits<std::uint32_t>::max()) return false;
            putNumber(out, data.size(), 4);
            out.insert(out.end(), data.begin(), data.end());
            return true;
        }
        case Value::Kind::Array:
            // Only the count is written here; pack() adds the items after it.
            putNumber(out, value.asArray()->size(), 4);
            return true;
        case Value::Kind::Dictionary:
            putNumber(out, value.asDictionary()->size(), 4);
            return true;
    }
    return false;
}

// Walks the value depth first with its own stack, each frame standing for an open container and
// the place reached in it. An array holding just true becomes seven bytes: the array's kind, the
// four-byte count 1, the kind of bool and the byte 1. Frames point into the root, which must stay
// unchanged meanwhile. On failure the partial bytes are discarded.
std::optional<Value::Bytes> pack(const Value& root) {
    struct Frame {
        const Value* value;
        std::size_t nextItem = 0;
        Value::Dictionary::const_iterator nextEntry{};
    };
    Value::Bytes out;
    std::vector<Frame> stack;
    auto put = [&](const Value& value) {
        if (!putHead(out, value) || out.size() > kMaximalArrayBytes) return false;
        // An empty container is complete with its count of 0, so it needs no frame and does not
        // count towards the nesting limit. unpack() treats it in the same way.
        bool opens = (value.isArray() && !value.asArray()->empty()) ||
                     (value.isDictionary() && !value.asDictionary()->empty());
        if (!opens) return true;
        if (stack.size() == kMaximalPackedNesting) return false;
        if (value.isArray()) {
            stack.push_back({&value});
        } else {
            stack.push_back({&value, 0, value.asDictionary()->begin()});
        }
        return true;
    };
    if (!put(root)) return std::nullopt;
    while (!stack.empty()) {
        // This reference is good only until put() pushes a frame, which may move the stack's
        // storage. The position is therefore advanced before put() is called, and the frame is not
        // used afterwards.
        Frame& frame = stack.back();
        const Value* next = nullptr;
        if (frame.value->isArray()) {
            const auto& items = *frame.value->asArray();
            if (frame.nextItem < items.size()) next = &items[frame.nextItem++];
        } else if (frame.nextEntry != frame.value->asDictionary()->end()) {
            // The key goes out before its value, in the order in which unpack() reads them.
            if (!isBusText(frame.nextEntry->first) || !putText(out, frame.nextEntry->first)) {
                return std::nullopt;
            }
            next = &frame.nextEntry->second;
            ++frame.nextEntry;
        }
        if (next == nullptr) {
            stack.pop_back();
        } else if (!put(*next)) {
            return std::nullopt;
        }
    }
    return out;
}

// A cursor over packed bytes that checks the bytes left before each read. It keeps a reference, so
// the bytes must outlive it.
class PackedReader {
  public:
    explicit PackedReader(const Value::Bytes& bytes) : bytes_(bytes) {}

    bool atEnd() const { return at_ == bytes_.size(); }
    std::size_t remaining() const { return bytes_.size() - at_; }

    // Reverses putNumber(): bytes 2, 1, 0, 0 give 2 + 1 * 256 = 258. When too few bytes remain,
    // the position does not move. The width must be at most 8.
    std::optional<std::uint64_t> number(std::size_t width) {
        if (remaining() < width) return std::nullopt;
        std::uint64_t number = 0;
        for (std::size_t i = 0; i < width; ++i) {
            number |= static_cast<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
        }
        at_ += width;
        return number;
    }
    std::optional<Value::Bytes> bytes() {
        auto length = number(4);
        // The length comes from the sender, so it is compared with the bytes left before any
        // memory is taken for it.
        if (!length || *length > remaining()) return std::nullopt;
        Value::Bytes out(bytes_.begin() + at_, bytes_.begin() + at_ + *length);
        at_ += *length;
        return out;
    }
    std::optional<std::string> text() {
        auto raw = bytes();
        if (!raw) return std::nullopt;
        std::string out(raw->begin(), raw->end());
        if (!isBusText(out)) return std::nullopt;
        return out;
    }

  private:
    const Value::Bytes& bytes_;
    std::size_t at_ = 0;
};

// Rebuilds a value from pack()'s bytes without recursion. Each frame collects the items of one
// open container; a finished one is placed in its parent, and the value placed when no frame is
// open is the root. Bytes that are cut short, of an unknown kind or followed by more bytes give
// nothing.
std::optional<Value> unpack(const Value::Bytes& bytes) {
    struct Frame {
        bool isArray;
        // Counts down the items still to come. The size of the collected entries would not do, as
        // a repeated key adds no entry.
        std::uint64_t remaining;
        Value::Array items;
        Value::Dictionary entries;
        std::string key;
    };
    PackedReader reader(bytes);
    std::vector<Frame> stack;
    std::optional<Value> root;
    // Puts a finished value where it belongs: into the innermost open container, or as the root
    // when there is none.
    auto place = [&](Value value) {
        if (stack.empty()) {
            root = std::move(value);
            return;
        }
        Frame& frame = stack.back();
        if (frame.isArray) {
            frame.items.push_back(std::move(value));
        } else {
            // For a repeated key the later value wins.
            frame.entries.insert_or_assign(std::move(frame.key), std::move(value));
        }
        --frame.remaining;
    };
    while (true) {
        // A loop, because finishing one container may complete its parent too. The frame is taken
        // off the stack first, so that place() finds the parent on top.
        while (!stack.empty() && stack.back().remaining == 0) {
            Frame done = std::move(stack.back());
            stack.pop_back();
            place(done.isArray ? Value(std::move(done.items)) : Value(std::move(done.entries)));
        }
        if (root) break;
        // A key precedes each dictionary value. It waits in the dictionary's own frame while a
        // nested value is built in frames above it.
        if (!stack.empty() && !stack.back().isArray) {
            auto key = reader.text();
            if (!key) return std::nullopt;
            stack.back().key = std::move(*key);
        }
        auto kind = reader.number(1);
        if (!kind) return std::nullopt;
        switch (static_cast<Value::Kind>(*kind)) {
            case Value::Kind::Null:
                place(Value());
                break;
            case Value::Kind::Bool: {
                auto flag = reader.number(1);
                // Only the two bytes that putHead() writes for a bool are accepted.
                if (!flag || *flag > 1) return std::nullopt;
                place(Value(*flag == 1));
                break;
            }
            case Value::Kind::Integer:
            case Value::Kind::Unsigned:
            case Value::Kind::Real:
            case Value::Kind::Date: {
                auto bits = reader.number(8);
                if (!bits) return std::nullopt;
                auto k = static_cast<Value::Kind>(*kind);
                if (k == Value::Kind::Integer) place(Value(static_cast<std::int64_t>(*bits)));
                if (k == Value::Kind::Unsigned) place(Value(*bits));
                if (k == Value::Kind::Real) place(Value(std::bit_cast<double>(*bits)));
                if (k == Value::Kind::Date) place(Value(Value::Date{std::bit_cast<double>(*bits)}));
                break;
            }
            case Value::Kind::Text: {
                auto text = reader.text();
                if (!text) return std::nullopt;
                place(Value(std::move(*text)));
                break;
            }
            case Value::Kind::Data: {
                auto data = reader.bytes();
                if (!data) return std::nullopt;
                place(Value(std::move(*data)));
                break;
            }
            case Value::Kind::Array:
            case Value::Kind::Dictionary: {
                bool isArray = static_cast<Value::Kind>(*kind) == Value::Kind::Array;
                auto count = reader.number(4);
                // Every item takes at least a byte: a count beyond that is a lie.
                if (!count || *count > reader.remaining()) return std::nullopt;
                // Handled before the depth check, so an empty container is still accepted inside
                // the deepest one allowed.
                if (*count == 0) {
                    place(isArray ? Value(Value::Array{}) : Value(Value::Dictionary{}));
                } else if (stack.size() == kMaximalPackedNesting) {
                    return std::nullopt;
                } else {
                    stack.push_back({isArray, *count, {}, {}, {}});
                }
                break;
            }
            default:
                return std::nullopt;
        }
    }
    // Bytes left after the root mean that this is not a form pack() wrote.
    if (!reader.atEnd()) return std::nullopt;
    return root;
}

// ---- Natural forms ----
// `level` counts the containers around a value, the variant that holds it included.

bool fitsNatural(const Value& value, std::size_t level);

// Tells whether writeType() can write the value as this type; every case there relies on the check
// made here. The type must be one complete type that typeLength() accepts. Integers must lie in
// the range of the narrower type, since writeType() casts them: 255 passes for "y" and 256 does
// not.
bool fitsType(const Value& value, std::string_view type, std::size_t level) {
    switch (type[0]) {
        case 'b':
            return value.isBool();
        case 'y':
            return value.asUnsigned() && *value.asUnsigned() <= 0xFF;
        case 'n':
            return value.asInteger() && *value.asInteger() >= INT16_MIN &&
                   *value.asInteger() <= INT16_MAX;
        case 'q':
            return value.asUnsigned() && *value.asUnsigned() <= UINT16_MAX;
        case 'i':
            return value.asInteger() && *value.asInteger() >= INT32_MIN &&
                   *value.asInteger() <= INT32_MAX;
        case 'u':
            return value.asUnsigned() && *value.asUnsigned() <= UINT32_MAX;
        case 'x':
            return value.asInteger().has_value();
        case 't':
            return value.asUnsigned().has_value();
        case 'd':
            return value.isReal();
        case 's':
            return value.isText() && isBusText(*value.asText());
        case 'v':
            return fitsNatural(value, level + 1);
        case 'a':
            // Tested ahead of the general array, as an array of bytes is carried by a Data value
            // and not by an Array of numbers.
            if (type == "ay") return value.isData() && value.asData()->size() <= kMaximalArrayBytes;
            if (type[1] == '{') {
                if (!value.isDictionary()) return false;
                // Cuts the value type out of the braces: "a{sas}" has 6 characters, so 2 are taken
                // from index 3, which gives "as".
                auto entryType = type.substr(3, type.size() - 4);
                for (const auto& [key, entry] : *value.asDictionary()) {
                    // An entry lies two containers deeper, in the array and in the dictionary
                    // entry, whereas an array's item lies only one deeper.
                    if (!isBusText(key) || !fitsType(entry, entryType, level + 2)) return false;
                }
                return true;
            }
            if (!value.isArray()) return false;
            for (const Value& item : *value.asArray()) {
                if (!fitsType(item, type.substr(1), level + 1)) return false;
            }
            return true;
        default:
            return false;
    }
}

bool fitsNatural(const Value& value, std::size_t level) {
    switch (value.kind()) {
        case Value::Kind::Text:
            return isBusText(*value.asText());
        case Value::Kind::Data:
            return value.asData()->size() <= kMaximalArrayBytes;
        case Value::Kind::Array:
        case Value::Kind::Dictionary:
            // Packs on trial, since only that finds text, size or nesting that cannot travel.
            // Nested arrays in a variant argument stand at levels 1, 3, 5 and so on, as each adds
            // itself and a variant; the 24th is at 47 and still natural, the 25th at 49 and
            // packed. Nested dictionaries add three levels each, so the 17th, also at 49, is the
            // first one packed.
            if (level >= kPackingLevel) return pack(value).has_value();
            return fitsType(value, value.isArray() ? "av" : "a{sv}", level);
        default:
            return true;
    }
}

// The type a variant announces for its value. It must match exactly what writeNatural() writes at
// the same level, or the bus library rejects the contents.
std::string naturalSignature(const Value& value, std::size_t level) {
    switch (value.kind()) {
        case Value::Kind::Null:
            return "(s)";
        case Value::Kind::Bool:
            return "b";
        case Value::Kind::Integer:
            return "x";
        case Value::Kind::Unsigned:
            return "t";
        case Value::Kind::Real:
            return "d";
        case Value::Kind::Text:
            return "s";
        case Value::Kind::Data:
            return "ay";
        case Value::Kind::Date:
            return "(sd)";
        case Value::Kind::Array:
            return level >= kPackingLevel ? "(say)" : "av";
        case Value::Kind::Dictionary:
            return level >= kPackingLevel ? "(say)" : "a{sv}";
    }
    return {};
}

void writeType(sdbus::Message& message, std::string_view type, const Value& value,
               std::size_t level);

void writeNatural(sdbus::Message& message, const Value& value, std::size_t level) {
    switch (value.kind()) {
        case Value::Kind::Null:
            message.openStruct("s");
            message << kNullTag;
            message.closeStruct();
            return;
        case Value::Kind::Bool:
            message << *value.asBool();
            return;
        case Value::Kind::Integer:
            message << *value.asInteger();
            return;
        case Value::Kind::Unsigned:
            message << *value.asUnsigned();
            return;
        case Value::Kind::Real:
            message << *value.asReal();
            return;
        case Value::Kind::Text:
            message << *value.asText();
            return;
        case Value::Kind::Data:
            message << *value.asData();
            return;
        case Value::Kind::Date:
            message.openStruct("sd");
            message << kDateTag << value.asDate()->secondsSinceReferenceDate;
            message.closeStruct();
            return;
        case Value::Kind::Array:
        case Value::Kind::Dictionary:
            if (level >= kPackingLevel) {
                // Packs again, after fitsNatural() did so on trial at the same level; that success
                // is why the result is dereferenced without a test.
                message.openStruct("say");
                message << kPackedTag << *pack(value);
                message.closeStruct();
            } else {
                writeType(message, value.isArray() ? "av" : "a{sv}", value, level);
            }
            return;
    }
}

// Writes a value that fitsType() has accepted for the same type and level. Without that check the
// accessors could be empty and the casts could cut numbers short.
void writeType(sdbus::Message& message, std::string_view type, const Value& value,
               std::size_t level) {
    switch (type[0]) {
        case 'b':
            message << *value.asBool();
            return;
        case 'y':
            message << static_cast<std::uint8_t>(*value.asUnsigned());
            return;
        case 'n':
            message << static_cast<std::int16_t>(*value.asInteger());
            return;
        case 'q':
            message << static_cast<std::uint16_t>(*value.asUnsigned());
            return;
        case 'i':
            message << static_cast<std::int32_t>(*value.asInteger());
            return;
        case 'u':
            message << static_cast<std::uint32_t>(*value.asUnsigned());
            return;
        case 'x':
            message << *value.asInteger();
            return;
        case 't':
            message << *value.asUnsigned();
            return;
        case 'd':
            message << *value.asReal();
            return;
        case 's':
            message << *value.asText();
            return;
        case 'v':
            // The variant itself counts as a container, so signature and contents are both chosen
            // for one level more, as fitsType() does.
            message.openVariant(naturalSignature(value, level + 1));
            writeNatural(message, value, level + 1);
            message.closeVariant();
            return;
        case 'a':
            if (type == "ay") {
                message << *value.asData();
            } else if (type[1] == '{') {
                // The bus library wants three views of the type. From "a{sv}" these are "{sv}" to
                // open the array, "sv" to open each entry and "v" for the entry's value.
                std::string entryType(type.substr(1, type.size() - 1));
                std::string entryContents(type.substr(2, type.size() - 3));
                auto valueType = type.substr(3, type.size() - 4);
                message.openContainer(entryType);
                for (const auto& [key, entry] : *value.asDictionary()) {
                    message.openDictEntry(entryContents);
                    message << key;
                    writeType(message, valueType, entry, level + 2);
                    message.closeDictEntry();
                }
                message.closeContainer();
            } else {
                message.openContainer(std::string(type.substr(1)));
                for (const Value& item : *value.asArray()) {
                    writeType(message, type.substr(1), item, level + 1);
                }
                message.closeContainer();
            }
            return;
        default:
            return;
    }
}

// Works for the end of an entered container and of the whole message alike. The end may show as an
// empty type or as one that holds a NUL character.
bool atContainerEnd(const sdbus::Message& message) {
    std::string type, contents;
    message.peekType(type, contents);
    return type.empty() || type[0] == '\0';
}

// Number must be the C++ type of the wire type that was peeked, because sdbus-c++ chooses what to
// read by the C++ type.
template <typename Number>
Value readNumber(sdbus::Message& message) {
    Number number{};
    message >> number;
    return Value(number);
}

// Turns a tagged structure back into the null, date or packed value it stands for. Any other
// structure gives nothing, which makes the callers refuse the value around it.
std::optional<Value> readStructure(sdbus::Message& message, const std::string& contents) {
    std::optional<Value> value;
    message.enterStruct(contents);
    std::string tag;
    message >> tag;
    // Contents and tag must both match: a structure "(sd)" tagged "null" is not taken for a null.
    if (contents == "s" && tag == kNullTag) {
        value = Value();
    } else if (contents == "sd" && tag == kDateTag) {
        double seconds = 0;
        message >> seconds;
        value = Value(Value::Date{seconds});
    } else if (contents == "say" && tag == kPackedTag) {
        Value::Bytes bytes;
        message >> bytes;
        value = unpack(bytes);
    }
    message.exitStruct();
    return value;
}

// Reads the next complete value by the type the message announces, not by a declared one. After a
// failure the read position may be left inside a container, so nothing further should be read from
// the message.
std::optional<Value> read(sdbus::Message& message) {
    std::string type, contents;
    message.peekType(type, contents);
    if (type.empty()) return std::nullopt;
    switch (type[0]) {
        case 'b':
            return readNumber<bool>(message);
        case 'y':
            return readNumber<std::uint8_t>(message);
        case 'n':
            return readNumber<std::int16_t>(message);
        case 'q':
            return readNumber<std::uint16_t>(message);
        case 'i':
            return readNumber<std::int32_t>(message);
        case 'u':
            return readNumber<std::uint32_t>(message);
        case 'x':
            return readNumber<std::int64_t>(message);
        case 't':
            return readNumber<std::uint64_t>(message);
        case 'd':
            return readNumber<double>(message);
        case 's': {
            std::string text;
            message >> text;
            return Value(std::move(text));
        }
        // Object paths and signatures become plain text. typeLength() does not allow them in a
        // method's declaration, but another program may put them in a variant.
        case 'o': {
            sdbus::ObjectPath path;
            message >> path;
            return Value(std::string(path));
        }
        case 'g': {
            sdbus::Signature signature;
            message >> signature;
            return Value(std::string(signature));
        }
        // The variant leaves no trace in the result; the value inside it is returned directly.
        case 'v': {
            message.enterVariant(contents);
            auto value = read(message);
            message.exitVariant();
            return value;
        }
        case 'r':
            return readStructure(message, contents);
        case 'a':
            break;
        default:
            return std::nullopt;
    }
    if (contents.empty()) return std::nullopt;
    // Bytes come back as Data, the counterpart of writing "ay", and are read in one piece.
    if (contents == "y") {
        Value::Bytes bytes;
        message >> bytes;
        return Value(std::move(bytes));
    }
    if (contents[0] == '{') {
        // Only text keys can become dictionary keys. For contents "{sv}" the entry type is what
        // lies between the braces, "sv".
        if (contents.size() < 4 || contents[1] != 's') return std::nullopt;
        const std::string entryContents = contents.substr(1, contents.size() - 2);
        Value::Dictionary entries;
        message.enterContainer(contents);
        while (!atContainerEnd(message)) {
            message.enterDictEntry(entryContents);
            std::string key;
            message >> key;
            auto entry = read(message);
            // One unreadable entry refuses the whole dictionary, so the caller never sees a
            // partial one.
            if (!entry) return std::nullopt;
            message.exitDictEntry();
            entries.insert_or_assign(std::move(key), std::move(*entry));
        }
        message.exitContainer();
        return Value(std::move(entries));
    }
    // Items are read by their own types, so "av" and "as" both become an Array and the item type
    // is not kept.
    Value::Array items;
    message.enterContainer(contents);
    while (!atContainerEnd(message)) {
        auto item = read(message);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
    }
    message.exitContainer();
    return Value(std::move(items));
}

}  // namespace

// Takes complete types off the front until nothing is left: "sa{sv}x" gives "s", "a{sv}" and "x".
// One unsupported type refuses the whole signature, while an empty signature gives an empty list.
std::optional<std::vector<std::string>> splitSignature(std::string_view signature) {
    std::vector<std::string> types;
    while (!signature.empty()) {
        std::size_t length = typeLength(signature);
        if (length == 0) return std::nullopt;
        types.emplace_back(signature.substr(0, length));
        signature.remove_prefix(length);
    }
    return types;
}

// The type must be a single complete one: for "ss" the first type has length 1 but the text has 2,
// so it is refused whatever the value.
bool fits(const Value& value, std::string_view type) {
    return typeLength(type) == type.size() && fitsType(value, type, 0);
}

// A value that does not fit is refused before the message is touched. If sdbus-c++ throws during
// writing, the message may already hold part of the value, so after a false answer it should not
// be sent.
bool appendValue(sdbus::Message& message, std::string_view type, const Value& value) {
    if (!fits(value, type)) return false;
    try {
        writeType(message, type, value, 0);
        return true;
    } catch (const sdbus::Error&) {
        return false;
    }
}

std::optional<Value> readValue(sdbus::Message& message) {
    try {
        return read(message);
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

// Reads all that is left of the message. No arguments give an empty list, which is a success,
// whereas one unreadable value gives nothing for the whole message.
std::optional<std::vector<Value>> readValues(sdbus::Message& message) {
    std::vector<Value> values;
    try {
        while (!atContainerEnd(message)) {
            auto value = read(message);
            if (!value) return std::nullopt;
            values.push_back(std::move(*value));
        }
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
    return values;
}

}  // namespace platform::ipc
