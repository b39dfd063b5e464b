/*
 * Turns bytes into digests, MACs, signatures and URL-ready text for the code that signs cloud
 * requests. The SHA-256 and MD5 functions meet in evp_digest, while hmac_sha256 and rs256_sign
 * call OpenSSL themselves. Binary results travel as Digest vectors cut to the length OpenSSL
 * reports, and hex, base64url and uri_encode make text of bytes. Nothing is kept between calls,
 * and rs256_sign hands its failures back as text.
 */
#include "korvel/store/cloud/signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <memory>

#include "korvel/base/base64.h"

namespace korvel::store::cloud {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Starts with room for the largest digest OpenSSL can produce and then shrinks to the reported
// length, so one body serves both SHA-256 (32 bytes) and MD5 (16 bytes).
Digest evp_digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  Digest out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (std::uint8_t b : d) {
    // High nibble first, each nibble giving one digit, so 0x0a becomes "0a" and the text is
    // exactly twice the digest's length.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) { return evp_digest(EVP_sha256(), data); }
Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
std::string sha256_hex(std::span<const std::uint8_t> data) { return hex(sha256(data)); }
std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }
Digest md5(std::span<const std::uint8_t> data) { return evp_digest(EVP_md5(), data); }

Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  Digest out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &len);
  out.resize(len);
  return out;
}

std::expected<Digest, std::string> rs256_sign(std::string_view pem_private_key, std::string_view message) {
  // The BIO reads the caller's bytes in place instead of copying them, so the PEM text has to
  // outlive it; here both last for the whole call.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem_private_key.data(), static_cast<int>(pem_private_key.size())),
                                                &BIO_free);
  if (!bio) return std::unexpected("cannot read the private key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  if (!key) return std::unexpected("the private key is not a PEM private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return std::unexpected("the private key cannot sign with RS256");
  }
  std::size_t len = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  // With a null output this call only reports the largest signature size; the second call signs
  // into a buffer of that size and sets the real length.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, msg, message.size()) != 1) return std::unexpected("signing failed");
  Digest sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg, message.size()) != 1) return std::unexpected("signing failed");
  sig.resize(len);
  return sig;
}

std::string base64url(std::span<const std::uint8_t> data) {
  std::string s = base::base64_encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  // Swaps the two base64 characters that have a meaning of their own in URLs. The single byte 0xFB
  // encodes as "+w==", loses its padding above and ends as "-w".
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up shift to a nibble of 0 to 15 rather than a negative
    // index. The bytes C3 A9 come out as "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

}  // namespace korvel::store::cloud
