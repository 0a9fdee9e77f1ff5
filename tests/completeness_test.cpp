// The judgement of a file's last bytes: whether they end a whole PDF, PNG or
// JPEG file, and the reading of a file's tail.
#include "watcher/completeness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/scans.h"
#include "tests/support/temp_dir.h"

namespace tessaly::watcher {
namespace {

using testing::JpegWith;
using testing::PdfWith;
using testing::PngWith;
using testing::TempDir;
using testing::WriteTestFile;

// Judges tails held in memory with EndLooksWhole, then real files with FileEndLooksWhole, which
// takes the type from the file name and reads the end itself. Both tests run tables of named cases
// whose expected answers spell out the rules. A PDF may have a limited number of stray bytes after
// its marker, while a PNG or JPEG may be followed only by padding. A type without a known end
// marker counts as whole, and a file that cannot be read gives an error, not a verdict.
constexpr char kPdf[] = "application/pdf";
constexpr char kPng[] = "image/png";
constexpr char kJpeg[] = "image/jpeg";

// The length is passed because a string built from a bare literal stops at the first NUL, which
// would make the IEND bytes below an empty string.
std::string Bytes(const char* s, size_t n) { return std::string(s, n); }

TEST(CompletenessTest, EndLooksWhole) {
  // A whole IEND chunk is 12 bytes: a zero length, the name and the CRC, four bytes each.
  const std::string iend = Bytes("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  const std::string png = PngWith("IHDR and IDAT");
  // The PDF rows pin the limit from both sides. A line feed and kPdfSlack - 1 other bytes make
  // exactly kPdfSlack and pass; kPdfSlack bytes before a final line feed also pass, as trailing
  // padding is not counted; kPdfSlack + 1 fail. So an earlier revision's marker does not vouch for
  // an update that was cut off.
  struct Case {
    const char* name;
    const char* mediaType;
    std::string tail;
    // An empty tail is not whole for the three known types, but is for an unknown one.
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

TEST(CompletenessTest, FileEndLooksWholeReadsTheTailAndJudgesByTheName) {
  TempDir dir;
  // Three times the tail size, so the start of the file lies outside the part that is read.
  const std::string longer = PdfWith(std::string(3 * kTailSize, 'x'));
  struct Case {
    // The extension selects the rule. upper.PNG is cut short and must be refused, which shows that
    // capitals are recognised: an unknown type would pass, as notes.txt does.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(dir / c.name, c.content);
    auto whole = FileEndLooksWhole(dir / c.name);
    // An error must stop the test here, before *whole is read.
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(*whole, c.whole);
  }

  auto missing = FileEndLooksWhole(dir / "gone.pdf");
  ASSERT_FALSE(missing);
  // The slash binds tighter than the plus, so the path is joined before the message is put
  // together.
  EXPECT_EQ(missing.error().text(), "open " + dir / "gone.pdf" + ": no such file or directory");
  // A folder can be opened for reading and fails only at the read, so its error starts with "read"
  // where the missing file's starts with "open".
  ASSERT_EQ(::mkdir((dir / "folder.pdf").c_str(), 0755), 0);
  auto folder = FileEndLooksWhole(dir / "folder.pdf");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "read " + dir / "folder.pdf" + ": is a directory");
}

}  // namespace
}  // namespace tessaly::watcher
