// Every getter and the dump of one box class over the input: the first byte
// picks the class, the rest is the payload, as an owned box and as a view.
// Bootstrap boxes are then edited as owned boxes and read again.
#include "fuzz/fuzz_check.h"
#include "lib/defines.h"
#include "lib/mp4_bootstrap.h"
#include "lib/mp4_cenc.h"
#include "lib/mp4_codec_config.h"
#include "lib/mp4_esds.h"
#include "lib/mp4_generic.h"
#include "lib/mp4_dash.h"
#include "lib/mp4_fragments.h"
#include "lib/mp4_piff.h"
#include "lib/mp4_protection.h"
#include "lib/mp4_uuid.h"
#include <algorithm>
#include "lib/mp4_sample_entry.h"
#include "lib/mp4_text_entry.h"
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***){
  Util::debugLevel = DLVL_NONE;
  return 0;
}

namespace{
  const char *TYPES[] = {"ftyp", "styp", "mvhd", "mehd", "trex", "tkhd", "elst", "meta", "mdhd", "hdlr", "vmhd",
                         "smhd", "hmhd", "nmhd", "dref", "url ", "urn ", "stts", "ctts", "stsc", "stco", "co64",
                         "stsz", "stss", "stsd", "moov", "ftab", "avc1", "hvc1", "av01", "vp09", "mp4a", "Opus",
                         "ac-3", "tx3g", "esds", "av1C", "vpcC", "dac3", "dOps", "pasp", "btrt", "fiel"};

  template <class T> T &as(MP4::Box &b){return static_cast<T &>(b);}

  // Encryption boxes; piff_* are the uuid forms, given their UUID.
  const char *ENCRYPTION_TYPES[] = {"pssh", "tenc", "senc", "saiz", "saio", "sinf", "schi", "schm", "frma",
                                    "piff_senc", "piff_tenc", "piff_pssh"};

  /// The dump lines from the sample count on.
  std::string sampleLines(const std::string &dump){
    size_t at = dump.find("Sample Count: ");
    return at == std::string::npos ? "" : dump.substr(at);
  }

  /// How far past the box a sample read may end. A hostile subsample count
  /// makes the sample across the end 65535 zero entries (390 KiB): an owned
  /// uuid form grows to hold them and its dump then lists every one.
  const uint64_t SAMPLE_READ_PAST = 256;

  /// The 16-bit field at payload pos as a growing read sees it: the bytes
  /// the box holds, then the zeros it grows with. A read-only walk counts a
  /// half-held subsample count as 0; the grown box reads its byte as 256 times it.
  uint16_t grownInt16(const MP4::Box &b, uint64_t pos){
    uint16_t v = 0;
    for (uint64_t i = pos; i < pos + 2; ++i){
      v = (uint16_t)(v << 8 | (i < b.payloadExtent() ? (uint8_t)b.payloadStart()[i] : 0));
    }
    return v;
  }

  /// The first two and the last of the samples inside the box, then up to
  /// three past them while they end within SAMPLE_READ_PAST of it; the end
  /// of the samples read. Each read walks from the first sample, so not all.
  template <class T> uint64_t sampleReads(T &s, const MP4::SampleLayout &at){
    uint32_t count = s.getSampleCount();
    uint64_t extent = s.payloadExtent(), end = extent;
    uint32_t inside = (uint32_t)MP4::SampleWalk::whole(s, at, count).size();
    for (uint32_t n : {0u, 1u, inside - 1}){
      if (n < inside){s.getSample(n);}
    }
    uint64_t pos = MP4::SampleWalk::locate(s, at, inside);
    for (uint32_t n = inside; n < count && n < inside + 3; ++n){
      uint64_t next = pos + 8 + (at.subsamples ? 2 + 6 * (uint64_t)grownInt16(s, pos + 8) : 0);
      if (next > extent + SAMPLE_READ_PAST){break;}
      s.getSample(n);
      end = pos = next;
    }
    for (uint32_t n : {count, 0xFFFFFFFFu}){
      MP4::UUID_SampleEncryption_SampleRecord r = s.getSample(n);
      check(r.InitializationVector.empty() && !r.NumberOfEntries && r.Entries.empty(), "sample past the count not empty");
    }
    return end;
  }

  void sencGetters(MP4::SENC &s){
    uint64_t extent = s.payloadExtent();
    sampleReads(s, s.sampleLayout());
    check(s.payloadExtent() == extent, "senc reads grew the box");
    uint32_t count = s.getSampleCount();
    // The uuid form holds the samples that lie wholly in the senc, and dumps
    // them as the senc does.
    MP4::UUID_SampleEncryption piff(s);
    uint32_t converted = piff.getSampleCount();
    check(converted <= count, "uuid form holds more samples than the senc counts");
    if (converted == count && (s.getFlags() & 2)){
      check(sampleLines(piff.toPrettyString(0)) == sampleLines(s.toPrettyString(0)), "uuid form dumps other samples");
    }
  }

  void encryptionGetters(MP4::Box &b, const std::string &t){
    uint64_t extent = b.payloadExtent();
    if (t == "pssh"){
      MP4::PSSH &p = as<MP4::PSSH>(b);
      p.getSystemIDHex(), p.getKIDCount();
      check(p.getDataString().size() <= p.getDataSize(), "pssh data longer than its size");
      check(p.payloadExtent() == extent, "pssh reads grew the box");
      p.getData();
    }else if (t == "tenc"){
      MP4::TENC &e = as<MP4::TENC>(b);
      e.getDefaultIsEncrypted(), e.getDefaultIVSize(), e.getDefaultKID();
    }else if (t == "senc"){
      sencGetters(as<MP4::SENC>(b));
    }else if (t == "saiz"){
      MP4::SAIZ &z = as<MP4::SAIZ>(b);
      uint32_t count = z.getEntryCount();
      for (uint32_t n : {0u, count - 1, count, 0xFFFFFFFFu}){z.getEntrySize(n);}
      z.getDefaultSampleSize();
    }else if (t == "saio"){
      MP4::SAIO &o = as<MP4::SAIO>(b);
      uint32_t count = o.getEntryCount();
      for (uint32_t n : {0u, count - 1, count, 0xFFFFFFFFu}){o.getEntryOffset(n);}
    }else if (t == "sinf"){
      for (uint32_t n = 0; n < 7; ++n){as<MP4::SINF>(b).getEntry(n).getType();}
    }else if (t == "schi"){
      as<MP4::SCHI>(b).getContent().getType();
    }else if (t == "schm"){
      MP4::SCHM &m = as<MP4::SCHM>(b);
      m.getSchemeType(), m.getSchemeVersion(), m.getSchemeURI();
    }else if (t == "frma"){
      check(as<MP4::FRMA>(b).getOriginalFormat().size() <= 4, "frma format longer than 4 bytes");
    }else if (t == "piff_senc"){
      MP4::UUID_SampleEncryption &s = as<MP4::UUID_SampleEncryption>(b);
      s.getVersion(), s.getAlgorithmID(), s.getIVSize(), s.getKID();
      uint32_t flags = s.getFlags();
      MP4::SampleLayout at{(flags & 1) ? 40u : 20u, (flags & 1) ? 44u : 24u, (flags & 2) != 0};
      uint64_t end = sampleReads(s, at);
      check(s.payloadExtent() <= end, "uuid sample reads grew the box past the samples read");
    }else if (t == "piff_tenc"){
      MP4::UUID_TrackEncryption &e = as<MP4::UUID_TrackEncryption>(b);
      e.getVersion(), e.getFlags(), e.getDefaultAlgorithmID(), e.getDefaultIVSize(), e.getDefaultKID();
    }else if (t == "piff_pssh"){
      MP4::UUID_ProtectionSystemSpecificHeader &p = as<MP4::UUID_ProtectionSystemSpecificHeader>(b);
      p.getSystemID();
      check(p.getData().size() <= p.getDataSize(), "uuid pssh data longer than its size");
    }
  }

  // Fragment, random access, segment index, uuid and sample dependency boxes.
  // A trun takes a tfhd and a trex cut from the end of its payload when the
  // second input byte is odd; a uuid takes a known UUID when it is even.
  const char *FRAGMENT_TYPES[] = {"mfhd", "tfhd", "tfdt", "trun", "tfra", "mfro", "sidx", "iods", "uuid", "tfxd",
                                  "tfrf", "sdtp"};
  const char *KNOWN_UUIDS[] = {"d4807ef2-ca39-4695-8e54-26cb9e46a79f", "6d1d9b05-42d5-44e6-80e2-141daff757b2",
                               "a2394f52-5a9b-4f14-a244-6c427c648df4", "8974dbce-7be7-4c51-84f9-7148f9882554",
                               "d08a4f18-10f3-4a82-b6c8-32d8aba183d3"};

  // Bootstrap boxes: their fields after the fixed head are found by walks
  // over strings, string lists, nested tables and entries of mixed sizes.
  const char *BOOTSTRAP_TYPES[] = {"abst", "asrt", "afrt", "afra"};

  /// An owned box of the type over 24 payload bytes of b, back bytes from its end.
  MP4::Box tailBox(MP4::Box &b, const char *type, uint64_t back){
    MP4::Box out;
    uint64_t extent = b.payloadExtent();
    if (extent < back){return out;}
    std::string raw(8, '\0');
    raw[3] = 32;
    memcpy(&raw[4], type, 4);
    raw.append(b.payloadStart() + extent - back, 24);
    out.readFromString(raw);
    return out;
  }

  /// The references inside the box and three past them. Reading up to a
  /// hostile count would grow an owned box to 768 KiB and make its dump list
  /// every zero reference.
  void sidxGetters(MP4::SIDX &x){
    x.getReferenceID(), x.getTimescale(), x.getEarliestPresentationTime(), x.getFirstOffset();
    uint16_t count = x.getReferenceCount();
    uint64_t first = x.getVersion() ? 32 : 24;
    uint64_t extent = x.payloadExtent();
    uint32_t inside = MP4::entriesInside(x, first, 12, count);
    for (uint32_t n = 0; n < inside + 3 && n < count; ++n){x.getReference(n);}
    // Each of the nine words read past the references inside adds at most its 4 bytes.
    check(x.payloadExtent() <= extent + 36, "sidx reads grew the box by more than they read");
    for (size_t n : {(size_t)count, (size_t)0xFFFF}){
      MP4::SegmentReference r = x.getReference(n);
      check(!r.referenceType && !r.referencedSize && !r.subSegmentDuration && !r.startsWithSAP && !r.sapType &&
                !r.sapDeltaTime,
            "sidx reference past the count not zero");
    }
  }

  void fragmentGetters(MP4::Box &b, const std::string &t, uint8_t choice){
    if (t == "mfhd"){
      as<MP4::MFHD>(b).getSequenceNumber();
    }else if (t == "tfhd"){
      MP4::TFHD &h = as<MP4::TFHD>(b);
      h.getTrackID(), h.getBaseDataOffset(), h.getSampleDescriptionIndex(), h.getDefaultSampleDuration();
      h.getDefaultSampleSize(), h.getDefaultSampleFlags(), h.getDefaultBaseIsMoof();
    }else if (t == "tfdt"){
      as<MP4::TFDT>(b).getBaseMediaDecodeTime();
    }else if (t == "trun"){
      MP4::TRUN &r = as<MP4::TRUN>(b);
      MP4::Box tfhd = tailBox(b, "tfhd", 48), trex = tailBox(b, "trex", 24);
      bool cut = (choice & 1) && tfhd.payloadSize() == 24;
      MP4::TFHD *h = cut ? &as<MP4::TFHD>(tfhd) : nullptr;
      MP4::TREX *x = cut ? &as<MP4::TREX>(trex) : nullptr;
      uint32_t count = r.getSampleInformationCount();
      for (uint32_t i = 0; i < 64 && i < count; ++i){r.getSampleInformation(i, h, x);}
      for (uint32_t n : {count - 1, count, 0xFFFFFFFFu}){r.getSampleInformation(n, h, x);}
      r.getDataOffset(), r.getFirstSampleFlags();
    }else if (t == "tfra"){
      MP4::TFRA &f = as<MP4::TFRA>(b);
      f.getTrackID(), f.getTFRAEntrySize();
      uint32_t count = f.getNumberOfEntry();
      for (uint32_t n : {0u, 1u, count - 1, count, 0xFFFFFFFFu}){f.getTFRAEntry(n);}
    }else if (t == "mfro"){
      as<MP4::MFRO>(b).getSize();
    }else if (t == "sidx"){
      sidxGetters(as<MP4::SIDX>(b));
    }else if (t == "iods"){
      MP4::IODS &o = as<MP4::IODS>(b);
      o.getIODTypeTag(), o.getDescriptorTypeLength(), o.getODID(), o.getODProfileLevel(), o.getODSceneLevel();
      o.getODAudioLevel(), o.getODVideoLevel(), o.getODGraphicsLevel();
    }else if (t == "uuid" || t == "tfxd" || t == "tfrf"){
      // The UUID is the first 16 payload bytes: random, or a known one.
      if (t == "tfxd"){as<MP4::UUID>(b).setUUID(KNOWN_UUIDS[1]);}
      if (t == "tfrf"){as<MP4::UUID>(b).setUUID(KNOWN_UUIDS[0]);}
      if (t == "uuid" && !(choice & 1)){as<MP4::UUID>(b).setUUID(KNOWN_UUIDS[(choice >> 1) % 5]);}
      as<MP4::UUID>(b).getUUID();
      MP4::UUID_TFXD &x = as<MP4::UUID_TFXD>(b);
      x.getVersion(), x.getFlags(), x.getTime(), x.getDuration();
      MP4::UUID_TrackFragmentReference &f = as<MP4::UUID_TrackFragmentReference>(b);
      for (size_t i = 0; i < f.getFragmentCount(); ++i){f.getTime(i), f.getDuration(i);}
    }else if (t == "sdtp"){
      MP4::SDTP &d = as<MP4::SDTP>(b);
      d.getVersion(), d.getValue(4), d.getValue(0xFFFFFFFFull);
      // The same bytes declaring 4 GiB inside a 20-byte parent.
      std::string raw(b.rawData(), (size_t)std::min<uint64_t>(b.payloadExtent() + 8, 20));
      raw[0] = raw[1] = raw[2] = raw[3] = (char)0xFF;
      MP4::Box big(&raw[0], false, raw.size());
      big.toPrettyString(0);
    }
  }

  void bootstrapGetters(MP4::Box &b, const std::string &t){
    const uint32_t far[] = {0u, 1u, 254u, 255u, 0xFFFFFFFFu};
    if (t == "abst"){
      MP4::ABST &a = as<MP4::ABST>(b);
      a.getVersion(), a.getFlags(), a.getBootstrapinfoVersion(), a.getProfile(), a.getLive(), a.getUpdate();
      a.getTimeScale(), a.getCurrentMediaTime(), a.getSmpteTimeCodeOffset();
      a.getMovieIdentifier(), a.getDrmData(), a.getMetaData();
      a.getServerEntryCount(), a.getQualityEntryCount(), a.getSegmentRunTableCount(), a.getFragmentRunTableCount();
      for (uint32_t n : far){
        a.getServerEntry(n), a.getQualityEntry(n);
        a.getSegmentRunTable(n).getSegmentRunEntryCount();
        a.getFragmentRunTable(n).getFragmentRun(0);
      }
    }else if (t == "asrt"){
      MP4::ASRT &r = as<MP4::ASRT>(b);
      r.getVersion(), r.getUpdate(), r.getQualityEntryCount();
      uint32_t count = r.getSegmentRunEntryCount();
      for (uint32_t n : far){r.getQualityEntry(n), r.getSegmentRun(n);}
      r.getSegmentRun(count - 1), r.getSegmentRun(count);
    }else if (t == "afrt"){
      MP4::AFRT &r = as<MP4::AFRT>(b);
      r.getVersion(), r.getUpdate(), r.getTimeScale(), r.getQualityEntryCount();
      uint32_t count = r.getFragmentRunCount();
      for (uint32_t n : far){r.getQualityEntry(n), r.getFragmentRun(n);}
      r.getFragmentRun(count - 1), r.getFragmentRun(count / 2), r.getFragmentRun(count);
    }else if (t == "afra"){
      MP4::AFRA &r = as<MP4::AFRA>(b);
      r.getVersion(), r.getFlags(), r.getLongIDs(), r.getLongOffsets(), r.getGlobalEntries(), r.getTimeScale();
      uint32_t count = r.getEntryCount(), globals = r.getGlobalEntryCount();
      for (uint32_t n : far){r.getEntry(n), r.getGlobalEntry(n);}
      r.getEntry(count - 1), r.getEntry(count), r.getGlobalEntry(globals - 1), r.getGlobalEntry(globals);
    }
  }

  /// Edits of an owned bootstrap box that walk the same fields. Positions
  /// that only a hostile count puts far away are left alone: growing to
  /// them is allowed up to 4 GiB.
  void bootstrapEdits(MP4::Box &b, const std::string &t, uint8_t choice){
    if (t == "abst"){
      MP4::ABST &a = as<MP4::ABST>(b);
      a.setServerEntry("server", choice % 4);
      a.setQualityEntry("", (choice >> 2) % 4);
      a.setMovieIdentifier(choice & 1 ? "" : "movie identifier");
      MP4::ASRT s;
      s.setSegmentRun(1, 2, 0);
      a.setSegmentRunTable(s, (choice >> 4) % 3);
      MP4::AFRT f;
      f.setFragmentRun(1, {1, 2, 0, 3});
      a.setFragmentRunTable(f, (choice >> 6) % 2);
    }else if (t == "asrt"){
      MP4::ASRT &r = as<MP4::ASRT>(b);
      r.setQualityEntry("q", choice % 3);
      r.setSegmentRun(1, 2, (choice >> 2) % 4);
    }else if (t == "afrt"){
      MP4::AFRT &r = as<MP4::AFRT>(b);
      r.setQualityEntry("q", choice % 3);
      r.setFragmentRun((choice >> 2) % 4, {1, 2, (choice & 0x10) ? 0u : 3u, 4});
    }else if (t == "afra"){
      MP4::AFRA &r = as<MP4::AFRA>(b);
      r.setLongOffsets(!r.getLongOffsets());
      r.setLongIDs(choice & 1);
      if (r.getEntryCount() < 1024){
        r.setEntry(1, 2, r.getEntryCount());
        r.setGlobalEntry(choice % 3, {1, 2, 3, 4, 5});
        r.setLongIDs(!r.getLongIDs());
      }
    }
  }

  void getters(MP4::Box &b, const char *type){
    std::string t(type);
    if (t == "ftyp" || t == "styp"){
      MP4::FTYP &f = as<MP4::FTYP>(b);
      f.getMajorBrand(), f.getMinorVersion(), f.getMinorVersionRaw();
      for (size_t i = 0; i < f.getCompatibleBrandCount() + 2 && i < 64; ++i){f.getCompatibleBrand(i);}
    }else if (t == "mvhd"){
      MP4::MVHD &m = as<MP4::MVHD>(b);
      m.getCreationTime(), m.getModificationTime(), m.getTimeScale(), m.getDuration(), m.getRate(), m.getVolume();
      m.getRotation(), m.getNextTrackID(), m.getMatrix(9);
    }else if (t == "tkhd"){
      MP4::TKHD &k = as<MP4::TKHD>(b);
      k.getTrackID(), k.getDuration(), k.getLayer(), k.getAlternateGroup(), k.getVolume(), k.getRotation();
      k.getWidth(), k.getHeight(), k.getMatrix(12);
    }else if (t == "mehd"){
      as<MP4::MEHD>(b).getFragmentDuration();
    }else if (t == "trex"){
      MP4::TREX &x = as<MP4::TREX>(b);
      x.getTrackID(), x.getDefaultSampleDescriptionIndex(), x.getDefaultSampleDuration(), x.getDefaultSampleSize();
      x.getDefaultSampleFlags();
    }else if (t == "elst"){
      MP4::ELST &e = as<MP4::ELST>(b);
      for (uint32_t i = 0; i < 4; ++i){e.getSegmentDuration(i), e.getMediaTime(i), e.getMediaRateInteger(i), e.getMediaRateFraction(i);}
      e.getMediaTime(0xFFFFFFFFu);
    }else if (t == "mdhd"){
      MP4::MDHD &m = as<MP4::MDHD>(b);
      m.getTimeScale(), m.getDuration(), m.getLanguage(), m.getLanguageInt();
    }else if (t == "hdlr"){
      as<MP4::HDLR>(b).getHandlerType(), as<MP4::HDLR>(b).getName();
    }else if (t == "vmhd"){
      for (size_t i = 0; i < 5; ++i){as<MP4::VMHD>(b).getOpColor(i);}
    }else if (t == "dref"){
      MP4::DREF &d = as<MP4::DREF>(b);
      for (size_t i = 0; i < 4; ++i){d.getDataEntry(i).getType();}
    }else if (t == "urn "){
      as<MP4::URN>(b).getName(), as<MP4::URN>(b).getLocation();
    }else if (t == "url "){
      as<MP4::URL>(b).getLocation();
    }else if (t == "stts"){
      for (uint32_t i = 0; i < 4; ++i){as<MP4::STTS>(b).getSTTSEntry(i);}
    }else if (t == "ctts"){
      for (uint32_t i = 0; i < 4; ++i){as<MP4::CTTS>(b).getCTTSEntry(i);}
    }else if (t == "stsc"){
      for (uint32_t i = 0; i < 4; ++i){as<MP4::STSC>(b).getSTSCEntry(i);}
    }else if (t == "stco"){
      for (uint32_t i = 0; i < 4; ++i){as<MP4::STCO>(b).getChunkOffset(i);}
    }else if (t == "co64"){
      for (uint32_t i = 0; i < 4; ++i){as<MP4::CO64>(b).getChunkOffset(i);}
    }else if (t == "stsz"){
      for (uint32_t i = 0; i < 4; ++i){as<MP4::STSZ>(b).getEntrySize(i);}
    }else if (t == "stss"){
      for (uint32_t i = 0; i < 4; ++i){as<MP4::STSS>(b).getSampleNumber(i);}
    }else if (t == "avc1" || t == "hvc1" || t == "av01" || t == "vp09"){
      MP4::VisualSampleEntry &v = as<MP4::VisualSampleEntry>(b);
      v.getCompressorName(), v.getCodecBox().getType(), v.getSecondBox().getType();
      for (uint64_t i = 0; i < v.getBoxEntryCount() + 1 && i < 64; ++i){v.getBoxEntry(i).getType();}
    }else if (t == "mp4a" || t == "Opus" || t == "ac-3"){
      MP4::AudioSampleEntry &a = as<MP4::AudioSampleEntry>(b);
      a.toAACInit(), a.getCodecBox().getType(), a.getSecondBox().getType();
      for (uint64_t i = 0; i < a.getBoxEntryCount() + 1 && i < 64; ++i){a.getBoxEntry(i).getType();}
    }else if (t == "tx3g"){
      MP4::TextSampleEntry &x = as<MP4::TextSampleEntry>(b);
      x.getDefaultTextBox(), x.getStyleRecord(), x.getBackgroundColorRGBA(3);
    }else if (t == "esds"){
      MP4::ESDS &e = as<MP4::ESDS>(b);
      e.isAAC(), e.getCodec(), e.getInitData();
      MP4::ESDescriptor es = e.getESDescriptor();
      es.getFullSize(), es.getDecoderConfig().getDecoderSpecificInfo().getFullSize();
    }else if (t == "dOps"){
      as<MP4::DOPS>(b).toInit();
      MP4::DOPS built(std::string(b.payloadStart(), b.payloadExtent()));
      built.toInit();
    }else if (t == "dac3"){
      as<MP4::DAC3>(b).getFrameSizeCode();
    }else if (t == "stsd"){
      for (uint32_t i = 0; i < 4; ++i){as<MP4::STSD>(b).getEntry(i).getType();}
    }
  }
}// namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size){
  if (!size || size > 65536){return 0;}
  const size_t plain = sizeof(TYPES) / sizeof(TYPES[0]), fragments = sizeof(FRAGMENT_TYPES) / sizeof(FRAGMENT_TYPES[0]);
  const size_t encryption = sizeof(ENCRYPTION_TYPES) / sizeof(ENCRYPTION_TYPES[0]);
  const size_t bootstrap = sizeof(BOOTSTRAP_TYPES) / sizeof(BOOTSTRAP_TYPES[0]);
  size_t pick = data[0] % (plain + fragments + encryption + bootstrap);
  const bool isFragment = pick >= plain && pick < plain + fragments;
  const bool isEncryption = pick >= plain + fragments && pick < plain + fragments + encryption;
  const bool isBootstrap = pick >= plain + fragments + encryption;
  const char *name = pick < plain   ? TYPES[pick]
                     : isFragment   ? FRAGMENT_TYPES[pick - plain]
                     : isEncryption ? ENCRYPTION_TYPES[pick - plain - fragments]
                                    : BOOTSTRAP_TYPES[pick - plain - fragments - encryption];
  // The fragment time boxes and the PIFF forms are uuid boxes.
  bool uuid = !strcmp(name, "tfxd") || !strcmp(name, "tfrf") || !strncmp(name, "piff_", 5);
  const char *type = uuid ? "uuid" : name;
  std::string bytes(8, '\0');
  uint32_t len = (uint32_t)(size + 7);
  bytes[0] = (char)(len >> 24), bytes[1] = (char)(len >> 16), bytes[2] = (char)(len >> 8), bytes[3] = (char)len;
  memcpy(&bytes[4], type, 4);
  bytes.append((const char *)data + 1, size - 1);
  char *owned = (char *)malloc(bytes.size());
  if (!owned){return 0;}
  memcpy(owned, bytes.data(), bytes.size());
  MP4::Box box(owned, true);
  MP4::Box view(&bytes[0], false);
  uint8_t choice = size > 1 ? data[1] : 0;
  for (MP4::Box *b : {&view, &box}){
    getters(*b, type);
    if (isFragment){fragmentGetters(*b, name, choice);}
    if (isEncryption){
      // The PIFF forms: their UUID over the first 16 payload bytes.
      const char *piff[] = {KNOWN_UUIDS[2], KNOWN_UUIDS[3], KNOWN_UUIDS[4]};
      if (!strncmp(name, "piff_", 5)){as<MP4::UUID>(*b).setUUID(piff[pick - plain - fragments - 9]);}
      encryptionGetters(*b, name);
    }
    if (isBootstrap){bootstrapGetters(*b, name);}
    b->toPrettyString(0);
  }
  if (isBootstrap){
    bootstrapEdits(box, name, choice);
    bootstrapGetters(box, name);
    box.toPrettyString(0);
  }
  return 0;
}
