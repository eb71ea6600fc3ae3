#pragma once
#include "lib/json.h"
#include <random>
#include <string>

namespace VornTest{
  /// A random value of every kind (bools, empty and byte-escaped strings,
  /// empty keys and containers included), at most 4 levels deep.
  JSON::Value randomValue(std::mt19937 &rng, int depth = 0);
  /// What a value reads back as after packing: bools become integers, empty
  /// becomes null, byte-escaped strings plain ones, empty keys go, and a
  /// container without children reads as the empty kind.
  JSON::Value packedReadBack(const JSON::Value &v);
}// namespace VornTest
