/*
 * Parses a PE/COFF image and turns it into a DisassembledProgram of plain-byte, origin, absolute,
 * relative and relocation-table instructions. CheckHeader must succeed first: it reads the
 * headers, data directories and section table into members and rejects the format this instance
 * was not built for. BuildProgram then parses the base relocations into sorted absolute locations,
 * orders the sections by file offset, and scans each .text section for rel32 operands. It then
 * walks the file front to back, emitting gap bytes plainly and each section through EmitSection.
 * Both location lists are shared state read by the scan and the emit walk.
 */
#include "disassembler_win32.h"

#include <algorithm>
#include <cstring>

#include "addressdirectory.h"
#include "disassembledprogram.h"
#include "intervalindex.h"
#include "littleendian.h"
#include "logstream.h"
#include "x86rel32.h"

namespace voxpatch {

namespace {

// Each section table entry is 40 bytes; entry i lies at section_table_offset_ + 40 * i.
const uint32_t kSectionHeaderSize = 40;
// IMAGE_REL_BASED_HIGHLOW, the only base relocation type accepted for PE32 images.
const uint16_t kRelocHighLow = 3;
// IMAGE_REL_BASED_DIR64, the only base relocation type accepted for PE32+ images.
const uint16_t kRelocDir64 = 10;

// Index of the first element not below `value` in an ascending list.
size_t LowerBound(const GrowableArray<uint32_t>& list, uint64_t value) {
  // The value is 64-bit, so any value at or above 2^32 returns list.size().
  return static_cast<size_t>(
      std::lower_bound(list.begin(), list.end(), value,
                       [](uint32_t element, uint64_t v) { return element < v; }) -
      list.begin());
}

}  // namespace

DisassemblerWin32::DisassemblerWin32(const void* start, size_t length, bool wants_pe32plus)
    : Disassembler(start, length), wants_pe32plus_(wants_pe32plus) {}

// The kind follows the requested format, not the parsed header, so it is known even before
// CheckHeader runs.
ExecutableKind DisassemblerWin32::GetKind() const {
  return wants_pe32plus_ ? EXE_WIN_32_X64 : EXE_WIN_32_X86;
}

// All parse state is cleared first, so a repeated call starts from nothing.
bool DisassemblerWin32::CheckHeader() {
  sections_.clear();
  file_order_.clear();
  has_text_ = false;
  const uint64_t total = length();

  // 64 bytes covers the MZ header up to the 4-byte PE header offset at 60.
  if (total < 64) return MarkInvalid("Too small");
  const uint8_t* base = PointerAtOffset(0);
  if (base[0] != 'M' || base[1] != 'Z') return MarkInvalid("Not MZ");

  const uint64_t pe_offset = ReadLE32(base + 60);
  // The PE signature (4 bytes) and COFF file header (20 bytes) take 24 bytes, all of which must
  // lie before the end of the input.
  if (pe_offset == 0 || pe_offset >= total || pe_offset + 24 >= total)
    return MarkInvalid("Bad offset to PE header");
  if (pe_offset % 8 != 0) return MarkInvalid("Misaligned PE header");
  const uint8_t* pe = base + pe_offset;
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
    return MarkInvalid("no PE signature");

  machine_ = ReadLE16(pe + 4);
  section_count_ = ReadLE16(pe + 6);
  optional_header_size_ = ReadLE16(pe + 20);
  // The optional header starts right after those 24 bytes.
  optional_header_offset_ = pe_offset + 24;
  if (optional_header_offset_ + optional_header_size_ >= total)
    return MarkInvalid("optional header past end of file");
  if (optional_header_size_ < 2) return MarkInvalid("optional header no magic");

  const uint8_t* optional = base + optional_header_offset_;
  const uint16_t magic = ReadLE16(optional);
  uint32_t minimum_size = 0;
  // 0x20B marks PE32+ and 0x10B marks PE32; the data directories start 112 or 96 bytes into the
  // optional header, which must be at least that long.
  if (magic == 0x20B) {
    is_pe32plus_ = true;
    data_directories_offset_ = 112;
    minimum_size = 112;
  } else if (magic == 0x10B) {
    is_pe32plus_ = false;
    data_directories_offset_ = 96;
    minimum_size = 96;
  } else {
    return MarkInvalid("unrecognized magic");
  }
  if (optional_header_size_ < minimum_size) return MarkInvalid("optional header too short");

  size_of_code_ = ReadLE32(optional + 4);
  size_of_initialized_data_ = ReadLE32(optional + 8);
  size_of_uninitialized_data_ = ReadLE32(optional + 12);
  base_of_code_ = ReadLE32(optional + 20);
  if (is_pe32plus_) {
    base_of_data_ = 0;
    // PE32+ has no BaseOfData, and its ImageBase is 8 bytes at the offset PE32 uses for
    // BaseOfData.
    image_base_ = ReadLE64(optional + 24);
    data_directory_count_ = ReadLE32(optional + 108);
  } else {
    base_of_data_ = ReadLE32(optional + 24);
    image_base_ = ReadLE32(optional + 28);
    data_directory_count_ = ReadLE32(optional + 92);
  }
  // SizeOfImage sits at 56 in both formats and bounds directory sizes and rel32 targets.
  size_of_image_ = ReadLE32(optional + 56);

  // Every directory is read, then one failure fails them all.
  bool directories_ok = true;
  directories_ok &= ReadDataDirectory(0, &export_table_);
  directories_ok &= ReadDataDirectory(1, &import_table_);
  directories_ok &= ReadDataDirectory(2, &resource_table_);
  directories_ok &= ReadDataDirectory(3, &exception_table_);
  // Index 5 is the base relocation table that ParseRelocs reads and EmitSection replaces.
  directories_ok &= ReadDataDirectory(5, &base_relocation_table_);
  directories_ok &= ReadDataDirectory(11, &bound_import_table_);
  directories_ok &= ReadDataDirectory(12, &import_address_table_);
  directories_ok &= ReadDataDirectory(13, &delay_import_descriptor_);
  directories_ok &= ReadDataDirectory(14, &clr_runtime_header_);
  if (!directories_ok) return MarkInvalid("malformed data directory");

  // The section table follows the optional header; it must be present
  // before anything is made for it.
  section_table_offset_ = optional_header_offset_ + optional_header_size_;
  const uint64_t input_size = total;
  // The product is taken in 64 bits, so a count of 65535 (65535 * 40 = 2621400 bytes) cannot wrap.
  if (section_table_offset_ + static_cast<uint64_t>(kSectionHeaderSize) * section_count_ >
      input_size)
    return MarkInvalid("section table outside image");
  // Capacity for every header is taken here, before the loop, whose appends are not checked.
  if (!sections_.reserve(section_count_)) return MarkInvalid("out of memory");
  uint64_t detected_end = 0;
  for (uint32_t i = 0; i < section_count_; ++i) {
    const uint8_t* header =
        base + section_table_offset_ + static_cast<uint64_t>(kSectionHeaderSize) * i;
    Section section;
    std::memcpy(section.name, header, 8);
    section.virtual_size = ReadLE32(header + 8);
    section.virtual_address = ReadLE32(header + 12);
    section.raw_size = ReadLE32(header + 16);
    section.raw_offset = ReadLE32(header + 20);
    const uint64_t raw_end = static_cast<uint64_t>(section.raw_offset) + section.raw_size;
    // A section with no raw data skips the bounds check whatever its offset, yet its raw_end still
    // counts toward detected_end.
    if (section.raw_size != 0 && raw_end > input_size) return MarkInvalid("section outside image");
    // Six bytes include the terminating zero, so only the exact name ".text" matches; ".textbss"
    // differs at byte 5.
    if (std::memcmp(section.name, ".text", 6) == 0) has_text_ = true;
    if (raw_end > detected_end) detected_end = raw_end;
    sections_.push_back(section);
  }
  // detected_end is the largest raw_offset + raw_size among all sections.
  TrimLength(detected_end);

  // The format check comes after parsing, so the fields are already filled when it rejects.
  if (is_pe32plus_ && !wants_pe32plus_)
    return MarkInvalid("64 bit executables are not supported by this disassembler");
  if (!is_pe32plus_ && wants_pe32plus_)
    return MarkInvalid("32 bit executables are not supported by this disassembler");
  if (!has_text_) return MarkInvalid("Resource-only executables are not yet supported");
  return MarkValid();
}

// An index at or beyond the declared directory count yields an all-zero directory and still
// succeeds.
bool DisassemblerWin32::ReadDataDirectory(uint32_t index, DataDirectory* directory) {
  *directory = DataDirectory();
  if (index >= data_directory_count_) return true;
  // Each directory entry is 8 bytes: RVA, then size.
  const uint64_t entry = data_directories_offset_ + 8ull * index;
  // The entry must start inside the declared optional header size as well as inside the file.
  if (entry >= optional_header_size_) return MarkInvalid("number of data directories inconsistent");
  // The 8-byte record itself must lie inside the file.
  if (optional_header_offset_ + entry + 8 > length())
    return MarkInvalid("data directory outside image");
  const uint8_t* record = PointerAtOffset(optional_header_offset_ + entry);
  directory->rva = ReadLE32(record);
  directory->size = ReadLE32(record + 4);
  // A size larger than SizeOfImage is refused.
  if (directory->size > size_of_image_) return MarkInvalid("data directory size too big");
  return true;
}

// Linear search; when sections overlap in RVA, the first in table order wins.
const DisassemblerWin32::Section* DisassemblerWin32::SectionHoldingRVA(uint32_t rva) const {
  for (const Section& section : sections_) {
    if (rva >= section.virtual_address &&
        rva < static_cast<uint64_t>(section.virtual_address) + section.virtual_size)
      return &section;
  }
  return nullptr;
}

int64_t DisassemblerWin32::RVAToFileOffset(uint32_t rva) const {
  const Section* section = SectionHoldingRVA(rva);
  if (section != nullptr) {
    const uint32_t delta = rva - section->virtual_address;
    // An RVA in the section's virtual tail beyond its raw data has no file offset, giving -1.
    if (delta < section->raw_size) return static_cast<int64_t>(section->raw_offset) + delta;
    return -1;
  }
  // Outside every section, RVAs 0 and 2 come back unchanged as offsets; any other is logged and
  // gives -1.
  if (rva == 0 || rva == 2) return rva;
  LogMessage(kLogError, "REACHED UNREACHABLE");
  return -1;
}

uint32_t DisassemblerWin32::FileOffsetToRVA(uint64_t offset) const {
  for (const Section& section : sections_) {
    if (offset >= section.raw_offset &&
        offset < static_cast<uint64_t>(section.raw_offset) + section.raw_size)
      return static_cast<uint32_t>(offset - section.raw_offset + section.virtual_address);
  }
  // 0 when no section's raw range holds the offset.
  return 0;
}

// Only sections with raw data are listed; the stable sort keeps table order among equal offsets.
bool DisassemblerWin32::SortSectionsByFileOffset() {
  file_order_.clear();
  if (!file_order_.reserve(sections_.size())) return false;
  for (uint32_t i = 0; i < sections_.size(); ++i) {
    if (sections_[i].raw_size != 0) file_order_.push_back(i);
  }
  std::stable_sort(file_order_.begin(), file_order_.end(), [this](uint32_t a, uint32_t b) {
    return sections_[a].raw_offset < sections_[b].raw_offset;
  });
  return true;
}

// Each block is a 4-byte page RVA and a 4-byte block size, then 16-bit entries with the type in
// the top 4 bits and the page offset in the low 12. Example: page 0x1000 with entry 0x3123 gives
// type 3 and location 0x1123.
bool DisassemblerWin32::ParseRelocs() {
  abs32_locations_.clear();
  const DataDirectory& table = base_relocation_table_;
  // An absent table leaves the list empty and succeeds.
  if (table.size == 0) return true;

  const int64_t offset = RVAToFileOffset(table.rva);
  const uint64_t total = length();
  if (offset < 0 || static_cast<uint64_t>(offset) + table.size > total)
    return MarkInvalid(".relocs outside image");
  // A table of 8 bytes or less holds at most one block header and no entries.
  if (table.size <= 8) return true;

  const uint16_t wanted = is_pe32plus_ ? kRelocDir64 : kRelocHighLow;
  const uint64_t table_end = static_cast<uint64_t>(offset) + table.size;
  uint64_t block = static_cast<uint64_t>(offset);
  // A block is read only while more than its 8-byte header remains before the table end.
  while (block + 8 < table_end) {
    const uint8_t* header = PointerAtOffset(block);
    const uint32_t page = ReadLE32(header);
    const uint32_t block_size = ReadLE32(header + 4);
    // Every block advances by at least 8 bytes, so the walk always terminates.
    if (block_size < 8 || block_size % 4 != 0) return MarkInvalid("unreasonable relocs block");
    // The block is bounded by the file, not by the table end.
    if (block + block_size > total) return MarkInvalid(".relocs block outside image");
    const uint8_t* entries = header + 8;
    for (uint32_t i = 0; i < (block_size - 8) / 2; ++i) {
      const uint16_t entry = ReadLE16(entries + 2 * i);
      const uint16_t type = entry >> 12;
      // Type 0 entries are padding and are skipped.
      if (type == 0) continue;
      // Any other type fails the whole parse, not just the entry.
      if (type != wanted) return MarkInvalid("unknown type of reloc");
      // Locations are appended in table order; BuildProgram sorts them afterwards.
      if (!abs32_locations_.push_back(page + (entry & 0xFFF))) return false;
    }
    block += block_size;
  }
  return true;
}

// Walks a section's raw bytes and appends the RVA of each rel32 operand it accepts. It jumps over
// the relocation table and over bytes that begin no instruction form. It refuses operands that
// overlap an absolute location or whose target lies outside the image.
bool DisassemblerWin32::ParseRel32InSection(const Section& section) {
  const uint64_t start = section.raw_offset;
  const uint64_t end = start + section.raw_size;
  const uint64_t section_rva = section.virtual_address;
  const uint64_t section_end = section_rva + section.virtual_size;
  const DataDirectory& relocs = base_relocation_table_;
  // The first absolute location at or after a point, followed as the scan
  // moves on (the point moves forward but for a few bytes back and forth).
  const uint32_t* const abs32 = abs32_locations_.data();
  const size_t abs32_count = abs32_locations_.size();
  size_t abs32_cursor = 0;
  bool cursor_placed = false;
  // The cursor is placed once by binary search, then moved linearly either way, since successive
  // points stay close together.
  auto abs32_from = [&](uint64_t point) {
    if (!cursor_placed) {
      abs32_cursor = LowerBound(abs32_locations_, point);
      cursor_placed = true;
    }
    while (abs32_cursor > 0 && abs32[abs32_cursor - 1] >= point) --abs32_cursor;
    while (abs32_cursor < abs32_count && abs32[abs32_cursor] < point) ++abs32_cursor;
    return abs32_cursor;
  };
  uint64_t p = start;
  while (p < end) {
    const uint64_t rva = section_rva + (p - start);
    // The table is skipped only when the walk lands exactly on its first RVA.
    if (relocs.size != 0 && rva == relocs.rva) {
      p += relocs.size;
      continue;
    }
    // Bytes that start no form are passed over together, up to the table.
    uint64_t stop = end;
    // The plain-byte skip is capped at the table start, so the walk lands on it exactly.
    if (relocs.size != 0 && relocs.rva > rva && relocs.rva - rva < end - p)
      stop = p + (relocs.rva - rva);
    // The count of leading bytes that start no form; 0 means a form may start at p.
    const uint64_t plain = X86NextFormStart(PointerAtOffset(p), stop - p, is_pe32plus_);
    if (plain != 0) {
      p += plain;
      continue;
    }
    bool wide = false;
    // at is the operand's offset from p, 0 when no rel32 form starts here.
    const int at = X86Rel32OperandAt(PointerAtOffset(p), end - p, is_pe32plus_, &wide);
    if (at == 0) {
      ++p;
      continue;
    }
    const uint64_t operand = rva + at;
    // An operand overlapping an absolute address is not one.
    const size_t next_abs = abs32_from(operand >= 3 ? operand - 3 : 0);
    if (next_abs < abs32_count && abs32[next_abs] < operand + 4) {
      // The walk resumes just past the absolute field. With rva 0x100B and the location at 0x100E,
      // p advances by 0x100E + 4 - 0x100B = 7.
      p += abs32[next_abs] + 4 - rva;
      continue;
    }
    // The target is the operand end plus the displacement, wrapped to 32 bits.
    const uint32_t target = static_cast<uint32_t>(
        operand + 4 + ReadLE32(PointerAtOffset(p + static_cast<uint64_t>(at))));
    const bool in_section = target >= section_rva && target < section_end;
    // A target must lie inside the image and either inside this section or, on PE32+, come from a
    // wide form.
    const bool taken = target < size_of_image_ && (in_section || (is_pe32plus_ && wide));
    if (!taken) {
      ++p;
      continue;
    }
    // Appended in scan order; BuildProgram sorts the list after all scans.
    if (!rel32_locations_.push_back(static_cast<uint32_t>(operand))) return false;
    p += static_cast<uint64_t>(at) + 4;
    PassedInput(PointerAtOffset(p));  // the scanned front may go back
  }
  return true;
}

// Emits one section. It sends an origin, then plain runs that flush lazily. Each 4-byte absolute
// or relative location becomes one instruction, and the base relocation table becomes a single
// relocs instruction. Both location lists must already be sorted.
bool DisassemblerWin32::EmitSection(const Section& section, uint32_t origin,
                                    DisassembledProgram* program) {
  if (!program->AddOriginInsn(origin)) return false;
  const uint64_t start = section.raw_offset;
  const uint64_t end = start + section.raw_size;
  const DataDirectory& relocs = base_relocation_table_;
  // Both lists are sorted, so the cursors start at the first location at or above the origin and
  // only move forward.
  size_t next_abs = LowerBound(abs32_locations_, origin);
  size_t next_rel = LowerBound(rel32_locations_, origin);
  uint64_t run = start;
  uint64_t pos = start;
  // Flush sends the pending plain bytes from run to pos, and sends nothing when there are none.
  auto flush = [&]() {
    const bool ok =
        pos == run || program->AddBytesInsn(PointerAtOffset(run), static_cast<size_t>(pos - run));
    return ok;
  };
  while (pos < end) {
    const uint32_t rva = static_cast<uint32_t>(origin + (pos - start));
    // Across all sections, the relocs instruction is emitted once, at the first position whose RVA
    // equals the table RVA; BuildProgram resets the flag. With a zero size, it is emitted but no
    // bytes are skipped.
    if (!relocs_emitted_ && rva == relocs.rva) {
      // The table is regenerated from the absolute references at assembly.
      if (!flush() || !program->AddPeRelocsInsn()) return false;
      relocs_emitted_ = true;
      if (relocs.size != 0) {
        // The table's bytes are skipped, clipped to the section end.
        pos += std::min<uint64_t>(relocs.size, end - pos);
        run = pos;
        continue;
      }
    }
    // Locations the walk has passed (in headers, in the skipped table,
    // repeated ones) are left behind.
    while (next_abs < abs32_locations_.size() && abs32_locations_[next_abs] < rva) ++next_abs;
    while (next_rel < rel32_locations_.size() && rel32_locations_[next_rel] < rva) ++next_rel;
    // A location only becomes an instruction when all 4 of its bytes lie inside the section.
    const bool fits = end - pos >= 4;
    const bool at_abs = next_abs < abs32_locations_.size() && abs32_locations_[next_abs] == rva;
    const bool at_rel = next_rel < rel32_locations_.size() && rel32_locations_[next_rel] == rva;
    if (fits && at_abs) {
      const uint32_t value = ReadLE32(PointerAtOffset(pos));
      // The stored absolute value minus the image base gives the target RVA; with base 0x400000,
      // the value 0x401234 gives 0x1234.
      if (!flush() || !program->AddAbs32InsnTo(static_cast<uint32_t>(value - image_base_)))
        return false;
      ++next_abs;
      pos += 4;
      run = pos;
      continue;
    }
    if (fits && at_rel) {
      const uint32_t target = rva + 4 + ReadLE32(PointerAtOffset(pos));
      if (!flush() || !program->AddRel32InsnTo(target)) return false;
      ++next_rel;
      pos += 4;
      run = pos;
      PassedInput(PointerAtOffset(pos));
      continue;
    }
    // A location with fewer than 4 bytes left stays in the plain run, one byte at a time.
    if (at_abs || at_rel) {
      ++pos;
      continue;
    }
    // Nothing happens before the next location or the relocation table:
    // the walk goes straight there.  Distances are taken as the addresses
    // run, wrapping at 2^32.
    uint32_t step = UINT32_MAX;
    if (next_abs < abs32_locations_.size()) step = abs32_locations_[next_abs] - rva;
    if (next_rel < rel32_locations_.size())
      step = std::min<uint32_t>(step, rel32_locations_[next_rel] - rva);
    if (!relocs_emitted_ && relocs.rva != rva) step = std::min<uint32_t>(step, relocs.rva - rva);
    pos += std::min<uint64_t>(step, end - pos);
  }
  // Sends the plain bytes left at the section end.
  return flush();
}

bool DisassemblerWin32::BuildProgram(DisassembledProgram* program) {
  if (!IsValid()) return false;
  // Program addresses are relative to the image base read by CheckHeader.
  program->SetBaseAddress(image_base_);
  // Cleared so each build emits the relocs instruction once.
  relocs_emitted_ = false;

  if (!ParseRelocs()) return false;
  // Sorted for LowerBound and the forward cursors in ParseRel32InSection and EmitSection.
  SortAddresses(abs32_locations_.data(), abs32_locations_.size());
  if (!SortSectionsByFileOffset()) return false;

  // Sections are taken in file order; one starting inside bytes already
  // passed is not visited, so no byte is scanned or emitted twice.
  const uint64_t total = length();
  rel32_locations_.clear();
  {
    uint64_t cursor = 0;
    size_t next = 0;
    while (cursor < total) {
      while (next < file_order_.size() && sections_[file_order_[next]].raw_offset < cursor) ++next;
      if (next == file_order_.size()) break;
      const Section& section = sections_[file_order_[next++]];
      // Only sections named exactly .text are scanned; others contribute no rel32 locations.
      if (std::memcmp(section.name, ".text", 6) == 0 && !ParseRel32InSection(section)) return false;
      cursor = static_cast<uint64_t>(section.raw_offset) + section.raw_size;
    }
  }
  SortAddresses(rel32_locations_.data(), rel32_locations_.size());

  // A section's origin is the RVA of its first byte through the first
  // section in table order holding that byte.
  IntervalIndex raw_ranges;
  // Every section goes into the index, including those with no raw data.
  for (const Section& section : sections_) {
    if (!raw_ranges.Add(section.raw_offset,
                        static_cast<uint64_t>(section.raw_offset) + section.raw_size))
      return false;
  }
  if (!raw_ranges.Build()) return false;

  RestartInputWalk();
  uint64_t cursor = 0;
  size_t next = 0;
  while (cursor < total) {
    while (next < file_order_.size() && sections_[file_order_[next]].raw_offset < cursor) ++next;
    if (next == file_order_.size()) break;
    const Section& section = sections_[file_order_[next++]];
    const uint64_t offset = section.raw_offset;
    // The holder may differ from the section when raw ranges overlap. Example: holder at raw 0x400
    // and RVA 0x1000, section at raw 0x600, so the origin is 0x1200.
    const Section& holder = sections_[raw_ranges.Find(offset)];
    const uint32_t origin =
        static_cast<uint32_t>(offset - holder.raw_offset + holder.virtual_address);

    // Bytes between the cursor and the section (headers, padding) go out as one plain run.
    if (offset > cursor &&
        !program->AddBytesInsn(PointerAtOffset(cursor), static_cast<size_t>(offset - cursor)))
      return false;
    if (!EmitSection(section, origin, program)) return false;
    cursor = offset + section.raw_size;
  }

  // Labels are resolved only after every reference has been emitted, then numbered.
  if (!program->ResolveLabels()) return false;
  program->NumberLabelsInOrder();
  return true;
}

}  // namespace voxpatch
