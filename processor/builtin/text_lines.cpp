#include "processor/builtin/text_lines.h"

#include <array>

#include "common/fold.h"

// The field readers match with std::regex on several threads at once, and
// its character classes fill libstdc++'s cache of narrowed characters as
// they are first used: each thread writes the same byte, a race that
// libstdc++ accepts (GCC bug 77704) and ThreadSanitizer would report.
// libheif reads and writes HEIC files on libvips's worker thread and hands
// its strings over through GLib's locks, which ThreadSanitizer does not see
// (render/page_image.cpp); the string code it runs is the instrumented copy
// in this binary, so ignoring uninstrumented modules does not cover it.
// The suppressions of the whole process are listed here.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::ctype<char>::narrow\nrace:libheif.so\n";
}
#endif

namespace tessaly::processor::builtin {
namespace {

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

// Words that are common in one language and rare in the others.
constexpr std::string_view kEnglishWords[] = {
    "the",     "and",   "of",   "to",     "your",   "you", "for", "is",   "with", "this",
    "invoice", "total", "date", "please", "amount", "we",  "our", "from", "dear", "thank"};
constexpr std::string_view kGermanWords[] = {
    "der", "die",  "und",  "das",     "ist",      "nicht",  "mit",   "fur",
    "sie", "ihre", "ihr",  "wir",     "rechnung", "betrag", "datum", "bitte",
    "vom", "zum",  "sehr", "geehrte", "summe",    "gesamt"};
constexpr std::string_view kFrenchWords[] = {
    "le",    "la",   "les",     "des",     "et",     "est",      "pour",  "vous", "une", "du", "au",
    "votre", "nous", "facture", "montant", "madame", "monsieur", "merci", "date", "de",  "ttc"};

}  // namespace

std::vector<TextLine> SplitLines(std::string_view text) {
  std::vector<TextLine> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!IsBlank(line)) lines.push_back({line, FoldText(line)});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

size_t FindWord(std::string_view folded, std::string_view word, size_t from) {
  if (word.empty()) return std::string_view::npos;
  for (size_t at = folded.find(word, from); at != std::string_view::npos;
       at = folded.find(word, at + 1)) {
    const bool startsWord = at == 0 || !IsWordByte(folded[at - 1]) || !IsWordByte(word.front());
    const size_t end = at + word.size();
    const bool endsWord =
        end == folded.size() || !IsWordByte(folded[end]) || !IsWordByte(word.back());
    if (startsWord && endsWord) return at;
  }
  return std::string_view::npos;
}

bool HasStem(std::string_view folded, std::string_view stem) {
  for (size_t at = folded.find(stem); at != std::string_view::npos;
       at = folded.find(stem, at + 1)) {
    if (at == 0 || !IsWordByte(folded[at - 1])) return true;
  }
  return false;
}

bool HasWord(std::string_view folded, std::string_view word) {
  return FindWord(folded, word) != std::string_view::npos;
}

Language GuessLanguage(const std::vector<TextLine>& lines) {
  std::array<int, 3> counts = {};
  auto count = [&](std::string_view folded, auto& words, int index) {
    for (std::string_view word : words) {
      for (size_t at = FindWord(folded, word); at != std::string_view::npos;
           at = FindWord(folded, word, at + word.size())) {
        ++counts[index];
      }
    }
  };
  for (const TextLine& line : lines) {
    count(line.folded, kEnglishWords, 0);
    count(line.folded, kGermanWords, 1);
    count(line.folded, kFrenchWords, 2);
  }
  if (counts[1] > counts[0] && counts[1] >= counts[2]) return Language::kGerman;
  if (counts[2] > counts[0] && counts[2] > counts[1]) return Language::kFrench;
  return Language::kEnglish;
}

}  // namespace tessaly::processor::builtin
