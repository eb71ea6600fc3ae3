// Track pages as any process that can write the temporary folder may leave
// them, and init data as it comes from the network. A master lays out one
// track page of each mode (input byte 0 picks it); the rest of the input
// patches that page (2-byte offset, 1 byte value: offsets up to 0x7FFF from
// the page start, higher ones from the start of its nested tables), so every
// input is a sound page gone wrong in a few places. A client attaches it and
// reads its init data and every readable frame, finds it by id and resumes
// it. The whole input is also the init data of an "opus" and a "FLAC" track.
#include "fuzz/fuzz_check.h"
#include "fuzz/page_input.h"
#include "lib/bitfields.h"
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <cstdint>
#include <string>
#include <unistd.h>

static std::string stream;
static QVSC::Meta *initTracks;
static volatile uint64_t sink;

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  FuzzPage::setUp("owner", "VrnMetaunused");
  stream = "fo" + std::to_string(getpid());
  initTracks = new QVSC::Meta("", true, true);
  for (const char *codec : {"opus", "FLAC"}){
    size_t idx = initTracks->addTrack();
    initTracks->setType(idx, "audio");
    initTracks->setCodec(idx, codec);
  }
  return 0;
}

static void patchPage(char *page, uint64_t len, uint64_t nestedAt, const uint8_t *data, size_t size){
  for (size_t i = 0; i + 3 <= size; i += 3){
    uint64_t at = Bit::btohs((const char *)data + i);
    at = at < 0x8000 ? at : nestedAt + at - 0x8000;
    if (at < len){page[at] = (char)data[i + 2];}
  }
  // Ready flags on, wherever the patched field table puts the tables: one
  // that is not ready only makes the client wait for it.
  page[0] |= 1;
  Util::RelAccX record(page, false, len);
  for (const char *name : {"parts", "keys", "fragments", "pages", "frames"}){
    char *nested = record.getPointer(name);
    if (nested && record.getFieldData(name).size){*nested |= 1;}
  }
}

static void readFrames(QVSC::Meta &c, size_t idx){
  const QVSC::Track &t = c.trackOrDetached(idx);
  const IPC::sharedPage &page = c.trackPages[idx];
  uint64_t end = t.frames.getEndPos();
  for (uint64_t n = end > 100 ? end - 100 : 0; n < end + 2; ++n){
    char *data = 0;
    size_t len = 0;
    if (c.getEmbeddedData(idx, n, data, len)){
      check(n < end && end - n <= 67, "frame outside the window read");
      check(data >= page.mapped && data + len <= page.mapped + page.len, "frame outside the page");
      sink = sink + (uint8_t)data[0] + (uint8_t)data[len ? len - 1 : 0];
    }
    uint64_t time = 0;
    if (c.getEmbeddedTime(idx, n, time)){sink = sink + time;}
  }
  char *data = 0;
  size_t len = 0;
  sink = sink + c.getEmbeddedData(idx, (size_t)-1, data, len) + c.hasEmbeddedFrames(idx);
}

// The client's view of the track, resumed with its own properties.
static void resumeOwn(QVSC::Meta &c){
  QVSC::TrackSpec spec;
  spec.type = c.getType(0);
  spec.codec = c.getCodec(0);
  spec.init = c.getInit(0);
  spec.rate = c.getRate(0);
  spec.size = c.getSize(0);
  spec.channels = c.getChannels(0);
  spec.width = c.getWidth(0);
  spec.height = c.getHeight(0);
  bool candidate = c.getValidTracks().count(0);
  c.unclaimTrack(0);
  size_t idx = c.resumeOrCreateDelayedTrack(spec);
  check(idx != QVSC::INVALID_TRACK_ID, "no track resumed or created");
  check(!candidate || idx == 0, "a valid track does not match its own properties");
  if (idx != 0){
    c.setValid(idx, 0xFF);
    c.dropTrack(idx);
  }
}

static void fuzzPage(const uint8_t *data, size_t size){
  bool frames = data[0] & 1;
  QVSC::Meta master(stream, true, true);
  size_t idx = frames ? master.addTrack(0, 0, 0, 0, true, 8 + (data[0] >> 1) % 8) : master.addTrack(4, 4, 8, 2, true, 0);
  check(idx == 0, "no track page to fuzz");
  master.setID(idx, 77);
  master.setType(idx, frames ? "video" : "audio");
  master.setCodec(idx, frames ? "UYVY" : "opus");
  master.setInit(idx, std::string("OpusHead\x01\x06", 10));
  IPC::sharedPage &page = master.trackPages[idx];
  const QVSC::Track &t = master.trackOrDetached(idx);
  char *nested = t.track.getPointer(frames ? "frames" : "parts");
  uint64_t nestedAt = nested ? nested - page.mapped : 0;
  // From here on the page is the input's: the master forgets its view.
  master.loadedTracks.erase(idx);
  patchPage(page.mapped, page.len, nestedAt, data + 1, size - 1);
  {
    QVSC::Meta c(stream, false, false);
    if (c.loadedTracks.count(0)){
      std::string init = c.getInit(0);
      check(init.size() <= 65535, "init longer than its length field");
      readFrames(c, 0);
      resumeOwn(c);
    }
    check(c.trackIDToIndex(77, 0) == 0, "track not found by id");
    sink = sink + c.trackIDToIndex(77, getpid()) + c.trackIDToIndex(78, 0);
  }
  page.master = true;
  master.trackPages.erase(idx);
}

static void fuzzInit(const uint8_t *data, size_t size){
  QVSC::Meta &m = *initTracks;
  m.setInit(0, (const char *)data, size);
  std::string stored((const char *)data, size < 65535 ? size : 65535);
  check(m.getInit(0) == stored, "opus init not stored");
  check(m.getRate(0) == 48000 && m.getSize(0) == 16, "opus rate or size");
  check(m.getChannels(0) == (size >= 10 ? data[9] : 2), "opus channels");
  m.setRate(1, 0);
  m.setChannels(1, 0);
  m.setSize(1, 0);
  m.setInit(1, (const char *)data, size);
  check(m.getInit(1) == stored, "FLAC init not stored");
  if (size < 14){
    check(!m.getRate(1) && !m.getChannels(1) && !m.getSize(1), "FLAC derived from too few bytes");
    return;
  }
  uint64_t rate = Bit::getMSB((const char *)data, 80, 20);
  check(m.getRate(1) == (rate < 65535 ? rate : 65535), "FLAC rate");
  check(m.getChannels(1) >= 1 && m.getChannels(1) <= 8 && m.getSize(1) >= 1 && m.getSize(1) <= 32, "FLAC shape");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  fuzzInit(data, size);
  fuzzPage(data, size);
  return 0;
}
