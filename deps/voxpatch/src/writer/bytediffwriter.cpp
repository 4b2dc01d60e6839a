/*
 * Builds a byte diff from old to new. A suffix array of old gives each position of new its longest
 * match in old, and a match is kept only when it beats the alignment of the previous one. Each
 * kept match yields a control triple, bytewise differences in diffs and unmatched new bytes in
 * extra. The three streams then go out raw, as three LZMA2 blocks, or as one block of the raw
 * body, behind an optional magic and CRC.
 */
#include "bytediffwriter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crc.h"
#include "logstream.h"
#include "lzma2blockwriter.h"
#include "suffixarray.h"

namespace voxpatch {

namespace {

int64_t MatchLength(const uint8_t* a, int64_t a_length, const uint8_t* b, int64_t b_length) {
  int64_t i = 0;
  while (i < a_length && i < b_length && a[i] == b[i]) ++i;
  return i;
}

// Longest match of target in old through the sorted suffixes.
int64_t Search(const int32_t* suffixes, const uint8_t* old, int64_t old_size, const uint8_t* target,
               int64_t target_size, int64_t start, int64_t end, int64_t* position) {
  // Binary search over sorted suffix indices start..end, both inclusive, until they are adjacent.
  // Comparing only min(rest, target_size) bytes keeps memcmp inside both buffers, and a suffix
  // equal to a prefix of target moves end.
  while (end - start >= 2) {
    int64_t middle = start + (end - start) / 2;
    int64_t rest = old_size - suffixes[middle];
    int64_t n = rest < target_size ? rest : target_size;
    if (std::memcmp(old + suffixes[middle], target, static_cast<size_t>(n)) < 0)
      start = middle;
    else
      end = middle;
  }
  // The longest match sits beside where target would sort, so only the two final neighbours are
  // measured; a tie goes to end.
  int64_t x = MatchLength(old + suffixes[start], old_size - suffixes[start], target, target_size);
  int64_t y = MatchLength(old + suffixes[end], old_size - suffixes[end], target, target_size);
  if (x > y) {
    *position = suffixes[start];
    return x;
  }
  *position = suffixes[end];
  return y;
}

bool WriteRawBody(ByteWriter* control, ByteWriter* diffs, ByteWriter* extra, ByteWriter* out) {
  return out->PutSizeVarint(control->Length()) && out->PutSizeVarint(diffs->Length()) &&
         out->PutSizeVarint(extra->Length()) && out->Append(control) && out->Append(diffs) &&
         out->Append(extra);
}

}  // namespace

bool CreateByteDiff(ByteReader* old, ByteReader* new_data, ByteWriter* diff, bool with_header,
                    int method) {
  if (method < kByteDiffRaw || method > kByteDiffOneBlock) {
    LogMessage(kLogError, "Invalid compression method");
    return false;
  }
  const uint8_t* new_bytes = new_data->Position();
  const uint32_t crc = ComputeCrc(new_bytes, new_data->BytesLeft());

  const uint8_t* old_bytes = old->Position();
  // The suffix array takes int32_t lengths and positions, so each input is bounded by
  // kByteDiffMaxInput before the casts below.
  if (old->BytesLeft() > kByteDiffMaxInput) {
    LogMessage(kLogError, " old stream too large");
    return false;
  }
  const int64_t old_size = static_cast<int64_t>(old->BytesLeft());
  if (!old->Skip(static_cast<size_t>(old_size))) {
    LogMessage(kLogError, "error in old_stream size");
    return false;
  }

  int32_t* suffixes =
      static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (static_cast<size_t>(old_size) + 1)));
  if (suffixes == nullptr) return false;
  // Entry 0 holds the empty suffix, which sorts before all others, and the sorted suffixes of old
  // fill entries 1..old_size; Search therefore spans indices 0..old_size.
  suffixes[0] = static_cast<int32_t>(old_size);
  static const uint8_t kNothing = 0;
  // An empty old reader may have no buffer, and BuildSuffixArray rejects a null pointer even for
  // length 0, so a one-byte dummy is passed.
  if (BuildSuffixArray(old_bytes != nullptr ? old_bytes : &kNothing, suffixes + 1,
                       static_cast<int32_t>(old_size)) != 0) {
    std::free(suffixes);
    return false;
  }

  if (new_data->BytesLeft() > kByteDiffMaxInput) {
    std::free(suffixes);
    LogMessage(kLogError, " new stream too large");
    return false;
  }
  const int64_t new_size = static_cast<int64_t>(new_data->BytesLeft());
  if (!new_data->Skip(static_cast<size_t>(new_size))) {
    std::free(suffixes);
    LogMessage(kLogError, "error in new_stream size");
    return false;
  }

  ByteWriter control;
  ByteWriter diffs;
  ByteWriter extra;
  // Forward regions and extra regions each advance through new without overlap, so neither stream
  // exceeds new_size bytes.
  bool ok = diffs.Reserve(static_cast<size_t>(new_size) + 1) &&
            extra.Reserve(static_cast<size_t>(new_size) + 1);

  const uint8_t* o = old_bytes;
  const uint8_t* n = new_bytes;
  int64_t scan = 0;
  int64_t length = 0;
  int64_t position = 0;
  int64_t last_scan = 0;
  int64_t last_position = 0;
  // last_offset is position minus scan of the last kept match: the alignment against which
  // old_score counts bytes that already agree.
  int64_t last_offset = 0;
  while (ok && scan < new_size) {
    int64_t old_score = 0;
    int64_t scsc = scan += length;
    for (; scan < new_size; ++scan) {
      length = Search(suffixes, o, old_size, n + scan, new_size - scan, 0, old_size, &position);
      for (; scsc < scan + length; ++scsc) {
        int64_t at = scsc + last_offset;
        if (at >= 0 && at < old_size && o[at] == n[scsc]) ++old_score;
      }
      // Stop on a match exactly as good as the old alignment (skipped below), one beating it by
      // more than 8 bytes, or any gain on a match longer than 10240.
      if ((length == old_score && length != 0) || length > old_score + 8 ||
          (length > old_score && length > 10240))
        break;
      // Position scan leaves the counted window as scan moves on, so its agreement with the old
      // alignment is taken back out.
      int64_t at = scan + last_offset;
      if (at >= 0 && at < old_size && o[at] == n[scan]) --old_score;
    }
    // A match no better than the current alignment adds nothing; the outer loop steps over it and
    // searches on.
    if (length == old_score && scan != new_size) continue;

    // Forward extension of the previous match.
    int64_t length_forward = 0;
    {
      int64_t s = 0;
      int64_t best = 0;
      // Keeps the length where matches minus mismatches peaks: match, match, miss, match scores 1,
      // 2, 1, 2 and settles on length 2, since only a strictly higher score moves it.
      for (int64_t i = 0; last_scan + i < scan && last_position + i < old_size;) {
        if (o[last_position + i] == n[last_scan + i]) ++s;
        ++i;
        if (s * 2 - i > best * 2 - length_forward) {
          best = s;
          length_forward = i;
        }
      }
    }
    // Backward extension in front of the new match.
    int64_t length_back = 0;
    if (scan < new_size) {
      int64_t s = 0;
      int64_t best = 0;
      for (int64_t i = 1; scan >= last_scan + i && position >= i; ++i) {
        if (o[position - i] == n[scan - i]) ++s;
        if (s * 2 - i > best * 2 - length_back) {
          best = s;
          length_back = i;
        }
      }
    }
    // Split an overlap of the two extensions where it matches best.
    if (last_scan + length_forward > scan - length_back) {
      // Moves the boundary through the overlap to where forward matches minus backward matches
      // peak; split 0 hands the whole overlap to the backward extension.
      int64_t overlap = (last_scan + length_forward) - (scan - length_back);
      int64_t s = 0;
      int64_t best = 0;
      int64_t split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (n[last_scan + length_forward - overlap + i] ==
            o[last_position + length_forward - overlap + i])
          ++s;
        if (n[scan - length_back + i] == o[position - length_back + i]) --s;
        if (s > best) {
          best = s;
          split = i + 1;
        }
      }
      length_forward += split - overlap;
      length_back -= split;
    }

    uint8_t* d = diffs.PrepareTail(static_cast<size_t>(length_forward));
    ok = d != nullptr;
    if (!ok) break;
    for (int64_t i = 0; i < length_forward; ++i)
      d[i] = static_cast<uint8_t>(n[last_scan + i] - o[last_position + i]);
    diffs.CommitTail(static_cast<size_t>(length_forward));
    const int64_t extra_length = (scan - length_back) - (last_scan + length_forward);
    // Triple: diffed length, verbatim length, and the seek in old from the end of the diffed
    // region to the start of the next match region.
    ok = extra.Write(n + last_scan + length_forward, static_cast<size_t>(extra_length)) &&
         control.PutSignedVarint(static_cast<int32_t>(length_forward)) &&
         control.PutSignedVarint(static_cast<int32_t>(extra_length)) &&
         control.PutSignedVarint(
             static_cast<int32_t>((position - length_back) - (last_position + length_forward)));

    last_scan = scan - length_back;
    last_position = position - length_back;
    last_offset = position - scan;
  }
  std::free(suffixes);
  if (!ok) return false;

  if (with_header) {
    if (!diff->Write(kByteDiffMagic, sizeof(kByteDiffMagic)) || !diff->PutVarint(crc)) return false;
  }
  uint8_t method_byte = static_cast<uint8_t>(method);
  if (!diff->Write(&method_byte, 1) || !diff->PutSizeVarint(static_cast<uint64_t>(new_size)))
    return false;
  if (method == kByteDiffRaw) return WriteRawBody(&control, &diffs, &extra, diff);
  if (method == kByteDiffThreeBlocks) {
    return WriteLzma2Block(control.Buffer(), control.Length(), diff) &&
           WriteLzma2Block(diffs.Buffer(), diffs.Length(), diff) &&
           WriteLzma2Block(extra.Buffer(), extra.Length(), diff);
  }
  // The remaining in-range method compresses the raw body, its three lengths included, as one
  // block.
  ByteWriter body;
  if (!WriteRawBody(&control, &diffs, &extra, &body)) return false;
  return WriteLzma2Block(body.Buffer(), body.Length(), diff);
}

}  // namespace voxpatch
