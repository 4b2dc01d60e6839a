// The writer of compressed-file containers (the tools' and tests' side; the
// updater only unpacks them): plain ones, and executable-aware ones whose
// executables travel as encoded programs plus a diff.

#ifndef VOXPATCH_CONTAINERWRITER_H
#define VOXPATCH_CONTAINERWRITER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compressedfile.h"
#include "executablekind.h"

namespace voxpatch {

class ByteWriter;

// One executable found in a file.
struct ContainerElement {
  uint64_t offset;
  uint64_t length;
  ExecutableKind kind;
};

// The executables of a file: the slices of a fat Mach-O file when every
// slice is usable, else the whole file when it is one executable.  Returns
// false (logged) only on an unexpected detection status; an unrecognised
// file gives an empty list.
bool FindContainerElements(const uint8_t* data, size_t length,
                           std::vector<ContainerElement>* elements);

// Builds a directive-2 container for the file into out.  Returns true when
// out holds a complete container.  false with *fatal clear sends the caller
// to plain compression (out is then empty); *fatal set means the file must
// not be written at all.
bool BuildExecutableContainer(const uint8_t* data, size_t length, uint32_t checksum,
                              ByteWriter* out, bool* fatal);

// Writes the container for input_path to output_path.
bool CompressLzmaFile(const char* input_path, const char* output_path, bool executable_aware);

}  // namespace voxpatch

using voxpatch::CompressLzmaFile;

#endif  // VOXPATCH_CONTAINERWRITER_H
