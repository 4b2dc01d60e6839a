/*
 * Writes a compressed-file container for a mapped input: a header of magic, CRC of the whole file
 * and directive, then the body. For executables, found as fat Mach-O slices or as the whole file,
 * each is disassembled, encoded into its own stream of a bundle and rebuilt, and a last stream
 * holds a diff from the rebuilt executables to the full file; the bundle goes out as one LZMA2
 * block. Any failure there falls back to a plain container holding the file as one block, unless
 * detection itself failed.
 */
#include "containerwriter.h"

#include <string>
#include <utility>

#include "bytediffwriter.h"
#include "bytereader.h"
#include "bytewriter.h"
#include "crc.h"
#include "disassembledprogram.h"
#include "encodedprogram.h"
#include "executablecontainer.h"
#include "executableparser.h"
#include "logstream.h"
#include "lzma2blockwriter.h"
#include "mappedfile.h"
#include "streambundlewriter.h"

namespace voxpatch {

namespace {

// Fat (universal) Mach-O files: big-endian header with up to eight slices.
const size_t kFatMinimumLength = 0x1000;
// Eight 20-byte records after the 8-byte header end at byte 168, inside the 4096-byte minimum, so
// records are read without a bounds check.
const uint32_t kFatMaxSlices = 8;
// Each record has five big-endian 32-bit fields; offset and size are read at bytes 8 and 12.
const size_t kFatRecordSize = 20;

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// Slices of a fat file.  True when slicing ran through without a stop and
// accepted at least one slice; a stop drops what was accepted before it.
bool SliceFatFile(const uint8_t* data, size_t length, std::vector<ContainerElement>* elements) {
  if (length < kFatMinimumLength) return false;
  if (data[0] != 0xCA || data[1] != 0xFE || data[2] != 0xBA || data[3] != 0xBE) return false;
  const uint32_t count = BigEndian32(data + 4);
  if (count > kFatMaxSlices) return false;

  std::vector<ContainerElement> accepted;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = data + 8 + kFatRecordSize * i;
    const uint64_t offset = BigEndian32(record + 8);
    const uint64_t size = BigEndian32(record + 12);
    const uint64_t end = offset + size;  // 64 bits: cannot wrap
    // A slice must lie inside the file and overlap no slice accepted before it; either failure
    // rejects the whole file.
    if (end > length) return false;
    for (const ContainerElement& e : accepted) {
      if (offset < e.offset + e.length && end > e.offset) return false;
    }
    ExecutableKind kind = EXE_UNKNOWN;
    size_t detected = 0;
    // An unrecognised slice is skipped; its bytes still reach the output through the whole-file
    // diff.
    if (IdentifyExecutable(data + offset, static_cast<size_t>(size), &kind, &detected) != C_OK)
      continue;
    if (detected > size) return false;
    // The element spans only the detected executable length, which may be shorter than the slice.
    accepted.push_back({offset, detected, kind});
  }
  if (accepted.empty()) return false;
  *elements = accepted;
  return true;
}

bool Fail(const char* message, int level = kLogError) {
  LogMessage(level, message);
  return false;
}

// Steps of the executable-aware writer; any failure is logged here.
bool WriteExecutableAware(const uint8_t* data, size_t length, uint32_t checksum,
                          const std::vector<ContainerElement>& elements, ByteWriter* out) {
  if (!out->PutVarint(kContainerMagic)) return Fail("could not write magic");
  if (!out->PutVarint(checksum)) return Fail("could not write crc");
  if (!out->PutVarint(kDirectiveExecutableAware))
    return Fail("could not write preprocess directive");

  StreamBundleWriter dis_and_diff;
  // One stream per executable, plus a last one for the diff.
  dis_and_diff.SetCount(elements.size() + 1);
  ByteWriter programs;
  for (size_t i = 0; i < elements.size(); ++i) {
    const ContainerElement& e = elements[i];
    DisassembledProgram* program = nullptr;
    if (DisassembleExecutable(data + e.offset, static_cast<size_t>(e.length), &program) != C_OK)
      return Fail("could not parse file", kLogWarning);
    if (TrimLabels(program) != C_OK) {
      FreeDisassembledProgram(program);
      return Fail("could not trim labels");
    }
    EncodedProgram* encoded = nullptr;
    // The disassembled program is freed whatever the encoding result.
    const PatchStatus encoded_status = EncodeReleasing(program, &encoded);
    FreeDisassembledProgram(program);
    if (encoded_status != C_OK) return Fail("could not encode program");

    StreamBundleWriter program_set;
    if (StoreEncodedProgram(encoded, &program_set) != C_OK) {
      FreeEncodedProgram(encoded);
      return Fail("could not write encode program");
    }
    if (!program_set.SerializeTo(dis_and_diff.stream(i))) {
      FreeEncodedProgram(encoded);
      return Fail("could not combine streams");
    }
    // Rebuilt executables are appended to programs in element order and form the old side of the
    // diff.
    const PatchStatus rebuilt = RebuildExecutable(encoded, &programs);
    FreeEncodedProgram(encoded);
    if (rebuilt != C_OK) return Fail("could not assemble program");
  }

  {
    ByteReader old_bytes(programs.Buffer(), programs.Length());
    ByteReader new_bytes(data, length);
    // The diff turns the rebuilt executables into the entire original file, so bytes outside the
    // executables, and any way a rebuild differs from its source, travel in the last stream.
    if (!CreateByteDiff(&old_bytes, &new_bytes, dis_and_diff.stream(elements.size()), false, 0))
      return Fail("could not generate diff");
  }
  // The rebuilt bytes are not needed once the diff exists, so their buffer is dropped before the
  // bundle is serialized and compressed.
  programs.ReleaseBuffer();

  ByteWriter body;
  if (!dis_and_diff.SerializeTo(&body)) return Fail("could not combine dis and dif");
  if (!WriteLzma2Block(body.Buffer(), body.Length(), out)) return Fail("could not compress file");
  return true;
}

// Same prefix as the executable-aware writer: magic, checksum of the whole input, then the
// directive telling how the body is encoded.
bool WriteContainerHeader(uint32_t checksum, uint32_t directive, ByteWriter* out) {
  if (!out->PutVarint(kContainerMagic)) {
    LogMessage(kLogError, "could not write magic");
    return false;
  }
  if (!out->PutVarint(checksum)) {
    LogMessage(kLogError, "could not write crc");
    return false;
  }
  if (!out->PutVarint(directive)) {
    LogMessage(kLogError, "could not write preprocess directive");
    return false;
  }
  return true;
}

// Directive 2 writer.  Returns true when out holds a complete container;
// false sends the caller to plain compression.  fatal is set when the file
// must not be written at all.
bool BuildExecutableAwareContainer(const uint8_t* data, size_t length, uint32_t checksum,
                                   ByteWriter* out, bool* fatal) {
  return BuildExecutableContainer(data, length, checksum, out, fatal);
}

bool BuildPlainContainer(const uint8_t* data, size_t length, uint32_t checksum, ByteWriter* out) {
  if (!WriteContainerHeader(checksum, kDirectivePlain, out)) return false;
  if (!WriteLzma2Block(data, length, out)) {
    LogMessage(kLogError, "could not compress file");
    return false;
  }
  return true;
}

}  // namespace

bool FindContainerElements(const uint8_t* data, size_t length,
                           std::vector<ContainerElement>* elements) {
  elements->clear();
  // A usable fat file wins; otherwise the list is cleared again and the whole file is tried as one
  // executable.
  if (SliceFatFile(data, length, elements)) return true;
  elements->clear();

  ExecutableKind kind = EXE_UNKNOWN;
  size_t detected = 0;
  const PatchStatus status = IdentifyExecutable(data, length, &kind, &detected);
  // An unrecognised file is not an error: the empty list leads to plain compression.
  if (status == C_INPUT_NOT_RECOGNIZED) return true;
  if (status != C_OK) {
    LogStream(kLogError) << "error detecting file type " << status;
    return false;
  }
  elements->push_back({0, detected, kind});
  return true;
}

bool BuildExecutableContainer(const uint8_t* data, size_t length, uint32_t checksum,
                              ByteWriter* out, bool* fatal) {
  *fatal = false;
  std::vector<ContainerElement> elements;
  // Only a detection failure is fatal; an unrecognised file or a failed executable-aware write
  // falls back to plain compression.
  if (!FindContainerElements(data, length, &elements)) {
    *fatal = true;
    return false;
  }
  if (elements.empty()) return false;  // not an executable: plain compression
  for (const ContainerElement& e : elements)
    LogStream(kLogDebug) << "detected " << ExecutableKindName(e.kind);

  // Built in a local writer so out changes only on success; on failure out is released and left
  // empty.
  ByteWriter container;
  if (WriteExecutableAware(data, length, checksum, elements, &container)) {
    *out = std::move(container);
    return true;
  }
  LogMessage(kLogWarning, "falling back to default compression");
  out->ReleaseBuffer();
  return false;
}

bool CompressLzmaFile(const char* input_path, const char* output_path, bool executable_aware) {
  MappedFile input(input_path, 0, MappedFile::kNormal);
  if (!input.IsValid()) {
    LogMessage(kLogError, "could not open file");
    return false;
  }
  const uint8_t* data = input.Data();
  const size_t length = static_cast<size_t>(input.Length());
  // The CRC covers the whole input and goes into whichever container's header is written.
  const uint32_t checksum = ComputeCrc(data, length);

  ByteWriter out;
  bool done = false;
  if (executable_aware) {
    bool fatal = false;
    done = BuildExecutableAwareContainer(data, length, checksum, &out, &fatal);
    if (fatal) return false;
  }
  if (!done) {
    ByteWriter plain;
    if (!BuildPlainContainer(data, length, checksum, &plain)) return false;
    out = std::move(plain);
  }
  if (WriteBufferToFile(output_path, out.Buffer(), out.Length()) < out.Length()) {
    LogMessage(kLogError, "could not write output file");
    return false;
  }
  return true;
}

}  // namespace voxpatch
