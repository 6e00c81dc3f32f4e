// The low-level digest calls are the point here: the library's own PBKDF2 builds each round's
// two HMAC computations afresh through its provider layer, which costs more than the hashing
// itself. With the padded keys absorbed once, a round is two copies of a small state and two
// short digests (a keychain's 100,000 rounds: about 12 ms in place of 25-45).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/PasswordKey.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace platform {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// The HMAC-SHA-256 of one key: its inner and outer states with the padded key absorbed.
class KeyedHash {
  public:
    explicit KeyedHash(std::string_view key) {
        std::array<unsigned char, SHA256_CBLOCK> block{};
        if (key.size() > block.size())
            SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block.data());
        else
            std::copy(key.begin(), key.end(), block.begin());
        absorb(inner_, block, 0x36);
        absorb(outer_, block, 0x5c);
        OPENSSL_cleanse(block.data(), block.size());
    }
    ~KeyedHash() {
        OPENSSL_cleanse(&inner_, sizeof inner_);
        OPENSSL_cleanse(&outer_, sizeof outer_);
    }
    KeyedHash(const KeyedHash&) = delete;
    KeyedHash& operator=(const KeyedHash&) = delete;

    // HMAC(key, first || second).
    void mac(const unsigned char* first, std::size_t firstLength, const unsigned char* second,
             std::size_t secondLength, Digest& out) const {
        SHA256_CTX state = inner_;
        SHA256_Update(&state, first, firstLength);
        if (secondLength) SHA256_Update(&state, second, secondLength);
        SHA256_Final(out.data(), &state);
        state = outer_;
        SHA256_Update(&state, out.data(), out.size());
        SHA256_Final(out.data(), &state);
        OPENSSL_cleanse(&state, sizeof state);
    }

  private:
    static void absorb(SHA256_CTX& state, const std::array<unsigned char, SHA256_CBLOCK>& key,
                       unsigned char pad) {
        std::array<unsigned char, SHA256_CBLOCK> padded;
        for (std::size_t i = 0; i < padded.size(); ++i) padded[i] = key[i] ^ pad;
        SHA256_Init(&state);
        SHA256_Update(&state, padded.data(), padded.size());
        OPENSSL_cleanse(padded.data(), padded.size());
    }

    SHA256_CTX inner_;
    SHA256_CTX outer_;
};

}  // namespace

std::optional<std::string> passwordKey(std::string_view password, std::string_view salt,
                                       std::uint32_t iterations, std::size_t length) {
    constexpr std::uint64_t kMaxBlocks = 0xffffffffu;
    if (iterations == 0 || length > kMaxBlocks * SHA256_DIGEST_LENGTH) return std::nullopt;
    KeyedHash hash(password);
    const auto* saltBytes = reinterpret_cast<const unsigned char*>(salt.data());
    std::string key(length, '\0');
    Digest round, sum;
    const std::uint64_t blocks = (length + sum.size() - 1) / sum.size();
    for (std::uint64_t block = 1; block <= blocks; ++block) {
        const unsigned char index[4] = {
            static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
            static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        hash.mac(saltBytes, salt.size(), index, sizeof index, round);
        sum = round;
        for (std::uint32_t i = 1; i < iterations; ++i) {
            hash.mac(round.data(), round.size(), nullptr, 0, round);
            for (std::size_t b = 0; b < sum.size(); ++b) sum[b] ^= round[b];
        }
        std::size_t at = (block - 1) * sum.size();
        std::copy_n(sum.begin(), std::min(sum.size(), length - at), key.begin() + at);
    }
    OPENSSL_cleanse(round.data(), round.size());
    OPENSSL_cleanse(sum.data(), sum.size());
    return key;
}

}  // namespace platform
