// Received bytes cut into parts: whatever the splitter and the chunking,
// the parts hold exactly the bytes appended, in order.
#include "lib/socket.h"
#include <cstdlib>

// Appends the input to one buffer in chunks, then checks that a copy, a head removed and put back,
// and a full removal keep every byte in order.
extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (size < 2){return 0;}
  size_t splitLen = data[0] % 4;
  // Ranges from 1 to 256, never 0, so the append loop advances; 600 bytes at 256 go in as 256, 256
  // and 88.
  size_t chunk = data[1] + 1;
  if (size < 2 + splitLen){return 0;}
  Socket::Buffer b;
  b.splitter.assign((const char *)data + 2, splitLen);
  const char *in = (const char *)data + 2 + splitLen;
  size_t len = size - 2 - splitLen;
  for (size_t p = 0; p < len; p += chunk){b.append(in + p, (uint32_t)std::min(chunk, len - p));}
  if (b.bytes() != len){abort();}
  b.bytesToSplit();
  std::string copy = b.copy(len);
  if (copy != std::string(in, len)){abort();}
  if (len > 3){
    // The head must go back in front, or the full removal below would not match the input.
    std::string head = b.remove(3);
    b.prepend(head);
  }
  b.compact();
  Util::ResizeablePointer rp;
  b.remove(rp, len);
  if (std::string((const char *)rp, rp.size()) != std::string(in, len)){abort();}
  if (b.size() || !b.get().empty()){abort();}
  return 0;
}
