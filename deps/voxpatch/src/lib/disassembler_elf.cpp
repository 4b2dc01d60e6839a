/*
 * Parses an ELF header with its section and program tables, then turns the whole input into a
 * DisassembledProgram made of plain byte runs, absolute-address instructions at relocation
 * targets, and branch instructions at rel32 operands found by the subclass scans. CheckHeader must
 * run first: it fills sections_ and segments_, hands the content end to TrimLength and builds the
 * three interval indexes used by address translation and relocation filtering. BuildProgram then
 * checks the walk budget, collects abs32 locations, has the subclass scan PROGBITS sections, and
 * walks the section table in table order, emitting gaps and sections by type. The abs32 locations
 * are consumed both in address order and by file range, and the build succeeds only when every one
 * has been consumed.
 */
#include "disassembler_elf.h"

#include <algorithm>
#include <limits>

#include "addressdirectory.h"
#include "disassembledprogram.h"
#include "logstream.h"

namespace voxpatch {

namespace {

// a + b, held at the largest value instead of wrapping.
uint64_t AddClamped(uint64_t a, uint64_t b) {
  // The test compares b with the room left above a, so a sum that would wrap is never formed; for
  // example, a = max - 3 and b = 5 gives max.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Reads a field that is 32 bits wide in 32-bit files and 64 bits in 64-bit ones.
template <typename Layout>
uint64_t ReadWord(const uint8_t* p) {
  // Only the read chosen by kIs64 runs, so a 32-bit field read never touches the four bytes after
  // it.
  return Layout::kIs64 ? ReadLE64(p) : ReadLE32(p);
}

}  // namespace

template <typename Layout>
DisassemblerElf<Layout>::DisassemblerElf(const void* start, size_t length)
    : Disassembler(start, length) {}

template <typename Layout>
DisassemblerElf<Layout>::~DisassemblerElf() {
  // The locations were built with placement new in location_storage_, so their destructors must be
  // run by hand before the arena goes away.
  ClearRel32Locations();
}

template <typename Layout>
void DisassemblerElf<Layout>::ClearRel32Locations() {
  // Each location is destroyed before the pointer vector and then the arena are cleared, so no
  // pointer outlives its storage.
  for (TypedRVA* location : rel32_locations_) location->~TypedRVA();
  rel32_locations_.clear();
  location_storage_.Clear();
}

template <typename Layout>
bool DisassemblerElf<Layout>::AddRel32Location(TypedRVA* location) {
  // On false the location was not recorded, and the caller must drop it, as ScanX86Section does.
  return rel32_locations_.push_back(location);
}

template <typename Layout>
bool DisassemblerElf<Layout>::CheckHeader() {
  const uint64_t total = length();
  // The input must hold the whole ELF header for this layout (52 or 64 bytes) before any field is
  // read.
  if (total < Layout::kHeaderSize) return MarkInvalid("Too small");
  const uint8_t* h = PointerAtOffset(0);
  header_ = h;
  if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F')
    return MarkInvalid("No Magic Number");
  const uint16_t type = ReadLE16(h + 16);
  // e_type 2 is an executable and 3 a shared object; relocatable and core files are refused.
  if (type != 2 && type != 3) return MarkInvalid("Not an executable file or shared library");
  // e_machine must equal the subclass's ElfMachine, so each subclass accepts a single
  // architecture.
  if (ReadLE16(h + 18) != ElfMachine()) return MarkInvalid("Not a supported architecture");
  if (ReadLE32(h + 20) != 1) return MarkInvalid("Unknown file version");

  // e_phoff and e_shoff are word-sized, so the positions that follow differ by layout; the four
  // 16-bit counts (e_phnum, e_shentsize, e_shnum, e_shstrndx) start at 44 in 32-bit files and at
  // 56 in 64-bit files.
  const uint64_t phoff = ReadWord<Layout>(h + (Layout::kIs64 ? 32 : 28));
  const uint64_t shoff = ReadWord<Layout>(h + (Layout::kIs64 ? 40 : 32));
  const uint8_t* counts = h + (Layout::kIs64 ? 56 : 44);
  const uint16_t phnum = ReadLE16(counts);
  const uint16_t shentsize = ReadLE16(counts + 2);
  const uint16_t shnum = ReadLE16(counts + 4);
  const uint16_t shstrndx = ReadLE16(counts + 6);
  // Entries are read at fixed field offsets, so only this layout's own section header size is
  // accepted.
  if (shentsize != Layout::kSectionHeaderSize) return MarkInvalid("Unexpected section header size");

  const uint64_t section_table_end = shoff + Layout::kSectionHeaderSize * shnum;
  // Each table must start inside the input and end by its last byte, even an empty one; for
  // example, with 1000 bytes, shoff 900 and three 40-byte entries, the table ends at 1020 and is
  // rejected.
  if (shoff >= total) return MarkInvalid("Out of bounds section header table offset");
  if (section_table_end > total) return MarkInvalid("Out of bounds section header table");
  const uint64_t program_table_end = phoff + Layout::kProgramHeaderSize * phnum;
  if (phoff >= total) return MarkInvalid("Out of bounds program header table offset");
  if (program_table_end > total) return MarkInvalid("Out of bounds program header table");

  // The tables lie inside the input, so their entries can be kept.
  sections_.clear();
  segments_.clear();
  // Room for every entry is reserved here, so the push_backs below go unchecked.
  if (!sections_.reserve(shnum) || !segments_.reserve(phnum)) return MarkInvalid("out of memory");
  // content becomes the furthest end reached by the two tables, by every section except NOBITS,
  // and by each segment's file data, clamped instead of wrapping; it is passed to TrimLength.
  uint64_t content = std::max(section_table_end, program_table_end);
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint8_t* s = h + shoff + Layout::kSectionHeaderSize * i;
    SectionHeader section;
    section.type = ReadLE32(s + 4);
    if (Layout::kIs64) {
      section.address = ReadLE64(s + 16);
      section.offset = ReadLE64(s + 24);
      section.size = ReadLE64(s + 32);
      section.entry_size = ReadLE64(s + 56);
    } else {
      section.address = ReadLE32(s + 12);
      section.offset = ReadLE32(s + 16);
      section.size = ReadLE32(s + 20);
      section.entry_size = ReadLE32(s + 36);
    }
    // A NOBITS section occupies no file bytes, so its size must not extend the content end.
    if (section.type != kNoBits)
      content = std::max(content, AddClamped(section.offset, section.size));
    sections_.push_back(section);
  }
  for (uint32_t i = 0; i < phnum; ++i) {
    const uint8_t* p = h + phoff + Layout::kProgramHeaderSize * i;
    ProgramHeader segment;
    segment.type = ReadLE32(p);
    if (Layout::kIs64) {
      segment.offset = ReadLE64(p + 8);
      segment.address = ReadLE64(p + 16);
      segment.file_size = ReadLE64(p + 32);
      segment.memory_size = ReadLE64(p + 40);
    } else {
      segment.offset = ReadLE32(p + 4);
      segment.address = ReadLE32(p + 8);
      segment.file_size = ReadLE32(p + 16);
      segment.memory_size = ReadLE32(p + 20);
    }
    content = std::max(content, AddClamped(segment.offset, segment.file_size));
    segments_.push_back(segment);
  }
  // The section-name table is noted only when the index names a section.
  section_names_ = shstrndx < shnum ? &sections_[shstrndx] : nullptr;
  TrimLength(content);
  if (!BuildIndexes()) return MarkInvalid("out of memory");
  return MarkValid();
}

template <typename Layout>
int64_t DisassemblerElf<Layout>::RVAToFileOffset(uint32_t rva) const {
  // Segments are added to rva_to_file_ in segments_ order, so the index Find returns selects the
  // segment; for example, a segment at address 0x1000 and offset 0x400 maps rva 0x1010 to offset
  // 0x410.
  const uint32_t index = rva_to_file_.Find(rva);
  if (index == IntervalIndex::kNone) return -1;
  const ProgramHeader& segment = segments_[index];
  const uint64_t offset = segment.offset + (rva - segment.address);
  // An offset too large for int64_t is reported as -1, like a miss, so a negative result always
  // means failure.
  return offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? -1
             : static_cast<int64_t>(offset);
}

template <typename Layout>
bool DisassemblerElf<Layout>::FileOffsetToRVA(uint64_t offset, uint32_t* rva) const {
  // This is a linear scan in table order, so when sections overlap, the first one holding the
  // offset wins.
  for (const SectionHeader& section : sections_) {
    if (section.type == kNoBits) continue;
    if (offset >= section.offset && offset - section.offset < section.size) {
      *rva = static_cast<uint32_t>(section.address + (offset - section.offset));
      return true;
    }
  }
  return false;
}

template <typename Layout>
bool DisassemblerElf<Layout>::IsValidTargetRVA(uint32_t rva) const {
  return load_memory_.Find(rva) != IntervalIndex::kNone;
}

template <typename Layout>
uint64_t DisassemblerElf<Layout>::RelocEntryCount(const SectionHeader& section) {
  // A zero entry size yields no entries and avoids a division by zero.
  if (section.entry_size == 0) return 0;
  // For example, a 64-bit section of size 100 with entsize 24 gives min(4, 6) = 4 entries; the
  // second bound keeps kRelSize-byte reads inside the section when entsize is smaller.
  return std::min(section.size / section.entry_size, section.size / Layout::kRelSize);
}

template <typename Layout>
bool DisassemblerElf<Layout>::EmitBytes(DisassembledProgram* program, uint64_t offset,
                                        uint64_t size) {
  // A zero size adds nothing and counts as success, so callers can pass empty gaps.
  return size == 0 || program->AddBytesInsn(PointerAtOffset(offset), static_cast<size_t>(size));
}

template <typename Layout>
bool DisassemblerElf<Layout>::BuildIndexes() {
  rva_to_file_.Clear();
  load_memory_.Clear();
  abs32_holders_.Clear();
  for (const ProgramHeader& segment : segments_) {
    // A program header translates the part of its memory that has file data.
    const uint64_t mapped = std::min(segment.file_size, segment.memory_size);
    // Every segment is added, non-LOAD ones as empty memory ranges, so the indexes stay aligned
    // with segments_.
    if (!rva_to_file_.Add(segment.address, AddClamped(segment.address, mapped)) ||
        !load_memory_.Add(segment.address, segment.type == kLoad
                                               ? AddClamped(segment.address, segment.memory_size)
                                               : segment.address))
      return false;
  }
  for (const SectionHeader& section : sections_) {
    // Only PROGBITS and REL sections may hold an absolute location; others are added as empty
    // ranges, so relocations landing in them are dropped.
    const bool holds = section.type == kProgBits || section.type == kRel;
    if (!abs32_holders_.Add(section.offset,
                            holds ? AddClamped(section.offset, section.size) : section.offset))
      return false;
  }
  // Build runs after all Adds, and the && stops at the first index that fails.
  return rva_to_file_.Build() && load_memory_.Build() && abs32_holders_.Build();
}

template <typename Layout>
typename DisassemblerElf<Layout>::WalkStep DisassemblerElf<Layout>::StepOver(
    const SectionHeader& section, uint64_t cursor) const {
  // cursor_after starts at the section's offset, so a section whose bytes are not emitted moves
  // the cursor to its start and its bytes go out in the next gap; one lying behind the cursor
  // moves the cursor back.
  WalkStep step = {false, cursor, false, section.offset};
  // A NOBITS section has no bytes; one named past the detected length gives
  // the walk nowhere to go.
  if (section.type == kNoBits && section.offset > length()) {
    step.skipped = true;
    step.cursor_after = cursor;
    return step;
  }
  // With a cursor at 0x200 and a PROGBITS section at 0x180 of size 0x100, gap_end is 0x200 and
  // cursor_after is 0x280, so 0x180 to 0x200 is emitted twice.
  step.gap_end = std::max(cursor, section.offset);
  if (section.type == kProgBits || section.type == kRel) {
    step.emits_section = true;
    step.cursor_after = section.offset + section.size;
  }
  return step;
}

template <typename Layout>
uint64_t DisassemblerElf<Layout>::WalkBudget() const {
  // Inputs are far below 2^60 bytes, so the products do not wrap.
  const uint64_t most = std::min(kMaxWalkBytesPerByte * length(), program_limit());
  return std::max(kWalkBytesPerByte * length(), most);
}

template <typename Layout>
bool DisassemblerElf<Layout>::CheckWalk() const {
  const uint64_t input_size = static_cast<uint64_t>(end() - start());
  for (const SectionHeader& section : sections_) {
    // Requiring every section with file bytes to fit inside the input keeps the later reads of
    // section bytes within it.
    if (section.type != kNoBits && AddClamped(section.offset, section.size) > input_size)
      return false;
  }
  // Sections lie inside the input, so one step adds at most twice its size
  // and the sum stops soon after the budget.
  const uint64_t budget = WalkBudget();
  uint64_t emitted = 0;
  uint64_t cursor = 0;
  // This replays the same StepOver sequence as EmitFile, counting instead of emitting, so the
  // check matches what the emission would produce; skipped steps add nothing in either.
  for (const SectionHeader& section : sections_) {
    const WalkStep step = StepOver(section, cursor);
    emitted += step.gap_end - cursor;
    if (step.emits_section) emitted += section.size;
    if (emitted > budget) return false;
    cursor = step.cursor_after;
  }
  // The tail after the last step is counted, because EmitFile emits it too.
  if (cursor < length()) emitted += length() - cursor;
  return emitted <= budget;
}

template <typename Layout>
bool DisassemblerElf<Layout>::CollectAbs32Locations() {
  // A relocation is kept only when the subclass accepts it and its RVA maps through a program
  // header to a file offset inside a PROGBITS or REL section.
  abs32_locations_.clear();
  for (size_t i = 0; i < sections_.size(); ++i) {
    const SectionHeader& section = sections_[i];
    if (section.type != kRel) continue;
    const uint64_t count = RelocEntryCount(section);
    const uint8_t* entries = PointerAtOffset(section.offset);
    for (uint64_t e = 0; e < count; ++e) {
      const uint8_t* entry = entries + e * Layout::kRelSize;
      uint32_t rva = 0;
      // r_offset is the first word of an entry and r_info the second, so they lie kRelSize / 2
      // bytes apart (4 or 8).
      if (!RelocToAddress(ReadWord<Layout>(entry), ReadWord<Layout>(entry + Layout::kRelSize / 2),
                          &rva))
        continue;
      const int64_t offset = RVAToFileOffset(rva);
      if (offset < 0 || abs32_holders_.Find(static_cast<uint64_t>(offset)) == IntervalIndex::kNone)
        continue;
      if (!abs32_locations_.push_back(rva)) return false;
    }
  }
  // The locations are sorted by RVA, the order EmitProgBitsSection consumes them in, and
  // abs32_offsets_ is filled in that same order so index i names one location in both arrays.
  SortAddresses(abs32_locations_.data(), abs32_locations_.size());
  abs32_offsets_.clear();
  if (!abs32_offsets_.reserve(abs32_locations_.size())) return false;
  // Every kept RVA mapped at the check above, so no offset stored here is -1.
  for (uint32_t rva : abs32_locations_) abs32_offsets_.push_back(RVAToFileOffset(rva));
  return true;
}

template <typename Layout>
bool DisassemblerElf<Layout>::PrepareAbs32Consumption() {
  const size_t count = abs32_locations_.size();
  abs32_by_offset_.clear();
  abs32_position_.clear();
  abs32_live_link_.clear();
  if (!abs32_by_offset_.reserve(count) || !abs32_position_.reserve(count) ||
      !abs32_position_.set_size(count) || !abs32_live_link_.reserve(count))
    return false;
  for (size_t i = 0; i < count; ++i) abs32_by_offset_.push_back(i);
  // The stable sort puts locations in file-offset order, and equal offsets keep their address
  // order.
  std::stable_sort(abs32_by_offset_.begin(), abs32_by_offset_.end(),
                   [this](size_t a, size_t b) { return abs32_offsets_[a] < abs32_offsets_[b]; });
  for (size_t position = 0; position < count; ++position) {
    // abs32_position_ inverts abs32_by_offset_ by mapping an address-order index to its place in
    // file-offset order; each link starts at itself, which marks it as unconsumed.
    abs32_position_[abs32_by_offset_[position]] = position;
    abs32_live_link_.push_back(position);
  }
  abs32_consumed_ = 0;
  next_abs32_ = 0;
  return true;
}

template <typename Layout>
size_t DisassemblerElf<Layout>::NextLiveByOffset(size_t position) {
  const size_t count = abs32_live_link_.size();
  size_t live = position;
  while (live < count && abs32_live_link_[live] != live) live = abs32_live_link_[live];
  // Each position passed now links straight to the answer; for example, with links 0→1, 1→2 and
  // 2→2, a search from 0 returns 2 and leaves 0 linked to 2.
  while (position < count && position != live) {
    const size_t next = abs32_live_link_[position];
    abs32_live_link_[position] = live;
    position = next;
  }
  return live;
}

template <typename Layout>
void DisassemblerElf<Layout>::ConsumeAbs32(size_t index) {
  const size_t position = abs32_position_[index];
  // A location already consumed is ignored, so abs32_consumed_ counts each location once.
  if (abs32_live_link_[position] != position) return;
  // Linking the position to the next one marks it as consumed, and NextLiveByOffset passes over it
  // from then on.
  abs32_live_link_[position] = position + 1;
  ++abs32_consumed_;
}

template <typename Layout>
size_t DisassemblerElf<Layout>::NextAbs32() {
  const size_t count = abs32_locations_.size();
  // next_abs32_ only moves forward, so locations consumed by file range are skipped once across
  // the whole walk.
  while (next_abs32_ < count) {
    const size_t position = abs32_position_[next_abs32_];
    if (abs32_live_link_[position] == position) break;
    ++next_abs32_;
  }
  return next_abs32_;
}

template <typename Layout>
void DisassemblerElf<Layout>::DropAbs32In(const SectionHeader& section) {
  const uint64_t section_end = AddClamped(section.offset, section.size);
  const int64_t* offsets = abs32_offsets_.data();
  // A binary search finds the first location at or after the section start in file-offset order;
  // the live links skip consumed ones, and the loop stops at the first location past the section
  // end.
  size_t position = static_cast<size_t>(
      std::lower_bound(abs32_by_offset_.begin(), abs32_by_offset_.end(), section.offset,
                       [offsets](size_t index, uint64_t offset) {
                         return static_cast<uint64_t>(offsets[index]) < offset;
                       }) -
      abs32_by_offset_.begin());
  while ((position = NextLiveByOffset(position)) < abs32_by_offset_.size()) {
    const size_t index = abs32_by_offset_[position];
    if (static_cast<uint64_t>(offsets[index]) >= section_end) break;
    LogStream(kLogDebug) << "Skipping relocation entry for unsupported section: " << section.type;
    ConsumeAbs32(index);
  }
}

template <typename Layout>
bool DisassemblerElf<Layout>::BuildProgram(DisassembledProgram* program) {
  // CheckHeader must have succeeded before a program can be built.
  if (!IsValid()) return false;
  program->SetBaseAddress(0);
  relocs_emitted_ = false;
  // The walk budget is checked before any section is scanned, so an oversized walk fails cheaply.
  if (!CheckWalk() || !CollectAbs32Locations()) return false;

  // Locations left from an earlier call are destroyed before the rescan.
  ClearRel32Locations();
  for (const SectionHeader& section : sections_) {
    if (section.type == kProgBits && !ScanRel32InSection(section)) return false;
  }
  // Sorted by RVA with ties keeping scan order, each location gets a file offset, and an operand
  // outside every segment's file data fails the build.
  std::stable_sort(rel32_locations_.begin(), rel32_locations_.end(),
                   [](const TypedRVA* a, const TypedRVA* b) { return a->rva() < b->rva(); });
  for (TypedRVA* location : rel32_locations_) {
    const int64_t offset = RVAToFileOffset(location->rva());
    if (offset < 0) return false;
    location->set_file_offset(offset);
  }

  if (!EmitFile(program) || !program->ResolveLabels()) return false;
  program->NumberLabelsInOrder();
  return true;
}

template <typename Layout>
bool DisassemblerElf<Layout>::EmitFile(DisassembledProgram* program) {
  // The consumption state is rebuilt for each emission.
  if (!PrepareAbs32Consumption()) return false;
  next_rel32_ = 0;
  const size_t abs_count = abs32_locations_.size();
  uint64_t cursor = 0;
  for (const SectionHeader& section : sections_) {
    const WalkStep step = StepOver(section, cursor);
    // A skipped step emits nothing and leaves the cursor where it was.
    if (step.skipped) continue;
    if (!EmitBytes(program, cursor, step.gap_end - cursor)) return false;
    switch (section.type) {
      case kProgBits:
        if (!EmitProgBitsSection(section, program)) return false;
        break;
      case kRel:
        if (!ReadRelocSection(section, program)) return false;
        break;
      // These types consume their abs32 locations without output; their bytes go out as plain gap
      // bytes.
      case kNoBits:
      case kInitArray:
      case kFiniArray:
        DropAbs32In(section);
        break;
      // Any other type only logs when the next live location lies inside it; that location stays
      // unconsumed, and the final count fails unless a later step takes it.
      default: {
        const size_t next = NextAbs32();
        if (next < abs_count && static_cast<uint64_t>(abs32_offsets_[next]) >= section.offset &&
            static_cast<uint64_t>(abs32_offsets_[next]) - section.offset < section.size)
          LogStream(kLogDebug) << "Relocation address in unrecognized ELF section: "
                               << section.type;
        break;
      }
    }
    cursor = step.cursor_after;
  }
  if (cursor < length() && !EmitBytes(program, cursor, length() - cursor)) return false;
  // The build succeeds only when every abs32 location was emitted or dropped.
  return abs32_consumed_ == abs_count;
}

template <typename Layout>
bool DisassemblerElf<Layout>::EmitProgBitsSection(const SectionHeader& section,
                                                  DisassembledProgram* program) {
  // Each PROGBITS section starts with an origin at its address, truncated to 32 bits.
  if (!program->AddOriginInsn(static_cast<uint32_t>(section.address))) return false;
  const uint64_t end = section.offset + section.size;
  uint64_t e = section.offset;
  const size_t abs_count = abs32_locations_.size();
  const size_t rel_count = rel32_locations_.size();
  while (true) {
    // An absolute location the walk has passed is never emitted: the
    // disassembly fails.  Branches behind the position are left behind
    // (they lie in bytes emitted before or overlap a location taken).
    const size_t next_abs = NextAbs32();
    if (next_abs < abs_count && static_cast<uint64_t>(abs32_offsets_[next_abs]) < e) return false;
    while (next_rel32_ < rel_count &&
           static_cast<uint64_t>(rel32_locations_[next_rel32_]->file_offset()) < e)
      ++next_rel32_;

    uint64_t stop = end;
    bool at_abs32 = false;
    // stop is the nearest of three points: the section end, the next abs32 location inside the
    // section, and the next rel32 operand whose 4 bytes end by that point.
    if (next_abs < abs_count && static_cast<uint64_t>(abs32_offsets_[next_abs]) < end) {
      stop = static_cast<uint64_t>(abs32_offsets_[next_abs]);
      at_abs32 = true;
    }
    bool at_rel32 = false;
    if (next_rel32_ < rel_count) {
      const uint64_t offset = static_cast<uint64_t>(rel32_locations_[next_rel32_]->file_offset());
      // With an abs32 location at 0x108 and a rel32 operand at 0x106, 0x10A is past 0x108, so the
      // abs32 wins and the rel32 is later skipped as behind e.
      if (offset + 4 <= stop) {
        stop = offset;
        at_abs32 = false;
        at_rel32 = true;
      }
    }
    if (e < stop) {
      if (!EmitBytes(program, e, stop - e)) return false;
      e = stop;
    }
    if (at_abs32) {
      // The whole operand must lie inside the section; one in its last
      // bytes stays plain.
      ConsumeAbs32(next_abs);
      if (end - e < 4) continue;
      if (!program->AddAbs32InsnTo(ReadLE32(PointerAtOffset(e)))) return false;
      e += 4;
    } else if (at_rel32) {
      TypedRVA* location = rel32_locations_[next_rel32_++];
      // The target is the operand's RVA plus the stored relative target, which for x86 already
      // includes the 4-byte operand length.
      if (!location->EmitBranch(program, location->rva() + location->relative_target()))
        return false;
      e += location->OperandSize();
    } else {
      // When neither kind of location comes before the end, the section is finished.
      return true;
    }
  }
}

// Both layouts are instantiated here, matching the extern declarations in the header.
template class DisassemblerElf<Elf32Layout>;
template class DisassemblerElf<Elf64Layout>;

}  // namespace voxpatch
