// The LZMA2 block encoder (the tools' and tests' side; the updater only
// decodes blocks).

#ifndef VOXPATCH_LZMA2BLOCKWRITER_H
#define VOXPATCH_LZMA2BLOCKWRITER_H

#include <cstddef>
#include <cstdint>

#include "lzmaioout.h"

namespace voxpatch {

// Encodes every byte left in source (read to its end) as one block.
bool WriteLzma2Block(ByteReader* source, ByteWriter* destination);
bool WriteLzma2Block(const uint8_t* data, size_t length, ByteWriter* destination);

}  // namespace voxpatch

#endif  // VOXPATCH_LZMA2BLOCKWRITER_H
