/// \file encodings.h
/// Base64 (standard and URL-safe), hexadecimal and URL percent-encoding.
/// Every decoder is lenient: none reports an error.
#pragma once
#include <string>

namespace Encodings{

  namespace Base64{
    /// RFC 4648 Base64 of the input. With urlSafe the alphabet ends in "-_"
    /// and the trailing '=' padding is left off.
    std::string encode(std::string input, bool urlSafe = false);
    /// Accepts both alphabets at once; stops at the end, at the first '=' or
    /// at the first character of neither alphabet. Missing padding is fine.
    std::string decode(const std::string &input);
  }// namespace Base64

  namespace Hex{
    /// Two lower-case hexadecimal digits, high nibble first.
    std::string chr(char c);
    /// Lower-case hexadecimal text, two digits per byte.
    std::string encode(const std::string &input);
    /// Half as many bytes as characters; an odd last character is ignored.
    std::string decode(const std::string &input);
    /// Digit value: right for 0-9, a-f and A-F, some value for anything else.
    unsigned int ord(char c);
  }// namespace Hex

  namespace URL{
    /// Percent-encodes every byte except letters, digits, the characters
    /// $-_.,!~;*()' and those in keep. A space becomes '+' with spaceAsPlus.
    std::string encode(const std::string &input, const std::string &keep = "", bool spaceAsPlus = false);
    /// Undoes "%XY" escapes (digits not validated; missing digits count 0).
    /// A '+' becomes a space with plusAsSpace.
    std::string decode(const std::string &input, bool plusAsSpace = false);
  }// namespace URL

}// namespace Encodings
