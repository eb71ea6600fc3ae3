#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport{
  /// Runs the fixture script (once per process) so that the tiny media
  /// streams exist in dir, made once and kept in the build tree; returns dir,
  /// or "" when they could not be made.
  std::string mediaFixtures(const std::string &script, const std::string &dir);

#ifdef VORN_BIN_DIR
  /// The media fixture folder of this build tree.
  inline std::string mediaFixtureDir(){
    return mediaFixtures(VORN_SOURCE_DIR "/test/support/media_fixtures.sh", VORN_BIN_DIR "/media-fixtures");
  }
#endif

  /// One NAL unit as ffmpeg's trace_headers bitstream filter shows it: its
  /// title and every syntax element with its value, in order.
  struct TracedUnit{
    std::string title;
    bool keyPacket = false; ///< in a packet that ffmpeg marks as a key frame
    std::vector<std::pair<std::string, int64_t>> fields;
    bool has(const std::string &name) const;
    /// The first value of the element; dflt when it is not there.
    int64_t get(const std::string &name, int64_t dflt = -1) const;
  };

  /// The units trace_headers lists for the packets of a stream (the
  /// extradata section left out), in stream order.
  std::vector<TracedUnit> traceHeaders(const std::string &path);

  /// The units of an Annex B stream, without start codes and the zero bytes
  /// before them.
  std::vector<std::string> annexBUnits(const std::string &stream);

  /// ffmpeg's -f framemd5 lines of a stream's decoded frames (comments left out).
  std::string frameMd5(const std::string &path, const std::string &inputFormat);
}// namespace TestSupport
