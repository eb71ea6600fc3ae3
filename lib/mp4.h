/// \file mp4.h
/// The box byte buffer: one box of the ISO base media file format held as its
/// raw bytes, read and written in place through big-endian accessors, and
/// read from files and byte strings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace MP4{
  /// The length a raw header announces: the 32-bit size, or the 64-bit value
  /// at bytes 8-15 when the 32-bit size is 1 (then 16 bytes must exist).
  uint64_t calcBoxSize(const char *header);

  /// A box, header first. Every read and write stays inside the bytes the box
  /// knows exist (its readable extent): for an owned box its allocation, for
  /// a view the lesser of its declared size and what its owner holds from the
  /// view's start. Copies are views; only cloneFrom copies bytes.
  class Box{
  public:
    /// Null data: a new owned empty box (size 8). Otherwise the bytes at
    /// data, which must hold the whole box (at least its 8 header bytes),
    /// owned when manage is set.
    Box(char *datapointer = nullptr, bool manage = true);
    /// A box over bytes of which only avail exist from datapointer on (the
    /// views of child boxes). Fewer than 8 bytes give a view of the error box.
    Box(char *datapointer, bool manage, uint64_t avail);
    Box(const Box &rs);
    Box &operator=(const Box &rs);
    ~Box();
    void cloneFrom(const Box &rs);
    void resetToEmpty();

    std::string getType() const;
    bool isType(const char *boxType) const;
    /// What the header says, even where the box holds fewer bytes.
    uint64_t boxedSize() const;
    /// boxedSize() less the header; 0 when the size is below the header.
    uint64_t payloadSize() const;
    char *rawData(){return data;}
    const char *rawData() const{return data;}
    char *payloadStart(){return data ? data + payloadOffset : nullptr;}
    const char *payloadStart() const{return data ? data + payloadOffset : nullptr;}
    /// Not const: some printers read through the growing getters.
    std::string toPrettyString(uint32_t indent = 0);

    // File readers take 8 header bytes, 8 more only for a 64-bit size, then
    // read on without seeking back, so pipes work; a size-0 box (to the end)
    // needs a seekable file. Sizes below the header are refused, and the
    // loaders refuse boxes of 4 GiB or more. A failed load leaves the box as
    // it was and, on a seekable file, the position where it was.

    /// The type at the position ("erro" when 8 bytes cannot be read); the
    /// position is kept, except on a pipe, which cannot seek back.
    static std::string peekTypeInFile(FILE *newData);
    static bool skipInFile(FILE *newData);
    /// Owned boxes only. Memory grows as the bytes arrive.
    bool readFromFile(FILE *newData);
    /// Takes one whole box off the front of newData (owned boxes only); false,
    /// with both unchanged, until a whole box is there. A size-0 box takes all
    /// of newData. A box read with size 0 records its real length.
    bool readFromString(std::string &newData);

    // Accessors take payload indexes. Setters and the non-const getters
    // extend an owned box with zero bytes as needed; a view never grows and
    // reads 0 past its end; the const getters never change the box.
    void setInt8(char newData, size_t index);
    uint8_t getInt8(size_t index);
    uint8_t getInt8(size_t index) const;
    void setInt16(short newData, size_t index);
    short getInt16(size_t index);
    short getInt16(size_t index) const;
    void setInt24(uint32_t newData, size_t index);
    uint32_t getInt24(size_t index);
    uint32_t getInt24(size_t index) const;
    void setInt32(uint32_t newData, size_t index);
    uint32_t getInt32(size_t index);
    uint32_t getInt32(size_t index) const;
    void setInt64(uint64_t newData, size_t index);
    uint64_t getInt64(size_t index);
    uint64_t getInt64(size_t index) const;

    /// Replaces oldLength bytes at raw position (counted from the first header
    /// byte) by newLength bytes; false when the box cannot take the change.
    bool resizeRegion(size_t position, size_t oldLength, size_t newLength);

    void setString(const std::string &newData, size_t index);
    void setString(const char *newData, size_t length, size_t index);
    size_t getStringLen(size_t index) const;
    /// The NUL-terminated text at index; an empty text when it has no NUL
    /// inside the box.
    char *getString(size_t index);

    /// The child box whose header starts at index, as this thread's one
    /// shared view: the next getBox call replaces it.
    Box &getBox(size_t index);
    uint64_t getBoxLen(size_t index) const;
    void setBox(Box &newEntry, size_t index);

    /// The payload bytes that exist: walks of a box class stay below this.
    uint64_t payloadExtent() const;

  protected:
    /// Writes the four type bytes (box classes, right after construction).
    void setType(const char *code);
    /// Whether p points into this box's bytes (which a growth may move).
    bool owns(const char *p) const;

    char *data;
    uint32_t allocatedSize; ///< the readable extent (see the class comment)
    bool managed;
    uint32_t payloadOffset;

  private:
    uint64_t readable() const;
    bool rawIndex(size_t index, size_t width, uint64_t &pos) const;
    bool makeRoom(size_t index, size_t width, uint64_t &pos);
    void becomeView(const Box &rs);
    uint64_t getBE(size_t index, size_t width);
    uint64_t getBE(size_t index, size_t width) const;
    void setBE(uint64_t value, size_t index, size_t width);
  };

  /// A view of the error box, 00 00 00 08 "erro": what stands for a missing
  /// box. Its bytes are rewritten on every call, so a stray write on an
  /// earlier view cannot change what the next one reads.
  Box errorBox();
}// namespace MP4
