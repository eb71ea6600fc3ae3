/// \file secure.h
/// Message digests (MD5, SHA-1, SHA-2), HMAC over any of them, the keyed
/// digest of JSON-held keys and the FNV-1a letter hash. Every function takes
/// its whole message at once.
#pragma once
#include <cstddef>
#include <string>

namespace JSON{
  class Value;
}

namespace Secure{
  /// Digest size in bits of the SHA-2 functions.
  enum SHA{SHA256 = 256, SHA384 = 384, SHA512 = 512};

  /// A hash as HMAC takes it: writes the digest of (data, len) to out.
  typedef void (*hashFunc)(const char *data, size_t len, char *out);

  std::string md5(const std::string &input);
  std::string md5(const char *input, size_t len);
  void md5bin(const char *input, size_t len, char *out); ///< 16 bytes

  std::string sha1(const std::string &input);
  void sha1bin(const char *input, size_t len, char *out); ///< 20 bytes

  std::string sha256(const std::string &input);
  std::string sha256(const char *input, size_t len);
  void sha256bin(const char *input, size_t len, char *out); ///< 32 bytes
  void sha384bin(const char *input, size_t len, char *out); ///< 48 bytes
  void sha512bin(const char *input, size_t len, char *out); ///< 64 bytes
  /// SHA-512, or SHA-384 (48 bytes written) when sha384 is set.
  void sha512bin(const char *input, size_t len, char *out, bool sha384);
  /// Raw digest of the chosen size; any other value writes nothing.
  void shabin(const char *input, size_t len, char *out, SHA bits);

  /// RFC 2104 HMAC in hex over hash, with digest size digestLen and block
  /// size blockLen in bytes.
  std::string hmac(const std::string &msg, const std::string &key, size_t digestLen, hashFunc hash,
                   size_t blockLen);
  std::string hmac(const char *msg, size_t msgLen, const char *key, size_t keyLen, size_t digestLen,
                   hashFunc hash, size_t blockLen);
  /// Raw HMAC (digestLen bytes) to out. Writes nothing for a missing hash,
  /// a zero digest size or a block smaller than the digest.
  void hmacbin(const char *msg, size_t msgLen, const char *key, size_t keyLen, size_t digestLen, hashFunc hash,
               size_t blockLen, char *out);

  /// HMAC-SHA-256/384/512 in hex; empty for any other value.
  std::string hmac_sha(const std::string &msg, const std::string &key, SHA bits);
  std::string hmac_sha(const char *msg, size_t msgLen, const char *key, size_t keyLen, SHA bits);
  /// Raw HMAC-SHA-256/384/512; any other value writes nothing.
  void hmac_shabin(const char *msg, size_t msgLen, const char *key, size_t keyLen, char *out, SHA bits);

  /// HMAC-SHA of data keyed with the Base64-decoded string member "k" of
  /// key (empty when absent), Base64 URL-safe without padding.
  std::string digest_hmac(const std::string &data, const JSON::Value &key, SHA bits);

  /// The letter hash naming cached copies: 64-bit FNV-1a written in base 26
  /// (a..z, least significant first), padded to 5 letters with its last one.
  std::string fnv1a(const std::string &input);
}// namespace Secure
