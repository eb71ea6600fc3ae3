/*
 * Turns packet arrivals into a jitter estimate and frame times into a frame rate. The jitter side
 * compares wall time passed with media time passed since an older reference packet, raises its
 * estimate at once and lowers it when a slot closes. The frame-rate side keeps recent times in a
 * ring and divides intervals by elapsed time, over a window chosen from its previous estimate.
 * Both keep their state in the object, so one object must follow one track, fed in arrival order.
 */
#include "lib/qvsc_estimators.h"
#include "lib/defines.h"
#include "lib/timing.h"
#include <cinttypes>

namespace QVSC{
  uint64_t jitterOverride = 0;
  uint64_t (*jitterClock)() = Util::monotonicMs;

  uint64_t jitterTimer::notePacket(uint64_t t){
    if (jitterOverride){return jitterOverride;}
    uint64_t now = jitterClock();
    // The first packet fills all 8 references, so delays are measured against it until later slots
    // replace them.
    if (!slotCount){
      for (int i = 0; i < 8; ++i){
        wallAt[i] = now;
        mediaAt[i] = t;
      }
      slotCount = 1;
      slotStart = t;
      slotPeak = 0;
    }
    if (t >= slotStart + 2500){
      ++slotCount;
      uint32_t i = slotCount % 8;
      wallAt[i] = now;
      mediaAt[i] = t;
      peaks[i] = slotPeak;
      slotStart = t;
      slotPeak = 0;
      uint64_t highest = 0, sum = 0;
      for (uint64_t p : peaks){
        if (p > highest){highest = p;}
        sum += p;
      }
      uint64_t average = sum / 8;
      // With a highest peak of 300 and an average of 100 this is 700 / 3 + 1 = 234. A jitter of
      // 1000 then lifts it to 500 and becomes 750, the largest drop one slot allows.
      uint64_t weighted = (2 * highest + average) / 3 + 1;
      if (jitter > weighted + 500){weighted = jitter - 500;}
      jitter = (jitter + weighted) / 2;
      HIGH_MSG("Average peak %" PRIu64 "ms, highest peak %" PRIu64 "ms, weighted %" PRIu64 "ms. New jitter %" PRIu64 "ms",
               average, highest, weighted, jitter);
    }
    // The entry after the current one is the next to be overwritten, so it is the oldest
    // reference.
    uint32_t j = (slotCount + 1) % 8;
    // Unsigned differences read as signed: a clock or media time that went
    // back gives a negative delay, never an overflow.
    int64_t d = (int64_t)((now - wallAt[j]) - (t - mediaAt[j]));
    if (d < 0){return jitter;}
    if ((uint64_t)d > jitter){
      if ((uint64_t)d - jitter <= 420){
        HIGH_MSG("Jitter increased from %" PRIu64 " to %" PRId64 " ms", jitter, d);
      }else{
        INFO_MSG("Jitter increased from %" PRIu64 " to %" PRId64 " ms", jitter, d);
      }
      jitter = (uint64_t)d;
    }
    if ((uint64_t)d > slotPeak){slotPeak = (uint64_t)d;}
    return jitter;
  }

  namespace{
    const uint64_t ringSize = 5000;
  }

  bool frameRateEstimator::addTimestamp(uint64_t t){
    if (times.size() < ringSize * sizeof(uint64_t)){
      if (!times.allocate(ringSize * sizeof(uint64_t))){return false;}
      times.truncate(0);
      times.appendZeros(times.capacity());
    }
    uint64_t *ring = (uint64_t *)(char *)times;
    // Refusing equal or older times keeps every divisor below above zero.
    if (count && ring[(count - 1) % ringSize] >= t){return false;}
    ring[count % ringSize] = t;
    ++count;
    if (count <= 1){return false;}
    if (!fpks){fpks = (count - 1) * 1000000 / (t - ring[0]);}
    uint64_t c = fpks / 1000;
    // Counted in timestamps: 25 fps needs 25 * 25 / 5 = 125, 100 fps needs 10000 / 50 = 200.
    uint64_t w = c < 65 ? c * c / 5 : (c < 500 ? c * c / 50 : c * c / 500);
    if (w < 2){w = 2;}
    uint64_t previous = fpks;
    if (count < w){
      fpks = (count - 1) * 1000000 / (t - ring[0]);
      if (fpks != previous){DONTEVEN_MSG("FPS calculation %" PRIu64 "%%: %" PRIu64 " fpks", count * 100 / w, fpks);}
      return false;
    }
    // The window holds w timestamps, so w - 1 frame intervals.
    uint64_t v = (w - 1) * 1000000 / (t - ring[(count - w) % ringSize]);
    if (c < 65){
      // Rounding hides millisecond noise: 29971 becomes 29970.
      fpks = (v + 5) / 10 * 10;
    }else if (c < 500){
      fpks = (v + 50) / 100 * 100;
    }else{
      fpks = (v + 500) / 1000 * 1000;
    }
    if (!announced){
      announced = true;
      HIGH_MSG("Frame rate calculated: %" PRIu64 " fpks", fpks);
      return true;
    }
    if (fpks == previous){return false;}
    // The unsigned difference wraps and the cast restores its sign: 25000 to 30000 gives -5000.
    int64_t diff = (int64_t)(previous - fpks);
    if (diff >= 3000 || diff <= -3000){
      INFO_MSG("Frame rate change: %" PRIu64 " -> %" PRIu64 " fpks", previous, fpks);
    }else{
      HIGH_MSG("Frame rate change: %" PRIu64 " -> %" PRIu64 " fpks", previous, fpks);
    }
    return true;
  }
}// namespace QVSC
