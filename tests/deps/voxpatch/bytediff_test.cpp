/*
 * Tests CreateByteDiff and ApplyByteDiff. A table of old/new pairs is round-tripped through all
 * three methods, with and without the checksummed header. The tests also check that diffs of
 * similar data stay small and that every truncation or random corruption is refused. Hand-built
 * raw diffs from RawDiff::Build probe each rule apply enforces, together with the log lines
 * LogCapture records. Old data split into two pieces and results streamed to a drain must behave
 * like the single-buffer path.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bytediffwriter.h"
#include "deps/voxpatch/logcapture.h"
#include "deps/voxpatch/testbytes.h"
#include "lzma2blockwriter.h"
#include "streams.h"

using namespace voxpatch;

namespace {

using voxpatch_test::Bytes;
using voxpatch_test::Contents;
using voxpatch_test::Random;


// Repeats ten fixed words picked by a seeded generator, so a seed always gives the same text. The
// last word is cut so the result is exactly n bytes.
Bytes Text(size_t n, uint32_t seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma ",  "delta\n", "epsilon ",
                                "zeta ",  "eta ",  "theta\n", "iota ",   "kappa "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[rng() % 10];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + from, b.begin() + to);
}

// XORs 0x5A into changes seeded positions. A position hit twice gets its byte back, so at most
// changes bytes differ. b must be non-empty because positions are taken modulo its size.
Bytes Edited(Bytes b, uint32_t seed, int changes) {
  std::mt19937 rng(seed);
  for (int i = 0; i < changes; ++i) b[rng() % b.size()] ^= 0x5A;
  return b;
}

struct DiffCase {
  const char* name;
  Bytes old_data;
  Bytes new_data;
};

// The cases cover empty input on either side, insertion, deletion, a shift, appending, edited text
// and long periodic data. base and text are built once, so cases that use them share identical
// bytes.
std::vector<DiffCase> DiffCases() {
  const Bytes base = Random(3000, 1);
  // Edited(text, 9, 50) is called twice below with one seed, so both slices come from the same
  // edited copy. The result is 40000 + 777 + 59000 = 99777 bytes, with 1000 old bytes replaced by
  // 777 new ones.
  const Bytes text = Text(100000, 2);
  return {
      {"unrelated random", Random(2000, 3), Random(3000, 4)},
      {"identical", base, base},
      {"shifted", base, Concat({Random(100, 5), base})},
      {"inserted", base, Concat({Slice(base, 0, 1000), Random(500, 6), Slice(base, 1000, 3000)})},
      {"deleted", base, Concat({Slice(base, 0, 1000), Slice(base, 1700, 3000)})},
      {"appended", base, Concat({base, Random(1000, 7)})},
      {"empty old", {}, Random(1000, 8)},
      {"empty new", base, {}},
      {"both empty", {}, {}},
      {"one byte each", {0x41}, {0x42}},
      {"edited text", text,
       Concat({Slice(Edited(text, 9, 50), 0, 40000), Text(777, 10),
               Slice(Edited(text, 9, 50), 41000, 100000)})},
      {"repetitive",
       [] {
         // Old is 10000 bytes of alternating 'a' and 'b'. New is 12000 such bytes plus a trailing
         // 'c', so matches are long and can start at many offsets.
         Bytes b;
         for (int i = 0; i < 5000; ++i) b.insert(b.end(), {'a', 'b'});
         return b;
       }(),
       [] {
         Bytes b;
         for (int i = 0; i < 6000; ++i) b.insert(b.end(), {'a', 'b'});
         b.push_back('c');
         return b;
       }()},
      {"single symbol", Bytes(10000, 0), Bytes(12000, 0)},
  };
}

// method stays -1 until ParseHeader stores the byte it read.
struct Header {
  uint32_t crc = 0;
  int method = -1;
  uint32_t new_size = 0;
  size_t body_offset = 0;
};

// Reads the fixed fields in front of a diff body.
bool ParseHeader(const Bytes& diff, bool with_header, Header* h) {
  ByteReader r(diff.data(), diff.size());
  if (with_header) {
    char magic[8];
    // The 8-byte magic and the crc varint appear only in the header form. Without the header the
    // method byte comes first.
    if (!r.Read(magic, 8) || std::memcmp(magic, "VXDIFF10", 8) != 0) return false;
    if (!r.GetVarint(&h->crc)) return false;
  }
  uint8_t method = 0;
  if (!r.Read(&method, 1) || !r.GetVarint(&h->new_size)) return false;
  h->method = method;
  // Everything read so far, counted from the front of diff, is where the body starts.
  h->body_offset = diff.size() - r.BytesLeft();
  return true;
}

// Runs 13 cases × 3 methods × 2 header forms.
TEST(ByteDiff, RoundTripsForEveryMethodAndHeaderForm) {
  for (const DiffCase& c : DiffCases()) {
    for (int method = 0; method <= 2; ++method) {
      for (bool with_header : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " method " + std::to_string(method) +
                     (with_header ? " with header" : ""));
        ByteReader old_reader(c.old_data.data(), c.old_data.size());
        ByteReader new_reader(c.new_data.data(), c.new_data.size());
        ByteWriter diff;
        // The 3-byte prefix shows CreateByteDiff appends to what the writer already holds. The
        // copy below drops it again before parsing.
        ASSERT_TRUE(diff.Write("pre", 3));
        ASSERT_TRUE(CreateByteDiff(&old_reader, &new_reader, &diff, with_header, method));
        EXPECT_TRUE(old_reader.Empty());
        EXPECT_TRUE(new_reader.Empty());
        const Bytes bytes(diff.Buffer() + 3, diff.Buffer() + diff.Length());

        Header h;
        ASSERT_TRUE(ParseHeader(bytes, with_header, &h));
        EXPECT_EQ(h.method, method);
        EXPECT_EQ(h.new_size, c.new_data.size());
        if (with_header) {
          EXPECT_EQ(h.crc, ComputeCrc(c.new_data.data(), c.new_data.size()));
        }

        ByteReader apply_old(c.old_data.data(), c.old_data.size());
        ByteReader apply_diff(bytes.data(), bytes.size());
        ByteWriter out;
        ASSERT_TRUE(ApplyByteDiff(apply_old, &apply_diff, &out, with_header));
        EXPECT_TRUE(Contents(out) == c.new_data);
        EXPECT_TRUE(apply_diff.Empty()) << "the whole diff is consumed";
        // Apply reads old without moving the caller's reader, so the same old reader can be
        // reused.
        EXPECT_EQ(apply_old.BytesLeft(), c.old_data.size()) << "old is not advanced";
      }
    }
  }
}

// All three methods must handle 50 scattered edits plus one replaced run in 99777 bytes of text.
TEST(ByteDiff, SimilarDataGivesSmallDiffs) {
  const Bytes old_data = Text(100000, 2);
  const Bytes new_data = Concat({Slice(Edited(old_data, 9, 50), 0, 40000), Text(777, 10),
                                 Slice(Edited(old_data, 9, 50), 41000, 100000)});
  for (int method = 0; method <= 2; ++method) {
    ByteReader o(old_data.data(), old_data.size());
    ByteReader n(new_data.data(), new_data.size());
    ByteWriter diff;
    ASSERT_TRUE(CreateByteDiff(&o, &n, &diff, false, method));
    // Method 0 leaves the body uncompressed, so its control, diff and extra lengths can be read
    // directly in the order RawDiff::Build writes them.
    if (method == 0) {
      // The literal part holds little more than the inserted text.
      ByteReader r(diff.Buffer(), diff.Length());
      uint8_t m;
      uint32_t size, control, diffs, extra;
      ASSERT_TRUE(r.Read(&m, 1) && r.GetVarint(&size) && r.GetVarint(&control) &&
                  r.GetVarint(&diffs) && r.GetVarint(&extra));
      EXPECT_LT(extra, 3000u);
      EXPECT_GT(diffs, 90000u);
      // Each new byte comes either from a copy (paired with a diff byte) or from the extra bytes.
      // The two counts must therefore sum to the new size, 99777.
      EXPECT_EQ(uint64_t(diffs) + extra, new_data.size());
    } else {
      // Compressed bodies must be under 99777 / 20 = 4988 bytes.
      EXPECT_LT(diff.Length(), new_data.size() / 20) << "method " << method;
    }
  }
}

// Every strict prefix of a valid diff must be refused, including the empty one. The loop stops
// before the full length.
TEST(ByteDiff, EveryTruncationFails) {
  const Bytes old_data = Text(3000, 4);
  const Bytes new_data =
      Concat({Slice(old_data, 0, 1000), Random(200, 1), Slice(old_data, 1100, 3000)});
  for (int method = 0; method <= 2; ++method) {
    for (bool with_header : {false, true}) {
      ByteReader o(old_data.data(), old_data.size());
      ByteReader n(new_data.data(), new_data.size());
      ByteWriter diff;
      ASSERT_TRUE(CreateByteDiff(&o, &n, &diff, with_header, method));
      for (size_t cut = 0; cut < diff.Length(); ++cut) {
        ByteReader apply_old(old_data.data(), old_data.size());
        ByteReader apply_diff(diff.Buffer(), cut);
        ByteWriter out;
        EXPECT_FALSE(ApplyByteDiff(apply_old, &apply_diff, &out, with_header))
            << "method " << method << " header " << with_header << " cut " << cut;
      }
    }
  }
}

// Each round flips two single bits at random positions. Header form is always used, so the crc can
// catch changes that still decode.
TEST(ByteDiff, CorruptedDiffsNeverCrash) {
  const Bytes old_data = Text(5000, 4);
  const Bytes new_data = Edited(Concat({old_data, Random(300, 2)}), 3, 30);
  std::mt19937 rng(5);
  for (int method = 0; method <= 2; ++method) {
    ByteReader o(old_data.data(), old_data.size());
    ByteReader n(new_data.data(), new_data.size());
    ByteWriter diff;
    ASSERT_TRUE(CreateByteDiff(&o, &n, &diff, true, method));
    const Bytes good = Contents(diff);
    int failed = 0;
    for (int round = 0; round < 300; ++round) {
      Bytes bad = good;
      for (int k = 0; k < 2; ++k)
        bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      ByteReader apply_old(old_data.data(), old_data.size());
      ByteReader apply_diff(bad.data(), bad.size());
      ByteWriter out;
      if (!ApplyByteDiff(apply_old, &apply_diff, &out, true)) {
        ++failed;
      } else {
        // The checksum lets only the right result through.
        EXPECT_TRUE(Contents(out) == new_data);
      }
    }
    // Across 300 rounds, at least one corruption per method must be rejected outright.
    EXPECT_GT(failed, 0);
  }
}

// ---------------------------------------------------------------- hand-made diffs

struct Triple {
  // The three values are written per triple as signed varints, in this field order.
  int32_t copy;
  int32_t extra;
  int32_t seek;
};

// Build writes the optional magic and crc, the method byte, the new size and the three section
// lengths, then the control, diff and extra sections. Setting a length override makes the declared
// size disagree with the bytes present.
struct RawDiff {
  uint32_t new_size = 0;
  std::vector<Triple> triples;
  Bytes diffs;
  Bytes extra;
  bool header = false;
  uint32_t crc = 0;
  int method = 0;
  // Overrides of the three lengths (-1: the real length).
  int64_t control_length = -1;
  int64_t diff_length = -1;
  int64_t extra_length = -1;

  Bytes Build() const {
    ByteWriter control;
    for (const Triple& t : triples) {
      control.PutSignedVarint(t.copy);
      control.PutSignedVarint(t.extra);
      control.PutSignedVarint(t.seek);
    }
    ByteWriter w;
    if (header) {
      w.Write("VXDIFF10", 8);
      w.PutVarint(crc);
    }
    uint8_t m = static_cast<uint8_t>(method);
    w.Write(&m, 1);
    w.PutVarint(new_size);
    // A negative override means the real length of the section is written.
    w.PutVarint(static_cast<uint32_t>(control_length >= 0 ? control_length : control.Length()));
    w.PutVarint(static_cast<uint32_t>(diff_length >= 0 ? diff_length : diffs.size()));
    w.PutVarint(static_cast<uint32_t>(extra_length >= 0 ? extra_length : extra.size()));
    w.Write(control.Buffer(), control.Length());
    w.Write(diffs.data(), diffs.size());
    w.Write(extra.data(), extra.size());
    return Contents(w);
  }
};

// Sixteen bytes '0'..'f', so an old position maps to one hex digit: position 14 is 'e' and 15 is
// 'f'.
const Bytes kOld = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

struct ApplyResult {
  bool ok;
  Bytes output;
  std::vector<std::string> messages;
};

// Returns the success flag, whatever was written to the output, and the log lines captured during
// that one apply.
ApplyResult Apply(const Bytes& diff, bool header, const Bytes& old_data = kOld) {
  LogCapture capture;
  ByteReader o(old_data.data(), old_data.size());
  ByteReader d(diff.data(), diff.size());
  ByteWriter out;
  ApplyResult r;
  r.ok = ApplyByteDiff(o, &d, &out, header);
  r.output = Contents(out);
  r.messages = capture.messages();
  return r;
}

struct MalformedCase {
  const char* name;
  RawDiff diff;
  bool ok;
  const char* message;  // nullptr: no message
  Bytes output;         // checked when ok
};

// d is reused between related cases and reset with RawDiff() when a new group starts. Each add
// stores a copy, so later edits do not change earlier cases.
std::vector<MalformedCase> MalformedCases() {
  std::vector<MalformedCase> cases;
  auto add = [&cases](const char* name, RawDiff d, bool ok, const char* message, Bytes out = {}) {
    cases.push_back({name, d, ok, message, out});
  };
  RawDiff d;
  // A new size of 0 ends the apply before any control is read, so an empty body is accepted.
  add("new size 0 reads no triple", d, true, nullptr);
  d.header = true;
  d.crc = 0xFFFFFFFFu;
  add("new size 0 with header checksum", d, true, nullptr);
  d.crc = 0;
  add("new size 0 with wrong checksum", d, false, "crc mismatch");

  d = RawDiff();
  d.new_size = 6;
  // seek 10 moves the old position to 10. The 6-byte copy with zero diff bytes then yields
  // 'a'..'f' and ends exactly at 16. With seek 11 the copy would need old byte 16.
  d.triples = {{0, 0, 10}, {6, 0, 0}};
  d.diffs = Bytes(6, 0);
  add("copy ending at the end of old", d, true, nullptr, {'a', 'b', 'c', 'd', 'e', 'f'});
  d.triples = {{0, 0, 11}, {6, 0, 0}};
  add("copy one byte beyond old", d, false, nullptr);

  d = RawDiff();
  d.new_size = 3;
  // Copy 1 plus extra 3 would make 4 bytes against a new size of 3.
  d.triples = {{1, 3, 0}};
  d.diffs = {0};
  d.extra = {'x', 'y', 'z'};
  add("extra beyond the new size", d, false, "Corrupt patch");

  d = RawDiff();
  d.new_size = 4;
  // One triple makes 2 of the 4 bytes. Apply then needs a second triple and finds the control
  // section empty.
  d.triples = {{2, 0, 0}};
  d.diffs = {0, 0, 0, 0};
  add("control runs out", d, false, "Corrupt patch reading control");

  d = RawDiff();
  d.new_size = 1;
  d.triples = {{1, 0, 0}};
  d.diffs = {0};
  // Only method bytes 0 to 2 are accepted.
  d.method = 3;
  add("method 3", d, false, "Invalid compression method");

  d = RawDiff();
  d.new_size = 2;
  d.triples = {{2, 0, 0}};
  d.diffs = {0, 0};
  // The diff section claims 3 bytes, but only 2 follow.
  d.diff_length = 3;
  add("lengths add up to more than present", d, false, nullptr);

  d = RawDiff();
  d.new_size = 2;
  // Negative lengths are refused without a log line.
  d.triples = {{-1, 2, 0}};
  d.extra = {'x', 'y'};
  add("negative copy length", d, false, nullptr);
  d.triples = {{0, -1, 0}, {0, 2, 0}};
  add("negative extra length", d, false, nullptr);

  d = RawDiff();
  d.new_size = 2;
  // A 3-byte copy exceeds the new size of 2.
  d.triples = {{3, 0, 0}};
  d.diffs = {0, 0, 0};
  add("copy beyond the new size", d, false, nullptr);

  d = RawDiff();
  d.new_size = 3;
  d.triples = {{3, 0, 0}};
  // The 3-byte copy has only 2 declared diff bytes. The 'q' belongs to the extra section and
  // cannot be borrowed.
  d.diffs = {0, 0};
  d.extra = {'q'};
  add("copy beyond the diff bytes", d, false, nullptr);

  d = RawDiff();
  d.new_size = 3;
  d.triples = {{1, 2, 0}};
  d.diffs = {0};
  d.extra = {'q', 'r'};
  // The overrides move the boundary: the diff section becomes {0, 'q'} and the extra section
  // {'r'}. The triple asks for 2 extra bytes, but only 1 is declared.
  d.extra_length = 1;
  d.diff_length = 2;
  add("extra beyond the extra bytes", d, false, nullptr);

  d = RawDiff();
  d.new_size = 2;
  // After copying 2 bytes from position 0, seek -100 leaves the position at -98. No further triple
  // reads, so the result '0','1' stands.
  d.triples = {{2, 0, -100}};
  d.diffs = {0, 0};
  add("last seek may leave the old data", d, true, nullptr, {'0', '1'});
  d.new_size = 3;
  d.triples = {{2, 0, -100}, {0, 1, 0}};
  d.extra = {'z'};
  add("next triple checks the position even with copy 0", d, false, nullptr);

  d = RawDiff();
  d.new_size = 2;
  // First copy: '0' (0x30) + 0x02 = '2', which leaves the position at 1. seek 14 moves it to 15.
  // Second copy: 'f' (0x66) + 0xFF = 0x165, kept to 8 bits as 0x65 'e'.
  d.triples = {{1, 0, 14}, {1, 0, 0}};
  d.diffs = {0x02, 0xFF};
  add("diff bytes add with wrap-around", d, true, nullptr, {'2', 'e'});

  // The copied region's end computed in 32 bits would wrap below the old
  // length and let the copy read far outside the old data.
  d = RawDiff();
  d.new_size = 0x21;
  d.triples = {{0, 1, 0x7FFFFFF0}, {0x20, 0, 0}};
  d.diffs = Bytes(0x20, 0);
  d.extra = {'e'};
  add("copy end wrapping in 32 bits", d, false, nullptr);

  // The old position passing the largest 32-bit value wraps instead of
  // overflowing; the next triple refuses it.
  d = RawDiff();
  d.new_size = 9;
  // After the 8-byte copy the position is 8, and adding 0x7FFFFFFF takes it past 0x7FFFFFFF.
  d.triples = {{8, 0, 0x7FFFFFFF}, {0, 1, 0}};
  d.diffs = Bytes(8, 0);
  d.extra = {'e'};
  add("old position wrapping", d, false, nullptr);

  // A new size beyond what the body can make still runs the triples, so the
  // control part running out is reported as such.
  d = RawDiff();
  d.new_size = 0xFFFFFFFFu;
  d.triples = {{1, 0, 0}};
  d.diffs = {0};
  add("new size beyond the body", d, false, "Corrupt patch reading control");
  // With no triples at all, a non-zero new size reports the same control error.
  d.new_size = 5;
  d.triples = {};
  d.diffs = {};
  add("no triple and no bytes", d, false, "Corrupt patch reading control");
  return cases;
}

// Messages must match exactly: either the single expected line or none at all.
TEST(ByteDiff, MalformedDiffsFailCleanly) {
  for (const MalformedCase& c : MalformedCases()) {
    SCOPED_TRACE(c.name);
    ApplyResult r = Apply(c.diff.Build(), c.diff.header);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.output, c.output);
    }
    if (c.message) {
      EXPECT_EQ(r.messages, std::vector<std::string>{c.message});
    } else {
      // gtest evaluates the streamed text only when the check fails, so front() runs only on a
      // non-empty list.
      EXPECT_TRUE(r.messages.empty()) << r.messages.front();
    }
  }
}

TEST(ByteDiff, HeaderFailures) {
  {
    // Seven bytes cannot hold the 8-byte magic, and this failure logs nothing.
    ApplyResult r = Apply({'V', 'X', 'D', 'I', 'F', 'F', '1'}, true);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.messages.empty());
  }
  {
    // The last magic byte differs, which is reported as a corrupt header.
    Bytes bad = {'V', 'X', 'D', 'I', 'F', 'F', '1', '1', 0x00, 0x00, 0x00};
    ApplyResult r = Apply(bad, true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.messages, std::vector<std::string>{"Corrupt patch header"});
  }
  {
    // The byte after the magic starts a crc that the data cannot complete.
    Bytes no_crc = {'V', 'X', 'D', 'I', 'F', 'F', '1', '0', 0x80};
    ApplyResult r = Apply(no_crc, true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.messages, std::vector<std::string>{"Could not read crc"});
  }
  {
    // Without a header, an empty diff lacks even the method byte.
    ApplyResult r = Apply({}, false);
    EXPECT_FALSE(r.ok) << "no method byte";
  }
}

TEST(ByteDiff, CompressedBodiesAreCheckedLikeRawOnes) {
  // Method 2 whose block holds a body with lengths beyond its bytes.
  RawDiff inner;
  inner.new_size = 2;
  inner.triples = {{2, 0, 0}};
  inner.diffs = {0, 0};
  inner.diff_length = 5;
  // The inner body declares 5 diff bytes while holding 2.
  Bytes raw = inner.Build();
  ByteWriter w;
  uint8_t method = 2;
  w.Write(&method, 1);
  w.PutVarint(2);
  // Skips the two bytes Build wrote for method 0 and new size 2. The compressed block holds only
  // the lengths and sections, and the outer writer adds method 2 and size 2.
  ASSERT_TRUE(WriteLzma2Block(raw.data() + 2, raw.size() - 2, &w));
  EXPECT_FALSE(Apply(Contents(w), false).ok);

  // Method 1 with only two of its three blocks.
  ByteWriter m1;
  method = 1;
  m1.Write(&method, 1);
  m1.PutVarint(1);
  ByteWriter control;
  control.PutSignedVarint(0);
  control.PutSignedVarint(1);
  control.PutSignedVarint(0);
  ASSERT_TRUE(WriteLzma2Block(control.Buffer(), control.Length(), &m1));
  ASSERT_TRUE(WriteLzma2Block(nullptr, 0, &m1));
  // Only the control block and an empty diff block exist here, so apply must fail.
  EXPECT_FALSE(Apply(Contents(m1), false).ok);
  const Bytes extra = {'!'};
  ASSERT_TRUE(WriteLzma2Block(extra.data(), extra.size(), &m1));
  // Adding the extra block holding '!' completes the diff, and the output is that one byte.
  ApplyResult r = Apply(Contents(m1), false);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, extra);
}

TEST(ByteDiff, CreateRejectsUnknownMethod) {
  ByteReader o(kOld.data(), kOld.size());
  ByteReader n(kOld.data(), kOld.size());
  ByteWriter diff;
  LogCapture capture;
  // Method 3 is refused before any byte is written. The writer stays empty and any log output is
  // captured.
  EXPECT_FALSE(CreateByteDiff(&o, &n, &diff, false, 3));
  EXPECT_EQ(diff.Length(), 0u);
}

}  // namespace

TEST(ByteDiff, OldBytesInTwoPiecesActAsOne) {
  // Every split of the old bytes, including ones inside copied regions and
  // at both ends, gives the same result as the whole.
  for (const DiffCase& c : DiffCases()) {
    ByteReader old_reader(c.old_data.data(), c.old_data.size());
    ByteReader new_reader(c.new_data.data(), c.new_data.size());
    ByteWriter diff;
    ASSERT_TRUE(CreateByteDiff(&old_reader, &new_reader, &diff, false, 0));
    const size_t n = c.old_data.size();
    // Splits at 0, 1, a third, a half, one before the end and the end. A split at 0 or n leaves
    // one piece empty.
    for (size_t split : {size_t(0), size_t(1), n / 3, n / 2, n > 0 ? n - 1 : 0, n}) {
      if (split > n) continue;
      SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(split));
      // Each piece in a buffer of its own, so that reading across the split
      // through one pointer would read the wrong bytes.
      const Bytes head(c.old_data.begin(), c.old_data.begin() + split);
      const Bytes tail(c.old_data.begin() + split, c.old_data.end());
      ByteReader head_reader(head.data(), head.size());
      ByteReader tail_reader(tail.data(), tail.size());
      ByteReader diff_reader(diff.Buffer(), diff.Length());
      ByteWriter out;
      ASSERT_TRUE(ApplyByteDiff(head_reader, tail_reader, &diff_reader, &out, false));
      EXPECT_TRUE(Contents(out) == c.new_data);
    }
  }
  // A copy may end exactly at the end of the second piece, not beyond.
  RawDiff d;
  // One 16-byte copy from position 0 spans both pieces. An 8 + 8 split rebuilds kOld, while 8 + 7
  // leaves 15 old bytes, so the copy overruns.
  d.new_size = 16;
  d.triples = {{16, 0, 0}};
  d.diffs = Bytes(16, 0);
  const Bytes whole = d.Build();
  for (size_t tail_length : {size_t(8), size_t(7)}) {
    const Bytes head(kOld.begin(), kOld.begin() + 8);
    const Bytes tail(kOld.begin() + 8, kOld.begin() + 8 + tail_length);
    ByteReader diff_reader(whole.data(), whole.size());
    ByteWriter out;
    EXPECT_EQ(tail_length == 8,
              ApplyByteDiff(ByteReader(head.data(), head.size()),
                            ByteReader(tail.data(), tail.size()), &diff_reader, &out, false))
        << tail_length;
    if (tail_length == 8) {
      EXPECT_TRUE(Contents(out) == kOld);
    }
  }
}

// Collects what a streamed diff hands over; refuses piece number refuse_at.
class CollectingDrain : public ByteDiffDrain {
 public:
  explicit CollectingDrain(int refuse_at = -1) : refuse_at_(refuse_at) {}
  bool Take(const uint8_t* data, size_t n) override {
    // Post-increment compares this piece's zero-based index, so refuse_at 0 refuses the first
    // piece.
    if (pieces++ == refuse_at_) return false;
    bytes.insert(bytes.end(), data, data + n);
    return true;
  }
  Bytes bytes;
  int pieces = 0;

 private:
  int refuse_at_;
};

TEST(ByteDiff, StreamedResultArrivesWholeInOrderAndIsChecked) {
  // 9 MiB of result come in several pieces, 100 KB in one.
  const Bytes big_old = Random(9u << 20, 11);
  // New keeps the first 3 MiB, swaps the next 100 old bytes for 5000 random ones, then takes the
  // rest of the 200-edit copy.
  const Bytes big_new = Concat({Slice(big_old, 0, 3u << 20), Random(5000, 12),
                                Slice(Edited(big_old, 13, 200), (3u << 20) + 100, 9u << 20)});
  const Bytes text = Text(100000, 14);
  struct Case {
    const char* name;
    const Bytes* old_data;
    Bytes new_data;
    bool several_pieces;
  } cases[] = {{"large", &big_old, big_new, true}, {"small", &text, Edited(text, 15, 30), false}};
  for (const Case& c : cases) {
    for (int method : {0, 2}) {
      for (bool with_header : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " method " + std::to_string(method) +
                     (with_header ? " with header" : ""));
        ByteReader old_reader(c.old_data->data(), c.old_data->size());
        ByteReader new_reader(c.new_data.data(), c.new_data.size());
        ByteWriter made;
        ASSERT_TRUE(CreateByteDiff(&old_reader, &new_reader, &made, with_header, method));
        const Bytes diff = Contents(made);
        const ByteReader old_bytes(c.old_data->data(), c.old_data->size());

        // The diff's own bytes are handed back as they are used: a copy.
        Bytes used_once = diff;
        ByteReader diff_reader(used_once.data(), used_once.size());
        CollectingDrain drain;
        ByteDiffStreaming streaming;
        streaming.drain = &drain;
        streaming.release_consumed = true;
        ByteWriter out;
        ASSERT_TRUE(
            ApplyByteDiff(old_bytes, ByteReader(), &diff_reader, &out, with_header, streaming));
        EXPECT_TRUE(drain.bytes == c.new_data);
        EXPECT_EQ(c.new_data.size(), out.Length());
        // Only the 9 MiB result must be split into more than one piece. The 100 KB one arrives
        // whole.
        EXPECT_EQ(c.several_pieces, drain.pieces > 1) << drain.pieces;

        // A drain that refuses a piece fails the diff.
        CollectingDrain refusing(drain.pieces - 1);
        streaming.drain = &refusing;
        ByteReader again(diff.data(), diff.size());
        ByteWriter refused_out;
        EXPECT_FALSE(
            ApplyByteDiff(old_bytes, ByteReader(), &again, &refused_out, with_header, streaming));

        // The streamed result is checked against the header's checksum.
        if (with_header) {
          Bytes wrong = diff;
          wrong[8] ^= 0x01;  // first checksum byte
          ByteReader wrong_reader(wrong.data(), wrong.size());
          CollectingDrain unchecked;
          streaming.drain = &unchecked;
          ByteWriter wrong_out;
          EXPECT_FALSE(
              ApplyByteDiff(old_bytes, ByteReader(), &wrong_reader, &wrong_out, true, streaming));
        }
      }
    }
  }
}
