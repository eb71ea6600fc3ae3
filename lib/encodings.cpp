/*
 * Converts bytes to and from Base64, hexadecimal text and percent-encoded URLs. The functions keep
 * no state and build their result in a new string. The Base64 pair works through a 24-bit group,
 * three bytes against four characters, while the URL functions lean on the digit helpers of Hex.
 * Bytes are cast to unsigned before they are shifted, since a plain char may be negative.
 */
#include "encodings.h"
#include <cstdint>
#include <cstring>

namespace{
  const char b64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const char b64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char hexDigits[] = "0123456789abcdef";

  /// Value of a Base64 character in either alphabet, -1 when it is in neither.
  int b64Value(char c){
    if (c >= 'A' && c <= 'Z'){return c - 'A';}
    if (c >= 'a' && c <= 'z'){return c - 'a' + 26;}
    if (c >= '0' && c <= '9'){return c - '0' + 52;}
    if (c == '+' || c == '-'){return 62;}
    if (c == '/' || c == '_'){return 63;}
    return -1;
  }
}// namespace

namespace Encodings{

  std::string Base64::encode(std::string input, bool urlSafe){
    const char *abc = urlSafe ? b64Url : b64Std;
    std::string out;
    // Rounds up to whole groups: 4 input bytes reserve 6 / 3 * 4 = 8 characters.
    out.reserve((input.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= input.size(); i += 3){
      // Three bytes form one 24-bit value that is read back as four 6-bit indexes. "Man" is
      // 0x4D616E, whose top six bits are 19, a 'T', and the whole becomes "TWFu".
      uint32_t v = ((uint8_t)input[i] << 16) | ((uint8_t)input[i + 1] << 8) | (uint8_t)input[i + 2];
      out += abc[(v >> 18) & 63];
      out += abc[(v >> 12) & 63];
      out += abc[(v >> 6) & 63];
      out += abc[v & 63];
    }
    size_t rest = input.size() - i;
    if (!rest){return out;}
    // One or two bytes are left, placed at the top of the group with zero bits behind them. "M"
    // gives the indexes 19 and 16, so "TQ", and two '=' when padded.
    uint32_t v = (uint8_t)input[i] << 16;
    if (rest == 2){v |= (uint8_t)input[i + 1] << 8;}
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (rest == 2){out += abc[(v >> 6) & 63];}
    if (!urlSafe){out.append(3 - rest, '=');}
    return out;
  }

  std::string Base64::decode(const std::string &input){
    std::string out;
    out.reserve(input.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    size_t n = 0;
    for (char c : input){
      int v = b64Value(c);
      if (v < 0){break;}
      // No mask is needed: acc restarts at 0 after every fourth character, so it holds at most 24
      // bits.
      acc = (acc << 6) | (uint32_t)v;
      if (++n == 4){
        out += (char)(acc >> 16);
        out += (char)(acc >> 8);
        out += (char)acc;
        acc = 0;
        n = 0;
      }
    }
    // Two leftover characters carry one byte, three carry two; one carries none.
    if (n == 2){out += (char)(acc >> 4);}
    if (n == 3){
      out += (char)(acc >> 10);
      out += (char)(acc >> 2);
    }
    return out;
  }

  std::string Hex::chr(char c){
    std::string out(2, '0');
    out[0] = hexDigits[((uint8_t)c) >> 4];
    out[1] = hexDigits[c & 0x0F];
    return out;
  }

  std::string Hex::encode(const std::string &input){
    std::string out;
    out.reserve(input.size() * 2);
    for (char c : input){
      out += hexDigits[((uint8_t)c) >> 4];
      out += hexDigits[c & 0x0F];
    }
    return out;
  }

  std::string Hex::decode(const std::string &input){
    std::string out(input.size() / 2, '\0');
    for (size_t i = 0; i + 1 < input.size(); i += 2){
      // The result is cut to one byte, so characters that are not digits give some byte rather
      // than an error.
      out[i / 2] = (char)((ord(input[i]) << 4) | ord(input[i + 1]));
    }
    return out;
  }

  unsigned int Hex::ord(char c){
    // Letters have bit 0x40 set and count from 1 in the low nibble, so 'b' (0x62) and 'B' (0x42)
    // both give 2 + 9 = 11. '7' (0x37) lacks the bit and gives 7.
    return (c & 0x0F) + ((c & 0x40) ? 9 : 0);
  }

  std::string URL::encode(const std::string &input, const std::string &keep, bool spaceAsPlus){
    static const char safe[] = "$-_.,!~;*()'";
    std::string out;
    out.reserve(input.size());
    for (char c : input){
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      // strchr also finds the terminating zero of its string, so without the test on c a zero byte
      // would pass unescaped.
      if (alnum || (c && strchr(safe, c)) || keep.find(c) != std::string::npos){
        out += c;
      }else if (c == ' ' && spaceAsPlus){
        out += '+';
      }else{
        out += '%';
        // '%' and '+' end up here unless keep lists them, which lets decode tell them from escapes
        // and encoded spaces.
        out += Hex::chr(c);
      }
    }
    return out;
  }

  std::string URL::decode(const std::string &input, bool plusAsSpace){
    std::string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i){
      char c = input[i];
      if (c == '%'){
        unsigned int v = 0;
        if (i + 1 < input.size()){v = Hex::ord(input[i + 1]) * 16;}
        if (i + 2 < input.size()){v += Hex::ord(input[i + 2]);}
        out += (char)v;
        // Skips both digits even when the input ends early, which then ends the loop. "%41" gives
        // 'A', and a final "%4" gives 4 * 16 = 64, an '@'.
        i += 2;
      }else if (c == '+' && plusAsSpace){
        out += ' ';
      }else{
        out += c;
      }
    }
    return out;
  }

}// namespace Encodings
