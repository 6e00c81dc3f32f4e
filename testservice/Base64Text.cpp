/*
 * Converts between raw bytes and Base64 in one block through OpenSSL, and corrects the lengths
 * OpenSSL needs or reports.
 */
#include "Base64Text.h"

#include <openssl/evp.h>

#include <cstring>

namespace Base64Text {

std::string encode(const std::string& data) {
    if (data.empty()) return "";
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 5 bytes need 9, and the resize leaves 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(length));
    return out;
}

std::optional<std::string> decode(const std::string& text) {
    std::string clean;
    for (char c : text)
        if (!std::strchr(" \t\r\n", c)) clean += c;
    if (clean.size() % 4 != 0) return std::nullopt;
    if (clean.empty()) return std::string();
    std::string out(clean.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(clean.data()),
                                 static_cast<int>(clean.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as decoded zero bytes, so "QQ==" reports 3 and loses 2,
    // leaving "A".
    size_t padding = clean[clean.size() - 1] == '=' ? (clean[clean.size() - 2] == '=' ? 2 : 1) : 0;
    out.resize(static_cast<size_t>(length) - padding);
    return out;
}

}  // namespace Base64Text
