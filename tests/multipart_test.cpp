/*
 * Feeds multipart bodies to a MultipartReader and checks that the result depends on the bytes and
 * not on how they were cut into chunks. Read runs Open, Feed, Finish and Upload in that order
 * against a sink and folds the result into an Outcome, which the table tests compare with the
 * expected one. The limit tests drive the reader directly where they need to look at the sink
 * between calls. The fuzz test builds bodies together with their expected outcome from a seeded
 * generator, then damages about half of them. The closing tests call the query parser and the text
 * quoting on their own.
 */
#include "api/multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "api/query.h"

namespace tessaly::api {
namespace {

// The same boundary is written out in FilePart, FieldPart, FileHead, kClose and many literal
// bodies, so it can only be changed in all of them together.
constexpr char kType[] = "multipart/form-data; boundary=b0undary";
// 64 bits wide, so that products such as 100 * kMiB are computed in 64 bits too.
constexpr int64_t kMiB = 1 << 20;

// What reading a body gave: the first failure's text (Open, Feed, Finish or
// Upload, "http: no such file" when there was no upload), else the upload.
struct Outcome {
  std::string error;
  std::string filename;
  std::string content;
  // Compares all three members, so an Outcome with an error must leave the other two empty.
  // Failure and Uploaded build them that way.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest prints mismatches through this operator. Quoting makes line breaks and control bytes
// visible, which is often the whole difference between two outcomes.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (!o.error.empty()) return out << "error " << QuoteText(o.error);
  return out << "upload " << QuoteText(o.filename) << " " << QuoteText(o.content);
}

Outcome Failure(std::string text) { return {.error = std::move(text)}; }
Outcome Uploaded(std::string filename, std::string content) {
  return {.filename = std::move(filename), .content = std::move(content)};
}
// Also used by the fuzz test to tell a body that was read to its end without an upload from one
// that failed.
const Outcome kNoFile = Failure("http: no such file");

// Keeps what the reader passes on, and checks the order of the calls.
struct CollectingSink final : UploadSink {
  void Begin(const MultipartFile& file) override {
    // The increment happens inside the check, so the count stays right for Write even when the
    // expectation fails.
    EXPECT_EQ(begun++, 0) << "a second upload";
    // Begin comes before any content, so the file's size must still be zero here.
    EXPECT_EQ(file.size(), 0u);
    filename = file.filename();
  }
  void Write(std::string_view bytes) override {
    EXPECT_EQ(begun, 1) << "content before Begin";
    // Holds for every test that uses this sink, even when an empty chunk is fed or the upload
    // itself is empty.
    EXPECT_FALSE(bytes.empty());
    // Content may arrive in many pieces, down to single bytes, so it is joined here before it is
    // compared.
    content.append(bytes);
  }
  int begun = 0;
  std::string filename;
  std::string content;
};

Outcome Read(std::string_view contentType, const std::vector<std::string_view>& chunks,
             std::string_view query = "", const MultipartLimits& limits = {}) {
  // Declared before the reader, which is given the sink, so that it is destroyed after it.
  CollectingSink sink;
  auto reader = MultipartReader::Open(contentType, query, sink, limits);
  if (!reader) return Failure(reader.error().text());
  for (std::string_view chunk : chunks) {
    // Stops at the first error, and what the sink has gathered by then is dropped. A failure
    // therefore compares equal however much content was passed on before it.
    if (auto status = reader->Feed(chunk); !status) return Failure(status.error().text());
  }
  if (auto status = reader->Finish(); !status) return Failure(status.error().text());
  auto upload = reader->Upload();
  if (!upload) return Failure(upload.error().text());
  const MultipartFile& file = **upload;
  // The name and byte count kept by the reader must agree with what the sink was given. This
  // checks the two against each other in every test that goes through Read.
  EXPECT_EQ(sink.filename, file.filename());
  EXPECT_EQ(sink.content.size(), file.size());
  return {.filename = file.filename(), .content = sink.content};
}

// The chunks are views into the body, which must outlive them. An empty body gives no chunks at
// all, so Read then goes from Open straight to Finish.
std::vector<std::string_view> Bytes(std::string_view body) {
  std::vector<std::string_view> chunks;
  for (size_t i = 0; i < body.size(); ++i) chunks.push_back(body.substr(i, 1));
  return chunks;
}

std::vector<std::string_view> RandomChunks(std::string_view body, std::mt19937& rng) {
  std::vector<std::string_view> chunks;
  while (!body.empty()) {
    // The length is 0 to 8, cut down to what is left. A zero adds an empty chunk and leaves the
    // body as it is, and the loop goes round again.
    const size_t n = std::min<size_t>(body.size(), rng() % 9);  // empty chunks too
    chunks.push_back(body.substr(0, n));
    body.remove_prefix(n);
  }
  return chunks;
}

// The same outcome for the body fed whole, split at every point, and byte by byte.
void ExpectAtEverySplit(std::string_view type, std::string_view body, const Outcome& expected,
                        std::string_view query = "") {
  EXPECT_EQ(Read(type, {body}, query), expected) << "whole";
  // Both ends are included, so the first and last rounds feed an empty chunk before or after the
  // whole body. A body of n bytes is read n + 1 times here, so the cost grows with the square of
  // its length.
  for (size_t i = 0; i <= body.size(); ++i) {
    // ASSERT leaves this helper at the first bad split instead of reporting hundreds of them; the
    // caller goes on with its next case.
    ASSERT_EQ(Read(type, {body.substr(0, i), body.substr(i)}, query), expected) << "split at " << i;
  }
  EXPECT_EQ(Read(type, Bytes(body), query), expected) << "byte by byte";
}

std::string FilePart(std::string_view name, std::string_view filename, std::string_view content) {
  // The final CRLF belongs to the delimiter that must follow, not to the content, so a body still
  // needs another part or kClose after this. Name and filename are put between the quotes
  // unescaped.
  return "--b0undary\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"; filename=\"" + std::string(filename) + "\"\r\nContent-Type: application/pdf\r\n\r\n" +
         std::string(content) + "\r\n";
}
std::string FieldPart(std::string_view name, std::string_view value) {
  // Without a filename parameter the part is a form field, even when its name is "file".
  return "--b0undary\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"\r\n\r\n" + std::string(value) + "\r\n";
}
constexpr char kClose[] = "--b0undary--\r\n";

// The line break after the first delimiter settles the style for the whole body: in a CRLF body
// the text "\n--b0undary" is content, while a later delimiter line that ends in the other style is
// an error.
TEST(MultipartFramingTest, BodiesGiveTheSameOutcomeHoweverTheyAreSplit) {
  struct Case {
    const char* name;
    std::string body;
    Outcome expected;
    // Last in the struct, so that cases using the usual boundary can leave it out.
    std::string type = kType;
  };
  // Ends in "data\r\n", so the case that drops the last 4 bytes stops after "da", inside the
  // content.
  const std::string doc = FilePart("file", "scan.pdf", "%PDF-1.4 data");
  // The first group must be read to the end, the second must fail. Errors about a delimiter line
  // quote it up to and including the first byte that does not fit: in "--b0undary junk" the blank
  // is allowed as padding, so the quoted text ends with "j". This keeps the message the same when
  // the rest of the line has not arrived yet.
  const std::vector<Case> cases = {
      {"one file part", doc + kClose, Uploaded("scan.pdf", "%PDF-1.4 data")},
      {"fields and ignored parts around the upload",
       FieldPart("note", "hello") + FieldPart("file", "not a file") + doc +
           FilePart("file", "second.pdf", "later") + FilePart("other", "x.pdf", "other") + kClose,
       Uploaded("scan.pdf", "%PDF-1.4 data")},
      {"a part named file without filename is a field", FieldPart("file", "text") + kClose,
       kNoFile},
      {"a file part with another name is no upload", FilePart("doc", "a.pdf", "x") + kClose,
       kNoFile},
      {"no parts at all", "--b0undary--", kNoFile},
      {"empty filename", FilePart("file", "", "x") + kClose, kNoFile},
      {"preamble and epilogue",
       "This is a preamble.\r\n--b0undary is not here\r\n--b0undaryX\r\n\r\n" + doc + kClose +
           "epilogue --b0undary\r\n garbage",
       Uploaded("scan.pdf", "%PDF-1.4 data")},
      {"preamble line ending in LF only", "preamble\n" + doc + kClose,
       Uploaded("scan.pdf", "%PDF-1.4 data")},
      {"boundary-like text inside the content",
       FilePart("file", "a.pdf",
                "line\r\n--b0undaryX\r\n--b0undary-x\n--b0undary\r\n--b0undar\r\n-- b0undary") +
           kClose,
       Uploaded("a.pdf",
                "line\r\n--b0undaryX\r\n--b0undary-x\n--b0undary\r\n--b0undar\r\n-- b0undary")},
      {"CR and LF at the content's end stay content", FilePart("file", "a.pdf", "x\r\n\r") + kClose,
       Uploaded("a.pdf", "x\r\n\r")},
      {"empty content", FilePart("file", "a.pdf", "") + kClose, Uploaded("a.pdf", "")},
      {"delimiter straight after the headers ends an empty part",
       "--b0undary\r\nContent-Disposition: form-data; name=file; filename=a.pdf\r\n\r\n"
       "--b0undary--",
       Uploaded("a.pdf", "")},
      {"content that begins with dashes",
       "--b0undary\r\nContent-Disposition: form-data; name=file; filename=a.pdf\r\n\r\n"
       "--b0und--\r\n--b0undary--",
       Uploaded("a.pdf", "--b0und--")},
      {"LF line endings throughout",
       "--b0undary\nContent-Disposition: form-data; name=file; filename=a.pdf\n\nline\r\n"
       "two\n--b0undary--\n",
       Uploaded("a.pdf", "line\r\ntwo")},
      {"transport padding after the delimiters",
       "--b0undary \t\r\nContent-Disposition: form-data; name=file; filename=a.pdf\r\n\r\nx\r\n"
       "--b0undary--  \t",
       Uploaded("a.pdf", "x")},
      {"close delimiter without a final line break", doc + "--b0undary--",
       Uploaded("scan.pdf", "%PDF-1.4 data")},
      {"parts with no headers are ignored",
       "--b0undary\r\n\r\nloose\r\n--b0undary\r\n\r\n\r\n" + doc + kClose,
       Uploaded("scan.pdf", "%PDF-1.4 data")},
      {"header names in any case, folded and unusual values",
       "--b0undary\r\ncontent-DISPOSITION: form-data;\r\n\tname=\"file\";\r\n filename=\"C:\\dir\\"
       "a \\\"b\\\".pdf\"\r\nX-Other:   v  \r\n\r\nx\r\n--b0undary--",
       Uploaded("C:\\dir\\a \"b\".pdf", "x")},
      {"token parameters and media type in capitals",
       "--b0undary\r\nContent-Disposition: Form-Data; Name=file; FILENAME=a.pdf\r\n\r\nx\r\n"
       "--b0undary--",
       Uploaded("a.pdf", "x")},
      {"RFC 2231 filename",
       "--b0undary\r\nContent-Disposition: form-data; name=file; filename=plain.pdf; "
       "filename*=UTF-8''caf%C3%A9%201.pdf\r\n\r\nx\r\n--b0undary--",
       Uploaded("caf\xc3\xa9 1.pdf", "x")},
      {"RFC 2231 continuations",
       "--b0undary\r\nContent-Disposition: form-data; name=file; filename*0=\"my \"; "
       "filename*1*=%C3%A9t%C3%A9; filename*2=.pdf\r\n\r\nx\r\n--b0undary--",
       Uploaded("my \xc3\xa9t\xc3\xa9.pdf", "x")},
      {"disposition other than form-data",
       "--b0undary\r\nContent-Disposition: attachment; name=file; filename=a.pdf\r\n\r\nx\r\n"
       "--b0undary--",
       kNoFile},
      {"unparsable disposition makes an ignored part",
       "--b0undary\r\nContent-Disposition: form-data; name=file filename=a.pdf\r\n\r\nx\r\n" + doc +
           kClose,
       Uploaded("scan.pdf", "%PDF-1.4 data")},
      {"quoted boundary with blanks and tspecials",
       "--a b:c?\r\nContent-Disposition: form-data; name=file; filename=q.pdf\r\n\r\n"
       "--a b:c\r\nx\r\n--a b:c?--",
       Uploaded("q.pdf", "--a b:c\r\nx"), "Multipart/Form-Data; charset=x; boundary=\"a b:c?\""},

      {"empty body", "", Failure("multipart: NextPart: EOF")},
      {"only a preamble", "hello\r\n", Failure("multipart: NextPart: EOF")},
      {"end after the delimiter line", "--b0undary\r\n", Failure("multipart: NextPart: EOF")},
      {"end inside the headers", "--b0undary\r\nContent-Disposition: form-data",
       Failure("multipart: NextPart: EOF")},
      {"end inside the content", doc.substr(0, doc.size() - 4),
       Failure("multipart: NextPart: EOF")},
      {"end after a delimiter", doc + "--b0undary", Failure("multipart: NextPart: EOF")},
      {"end after one closing dash", doc + "--b0undary-", Failure("multipart: NextPart: EOF")},
      {"end after a close delimiter's CR", doc + "--b0undary--\r",
       Failure("multipart: NextPart: EOF")},
      {"junk after a delimiter", doc + "--b0undary junk\r\n",
       Failure("multipart: NextPart: malformed delimiter line \"--b0undary j\"")},
      {"junk after a close delimiter", doc + "--b0undary--x",
       Failure("multipart: NextPart: malformed delimiter line \"--b0undary--x\"")},
      {"bare LF delimiter in a CRLF body", doc + "--b0undary\n",
       Failure("multipart: NextPart: malformed delimiter line \"--b0undary\\n\"")},
      {"CRLF delimiter in an LF body", "--b0undary\n\nx\n--b0undary\r\n",
       Failure("multipart: NextPart: malformed delimiter "
               "line \"--b0undary\\r\\n\"")},
      {"header line without a colon", "--b0undary\r\nnot a header\r\n\r\n" + std::string(kClose),
       Failure("multipart: NextPart: malformed MIME header: missing colon: \"not a header\"")},
      {"first header line folded", "--b0undary\r\n X: y\r\n\r\n" + std::string(kClose),
       Failure("multipart: NextPart: malformed MIME header initial line:  X: y")},
      {"bad header name", "--b0undary\r\nBad(Name): y\r\n\r\n" + std::string(kClose),
       Failure("multipart: NextPart: malformed MIME header line: Bad(Name): y")},
      {"control character in a header value",
       "--b0undary\r\nX: a\x01z\r\n\r\n" + std::string(kClose),
       Failure("multipart: NextPart: malformed MIME header line: X: a\x01z")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAtEverySplit(c.type, c.body, c.expected);
  }
}

TEST(MultipartFramingTest, LongBoundarySplitAnywhere) {
  const std::string boundary(70, 'q');
  // The content is CRLF, two dashes and 69 of the 70 boundary characters: 73 bytes that all match
  // the start of the 74-byte delimiter. The reader cannot tell that they are content until the
  // next byte is a CR, and must then pass on all 73 and start matching again from that CR.
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=file; filename=a.pdf\r\n\r\n" +
                           "\r\n--" + boundary.substr(0, 69) + "\r\n--" + boundary + "--";
  ExpectAtEverySplit("multipart/form-data; boundary=" + boundary, body,
                     Uploaded("a.pdf", "\r\n--" + boundary.substr(0, 69)));
}

TEST(MultipartFramingTest, ContentTypeAndQueryErrors) {
  const std::string good = FilePart("file", "a.pdf", "x") + kClose;
  struct Case {
    const char* name;
    std::string type;
    std::string query;
    std::string body;
    Outcome expected;
  };
  // A bad content type is reported whatever the body holds. A bad query string is reported after
  // the body has been read, so the case with the empty body and the query "a;b" gives the body's
  // error.
  const std::vector<Case> cases = {
      {"no content type", "", "", good, Failure("request Content-Type isn't multipart/form-data")},
      {"another media type", "text/plain; boundary=b0undary", "", good,
       Failure("request Content-Type isn't multipart/form-data")},
      {"multipart/mixed", "multipart/mixed; boundary=b0undary", "", good,
       Failure("request Content-Type isn't multipart/form-data")},
      {"malformed parameters", "multipart/form-data boundary=b0undary", "", good,
       Failure("request Content-Type isn't multipart/form-data")},
      {"repeated boundary", "multipart/form-data; boundary=a; boundary=b", "", good,
       Failure("request Content-Type isn't multipart/form-data")},
      {"no boundary", "multipart/form-data", "", good,
       Failure("no multipart boundary param in Content-Type")},
      {"no boundary, trailing semicolon", "multipart/form-data; charset=utf-8;", "", good,
       Failure("no multipart boundary param in Content-Type")},
      {"empty boundary", "multipart/form-data; boundary=\"\"", "", good,
       Failure("multipart: boundary is empty")},
      {"semicolon in the query", kType, "a=1;b=2", good,
       Failure("invalid semicolon separator in query")},
      {"bad escape in the query", kType, "q=%zz&r=1", good, Failure("invalid URL escape \"%zz\"")},
      {"body error comes before the query's", kType, "a;b", "",
       Failure("multipart: NextPart: EOF")},
      {"good query", kType, "a=1&b=%41+c", good, Uploaded("a.pdf", "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.type, {c.body}, c.query), c.expected);
  }
}

TEST(MultipartFramingTest, FailureIsFinalAndFeedAfterFinishIsRefused) {
  CollectingSink sink;
  auto reader = MultipartReader::Open(kType, "", sink);
  ASSERT_TRUE(reader);
  ASSERT_FALSE(reader->Feed("--b0undary\r\nno colon\r\n"));
  // The chunk is well formed by itself, but the reader repeats its first error, text included,
  // instead of starting afresh.
  auto again = reader->Feed(kClose);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "multipart: NextPart: malformed MIME header: missing colon: "
            "\"no colon\"");
  EXPECT_FALSE(reader->Finish());
  // After a failure Upload answers as if no file had been sent; the cause is told by Feed and
  // Finish.
  EXPECT_EQ(reader->Upload().error().text(), "http: no such file");

  CollectingSink kept;
  auto done = MultipartReader::Open(kType, "", kept);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->Feed(FilePart("file", "a.pdf", "x") + kClose));
  // The close delimiter has been read by now, yet the upload is held back until Finish has
  // accepted the body.
  EXPECT_FALSE(done->Upload()) << "no upload before Finish";
  ASSERT_TRUE(done->Finish());
  // The refused call does not spoil the finished result, as the checks below show.
  EXPECT_FALSE(done->Feed("more"));
  ASSERT_TRUE(done->Upload());
  EXPECT_EQ(kept.content, "x");
  // The part was sent with "Content-Type", so the lookup must ignore case.
  EXPECT_EQ((*done->Upload())->header("content-type"), "application/pdf");
  EXPECT_EQ((*done->Upload())->headers().size(), 2u);
}

// --- Limits ---

// Feeds `size` bytes of a pattern that holds no line break.
Status FeedPattern(MultipartReader& reader, int64_t size) {
  // Built once and shared by all calls. It starts at 'a', and each MiB fed starts over from its
  // beginning, which IsPattern has to allow for.
  static const std::string block = [] {
    std::string b(kMiB, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
  }();
  while (size > 0) {
    // The last piece may be shorter than a block. A size of zero feeds nothing and succeeds.
    const int64_t n = std::min<int64_t>(size, kMiB);
    if (auto status = reader.Feed(std::string_view(block).substr(0, n)); !status) return status;
    size -= n;
  }
  return {};
}

bool IsPattern(std::string_view data, int64_t offset) {
  for (size_t i = 0; i < data.size(); ++i) {
    // The offset is reduced to its place in the block before the letter is worked out. 1048576
    // leaves 22 when divided by 26, so without that step the first byte of the second block would
    // be expected to be 'w' instead of 'a'.
    if (data[i] != static_cast<char>('a' + (offset + i) % kMiB % 26)) return false;
  }
  return true;
}

std::string FileHead(std::string_view name, std::string_view filename) {
  // Ends with the blank line after the headers, so the next byte fed is the first byte of content.
  return "--b0undary\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"; filename=\"" + std::string(filename) + "\"\r\n\r\n";
}

// Checks what the reader passes on against the pattern as it arrives, and
// counts it, without keeping it.
struct PatternSink final : UploadSink {
  void Begin(const MultipartFile&) override { ++begun; }
  void Write(std::string_view bytes) override {
    // Must come before the count is raised, because received is the offset of these bytes. Once
    // false, the result stays false. Content has to be fed in whole MiB, except for the last
    // piece, for the offsets to line up.
    pattern = pattern && IsPattern(bytes, static_cast<int64_t>(received));
    received += bytes.size();
  }
  int begun = 0;
  uint64_t received = 0;
  bool pattern = true;
};

TEST(MultipartLimitsTest, UploadGoesToTheSinkAsItArrivesWithNoLimit) {
  PatternSink sink;
  auto reader = MultipartReader::Open(kType, "", sink);
  ASSERT_TRUE(reader);
  // Nothing but headers has been fed here, so Begin cannot be waiting for the first content byte.
  ASSERT_TRUE(reader->Feed(FileHead("file", "big.pdf")));
  EXPECT_EQ(sink.begun, 1) << "begun once the headers are read";
  // Far past the memory limit; content without a line break cannot begin
  // the delimiter, so none of it waits in the reader.
  for (int64_t fed = kMiB; fed <= 100 * kMiB; fed += kMiB) {
    ASSERT_TRUE(FeedPattern(*reader, kMiB));
    // Checked after each MiB, not just at the end, so a reader that held content back and released
    // it later would fail.
    ASSERT_EQ(sink.received, static_cast<uint64_t>(fed));
  }
  ASSERT_TRUE(reader->Feed("\r\n--b0undary--"));
  ASSERT_TRUE(reader->Finish());
  // The CRLF in front of the close delimiter is not content, so the size is exactly what was fed.
  EXPECT_EQ((*reader->Upload())->size(), uint64_t{100 * kMiB});
  EXPECT_EQ(sink.received, uint64_t{100 * kMiB});
  EXPECT_TRUE(sink.pattern);
  EXPECT_EQ(sink.begun, 1);
}

TEST(MultipartLimitsTest, AfterAFailureTheSinkIsGivenNothingAndThereIsNoUpload) {
  {
    PatternSink sink;
    auto reader = MultipartReader::Open(kType, "", sink);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->Feed(FileHead("file", "big.pdf")));
    ASSERT_TRUE(FeedPattern(*reader, kMiB));
    // The CRLF and the broken delimiter must not reach the sink either, so the count below stays
    // at one MiB.
    ASSERT_FALSE(reader->Feed("\r\n--b0undary junk\r\n"));
    // The pattern would be plain content if the reader were still inside the part; after the
    // failure it is refused.
    EXPECT_FALSE(FeedPattern(*reader, kMiB));
    EXPECT_EQ(sink.received, uint64_t{kMiB});
    EXPECT_FALSE(reader->Finish());
    EXPECT_EQ(reader->Upload().error().text(), "http: no such file");
  }
  {
    // The whole upload was passed on before the query string failed.
    PatternSink sink;
    // Open accepts the bad query string, and the error appears in Finish. A sink can thus have
    // received a complete upload that is never confirmed, so its content counts as good only once
    // Finish has succeeded.
    auto reader = MultipartReader::Open(kType, "a;b", sink);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->Feed(FileHead("file", "big.pdf")));
    ASSERT_TRUE(FeedPattern(*reader, kMiB));
    ASSERT_TRUE(reader->Feed("\r\n--b0undary--"));
    auto status = reader->Finish();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "invalid semicolon separator in query");
    EXPECT_EQ(sink.received, uint64_t{kMiB});
    EXPECT_EQ(reader->Upload().error().text(), "http: no such file");
  }
}

TEST(MultipartLimitsTest, FileContentsCountAgainstNoLimitAndFieldsStillDo) {
  // Small enough for a 2000-byte field value to use up the whole budget, so that its name alone
  // takes it over. That body has no close delimiter: the expected error shows that the limit is
  // noticed while reading, before the missing end is.
  const MultipartLimits limits{.memory = 2000, .parts = 10};
  const std::string big(kMiB, 'u');
  struct Case {
    const char* name;
    std::string body;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"the upload and another file part far past the limit",
       FilePart("other", "a.pdf", big) + FilePart("file", "b.pdf", big) +
           FieldPart("note", "hello") + kClose,
       Uploaded("b.pdf", big)},
      {"a field past it",
       FilePart("file", "b.pdf", "x") + FieldPart("note", std::string(2000, 'n')),
       Failure("multipart: message too large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(kType, {c.body}, "", limits), c.expected);
  }
}

TEST(MultipartLimitsTest, FieldValuesMayFillTheMemoryBudgetButNoMore) {
  // The field named "n" keeps its name and the allowance for a named part.
  const int64_t room = (60 * kMiB) - 1 - kNamedPartCost;
  for (const int64_t size : {room, room + 1}) {
    SCOPED_TRACE(size);
    PatternSink sink;
    auto reader = MultipartReader::Open(kType, "", sink);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->Feed("--b0undary\r\nContent-Disposition: form-data; name=n\r\n\r\n"));
    Status status = FeedPattern(*reader, size);
    // Each step runs only if the one before succeeded, so status keeps the first error. The test
    // does not care which call reports it.
    if (status) status = reader->Feed("\r\n--b0undary--");
    if (status) status = reader->Finish();
    if (size == room) {
      EXPECT_TRUE(status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), "multipart: message too large");
    }
  }
}

TEST(MultipartLimitsTest, PartAndHeaderCounts) {
  const auto body = [](int parts, int headerLines) {
    std::string b;
    for (int i = 0; i < parts; ++i) b += "--b0undary\r\n\r\nx\r\n";
    b += "--b0undary\r\nContent-Disposition: form-data; name=file; filename=a.pdf\r\n";
    for (int i = 1; i < headerLines; ++i) b += "X-Line: " + std::to_string(i) + "\r\n";
    // The leading CRLF is the blank line that ends the headers.
    return b + "\r\nx\r\n--b0undary--";
  };
  struct Case {
    const char* name;
    std::string body;
    Outcome expected;
  };
  // Each limit is tried at its last allowed value and one above. The parts without headers are
  // ignored as uploads but still use up the part count.
  const std::vector<Case> cases = {
      {"1000 parts", body(999, 1), Uploaded("a.pdf", "x")},
      {"1001 parts", body(1000, 1), Failure("multipart: message too large")},
      {"10000 header lines", body(0, kMaxHeaderLines), Uploaded("a.pdf", "x")},
      {"10001 header lines", body(0, kMaxHeaderLines + 1), Failure("multipart: message too large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(kType, {c.body}), c.expected);
  }
}

TEST(MultipartLimitsTest, HeadersCountAgainstTheMemoryBudget) {
  const MultipartLimits limits{.memory = 1000, .parts = 10};
  // Leaves the headers open, so that a case can append further lines; close starts with the blank
  // line that ends them.
  const std::string head =
      "--b0undary\r\nContent-Disposition: form-data; name=file; filename=a\r\n";
  const std::string close = "\r\nx\r\n--b0undary--";
  struct Case {
    const char* name;
    std::string body;
    Outcome expected;
  };
  // Folding does not get round the budget: two halves of 500 bytes count together. The ten short
  // lines are just 60 bytes of text and still exceed it, so a header line is charged more than its
  // own length.
  const std::vector<Case> cases = {
      {"small headers", head + close, Uploaded("a", "x")},
      {"one long header line", head + "X: " + std::string(1000, 'v') + "\r\n" + close,
       Failure("multipart: message too large")},
      {"a long line split by folding",
       head + "X: " + std::string(500, 'v') + "\r\n " + std::string(500, 'v') + "\r\n" + close,
       Failure("multipart: message too large")},
      {"many short lines",
       head +
           [] {
             std::string lines;
             for (int i = 0; i < 10; ++i) lines += "X: v\r\n";
             return lines;
           }() +
           close,
       Failure("multipart: message too large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(kType, {c.body}, "", limits), c.expected);
  }
}

// --- Random and mutated bodies ---

struct Generated {
  // Carries the random boundary in quotes, since it may hold blanks and other characters that a
  // bare token cannot.
  std::string type;
  std::string body;
  std::optional<Outcome> expected;  // when the body is as generated and its text is unambiguous
};

Generated Generate(std::mt19937& rng) {
  // Gives 0 to n - 1, and n must not be zero.
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string bchars = "abcXYZ019'()+_,-./:=? ";
  std::string boundary;
  // The length is 1 to 10, drawn once before the loop.
  for (size_t n = 1 + pick(10); boundary.size() < n;) boundary += bchars[pick(bchars.size())];
  // A boundary may not end in a blank, which could not be told from padding after the delimiter.
  // Replacing it keeps the length and also covers a boundary made of blanks alone.
  if (boundary.back() == ' ') boundary.back() = 'z';
  const std::string dash = "--" + boundary;
  const std::string nl = pick(4) == 0 ? "\n" : "\r\n";

  Generated g;
  g.type = "multipart/form-data; boundary=\"" + boundary + "\"";
  // Mostly line breaks, dashes and the boundary itself, so that near misses and real delimiters
  // turn up often in the text. The piece with the zero byte needs its length given, or it would
  // end up empty.
  const std::vector<std::string> pieces = {
      "a",   "b",  "-",      "--", "\r",          "\n",        "\r\n",
      " ",   "\t", boundary, dash, "\r\n" + dash, "\n" + dash, std::string("\0z", 2),
      "\xff"};
  const auto text = [&](size_t maxPieces) {
    std::string t;
    for (size_t n = pick(maxPieces + 1); n > 0; --n) t += pieces[pick(pieces.size())];
    return t;
  };
  bool ambiguous = false;
  std::optional<Outcome> upload;

  if (pick(3) == 0) {
    const std::string preamble = text(6) + nl;
    // Errs on the side of caution: the delimiter text anywhere marks the body as ambiguous, even
    // where it does not begin a line. Such a body is still compared across chunkings, just not
    // with the generator.
    ambiguous |= preamble.find(dash) != std::string::npos;
    g.body += preamble;
  }
  const size_t parts = pick(5);
  for (size_t i = 0; i < parts; ++i) {
    g.body += dash + (pick(4) == 0 ? " \t" : "") + nl;
    const char* names[] = {"file", "file", "f", ""};
    const std::string name = names[pick(4)];
    // A third of the parts have no filename. They get no filename parameter at all below, which
    // makes them fields.
    const std::string filename = pick(3) == 0 ? "" : "n" + std::to_string(pick(100)) + ".pdf";
    // 0 has no headers, 1 writes the filename as a bare token, 2 in quotes, and 3 in quotes with a
    // Content-Type line added.
    const size_t style = pick(4);
    if (style == 0) {
      // no headers
    } else {
      g.body += "Content-Disposition: form-data; name=\"" + name + "\"";
      if (!filename.empty())
        g.body += style == 1 ? "; filename=" + filename : "; filename=\"" + filename + "\"";
      g.body += nl;
      if (style == 3) g.body += "Content-Type: application/octet-stream" + nl;
    }
    g.body += nl;
    const std::string content = text(8);
    ambiguous |= content.find(dash) != std::string::npos;
    g.body += content + nl;
    // The rule the reader is held to: the first part named "file" that has a filename is the
    // upload, and later ones are ignored.
    if (style != 0 && name == "file" && !filename.empty() && !upload) {
      upload = Uploaded(filename, content);
    }
  }
  // Before any part the line break is CRLF still.
  g.body += dash + "--";
  // Epilogue text is added only after a line break, because anything but padding directly behind
  // the close delimiter is an error.
  if (pick(2) == 0) g.body += (parts == 0 ? "\r\n" : nl) + (pick(3) == 0 ? text(4) : "");
  if (!ambiguous) g.expected = upload ? *upload : kNoFile;
  return g;
}

void Mutate(std::string& body, std::mt19937& rng) {
  // Unlike the one in Generate, this accepts zero, because an earlier edit may have emptied the
  // body.
  const auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  for (size_t n = 1 + pick(3); n > 0; --n) {
    // May equal the body's length, which is a valid place to insert, erase or cut; only the byte
    // replacement below has to rule it out.
    const size_t at = pick(body.size() + 1);
    switch (pick(5)) {
      case 0:
        if (at < body.size()) body[at] = static_cast<char>(rng());
        break;
      case 1:
        body.erase(at, pick(8));
        break;
      case 2:
        // Inserts 1 to 3 copies of one character out of the eight in the literal, chosen because
        // they matter to the framing or the headers.
        body.insert(at, std::string(1 + pick(3), "\r\n- x:\"\t"[pick(8)]));
        break;
      case 3:
        // substr returns a copy, so the body can be inserted into itself. It repeats up to 15
        // bytes, which can double a delimiter or part of a header.
        body.insert(at, body.substr(pick(body.size()), pick(16)));
        break;
      default:
        // Never lengthens the body, since the position is at most its size; at zero it empties it.
        body.resize(at);
    }
  }
}

TEST(MultipartFuzzTest, RandomAndMutatedBodiesReadTheSameInAnyChunks) {
  // The fixed seed makes a failing round repeatable. All random choices come from this one
  // generator, so adding or removing a draw changes every round after it.
  std::mt19937 rng(20240601);
  int checkedAgainstGenerator = 0;
  for (int round = 0; round < 3000; ++round) {
    Generated g = Generate(rng);
    const bool mutated = rng() % 2 == 0;
    if (mutated) Mutate(g.body, rng);
    // Small limits half of the time, so that they are reached.
    MultipartLimits limits;
    if (rng() % 2 == 0) {
      // The memory limit is 300 to 1199 bytes and the part limit 1 to 4, against bodies of up to 4
      // parts.
      limits = {.memory = 300 + static_cast<int64_t>(rng() % 900),
                .parts = 1 + static_cast<int>(rng() % 4)};
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + QuoteText(g.body));

    // The reading in one chunk is the reference. The other two must match it in error text as
    // well, whether or not the body is valid.
    const Outcome whole = Read(g.type, {g.body}, "", limits);
    ASSERT_EQ(Read(g.type, RandomChunks(g.body, rng), "", limits), whole);
    ASSERT_EQ(Read(g.type, Bytes(g.body), "", limits), whole);
    // A small limit can stop a valid body, and the generator does not foresee that, so such rounds
    // are left out of this comparison.
    if (!mutated && g.expected && (whole.error.empty() || whole.error == kNoFile.error)) {
      ASSERT_EQ(whole, *g.expected);
      ++checkedAgainstGenerator;
    }
    // The small part limits never equal the default, so equality means that no small limits were
    // drawn. An undamaged body then has no reason to fail except for lack of an upload.
    if (!mutated && g.expected && limits.parts == MultipartLimits{}.parts) {
      ASSERT_TRUE(whole.error.empty() || whole.error == kNoFile.error) << whole;
    }
  }
  // Guards against a test that passes because the conditions above skipped nearly every
  // comparison.
  EXPECT_GT(checkedAgainstGenerator, 300);
}

// --- Query strings ---

TEST(MultipartQueryTest, PairsAreDecodedInOrderWithTheirErrors) {
  struct Want {
    std::string key;
    std::string value;
    std::string error;
  };
  struct Case {
    const char* raw;
    std::vector<Want> params;
    std::string status;
  };
  // A pair splits at its first "=", so "a=1=2" gives the value "1=2", and an empty pair between
  // two "&" is dropped. A pair with an error stays in the list with its text undecoded. The
  // overall status puts a semicolon error before an escape error, even when the bad escape comes
  // first in the string. The last case quotes the percent sign and the two bytes after it, which
  // cut a three-byte character short and so appear as hex.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"q=a+b&x=%2F%c3%A9&&flag&=v&k=",
       {{"q", "a b", ""}, {"x", "/\xc3\xa9", ""}, {"flag", "", ""}, {"", "v", ""}, {"k", "", ""}},
       ""},
      {"a=1=2&b%3D=c", {{"a", "1=2", ""}, {"b=", "c", ""}}, ""},
      {"a=%zz&b;c=1&d=%4",
       {{"a", "%zz", "invalid URL escape \"%zz\""},
        {"b;c", "1", "invalid semicolon separator in query"},
        {"d", "%4", "invalid URL escape \"%4\""}},
       "invalid semicolon separator in query"},
      {"%=x&k=%",
       {{"%", "x", "invalid URL escape \"%\""}, {"k", "%", "invalid URL escape \"%\""}},
       "invalid URL escape \"%\""},
      {"k=%\xe2\x82\xac",
       {{"k", "%\xe2\x82\xac", "invalid URL escape \"%\\xe2\\x82\""}},
       "invalid URL escape \"%\\xe2\\x82\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::vector<QueryParam> params = ParseQuery(c.raw);
    // ASSERT, because the loop below uses one index for both lists.
    ASSERT_EQ(params.size(), c.params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      EXPECT_EQ(params[i].key, c.params[i].key);
      EXPECT_EQ(params[i].value, c.params[i].value);
      EXPECT_EQ(params[i].error ? params[i].error->text() : "", c.params[i].error);
    }
    const Status status = QueryStatus(params);
    // An empty string in the table stands for success, both here and for the single pairs.
    EXPECT_EQ(status ? "" : status.error().text(), c.status);
  }
}

TEST(MultipartQueryTest, QuoteTextEscapesWhatIsNotPrintable) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain text/é€", "\"plain text/é€\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\r\n\t\a\b\f\v", "\"\\r\\n\\t\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xc2\xa0\xe2\x80\xa8", "\"\\u00a0\\u2028\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteText(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace tessaly::api
