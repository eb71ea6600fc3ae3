#pragma once
#include "lib/json.h"
#include "lib/mp4_generic.h"
#include "test/support/media_fixtures.h"
#include <deque>
#include <string>
#include <vector>

namespace TestSupport{
  /// The folder (ending in "/") holding the media that the fixture script
  /// makes for the given parts ("aac", "h264", "mux"; mux reads the codec
  /// streams in the folder streams), made once per process and removed at
  /// exit. Empty (with a test failure) when the script failed.
  const std::string &mp4FixturesBy(const std::string &script, const std::string &parts, const std::string &streams);
#if defined(VORN_SOURCE_DIR) && defined(VORN_BIN_DIR)
  inline const std::string &mp4Fixtures(const std::string &parts){
    std::string streams = parts.find("mux") == std::string::npos ? "" : mediaFixtureDir();
    return mp4FixturesBy(VORN_SOURCE_DIR "/test/support/mp4_fixtures.sh", parts, streams);
  }
#endif

  /// What a program wrote to standard output; a test failure when it did not
  /// exit with 0. Searched for on /usr/bin and /bin.
  std::string programOutput(const std::string &program, const std::vector<std::string> &args);
  /// What it wrote to standard error (where ffmpeg and ffprobe report faults),
  /// with the same check of the exit status.
  std::string programErrors(const std::string &program, const std::vector<std::string> &args);

  /// ffprobe's view of a fixture's streams (-show_streams -show_data), which
  /// the fixture script stored beside NAME.mp4 as NAME.json.
  JSON::Value probeStreams(const std::string &mp4File);
  /// The bytes of ffprobe's hex dump text of extradata ("00000000: 0164 001f ...").
  std::string probeHexBytes(const std::string &dump);

  /// The moov of a file, read whole (an empty one, with a test failure, when
  /// there is none); offset, when given, receives its file offset.
  MP4::MOOV readMoov(const std::string &file, uint64_t *offset = nullptr);
  /// The first child of each type in turn, from box down (the error box when
  /// one is missing).
  MP4::Box childPath(MP4::Box box, const std::vector<const char *> &types);

  /// A trak of our boxes: tkhd, the edits when not null, and an mdia with
  /// mdhd, the handler and media header of the type ("video", "audio", else
  /// "meta"), a self-reference dref and an stbl of an stsd with entry
  /// followed by tables.
  void buildTrak(MP4::TKHD &tkhd, MP4::EDTS *edts, MP4::MDHD &mdhd, const std::string &type, MP4::Box &entry,
                 std::deque<MP4::Box> &tables, MP4::TRAK &trak);

  /// One box at the top level of a file.
  struct TopBox{
    std::string type;
    uint64_t offset;
    uint64_t size;
    bool operator==(const TopBox &o) const{return type == o.type && offset == o.offset && size == o.size;}
  };
  /// The top-level boxes as `AtomicParsley FILE -T` lists them.
  std::vector<TopBox> atomicParsleyTop(const std::string &file);
  /// `AtomicParsley FILE -T`, every depth, as "depth type offset size" lines.
  std::vector<std::string> atomicParsleyTree(const std::string &file);
  /// walkFile in the same lines, without the insides of the H.265 sample
  /// entries, which AtomicParsley does not open.
  std::vector<std::string> walkTree(const std::string &file);
}// namespace TestSupport
