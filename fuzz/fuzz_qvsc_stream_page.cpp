// A stream page as any process that can write the temporary folder may
// leave it: arbitrary bytes in the page file, attached by a client, then
// every stream getter and a refresh of the track list.
#include "fuzz/page_input.h"
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <cstdint>

static volatile uint64_t sink;

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  FuzzPage::setUp("stream", "VrnMetafuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size){return 0;}
  FuzzPage::write(data, size);
  QVSC::Meta m("fuzz", false, false);
  sink = sink + (bool)m + m.exists() + m.getVod() + m.getLive() + m.getSource().size() + m.getUUID().size();
  sink = sink + m.getMaxKeepAway() + m.getBufferWindow() + (uint64_t)m.getBootMsOffset() + (uint64_t)m.getUTCOffset();
  sink = sink + m.getUTCSource() + m.getMinimumFragmentDuration();
  for (uint64_t i = 0; i < 40; ++i){sink = sink + m.getLastUpdated(i);}
  m.refresh();
  sink = sink + m.trackList.getPresent() + m.trackList.getInt(m.trackListPidField, 1);
  m.limiterActive = true;
  sink = sink + m.getVod() + m.getLive();
  return 0;
}
