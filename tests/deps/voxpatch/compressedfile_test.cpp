/*
 * Tests packing a file into a container and unpacking it again through CompressLzmaFile and
 * DecompressLzmaFile, using real files in a temporary directory. The container the tests build or
 * parse has four parts: a varint magic, a varint checksum of the unpacked bytes, a varint
 * directive, and an LZMA2 block from WriteLzma2Block. The round-trip test also checks the block's
 * first byte and the varint size that follows it. Bad and truncated containers are judged by the
 * log lines LogCapture collects and by an output file that must stay as it was or never appear.
 * Later tests cover the limit and executable-aware switch of the four-argument unpack, replacing
 * the output only after a complete decode, symbolic links, character devices and named pipes.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "containerwriter.h"
#include "deps/voxpatch/logcapture.h"
#include "deps/voxpatch/testbytes.h"
#include "lzma2blockwriter.h"
#include "streams.h"

using namespace voxpatch;

namespace {

using voxpatch_test::Bytes;
using voxpatch_test::Contents;
using voxpatch_test::Random;


// Makes n bytes of repeating text by picking characters from the 19-character pattern at index (i
// * 5 + i / 7) % 19. For example i = 1 picks index 5, 's', and i = 7 picks (35 + 1) % 19 = 17,
// 'e'.
Bytes Text(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>("[Files]\nname=value\n"[(i * 5 + i / 7) % 19]);
  return b;
}

// A container put together field by field.
Bytes Container(uint32_t magic, uint32_t checksum, uint32_t directive, const Bytes& body,
                const Bytes& trailer = {}) {
  // Fields go in the order DecompressLzmaFile reads them: magic, checksum, directive, compressed
  // body, then any trailer, which the unpack is expected to ignore.
  ByteWriter w;
  w.PutVarint(magic);
  w.PutVarint(checksum);
  w.PutVarint(directive);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void. A failed block write shows as a test failure, and the partly built bytes are still
  // returned.
  EXPECT_TRUE(WriteLzma2Block(body.data(), body.size(), &w));
  w.Write(trailer.data(), trailer.size());
  return Contents(w);
}

// Fixture giving each test its own QTemporaryDir, which is removed with the fixture, plus helpers
// to name, write, read and probe files in it by plain names.
class CompressedFileTest : public ::testing::Test {
 protected:
  // Joins a name onto the temporary directory; the file need not exist.
  std::string Path(const std::string& name) {
    return (dir_.path() + "/" + QString::fromStdString(name)).toStdString();
  }
  // Creates or truncates the file and returns its full path. QFile closes the file when f goes out
  // of scope, so the bytes are on disk by the time the caller uses the path.
  std::string Write(const std::string& name, const Bytes& data) {
    QFile f(QString::fromStdString(Path(name)));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
    return Path(name);
  }
  // Returns an empty vector when the file cannot be opened, so a missing output compares equal to
  // an empty one.
  Bytes Read(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QByteArray a = f.readAll();
    return Bytes(a.begin(), a.end());
  }
  bool Exists(const std::string& path) { return QFile::exists(QString::fromStdString(path)); }

  QTemporaryDir dir_;
};

TEST_F(CompressedFileTest, RoundTripsWithThePlainDirective) {
  // One byte, 200000 bytes of text and 70000 random bytes seeded with 3; each is packed both with
  // and without the executable-aware flag.
  const std::vector<Bytes> payloads = {{'x'}, Text(200000), Random(70000, 3)};
  for (size_t i = 0; i < payloads.size(); ++i) {
    for (bool executable_aware : {false, true}) {
      SCOPED_TRACE(std::to_string(i) + (executable_aware ? " executable-aware" : ""));
      LogCapture capture;
      const std::string input = Write("in" + std::to_string(i), payloads[i]);
      const std::string packed = Path("packed");
      const std::string unpacked = Path("unpacked");
      // The packer must not log that it fell back to default compression, whichever flag is set.
      ASSERT_TRUE(CompressLzmaFile(input.c_str(), packed.c_str(), executable_aware));
      EXPECT_FALSE(capture.contains("falling back to default compression"));

      const Bytes container = Read(packed);
      ByteReader r(container.data(), container.size());
      uint32_t magic = 0, checksum = 0, directive = 0;
      ASSERT_TRUE(r.GetVarint(&magic) && r.GetVarint(&checksum) && r.GetVarint(&directive));
      EXPECT_EQ(magic, 132781929u);
      // The checksum field holds ComputeCrc of the unpacked bytes, not of the compressed body.
      EXPECT_EQ(checksum, ComputeCrc(payloads[i].data(), payloads[i].size()));
      // Directive 1 is expected for both flag values with these payloads.
      EXPECT_EQ(directive, 1u);
      uint8_t property = 0;
      uint32_t size = 0;
      ASSERT_TRUE(r.Read(&property, 1) && r.GetVarint(&size));
      // After the three header varints come one raw byte and a varint holding the unpacked size;
      // the byte is expected to be 0x1C for every payload.
      EXPECT_EQ(property, 0x1C);
      EXPECT_EQ(size, payloads[i].size());

      // Fills the output with 14 bytes first. After unpacking the one-byte payload, merging
      // instead of replacing would leave old bytes behind.
      Write("unpacked", {'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', 's', '!', '!'});
      ASSERT_TRUE(DecompressLzmaFile(packed.c_str(), unpacked.c_str()));
      EXPECT_TRUE(Read(unpacked) == payloads[i]) << "output replaced, not merged";
      // Capture spans both packing and unpacking, so neither may log anything.
      EXPECT_TRUE(capture.lines().empty());
    }
  }
}

// Random trailer bytes after the LZMA2 block must neither change the output nor make the unpack
// fail.
TEST_F(CompressedFileTest, BytesBehindTheBlockDoNotMatter) {
  const Bytes payload = Text(5000);
  const std::string packed =
      Write("packed", Container(132781929, ComputeCrc(payload.data(), payload.size()), 1, payload,
                                Random(100, 1)));
  const std::string out = Path("out");
  ASSERT_TRUE(DecompressLzmaFile(packed.c_str(), out.c_str()));
  EXPECT_EQ(Read(out), payload);
}

// One malformed container, the message the unpack's last log line must carry, and how many log
// lines it must produce in all.
struct BadContainer {
  const char* name;
  Bytes bytes;
  const char* last_message;
  size_t messages;
};

// Serializes the given streams as one StreamBundleWriter bundle, the kind of body the directive-2
// cases place inside the LZMA2 block.
Bytes SetOf(const std::vector<Bytes>& streams) {
  StreamBundleWriter set;
  set.SetCount(streams.size());
  for (size_t i = 0; i < streams.size(); ++i)
    set.stream(i)->Write(streams[i].data(), streams[i].size());
  ByteWriter out;
  EXPECT_TRUE(set.SerializeTo(&out));
  return Contents(out);
}

// Builds each failing container from one 3000-byte text payload and its checksum, changing one
// field or the body at a time.
std::vector<BadContainer> BadContainers() {
  const Bytes payload = Text(3000);
  const uint32_t crc = ComputeCrc(payload.data(), payload.size());
  // Magic and checksum with nothing after them, so the header cannot be read completely.
  Bytes header_only;
  {
    ByteWriter w;
    w.PutVarint(132781929);
    w.PutVarint(crc);
    header_only = Contents(w);
  }
  // A proper header with directive 1, followed by bytes that are not a valid LZMA2 block.
  Bytes garbage_body;
  {
    ByteWriter w;
    w.PutVarint(132781929);
    w.PutVarint(crc);
    w.PutVarint(1);
    const Bytes junk = {0x1C, 0x10, 0x77, 0x77, 0x77, 0x77};
    w.Write(junk.data(), junk.size());
    garbage_body = Contents(w);
  }
  Bytes directive2_garbage = garbage_body;
  // header_only holds the same magic and checksum encoding, so its size is the offset of the
  // directive's first byte. Overwriting that byte turns the garbage container into a directive-2
  // one.
  directive2_garbage[header_only.size()] = 2;
  Bytes directive3 = Container(132781929, crc, 3, payload);
  // The undecodable bodies expect two log lines in total; every other case expects just its own
  // message. The directive-2 cases go one layer deeper each time: a body that is not a bundle,
  // bundles with one or no stream, then a two-stream bundle whose bytes do not form the inner
  // bundle.
  return {
      {"magic and checksum only", header_only, "could not read lzma header", 1},
      {"other magic", Container(132781928, crc, 1, payload), "not lzma file", 1},
      {"directive 3", directive3, "Unknown preprocessing dirrective", 1},
      {"directive 0", Container(132781929, crc, 0, payload), "Unknown preprocessing dirrective", 1},
      {"wrong checksum", Container(132781929, crc ^ 1, 1, payload), "crc mismatch", 1},
      {"undecodable body", garbage_body, "could not decompress file", 2},
      {"directive 2 undecodable body", directive2_garbage, "could not decompress file", 2},
      {"directive 2 body not a set", Container(132781929, crc, 2, payload),
       "could not init dif_and_dis set", 1},
      {"directive 2 with one stream", Container(132781929, crc, 2, SetOf({payload})),
       "dis_and_diff too small", 1},
      {"directive 2 with no stream", Container(132781929, crc, 2, SetOf({})),
       "dis_and_diff too small", 1},
      {"directive 2 program not a set", Container(132781929, crc, 2, SetOf({{1, 2, 3}, {0}})),
       "could not init program_source set", 1},
  };
}

TEST_F(CompressedFileTest, BadContainersFailWithTheirMessageAndLeaveOutputAlone) {
  for (const BadContainer& c : BadContainers()) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const std::string packed = Write("bad", c.bytes);
    // The output already holds "keep"; each failed unpack must leave it byte for byte.
    const std::string out = Write("out", {'k', 'e', 'e', 'p'});
    EXPECT_FALSE(DecompressLzmaFile(packed.c_str(), out.c_str()));
    auto lines = capture.lines();
    // ASSERT so that lines.back() is never called on an empty vector.
    ASSERT_EQ(lines.size(), c.messages);
    EXPECT_EQ(lines.back().message, c.last_message);
    EXPECT_EQ(lines.back().level, 1);
    EXPECT_EQ(Read(out), (Bytes{'k', 'e', 'e', 'p'}));
  }
}

// Cuts the container at every length from 0 up to one byte short, so every header field and every
// position inside the compressed block ends a file once.
TEST_F(CompressedFileTest, EveryTruncationFailsWithoutCreatingOutput) {
  const Bytes payload = Text(20000);
  const Bytes container =
      Container(132781929, ComputeCrc(payload.data(), payload.size()), 1, payload);
  const std::string out = Path("never");
  for (size_t cut = 0; cut < container.size(); ++cut) {
    // The same file is rewritten on each round with the first cut bytes of the container.
    const std::string packed = Write("cut", Bytes(container.begin(), container.begin() + cut));
    LogCapture capture;
    EXPECT_FALSE(DecompressLzmaFile(packed.c_str(), out.c_str())) << cut;
    EXPECT_FALSE(capture.lines().empty());
  }
  // Checked once after all rounds: no cut may have left the output behind.
  EXPECT_FALSE(Exists(out));
}

// An empty input is treated like a missing one, with the same message in each direction. The
// second half uses the directory itself as the output path, which cannot be written as a file.
TEST_F(CompressedFileTest, FilesThatCannotBeOpenedOrWritten) {
  LogCapture capture;
  const std::string empty = Write("empty", {});
  EXPECT_FALSE(DecompressLzmaFile(empty.c_str(), Path("o1").c_str()));
  EXPECT_FALSE(DecompressLzmaFile(Path("missing").c_str(), Path("o2").c_str()));
  EXPECT_FALSE(CompressLzmaFile(empty.c_str(), Path("o3").c_str(), false));
  EXPECT_FALSE(CompressLzmaFile(Path("missing").c_str(), Path("o4").c_str(), true));
  // One message per failing call, in call order.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"could not open lzma file", "could not open lzma file",
                                      "could not open file", "could not open file"}));
  EXPECT_FALSE(Exists(Path("o1")) || Exists(Path("o2")) || Exists(Path("o3")) ||
               Exists(Path("o4")));

  capture.clear();
  const std::string input = Write("input", Text(1000));
  // Packing to the directory path fails. The real pack on the next line then supplies a container
  // for the matching unpack failure.
  EXPECT_FALSE(CompressLzmaFile(input.c_str(), dir_.path().toStdString().c_str(), false));
  ASSERT_TRUE(CompressLzmaFile(input.c_str(), Path("packed").c_str(), false));
  EXPECT_FALSE(DecompressLzmaFile(Path("packed").c_str(), dir_.path().toStdString().c_str()));
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"could not write output file",
                                                          "could not write output file"}));
}

}  // namespace

// --- Unpacking untrusted containers within a limit ----------------------------

TEST_F(CompressedFileTest, LimitedUnpackRefusesWhatPassesTheLimit) {
  const Bytes payload = Text(200000);
  const uint32_t crc = ComputeCrc(payload.data(), payload.size());
  const std::string plain = Write("plain", Container(132781929, crc, 1, payload));
  // Packing this fixture with the executable-aware flag gives the container the directive-2 cases
  // use.
  const std::string fixture = std::string(VX_FIXTURE_DIR) + "/macho64_bundle_v1";
  const std::string aware = Path("aware");
  ASSERT_TRUE(CompressLzmaFile(fixture.c_str(), aware.c_str(), true));
  const Bytes fixture_bytes = Read(fixture);
  struct Case {
    const char* name;
    std::string container;
    uint64_t limit;
    bool allow_executable_aware;
    bool ok;
    const char* first_message;
  };
  // The limit is compared with the unpacked size: equal to the payload size passes, one byte less
  // fails, for the plain and the executable-aware container alike. The refused case uses a huge
  // limit, so only the flag can reject it.
  const std::vector<Case> cases = {
      {"exactly the limit", plain, payload.size(), false, true, nullptr},
      {"one byte over", plain, payload.size() - 1, true, false, "LZMA2 block larger than allowed"},
      {"limit zero", plain, 0, true, false, "LZMA2 block larger than allowed"},
      {"directive 2 allowed", aware, fixture_bytes.size(), true, true, nullptr},
      {"directive 2 refused", aware, 1u << 30, false, false,
       "executable-aware container not allowed here"},
      {"directive 2 over the limit", aware, fixture_bytes.size() - 1, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const std::string out = Write("out", {'k', 'e', 'e', 'p'});
    EXPECT_EQ(DecompressLzmaFile(c.container.c_str(), out.c_str(), c.limit,
                                 c.allow_executable_aware),
              c.ok);
    if (c.ok) {
      // On success only the size is checked: the plain container unpacks to the text payload and
      // the other to the fixture's bytes.
      EXPECT_EQ(Read(out).size(), c.container == plain ? payload.size() : fixture_bytes.size());
    } else {
      EXPECT_EQ(Read(out), (Bytes{'k', 'e', 'e', 'p'}));
      ASSERT_FALSE(capture.lines().empty());
      if (c.first_message != nullptr) EXPECT_EQ(capture.lines().front().message, c.first_message);
    }
  }
}

// --- Plain containers are decoded as a stream --------------------------------

TEST_F(CompressedFileTest, PlainContainerIsDecodedIntoPlaceOnlyWhenComplete) {
  // Several decoder rounds, and a size that ends inside one.
  const Bytes payload = Random(3 * (1u << 20) + 17, 5);
  const uint32_t crc = ComputeCrc(payload.data(), payload.size());
  const std::string good = Write("good", Container(132781929, crc, 1, payload));
  const std::string bad = Write("bad", Container(132781929, crc ^ 1, 1, payload));
  const std::string out = Write("out", {'k', 'e', 'e', 'p'});
  // Unusual permissions on the existing output show whether the replacement keeps them.
  ASSERT_EQ(0, ::chmod(out.c_str(), 0751));
  // Hidden files are listed too, so a temporary file left beside the output would change the
  // listing.
  const QStringList before = QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden);

  {
    LogCapture capture;
    // The checksum covers the unpacked bytes, so the mismatch can only show once all of them are
    // decoded; even then the output must be untouched.
    EXPECT_FALSE(DecompressLzmaFile(bad.c_str(), out.c_str()));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"crc mismatch"});
  }
  EXPECT_EQ(Read(out), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), before)
      << "no temporary file left";

  ASSERT_TRUE(DecompressLzmaFile(good.c_str(), out.c_str()));
  EXPECT_TRUE(Read(out) == payload);
  struct stat st;
  ASSERT_EQ(0, ::stat(out.c_str(), &st));
  EXPECT_EQ(0751u, st.st_mode & 07777) << "the replaced file keeps its permissions";
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), before);
}

// The output path is a symlink to another file. The unpack must leave a regular file at the link's
// path and keep the target's old bytes.
TEST_F(CompressedFileTest, AnOutputLinkIsReplacedNeverWrittenThrough) {
  const Bytes payload = Text(5000);
  const std::string packed =
      Write("packed", Container(132781929, ComputeCrc(payload.data(), payload.size()), 1, payload));
  const std::string target = Write("target", {'o', 'l', 'd'});
  const std::string link = Path("link");
  // A relative target, resolved against the link's directory.
  ASSERT_EQ(0, ::symlink("target", link.c_str()));
  ASSERT_TRUE(DecompressLzmaFile(packed.c_str(), link.c_str()));
  struct stat st;
  ASSERT_EQ(0, ::lstat(link.c_str(), &st));
  // lstat does not follow links, so this sees what now sits at the link path itself.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(Read(link) == payload);
  EXPECT_TRUE(Read(target) == Bytes({'o', 'l', 'd'}));
}

// Special files must be written into, not replaced by a new regular file; /dev/null is tried only
// where it exists.
TEST_F(CompressedFileTest, DevicesAndPipesAreWrittenDirectly) {
  const Bytes payload = Text(300000);
  const std::string packed =
      Write("packed", Container(132781929, ComputeCrc(payload.data(), payload.size()), 1, payload));
  if (Exists("/dev/null")) {
    EXPECT_TRUE(DecompressLzmaFile(packed.c_str(), "/dev/null"));
    struct stat st;
    ASSERT_EQ(0, ::stat("/dev/null", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  const std::string fifo = Path("pipe");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  Bytes received;
  // Opening a FIFO blocks until it has both a reader and a writer, so the reader runs on its own
  // thread while the unpack writes from this one. The reader collects bytes until end of file.
  std::thread reader([&] {
    std::FILE* f = std::fopen(fifo.c_str(), "rb");
    if (f == nullptr) return;
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      received.insert(received.end(), buffer, buffer + n);
    std::fclose(f);
  });
  EXPECT_TRUE(DecompressLzmaFile(packed.c_str(), fifo.c_str()));
  reader.join();
  EXPECT_TRUE(received == payload);
  struct stat st;
  ASSERT_EQ(0, ::stat(fifo.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe is never replaced";
}
