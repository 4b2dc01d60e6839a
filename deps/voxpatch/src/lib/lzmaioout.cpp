#include "lzmaioout.h"

#include <lzma.h>

#include <cstdint>
#include <limits>

#include "logstream.h"
#include "lzma2blockreader.h"
#include "lzma2filters.h"

namespace voxpatch {

uint32_t Lzma2DictionarySize(uint8_t property) {
  if (property > kLzma2MaxProperty) return 0;
  if (property == kLzma2MaxProperty) return 0xFFFFFFFFu;
  return (2u | (property & 1u)) << (property / 2 + 11);
}

bool ReadLzma2Block(ByteReader* source, ByteWriter* destination) {
  Lzma2BlockReader reader;
  if (!reader.Open(*source)) return false;
  // Room is reserved (never filled) for no more than the input can decode
  // to: a hostile size then fails on its own data instead of claiming
  // gigabytes.
  const uint64_t declared = reader.declared_size();
  // A block larger than the destination may take is refused before a
  // single byte is decoded.
  if (declared > destination->Room()) {
    LogMessage(kLogError, "LZMA2 block larger than allowed");
    return false;
  }
  const uint64_t reachable = reader.reachable_size();
  const size_t room = static_cast<size_t>(declared < reachable ? declared : reachable);
  uint64_t total = static_cast<uint64_t>(destination->Length()) + room;
  if (total > std::numeric_limits<size_t>::max() ||
      !destination->Reserve(static_cast<size_t>(total))) {
    LogMessage(kLogError, "unable to allocate sink space");
    return false;
  }
  uint8_t* out = destination->PrepareTail(room);
  if (out == nullptr) {
    LogMessage(kLogError, "unable to allocate sink space");
    return false;
  }
  // Past the room the input runs out, which the skip reports.
  size_t block_length = 0;
  if (!reader.ReadInto(out, room) || !reader.Skip(declared - room) || !reader.Finish(&block_length))
    return false;
  source->Skip(block_length);
  destination->CommitTail(room);
  return true;
}

}  // namespace voxpatch
