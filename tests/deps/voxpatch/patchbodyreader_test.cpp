// Stream-by-stream decoding of a patch body: any order, after letting the
// decoder go, and bodies whose set header does not fit the block.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "deps/voxpatch/testbytes.h"
#include "lzma2blockwriter.h"
#include "patchbodyreader.h"
#include "streambundlewriter.h"

using namespace voxpatch;
using voxpatch_test::Bytes;
using voxpatch_test::Contents;
using voxpatch_test::Random;

namespace {

// Sets the count first, then writes each stream's bytes into its slot and serializes the set into
// the flat bytes that a patch body holds before compression.
Bytes FlatSet(const std::vector<Bytes>& streams) {
  StreamBundleWriter set;
  set.SetCount(streams.size());
  for (size_t i = 0; i < streams.size(); ++i)
    set.stream(i)->Write(streams[i].data(), streams[i].size());
  ByteWriter flat;
  EXPECT_TRUE(set.SerializeTo(&flat));
  return Contents(flat);
}

// Compresses a whole flat set into one LZMA2 block, the form that PatchBodyReader::Open takes.
Bytes Block(const Bytes& body) {
  ByteWriter block;
  EXPECT_TRUE(WriteLzma2Block(body.data(), body.size(), &block));
  return Contents(block);
}

// Reads stream i whole; a failed read is reported with its index.
Bytes Stream(PatchBodyReader* body, size_t i) {
  ByteWriter out;
  EXPECT_TRUE(body->ReadStream(i, &out)) << i;
  return Contents(out);
}

}  // namespace

TEST(PatchBodyReader, StreamsInAnyOrderAndAfterSuspending) {
  // The mixed sizes include an empty stream at index 1 and a 300000-byte one that spans much of
  // the block.
  const std::vector<Bytes> streams = {
      Random(10, 1), {}, Random(300000, 2), Random(5000, 3), Random(70000, 4)};
  const Bytes block = Block(FlatSet(streams));
  PatchBodyReader body;
  ASSERT_TRUE(body.Open(ByteReader(block.data(), block.size())));
  ASSERT_EQ(streams.size(), body.count());
  // Every length is known right after Open, before any stream is read.
  for (size_t i = 0; i < streams.size(); ++i) EXPECT_EQ(streams[i].size(), body.stream_length(i));

  // Forwards, backwards (the block is decoded again), after suspending.
  for (size_t i : {0, 1, 2}) EXPECT_EQ(streams[i], Stream(&body, i)) << i;
  // Stream 3 is passed over on the way to 4.
  EXPECT_EQ(streams[4], Stream(&body, 4));
  EXPECT_EQ(streams[3], Stream(&body, 3));
  // Reading after Suspend must still give the exact bytes.
  body.Suspend();
  EXPECT_EQ(streams[2], Stream(&body, 2));
  body.Suspend();
  // Out-of-order reads leave the block in a state that still passes the end check.
  EXPECT_TRUE(body.Finish());
  ByteWriter none;
  // Index 5 equals the count, one past the last stream, so it is refused.
  EXPECT_FALSE(body.ReadStream(5, &none));
}

TEST(PatchBodyReader, RefusesBodiesThatAreNotOneSet) {
  const Bytes set = FlatSet({Random(100, 5), Random(200, 6), {}, Random(50, 7)});
  Bytes wrong_magic = set;
  wrong_magic[0] ^= 1;
  Bytes eleven_streams = FlatSet({});
  eleven_streams[eleven_streams.size() - 1] = 11;  // the count, last byte of an empty set
  Bytes with_trailing = set;
  with_trailing.push_back(0);
  const Bytes short_of_lengths(set.begin(), set.end() - 1);
  struct Case {
    const char* label;
    Bytes body;
  };
  for (const Case& c : std::vector<Case>{{"wrong_magic", wrong_magic},
                                         {"eleven_streams", eleven_streams},
                                         {"bytes_after_the_streams", with_trailing},
                                         {"streams_cut_short", short_of_lengths},
                                         {"header_cut", Bytes(set.begin(), set.begin() + 5)}}) {
    // Each body is compressed correctly, so only the set inside it is at fault.
    const Bytes block = Block(c.body);
    PatchBodyReader body;
    EXPECT_FALSE(body.Open(ByteReader(block.data(), block.size()))) << c.label;
  }
}

TEST(PatchBodyReader, DamageBehindTheStreamsReadSoFarShowsAtFinish) {
  const std::vector<Bytes> streams = {Random(100, 8), Random(100, 9), Random(400000, 10),
                                      Random(400000, 11)};
  // The two 400000-byte random streams keep the block's tail far behind the first two streams.
  const Bytes block = Block(FlatSet(streams));
  // Cut the block's last bytes: its front still decodes.
  const Bytes cut(block.begin(), block.end() - 64);
  PatchBodyReader body;
  ASSERT_TRUE(body.Open(ByteReader(cut.data(), cut.size())));
  // The first two streams lie at the front, so they decode from the cut block.
  EXPECT_EQ(streams[0], Stream(&body, 0));
  EXPECT_EQ(streams[1], Stream(&body, 1));
  // The missing tail is only met when Finish checks the rest of the block.
  EXPECT_FALSE(body.Finish());
}
