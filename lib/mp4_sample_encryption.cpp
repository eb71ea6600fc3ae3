// The sample walk of the sample encryption boxes, and senc itself.
#include "defines.h"
#include "encodings.h"
#include "mp4_cenc.h"
#include <algorithm>

namespace MP4{
  namespace{
    const uint64_t IV_SIZE = 8;
    // Two bytes of clear length followed by four of encrypted length.
    const uint64_t SUBSAMPLE_SIZE = 6;
    const size_t MAX_SUBSAMPLES = 0xFFFF;

    /// A growing read at the last byte extends an owned box with zeros up to end.
    void reach(Box &box, uint64_t end){
      // Since end exceeds the extent it is at least 1, so end - 1 cannot wrap. A view may stay
      // short, so code that depends on the growth has to check the extent again.
      if (end > box.payloadExtent()){box.getInt8(end - 1);}
    }

    // Takes the start of the sample, not of the count. The cast keeps the result within 0 to
    // 65535.
    uint16_t subsampleCount(const Box &box, uint64_t pos){return (uint16_t)box.getInt16(pos + IV_SIZE);}

    std::string vectorHex(const std::string &iv){return "0x" + Encodings::Hex::encode(iv);}
  }// namespace

  namespace SampleWalk{
    // Finds the payload offset of sample n by stepping over those before it, since their subsample
    // lists differ in length. With the first sample at 8 and two subsamples in it, sample 1 starts
    // at 8 + 8 + 2 + 12 = 30.
    uint64_t locate(const Box &box, const SampleLayout &at, uint32_t n){
      uint64_t extent = box.payloadExtent(), pos = at.first;
      uint32_t i = 0;
      // Past the end every sample reads as a vector and an empty list.
      for (; i < n && pos < extent; ++i){
        pos += IV_SIZE;
        if (at.subsamples){pos += 2 + SUBSAMPLE_SIZE * (uint16_t)box.getInt16(pos);}
      }
      // Samples beyond the end are multiplied out at 10 bytes each, or 8 without lists, so a large
      // n does not keep the loop running.
      return pos + (uint64_t)(n - i) * (IV_SIZE + (at.subsamples ? 2 : 0));
    }

    // Works on a const box, so reading past the end yields zeros and never grows it.
    UUID_SampleEncryption_SampleRecord read(const Box &box, const SampleLayout &at, uint64_t pos){
      UUID_SampleEncryption_SampleRecord rec;
      for (uint64_t i = 0; i < IV_SIZE; ++i){rec.InitializationVector += (char)box.getInt8(pos + i);}
      if (!at.subsamples){return rec;}
      rec.NumberOfEntries = subsampleCount(box, pos);
      rec.Entries.reserve(rec.NumberOfEntries);
      for (uint64_t j = 0, e = pos + IV_SIZE + 2; j < rec.NumberOfEntries; ++j, e += SUBSAMPLE_SIZE){
        rec.Entries.push_back({(uint16_t)box.getInt16(e), box.getInt32(e + 2)});
      }
      return rec;
    }

    UUID_SampleEncryption_SampleRecord get(Box &box, const SampleLayout &at, uint32_t count, uint32_t n, bool grow){
      if (n >= count){return UUID_SampleEncryption_SampleRecord();}
      uint64_t pos = locate(box, at, n);
      if (grow){
        // One growth to where the reads end, rather than one per field.
        reach(box, pos + IV_SIZE + (at.subsamples ? 2 : 0));
        // Has to be a second step: the count must be inside the box before it can say how far the
        // list goes. If the first step just added it, it is 0 and nothing more is needed.
        if (at.subsamples){reach(box, pos + IV_SIZE + 2 + SUBSAMPLE_SIZE * subsampleCount(box, pos));}
      }
      return read(box, at, pos);
    }

    // Goes by the length of Entries; NumberOfEntries is ignored here and in write. Three entries
    // give 8 + 2 + 18 = 28 bytes.
    uint64_t recordSize(const UUID_SampleEncryption_SampleRecord &rec, bool subsamples){
      if (!subsamples){return IV_SIZE;}
      return IV_SIZE + 2 + SUBSAMPLE_SIZE * std::min(rec.Entries.size(), MAX_SUBSAMPLES);
    }

    uint64_t write(Box &box, const SampleLayout &at, uint64_t pos, const UUID_SampleEncryption_SampleRecord &rec){
      // Growing to the record's end first takes one resize, not one per byte.
      reach(box, pos + recordSize(rec, at.subsamples));
      for (uint64_t i = 0; i < IV_SIZE; ++i){
        // A short vector is filled up with zeros and a longer one is cut to 8 bytes.
        box.setInt8(i < rec.InitializationVector.size() ? rec.InitializationVector[i] : 0, pos + i);
      }
      if (!at.subsamples){return IV_SIZE;}
      // The count field holds 16 bits: entries beyond them are not written.
      size_t k = std::min(rec.Entries.size(), MAX_SUBSAMPLES);
      box.setInt16((short)k, pos + IV_SIZE);
      for (size_t j = 0; j < k; ++j){
        uint64_t e = pos + IV_SIZE + 2 + SUBSAMPLE_SIZE * j;
        box.setInt16((short)rec.Entries[j].BytesOfClearData, e);
        box.setInt32(rec.Entries[j].BytesOfEncryptedData, e + 2);
      }
      return recordSize(rec, true);
    }

    void writeAll(Box &box, const SampleLayout &at, const std::vector<UUID_SampleEncryption_SampleRecord> &recs){
      box.setInt32((uint32_t)recs.size(), at.countAt);
      uint64_t end = at.first;
      for (const UUID_SampleEncryption_SampleRecord &rec : recs){end += recordSize(rec, at.subsamples);}
      // One growth for all of them: a resize per sample copies the box each time.
      reach(box, end);
      // write returns the bytes each record took, which must add up as in the sum above for the
      // samples to lie end to end.
      uint64_t pos = at.first;
      for (const UUID_SampleEncryption_SampleRecord &rec : recs){pos += write(box, at, pos, rec);}
    }

    void set(Box &box, const SampleLayout &at, uint32_t count, const UUID_SampleEncryption_SampleRecord &rec, uint32_t n){
      // n equal to count appends. Anything higher would leave samples without content, so it is
      // refused with the box untouched.
      if (n > count){
        ERROR_MSG("First fill intermediate entries!");
        return;
      }
      uint64_t pos = locate(box, at, n);
      // Only an existing sample with a list can change size; without lists each sample takes 8
      // bytes and is overwritten in place.
      if (n < count && at.subsamples && pos < box.payloadExtent()){
        // Another subsample count: the sample's bytes change size first, so
        // the samples after it are kept.
        uint64_t oldLen = IV_SIZE + 2 + SUBSAMPLE_SIZE * subsampleCount(box, pos), newLen = recordSize(rec, true);
        uint64_t raw = box.payloadStart() - box.rawData() + pos;
        // Going from 1 to 3 subsamples widens the sample from 16 to 28 bytes and moves the later
        // ones by 12. If that fails, the old sample is left as it was.
        if (oldLen != newLen && !box.resizeRegion(raw, oldLen, newLen)){return;}
      }
      uint64_t len = write(box, at, pos, rec);
      // A view that could not take the whole sample keeps its count.
      if (n == count && box.payloadExtent() >= pos + len){box.setInt32(n + 1, at.countAt);}
    }

    // Lists everything in one pass, carrying pos along, because calling locate for each sample
    // would walk from the start each time.
    std::string dump(const Box &box, const SampleLayout &at, uint32_t count, uint32_t indent){
      std::string out;
      uint64_t extent = box.payloadExtent(), pos = at.first;
      uint32_t listed = 0;
      // The vector must lie wholly inside the box, as it is copied below straight from the payload
      // pointer.
      for (; listed < count && pos + IV_SIZE <= extent; ++listed){
        out += dumpLine(indent + 1, "[" + std::to_string(listed) + "]");
        std::string iv(box.payloadStart() + pos, IV_SIZE);
        out += dumpLine(indent + 3, "Initialization Vector: " + vectorHex(iv));
        pos += IV_SIZE;
        if (!at.subsamples){continue;}
        uint16_t k = (uint16_t)box.getInt16(pos);
        out += dumpLine(indent + 3, "Number of entries: " + std::to_string(k));
        pos += 2;
        uint32_t shown = entriesInside(box, pos, SUBSAMPLE_SIZE, k);
        for (uint32_t j = 0; j < shown; ++j, pos += SUBSAMPLE_SIZE){
          out += dumpLine(indent + 3, "[" + std::to_string(j) + "]");
          out += dumpLine(indent + 5, "Bytes clear: " + std::to_string((uint16_t)box.getInt16(pos)));
          out += dumpLine(indent + 5, "Bytes encrypted: " + std::to_string(box.getInt32(pos + 2)));
        }
        out += entriesPastEnd(indent + 3, k, shown);
        // Steps over the subsamples that did not fit. This puts pos past the end, so the outer
        // loop stops instead of reading a cut list as another sample.
        pos += SUBSAMPLE_SIZE * (uint64_t)(k - shown);
      }
      return out + entriesPastEnd(indent + 1, count, listed);
    }

    // Collects samples up to the first one that is cut off. The result can be shorter than count,
    // so callers should go by its size.
    std::vector<UUID_SampleEncryption_SampleRecord> whole(const Box &box, const SampleLayout &at, uint32_t count){
      std::vector<UUID_SampleEncryption_SampleRecord> out;
      uint64_t extent = box.payloadExtent(), pos = at.first;
      while (out.size() < count && pos + IV_SIZE + (at.subsamples ? 2 : 0) <= extent){
        uint64_t len = IV_SIZE + (at.subsamples ? 2 + SUBSAMPLE_SIZE * subsampleCount(box, pos) : 0);
        // The loop condition keeps pos at or below extent, so the subtraction cannot wrap.
        if (len > extent - pos){break;}
        out.push_back(read(box, at, pos));
        pos += len;
      }
      return out;
    }
  }// namespace SampleWalk

  SENC::SENC(){
    setType("senc");
    // Bit 2 says that samples carry subsample lists, so a new box stores a list, possibly empty,
    // with each sample.
    setFlags(2);
  }

  // The count is at 4 and samples start at 8. The flag is looked up on each call, so changing it
  // alters how stored bytes are read without converting them.
  SampleLayout SENC::sampleLayout() const{return {4, 8, (getFlags() & 2) != 0};}

  uint32_t SENC::getSampleCount() const{return Box::getInt32(4);}

  UUID_SampleEncryption_SampleRecord SENC::getSample(uint32_t n){
    // The false keeps lookups from growing the box: bytes missing from a counted sample read as
    // zeros.
    return SampleWalk::get(*this, sampleLayout(), getSampleCount(), n, false);
  }

  void SENC::setSample(const UUID_SampleEncryption_SampleRecord &rec, uint32_t n){
    SampleWalk::set(*this, sampleLayout(), getSampleCount(), rec, n);
  }

  std::string SENC::toPrettyString(uint32_t indent){
    uint32_t count = getSampleCount();
    return dumpHeader(*this, indent, "[senc] Sample Encryption Box (") + fullBox::toPrettyString(indent) +
           dumpLine(indent + 1, "Sample Count: " + std::to_string(count)) +
           SampleWalk::dump(*this, sampleLayout(), count, indent);
  }
}// namespace MP4
