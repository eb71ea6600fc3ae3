// The plain per-track fields: track list fields by index, track record
// fields through the handles of the loaded track.
#include "lib/defines.h"
#include "lib/qvsc.h"
#include <cstring>

namespace QVSC{
  namespace{
    // One bit per clamped field, combined in Track::clampWarned: 5 means rate and efpks have both
    // been warned about. A new entry needs an unused power of two.
    enum ClampBit{CLAMP_RATE = 1, CLAMP_FPKS = 2, CLAMP_EFPKS = 4};

    // The length is bounded by the field size, so text that fills its field without a NUL does not
    // run into the next one. A field without a pointer reads as empty.
    std::string fieldText(const Util::RelAccX &table, const Util::RelAccXFieldData &f, uint64_t n){
      const char *p = table.getPointer(f, n);
      return p ? std::string(p, strnlen(p, f.size)) : std::string();
    }

    // A loaded track whose page could not be re-created has detached tables:
    // writing to it is said out loud, not silently dropped.
    Track *writable(Meta &m, size_t idx){
      Track *t = m.loadedTrack(idx);
      // A null track passes through without this warning, so callers get null in both cases and
      // need one test.
      if (t && !t->track.isReady()){
        WARN_MSG("Track %zu has no usable page; not writing to it", idx);
        return 0;
      }
      return t;
    }

    // Guards the list accessors below. It asks for a list record only, so list fields work for
    // tracks whose page is not loaded.
    bool listed(const Meta &m, size_t idx){
      if (m.inTrackList(idx)){return true;}
      ERROR_MSG("Track %zu is not in the track list", idx);
      return false;
    }
  }// namespace

  // Returns 0 for an unlisted track as well as for a stored 0; a caller for whom 0 has a meaning
  // must check the index itself, as getSourceTrack() does.
  uint64_t Meta::listInt(size_t idx, const Util::RelAccXFieldData &field) const{
    return listed(*this, idx) ? trackList.getInt(field, idx) : 0;
  }

  std::string Meta::listString(size_t idx, const Util::RelAccXFieldData &field) const{
    return listed(*this, idx) ? fieldText(trackList, field, idx) : std::string();
  }

  // For an unlisted index the value is dropped after the error message, and the caller is not
  // told.
  void Meta::setListInt(size_t idx, const Util::RelAccXFieldData &field, uint64_t value){
    if (listed(*this, idx)){trackList.setInt(field, value, idx);}
  }

  void Meta::setListString(size_t idx, const Util::RelAccXFieldData &field, const std::string &value){
    if (listed(*this, idx)){trackList.setString(field, value, idx);}
  }

  // Each Track keeps its own field descriptors, looked up in its own page. The caller therefore
  // names a member of Track, and the descriptor is taken from the track found here. An unloaded
  // track reads as 0.
  uint64_t Meta::recordInt(size_t idx, Util::RelAccXFieldData Track::*field) const{
    const Track *t = loadedTrack(idx);
    return t ? t->track.getInt(t->*field) : 0;
  }

  void Meta::setRecordInt(size_t idx, Util::RelAccXFieldData Track::*field, uint64_t value){
    Track *t = writable(*this, idx);
    if (t){t->track.setInt(t->*field, value);}
  }

  void Meta::setRecordString(size_t idx, Util::RelAccXFieldData Track::*field, const std::string &value){
    Track *t = writable(*this, idx);
    if (t){t->track.setString(t->*field, value);}
  }

  // Peers map these pages, so the fields stay 16 bits wide; a clamped value
  // beats a wrapped one that looks plausible (96 kHz would read 30,464).
  void Meta::setRecordInt16(size_t idx, Util::RelAccXFieldData Track::*field, uint64_t value, unsigned bit,
                            const char *what){
    Track *t = writable(*this, idx);
    if (!t){return;}
    if (value > 0xFFFF){
      // The warning comes once per track and field: a first rate of 96000 logs and sets the bit,
      // later ones are clamped quietly. The bit sits in Track and detachTables() does not carry it
      // over, so it does not outlast a resize.
      if (!(t->clampWarned & bit)){
        WARN_MSG("Track %zu: %s %llu does not fit 16 bits; storing 65535", idx, what, (unsigned long long)value);
        t->clampWarned |= bit;
      }
      value = 0xFFFF;
    }
    t->track.setInt(t->*field, value);
  }

  // ---- Track list fields ----

  uint32_t Meta::getID(size_t idx) const{return (uint32_t)listInt(idx, trackListIdField);}
  std::string Meta::getType(size_t idx) const{return listString(idx, trackListTypeField);}
  std::string Meta::getCodec(size_t idx) const{return listString(idx, trackListCodecField);}

  // Cannot lean on listInt() for a miss, because its 0 is also the index of a real track. Asking
  // inTrackList() directly also avoids the error message.
  size_t Meta::getSourceTrack(size_t idx) const{
    return inTrackList(idx) ? listInt(idx, trackListSourceTidField) : INVALID_TRACK_ID;
  }

  // Passing INVALID_TRACK_ID marks the track as having no source, the value addTrack() stores.
  void Meta::setSourceTrack(size_t idx, size_t source){setListInt(idx, trackListSourceTidField, source);}
  uint64_t Meta::getMinKeepAway(size_t idx) const{return listInt(idx, trackListMinKeepAwayField);}
  void Meta::setMinKeepAway(size_t idx, uint64_t ms){setListInt(idx, trackListMinKeepAwayField, ms);}
  std::string Meta::getEncryption(size_t idx) const{return listString(idx, trackListEncryptionField);}
  // Has an effect beyond this track: with a non-empty text and a source set, getValidTracks()
  // takes the source out of its result.
  void Meta::setEncryption(size_t idx, const std::string &text){setListString(idx, trackListEncryptionField, text);}
  std::string Meta::getWidevine(size_t idx) const{return listString(idx, trackListWidevineField);}
  void Meta::setWidevine(size_t idx, const std::string &text){setListString(idx, trackListWidevineField, text);}
  std::string Meta::getPlayReady(size_t idx) const{return listString(idx, trackListPlayReadyField);}
  void Meta::setPlayReady(size_t idx, const std::string &text){setListString(idx, trackListPlayReadyField, text);}
  uint64_t Meta::getIvec(size_t idx) const{return listInt(idx, trackListIvecField);}
  void Meta::setIvec(size_t idx, uint64_t ivec){setListInt(idx, trackListIvecField, ivec);}

  // ---- List and record: the loaded track decides, so a miss writes nothing ----

  void Meta::setType(size_t idx, const std::string &type){
    // Tested before the list is touched, so the copies in the list and the record cannot part ways
    // over an unusable page.
    if (!writable(*this, idx)){return;}
    setListString(idx, trackListTypeField, type);
    setRecordString(idx, &Track::trackTypeField, type);
  }

  void Meta::setCodec(size_t idx, const std::string &codec){
    if (!writable(*this, idx)){return;}
    setListString(idx, trackListCodecField, codec);
    setRecordString(idx, &Track::trackCodecField, codec);
  }

  // trackIDToIndex() searches the list's copy, so an id stored only in the record would not be
  // found.
  void Meta::setID(size_t idx, uint64_t id){
    if (!writable(*this, idx)){return;}
    setListInt(idx, trackListIdField, id);
    setRecordInt(idx, &Track::trackIdField, id);
  }

  // ---- Track record fields ----

  std::string Meta::getLang(size_t idx) const{
    const Track *t = loadedTrack(idx);
    // The text is read through a raw pointer, so the page must be ready first; otherwise the
    // language reads as empty.
    return t && t->track.isReady() ? fieldText(t->track, t->trackLangField, 0) : std::string();
  }

  void Meta::setLang(size_t idx, const std::string &lang){setRecordString(idx, &Track::trackLangField, lang);}
  void Meta::setFirstms(size_t idx, uint64_t ms){setRecordInt(idx, &Track::trackFirstmsField, ms);}

  // Keeps nowms from falling behind lastms: with nowms at 4000, setting 5000 raises both, while a
  // nowms of 7000 stays.
  void Meta::setLastms(size_t idx, uint64_t ms){
    Track *t = writable(*this, idx);
    if (!t){return;}
    t->track.setInt(t->trackLastmsField, ms);
    // The field is tested first because a page may lack nowms; copyTrackRecord() allows for the
    // same case.
    if (t->trackNowmsField && t->track.getInt(t->trackNowmsField) < ms){t->track.setInt(t->trackNowmsField, ms);}
  }

  // Stores the value as given, so unlike setLastms() it can also move nowms back.
  void Meta::storeNowms(size_t idx, uint64_t ms){setRecordInt(idx, &Track::trackNowmsField, ms);}
  uint32_t Meta::getBps(size_t idx) const{return (uint32_t)recordInt(idx, &Track::trackBpsField);}
  void Meta::setBps(size_t idx, uint64_t bps){setRecordInt(idx, &Track::trackBpsField, bps);}
  uint32_t Meta::getMaxBps(size_t idx) const{return (uint32_t)recordInt(idx, &Track::trackMaxbpsField);}
  void Meta::setMaxBps(size_t idx, uint64_t bps){setRecordInt(idx, &Track::trackMaxbpsField, bps);}
  uint32_t Meta::getWidth(size_t idx) const{return (uint32_t)recordInt(idx, &Track::trackWidthField);}
  void Meta::setWidth(size_t idx, uint32_t width){setRecordInt(idx, &Track::trackWidthField, width);}
  uint32_t Meta::getHeight(size_t idx) const{return (uint32_t)recordInt(idx, &Track::trackHeightField);}
  void Meta::setHeight(size_t idx, uint32_t height){setRecordInt(idx, &Track::trackHeightField, height);}
  uint32_t Meta::getRate(size_t idx) const{return (uint32_t)recordInt(idx, &Track::trackRateField);}

  void Meta::setRate(size_t idx, uint32_t rate){
    setRecordInt16(idx, &Track::trackRateField, rate, CLAMP_RATE, "rate");
  }

  uint32_t Meta::getFpks(size_t idx) const{return (uint32_t)recordInt(idx, &Track::trackFpksField);}

  // The argument is 64 bits wide so that the clamp sees the whole value: 70000 is stored as 65535,
  // where cutting it to 16 bits first would leave 4464.
  void Meta::setFpks(size_t idx, uint64_t fpks){
    setRecordInt16(idx, &Track::trackFpksField, fpks, CLAMP_FPKS, "fpks");
  }

  uint32_t Meta::getEfpks(size_t idx) const{return (uint32_t)recordInt(idx, &Track::trackEfpksField);}

  // Has its own warning bit, so an earlier fpks warning does not silence this one.
  void Meta::setEfpks(size_t idx, uint64_t efpks){
    setRecordInt16(idx, &Track::trackEfpksField, efpks, CLAMP_EFPKS, "efpks");
  }

  uint16_t Meta::getSize(size_t idx) const{return (uint16_t)recordInt(idx, &Track::trackSizeField);}
  void Meta::setSize(size_t idx, uint16_t size){setRecordInt(idx, &Track::trackSizeField, size);}
  uint16_t Meta::getChannels(size_t idx) const{return (uint16_t)recordInt(idx, &Track::trackChannelsField);}
  // The parameter is already 16 bits wide, so no clamp is needed here, nor in setSize().
  void Meta::setChannels(size_t idx, uint16_t channels){setRecordInt(idx, &Track::trackChannelsField, channels);}

  uint32_t Meta::getMissedFragments(size_t idx) const{
    return (uint32_t)recordInt(idx, &Track::trackMissedFragsField);
  }

  // The count sits in the track record and is among the fields copyTrackRecord() carries to a
  // resized page.
  void Meta::setMissedFragments(size_t idx, uint32_t count){setRecordInt(idx, &Track::trackMissedFragsField, count);}
}// namespace QVSC
