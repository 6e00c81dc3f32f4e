/*
 * Converts bytes to Base64 text and back. Both directions share one alphabet: the encoder indexes
 * it with six bits at a time, and the decoder uses a table that inverts it, gathering four
 * characters into three bytes. A last group that is not full is handled after the main loop in
 * either direction.
 */
#include "agent/client/Base64.h"

namespace Base64 {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for the alphabet, -1 for skipped blanks, -2 for "=", -3 for anything else.
struct DecodeTable {
    signed char value[256];
    DecodeTable() {
        // Everything starts as invalid; the lines below then overwrite the entries of the
        // alphabet, the blanks and "=".
        for (auto& v : value) v = -3;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
        for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) value[c] = -1;
        value[static_cast<unsigned char>('=')] = -2;
    }
};

}  // namespace

std::string base64Encoding(const std::uint8_t* data, std::size_t length) {
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // The writes through o have no bounds check and rely on this size.
    out.resize((length + 2) / 3 * 4);
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        std::uint32_t n =
            (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        *o++ = kAlphabet[(n >> 18) & 63];
        *o++ = kAlphabet[(n >> 12) & 63];
        *o++ = kAlphabet[(n >> 6) & 63];
        *o++ = kAlphabet[n & 63];
    }
    if (length - i == 1) {
        // One byte fills two characters, the second ending in four zero bits: 0x4D gives the
        // indexes 19 and 16, so "TQ==".
        std::uint32_t n = std::uint32_t(data[i]) << 16;
        *o++ = kAlphabet[(n >> 18) & 63];
        *o++ = kAlphabet[(n >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (length - i == 2) {
        std::uint32_t n = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        *o++ = kAlphabet[(n >> 18) & 63];
        *o++ = kAlphabet[(n >> 12) & 63];
        *o++ = kAlphabet[(n >> 6) & 63];
        *o++ = '=';
    }
    return out;
}

std::string base64Encoding(const Bytes& data) {
    return base64Encoding(data.data(), data.size());
}

std::optional<Bytes> dataWithBase64EncodedString(const std::string& text) {
    static const DecodeTable table;
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t group = 0;
    int count = 0;  // characters of the current four-character group read so far
    for (std::size_t i = 0; i < text.size(); ++i) {
        signed char v = table.value[static_cast<unsigned char>(text[i])];
        if (v == -1) continue;
        if (v == -3) return std::nullopt;
        if (v == -2) {
            // A lone "=" after a single character of a group cannot end a valid text.
            if (count == 1 && (i + 1 >= text.size() || text[i + 1] != '=')) return std::nullopt;
            continue;
        }
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        // Two characters carry 12 bits, the top 8 being the byte: "TQ" gives 19 * 64 + 16 = 1232,
        // and 1232 >> 4 = 77, which is 0x4D.
        out.push_back(static_cast<std::uint8_t>(group >> 4));
    } else if (count == 3) {
        // Three characters carry 18 bits: two bytes come out and the lowest two bits are dropped.
        out.push_back(static_cast<std::uint8_t>(group >> 10));
        out.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return out;
}

}  // namespace Base64
