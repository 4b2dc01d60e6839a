/*
 * Test helpers that build ensemble patches for x86-32 elements piece by piece and then serialize
 * them. MakeEnsemblePatch takes the CRC of both files and transforms each element range of the old
 * and new file with PatcherX86_32. It then rebuilds the new transformed elements on top of the old
 * file's bytes and stores four streams. SerializeEnsemblePatch writes up to five varint header
 * fields and, only when all five are written and with_body is set, an LZMA2 block holding the
 * stream set or an override body. The header_fields, with_body and body_override fields of the
 * parts can therefore yield truncated or altered patches.
 */
#include "ensemblepatchbuilder.h"

#include "bytediffwriter.h"
#include "bytereader.h"
#include "bytewriter.h"
#include "crc.h"
#include "lzma2blockwriter.h"
#include "patcherx86_32.h"
#include "streambundlereader.h"
#include "streambundlewriter.h"

using namespace voxpatch;

namespace voxpatch_test {

namespace {

std::string ToString(const ByteWriter& w) {
  return std::string(reinterpret_cast<const char*>(w.Buffer()), w.Length());
}

const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

std::vector<std::pair<uint32_t, uint32_t>> OldRanges(const std::vector<ElementSpec>& elements) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const ElementSpec& e : elements) ranges.emplace_back(e.old_offset, e.old_length);
  return ranges;
}

std::vector<std::pair<uint32_t, uint32_t>> NewRanges(const std::vector<ElementSpec>& elements) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const ElementSpec& e : elements) ranges.emplace_back(e.new_offset, e.new_length);
  return ranges;
}

}  // namespace

// Writes count first, then every kind, then each offset and length pair, all as varints. Count is
// written exactly as given and is never compared with the sizes of kinds or ranges.
std::string ElementDescriptions(uint32_t count, const std::vector<uint32_t>& kinds,
                                const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  ByteWriter w;
  w.PutVarint(count);
  for (uint32_t kind : kinds) w.PutVarint(kind);
  for (const auto& range : ranges) {
    w.PutVarint(range.first);
    w.PutVarint(range.second);
  }
  return ToString(w);
}

// Only the old offsets and lengths go into the descriptions; the new ranges never appear in this
// stream.
std::string ElementDescriptions(const std::vector<ElementSpec>& elements) {
  std::vector<uint32_t> kinds;
  for (const ElementSpec& e : elements) kinds.push_back(e.kind);
  return ElementDescriptions(static_cast<uint32_t>(elements.size()), kinds, OldRanges(elements));
}

// Builds one empty nested bundle per element, so a count of 2 gives an outer bundle holding two
// empty bundles.
std::string PredictionBytes(size_t count) {
  StreamBundleWriter prediction;
  for (size_t i = 0; i < count; ++i) {
    StreamBundleWriter empty;
    prediction.PutNestedBundle(&empty);
  }
  ByteWriter flat;
  prediction.SerializeTo(&flat);
  return ToString(flat);
}

// Each range gets a fresh patcher over the whole file, set up from a description holding just that
// range's offset and length, and transformed with an empty parameter reader. On any failure it
// returns false and leaves *out unchanged.
bool TransformedBytes(const std::string& file,
                      const std::vector<std::pair<uint32_t, uint32_t>>& ranges, std::string* out) {
  StreamBundleWriter transformed;
  for (const auto& range : ranges) {
    PatcherX86_32 patcher(Bytes(file), file.size());
    ByteWriter description;
    description.PutVarint(range.first);
    description.PutVarint(range.second);
    ByteReader reader(description.Buffer(), description.Length());
    if (patcher.Setup(&reader) != C_OK) return false;
    StreamBundleReader no_parameters;
    StreamBundleWriter element;
    if (patcher.TransformElement(&no_parameters, &element) != C_OK) return false;
    if (!transformed.PutNestedBundle(&element)) return false;
  }
  ByteWriter flat;
  if (!transformed.SerializeTo(&flat)) return false;
  *out = ToString(flat);
  return true;
}

// The blob starts as a copy of old_file, and RebuildElement writes into it after those bytes.
// Exactly count nested bundles are read, and it fails if the set holds fewer.
bool FinalInput(const std::string& old_file, const std::string& transformed, size_t count,
                std::string* out) {
  StreamBundleReader set;
  if (!set.Parse(Bytes(transformed), transformed.size())) return false;
  ByteWriter blob;
  blob.Write(old_file.data(), old_file.size());
  for (size_t i = 0; i < count; ++i) {
    StreamBundleReader element;
    if (!set.GetNestedBundle(&element)) return false;
    PatcherX86_32 patcher(Bytes(old_file), old_file.size());
    if (patcher.RebuildElement(&element, &blob) != C_OK) return false;
  }
  *out = ToString(blob);
  return true;
}

// Produces the byte diff that takes old_bytes to new_bytes, returned as the raw writer contents.
std::string DiffBytes(const std::string& old_bytes, const std::string& new_bytes) {
  ByteReader old_reader(Bytes(old_bytes), old_bytes.size());
  ByteReader new_reader(Bytes(new_bytes), new_bytes.size());
  ByteWriter diff;
  CreateByteDiff(&old_reader, &new_reader, &diff, false, 0);
  return ToString(diff);
}

bool MakeEnsemblePatch(const std::string& old_file, const std::string& new_file,
                       const std::vector<ElementSpec>& elements, EnsemblePatchParts* parts) {
  parts->source_checksum = ComputeCrc(old_file.data(), old_file.size());
  parts->target_checksum = ComputeCrc(new_file.data(), new_file.size());

  const std::string prediction = PredictionBytes(elements.size());
  std::string old_transformed, new_transformed, final_input;
  if (!TransformedBytes(old_file, OldRanges(elements), &old_transformed) ||
      !TransformedBytes(new_file, NewRanges(elements), &new_transformed) ||
      !FinalInput(old_file, new_transformed, elements.size(), &final_input))
    return false;
  // The prediction header field records the size of the rebuilt final input rather than any file
  // length.
  parts->prediction = static_cast<uint32_t>(final_input.size());
  // The stream order is element descriptions, prediction diff, transformed-element diff, then the
  // diff from the final input to the new file. The prediction diff compares identical inputs.
  parts->streams = {ElementDescriptions(elements), DiffBytes(prediction, prediction),
                    DiffBytes(old_transformed, new_transformed), DiffBytes(final_input, new_file)};
  return true;
}

// Treats the whole old file as one element mapped onto itself at offset 0, so both checksums are
// equal. The transformed-element diff is taken between empty strings.
EnsemblePatchParts WholeFileElementPatch(const std::string& old_file, uint32_t kind) {
  EnsemblePatchParts parts;
  const uint32_t length = static_cast<uint32_t>(old_file.size());
  parts.source_checksum = parts.target_checksum = ComputeCrc(old_file.data(), old_file.size());
  parts.prediction = length;
  parts.streams = {ElementDescriptions({{kind, 0, length, 0, length}}),
                   DiffBytes(PredictionBytes(1), PredictionBytes(1)), DiffBytes("", ""),
                   DiffBytes(old_file, old_file)};
  return parts;
}

std::string StreamSetBytes(const std::vector<std::string>& streams) {
  StreamBundleWriter set;
  // The loop stops at set.count() as well as streams.size(), so it never indexes past the streams
  // the set actually holds.
  set.SetCount(streams.size());
  for (size_t i = 0; i < streams.size() && i < set.count(); ++i)
    set.stream(i)->Write(streams[i].data(), streams[i].size());
  ByteWriter flat;
  set.SerializeTo(&flat);
  return ToString(flat);
}

std::string SerializeEnsemblePatch(const EnsemblePatchParts& parts) {
  ByteWriter out;
  const uint32_t fields[5] = {parts.magic, parts.version, parts.source_checksum,
                              parts.target_checksum, parts.prediction};
  // header_fields limits which of the five fields are written. For example, 3 writes magic,
  // version and source checksum, and no body follows.
  for (int i = 0; i < parts.header_fields && i < 5; ++i) out.PutVarint(fields[i]);
  if (parts.header_fields >= 5 && parts.with_body) {
    // Any non-empty body_override replaces the serialized stream set; an empty one falls back to
    // the streams.
    const std::string body =
        parts.body_override.empty() ? StreamSetBytes(parts.streams) : parts.body_override;
    WriteLzma2Block(Bytes(body), body.size(), &out);
  }
  return ToString(out);
}

}  // namespace voxpatch_test
