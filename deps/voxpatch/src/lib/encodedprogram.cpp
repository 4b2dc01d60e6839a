/*
 * Holds a program as parallel tables: ops, origins, copy counts, copy bytes, abs32 and rel32 label
 * indexes, and label addresses. The Append and Set calls fill these tables, and they are written
 * to and read from a bundle of varint streams. Rebuild then walks the ops in order, and each op
 * takes the next entry of its own table, so the tables must stay in lockstep with the op sequence.
 * ABS32 ops record the addresses they write to, and a PE or ELF relocation table is generated from
 * these once the walk ends. The releasing variants free table memory, or return consumed pages, as
 * they go.
 */
#include "encodedprogram.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>

#include "addressdirectory.h"
#include "armbranchcodec.h"
#include "arraygrowth.h"
#include "bytereader.h"
#include "bytewriter.h"
#include "hugepages.h"
#include "logstream.h"
#include "streambundlereader.h"
#include "streambundlewriter.h"
#include "varint.h"

namespace voxpatch {

namespace {

// Stream numbers of a written program.
enum : size_t {
  // The image base is written as a varint at the front of this stream, and the origins table
  // follows it.
  kStreamOrigins = 0,  // image base, then the origins
  kStreamOps = 1,
  kStreamCopyBytes = 2,
  kStreamAbs32Indexes = 3,
  kStreamRel32Indexes = 4,
  kStreamAbs32Addresses = 5,
  kStreamRel32Addresses = 6,
  kStreamCopyCounts = 7,
  // Stream 8 carries nothing, but SerializeTables needs the sink to have it and Deserialize
  // rejects it if it holds any bytes.
  kStreamUnused = 8,
};

// A block entry keeps only 12 bits of page offset, so one page has at most 4096 distinct offsets.
const uint32_t kMaxRelocationsPerBlock = 4096;

// Seven bits per byte: for 300, one shift leaves 2, which is below 0x80, so the size is 2.
size_t VarintSize(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// The bytes that WriteTable or WriteAddressTable give for a table.
uint64_t TableBytes(const GrowableArray<uint32_t>& table, bool deltas) {
  // Each value costs 1 to 5 bytes by the thresholds below. For example, a delta-coded {100, 300}
  // costs 1 for the count, 1 for 100 and 2 for the delta 200, which is 4 bytes in all.
  uint64_t total = VarintSize(table.size());
  uint32_t previous = 0;
  for (uint32_t value : table) {
    // A decreasing address wraps: 100 after 300 stores 0xFFFFFF38, which costs 5 bytes.
    const uint32_t stored = deltas ? value - previous : value;
    previous = value;
    total += 1 + (stored >= (1u << 7)) + (stored >= (1u << 14)) + (stored >= (1u << 21)) +
             (stored >= (1u << 28));
  }
  return total;
}

// The count comes first, then each value as a plain varint.
bool WriteTable(ByteWriter* out, const GrowableArray<uint32_t>& table) {
  if (!out->PutSizeVarint(table.size())) return false;
  for (uint32_t value : table) {
    if (!out->PutVarint(value)) return false;
  }
  return true;
}

// Addresses are delta-coded (wrapping 32-bit differences).
bool WriteAddressTable(ByteWriter* out, const GrowableArray<uint32_t>& table) {
  if (!out->PutSizeVarint(table.size())) return false;
  uint32_t previous = 0;
  for (uint32_t value : table) {
    // The subtraction wraps in 32 bits, and ReadAddressTable's wrapping sum undoes it.
    if (!out->PutVarint(value - previous)) return false;
    previous = value;
  }
  return true;
}

// Reads a count and checks it against what the stream can hold (every entry
// takes at least one byte, so a larger count is malformed) and against the
// entries the program may still hold in all, which it then takes from.
bool ReadCount(ByteReader* in, uint32_t* count, size_t* entries_left) {
  uint32_t value = 0;
  if (!in->GetVarint(&value)) return false;
  // Because the count cannot exceed the bytes left in the stream, the reserve that follows is
  // bounded by the stream's size.
  if (value > in->BytesLeft() || value > *entries_left) return false;
  *entries_left -= value;
  *count = value;
  return true;
}

bool ReadTable(ByteReader* in, GrowableArray<uint32_t>* table, size_t* entries_left) {
  uint32_t count = 0;
  if (!ReadCount(in, &count, entries_left)) return false;
  table->clear();
  if (!table->reserve(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t value = 0;
    if (!in->GetVarint(&value)) return false;
    table->push_back(value);
  }
  return true;
}

bool ReadAddressTable(ByteReader* in, GrowableArray<uint32_t>* table, size_t* entries_left) {
  uint32_t count = 0;
  if (!ReadCount(in, &count, entries_left)) return false;
  table->clear();
  if (!table->reserve(count)) return false;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t delta = 0;
    if (!in->GetVarint(&delta)) return false;
    // The sum wraps just as the writer's difference did: deltas 300 and 0xFFFFFF38 give back 300
    // and then 100.
    sum += delta;
    table->push_back(sum);
  }
  return true;
}

// With release_read, the stream's front goes back as the bytes are copied,
// so that the stream and the table are not both held whole.
bool ReadBytes(ByteReader* in, GrowableArray<uint8_t>* table, size_t* entries_left,
               bool release_read) {
  uint32_t count = 0;
  if (!ReadCount(in, &count, entries_left)) return false;
  table->clear();
  if (!table->reserve(count)) return false;
  // The bytes are copied in 1 MiB pieces so that pages can be released between pieces.
  const size_t kPiece = 1024 * 1024;
  const uintptr_t page = SystemPageSize();
  // This is the stream position just after the count varint, where the byte data begins.
  uintptr_t released = reinterpret_cast<uintptr_t>(in->Position());  // what went back ends here
  for (size_t done = 0; done < count;) {
    const size_t piece = count - done < kPiece ? count - done : kPiece;
    if (!in->Read(table->data() + done, piece)) return false;
    done += piece;
    // Whole pages only; the one the read stopped in goes with the next piece.
    const uintptr_t cut = reinterpret_cast<uintptr_t>(in->Position()) & ~(page - 1);
    if (release_read && cut > released) {
      ReleasePages(reinterpret_cast<uint8_t*>(released), cut - released);
      released = cut;
    }
  }
  // The bytes were written straight into reserved capacity, so the size is set only after all of
  // them are in.
  return table->set_size(count);
}

// Little-endian: 0x11223344 is written as 44 33 22 11.
bool Write32(ByteWriter* out, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return out->Write(bytes, 4);
}

bool Write16(ByteWriter* out, uint32_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return out->Write(bytes, 2);
}

}  // namespace

// Grows each table's capacity ahead of building, keeping what it already holds, so that later
// appends need fewer reallocations.
void EncodedProgram::ReserveForBuilding(size_t ops, size_t origins, size_t copy_counts,
                                        size_t copy_bytes, size_t abs32_ix, size_t rel32_ix) {
  GrowPreserving(&ops_, ops);
  GrowPreserving(&origins_, origins);
  GrowPreserving(&copy_counts_, copy_counts);
  // Room for the count in front as well, so that a releasing write can
  // turn the table into its stream in place.
  GrowPreserving(&copy_bytes_, copy_bytes + kMaxVarintLength);
  GrowPreserving(&abs32_ix_, abs32_ix);
  GrowPreserving(&rel32_ix_, rel32_ix);
}

bool EncodedProgram::AppendOrigin(uint32_t rva) {
  // The ORIGIN op and its RVA go in together, because Rebuild takes one origins entry per ORIGIN
  // op.
  return AppendOp(ORIGIN) && origins_.push_back(rva);
}

// Consecutive copies merge into one COPY run. For example, AppendCopy(1, a) gives a COPY1 op; a
// following AppendCopy(3, b) turns it into COPY with count 1 and then extends that count to 4,
// with the bytes a b b b.
bool EncodedProgram::AppendCopy(size_t count, const uint8_t* bytes) {
  if (count == 0) {
    // An empty run still merges: a single byte before it becomes a run of
    // one, and with no run before it an empty run starts.
    if (!ops_.empty() && ops_[ops_.size() - 1] == COPY1) {
      // The COPY1's byte is already in copy_bytes_, so only its count of 1 has to be added.
      ops_[ops_.size() - 1] = COPY;
      return copy_counts_.push_back(1);
    }
    // A trailing COPY run absorbs an empty copy without change.
    if (!ops_.empty() && ops_[ops_.size() - 1] == COPY) return true;
    return AppendOp(COPY) && copy_counts_.push_back(0);
  }
  while (count != 0) {
    // One op's count is 32 bits; longer runs continue in a further op.
    if (!ops_.empty() && ops_[ops_.size() - 1] == COPY1) {
      ops_[ops_.size() - 1] = COPY;
      if (!copy_counts_.push_back(1)) return false;
    }
    if (!ops_.empty() && ops_[ops_.size() - 1] == COPY && !copy_counts_.empty() &&
        copy_counts_[copy_counts_.size() - 1] != 0xFFFFFFFFu) {
      uint32_t& last = copy_counts_[copy_counts_.size() - 1];
      // For example, with last at 0xFFFFFFF0 and count 0x20, take is 0xF. The remaining 0x11 bytes
      // go round again and, finding last full, start a new COPY op.
      const size_t room = 0xFFFFFFFFu - last;
      const size_t take = count < room ? count : room;
      if (!copy_bytes_.append(bytes, take)) return false;
      last += static_cast<uint32_t>(take);
      bytes += take;
      count -= take;
      continue;
    }
    // A lone byte with no run before it becomes a COPY1 op, which has no copy_counts_ entry.
    if (count == 1) {
      return AppendOp(COPY1) && copy_bytes_.append(bytes, 1);
    }
    // A run longer than 32 bits is split here, and the loop continues with the remainder.
    const size_t take = count < 0xFFFFFFFFu ? count : 0xFFFFFFFFu;
    if (!AppendOp(COPY) || !copy_counts_.push_back(static_cast<uint32_t>(take)) ||
        !copy_bytes_.append(bytes, take))
      return false;
    bytes += take;
    count -= take;
  }
  return true;
}

// The label index is resolved through rel32_rva_ only in Rebuild, so the address can be set after
// this call.
bool EncodedProgram::AppendRel32(uint32_t label_index) {
  return AppendOp(REL32) && rel32_ix_.push_back(label_index);
}

bool EncodedProgram::AppendAbs32(uint32_t label_index) {
  return AppendOp(ABS32) && abs32_ix_.push_back(label_index);
}

// The compressed op is stored as the op itself; Rebuild's default case decodes its bits 12..15 as
// a selector from 1 to 5.
bool EncodedProgram::AppendArmRel32(uint16_t compressed_op, uint32_t label_index) {
  return AppendOp(compressed_op) && rel32_ix_.push_back(label_index);
}

// A flag of 1 selects PE32, which Rebuild emits with type 3; any other value selects PE32+,
// emitted with type 10.
bool EncodedProgram::AppendPeRelocTable(int flag) {
  return AppendOp(flag == 1 ? MAKE_PE_RELOCATION_TABLE : MAKE_PE64_RELOCATION_TABLE);
}

bool EncodedProgram::AppendElfRelocTable() {
  return AppendOp(MAKE_ELF_RELOCATION_TABLE);
}

bool EncodedProgram::AppendElfArmRelocTable() {
  return AppendOp(MAKE_ELF_ARM_RELOCATION_TABLE);
}

// Pads the table with kUnassigned up to the index. For example, an empty table with index 2
// becomes [U, U, rva]. A negative index fails.
bool EncodedProgram::SetAddress(GrowableArray<uint32_t>* table, int32_t index, uint32_t rva) {
  if (index < 0) return false;
  const size_t slot = static_cast<size_t>(index);
  while (table->size() <= slot) {
    if (!table->push_back(kUnassigned)) return false;
  }
  (*table)[slot] = rva;
  return true;
}

bool EncodedProgram::ReserveRel32Addresses(size_t count) {
  return ReservePreserving(&rel32_rva_, count);
}

bool EncodedProgram::ReserveAbs32Addresses(size_t count) {
  return ReservePreserving(&abs32_rva_, count);
}

bool EncodedProgram::SetRel32Address(int32_t index, uint32_t rva) {
  return SetAddress(&rel32_rva_, index, rva);
}

bool EncodedProgram::SetAbs32Address(int32_t index, uint32_t rva) {
  return SetAddress(&abs32_rva_, index, rva);
}

// Each unassigned slot takes the previous slot's value, or 0 at the front: [U, 50, U, U, 70]
// becomes [0, 50, 50, 50, 70]. The repeats then cost one byte each as zero deltas.
bool EncodedProgram::FinishLabels() {
  for (GrowableArray<uint32_t>* table : {&abs32_rva_, &rel32_rva_}) {
    uint32_t previous = 0;
    for (uint32_t& value : *table) {
      if (value == kUnassigned) value = previous;
      previous = value;
    }
  }
  return true;
}

bool EncodedProgram::WriteStreamTable(StreamBundleWriter* sink, size_t which, bool release) {
  ByteWriter* out = sink->stream(which);
  if (which == kStreamCopyBytes) {
    const size_t count = copy_bytes_.size();
    // The in-place path applies only when releasing, when the count fits a 32-bit varint, and when
    // neither the empty target stream nor the table has failed.
    if (release && count <= 0xFFFFFFFFu && out->Length() == 0 && !out->Failed() &&
        !copy_bytes_.failed()) {
      uint8_t prefix[kMaxVarintLength];
      const size_t prefix_length = EncodeVarint(static_cast<uint32_t>(count), prefix);
      // ReserveForBuilding left kMaxVarintLength spare bytes for this prefix; without that spare
      // room the copying path below is taken.
      if (copy_bytes_.capacity() - count >= prefix_length) {
        // The table becomes the stream: its bytes move up behind the count.
        std::memmove(copy_bytes_.data() + prefix_length, copy_bytes_.data(), count);
        std::memcpy(copy_bytes_.data(), prefix, prefix_length);
        copy_bytes_.set_size(count + prefix_length);
        // The table's buffer moves into the writer, and the stream takes it without a second copy
        // of the bytes.
        ByteWriter taken(static_cast<GrowableArray<uint8_t>&&>(copy_bytes_));
        return out->Append(&taken);
      }
    }
    // This path reserves exactly the count varint plus the bytes, then writes both.
    const bool ok = out->Reserve(out->Length() + VarintSize(count) + count) &&
                    out->PutSizeVarint(count) && out->Write(copy_bytes_.data(), count);
    // When releasing, the table is cleared whether or not the write succeeded.
    if (release) copy_bytes_.clear();
    return ok;
  }

  GrowableArray<uint32_t>* table = nullptr;
  bool deltas = false;
  switch (which) {
    case kStreamOrigins:
      table = &origins_;
      break;
    case kStreamOps:
      table = &ops_;
      break;
    case kStreamAbs32Indexes:
      table = &abs32_ix_;
      break;
    case kStreamRel32Indexes:
      table = &rel32_ix_;
      break;
    case kStreamAbs32Addresses:
      table = &abs32_rva_;
      deltas = true;
      break;
    case kStreamRel32Addresses:
      table = &rel32_rva_;
      deltas = true;
      break;
    case kStreamCopyCounts:
      table = &copy_counts_;
      break;
    default:
      return false;
  }
  // The stream gets its exact size up front; the op stream at least the op
  // count plus 5 bytes.
  const uint64_t exact = out->Length() + TableBytes(*table, deltas);
  uint64_t wanted = exact;
  if (which == kStreamOps) {
    const uint64_t floor = static_cast<uint64_t>(out->Length()) + table->size() + 5;
    if (floor > wanted) wanted = floor;
  }
  bool ok =
      wanted <= std::numeric_limits<size_t>::max() && out->Reserve(static_cast<size_t>(wanted));
  ok = ok && (deltas ? WriteAddressTable(out, *table) : WriteTable(out, *table));
  // A released table is emptied even after a failed write.
  if (release) table->clear();
  return ok;
}

bool EncodedProgram::SerializeTables(StreamBundleWriter* sink, bool release) {
  // The sink must have a stream at index 8 or above, that is, at least nine streams.
  if (sink->count() <= kStreamUnused) return false;
  // Only the low 32 bits of the image base are written. The origins table is later appended behind
  // it in the same stream.
  if (!sink->stream(kStreamOrigins)->PutVarint(static_cast<uint32_t>(image_base_))) return false;

  // The order in which the tables reach their streams; within a stream only
  // the order of its own contents matters.
  size_t order[] = {kStreamAbs32Addresses, kStreamRel32Addresses,
                    kStreamOrigins,        kStreamOps,
                    kStreamCopyCounts,     kStreamCopyBytes,
                    kStreamAbs32Indexes,   kStreamRel32Indexes};
  // Without release the listed order is used as it stands.
  if (release) {
    // The largest table first: each one freed makes room for the next
    // streams.
    auto bytes_of = [this](size_t which) -> uint64_t {
      switch (which) {
        case kStreamOrigins:
          return 4ull * origins_.size();
        case kStreamOps:
          return 4ull * ops_.size();
        case kStreamCopyBytes:
          return copy_bytes_.size();
        case kStreamAbs32Indexes:
          return 4ull * abs32_ix_.size();
        case kStreamRel32Indexes:
          return 4ull * rel32_ix_.size();
        case kStreamAbs32Addresses:
          return 4ull * abs32_rva_.size();
        case kStreamRel32Addresses:
          return 4ull * rel32_rva_.size();
        default:
          // The default case is kStreamCopyCounts.
          return 4ull * copy_counts_.size();
      }
    };
    // stable_sort keeps the listed order among tables of equal size, so empty tables still follow
    // that order.
    std::stable_sort(std::begin(order), std::end(order),
                     [&](size_t a, size_t b) { return bytes_of(a) > bytes_of(b); });
  }
  // Every table is written even after an earlier one failed.
  bool ok = true;
  // The &= does not short-circuit, so each WriteStreamTable call still runs.
  for (size_t which : order) ok &= WriteStreamTable(sink, which, release);
  return ok;
}

bool EncodedProgram::Serialize(StreamBundleWriter* sink) {
  return SerializeTables(sink, false);
}

bool EncodedProgram::SerializeReleasing(StreamBundleWriter* sink) {
  // The tables are written releasing, then all of them, including abs32_relocs_, are emptied
  // whatever the result.
  const bool ok = SerializeTables(sink, true);
  // Also when the image base could not be written, nothing is kept.
  for (GrowableArray<uint32_t>* table : {&abs32_rva_, &rel32_rva_, &ops_, &origins_, &copy_counts_,
                                         &abs32_ix_, &rel32_ix_, &abs32_relocs_})
    table->clear();
  copy_bytes_.clear();
  return ok;
}

bool EncodedProgram::Deserialize(StreamBundleReader* source, size_t max_entries,
                                 bool release_read) {
  size_t left = max_entries;
  // Streams 0 to 7 must exist; stream 8 may be absent, and the check below allows for a null.
  if (source->count() < 8) return false;
  ByteReader* origins = source->stream(kStreamOrigins);
  // Kept so that the image base's bytes are released together with the origins table.
  const uint8_t* const origins_start = origins->Position();
  uint32_t base = 0;
  if (!origins->GetVarint(&base)) return false;
  image_base_ = base;

  // A stream's table is read whole before the next; with release_read its
  // bytes then go back.
  auto table = [&](ByteReader* in, GrowableArray<uint32_t>* into, bool differences,
                   const uint8_t* start) {
    if (start == nullptr) start = in->Position();
    // Every table draws from the one budget left, so max_entries caps the entries of all the
    // tables together.
    const bool ok = differences ? ReadAddressTable(in, into, &left) : ReadTable(in, into, &left);
    if (ok && release_read)
      ReleasePages(const_cast<uint8_t*>(start), static_cast<size_t>(in->Position() - start));
    return ok;
  };
  if (!table(source->stream(kStreamAbs32Addresses), &abs32_rva_, true, nullptr) ||
      !table(source->stream(kStreamRel32Addresses), &rel32_rva_, true, nullptr) ||
      !table(origins, &origins_, false, origins_start) ||
      !table(source->stream(kStreamOps), &ops_, false, nullptr) ||
      !table(source->stream(kStreamCopyCounts), &copy_counts_, false, nullptr) ||
      !ReadBytes(source->stream(kStreamCopyBytes), &copy_bytes_, &left, release_read) ||
      !table(source->stream(kStreamAbs32Indexes), &abs32_ix_, false, nullptr) ||
      !table(source->stream(kStreamRel32Indexes), &rel32_ix_, false, nullptr))
    return false;

  // Each stream, stream 8 included, must be read to its end; trailing bytes make the program
  // malformed.
  for (size_t i = 0; i <= kStreamUnused; ++i) {
    ByteReader* stream = source->stream(i);
    if (stream != nullptr && !stream->Empty()) return false;
  }
  return true;
}

// The address tracks the RVA of the next output byte and is set by ORIGIN ops. Each other op
// advances it by the bytes it writes. A relocation-table op sends all later bytes to side, so that
// the generated table can be placed ahead of them.
bool EncodedProgram::Rebuild(ByteWriter* output, bool release_consumed) {
  uint32_t address = 0;
  size_t ix_origin = 0;
  size_t ix_count = 0;
  size_t ix_byte = 0;
  size_t ix_abs32 = 0;
  size_t ix_rel32 = 0;
  bool pe_pending = false;
  bool elf_pending = false;
  uint16_t pe_type = 3;
  uint32_t elf_type = 8;
  // Bytes behind a relocation table wait here until the table is made; they
  // count against the same cap as the output.
  ByteWriter side;
  side.SetLimit(output->Room());
  ByteWriter* out = output;

  abs32_relocs_.clear();
  if (abs32_relocs_.failed()) return false;

  // Used-up table fronts go back every so many ops.
  const size_t kReleaseStep = 64 * 1024;
  size_t ix_op = 0;
  auto release = [&]() {
    ReleasePages(ops_.data(), ix_op * sizeof(uint32_t));
    ReleasePages(origins_.data(), ix_origin * sizeof(uint32_t));
    ReleasePages(copy_counts_.data(), ix_count * sizeof(uint32_t));
    ReleasePages(copy_bytes_.data(), ix_byte);
    ReleasePages(abs32_ix_.data(), ix_abs32 * sizeof(uint32_t));
    ReleasePages(rel32_ix_.data(), ix_rel32 * sizeof(uint32_t));
  };

  for (uint32_t op : ops_) {
    // Every 65536 ops, the table fronts already consumed are released. The current op was copied
    // out before this point, so its entry may go too.
    if (release_consumed && ++ix_op % kReleaseStep == 0) release();
    switch (op) {
      case ORIGIN:
        if (ix_origin >= origins_.size()) return false;
        address = origins_[ix_origin++];
        break;
      case COPY: {
        if (ix_count >= copy_counts_.size()) return false;
        const uint32_t count = copy_counts_[ix_count++];
        // Comparing with the remaining size avoids overflow in ix_byte + count.
        if (count > copy_bytes_.size() - ix_byte) return false;
        if (!out->Write(copy_bytes_.data() + ix_byte, count)) return false;
        ix_byte += count;
        address += count;
        break;
      }
      case COPY1:
        if (ix_byte >= copy_bytes_.size()) return false;
        if (!out->Write(copy_bytes_.data() + ix_byte, 1)) return false;
        ++ix_byte;
        address += 1;
        break;
      case REL32: {
        if (ix_rel32 >= rel32_ix_.size()) return false;
        const uint32_t index = rel32_ix_[ix_rel32++];
        if (index >= rel32_rva_.size()) return false;
        // The displacement is taken from the end of the 4-byte field: a target of 0x2000 at
        // address 0x1000 gives 0xFFC.
        if (!Write32(out, rel32_rva_[index] - (address + 4))) return false;
        address += 4;
        break;
      }
      case ABS32: {
        if (ix_abs32 >= abs32_ix_.size()) return false;
        const uint32_t index = abs32_ix_[ix_abs32++];
        if (index >= abs32_rva_.size()) return false;
        // The address is recorded before it advances, so the relocation table points at this
        // 4-byte field.
        if (!abs32_relocs_.push_back(address)) return false;
        // The label RVA plus the image base's low 32 bits, with wrapping.
        if (!Write32(out, abs32_rva_[index] + static_cast<uint32_t>(image_base_))) return false;
        address += 4;
        break;
      }
      case MAKE_PE_RELOCATION_TABLE:
      case MAKE_PE64_RELOCATION_TABLE:
        // Only one PE relocation-table op may occur per program.
        if (pe_pending) return false;
        pe_pending = true;
        // 10 and 3 are the PE base relocation types DIR64 and HIGHLOW.
        pe_type = op == MAKE_PE64_RELOCATION_TABLE ? 10 : 3;
        out = &side;
        break;
      case MAKE_ELF_RELOCATION_TABLE:
      case MAKE_ELF_ARM_RELOCATION_TABLE:
        if (elf_pending) return false;
        elf_pending = true;
        // 23 and 8 are the ELF types R_ARM_RELATIVE and R_386_RELATIVE.
        elf_type = op == MAKE_ELF_ARM_RELOCATION_TABLE ? 23 : 8;
        out = &side;
        break;
      default: {
        // ARM branches: bits 12..15 select the type, the rest is the
        // compressed instruction.
        if (op > 0xFFFF) return false;
        // For example, op 0x3ABC has selector 3 and therefore type 2, which is written as one
        // 32-bit word.
        const uint32_t selector = op >> 12;
        if (selector < 1 || selector > 5) return false;
        const uint32_t type = selector - 1;
        if (ix_rel32 >= rel32_ix_.size()) return false;
        const uint32_t index = rel32_ix_[ix_rel32++];
        if (index >= rel32_rva_.size()) return false;
        uint32_t word = 0;
        if (!DecompressArmBranch(type, static_cast<uint16_t>(op), rel32_rva_[index] - address,
                                 &word))
          return false;
        bool written = false;
        // Types 0 and 1 are single halfwords, type 2 is one 32-bit word, and types 3 and 4 are two
        // halfwords with the high half first.
        if (type <= 1) {
          written = Write16(out, word);
          address += 2;
        } else if (type == 2) {
          written = Write32(out, word);
          address += 4;
        } else {
          written = Write16(out, word >> 16) && Write16(out, word);
          address += 4;
        }
        if (!written) return false;
        break;
      }
    }
  }

  if (pe_pending) {
    // The table goes to output first and the bytes held in side follow it, so the table ends up
    // where the op stood.
    if (!GeneratePeRelocations(output, pe_type) || !output->Append(&side)) return false;
  }
  if (elf_pending) {
    if (!GenerateElfRelocations(output, elf_type) || !output->Append(&side)) return false;
  }

  // Every count, byte, abs32 and rel32 entry must have been used; origins are not checked here.
  return ix_count == copy_counts_.size() && ix_byte == copy_bytes_.size() &&
         ix_abs32 == abs32_ix_.size() && ix_rel32 == rel32_ix_.size();
}

bool EncodedProgram::SortRelocations(GrowableArray<uint32_t>* sorted) const {
  if (!sorted->append(abs32_relocs_.data(), abs32_relocs_.size())) return false;
  // The last recorded address keeps its place at the end; with no address
  // there is nothing to sort.
  if (sorted->size() > 1) SortAddresses(sorted->data(), sorted->size() - 1);
  return true;
}

bool EncodedProgram::GeneratePeRelocations(ByteWriter* output, uint16_t type) {
  GrowableArray<uint32_t> sorted;
  if (!SortRelocations(&sorted)) return false;

  // A masked page always has its low 12 bits clear and so never equals 0xFFFFFFFF, which makes the
  // first RVA open a block.
  uint32_t page = 0xFFFFFFFFu;
  GrowableArray<uint16_t> entries;

  auto flush = [&]() -> bool {
    if (entries.empty()) return true;
    // A zero entry, which is type 0 (ABSOLUTE, a no-op), pads an odd count so that the block size
    // is a multiple of 4. For example, 3 entries become 4, and the size is 16.
    if ((entries.size() & 1) != 0 && !entries.push_back(0)) return false;
    // The size is the 8-byte header of page RVA and block size, plus 2 bytes per entry.
    const uint32_t size = 8 + 2 * static_cast<uint32_t>(entries.size());
    if (!Write32(output, page) || !Write32(output, size)) return false;
    for (uint16_t entry : entries) {
      if (!Write16(output, entry)) return false;
    }
    entries.clear();
    return true;
  };

  for (uint32_t rva : sorted) {
    const uint32_t this_page = rva & ~0xFFFu;
    // A block holds at most 4096 entries; more on one page (possible only
    // when origins revisit addresses) continue in a further block.
    if (this_page != page || entries.size() >= kMaxRelocationsPerBlock) {
      if (!flush()) return false;
      page = this_page;
    }
    // The type goes in the top 4 bits and the page offset in the low 12: type 3 at RVA 0x1234
    // gives 0x3234 in the 0x1000 block.
    if (!entries.push_back(static_cast<uint16_t>((type << 12) | (rva & 0xFFF)))) return false;
  }
  return flush();
}

bool EncodedProgram::GenerateElfRelocations(ByteWriter* output, uint32_t type) {
  GrowableArray<uint32_t> sorted;
  if (!SortRelocations(&sorted)) return false;
  // Each relocation is written as 8 bytes: the RVA, then the type, both little-endian.
  for (uint32_t rva : sorted) {
    if (!Write32(output, rva) || !Write32(output, type)) return false;
  }
  return true;
}

void EncodedProgram::LogSummary() const {
  LogStream(kLogDebug) << "EncodedProgram Summary"
                       << "\n  image base  " << image_base_ << "\n  abs32 rvas  "
                       << abs32_rva_.size() << "\n  rel32 rvas  " << rel32_rva_.size()
                       << "\n  ops         " << ops_.size() << "\n  origins     " << origins_.size()
                       << "\n  copy_counts " << copy_counts_.size() << "\n  copy_bytes  "
                       << copy_bytes_.size() << "\n  abs32_ix    " << abs32_ix_.size()
                       << "\n  rel32_ix    " << rel32_ix_.size();
}

PatchStatus StoreEncodedProgram(EncodedProgram* program, StreamBundleWriter* sink) {
  return program->Serialize(sink) ? C_OK : C_STREAM_ERROR;
}

PatchStatus StoreEncodedProgramReleasing(EncodedProgram* program, StreamBundleWriter* sink) {
  return program->SerializeReleasing(sink) ? C_OK : C_STREAM_ERROR;
}

// On any failure *output stays null and nothing is left allocated.
PatchStatus LoadEncodedProgram(StreamBundleReader* source, EncodedProgram** output,
                               size_t max_table_entries, bool release_read) {
  *output = nullptr;
  EncodedProgram* program = new (std::nothrow) EncodedProgram();
  if (program == nullptr) return C_DESERIALIZATION_FAILED;
  if (!program->Deserialize(source, max_table_entries, release_read)) {
    delete program;
    return C_DESERIALIZATION_FAILED;
  }
  *output = program;
  return C_OK;
}

size_t TableEntriesFor(size_t output_room) {
  // A program spends at most two table entries per byte it assembles (a
  // reference every two bytes of ARM code takes an op, an index and an
  // address), plus a few for origins and empty tables.
  constexpr size_t kSpare = 1u << 16;
  // Guards 2 * room + kSpare against overflow; for example, a room of 1000 gives 67536 entries.
  if (output_room > (SIZE_MAX - kSpare) / 2) return SIZE_MAX;
  return 2 * output_room + kSpare;
}

PatchStatus RebuildExecutable(EncodedProgram* program, ByteWriter* output) {
  return program->Rebuild(output) ? C_OK : C_ASSEMBLY_FAILED;
}

// Deletes the program; it pairs with the allocation made in LoadEncodedProgram.
void FreeEncodedProgram(EncodedProgram* program) {
  delete program;
}

}  // namespace voxpatch
