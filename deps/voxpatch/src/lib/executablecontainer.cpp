/*
 * Turns one serialized stream bundle into assembled executable bytes. The bundle is parsed, an
 * encoded program is loaded from it and rebuilt into the output writer, and then the program is
 * freed. Each failing step logs its own message and yields false.
 */
#include "executablecontainer.h"

#include <string>
#include <utility>

#include "bytediff.h"
#include "bytereader.h"
#include "bytewriter.h"
#include "disassembledprogram.h"
#include "encodedprogram.h"
#include "executableparser.h"
#include "logstream.h"
#include "lzmaioout.h"
#include "streambundlereader.h"
#include "streambundlewriter.h"

namespace voxpatch {

namespace {

bool Fail(const char* message, int level = kLogError) {
  LogMessage(level, message);
  return false;
}

}  // namespace

bool AssembleContainerProgram(ByteReader* program_source, ByteWriter* programs) {
  StreamBundleReader program_set;
  if (!program_set.Parse(*program_source)) return Fail("could not init program_source set");
  EncodedProgram* program = nullptr;
  if (LoadEncodedProgram(&program_set, &program, TableEntriesFor(programs->Room())) != C_OK)
    return Fail("could not read encoded program");
  // The program is freed before the status is checked, so it is released whether or not rebuilding
  // succeeded.
  const PatchStatus status = RebuildExecutable(program, programs);
  FreeEncodedProgram(program);
  if (status != C_OK) return Fail("could not assemble program");
  return true;
}

}  // namespace voxpatch
