#include "test/support/packet_lists.h"
#include "lib/qvsc.h"
#include <fstream>
#include <sstream>

namespace TestSupport{
  size_t evenTrack(QVSC::Meta &m, const char *type, uint64_t keys, uint64_t perKey, uint64_t start, uint64_t partMs){
    size_t idx = m.addTrack(60, 60, 1800, 10);
    m.setType(idx, type);
    for (uint64_t n = 0; n < keys * perKey; ++n){
      m.update(start + n * partMs, 0, (uint32_t)idx, 10 + n, 0, !(n % perKey));
    }
    return idx;
  }

  std::vector<ListedPacket> readPacketList(const std::string &path){
    std::vector<ListedPacket> list;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)){
      std::istringstream fields(line);
      std::string type;
      ListedPacket p;
      int key = 0;
      if (!(fields >> type >> p.dts >> p.pts >> p.size >> key)){continue;}
      p.video = type == "video";
      p.key = key;
      list.push_back(p);
    }
    return list;
  }

  bool IndexModel::packet(uint64_t t, int64_t offset, uint64_t size, uint64_t bpos, bool keyframe, uint64_t sendSize){
    if (t < lastms){return false;}
    if (!sendSize){sendSize = size + 35 + (offset ? 17 : 0) + (bpos ? 15 : 0) + (keyframe ? 19 : 0);}
    if (bpos){vod = true;}
    uint64_t P = parts.size(), gap = t - lastms;
    parts.push_back({size, P ? gap : 0, offset});
    if (P){
      parts[P - 1].duration = gap;
    }else{
      firstms = t;
    }
    uint64_t K = keys.size();
    bool newKey = keyframe || K == keysDeleted || (!video && t >= 2047 && t - keys[K - 1].time >= 2047);
    if (newKey){
      Key k{P, bpos, 0, K, 0, t, 0};
      if (K > keysDeleted){
        k.firstpart = keys[K - 1].firstpart + keys[K - 1].parts;
        keys[K - 1].duration = t - keys[K - 1].time;
      }
      keys.push_back(k);
      firstms = keys[keysDeleted].time;
      uint64_t F = fragments.size();
      bool newFragment = F == fragmentsDeleted ||
                         (t >= minFragment && t - minFragment >= keys[fragments[F - 1].firstkey].time);
      if (newFragment){
        if (F > fragmentsDeleted){
          Fragment &f = fragments[F - 1];
          f.duration = t - keys[f.firstkey].time;
          uint64_t sizes = 0, durations = 0;
          for (uint64_t i = fragmentsDeleted; i < F; ++i){
            sizes += fragments[i].size;
            durations += fragments[i].duration;
          }
          bps = durations ? sizes * 1000 / durations : 0;
          uint64_t peak = f.duration ? f.size * 1000 / f.duration : 0;
          if (peak > maxbps){maxbps = peak;}
        }
        fragments.push_back({0, 1, K, 0});
      }else{
        ++fragments[F - 1].keys;
      }
    }else{
      keys[K - 1].duration += gap;
    }
    ++keys.back().parts;
    keys.back().size += sendSize;
    fragments.back().size += size;
    if (!live){fragments.back().duration = t - keys[fragments.back().firstkey].time;}
    lastms = t;
    return true;
  }

  bool IndexModel::deleteFirstKey(){
    if (keysDeleted == keys.size()){return false;}
    partsDeleted += keys[keysDeleted].parts;
    ++keysDeleted;
    if (fragmentsDeleted < fragments.size() && fragments[fragmentsDeleted].firstkey < keysDeleted){
      ++fragmentsDeleted;
      ++missedFragments;
    }
    if (keysDeleted < keys.size()){firstms = keys[keysDeleted].time;}
    return true;
  }
}// namespace TestSupport
