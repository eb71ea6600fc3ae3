// The stream record and the track list nested inside it: laying them out,
// binding the field handles and the stream-level accessors.
#include "lib/config.h"
#include "lib/defines.h"
#include "lib/qvsc.h"

namespace QVSC{
  namespace{
    // Both sizes belong to the fields defined for the track list below, and a change there must be
    // matched here because the list gets a fixed area: 4 slots give 148 + 1897 * 4 = 7736 bytes.
    const uint32_t TRACK_LIST_HEAD = 148;
    const uint32_t TRACK_RECORD = 1897;
  }// namespace

  // Either attaches to an existing record or, as master on a stream that is not ready, creates one
  // with room for the given number of track slots. slots is ignored when attaching.
  void Meta::layoutStreamRecord(uint64_t slots){
    if (!isMaster || stream.isReady()){
      // refresh() reads the list through this handle, so it has to be fetched first.
      if (stream.isReady()){streamTracksField = stream.getFieldData("tracks");}
      refresh();
      bindStreamFields();
      return;
    }
    uint32_t listSize = TRACK_LIST_HEAD + TRACK_RECORD * (uint32_t)slots;
    stream.defineFields({{"vod", 0x10, 0},
                         {"live", 0x10, 0},
                         {"tracks", 0x01, listSize},
                         {"source", 0x30, 512},
                         {"uuid", 0x30, 64},
                         {"maxkeepaway", 0x11, 0},
                         {"bufferwindow", 0x17, 0},
                         {"bootmsoffset", 0x27, 0},
                         {"utcoffset", 0x27, 0},
                         {"utcsource", 0x10, 1},
                         {"minfragduration", 0x17, 0}});
    stream.setRCount(1);
    // The record is added before its "tracks" field is asked for a pointer, since the track list
    // is laid out inside that record.
    stream.appendRecords(1);
    streamTracksField = stream.getFieldData("tracks");
    // trackList gets no memory of its own: it works on the bytes of the stream record's field and
    // takes that field's size as its extent.
    trackList = Util::RelAccX(stream.getPointer(streamTracksField), false, streamTracksField.size);
    trackList.defineFields({{"valid", 0x10, 0},
                            {"id", 0x13, 0},
                            {"type", 0x31, 0},
                            {"codec", 0x31, 0},
                            {"page", 0x34, 0},
                            {"lastupdate", 0x17, 0},
                            {"pid", 0x17, 0},
                            {"minkeepaway", 0x17, 0},
                            {"sourcetid", 0x13, 0},
                            {"encryption", 0x34, 0},
                            {"ivec", 0x17, 0},
                            {"widevine", 0x34, 0},
                            {"playready", 0x30, 1024}});
    trackList.setRCount((uint32_t)slots);
    bindTrackListFields();
    bindStreamFields();
  }

  // Looks these fields up once so the accessors can work without the names. The handles must be
  // bound again after a record is laid out or attached; "uuid" has none and is looked up by name
  // on each use.
  void Meta::bindStreamFields(){
    streamVodField = stream.getFieldData("vod");
    streamLiveField = stream.getFieldData("live");
    streamSourceField = stream.getFieldData("source");
    streamMaxKeepAwayField = stream.getFieldData("maxkeepaway");
    streamBufferWindowField = stream.getFieldData("bufferwindow");
    streamBootMsOffsetField = stream.getFieldData("bootmsoffset");
    streamUTCOffsetField = stream.getFieldData("utcoffset");
    streamUTCSourceField = stream.getFieldData("utcsource");
    streamMinFragDurationField = stream.getFieldData("minfragduration");
  }

  // Runs each time trackList is replaced, because handles taken from a previous layout need not
  // fit the new one.
  void Meta::bindTrackListFields(){
    trackListValidField = trackList.getFieldData("valid");
    trackListIdField = trackList.getFieldData("id");
    trackListTypeField = trackList.getFieldData("type");
    trackListCodecField = trackList.getFieldData("codec");
    trackListPageField = trackList.getFieldData("page");
    trackListLastUpdateField = trackList.getFieldData("lastupdate");
    trackListPidField = trackList.getFieldData("pid");
    trackListMinKeepAwayField = trackList.getFieldData("minkeepaway");
    trackListSourceTidField = trackList.getFieldData("sourcetid");
    trackListEncryptionField = trackList.getFieldData("encryption");
    trackListIvecField = trackList.getFieldData("ivec");
    trackListWidevineField = trackList.getFieldData("widevine");
    trackListPlayReadyField = trackList.getFieldData("playready");
  }

  void Meta::refresh(){
    // A stream that is not ready gives no list, and the old trackList and its handles then stay as
    // they are.
    char *list = stream.isReady() ? stream.getPointer(streamTracksField) : 0;
    if (!list){
      HIGH_MSG("No track pointer, not refreshing.");
      return;
    }
    trackList = Util::RelAccX(list, false, streamTracksField.size);
    bindTrackListFields();
    // getUUID() looks its field up by name, so it works here although bindStreamFields() may not
    // have run yet.
    Util::setThreadUuid(getUUID());
    loadListedTracks();
  }

  void Meta::setVod(bool vod){stream.setInt(streamVodField, vod ? 1 : 0);}

  bool Meta::getVod() const{
    // An active limiter makes the stream count as VoD whatever the stored flag says.
    if (limiterActive){return true;}
    return stream.isReady() && stream.getInt(streamVodField);
  }

  void Meta::setLive(bool live){stream.setInt(streamLiveField, live ? 1 : 0);}

  bool Meta::getLive() const{
    // A limiter with a real upper bound rules out live. With the maximum at all ones the stored
    // flag decides, so getVod() and getLive() can both be true.
    if (limiterActive && limiterMax != 0xFFFFFFFFFFFFFFFFull){return false;}
    return stream.isReady() && stream.getInt(streamLiveField);
  }

  void Meta::setSource(const std::string &source){stream.setString(streamSourceField, source);}

  std::string Meta::getSource() const{
    return Util::FieldAccX(const_cast<Util::RelAccX *>(&stream), streamSourceField).string(0);
  }

  void Meta::setUUID(const std::string &uuid){
    stream.setString("uuid", uuid);
    Util::setThreadUuid(uuid);
  }

  std::string Meta::getUUID() const{
    return Util::FieldAccX(const_cast<Util::RelAccX *>(&stream), stream.getFieldData("uuid")).string(0);
  }

  void Meta::setMaxKeepAway(uint64_t ms){stream.setInt(streamMaxKeepAwayField, ms);}
  uint64_t Meta::getMaxKeepAway() const{return stream.getInt(streamMaxKeepAwayField);}
  void Meta::setBufferWindow(uint64_t ms){stream.setInt(streamBufferWindowField, ms);}
  uint64_t Meta::getBufferWindow() const{return stream.getInt(streamBufferWindowField);}
  int64_t Meta::getBootMsOffset() const{return (int64_t)stream.getInt(streamBootMsOffsetField);}
  int64_t Meta::getUTCOffset() const{return (int64_t)stream.getInt(streamUTCOffsetField);}
  uint8_t Meta::getUTCSource() const{return (uint8_t)stream.getInt(streamUTCSourceField);}
  void Meta::setMinimumFragmentDuration(uint64_t ms){stream.setInt(streamMinFragDurationField, ms);}

  uint64_t Meta::getMinimumFragmentDuration() const{
    uint64_t ms = stream.getInt(streamMinFragDurationField);
    // A stored 0 reads as 1900, so setting 0 brings the default back.
    return ms ? ms : 1900;
  }

  // trackIdx is the record's position in the track list, not the number in its "id" field.
  uint64_t Meta::getLastUpdated(uint64_t trackIdx) const{return trackList.getInt(trackListLastUpdateField, trackIdx);}
}// namespace QVSC
