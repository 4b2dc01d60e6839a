// Executable-aware side (directive 2) of the compressed-file container: the
// executables found in a file travel as encoded programs, and a diff turns
// their re-assembled bytes back into the exact file.

#ifndef VOXPATCH_EXECUTABLECONTAINER_H
#define VOXPATCH_EXECUTABLECONTAINER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "executablekind.h"

namespace voxpatch {

class ByteReader;
class ByteWriter;

// Reads the encoded program held in one program_source stream, assembles it
// and appends its bytes to programs.  Logs the failing step.
bool AssembleContainerProgram(ByteReader* program_source, ByteWriter* programs);

}  // namespace voxpatch

#endif  // VOXPATCH_EXECUTABLECONTAINER_H
