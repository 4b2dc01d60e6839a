// The maker of VXDIFF10 byte-level differences (the tools' and tests' side;
// the updater only applies them).

#ifndef VOXPATCH_BYTEDIFFWRITER_H
#define VOXPATCH_BYTEDIFFWRITER_H

#include "bytediff.h"

namespace voxpatch {

// Appends a diff that turns the bytes left in old into the bytes left in
// new_data; both readers are consumed.
bool CreateByteDiff(ByteReader* old, ByteReader* new_data, ByteWriter* diff, bool with_header,
                    int method);

}  // namespace voxpatch

#endif  // VOXPATCH_BYTEDIFFWRITER_H
