/// \file iso639_tables.h
/// The generated language tables behind lib/iso639.h (internal).
#pragma once
#include <cstddef>

namespace ISO639{
  struct CodeName{
    const char *code;
    const char *name;
  };
  extern const CodeName codeTable[];        ///< three-letter code -> name, by code
  extern const size_t codeTableSize;
  extern const CodeName twoLetterTable[];   ///< two-letter code -> three-letter code, by code
  extern const size_t twoLetterTableSize;
  extern const CodeName nameTable[];        ///< name -> code, by name then code
  extern const size_t nameTableSize;
}// namespace ISO639
