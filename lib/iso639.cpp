#include "lib/iso639.h"
#include "lib/iso639_tables.h"
#include <algorithm>
#include <cstring>

namespace{
  // Exact byte-wise lookup in a table sorted by the given member; the first
  // entry whose key equals the text, or null.
  template <const char *ISO639::CodeName::*Key>
  const ISO639::CodeName *find(const ISO639::CodeName *table, size_t size, const std::string &text){
    if (text.find('\0') != std::string::npos){return 0;}
    const ISO639::CodeName *end = table + size;
    const ISO639::CodeName *it = std::lower_bound(table, end, text, [](const ISO639::CodeName &e, const std::string &t){
      return strcmp(e.*Key, t.c_str()) < 0;
    });
    if (it == end || text != it->*Key){return 0;}
    return it;
  }
}// namespace

namespace ISO639{
  std::string decode(const std::string &code){
    const CodeName *e = find<&CodeName::code>(codeTable, codeTableSize, code);
    return e ? e->name : "Undetermined";
  }

  std::string twoToThree(const std::string &code){
    const CodeName *e = find<&CodeName::code>(twoLetterTable, twoLetterTableSize, code);
    return e ? e->name : "und";
  }

  std::string encode(const std::string &name){
    const CodeName *e = find<&CodeName::name>(nameTable, nameTableSize, name);
    return e ? e->code : "und";
  }
}// namespace ISO639
