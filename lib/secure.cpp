/*
 * Wraps the mbedtls one-shot digests and builds the keyed and text forms on top of them. Data goes
 * from the public functions through the version-dependent md* shims, whose return code checkDigest
 * logs, and hexDigest turns raw bytes into text. The HMAC functions all end in hmacbin, which
 * takes its hash as a function pointer; those that take a SHA value first get function, digest
 * size and block size from shaSizes. No state is kept between calls, so they can be made in any
 * order. The letter hash fnv1a stands apart and uses no library digest.
 */
#include "secure.h"
#include "defines.h"
#include "encodings.h"
#include "json.h"
#include <cstdint>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <mbedtls/version.h>
#include <string.h>

namespace{
  // The one place where the library's call names differ: 2.28 has the
  // "_ret" one-shot functions, 3.x dropped the suffix.
#if MBEDTLS_VERSION_MAJOR >= 3
  int mdMd5(const unsigned char *in, size_t len, unsigned char *out){return mbedtls_md5(in, len, out);}
  int mdSha1(const unsigned char *in, size_t len, unsigned char *out){return mbedtls_sha1(in, len, out);}
  // The last argument picks the variant: 0 is SHA-256, 1 would be SHA-224.
  int mdSha256(const unsigned char *in, size_t len, unsigned char *out){return mbedtls_sha256(in, len, out, 0);}
  int mdSha512(const unsigned char *in, size_t len, unsigned char *out, bool is384){
    return mbedtls_sha512(in, len, out, is384 ? 1 : 0);
  }
#else
  int mdMd5(const unsigned char *in, size_t len, unsigned char *out){return mbedtls_md5_ret(in, len, out);}
  int mdSha1(const unsigned char *in, size_t len, unsigned char *out){return mbedtls_sha1_ret(in, len, out);}
  int mdSha256(const unsigned char *in, size_t len, unsigned char *out){
    return mbedtls_sha256_ret(in, len, out, 0);
  }
  int mdSha512(const unsigned char *in, size_t len, unsigned char *out, bool is384){
    return mbedtls_sha512_ret(in, len, out, is384 ? 1 : 0);
  }
#endif

  const unsigned char *u8(const char *p){return (const unsigned char *)p;}
  unsigned char *u8(char *p){return (unsigned char *)p;}

  /// The software digests fail only on bad parameters; log rather than hide it.
  void checkDigest(int ret, const char *name){
    // mbedtls error codes are negative, so the sign is flipped to print the usual -0x form.
    if (ret){ERROR_MSG("%s digest failed (mbedtls error -0x%04x)", name, (unsigned)-ret);}
  }

  /// Hex text of a raw digest of len bytes made by fill.
  template <typename F> std::string hexDigest(size_t len, F fill){
    // Sized for the longest digest here, SHA-512 with 64 bytes; fill must write len bytes and len
    // may not exceed 64.
    char out[64];
    fill(out);
    return Encodings::Hex::encode(std::string(out, len));
  }

  void sha384fn(const char *in, size_t len, char *out){Secure::sha384bin(in, len, out);}
  void sha512fn(const char *in, size_t len, char *out){Secure::sha512bin(in, len, out);}

  // The block must hold a whole digest because hmacbin writes the digest of an overlong key into a
  // buffer of blockLen bytes.
  bool hmacUsable(Secure::hashFunc hash, size_t digestLen, size_t blockLen){
    if (hash && digestLen && blockLen >= digestLen){return true;}
    ERROR_MSG("HMAC needs a hash function and a block of at least the digest size");
    return false;
  }

  /// Digest and block size in bytes of a SHA-2 choice; false for other values.
  bool shaSizes(Secure::SHA bits, Secure::hashFunc &fn, size_t &digest, size_t &block){
    // The block is the hash's own input block, which HMAC pads the key to: 64 bytes for SHA-256,
    // 128 for the other two. With any other value the output arguments stay unset, so callers must
    // test the result before using them.
    switch (bits){
    case Secure::SHA256: fn = Secure::sha256bin; digest = 32; block = 64; return true;
    case Secure::SHA384: fn = sha384fn; digest = 48; block = 128; return true;
    case Secure::SHA512: fn = sha512fn; digest = 64; block = 128; return true;
    }
    return false;
  }
}// namespace

namespace Secure{

  std::string md5(const std::string &input){return md5(input.data(), input.size());}
  std::string md5(const char *input, size_t len){
    return hexDigest(16, [&](char *out){md5bin(input, len, out);});
  }
  void md5bin(const char *input, size_t len, char *out){checkDigest(mdMd5(u8(input), len, u8(out)), "MD5");}

  std::string sha1(const std::string &input){
    return hexDigest(20, [&](char *out){sha1bin(input.data(), input.size(), out);});
  }
  void sha1bin(const char *input, size_t len, char *out){checkDigest(mdSha1(u8(input), len, u8(out)), "SHA-1");}

  std::string sha256(const std::string &input){return sha256(input.data(), input.size());}
  std::string sha256(const char *input, size_t len){
    return hexDigest(32, [&](char *out){sha256bin(input, len, out);});
  }
  void sha256bin(const char *input, size_t len, char *out){
    checkDigest(mdSha256(u8(input), len, u8(out)), "SHA-256");
  }
  void sha384bin(const char *input, size_t len, char *out){sha512bin(input, len, out, true);}
  void sha512bin(const char *input, size_t len, char *out){sha512bin(input, len, out, false);}
  void sha512bin(const char *input, size_t len, char *out, bool sha384){
    checkDigest(mdSha512(u8(input), len, u8(out), sha384), sha384 ? "SHA-384" : "SHA-512");
  }

  void shabin(const char *input, size_t len, char *out, SHA bits){
    hashFunc fn;
    // block is filled in only because shaSizes reports it; a plain digest has no use for it.
    size_t digest, block;
    if (shaSizes(bits, fn, digest, block)){fn(input, len, out);}
  }

  std::string hmac(const std::string &msg, const std::string &key, size_t digestLen, hashFunc hash,
                   size_t blockLen){
    return hmac(msg.data(), msg.size(), key.data(), key.size(), digestLen, hash, blockLen);
  }

  std::string hmac(const char *msg, size_t msgLen, const char *key, size_t keyLen, size_t digestLen,
                   hashFunc hash, size_t blockLen){
    if (!hmacUsable(hash, digestLen, blockLen)){return "";}
    // Holds the raw bytes; the hex text returned is twice as long, 64 characters for a 32-byte
    // digest.
    std::string out(digestLen, '\0');
    hmacbin(msg, msgLen, key, keyLen, digestLen, hash, blockLen, &out[0]);
    return Encodings::Hex::encode(out);
  }

  void hmacbin(const char *msg, size_t msgLen, const char *key, size_t keyLen, size_t digestLen, hashFunc hash,
               size_t blockLen, char *out){
    if (!hmacUsable(hash, digestLen, blockLen)){return;}
    // RFC 2104: a key longer than the block is replaced by its digest, then
    // zero-padded to the block size.
    std::string k(blockLen, '\0');
    // A key of exactly blockLen bytes is used as it is. With SHA-256, 64 bytes are copied whole,
    // while 65 bytes become a 32-byte digest followed by 32 zero bytes.
    if (keyLen > blockLen){
      hash(key, keyLen, &k[0]);
    }else if (keyLen){
      memcpy(&k[0], key, keyLen);
    }
    // The hash takes one contiguous input, so the padded key and the message are joined in a copy;
    // memory use grows with the message.
    std::string inner(blockLen + msgLen, '\0');
    for (size_t i = 0; i < blockLen; ++i){inner[i] = (char)(k[i] ^ 0x36);}
    if (msgLen){memcpy(&inner[blockLen], msg, msgLen);}
    std::string outer(blockLen + digestLen, '\0');
    for (size_t i = 0; i < blockLen; ++i){outer[i] = (char)(k[i] ^ 0x5c);}
    // The inner digest lands directly behind the outer key block, in the digestLen bytes reserved
    // there. A hash that writes more than digestLen would run past the string.
    hash(inner.data(), inner.size(), &outer[blockLen]);
    hash(outer.data(), outer.size(), out);
  }

  std::string hmac_sha(const std::string &msg, const std::string &key, SHA bits){
    return hmac_sha(msg.data(), msg.size(), key.data(), key.size(), bits);
  }

  std::string hmac_sha(const char *msg, size_t msgLen, const char *key, size_t keyLen, SHA bits){
    hashFunc fn;
    size_t digest, block;
    if (!shaSizes(bits, fn, digest, block)){return "";}
    return hmac(msg, msgLen, key, keyLen, digest, fn, block);
  }

  void hmac_shabin(const char *msg, size_t msgLen, const char *key, size_t keyLen, char *out, SHA bits){
    hashFunc fn;
    size_t digest, block;
    if (shaSizes(bits, fn, digest, block)){hmacbin(msg, msgLen, key, keyLen, digest, fn, block, out);}
  }

  std::string digest_hmac(const std::string &data, const JSON::Value &key, SHA bits){
    hashFunc fn;
    size_t digest, block;
    if (!shaSizes(bits, fn, digest, block)){
      ERROR_MSG("Keyed digest of %d bits is not supported", (int)bits);
      return "";
    }
    std::string raw;
    // A missing or non-string member leaves raw empty; hmacbin then works from an all-zero key
    // block and a result is still returned.
    if (key.isMember("k") && key["k"].isString()){raw = Encodings::Base64::decode(key["k"].asStringRef());}
    std::string out(digest, '\0');
    hmacbin(data.data(), data.size(), raw.data(), raw.size(), digest, fn, block, &out[0]);
    return Encodings::Base64::encode(out, true);
  }

  std::string fnv1a(const std::string &input){
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : input){
      // Where char is signed, a byte such as 0xE9 would widen with its upper bits set and change
      // the hash, hence the cast to unsigned first.
      h ^= (uint8_t)c;
      h *= 0x100000001b3ULL;
    }
    std::string out;
    // Runs at least once, so out is never empty and back() below is valid. A hash of 28 gives 'c'
    // (28 % 26 = 2), then 'b' (28 / 26 = 1), and is padded to "cbbbb". A full 64-bit value takes
    // at most 14 letters.
    do{
      out += (char)('a' + h % 26);
      h /= 26;
    }while (h);
    while (out.size() < 5){out += out.back();}
    return out;
  }

}// namespace Secure
