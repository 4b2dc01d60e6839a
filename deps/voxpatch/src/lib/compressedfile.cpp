/*
 * Unpacks a container file. DecompressLzmaFile maps the input, reads three varints (magic,
 * checksum and directive) and picks one of two paths. Directive 1 streams the LZMA2 body piece by
 * piece through a checksum into a staged output file, which is committed only after the checksum
 * matches. Directive 2 decompresses the whole body and parses it as a stream bundle. Every stream
 * but the last is an encoded program, and these are assembled into one buffer. The last stream is
 * applied as a diff against that buffer, and the result is checked and written whole. An
 * OutputBudget derived from max_output_size sets the limit of each buffer.
 */
#include "compressedfile.h"

#include <memory>
#include <new>
#include <utility>

#include "bytediff.h"
#include "bytereader.h"
#include "bytewriter.h"
#include "crc.h"
#include "executablecontainer.h"
#include "logstream.h"
#include "lzma2blockreader.h"
#include "lzmaioout.h"
#include "mappedfile.h"
#include "outputbudget.h"
#include "stagedoutputfile.h"
#include "streambundlereader.h"

namespace voxpatch {

namespace {

// Re-assembles the encoded program held in one program_source stream and
// appends its bytes to programs.
bool AssembleProgram(ByteReader* program_source, ByteWriter* programs) {
  return AssembleContainerProgram(program_source, programs);
}

// Directive 2: the body is a stream set of encoded programs followed by a
// diff that turns their assembled bytes into the file.
bool UnpackExecutableAware(ByteReader* container, const OutputBudget& budget, ByteWriter* output) {
  ByteWriter body;
  // The decompressed body is capped by the budget's decoded size, so a body that grows past it
  // cannot be held.
  body.SetLimit(budget.decoded());
  if (!ReadLzma2Block(container, &body)) {
    LogMessage(kLogError, "could not decompress file");
    return false;
  }
  StreamBundleReader dis_and_diff;
  if (!dis_and_diff.Parse(body.Buffer(), body.Length())) {
    LogMessage(kLogError, "could not init dif_and_dis set");
    return false;
  }
  const size_t count = dis_and_diff.count();
  // At least one program stream and the diff are needed. With count 3, streams 0 and 1 are
  // programs and stream 2 is the diff.
  if (count < 2) {
    LogMessage(kLogError, "dis_and_diff too small");
    return false;
  }
  ByteWriter programs;
  programs.SetLimit(budget.programs());
  for (size_t i = 0; i + 1 < count; ++i) {
    if (!AssembleProgram(dis_and_diff.stream(i), &programs)) return false;
  }
  ByteReader old;
  old.Attach(programs);
  // The diff is read without a header; the caller checks the checksum of the whole file instead.
  if (!ApplyByteDiff(old, dis_and_diff.stream(count - 1), output, false)) {
    LogMessage(kLogError, "could not apply diff");
    return false;
  }
  return true;
}

// Output of the plain decoder per round: the checksum and the write take
// each piece while it is still in the cache.
constexpr size_t kPlainChunk = 256u << 10;

// Directive 1, decoded as a stream: fixed-size pieces are checksummed and
// written as they come, into a file that takes the output's place only when
// the whole file matched its checksum.
bool UnpackPlain(const ByteReader& container, uint32_t checksum, const OutputBudget& budget,
                 const char* output_path, const voxfs::Folder* output_folder) {
  Lzma2BlockReader reader;
  if (!reader.Open(container)) {
    LogMessage(kLogError, "could not decompress file");
    return false;
  }
  const uint64_t size = reader.declared_size();
  // The declared size is checked before the buffer is allocated or the output is opened.
  if (size > budget.output()) {
    LogMessage(kLogError, "LZMA2 block larger than allowed");
    LogMessage(kLogError, "could not decompress file");
    return false;
  }
  // The buffer is the smaller of the declared size and kPlainChunk, and at least one byte. A
  // 100-byte file gets 100 bytes and an empty file gets 1 byte.
  const size_t chunk = size < kPlainChunk ? static_cast<size_t>(size) : kPlainChunk;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[chunk == 0 ? 1 : chunk]);
  if (!buffer) {
    LogMessage(kLogError, "could not decompress file");
    return false;
  }
  StagedOutputFile output;
  if (!output.Open(output_path, output_folder)) {
    LogMessage(kLogError, "could not write output file");
    return false;
  }
  uint32_t crc = ComputeCrc(nullptr, 0);
  for (uint64_t left = size; left != 0;) {
    const size_t n = left < chunk ? static_cast<size_t>(left) : chunk;
    if (!reader.ReadInto(buffer.get(), n)) {
      LogMessage(kLogError, "could not decompress file");
      return false;
    }
    crc = ExtendCrc(crc, buffer.get(), n);
    if (!output.Write(buffer.get(), n)) {
      LogMessage(kLogError, "could not write output file");
      return false;
    }
    left -= n;
  }
  size_t block_length = 0;
  // Finish closes the block after all declared bytes were read. A failure here fails the file even
  // though every byte already went to the staged file.
  if (!reader.Finish(&block_length)) {
    LogMessage(kLogError, "could not decompress file");
    return false;
  }
  reader.Close();
  // Returning before Commit leaves the staged file uncommitted.
  if (crc != checksum) {
    LogMessage(kLogError, "crc mismatch");
    return false;
  }
  if (!output.Commit()) {
    LogMessage(kLogError, "could not write output file");
    return false;
  }
  return true;
}

}  // namespace

bool DecompressLzmaFile(const char* input_path, const char* output_path) {
  // By default there is no size cap and directive 2 is allowed.
  return DecompressLzmaFile(input_path, output_path, UINT64_MAX, true);
}

bool DecompressLzmaFile(const char* input_path, const char* output_path, uint64_t max_output_size,
                        bool allow_executable_aware, const voxfs::Folder* output_folder) {
  MappedFile input(input_path, 0, MappedFile::kNormal);
  if (!input.IsValid()) {
    LogMessage(kLogError, "could not open lzma file");
    return false;
  }
  ByteReader container(input.Data(), static_cast<size_t>(input.Length()));
  uint32_t magic = 0;
  uint32_t checksum = 0;
  uint32_t directive = 0;
  if (!container.GetVarint(&magic) || !container.GetVarint(&checksum) ||
      !container.GetVarint(&directive)) {
    LogMessage(kLogError, "could not read lzma header");
    return false;
  }
  if (magic != kContainerMagic) {
    LogMessage(kLogError, "not lzma file");
    return false;
  }
  // This is refused before a budget is set up or anything is decoded.
  if (directive == kDirectiveExecutableAware && !allow_executable_aware) {
    LogMessage(kLogError, "executable-aware container not allowed here");
    return false;
  }
  const OutputBudget budget(max_output_size);
  if (directive == kDirectivePlain)
    return UnpackPlain(container, checksum, budget, output_path, output_folder);
  if (directive != kDirectiveExecutableAware) {
    LogMessage(kLogError, "Unknown preprocessing dirrective");
    return false;
  }
  ByteWriter output;
  output.SetLimit(budget.output());
  if (!UnpackExecutableAware(&container, budget, &output)) return false;
  // Unlike directive 1, the whole rebuilt file is held in memory and checksummed at once.
  if (ComputeCrc(output.Buffer(), output.Length()) != checksum) {
    LogMessage(kLogError, "crc mismatch");
    return false;
  }
  if (!StagedOutputFile::WriteWhole(output_path, output.Buffer(), output.Length(), output_folder)) {
    LogMessage(kLogError, "could not write output file");
    return false;
  }
  return true;
}

}  // namespace voxpatch
