// The H.264 picture parameter set unit and its validity test.
#include "lib/bitstream.h"
#include "lib/codec_checks.h"
#include "lib/defines.h"
#include "lib/h264.h"

namespace h264{
  ppsUnit::ppsUnit(const char *data, size_t len, uint8_t chromaFormat) : nalUnit(data, len){parse(chromaFormat);}

  // Reads the fields strictly in bitstream order from an unescaped copy, so payload stays as
  // received. encode() and ppsIsValid() walk the same sequence, so a change to the order or width
  // of a field here has to be made in all three.
  void ppsUnit::parse(uint8_t chromaFormat){
    Utils::bitstream bits;
    loadRbsp(bits);
    Codec::fieldReader r(bits);
    pic_parameter_set_id = r.ue();
    seq_parameter_set_id = r.ue();
    entropy_coding_mode_flag = r.flag();
    bottom_field_pic_order_in_frame_present_flag = r.flag();
    num_slice_groups_minus1 = r.ue();
    // Slice-group syntax would come next and is not read, so the later fields keep their defaults.
    // The cleared parsedToEnd is what makes encode() return an empty string.
    if (num_slice_groups_minus1){
      WARN_MSG("num_slice_groups_minus1 > 0, unimplemented structure");
      parsedToEnd = false;
      complete = false;
      return;
    }
    num_ref_idx_l0_default_active_minus1 = r.ue();
    num_ref_idx_l1_default_active_minus1 = r.ue();
    weighted_pred_flag = r.flag();
    weighted_bipred_idc = r.u(2);
    pic_init_qp_minus26 = r.se();
    pic_init_qs_minus26 = r.se();
    chroma_qp_index_offset = r.se();
    deblocking_filter_control_present_flag = r.flag();
    constrained_intra_pred_flag = r.flag();
    redundant_pic_cnt_present_flag = r.flag();
    // The optional tail has no flag of its own: it exists only if data remains before the trailing
    // bits. The test must sit exactly here, because it looks at the same bits r has consumed so
    // far.
    moreDataPresent = r.whole() && Codec::moreRbspData(bits);
    if (moreDataPresent){
      transform_8x8_mode_flag = r.flag();
      pic_scaling_matrix_present_flag = r.flag();
      if (pic_scaling_matrix_present_flag){
        // With the transform flag set, format 1 gives 6 + 2 = 8 presence flags and format 3 gives
        // 6 + 6 = 12. With the flag clear, or format 0, only the six 4x4 ones are read.
        uint64_t n8 = chromaFormat ? transform_8x8_mode_flag * (chromaFormat == 3 ? 6 : 2) : 0;
        readLists(r, 6 + n8);
      }
      second_chroma_qp_index_offset = r.se();
    }
    complete = r.whole();
  }

  void ppsUnit::printTo(std::ostream &out) const{
    printFirstLine(out, " [Picture Parameter Set] , ");
    // Out-of-range identifiers are marked in the dump but neither rejected nor clamped.
    out << "  pic_parameter_set_id: " << pic_parameter_set_id << (pic_parameter_set_id > 255 ? " INVALID" : "")
        << std::endl;
    out << "  seq_parameter_set_id: " << seq_parameter_set_id << (seq_parameter_set_id > 31 ? " INVALID" : "")
        << std::endl;
    out << "  entropy_coding_mode_flag: " << entropy_coding_mode_flag << std::endl;
    out << "  bottom_field_pic_order_in_frame_present_flag: " << bottom_field_pic_order_in_frame_present_flag
        << std::endl;
    out << "  num_slice_groups_minus1: " << num_slice_groups_minus1 << std::endl;
    if (num_slice_groups_minus1){return;}
    out << "  num_ref_idx_10_default_active_minus1: " << num_ref_idx_l0_default_active_minus1 << std::endl;
    out << "  num_ref_idx_11_default_active_minus1: " << num_ref_idx_l1_default_active_minus1 << std::endl;
    out << "  weighted_pred_flag: " << weighted_pred_flag << std::endl;
    // The cast makes the stream print a number; a uint8_t would come out as a character.
    out << "  weighted_bipred_idc: " << (int)weighted_bipred_idc << std::endl;
    out << "  pic_init_qp_minus26: " << pic_init_qp_minus26 << std::endl;
    out << "  pic_init_qs_minus26: " << pic_init_qs_minus26 << std::endl;
    out << "  chroma_qp_index_offset: " << chroma_qp_index_offset << std::endl;
    out << "  deblocking_filter_control_present_flag: " << deblocking_filter_control_present_flag << std::endl;
    out << "  constrained_intra_pred_flag: " << constrained_intra_pred_flag << std::endl;
    out << "  redundant_pic_cnt_present_flag: " << redundant_pic_cnt_present_flag << std::endl;
    if (!moreDataPresent){return;}
    out << "  transform_8x8_mode_flag: " << transform_8x8_mode_flag << std::endl;
    out << "  pic_scaling_matrix_present_flag: " << pic_scaling_matrix_present_flag << std::endl;
    if (pic_scaling_matrix_present_flag){printLists(out, "pic_scaling_matrix_present_flag", 6);}
    out << "    second_chroma_qp_index_offset: " << second_chroma_qp_index_offset << std::endl;
  }

  std::string ppsUnit::encode() const{
    if (!parsedToEnd){return std::string();}
    Utils::bitWriter w;
    w.appendBits(0x08, 8);
    w.appendUnsignedGolomb(pic_parameter_set_id);
    w.appendUnsignedGolomb(seq_parameter_set_id);
    w.appendBits(entropy_coding_mode_flag, 1);
    w.appendBits(bottom_field_pic_order_in_frame_present_flag, 1);
    // A literal 0 is enough, since parsedToEnd is true only when num_slice_groups_minus1 was read
    // as 0.
    w.appendUnsignedGolomb(0);
    w.appendUnsignedGolomb(num_ref_idx_l0_default_active_minus1);
    w.appendUnsignedGolomb(num_ref_idx_l1_default_active_minus1);
    w.appendBits(weighted_pred_flag, 1);
    w.appendBits(weighted_bipred_idc, 2);
    w.appendSignedGolomb(pic_init_qp_minus26);
    w.appendSignedGolomb(pic_init_qs_minus26);
    w.appendSignedGolomb(chroma_qp_index_offset);
    w.appendBits(deblocking_filter_control_present_flag, 1);
    w.appendBits(constrained_intra_pred_flag, 1);
    w.appendBits(redundant_pic_cnt_present_flag, 1);
    if (moreDataPresent){
      w.appendBits(transform_8x8_mode_flag, 1);
      w.appendBits(pic_scaling_matrix_present_flag, 1);
      if (pic_scaling_matrix_present_flag){writeLists(w);}
      w.appendSignedGolomb(second_chroma_qp_index_offset);
    }
    // The stop bit: readers locate the end of the data by the last 1 bit, which is also how the
    // optional tail is detected.
    w.appendBits(1, 1);
    // Escaping comes last because it works on finished bytes, wherever the field boundaries fall.
    return Codec::preventEmulation(w.str());
  }

  // Until payload is replaced by the bytes from encode(), renumberSps() still sees the old
  // identifier there and declines.
  void ppsUnit::renumberPps(size_t newId){pic_parameter_set_id = newId;}

  // Byte 1 0x08 and the top two bits of byte 2 set are ue(16) followed by
  // ue(0); inserting 0x84 at index 2 and clearing the old byte 2's top bit
  // puts the bits 00001000 between them, which makes the second code ue(16).
  void ppsUnit::renumberSps(size_t){
    if (seq_parameter_set_id || pic_parameter_set_id != 16){return;}
    // The fields alone prove nothing about the bytes, as renumberPps() changes only the field. The
    // size test comes first so that both indexes exist.
    if (payload.size() < 3 || payload[1] != 0x08 || ((uint8_t)payload[2] & 0xC0) != 0xC0){
      INFO_MSG("PPS bytes do not hold pic_parameter_set_id 16 and seq_parameter_set_id 0; not renumbered");
      return;
    }
    Codec::insertByte(payload, 2, (char)0x84);
    // Index 3 now holds the old byte 2. For example 08 CE becomes 08 84 4E: two codes 000010001,
    // then the untouched 001110. Exactly eight bits were added, so all later bits keep their place
    // within their bytes.
    payload[3] = (char)((uint8_t)payload[3] & 0x7F);
    // Keeps the field in step with the bytes and makes a second call return at the first test.
    seq_parameter_set_id = 16;
  }

  bool ppsIsValid(const char *data, size_t len){
    // Must precede the header skip below, where len - 1 would wrap around for an empty unit.
    if (!len){return false;}
    Utils::bitstream bits;
    bits.appendPreventEmulation(data + 1, len - 1);
    bits.getUnsignedGolomb();
    bits.getUnsignedGolomb();
    bits.skip(2);
    if (bits.getUnsignedGolomb()){
      WARN_MSG("num_slice_groups_minus1 > 0, unimplemented structure");
      return false;
    }
    bits.getUnsignedGolomb();
    bits.getUnsignedGolomb();
    bits.skip(3);
    bits.getSignedGolomb();
    bits.getSignedGolomb();
    bits.getSignedGolomb();
    bits.skip(2);
    // redundant_pic_cnt_present_flag is still due, so running out here means the mandatory part is
    // cut short.
    if (!bits.size()){return false;}
    bits.skip(1);
    if (!Codec::moreRbspData(bits)){return true;}
    bits.skip(1);
    // Scaling lists are accepted unread; their number depends on a chroma format this function is
    // not given.
    if (bits.get(1)){return true;}
    // Without lists, at least one bit must be left for second_chroma_qp_index_offset.
    return bits.size();
  }
}// namespace h264
