/*
 * Makes MP4 fixtures with a script, reads them through the MP4 library and through outside tools,
 * and brings both views into forms that tests can compare. The tools run with a fixed PATH, and
 * their text is parsed line by line. atomicParsleyTree() and walkTree() write the same "depth type
 * offset size" lines, so a change to the format of one must be made in the other. buildTrak() goes
 * the other way and puts a track together from separate boxes.
 */
#include "mp4_media.h"
#include "mp4_walk.h"
#include "run_capture.h"
#include "util_fixtures.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport{
  const std::string &mp4FixturesBy(const std::string &script, const std::string &parts, const std::string &streams){
    static std::map<std::string, std::pair<std::unique_ptr<VornTest::TempFolder>, std::string>> made;
    // Folders are kept by parts alone, so a later call with the same parts ignores its script and
    // streams. References into a std::map stay valid as it grows, which lets the path be returned
    // by reference.
    auto &slot = made[parts];
    // The folder is set before the script runs, so a failed script is not tried again: later calls
    // return the empty path and add no new failure.
    if (!slot.first){
      slot.first.reset(new VornTest::TempFolder());
      ProgramRun run = runProgram("/bin/sh", {script, slot.first->path(), parts, streams}, {"PATH=/usr/bin:/bin"});
      if (run.status == 0){
        slot.second = slot.first->path() + "/";
      }else{
        ADD_FAILURE() << "mp4_fixtures.sh " << parts << " failed: " << run.err;
      }
    }
    return slot.second;
  }

  static ProgramRun runExpectingSuccess(const std::string &program, const std::vector<std::string> &args){
    std::string path = "/usr/bin/" + program;
    if (access(path.c_str(), X_OK)){path = "/bin/" + program;}
    ProgramRun run = runProgram(path, args, {"PATH=/usr/bin:/bin"});
    // The status is in the form wait() gives, so it is unpacked before the comparison. A failed
    // check does not stop the test, and the output is still returned.
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << program << ": " << run.err;
    return run;
  }

  std::string programOutput(const std::string &program, const std::vector<std::string> &args){
    return runExpectingSuccess(program, args).out;
  }

  std::string programErrors(const std::string &program, const std::vector<std::string> &args){
    return runExpectingSuccess(program, args).err;
  }

  JSON::Value probeStreams(const std::string &mp4File){
    // "dir/a.mp4" becomes "dir/a.json".
    std::string json = mp4File.substr(0, mp4File.rfind('.')) + ".json";
    return JSON::readFile(json)["streams"];
  }

  std::string probeHexBytes(const std::string &dump){
    std::string out;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)){
      size_t colon = line.find(": ");
      if (colon == std::string::npos){continue;}
      // Up to 8 groups of 4 hex digits, then two spaces and the text column.
      std::string hex = line.substr(colon + 2, 40);
      std::string digits;
      for (char c : hex){
        if (isxdigit((unsigned char)c)){digits += c;}
      }
      // Two digits make one byte, so "0164" gives 01 and 64, and an odd digit at the end is
      // dropped.
      for (size_t i = 0; i + 1 < digits.size(); i += 2){out += (char)strtol(digits.substr(i, 2).c_str(), nullptr, 16);}
    }
    return out;
  }

  std::vector<TopBox> atomicParsleyTop(const std::string &file){
    std::vector<TopBox> boxes;
    std::istringstream lines(programOutput("AtomicParsley", {file, "-T"}));
    std::string line;
    while (std::getline(lines, line)){
      // A UTF-8 byte order mark would keep a line from matching at column 0.
      if (line.compare(0, 3, "\xEF\xBB\xBF") == 0){line.erase(0, 3);}
      // Top-level lines start at column 0: "Atom TYPE @ OFFSET of size: SIZE, ends @ END".
      if (line.compare(0, 5, "Atom ") != 0 || line.size() < 10){continue;}
      TopBox b;
      b.type = line.substr(5, 4);
      b.offset = strtoull(line.c_str() + line.find(" @ ") + 3, nullptr, 10);
      b.size = strtoull(line.c_str() + line.find("size: ") + 6, nullptr, 10);
      boxes.push_back(b);
    }
    return boxes;
  }

  /// Box types as AtomicParsley prints them: bytes above 0x7F as UTF-8.
  MP4::MOOV readMoov(const std::string &file, uint64_t *offset){
    MP4::MOOV moov;
    FILE *f = fopen(file.c_str(), "rb");
    if (!f){
      ADD_FAILURE() << "cannot open " << file;
      return moov;
    }
    // Also ends when no further box can be skipped. The read below then reports the missing moov.
    while (MP4::Box::peekTypeInFile(f) != "moov" && MP4::Box::skipInFile(f)){}
    if (offset){*offset = ftello(f);}
    EXPECT_TRUE(moov.readFromFile(f)) << file;
    fclose(f);
    return moov;
  }

  MP4::Box childPath(MP4::Box box, const std::vector<const char *> &types){
    // Each child found becomes the parent for the next type. The cast does not check that the box
    // is a container.
    for (const char *t : types){box = static_cast<MP4::parentBox &>(box).firstChildOfType(t);}
    return box;
  }

  void buildTrak(MP4::TKHD &tkhd, MP4::EDTS *edts, MP4::MDHD &mdhd, const std::string &type, MP4::Box &entry,
                 std::deque<MP4::Box> &tables, MP4::TRAK &trak){
    MP4::HDLR hdlr(type, "");
    MP4::Box header;
    if (type == "video"){
      header.cloneFrom(MP4::VMHD());
    }else if (type == "audio"){
      header.cloneFrom(MP4::SMHD());
    }else{
      header.cloneFrom(MP4::NMHD());
    }
    MP4::DINF dinf;
    MP4::DREF dref;
    dinf.putChild(dref, 0);
    MP4::STSD stsd;
    stsd.setEntry(entry, 0);
    MP4::STBL stbl;
    stbl.putChild(stsd, 0);
    // stsd holds place 0, so table i goes to place i + 1.
    for (uint32_t i = 0; i < tables.size(); ++i){stbl.putChild(tables[i], i + 1);}
    MP4::MINF minf;
    minf.putChild(header, 0);
    minf.putChild(dinf, 1);
    minf.putChild(stbl, 2);
    MP4::MDIA mdia;
    mdia.putChild(mdhd, 0);
    mdia.putChild(hdlr, 1);
    mdia.putChild(minf, 2);
    trak.putChild(tkhd, 0);
    if (edts){trak.putChild(*edts, 1);}
    // mdia follows the edits when there are any, and otherwise takes their place so that no gap is
    // left.
    trak.putChild(mdia, edts ? 2 : 1);
  }

  // Writes each byte from 0x80 up as two bytes, so that walkTree() matches the printed types: A9
  // becomes C2 A9.
  static std::string utf8(const std::string &type){
    std::string out;
    for (unsigned char c : type){
      if (c < 0x80){
        out += (char)c;
      }else{
        out += (char)(0xC0 | (c >> 6));
        out += (char)(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

  std::vector<std::string> atomicParsleyTree(const std::string &file){
    std::vector<std::string> out;
    std::istringstream lines(programOutput("AtomicParsley", {file, "-T"}));
    std::string line;
    while (std::getline(lines, line)){
      if (line.compare(0, 3, "\xEF\xBB\xBF") == 0){line.erase(0, 3);}
      size_t spaces = line.find_first_not_of(' ');
      if (spaces == std::string::npos || line.compare(spaces, 5, "Atom ") != 0){continue;}
      size_t at = line.find(" @ ", spaces);
      // The type is taken up to " @ " and not as four characters, because a high byte is printed
      // as two.
      std::string type = line.substr(spaces + 5, at - spaces - 5);
      uint64_t offset = strtoull(line.c_str() + at + 3, nullptr, 10);
      uint64_t size = strtoull(line.c_str() + line.find("size: ") + 6, nullptr, 10);
      // Depth comes from the indent: 0 spaces give 0, 5 give (5 - 1) / 4 = 1, and 9 give 2.
      out.push_back(std::to_string(spaces ? (spaces - 1) / 4 : 0) + " " + type + " " + std::to_string(offset) + " " +
                    std::to_string(size));
    }
    return out;
  }

  std::vector<std::string> walkTree(const std::string &file){
    std::vector<std::string> out;
    uint32_t closed = UINT32_MAX;
    for (const WalkedBox &b : walkFile(file)){
      // Boxes come parent first, so the insides of an H.265 entry follow it directly. With hvc1 at
      // depth 6, boxes from depth 7 on are passed over until one at depth 6 or less appears.
      // UINT32_MAX means that nothing is being passed over.
      if (b.depth > closed){continue;}
      closed = (b.type == "hvc1" || b.type == "hev1") ? b.depth : UINT32_MAX;
      out.push_back(std::to_string(b.depth) + " " + utf8(b.type) + " " + std::to_string(b.offset) + " " + std::to_string(b.size));
    }
    return out;
  }
}// namespace TestSupport
