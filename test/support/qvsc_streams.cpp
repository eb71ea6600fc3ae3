#include "test/support/qvsc_streams.h"
#include "lib/socket.h"
#include "test/support/util_fixtures.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace TestSupport{
  namespace{
    void appendRecord(Util::RelAccX &t, std::initializer_list<std::pair<const char *, uint64_t>> fields){
      uint64_t n = t.getEndPos();
      for (const auto &f : fields){t.setInt(f.first, f.second, n);}
      t.appendRecords(1);
    }
  }// namespace

  size_t addTrackOf(QVSC::Meta &m, const std::string &type, const std::string &codec){
    size_t idx = m.addTrack(60, 60, 1800, 10, true, 0);
    m.setType(idx, type);
    m.setCodec(idx, codec);
    m.setID(idx, idx + 1);
    return idx;
  }

  void appendFragments(QVSC::Meta &m, size_t idx, const std::vector<FragmentRec> &recs){
    Util::RelAccX &t = m.loadedTracks.at(idx).fragments;
    for (const FragmentRec &r : recs){
      appendRecord(t, {{"duration", r.duration}, {"keys", r.keys}, {"firstkey", r.firstkey}, {"size", r.size}});
    }
  }

  void appendKeys(QVSC::Meta &m, size_t idx, const std::vector<KeyRec> &recs){
    Util::RelAccX &t = m.loadedTracks.at(idx).keys;
    for (const KeyRec &r : recs){
      uint64_t n = t.getEndPos();
      uint64_t firstPart = n ? t.getInt("firstpart", n - 1) + t.getInt("parts", n - 1) : 0;
      appendRecord(t, {{"firstpart", firstPart}, {"bpos", r.bpos}, {"duration", r.duration}, {"number", r.number},
                       {"parts", r.parts}, {"time", r.time}, {"size", r.size}});
    }
  }

  void appendParts(QVSC::Meta &m, size_t idx, const std::vector<PartRec> &recs){
    Util::RelAccX &t = m.loadedTracks.at(idx).parts;
    for (const PartRec &r : recs){
      appendRecord(t, {{"size", r.size}, {"duration", r.duration}, {"offset", (uint64_t)r.offset}});
    }
  }

  void giveParts(QVSC::Meta &m, size_t idx, uint64_t n){
    appendFragments(m, idx, {{40 * n, 1, 0, 100 * n}});
    appendKeys(m, idx, {{0, 40 * n, 0, n, 0, 135 * n}});
    appendParts(m, idx, std::vector<PartRec>(n, PartRec{100, 40, 0}));
  }

  std::string packedHeader(const JSON::Value &object){
    std::string packed = "QVSC" + std::string(4, '\0') + object.toPacked();
    Bit::htobl(&packed[4], (uint32_t)(packed.size() - 8));
    return packed;
  }

  std::string sentHeader(QVSC::Meta &m, bool skipDynamic, const std::set<size_t> &tracks, bool renumber){
    int fd = memfd_create("header", 0);
    if (fd < 0){
      ADD_FAILURE() << "memfd_create failed";
      return "";
    }
    {
      Socket::Connection out(dup(fd));
      m.send(out, skipDynamic, tracks, renumber);
      out.close();
    }
    std::string bytes;
    char buf[65536];
    ssize_t r;
    for (off_t at = 0; (r = pread(fd, buf, sizeof buf, at)) > 0; at += r){bytes.append(buf, (size_t)r);}
    close(fd);
    return bytes;
  }

  std::string scriptHeaderBy(const std::string &script, const JSON::Value &description){
    VornTest::TempFolder dir;
    std::string in = dir.at("in.json");
    FILE *f = fopen(in.c_str(), "w");
    if (!f){
      ADD_FAILURE() << "cannot write " << in;
      return "";
    }
    std::string text = description.toString();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    std::string cmd = "/usr/bin/python3 '" + script + "' < '" + in + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p){
      ADD_FAILURE() << "cannot run " << cmd;
      return "";
    }
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0){bytes.append(buf, n);}
    EXPECT_EQ(pclose(p), 0) << cmd;
    return bytes;
  }
}// namespace TestSupport
