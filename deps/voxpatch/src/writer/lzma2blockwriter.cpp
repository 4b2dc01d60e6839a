/*
 * Encodes a buffer as one raw LZMA2 block through liblzma: a property byte, the uncompressed
 * length as a varint, then the compressed data, appended to the destination in 1 MiB tail chunks.
 * Both WriteLzma2Block overloads end in EncodeBlock; the reader overload consumes the whole reader
 * first.
 */
#include "lzma2blockwriter.h"

#include <lzma.h>

#include "bytereader.h"
#include "bytewriter.h"
#include "logstream.h"
#include "lzma2filters.h"

namespace voxpatch {

namespace {

constexpr uint32_t kMinDictionary = 4096;
constexpr uint32_t kWriteDictionary = 64u << 20;
// Output handed to the encoder per round.
constexpr size_t kEncodeChunk = 1u << 20;

bool EncodeBlock(const uint8_t* data, size_t length, ByteWriter* destination) {
  // The block always announces a 64 MiB dictionary; the encoder itself
  // needs no more dictionary than there is data.
  uint32_t dictionary = kWriteDictionary;
  // The encoder's dictionary is the data length clamped to 4096 through 64 MiB: 10000 bytes give
  // 10000, 100 bytes give 4096.
  if (length < dictionary) dictionary = static_cast<uint32_t>(length);
  if (dictionary < kMinDictionary) dictionary = kMinDictionary;
  lzma_options_lzma options;
  lzma_filter filters[2];
  SetLzma2Filters(&options, filters, dictionary);

  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_raw_encoder(&stream, filters);
  if (ret != LZMA_OK) {
    lzma_end(&stream);
    LogMessage(kLogError,
               ret == LZMA_OPTIONS_ERROR ? "Error Lzma2Enc_SetProps" : "Error Lzma2Enc_Encode");
    return false;
  }
  uint8_t property = kLzma2WriteProperty;
  if (!destination->Write(&property, 1) ||
      !destination->PutSizeVarint(static_cast<uint64_t>(length))) {
    lzma_end(&stream);
    return false;
  }
  stream.next_in = data;
  stream.avail_in = length;
  bool ok = false;
  for (;;) {
    uint8_t* out = destination->PrepareTail(kEncodeChunk);
    if (out == nullptr) break;
    stream.next_out = out;
    stream.avail_out = kEncodeChunk;
    // All input is supplied at once, so every call asks to finish; LZMA_OK means the chunk filled
    // and another round is needed.
    ret = lzma_code(&stream, LZMA_FINISH);
    // Only the bytes actually produced are kept, even when the call failed.
    destination->CommitTail(kEncodeChunk - stream.avail_out);
    if (ret == LZMA_STREAM_END) {
      ok = true;
      break;
    }
    if (ret != LZMA_OK) break;
  }
  lzma_end(&stream);
  if (!ok) LogMessage(kLogError, "Error Lzma2Enc_Encode");
  return ok;
}

}  // namespace

bool WriteLzma2Block(ByteReader* source, ByteWriter* destination) {
  const uint8_t* data = source->Position();
  size_t length = source->BytesLeft();
  source->Skip(length);
  return EncodeBlock(data, length, destination);
}

bool WriteLzma2Block(const uint8_t* data, size_t length, ByteWriter* destination) {
  return EncodeBlock(data, length, destination);
}

}  // namespace voxpatch
