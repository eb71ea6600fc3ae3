/*
 * Reads short-term reference picture sets and keeps their picture distances, because a later set
 * may be coded as a change to an earlier one. Skipping and dumping both go through
 * stRefPicSets::read and so consume the same bits; a dump only adds an output stream. The sets of
 * one SPS must go to the same object in rising order, where index 0 clears what an earlier SPS
 * left. A count above its maximum sets hitCap and stores nothing for that set.
 */
#include "h265.h"
#include "defines.h"
#include <algorithm>
#include <cinttypes>
#include <sstream>

namespace{
  const size_t maxSets = 64;    // num_short_term_ref_pic_sets
  const size_t maxPictures = 16; // num_negative_pics, num_positive_pics

  // Delta POC terms are at most 2^15 in a valid stream; the clamp keeps sums
  // of damaged ones far from overflow.
  int64_t term(uint64_t codeNum){return (int64_t)std::min<uint64_t>(codeNum, 1ull << 32) + 1;}

  // Without a stream, line does nothing, so read can call it unconditionally. An idx of 0 or more
  // adds "[idx]: " to the label; labels printed without one must bring their own colon.
  struct Printer{
    std::ostream *out;
    std::string in0, in1;
    void line(bool nested, const char *label, uint64_t value, int64_t idx = -1){
      if (!out){return;}
      *out << (nested ? in1 : in0) << label;
      if (idx >= 0){*out << "[" << idx << "]: ";}
      *out << value << "\n";
    }
  };
}// namespace

namespace h265{
  bool overCap(uint64_t value, uint64_t cap, const char *what){
    if (value <= cap){return false;}
    WARN_MSG("%s of %" PRIu64 " exceeds the maximum of %" PRIu64 "; the rest of the unit is not read", what, value, cap);
    return true;
  }

  size_t stRefPicSets::numNegative(size_t index) const{return index < sets.size() ? sets[index].negative : 0;}
  size_t stRefPicSets::numPositive(size_t index) const{return index < sets.size() ? sets[index].positive : 0;}

  bool stRefPicSets::read(Utils::bitstream &bs, size_t index, size_t count, std::ostream *dump, size_t indent){
    if (!index){
      sets.clear();
      hitCap = false;
    }
    // Index 64 still passes: with 64 sets in the SPS it is the additional set whose index equals
    // count.
    if (overCap(index, maxSets, "short-term reference picture set index")){
      hitCap = true;
      return false;
    }
    Printer p{dump, std::string(indent, ' '), std::string(indent + 1, ' ')};
    Set cur;
    // Set 0 has no earlier set to be predicted from, so the stream carries no flag for it.
    bool predicted = index ? bs.get(1) : false;
    if (index){p.line(false, "inter_ref_pic_set_prediction_flag: ", predicted);}
    if (predicted){
      // Stays 0 for the sets inside the SPS, which makes the set just before the reference: index
      // 3 uses sets[2]. Only a set with index equal to count codes its own distance.
      uint64_t deltaIdxMinus1 = 0;
      if (index == count){
        deltaIdxMinus1 = bs.getUnsignedGolomb();
        p.line(false, "delta_idx_minus_1: ", deltaIdxMinus1);
      }
      bool sign = bs.get(1);
      uint64_t absMinus1 = bs.getUnsignedGolomb();
      p.line(false, "delta_rps_sign: ", sign);
      p.line(false, "abs_delta_rps_minus1: ", absMinus1);
      // Serves as an empty reference when the distance points before set 0 or to a set not stored.
      // The distance is compared with index first, so the unsigned subtraction cannot wrap.
      static const Set none;
      // RefRpsIdx = index - (delta_idx_minus1 + 1), only when it names an earlier set.
      const Set &ref = deltaIdxMinus1 < index && index - 1 - deltaIdxMinus1 < sets.size()
                         ? sets[index - 1 - deltaIdxMinus1]
                         : none;
      size_t deltaPocs = ref.negative + ref.positive;
      bool used[2 * maxPictures + 1] = {false}, useDelta[2 * maxPictures + 1] = {false};
      // There is one flag more than the reference has pictures, at most 33. Flags run over its
      // negative pictures, then its positive ones, and the last stands for the reference's own
      // picture.
      for (size_t j = 0; j <= deltaPocs && bs.size(); ++j){
        used[j] = bs.get(1);
        p.line(true, "used_by_curr_pic_flag", used[j], j);
        // The second flag is coded only when the first is 0, and otherwise counts as 1. Entries
        // not reached when the data ends stay false and are dropped.
        useDelta[j] = used[j];
        if (!used[j]){
          useDelta[j] = bs.get(1);
          p.line(true, "used_delta_flag", useDelta[j], j);
        }
      }
      // Every distance moves by deltaRps and is sorted anew by its sign. From s0 = {-1, -2}, s1 =
      // {1, 2} and deltaRps = -1, with all flags set, come s0 = {-1, -2, -3} and s1 = {1}; a
      // result of 0 goes into neither list.
      int64_t deltaRps = sign ? -term(absMinus1) : term(absMinus1);
      // ISO/IEC 23008-2 (7-61): the negative pictures, nearest first.
      auto addS0 = [&cur](int64_t v){
        if (cur.negative < maxPictures){cur.s0[cur.negative++] = v;}
      };
      auto addS1 = [&cur](int64_t v){
        if (cur.positive < maxPictures){cur.s1[cur.positive++] = v;}
      };
      // Walks the positive pictures from the farthest inwards, since after the shift the farthest
      // one that turns negative lies nearest to 0.
      for (size_t j = ref.positive; j-- > 0;){
        int64_t d = ref.s1[j] + deltaRps;
        if (d < 0 && useDelta[ref.negative + j]){addS0(d);}
      }
      if (deltaRps < 0 && useDelta[deltaPocs]){addS0(deltaRps);}
      for (size_t j = 0; j < ref.negative; ++j){
        int64_t d = ref.s0[j] + deltaRps;
        if (d < 0 && useDelta[j]){addS0(d);}
      }
      // (7-62): the positive pictures.
      for (size_t j = ref.negative; j-- > 0;){
        int64_t d = ref.s0[j] + deltaRps;
        if (d > 0 && useDelta[j]){addS1(d);}
      }
      // Mirrors the negative case: shifted negative pictures first, then deltaRps itself, then the
      // positive ones, which keeps s1 rising.
      if (deltaRps > 0 && useDelta[deltaPocs]){addS1(deltaRps);}
      for (size_t j = 0; j < ref.positive; ++j){
        int64_t d = ref.s1[j] + deltaRps;
        if (d > 0 && useDelta[ref.negative + j]){addS1(d);}
      }
    }else{
      uint64_t negative = bs.getUnsignedGolomb();
      uint64_t positive = bs.getUnsignedGolomb();
      p.line(false, "num_negative_pics: ", negative);
      p.line(false, "num_positive_pics: ", positive);
      // Must come before the loops, which write to arrays of 16 entries.
      if (overCap(negative, maxPictures, "num_negative_pics") || overCap(positive, maxPictures, "num_positive_pics")){
        hitCap = true;
        return false;
      }
      // Each code gives the step from the previous picture, less one: codes 0 and 1 give -1 and
      // -3. The used flag is only printed, as deriving later sets does not need it.
      int64_t poc = 0;
      for (size_t j = 0; j < negative && bs.size(); ++j){
        uint64_t d = bs.getUnsignedGolomb();
        bool u = bs.get(1);
        p.line(true, "delta_poc_s0_minus1", d, j);
        p.line(true, "used_by_curr_pic_s0_flag", u, j);
        poc -= term(d);
        cur.s0[cur.negative++] = poc;
      }
      // The positive pictures are again counted from the current picture, not from the last
      // negative one.
      poc = 0;
      for (size_t j = 0; j < positive && bs.size(); ++j){
        uint64_t d = bs.getUnsignedGolomb();
        bool u = bs.get(1);
        p.line(true, "delta_poc_s1_minus1", d, j);
        p.line(true, "used_by_curr_pic_s1_flag", u, j);
        poc += term(d);
        cur.s1[cur.positive++] = poc;
      }
    }
    // Stored only now, because resizing could move the set that ref points to. Indexes skipped so
    // far become empty sets.
    if (sets.size() <= index){sets.resize(index + 1);}
    sets[index] = cur;
    return true;
  }

  bool skipShortTermRefPicSet(Utils::bitstream &bs, size_t index, size_t count, stRefPicSets &tables){
    return tables.read(bs, index, count);
  }

  // The result of read is dropped, so the text may end early; callers ask tables.capped() about
  // it.
  std::string printShortTermRefPicSet(Utils::bitstream &bs, size_t index, size_t count, size_t indent,
                                      stRefPicSets &tables){
    std::stringstream out;
    tables.read(bs, index, count, &out, indent);
    return out.str();
  }
}// namespace h265
