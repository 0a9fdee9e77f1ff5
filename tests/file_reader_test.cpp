// Files read in pieces: the pieces make up the file, hashed in pieces they
// hash as it does whole, and a file that changes once opened is told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/sha256.h"
#include "tests/support/temp_dir.h"

namespace tessaly {
namespace {

using testing::TempDir;
using testing::WriteTestFile;

// `size` bytes that differ from piece to piece.
std::string Bytes(size_t size) {
  std::string data(size, '\0');
  // The fixed seed makes the bytes repeatable, and a shorter result is the beginning of a longer
  // one.
  uint32_t state = 7;
  for (char& c : data) {
    state = state * 1103515245 + 12345;
    // The top byte is taken because the low byte of this generator repeats every 256 steps, which
    // could make whole pieces alike and hide a swapped or repeated one.
    c = static_cast<char>(state >> 24);
  }
  return data;
}

TEST(FileReaderTest, PiecesMakeUpTheFile) {
  constexpr size_t kPiece = FileReader::kPieceSize;
  // Empty, one byte, both sides of a piece boundary, and three full pieces with 17 bytes left
  // over.
  const size_t sizes[] = {0, 1, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 17};
  TempDir dir;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = Bytes(size);
    const std::string path = dir / ("file " + std::to_string(size));
    WriteTestFile(path, content);
    auto file = FileReader::Open(path);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->size(), size);
    EXPECT_EQ(file->identity(), IdentityOf(path));

    std::string joined;
    std::vector<size_t> pieces;
    Sha256Hasher hasher;
    ASSERT_TRUE(file->ForEachPiece([&](std::string_view piece) {
      joined += piece;
      pieces.push_back(piece.size());
      hasher.Update(piece);
      return Status{};
    }));
    // Compared inside EXPECT_TRUE, so a failure does not print the whole contents.
    EXPECT_TRUE(joined == content);
    for (size_t piece : pieces) EXPECT_LE(piece, kPiece);
    EXPECT_EQ(hasher.HexDigest(), Sha256Hex(content));
    // The hasher starts again from nothing.
    hasher.Update(content);
    EXPECT_EQ(hasher.HexDigest(), Sha256Hex(content));

    // Below two bytes, size - 2 would wrap around to a huge length. The read starts at offset 1
    // and leaves out the last byte, so it shows that ReadAt keeps to its offset and length, even
    // after the full pass above.
    if (size > 2) {
      std::string middle(size - 2, '\0');
      ASSERT_TRUE(file->ReadAt(1, middle));
      EXPECT_TRUE(middle == content.substr(1, size - 2));
    }
    EXPECT_TRUE(file->CheckUnchanged());
  }
}

TEST(FileReaderTest, AFileThatChangesOnceOpenedIsTold) {
  TempDir dir;
  const std::string path = dir / "scan.pdf";
  const std::string changed = "read " + path + ": file changed while it was read";
  struct Case {
    const char* name;
    std::function<void()> change;
    // Only the cut file fails to read: 2 MiB were there at opening and 1000 bytes remain. The
    // grown one still has 2 MiB to give, and they even equal the old bytes.
    bool readFails;  // reading all of it, as it was when opened, fails
  } cases[] = {
      {"cut short", [&] { ASSERT_EQ(::truncate(path.c_str(), 1000), 0); }, true},
      {"grown", [&] { WriteTestFile(path, Bytes(3 << 20)); }, false},
      {"rewritten at the same size", [&] { WriteTestFile(path, std::string(2 << 20, 'x')); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(path, Bytes(2 << 20));
    // A modification time that any rewrite moves.
    const timespec past[2] = {{1, 0}, {1, 0}};
    // Without the old time, a rewrite of the same size could fall on the same timestamp as the
    // first write and go unnoticed. It is set before Open, so that the reader starts from it.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    auto file = FileReader::Open(path);
    ASSERT_TRUE(file);
    c.change();

    const Status read = file->ForEachPiece([](std::string_view) { return Status{}; });
    EXPECT_EQ(read.has_value(), !c.readFails);
    if (!read) {
      EXPECT_EQ(read.error().text(), changed);
      EXPECT_TRUE(read.error().mayPass());
    }
    // This must fail in all three cases, also where the read above succeeded: a complete read
    // alone does not prove that the file stayed the same.
    const Status same = file->CheckUnchanged();
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().text(), changed);
    EXPECT_TRUE(same.error().mayPass());
  }

  auto missing = FileReader::Open(dir / "gone.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/gone.pdf: no such file or directory");
}

}  // namespace
}  // namespace tessaly
