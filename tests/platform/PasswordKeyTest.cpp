/*
 * Checks platform::passwordKey in two ways: against a fixed vector, and against OpenSSL's PBKDF2
 * with HMAC-SHA256 for inputs at the edges of block and key sizes. Keys are compared as
 * hexadecimal text, so a mismatch prints readably.
 */
#include "platform/PasswordKey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The bytes are taken as unsigned because a negative char would give a negative index. 0x9c
    // splits into 9 and 12 and becomes "9c".
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string libraryKey(const std::string& password, const std::string& salt, int iterations,
                       std::size_t length) {
    // The key gets its full size first, as OpenSSL writes `length` bytes straight into this
    // buffer.
    std::string key(length, '\0');
    // OpenSSL reports success as 1. EXPECT is used because ASSERT needs a function that returns
    // void.
    EXPECT_EQ(
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(length), reinterpret_cast<unsigned char*>(key.data())),
        1);
    return key;
}

}  // namespace

TEST(PasswordKeyTest, MatchesThePublishedVector) {
    // 64 bytes are two SHA-256 outputs of 32, so this also covers the joining of two blocks.
    auto key = platform::passwordKey("passwd", "salt", 1, 64);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(*key),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(PasswordKeyTest, AgreesWithTheLibrarysOwnDerivation) {
    struct Case {
        std::string password;
        std::string salt;
        int iterations;
        std::size_t length;
    };
    // The length is given because a plain literal would end at the zero byte and leave just "a".
    const std::string nul("a\0b", 3);
    const Case cases[] = {
        {"", "", 1, 32},                                    // empty password and salt
        {"password", "NaCl", 2, 32},                        // more than one round
        {std::string(64, 'k'), "salt", 1000, 32},           // a key of exactly one block
        {std::string(65, 'k'), "salt", 1000, 32},           // a longer key is hashed first
        {nul, nul, 10, 32},                                 // zero bytes are bytes
        {"password", std::string(100, 's'), 3, 33},         // a second block, cut short
        {"password", "salt", 5, 7},                         // less than one block
        {"keychain", std::string(16, '\x9c'), 100000, 32},  // the keychain's own settings
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password.size());
        SCOPED_TRACE(c.iterations);
        auto key = platform::passwordKey(c.password, c.salt, c.iterations, c.length);
        // Stops before an empty result is dereferenced in the next check.
        ASSERT_TRUE(key);
        EXPECT_EQ(hex(*key), hex(libraryKey(c.password, c.salt, c.iterations, c.length)));
    }
    // Zero rounds must yield no key at all, rather than one made without any work.
    EXPECT_FALSE(platform::passwordKey("password", "salt", 0, 32));
}
