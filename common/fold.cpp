#include "common/fold.h"

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <atomic>
#include <mutex>

#include "common/text.h"

namespace tessaly {
namespace {

// The normalizers, ICU's own instances, which live as long as the process.
struct Normalizers {
  Normalizers() {
    UErrorCode status = U_ZERO_ERROR;
    nfkcCasefold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    nfd = icu::Normalizer2::getNFDInstance(status);
    nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) nfkcCasefold = nfd = nfc = nullptr;
  }
  // All three, or none when ICU's data is missing: text is then folded by
  // the other rules only.
  const icu::Normalizer2* nfkcCasefold;
  const icu::Normalizer2* nfd;
  const icu::Normalizer2* nfc;
};

const Normalizers& Norms() {
  static const Normalizers norms;
  return norms;
}

// The Latin letters that have no canonical decomposition, as case folding
// leaves them (lower case), and their base letters.
struct BaseLetter {
  UChar32 letter;
  const char16_t* base;
};
constexpr BaseLetter kBaseLetters[] = {
    {0x00E6, u"ae"},  // æ
    {0x00F0, u"d"},   // ð
    {0x00F8, u"o"},   // ø
    {0x00FE, u"th"},  // þ
    {0x0111, u"d"},   // đ
    {0x0127, u"h"},   // ħ
    {0x0131, u"i"},   // ı
    {0x0142, u"l"},   // ł
    {0x0153, u"oe"},  // œ
    {0x0167, u"t"},   // ŧ
    {0x0180, u"b"},   // ƀ
    {0x01B6, u"z"},   // ƶ
    {0x01E5, u"g"},   // ǥ
    {0x0237, u"j"},   // ȷ
    {0x023C, u"c"},   // ȼ
    {0x0247, u"e"},   // ɇ
    {0x0249, u"j"},   // ɉ
    {0x024D, u"r"},   // ɍ
    {0x024F, u"y"},   // ɏ
    {0x0268, u"i"},   // ɨ
    {0x0289, u"u"},   // ʉ
};

// The base letter of `c`, or nullptr when it is not one of those letters.
const char16_t* BaseOf(UChar32 c) {
  for (const BaseLetter& entry : kBaseLetters) {
    if (entry.letter == c) return entry.base;
  }
  return nullptr;
}

// The ASCII rules: letters lower-cased, white space a space.
constexpr std::array<char, 128> kAsciiFold = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 128; ++c) {
    table[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  for (char c : {'\t', '\n', '\v', '\f', '\r'}) table[static_cast<unsigned char>(c)] = ' ';
  return table;
}();

// Every rule applied to `text` at once, white space as single characters
// still (they are made one space as the result is put together).
std::string FoldWhole(std::string_view text) {
  const Normalizers& n = Norms();
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (n.nfkcCasefold != nullptr) {
    s = n.nfd->normalize(n.nfkcCasefold->normalize(s, status), status);
  }
  icu::UnicodeString kept;
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    const int8_t type = u_charType(c);
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK) continue;
    if (const char16_t* base = BaseOf(c)) {
      kept.append(base);
    } else if (u_isUWhiteSpace(c)) {
      kept.append(u' ');
    } else {
      kept.append(c);
    }
  }
  if (n.nfc != nullptr) kept = n.nfc->normalize(kept, status);
  std::string out;
  if (U_FAILURE(status)) return out;
  kept.toUTF8String(out);
  return out;
}

// The folding of each code point on its own, for the code points that stand
// alone between normalization boundaries, made for a block of code points
// when one of them is first needed and kept for the life of the process.
class CodePointFolds {
 public:
  std::string_view Get(UChar32 c) {
    const size_t index = static_cast<size_t>(c) / kBlockSize;
    const Block* block = blocks[index].load(std::memory_order_acquire);
    if (block == nullptr) block = Make(index);
    const size_t i = static_cast<size_t>(c) % kBlockSize;
    return std::string_view(block->text)
        .substr(block->offsets[i], block->offsets[i + 1] - block->offsets[i]);
  }

 private:
  static constexpr size_t kBlockSize = 256;
  struct Block {
    std::array<uint32_t, kBlockSize + 1> offsets;
    std::string text;
  };

  const Block* Make(size_t index) {
    std::lock_guard lock(mu);
    if (const Block* made = blocks[index].load(std::memory_order_relaxed)) return made;
    // Never freed: readers hold no lock, and the blocks stay reachable.
    auto* block = new Block;
    for (size_t i = 0; i < kBlockSize; ++i) {
      block->offsets[i] = static_cast<uint32_t>(block->text.size());
      const auto c = static_cast<int>(index * kBlockSize + i);
      if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates are never decoded
      std::string utf8;
      AppendRune(utf8, c);
      block->text += FoldWhole(utf8);
    }
    block->offsets[kBlockSize] = static_cast<uint32_t>(block->text.size());
    blocks[index].store(block, std::memory_order_release);
    return block;
  }

  std::mutex mu;  // held while a block is made
  std::array<std::atomic<const Block*>, 0x110000 / kBlockSize> blocks{};
};

CodePointFolds& Folds() {
  static CodePointFolds folds;
  return folds;
}

// Puts the folded text together: runs of spaces become one, and each byte
// gets its origin when origins are asked for.
class Output {
 public:
  Output(std::string& out, std::vector<uint32_t>* origins) : out_(out), origins_(origins) {}

  void Append(std::string_view piece, size_t origin) {
    for (char c : piece) {
      if (c == ' ' && !out_.empty() && out_.back() == ' ') continue;
      out_ += c;
      if (origins_ != nullptr) origins_->push_back(static_cast<uint32_t>(origin));
    }
  }

  // ASCII text by the ASCII rules: sixteen bytes at a time where no space
  // follows a space, a byte at a time elsewhere.
  void AppendAscii(std::string_view text, size_t origin) {
    size_t length = out_.size();
    out_.resize(length + text.size());
    if (origins_ != nullptr) origins_->resize(length + text.size());
    char* data = out_.data();
    char last = length == 0 ? '\0' : data[length - 1];
    auto bytes = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        // Written in any case, kept unless it is a second space.
        const char c = kAsciiFold[static_cast<unsigned char>(text[i])];
        data[length] = c;
        if (origins_ != nullptr) (*origins_)[length] = static_cast<uint32_t>(origin + i);
        length += c != ' ' || last != ' ';
        last = c;
      }
    };
    size_t i = 0;
#ifdef __SSE2__
    const __m128i beforeUpper = _mm_set1_epi8('A' - 1), afterUpper = _mm_set1_epi8('Z' + 1);
    const __m128i beforeControl = _mm_set1_epi8('\t' - 1), afterControl = _mm_set1_epi8('\r' + 1);
    const __m128i space = _mm_set1_epi8(' '), caseBit = _mm_set1_epi8(0x20);
    for (; i + 16 <= text.size(); i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      const __m128i upper =
          _mm_and_si128(_mm_cmpgt_epi8(v, beforeUpper), _mm_cmplt_epi8(v, afterUpper));
      const __m128i control =
          _mm_and_si128(_mm_cmpgt_epi8(v, beforeControl), _mm_cmplt_epi8(v, afterControl));
      const unsigned spaces =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(v, space))));
      if ((spaces & ((spaces << 1) | (last == ' ' ? 1u : 0u))) != 0) {
        bytes(i, i + 16);
        continue;
      }
      v = _mm_or_si128(v, _mm_and_si128(upper, caseBit));
      v = _mm_or_si128(_mm_andnot_si128(control, v), _mm_and_si128(control, space));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(data + length), v);
      if (origins_ != nullptr) {
        for (size_t k = 0; k < 16; ++k)
          (*origins_)[length + k] = static_cast<uint32_t>(origin + i + k);
      }
      length += 16;
      last = data[length - 1];
    }
#endif
    bytes(i, text.size());
    out_.resize(length);
    if (origins_ != nullptr) origins_->resize(length);
  }

 private:
  std::string& out_;
  std::vector<uint32_t>* origins_;
};

void Fold(std::string_view text, std::string& out, std::vector<uint32_t>* origins) {
  out.reserve(text.size());
  if (origins != nullptr) origins->reserve(text.size());
  Output output(out, origins);
  const icu::Normalizer2* boundaries = Norms().nfkcCasefold;
  // The characters since the last normalization boundary, [start, end) of
  // `text`: one, mostly, folded by the table.
  size_t start = 0, end = 0;
  int count = 0;
  int single = 0;  // the one code point when count is 1
  auto flush = [&] {
    if (count == 1 && single < 0x80) {
      output.AppendAscii(text.substr(start, 1), start);
    } else if (count == 1) {
      output.Append(Folds().Get(single), start);
    } else if (count > 1) {
      output.Append(FoldWhole(text.substr(start, end - start)), start);
    }
    count = 0;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      // There is a boundary before every ASCII character. The last one of a
      // run may take the marks that follow it.
      flush();
      const size_t run = FindNonAscii(text, pos);
      const size_t alone = run < text.size() ? run - 1 : run;
      output.AppendAscii(text.substr(pos, alone - pos), pos);
      if (alone < run) start = alone, end = run, count = 1, single = text[alone];
      pos = run;
      continue;
    }
    const DecodedRune r = DecodeRune(text, pos);
    if (r.rune < 0) {
      flush();
      output.Append("\xEF\xBF\xBD", pos);
      pos += 1;
      continue;
    }
    if (count == 0 || boundaries == nullptr || boundaries->hasBoundaryBefore(r.rune)) {
      flush();
      start = pos;
    }
    end = pos + r.size;
    single = r.rune;
    ++count;
    pos += r.size;
  }
  flush();
}

}  // namespace

std::string FoldText(std::string_view text) {
  std::string out;
  Fold(text, out, nullptr);
  return out;
}

std::string FoldText(std::string_view text, std::vector<uint32_t>& origins) {
  origins.clear();
  std::string out;
  Fold(text, out, &origins);
  return out;
}

bool IsAsciiFolding(std::string_view text, std::string_view folded) {
  size_t j = 0;
  char last = '\0';
  for (char byte : text) {
    const auto b = static_cast<unsigned char>(byte);
    const char c = b < 0x80 ? kAsciiFold[b] : byte;
    if (c == ' ' && last == ' ') continue;
    if (j == folded.size() || folded[j] != c) return false;
    ++j;
    last = c;
  }
  return j == folded.size();
}

}  // namespace tessaly
