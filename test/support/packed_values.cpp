#include "test/support/packed_values.h"

namespace VornTest{
  JSON::Value randomValue(std::mt19937 &rng, int depth){
    JSON::Value v;
    switch (rng() % (depth > 3 ? 7 : 9)){
    case 0: break;
    case 1: v.makeNull(); break;
    case 2: v = (rng() % 2 == 0); break;
    case 3: v = (long long)(((uint64_t)rng() << 32) | rng()); break;
    case 4: v = (double)(int32_t)rng() / 64.0; break;
    case 5:{
      std::string s;
      for (size_t n = rng() % 300; n; --n){s += (char)rng();}
      v = s;
      if (rng() % 3 == 0){v.markBinaryString();}
      break;
    }
    case 6: v = std::string(rng() % 3, 'z'); break;
    case 7:
      for (int n = rng() % 5; n; --n){v.pushBack(randomValue(rng, depth + 1));}
      break;
    default:
      for (int n = rng() % 5; n; --n){v[std::string(rng() % 4, (char)('a' + rng() % 3))] = randomValue(rng, depth + 1);}
      break;
    }
    return v;
  }

  JSON::Value packedReadBack(const JSON::Value &v){
    JSON::Value out;
    switch (v.kind()){
    case JSON::KIND_BOOL: out = (long long)v.asBool(); break;
    case JSON::KIND_EMPTY: out.makeNull(); break;
    case JSON::KIND_BYTESTRING: out = v.asStringRef(); break;
    case JSON::KIND_ARRAY:
      for (JSON::ConstIter it(v); it; ++it){out.pushBack(packedReadBack(*it));}
      break;
    case JSON::KIND_OBJECT:
      for (JSON::ConstIter it(v); it; ++it){
        if (!it.key().empty()){out[it.key()] = packedReadBack(*it);}
      }
      break;
    default: out = v;
    }
    return out;
  }
}// namespace VornTest
