// The judgement of whether a file is whole: a PDF, PNG or JPEG by its last
// bytes, a HEIC, TIFF or WebP file by its structure; and the reading of a
// file for it.
#include "watcher/completeness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/page_files.h"
#include "tests/support/scans.h"
#include "tests/support/temp_dir.h"

namespace tessaly::watcher {
namespace {

using testing::JpegWith;
using testing::PdfWith;
using testing::PngWith;
using testing::TempDir;
using testing::WriteTestFile;

constexpr char kPdf[] = "application/pdf";
constexpr char kPng[] = "image/png";
constexpr char kJpeg[] = "image/jpeg";

// The length is passed because a string built from a bare literal would stop at its first NUL:
// Bytes("\0", 1) is one zero byte, not an empty string. `n` must not exceed the literal's size.
std::string Bytes(const char* s, size_t n) { return std::string(s, n); }

// LooksWhole on `bytes`, every read of which must lie within them.
bool Judge(std::string_view mediaType, const std::string& bytes) {
  // Stands in for a file. An offset equal to the size with length 0 is still allowed and gives an
  // empty string; an offset beyond it fails the check, and then substr throws.
  const ReadAt read = [&bytes](uint64_t offset, size_t length) -> Result<std::string> {
    EXPECT_LE(offset, bytes.size());
    // Subtracting, rather than adding offset and length, keeps a huge length taken from a damaged
    // file from wrapping round and passing the check.
    EXPECT_LE(length, bytes.size() - offset);
    return bytes.substr(offset, length);
  };
  // The size given is that of `bytes`, so a cut copy is judged as a shorter file and not as one
  // whose reads fail.
  Result<bool> whole = LooksWhole(mediaType, bytes.size(), read);
  EXPECT_TRUE(whole);
  // A failed judgement has already failed the test above; value_or keeps an empty result from
  // being read as a value.
  return whole.value_or(false);
}

// Numbers as a file stores them.
std::string Little(uint64_t value, int n) {
  std::string out;
  // Lowest byte first: Little(8, 4) gives 08 00 00 00. The shift binds before the mask. `n` may be
  // at most 8, and a value too big for `n` bytes silently loses its high ones.
  for (int i = 0; i < n; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}
std::string Big(uint64_t value, int n) {
  std::string out;
  // The same bytes with the highest first: Big(16, 4) gives 00 00 00 10.
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}

TEST(CompletenessTest, EndLooksWhole) {
  // An IEND chunk in full: 4 bytes of length 0, 4 of name and 4 of CRC. Its 12 bytes are also what
  // one case takes off the end of `png`.
  const std::string iend = Bytes("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  const std::string png = PngWith("IHDR and IDAT");
  struct Case {
    const char* name;
    const char* mediaType;
    std::string tail;
    // The slack cases fix what counts as being after a PDF's marker. kPdfSlack bytes and then a
    // line feed pass, so the trailing padding is not counted, while one more 'x' fails. PNG and
    // JPEG get no such slack: a single 'x' after IEND fails. An empty tail fails for these three
    // types, but a type without a rule passes whatever its bytes.
    bool whole;
  } cases[] = {
      {"pdf with a final line feed", kPdf, PdfWith("body"), true},
      {"pdf without a final line feed", kPdf, "%PDF-1.4\nstartxref\n9\n%%EOF", true},
      {"pdf with CR LF", kPdf, "startxref\r\n9\r\n%%EOF\r\n", true},
      {"pdf padded with NUL bytes and spaces", kPdf, "%%EOF\n" + Bytes("\0\0 \0\t\f", 6), true},
      {"pdf padded to most of the tail", kPdf, "%%EOF" + std::string(900, ' '), true},
      {"pdf with a few bytes after the marker", kPdf, "%%EOF\n" + std::string(kPdfSlack - 1, 'x'),
       true},
      {"pdf with as many bytes after the marker as allowed", kPdf,
       "%%EOF" + std::string(kPdfSlack, 'x') + "\n", true},
      {"pdf with a byte too many after the marker", kPdf, "%%EOF" + std::string(kPdfSlack + 1, 'x'),
       false},
      {"pdf cut in the middle of an object", kPdf, "%PDF-1.4\n1 0 obj\n<< /Type /Cat", false},
      {"pdf cut in the marker", kPdf, "startxref\n9\n%%EO", false},
      {"pdf cut in an update after an earlier revision", kPdf,
       "%%EOF\n2 0 obj\n<< /Type /Page /Parent 1 0 R /MediaBox [0 0 612 792] >>\nendobj\n3 0 obj",
       false},
      {"pdf tail of padding only", kPdf, std::string(100, '\0'), false},
      {"pdf empty tail", kPdf, "", false},
      {"png", kPng, png, true},
      {"png that is only its end", kPng, iend, true},
      {"png padded with NUL bytes", kPng, png + Bytes("\0\0\0\0", 4), true},
      {"png with a final line feed", kPng, png + "\n", true},
      {"png cut in the CRC of IEND", kPng, png.substr(0, png.size() - 1), false},
      {"png cut before IEND", kPng, png.substr(0, png.size() - iend.size()), false},
      {"png whose IEND has another CRC", kPng, png.substr(0, png.size() - 1) + "\x83", false},
      {"png with other bytes after IEND", kPng, png + "x", false},
      {"png empty tail", kPng, "", false},
      {"jpeg", kJpeg, JpegWith("scan data"), true},
      {"jpeg padded with NUL bytes", kJpeg, JpegWith("scan data") + Bytes("\0\0\0", 3), true},
      {"jpeg with CR LF after it", kJpeg, JpegWith("scan data") + "\r\n", true},
      {"jpeg cut in the marker", kJpeg, "\xFF\xD8scan data\xFF", false},
      {"jpeg cut in its data", kJpeg, "\xFF\xD8scan da", false},
      {"jpeg with other bytes after the marker", kJpeg, JpegWith("scan data") + "ab", false},
      {"jpeg tail of padding only", kJpeg, Bytes("\0\0", 2), false},
      {"another type", "text/plain", "anything at all", true},
      {"no type", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndLooksWhole(c.mediaType, c.tail), c.whole);
  }
}

TEST(CompletenessTest, FileLooksWholeReadsTheFileAndJudgesByTheName) {
  TempDir dir;
  // With three tails of filler, a read of kTailSize bytes from the start of the file would meet no
  // end marker, so the long files show that the end is what gets read.
  const std::string longer = PdfWith(std::string(3 * kTailSize, 'x'));
  struct Case {
    // The extension alone picks the rule here. Since a name without a rule passes, as notes.txt
    // does, the cut upper.PNG and phone.HEIC can only be refused if capitals in the extension are
    // recognised.
    const char* name;
    std::string content;
    bool whole;
  } cases[] = {
      {"long.pdf", longer, true},
      {"long-cut.pdf", longer.substr(0, longer.size() - 4), false},
      // The marker lies before the tail: everything after it is too much.
      {"marker-early.pdf", "%%EOF\n" + std::string(3 * kTailSize, 'x'), false},
      {"short.png", PngWith(""), true},
      {"upper.PNG", PngWith("").substr(0, 19), false},
      {"photo.jpeg", JpegWith("p"), true},
      {"photo-cut.jpg", "\xFF\xD8p", false},
      {"notes.txt", "no marker", true},
      {"phone.HEIC",
       Bytes("\0\0\0\x10"
             "ftypheic\0\0\0\0",
             16),
       false},
      {"web.webp", "RIFF" + Bytes("\x04\0\0\0", 4) + "WEBP", true},
      {"web-cut.webp", "RIFF" + Bytes("\x05\0\0\0", 4) + "WEBP", false},
      {"scan.tiff", "II*" + Bytes("\0\0\0\0\0", 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(dir / c.name, c.content);
    auto whole = FileLooksWhole(dir / c.name);
    // Must stop the test on failure, as the next line reads the value.
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(*whole, c.whole);
  }

  // A file that cannot be read gives an error and not `false`, so that a caller can tell it from a
  // file that is still incomplete.
  auto missing = FileLooksWhole(dir / "gone.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir / "gone.pdf" + ": no such file or directory");
  // The folder has a PDF's name so that its content is asked for. Linux lets a folder be opened
  // for reading and refuses the read itself, hence "read" and not "open" in the error.
  ASSERT_EQ(::mkdir((dir / "folder.pdf").c_str(), 0755), 0);
  auto folder = FileLooksWhole(dir / "folder.pdf");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "read " + dir / "folder.pdf" + ": is a directory");
}

// Files written by libvips as a phone, a scanner or a web page writes them:
// whole, each one cut at every length, with padding after it, and with
// other bytes after it, which only a TIFF's structure lets pass.
TEST(CompletenessTest, ImagesOfTheNewFormatsWholeAndCut) {
  TempDir dir;
  const render::Raster page = testing::MarkedRaster(24, 16, 8, 8);
  const render::Raster blank = testing::MarkedRaster(24, 16, 0, 0);
  testing::WriteTestImage(dir / "phone.heic", page);
  testing::WriteTestImage(dir / "web.webp", page);
  testing::WriteTestImage(dir / "one.tif", page);
  // The brackets hold libvips save options and are not part of the name; the file is tiled.tif.
  // Tiles are located by other tags than strips are.
  testing::WriteTestImage(dir / "tiled.tif[tile,tile-width=16,tile-height=16]", page);
  // BigTIFF has 64-bit offsets, and so another header and entry layout than the classic form.
  testing::WriteTestImage(dir / "big.tif[bigtiff]", page);
  // Three pages make a chain of directories, so a cut that spares the first page must still be
  // noticed.
  testing::WriteTestTiff(dir / "three.tif", {page, blank, page});
  struct Case {
    const char* name;
    const char* mediaType;
    // A TIFF states no total length and finds its parts by offset, so bytes that nothing points to
    // do no harm. A WebP states its length, and in a HEIC the 4 bytes of "more" are too few for
    // the head of another box.
    bool otherBytesPass;
  } cases[] = {
      {"phone.heic", "image/heic", false}, {"web.webp", "image/webp", false},
      {"one.tif", "image/tiff", true},     {"tiled.tif", "image/tiff", true},
      {"big.tif", "image/tiff", true},     {"three.tif", "image/tiff", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = testing::ReadTestFile(dir / c.name);
    ASSERT_GT(whole.size(), 16u);
    EXPECT_TRUE(Judge(c.mediaType, whole));
    // Runs from the empty file to one byte short of the whole. Judge also checks the bounds of the
    // reads at each cut, so an offset taken from the header must be compared with the size before
    // it is followed.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      if (Judge(c.mediaType, whole.substr(0, cut))) ADD_FAILURE() << "whole when cut at " << cut;
    }
    EXPECT_TRUE(Judge(c.mediaType, whole + std::string(16, '\0')));
    EXPECT_EQ(Judge(c.mediaType, whole + "more"), c.otherBytesPass);
  }
  // Makes sure that the fixture really has three directories; with fewer, its case above would
  // prove little more than one.tif does.
  EXPECT_EQ(render::PageCount(dir / "three.tif").value_or(0), 3);
}

// The structures' edges, in files made byte by byte.
TEST(CompletenessTest, StructuresOfTheNewFormats) {
  // 16 bytes: size, name, brand and minor version, 4 each. The offsets below count on this.
  const std::string ftyp = Big(16, 4) + "ftypheic" + Big(0, 4);
  // A meta box whose iloc places one item of `length` bytes at `offset`.
  auto meta = [](uint64_t offset, uint64_t length) {
    // 0x44 makes the offset and the length 4 bytes each, and the zero byte after it leaves out a
    // base offset, so `offset` counts from the start of the file. The content comes to 22 bytes.
    const std::string iloc = Big(0, 4) + "\x44" + Bytes("\0", 1) + Big(1, 2) + Big(1, 2) +
                             Big(0, 2) + Big(1, 2) + Big(offset, 4) + Big(length, 4);
    const std::string box = Big(8 + iloc.size(), 4) + "iloc" + iloc;
    // The iloc box is 8 + 22 = 30 bytes and the meta box 12 + 30 = 42, so what follows ftyp and
    // meta starts at 16 + 42 = 58, the offset the cases use.
    return Big(12 + box.size(), 4) + "meta" + Big(0, 4) + box;
  };
  const std::string mdat = Big(16, 4) + "mdat" + std::string(8, 'x');
  // The item covers the whole mdat box, from 58 to 58 + 16 = 74, the file's size. A length of 17
  // would end at 75, one byte outside.
  const std::string heic = ftyp + meta(58, 16) + mdat;

  // A classic little-endian TIFF: its directory at 8, of `entries`, then the
  // next directory's offset.
  auto tiff = [](const std::string& entries, int count, uint32_t next) {
    // The header takes 8 bytes, the count 2, each entry 12 and the next offset 4. The directory
    // therefore ends at 26 with one entry and at 38 with two, where data added after it begins.
    return "II*" + Bytes("\0", 1) + Little(8, 4) + Little(count, 2) + entries + Little(next, 4);
  };
  auto entry = [](int tag, int type, uint32_t count, uint32_t value) {
    // `value` holds the values themselves if they fit in 4 bytes, else their offset. Thus 38 | 40
    // << 16 packs two 16-bit strip offsets, 38 and 40. Twenty characters at 18 would end at 38,
    // past a file of 29 bytes, while three fit in the entry and point nowhere.
    return Little(tag, 2) + Little(type, 2) + Little(count, 4) + Little(value, 4);
  };
  // One strip of 4 bytes at 38, the end of a directory of two entries.
  const std::string strip = entry(273, 4, 1, 38) + entry(279, 4, 1, 4);
  // 42 bytes, which the strip fills exactly: 38 + 4. Dropping one byte puts its end outside.
  const std::string oneStrip = tiff(strip, 2, 0) + "data";
  // Its strip, "xx", after its directory of two entries.
  const std::string bigEndian = "MM" + Bytes("\0*", 2) + Big(8, 4) + Big(2, 2) + Big(273, 2) +
                                Big(3, 2) + Big(1, 4) + Big(38, 2) + Big(0, 2) + Big(279, 2) +
                                Big(4, 2) + Big(1, 4) + Big(2, 4) + Big(0, 4) + "xx";

  struct Case {
    const char* name;
    const char* mediaType;
    std::string bytes;
    // For WebP, the stated length counts from byte 8: 8 makes a file of 16 bytes. With 9 a byte is
    // missing, and with 7 the last "X" is left over and is no padding. Even NUL padding fails once
    // it is longer than kTailSize.
    bool whole;
  } cases[] = {
      {"heic", "image/heic", heic, true},
      {"heif with a last box of size 0", "image/heif", ftyp + meta(58, 4) + Big(0, 4) + "mdat1234",
       true},
      {"heic with a box of 64-bit size", "image/heic",
       ftyp + meta(58, 4) + Big(1, 4) + "mdat" + Big(20, 8) + "1234", true},
      {"heic whose item lies past the end", "image/heic", ftyp + meta(58, 17) + mdat, false},
      {"heic cut after its meta box", "image/heic", ftyp + meta(58, 16), false},
      {"heic of an ftyp box alone", "image/heic", ftyp, false},
      {"heic with a box shorter than its head", "image/heic", ftyp + Big(4, 4) + "meta", false},
      {"heic with an item of 0 bytes past the end", "image/heic", ftyp + meta(59, 0), false},
      {"tiff", "image/tiff", oneStrip, true},
      {"tiff with its strip cut", "image/tiff", oneStrip.substr(0, oneStrip.size() - 1), false},
      {"tiff whose strip lies past the end", "image/tiff",
       tiff(entry(273, 4, 1, 38) + entry(279, 4, 1, 5), 2, 0) + "data", false},
      {"tiff without strip byte counts", "image/tiff", tiff(entry(273, 3, 1, 26), 1, 0), true},
      {"tiff whose strip offset lies past the end", "image/tiff", tiff(entry(273, 3, 1, 27), 1, 0),
       false},
      {"tiff with as many strip offsets as counts", "image/tiff",
       tiff(entry(273, 3, 2, 38 | 40 << 16) + entry(279, 3, 2, 2 | 2 << 16), 2, 0) + "data", true},
      {"tiff with more strip offsets than counts", "image/tiff",
       tiff(entry(273, 3, 2, 38 | 40 << 16) + entry(279, 3, 1, 2), 2, 0) + "data", false},
      {"tiff whose values lie past the end", "image/tiff",
       tiff(entry(270, 2, 20, 18), 1, 0) + "abc", false},
      {"tiff whose values lie within", "image/tiff", tiff(entry(270, 2, 3, 18), 1, 0) + "abc",
       true},
      {"tiff whose next directory lies past the end", "image/tiff", tiff(strip, 2, 40) + "data",
       false},
      {"tiff whose directories loop", "image/tiff", tiff(strip, 2, 8) + "data", false},
      {"tiff without a directory", "image/tiff", "II*" + Bytes("\0\0\0\0\0", 5), false},
      {"tiff whose directory is cut", "image/tiff", tiff(strip, 2, 0).substr(0, 20), false},
      {"tiff of a type not known", "image/tiff", tiff(entry(273, 99, 1000, 5), 1, 0), true},
      {"big-endian tiff", "image/tiff", bigEndian, true},
      {"big-endian tiff cut", "image/tiff", bigEndian.substr(0, bigEndian.size() - 1), false},
      {"not a tiff", "image/tiff", "IX*" + Bytes("\0\x08\0\0\0", 5), false},
      {"webp", "image/webp", "RIFF" + Little(8, 4) + "WEBPVP8X", true},
      {"webp padded", "image/webp", "RIFF" + Little(8, 4) + "WEBPVP8X" + Bytes("\0\0\n", 3), true},
      {"webp whose length is longer", "image/webp", "RIFF" + Little(9, 4) + "WEBPVP8X", false},
      {"webp whose length is shorter", "image/webp", "RIFF" + Little(7, 4) + "WEBPVP8X", false},
      {"webp padded beyond the tail", "image/webp",
       "RIFF" + Little(4, 4) + "WEBP" + std::string(kTailSize + 1, '\0'), false},
      {"webp without its form", "image/webp", "RIFF" + Little(4, 4) + "AVI ", false},
      {"webp of its head only", "image/webp", "RIFF" + Little(4, 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Judge(c.mediaType, c.bytes), c.whole);
  }
}

TEST(CompletenessTest, AFailedReadIsTheJudgementsFailure) {
  // Fails whatever is asked for, so the first read of a judgement decides its result.
  const ReadAt failing = [](uint64_t, size_t) -> Result<std::string> {
    return Fail("read scan.tif: input/output error");
  };
  // One type for each structure, and PDF for the types judged by their tail.
  for (const char* mediaType : {"image/tiff", "image/heic", "image/webp", "application/pdf"}) {
    SCOPED_TRACE(mediaType);
    Result<bool> whole = LooksWhole(mediaType, 4096, failing);
    ASSERT_FALSE(whole);
    // The text comes through unchanged, with nothing put before it.
    EXPECT_EQ(whole.error().text(), "read scan.tif: input/output error");
  }
}

}  // namespace
}  // namespace tessaly::watcher
