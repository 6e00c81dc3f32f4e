/*
 * Converts Value trees to XML or binary property lists and back, with libplist handling the
 * formats. Writing goes through serialise, where encode builds a node tree that the library then
 * turns into bytes. Reading first bounds the length and the nesting of the input, and for binary
 * lists also the number of values, before the library parses it; decodeRoot then owns the parsed
 * tree while decode copies it into a Value. These checks must come first, since the library has
 * built the whole tree before decode can count anything. Failures come back as an empty optional.
 */
#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "platform/FileContents.h"
#include "platform/Utf8.h"

namespace platform::plist {
namespace {

// plist_free releases a node with everything below it, so a Node must own only a root; a child
// given to a container has to be released from its own Node.
struct NodeDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Selects which characters encode accepts in texts and keys.
enum class Form { Xml, Binary };

constexpr std::string_view kBinaryHeader = "bplist00";
constexpr std::size_t kBinaryTrailerSize = 32;
// The low four bits of these markers give the payload width as a power of two: 0x33 has 2^3 = 8
// bytes and 0x14 has 2^4 = 16.
constexpr std::uint8_t kBinaryDateMarker = 0x33;
constexpr std::uint8_t kBinarySixteenByteIntegerMarker = 0x14;

// The library takes lengths as 32-bit numbers, so this must hold before a size is cast, or the
// cast would cut it short.
bool fitsLibraryLength(std::size_t size) {
    return size <= std::numeric_limits<std::uint32_t>::max();
}

// The caller guarantees that the bytes are there and that width is at most 8. The bytes 01 02 give
// 258; the cast to unsigned keeps bytes from 0x80 up from extending their sign over the higher
// bits.
std::uint64_t readBigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

// Writes the highest byte first: 258 with width 2 becomes 01 02. The test comes before the
// decrement, so the unsigned index ends cleanly after 0.
void appendBigEndian(std::string& bytes, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Strict UTF-8 without NUL, which libplist cannot store; for XML also without the characters
// XML 1.0 cannot carry.
bool isStorableInBinary(std::uint32_t point) {
    return point != 0;
}

bool isStorableInXml(std::uint32_t point) {
    return (point >= 0x20 || point == '\t' || point == '\n' || point == '\r') && point != 0xFFFE &&
           point != 0xFFFF;
}

bool isStorableText(std::string_view text, Form form) {
    return isStrictUtf8(text, form == Form::Xml ? isStorableInXml : isStorableInBinary);
}

// libplist 2.2 makes only signed integers and whole-second dates through its API; a list of
// one object in the binary form carries any integer width and any date exactly.
Node nodeFromBinaryObject(std::uint8_t marker, const std::string& payload) {
    std::string bytes(kBinaryHeader);
    bytes += static_cast<char>(marker);
    bytes += payload;
    // The offset table follows the object and has a single one-byte entry. For a date it starts at
    // 8 + 1 + 8 = 17, and the whole list is 17 + 1 + 32 = 50 bytes long.
    std::size_t offsetTable = bytes.size();
    bytes += static_cast<char>(kBinaryHeader.size());  // where the object starts
    // These six bytes, the two widths and the three 8-byte numbers make up the 32 bytes of the
    // trailer, which readers locate from the end of the list.
    bytes.append(6, '\0');
    bytes += '\1';                 // width of an offset
    bytes += '\1';                 // width of a reference
    appendBigEndian(bytes, 1, 8);  // objects
    appendBigEndian(bytes, 0, 8);  // top object
    appendBigEndian(bytes, offsetTable, 8);
    // Stays null when the library refuses the bytes; the empty Node then makes encode fail.
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
    return Node(node);
}

// Values up to 2^63 - 1 fit the signed node of the library. From 2^63 on, such a node would be
// written as a negative number, so the value goes into a 16-byte integer whose upper eight bytes
// are zero.
Node encodeUnsigned(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Node(plist_new_uint(value));
    }
    std::string payload(8, '\0');
    appendBigEndian(payload, value, 8);
    return nodeFromBinaryObject(kBinarySixteenByteIntegerMarker, payload);
}

Node encodeDate(Value::Date date) {
    std::string payload;
    appendBigEndian(payload, std::bit_cast<std::uint64_t>(date.secondsSinceReferenceDate), 8);
    return nodeFromBinaryObject(kBinaryDateMarker, payload);
}

// `depth` counts the arrays and dictionaries around the value.
Node encode(const Value& value, Form form, int depth) {
    // An empty Node means that the value cannot be stored, and one such value, a null included,
    // fails the whole tree. The containers built so far are freed by their Nodes on the way out.
    switch (value.kind()) {
        case Value::Kind::Null:
            return {};
        case Value::Kind::Bool:
            return Node(plist_new_bool(*value.asBool() ? 1 : 0));
        case Value::Kind::Integer:
            // Stored as the two's complement bits; libplist writes them back signed.
            return Node(plist_new_uint(static_cast<std::uint64_t>(*value.asInteger())));
        case Value::Kind::Unsigned:
            return encodeUnsigned(*value.asUnsigned());
        case Value::Kind::Real:
            return Node(plist_new_real(*value.asReal()));
        case Value::Kind::Text: {
            const std::string& text = *value.asText();
            if (!isStorableText(text, form)) return {};
            return Node(plist_new_string(text.c_str()));
        }
        case Value::Kind::Data: {
            const Value::Bytes& data = *value.asData();
            return Node(plist_new_data(reinterpret_cast<const char*>(data.data()), data.size()));
        }
        case Value::Kind::Date:
            return encodeDate(*value.asDate());
        case Value::Kind::Array: {
            // The root has depth 0, so exactly kMaxDepth containers may lie inside one another;
            // decode applies the same limit.
            if (depth >= kMaxDepth) return {};
            Node array(plist_new_array());
            for (const Value& item : *value.asArray()) {
                Node child = encode(item, form, depth + 1);
                if (!child) return {};
                // The array takes ownership of the child, so the Node must let go of it or it
                // would be freed twice.
                plist_array_append_item(array.get(), child.release());
            }
            return array;
        }
        case Value::Kind::Dictionary: {
            if (depth >= kMaxDepth) return {};
            Node dictionary(plist_new_dict());
            for (const auto& [key, item] : *value.asDictionary()) {
                if (!isStorableText(key, form)) return {};
                Node child = encode(item, form, depth + 1);
                if (!child) return {};
                plist_dict_set_item(dictionary.get(), key.c_str(), child.release());
            }
            return dictionary;
        }
    }
    return {};
}

Value decodeInteger(plist_t node) {
    std::uint64_t bits = 0;
    plist_get_uint_val(node, &bits);
    if (bits <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(bits));
    }
    // libplist remembers whether it read a negative number or an unsigned one past the signed
    // range, but shows it only in comparisons: a new node is always the signed kind.
    Node signedNode(plist_new_uint(bits));
    // -1 and 18446744073709551615 have the same 64 bits. If the node equals the signed one it was
    // -1; otherwise the bits are taken as unsigned.
    if (plist_compare_node_value(node, signedNode.get())) {
        return Value(static_cast<std::int64_t>(bits));
    }
    return Value(bits);
}

// The API gives dates as whole seconds that lose the sign of a fraction and overflow past
// 2069; the binary form of the node holds the exact double.
Value decodeDate(plist_t node) {
    // The copy becomes a list of its own whose only object directly follows the header: the marker
    // is byte 8 and the double fills bytes 9 to 16, hence the demand for at least 17 bytes.
    Node copy(plist_copy(node));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(copy.get(), &bytes, &length);
    Value result;
    std::size_t objectAt = kBinaryHeader.size();
    if (bytes != nullptr && length >= objectAt + 9 &&
        static_cast<std::uint8_t>(bytes[objectAt]) == kBinaryDateMarker) {
        std::uint64_t bits = readBigEndian(std::string_view(bytes, length), objectAt + 1, 8);
        result = Value(Value::Date{std::bit_cast<double>(bits)});
    }
    plist_to_bin_free(bytes);
    return result;
}

// Values that cannot be represented (text that is not UTF-8, unknown node types) come back as
// null, and dictionary entries under such keys are left out; only nesting beyond the limit
// fails the whole reading.
std::optional<Value> decode(plist_t node, int depth) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return Value(value != 0);
        }
        case PLIST_UINT:
            return decodeInteger(node);
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return Value(value);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            if (text == nullptr) return Value();
            std::string_view view(text, length);
            // The rule of the binary form serves for both forms here; it refuses only NUL and
            // malformed UTF-8.
            return isStorableText(view, Form::Binary) ? Value(view) : Value();
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            if (bytes == nullptr) return Value(Value::Bytes());
            return Value(Value::Bytes(bytes, bytes + length));
        }
        case PLIST_DATE:
            return decodeDate(node);
        case PLIST_ARRAY: {
            if (depth >= kMaxDepth) return std::nullopt;
            Value::Array items;
            std::uint32_t count = plist_array_get_size(node);
            items.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                auto item = decode(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                items.push_back(std::move(*item));
            }
            return Value(std::move(items));
        }
        case PLIST_DICT: {
            if (depth >= kMaxDepth) return std::nullopt;
            Value::Dictionary entries;
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            // The library allocates the iterator and hands out a new key at each step; the owners
            // free them on every way out, including the early return for nesting that is too deep.
            std::unique_ptr<void, decltype(&std::free)> iteratorOwner(iterator, &std::free);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iterator, &key, &item);
                std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
                // The library reports the end of the dictionary with a null item.
                if (item == nullptr) break;
                // Decoded before the key is looked at, so nesting that is too deep fails the
                // reading even under a key that would be left out.
                auto decoded = decode(item, depth + 1);
                if (!decoded) return std::nullopt;
                if (key != nullptr && isStorableText(key, Form::Binary)) {
                    entries.insert_or_assign(key, std::move(*decoded));
                }
            }
            return Value(std::move(entries));
        }
        default:
            return Value();
    }
}

// `tag` is all the text from a "<" on, not just one tag. "<array>" and "<dict a='1'/>" count as
// opening, "<dict />" and "<arrays>" do not.
bool opensContainer(std::string_view tag) {
    for (std::string_view name : {"<array", "<dict"}) {
        if (!tag.starts_with(name)) continue;
        std::string_view rest = tag.substr(name.size());
        if (rest.empty()) return false;
        if (rest[0] == '>') return true;
        if (rest[0] != '/' && rest[0] != ' ' && rest[0] != '\t' && rest[0] != '\r' &&
            rest[0] != '\n') {
            return false;  // another tag's name
        }
        // Only "<array/>" with blanks is empty; anything stranger counts as an opening.
        std::size_t end = rest.find_first_not_of(" \t\r\n");
        return !(end != std::string_view::npos && rest.substr(end).starts_with("/>"));
    }
    return false;
}

bool closesContainer(std::string_view tag) {
    for (std::string_view name : {"</array", "</dict"}) {
        if (tag.starts_with(name) &&
            (tag.size() == name.size() ||
             std::string_view(" \t\r\n>").find(tag[name.size()]) != std::string_view::npos)) {
            return true;
        }
    }
    return false;
}

// An upper bound of how deep arrays and dictionaries nest in XML text. Every opening tag
// counts, even inside a comment; closing tags count only outside comments and CDATA sections,
// so no reader's view of odd text can nest deeper than this says.
std::size_t xmlNestingBound(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    // Tags before this position lie in a comment or CDATA section. In
    // "<dict><!--</dict>--><array></array></dict>" the quiet "</dict>" is passed over, so
    // "<array>" reaches depth 2; counting it would give 1.
    std::size_t quietUntil = 0;
    auto endOf = [&text](std::string_view marker, std::size_t from) {
        // A section that is never closed reaches to the end of the text.
        std::size_t end = text.find(marker, from);
        return end == std::string_view::npos ? text.size() : end;
    };
    for (std::size_t at = text.find('<'); at != std::string_view::npos;
         at = text.find('<', at + 1)) {
        std::string_view tag = text.substr(at);
        bool quiet = at < quietUntil;
        if (!quiet && tag.starts_with("<!--")) {
            quietUntil = endOf("-->", at + 4);
        } else if (!quiet && tag.starts_with("<![CDATA[")) {
            quietUntil = endOf("]]>", at + 9);
        } else if (opensContainer(tag)) {
            // Not tied to `quiet`: the search steps on from one "<" to the next, even inside a
            // comment, and openings found there raise the bound.
            deepest = std::max(deepest, ++depth);
        } else if (!quiet && closesContainer(tag) && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Whether a binary list unfolds into at most kMaxNodes values nested at most kMaxDepth deep.
// libplist copies an object for every reference to it, so a few hundred bytes of shared
// references could otherwise unfold into billions of values.
bool binaryUnfoldsSafely(std::string_view bytes) {
    // Walks the objects depth first with its own stack, not by recursion, so hostile nesting
    // cannot exhaust the call stack. The size test comes first because the trailer is read at
    // fixed places from the end.
    if (bytes.size() < kBinaryHeader.size() + kBinaryTrailerSize) return false;
    std::size_t trailer = bytes.size() - kBinaryTrailerSize;
    std::size_t offsetWidth = static_cast<std::uint8_t>(bytes[trailer + 6]);
    std::size_t referenceWidth = static_cast<std::uint8_t>(bytes[trailer + 7]);
    std::uint64_t objectCount = readBigEndian(bytes, trailer + 8, 8);
    std::uint64_t top = readBigEndian(bytes, trailer + 16, 8);
    std::uint64_t offsetTable = readBigEndian(bytes, trailer + 24, 8);
    // Every object unfolds into at least one value, so more objects than kMaxNodes never fit.
    if (offsetWidth < 1 || offsetWidth > 8 || referenceWidth < 1 || referenceWidth > 8 ||
        objectCount > kMaxNodes || top >= objectCount || offsetTable < kBinaryHeader.size() ||
        offsetTable > trailer || objectCount > (trailer - offsetTable) / offsetWidth) {
        // The order of these tests matters: the table must start before the trailer ahead of the
        // subtraction, and the width must not be 0 ahead of the division. Dividing instead of
        // multiplying keeps a huge object count from overflowing.
        return false;
    }

    // One open container on the walk's stack: where its references are, which comes next, and the
    // totals so far. `nodes` and `depth` start at 1 because the container counts itself.
    struct Container {
        std::uint64_t object = 0;
        std::size_t firstReference = 0;
        std::uint64_t references = 0;
        std::uint64_t next = 0;
        std::uint64_t nodes = 1;
        std::size_t depth = 1;
    };
    // Whether an object is a container, and where its references are.
    auto read = [&](std::uint64_t object, Container& container) -> std::optional<bool> {
        // The object number is below objectCount here, so the entry lies inside the table checked
        // above. An empty result means a malformed object, false a value without references.
        std::uint64_t at = readBigEndian(bytes, offsetTable + object * offsetWidth, offsetWidth);
        if (at < kBinaryHeader.size() || at >= offsetTable) return std::nullopt;
        auto marker = static_cast<std::uint8_t>(bytes[at]);
        unsigned type = marker >> 4;
        if (type != 0xA && type != 0xC && type != 0xD) return false;
        std::uint64_t count = marker & 0xF;
        std::uint64_t position = at + 1;
        // A low half of 0xF means that the count follows as an integer object. After AF 10 14, the
        // marker 0x10 gives a width of 1 byte and the count is 0x14 = 20, with the references
        // starting three bytes after the object.
        if (count == 0xF) {
            if (position >= offsetTable) return std::nullopt;
            auto countMarker = static_cast<std::uint8_t>(bytes[position]);
            std::size_t width = std::size_t{1} << (countMarker & 0xF);
            if ((countMarker >> 4) != 1 || width > 8 || position + 1 + width > offsetTable) {
                return std::nullopt;
            }
            count = readBigEndian(bytes, position + 1, width);
            position += 1 + width;
        }
        std::uint64_t perEntry = type == 0xD ? 2 : 1;  // a dictionary lists keys, then values
        // Makes sure that all references end before the offset table, so the walk can read them
        // without further checks.
        if (count > (offsetTable - position) / (referenceWidth * perEntry)) return std::nullopt;
        container = Container{object, position, count * perEntry};
        return true;
    };

    // kOpen marks the containers on the current path, so meeting one again means that it contains
    // itself.
    enum : std::uint8_t { kUnseen, kOpen, kDone };
    std::vector<std::uint8_t> state(objectCount, kUnseen);
    // Totals of finished objects let a shared one be walked once yet counted at each reference: an
    // array of 10 plain values unfolds to 11, and an array that refers to it three times to 1 + 3
    // * 11 = 34.
    std::vector<std::uint32_t> unfolded(objectCount, 0);
    std::vector<std::uint16_t> depthOf(objectCount, 0);
    std::vector<Container> path;

    // Adds an object below the innermost open container, or opens it.
    auto visit = [&](std::uint64_t object) -> bool {
        if (state[object] == kOpen) return false;  // a cycle
        if (state[object] == kUnseen) {
            Container container;
            auto isContainer = read(object, container);
            if (!isContainer) return false;
            if (*isContainer) {
                if (path.size() >= static_cast<std::size_t>(kMaxDepth)) return false;
                state[object] = kOpen;
                path.push_back(container);
                // Nothing is added to the parent yet; that happens when the container is finished
                // and visited a second time.
                return true;
            }
            state[object] = kDone;
            unfolded[object] = 1;
        }
        if (path.empty()) return true;
        Container& parent = path.back();
        parent.nodes += unfolded[object];
        parent.depth = std::max(parent.depth, std::size_t{1} + depthOf[object]);
        // A finished object can turn up again further down, so its depth is added to the
        // containers open now: depth 2 below three open ones makes 5. Testing after each addition
        // also stops the count before it can grow far past the limit.
        return parent.nodes <= kMaxNodes && path.size() + depthOf[object] <= kMaxDepth;
    };

    if (!visit(top)) return false;
    while (!path.empty()) {
        // visit may grow `path` and so invalidate this reference; `next` is therefore advanced
        // before the call, and the reference is not used after it.
        Container& current = path.back();
        if (current.next < current.references) {
            std::uint64_t child = readBigEndian(
                bytes, current.firstReference + current.next * referenceWidth, referenceWidth);
            ++current.next;
            if (child >= objectCount || !visit(child)) return false;
            continue;
        }
        // Copied because pop_back destroys the original. The totals must be stored and the state
        // set to kDone before the second visit, which adds them to the parent and would otherwise
        // report a cycle.
        Container done = current;
        path.pop_back();
        state[done.object] = kDone;
        unfolded[done.object] = static_cast<std::uint32_t>(done.nodes);
        depthOf[done.object] = static_cast<std::uint16_t>(done.depth);
        if (!path.empty() && !visit(done.object)) return false;
    }
    return true;
}

// `writer` and `freer` must belong together, since the buffer comes from the library and has to go
// back through its matching function once it is copied.
template <typename Writer, typename Freer>
std::optional<std::string> serialise(const Value& value, Form form, Writer writer, Freer freer) {
    Node root = encode(value, form, 0);
    if (!root) return std::nullopt;
    char* bytes = nullptr;
    std::uint32_t length = 0;
    writer(root.get(), &bytes, &length);
    if (bytes == nullptr) return std::nullopt;
    std::string result(bytes, length);
    freer(bytes);
    return result;
}

// Takes ownership of the root, so callers must not free it. A null root means that the library
// could not parse the input.
std::optional<Value> decodeRoot(plist_t root) {
    Node owner(root);
    if (!owner) return std::nullopt;
    return decode(owner.get(), 0);
}

}  // namespace

std::optional<std::string> toXml(const Value& value) {
    return serialise(value, Form::Xml, plist_to_xml, plist_to_xml_free);
}

std::optional<std::string> toBinary(const Value& value) {
    return serialise(value, Form::Binary, plist_to_bin, plist_to_bin_free);
}

// The length is tested before the cast to 32 bits and the nesting before parsing; empty text is
// refused at once.
std::optional<Value> fromXml(std::string_view text) {
    if (text.empty() || !fitsLibraryLength(text.size()) ||
        xmlNestingBound(text) > static_cast<std::size_t>(kMaxDepth)) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &root);
    return decodeRoot(root);
}

std::optional<Value> fromBinary(std::string_view bytes) {
    if (!bytes.starts_with(kBinaryHeader) || !fitsLibraryLength(bytes.size()) ||
        !binaryUnfoldsSafely(bytes)) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    return decodeRoot(root);
}

// Chooses the form from the contents. The length is tested here already, because the check for the
// binary form takes a 32-bit length as well.
std::optional<Value> fromBytes(std::string_view bytes) {
    if (!fitsLibraryLength(bytes.size())) return std::nullopt;
    if (plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size()))) {
        return fromBinary(bytes);
    }
    return fromXml(bytes);
}

// A file that cannot be read and one that cannot be parsed both give an empty result, so the
// caller cannot tell them apart.
std::optional<Value> readFile(const std::string& path, bool followSymlink) {
    auto contents = files::readContents(path, kMaxFileSize, followSymlink);
    if (!contents) return std::nullopt;
    return fromBytes(*contents);
}

}  // namespace platform::plist
