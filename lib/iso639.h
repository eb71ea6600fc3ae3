/// \file iso639.h
/// ISO 639 language codes and their English names.
#pragma once
#include <string>

namespace ISO639{
  /// The English name of a three-letter ISO 639-2 code (both codes of the
  /// languages that have a bibliographic and a terminologic one), compared
  /// exactly; "Undetermined" when unknown (also for "und" and qaa-qtz).
  std::string decode(const std::string &code);

  /// The three-letter code of a two-letter ISO 639-1 code (the terminologic
  /// one where a language has two; "sh" gives "hbs"); "und" when unknown.
  std::string twoToThree(const std::string &code);

  /// The three-letter code of an English name exactly as decode() gives it;
  /// of two codes the one that sorts first. "und" when unknown.
  std::string encode(const std::string &name);
}// namespace ISO639
