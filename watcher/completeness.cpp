#include "watcher/completeness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_set>

#include "common/file.h"
#include "processor/store.h"

namespace tessaly::watcher {
namespace {

// PDF's white space (NUL, tab, line feed, form feed, carriage return, space),
// which is also the padding found after files of the other kinds.
constexpr std::string_view kPadding("\0\t\n\f\r ", 6);
constexpr std::string_view kPdfEnd = "%%EOF";
// A chunk of length 0, its type, and the CRC of the type, which is fixed.
constexpr std::string_view kPngEnd("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
constexpr std::string_view kJpegEnd = "\xFF\xD9";

// A TIFF file holds no more image directories than this; a longer chain is
// taken for a damaged one.
constexpr size_t kMaxDirectories = 100000;

// The judged file's bytes, read through a window of kWindow bytes, so that
// walking a structure of many small pieces reads the file in large ones. A
// failure to read is kept and ends the walk.
class Bytes {
 public:
  Bytes(uint64_t size, const ReadAt& read) : total(size), reader(read) {}

  uint64_t size() const { return total; }
  const std::optional<Error>& failure() const { return failed; }

  // The `n` bytes (at most kWindow) at `offset`; false when they do not all
  // lie within the file, or cannot be read.
  bool Get(uint64_t offset, size_t n, std::string_view& out) {
    if (offset > total || n > total - offset || failed) return false;
    if (offset < windowStart || offset + n > windowStart + window.size()) {
      const auto length = static_cast<size_t>(std::min<uint64_t>(kWindow, total - offset));
      Result<std::string> got = reader(offset, length);
      if (!got) {
        failed = std::move(got.error());
        return false;
      }
      if (got->size() < n) return false;  // the file ended sooner than its size said
      window = std::move(*got);
      windowStart = offset;
    }
    out = std::string_view(window).substr(static_cast<size_t>(offset - windowStart), n);
    return true;
  }

  // Whether the bytes from `offset` to the end are padding, at most
  // kTailSize of them.
  bool PaddingFrom(uint64_t offset) {
    if (offset > total || total - offset > kTailSize) return false;
    std::string_view rest;
    return Get(offset, static_cast<size_t>(total - offset), rest) &&
           rest.find_first_not_of(kPadding) == std::string_view::npos;
  }

 private:
  static constexpr size_t kWindow = 64 * 1024;
  const uint64_t total;
  const ReadAt& reader;
  std::string window;
  uint64_t windowStart = 0;
  std::optional<Error> failed;
};

// An unsigned number of `n` bytes (at most 8) at the start of `b`.
uint64_t Number(std::string_view b, size_t n, bool bigEndian) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<uint8_t>(b[bigEndian ? i : n - 1 - i]);
    value = value << 8 | byte;
  }
  return value;
}

// An ISO base media box's head at `at`: its type, where its content begins
// and where it ends (the file's end for a box of size 0); false when it does
// not lie within the file.
struct Box {
  std::string_view type;
  uint64_t content = 0, end = 0;
};
bool BoxAt(Bytes& bytes, uint64_t at, uint64_t limit, Box& box) {
  std::string_view head;
  if (!bytes.Get(at, 8, head)) return false;
  uint64_t size = Number(head, 4, true);
  box.type = head.substr(4, 4);
  box.content = at + 8;
  if (size == 1) {  // a 64-bit size follows the type
    if (!bytes.Get(at, 16, head)) return false;
    box.type = head.substr(4, 4);
    size = Number(head.substr(8), 8, true);
    box.content = at + 16;
  } else if (size == 0) {
    size = limit - at;
  }
  if (size < box.content - at || size > limit - at) return false;
  box.end = at + size;
  return true;
}

// Whether every item that the `iloc` box in `meta` places in this file lies
// within it (HEIF's images are items whose extents it lists).
bool HeifItemsInside(Bytes& bytes, const Box& meta) {
  // `meta` is a full box: a version and flags before its boxes.
  Box child;
  uint64_t at = meta.content + 4;
  for (;; at = child.end) {
    if (at >= meta.end || !BoxAt(bytes, at, meta.end, child)) return at == meta.end;
    if (child.type == "iloc") break;
  }
  uint64_t cursor = child.content;
  bool fits = true;
  auto field = [&](size_t n) -> uint64_t {
    std::string_view b;
    if (n == 0) return 0;
    if (cursor + n > child.end || !bytes.Get(cursor, n, b)) {
      fits = false;
      return 0;
    }
    cursor += n;
    return Number(b, n, true);
  };
  const uint64_t version = field(1);
  field(3);  // flags
  const uint64_t sizes = field(1), moreSizes = field(1);
  const size_t offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = moreSizes >> 4;
  const size_t indexSize = version >= 1 ? moreSizes & 15 : 0;
  for (const size_t n : {offsetSize, lengthSize, baseSize, indexSize}) {
    if (n != 0 && n != 4 && n != 8) return false;
  }
  const uint64_t items = field(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < items && fits; ++i) {
    field(version < 2 ? 2 : 4);  // the item's ID
    const uint64_t method = version >= 1 ? field(2) & 15 : 0;
    const uint64_t reference = field(2);
    const uint64_t base = field(baseSize);
    const uint64_t extents = field(2);
    for (uint64_t e = 0; e < extents && fits; ++e) {
      field(indexSize);
      const uint64_t offset = field(offsetSize), length = field(lengthSize);
      // Only data in this file by its offset (not in `idat`, nor another file).
      if (method != 0 || reference != 0) continue;
      if (base > bytes.size() || offset > bytes.size() - base ||
          length > bytes.size() - base - offset) {
        return false;
      }
    }
  }
  return fits;
}

// A HEIF file's top-level boxes: an `ftyp` box first, then boxes one after
// the other, the last ending at the file's end (or padding following it),
// among them the `meta` box of its images, whose items lie within the file.
bool HeifLooksWhole(Bytes& bytes) {
  std::optional<Box> meta;
  uint64_t at = 0;
  while (at < bytes.size()) {
    Box box;
    if (!BoxAt(bytes, at, bytes.size(), box)) {
      // A box cut off, or padding after the last box.
      if (at == 0 || !bytes.PaddingFrom(at)) return false;
      break;
    }
    if (at == 0 && box.type != "ftyp") return false;
    if (box.type == "meta" && !meta) meta = box;
    at = box.end;
  }
  return meta && HeifItemsInside(bytes, *meta);
}

// A TIFF file's layout: byte order, and the sizes of its offsets.
struct TiffLayout {
  bool bigEndian = false;
  bool big = false;  // BigTIFF: 8-byte offsets and counts
  size_t offsetSize() const { return big ? 8 : 4; }
  size_t countSize() const { return big ? 8 : 2; }  // of a directory's entries
  size_t entrySize() const { return big ? 20 : 12; }
};

// The size of one value of a TIFF field type; 0 for a type not known.
size_t TiffTypeSize(uint64_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8:
      return 2;  // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;  // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
      return 8;  // RATIONAL, ..., IFD8
    default:
      return 0;
  }
}

// A directory entry's values: where they lie and how they are read.
struct TiffValues {
  uint64_t type = 0, count = 0;
  uint64_t offset = 0;  // in the file
};

// Value `i` of the unsigned integer values `v`; nullopt when it cannot be read.
std::optional<uint64_t> TiffValue(Bytes& bytes, const TiffLayout& layout, const TiffValues& v,
                                  uint64_t i) {
  const size_t n = TiffTypeSize(v.type);
  if (v.type != 3 && v.type != 4 && v.type != 16) return std::nullopt;
  std::string_view b;
  if (!bytes.Get(v.offset + i * n, n, b)) return std::nullopt;
  return Number(b, n, layout.bigEndian);
}

// Whether every strip (or tile) that `offsets` and `counts` name lies
// within the file; without counts (which readers then estimate), whether
// each begins within it.
bool TiffPiecesInside(Bytes& bytes, const TiffLayout& layout, const TiffValues& offsets,
                      const TiffValues& counts) {
  if (counts.count != 0 && counts.count != offsets.count) return false;
  for (uint64_t i = 0; i < offsets.count; ++i) {
    const std::optional<uint64_t> start = TiffValue(bytes, layout, offsets, i);
    if (!start || *start > bytes.size()) return false;
    if (counts.count == 0) continue;
    const std::optional<uint64_t> length = TiffValue(bytes, layout, counts, i);
    if (!length || *length > bytes.size() - *start) return false;
  }
  return true;
}

// A TIFF file's chain of image directories: each directory, the values its
// entries point at, and its strips or tiles lie within the file, and the
// chain ends without a loop.
bool TiffLooksWhole(Bytes& bytes) {
  std::string_view head;
  if (!bytes.Get(0, 8, head)) return false;
  TiffLayout layout;
  if (head.starts_with("MM")) {
    layout.bigEndian = true;
  } else if (!head.starts_with("II")) {
    return false;
  }
  const uint64_t magic = Number(head.substr(2), 2, layout.bigEndian);
  uint64_t next = 0;
  if (magic == 42) {
    next = Number(head.substr(4), 4, layout.bigEndian);
  } else if (magic == 43) {
    layout.big = true;
    if (Number(head.substr(4), 2, layout.bigEndian) != 8 || !bytes.Get(0, 16, head)) return false;
    next = Number(head.substr(8), 8, layout.bigEndian);
  } else {
    return false;
  }
  if (next == 0) return false;  // not one image

  std::unordered_set<uint64_t> seen;
  while (next != 0) {
    if (!seen.insert(next).second || seen.size() > kMaxDirectories) return false;
    std::string_view field;
    if (!bytes.Get(next, layout.countSize(), field)) return false;
    const uint64_t entries = Number(field, layout.countSize(), layout.bigEndian);
    const uint64_t first = next + layout.countSize();
    if (entries > (bytes.size() - first) / layout.entrySize()) return false;
    TiffValues strips, stripCounts, tiles, tileCounts;
    for (uint64_t e = 0; e < entries; ++e) {
      const uint64_t at = first + e * layout.entrySize();
      std::string_view entry;
      if (!bytes.Get(at, layout.entrySize(), entry)) return false;
      const uint64_t tag = Number(entry, 2, layout.bigEndian);
      TiffValues v{.type = Number(entry.substr(2), 2, layout.bigEndian),
                   .count = Number(entry.substr(4), layout.big ? 8 : 4, layout.bigEndian),
                   .offset = at + (layout.big ? 12 : 8)};
      const size_t typeSize = TiffTypeSize(v.type);
      if (typeSize == 0) continue;  // a type not known: its size cannot be told
      if (v.count > bytes.size() / typeSize) return false;
      if (v.count * typeSize > layout.offsetSize()) {
        v.offset = Number(entry.substr(layout.big ? 12 : 8), layout.offsetSize(), layout.bigEndian);
        if (v.offset > bytes.size() || v.count * typeSize > bytes.size() - v.offset) return false;
      }
      if (tag == 273) strips = v;
      if (tag == 279) stripCounts = v;
      if (tag == 324) tiles = v;
      if (tag == 325) tileCounts = v;
    }
    if (!TiffPiecesInside(bytes, layout, strips, stripCounts) ||
        !TiffPiecesInside(bytes, layout, tiles, tileCounts)) {
      return false;
    }
    const uint64_t link = first + entries * layout.entrySize();
    if (!bytes.Get(link, layout.offsetSize(), field)) return false;
    next = Number(field, layout.offsetSize(), layout.bigEndian);
  }
  return true;
}

// A WebP file: "RIFF", the length of what follows it, "WEBP".
bool WebpLooksWhole(Bytes& bytes) {
  std::string_view head;
  if (!bytes.Get(0, 12, head) || !head.starts_with("RIFF") || head.substr(8, 4) != "WEBP") {
    return false;
  }
  const uint64_t end = 8 + Number(head.substr(4), 4, false);
  return end == bytes.size() || bytes.PaddingFrom(end);
}

}  // namespace

bool EndLooksWhole(std::string_view mediaType, std::string_view tail) {
  const size_t last = tail.find_last_not_of(kPadding);
  const std::string_view body = last == std::string_view::npos ? "" : tail.substr(0, last + 1);
  if (mediaType == "application/pdf") {
    const size_t marker = body.rfind(kPdfEnd);
    return marker != std::string_view::npos && body.size() - marker - kPdfEnd.size() <= kPdfSlack;
  }
  if (mediaType == "image/png") return body.ends_with(kPngEnd);
  if (mediaType == "image/jpeg") return body.ends_with(kJpegEnd);
  return true;
}

Result<bool> LooksWhole(std::string_view mediaType, uint64_t size, const ReadAt& read) {
  Bytes bytes(size, read);
  bool whole = true;
  if (mediaType == "image/heic" || mediaType == "image/heif") {
    whole = HeifLooksWhole(bytes);
  } else if (mediaType == "image/tiff") {
    whole = TiffLooksWhole(bytes);
  } else if (mediaType == "image/webp") {
    whole = WebpLooksWhole(bytes);
  } else if (mediaType == "application/pdf" || mediaType == "image/png" ||
             mediaType == "image/jpeg") {
    const uint64_t start = size > kTailSize ? size - kTailSize : 0;
    Result<std::string> tail = read(start, static_cast<size_t>(size - start));
    if (!tail) return tessaly::unexpected(std::move(tail.error()));
    whole = EndLooksWhole(mediaType, *tail);
  }
  if (bytes.failure()) return tessaly::unexpected(*bytes.failure());
  return whole;
}

Result<bool> FileLooksWhole(const std::string& path) {
  // O_NONBLOCK: a FIFO is not waited for, nor a lease that another holds.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return tessaly::unexpected(PosixError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tessaly::unexpected(PosixError("read", path, errno));
  const ReadAt read = [&](uint64_t offset, size_t length) -> Result<std::string> {
    std::string bytes(length, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got,
                                static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tessaly::unexpected(PosixError("read", path, errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  };
  return LooksWhole(processor::MediaTypeOf(path), static_cast<uint64_t>(st.st_size), read);
}

}  // namespace tessaly::watcher
