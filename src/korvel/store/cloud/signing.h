// Hashes, MACs and encodings the cloud request signers share, over OpenSSL.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::store::cloud {

using Digest = std::vector<std::uint8_t>;

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);
Digest md5(std::span<const std::uint8_t> data);

// RSASSA-PKCS1-v1_5 with SHA-256 of `message` under a PEM private key (PKCS#8 or PKCS#1). The error
// says what failed without quoting the key.
std::expected<Digest, std::string> rs256_sign(std::string_view pem_private_key, std::string_view message);

// Base64url without padding, as JSON web tokens use it.
std::string base64url(std::span<const std::uint8_t> data);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (and "/" too unless `keep_slash`), with
// upper-case hex digits: the encoding request signatures are computed over.
std::string uri_encode(std::string_view text, bool keep_slash);

}  // namespace korvel::store::cloud
