/*
 * Turns a document into its fields on this machine. Analyze needs a path, so bytes in memory first
 * go to a temporary file; the text read from that path then goes to ReadFields, which applies the
 * rules one after another. The order there matters: the vendor helps choose the category, the
 * category decides whether the paper is an expense, and the summary is made from the fields found
 * before it.
 */
#include "processor/builtin/builtin_analyzer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/fold.h"
#include "processor/builtin/category.h"
#include "processor/builtin/issuer.h"
#include "processor/builtin/summary.h"
#include "processor/builtin/total.h"

namespace tessaly::processor::builtin {
namespace {

// The archive's category model counts once it has learned this many
// documents, and as much as the marking words once it has learned kFullWeight.
constexpr size_t kLeastLearned = 10;
// Being a double, it keeps the division in ChooseCategory from rounding down: 50 learned documents
// weigh 0.25, not 0.
constexpr double kFullWeight = 200;

// Bytes from 0x80 on count as letters, so text in a script outside ASCII is not taken for an empty
// page.
bool HasAlnum(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

std::string_view ChooseCategory(const std::vector<TextLine>& lines, std::string_view text,
                                std::string_view vendor, const ArchiveKnowledge& knowledge) {
  if (!vendor.empty()) {
    if (std::optional<std::string> known = knowledge.CategoryOfVendor(vendor)) {
      // The view returned must point into kCategories, as the string in known ends with this
      // block.
      return kCategories[CategoryIndex(*known)];
    }
  }
  std::array<double, kCategories.size()> scores = KeywordScores(lines);
  if (auto learned = knowledge.CategoryProbabilities(text, kLeastLearned)) {
    // At least 1, so that a text without marking words does not divide by zero.
    const double top = std::max(1.0, *std::max_element(scores.begin(), scores.end()));
    const double weight = std::min(1.0, knowledge.documents() / kFullWeight);
    // Marking words are scaled to at most 1 before the model's share is added. Scores of 6 and 3
    // become 1 and 0.5; with probabilities of 0.1 and 0.9, 100 documents give 1.05 and 0.95, and
    // 200 give 1.1 and 1.4, so the second category then wins.
    for (size_t c = 0; c < scores.size(); ++c) scores[c] = scores[c] / top + weight * (*learned)[c];
  }
  return BestCategory(scores);
}

// A copy of bytes in memory as a temporary file, removed with it.
class TemporaryCopy {
 public:
  ~TemporaryCopy() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  Status Write(const DocumentContent& content, std::string_view mimeType) {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/tessaly-builtin-XXXXXX";
    const std::string suffix = mimeType == "application/pdf" ? ".pdf" : "";
    name += suffix;
    // Replaces the six X's in name with a unique ending; the suffix length tells it how many
    // characters after them to leave alone.
    const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return tessaly::unexpected(PosixError("create", name, errno));
    // Set before the first write, so that the destructor also removes a copy that failed halfway.
    path = name;
    std::string piece(1 << 20, '\0');
    // Copies pieces of 1 MiB, the last one shorter: 2.5 MiB take three rounds. Empty content
    // leaves an empty file.
    for (uint64_t at = 0; at < content.size(); at += piece.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), content.size() - at));
      if (Status read = content.ReadAt(at, {piece.data(), n}); !read) {
        ::close(fd);
        return read;
      }
      if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n)) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        return tessaly::unexpected(PosixError("write", name, err));
      }
    }
    ::close(fd);
    return {};
  }
  std::string path;
};

}  // namespace

KimiResult ReadFields(std::string_view text, const ArchiveKnowledge& knowledge,
                      const BuiltinSettings& settings) {
  KimiResult result;
  result.FullText = std::string(text);
  if (!HasAlnum(text)) {
    result.Category = "other";
    result.Summary = MakeSummary({}, false);
    return result;
  }
  const std::vector<TextLine> lines = SplitLines(text);
  const Language language = GuessLanguage(lines);
  result.Vendor = ReadIssuer(lines, knowledge.Vendors());
  result.Category = std::string(ChooseCategory(lines, text, result.Vendor, knowledge));
  const std::string total = ReadTotal(lines, language);
  // The total takes part in this decision but is kept only for an expense: a bank statement's
  // total leaves Amount empty.
  result.IsExpense = IsExpense(result.Category, !total.empty());
  if (result.IsExpense) result.Amount = total;
  result.Date = ReadDocumentDay(lines, settings.dateOrder);
  result.Summary = MakeSummary({.category = result.Category,
                                .vendor = result.Vendor,
                                .date = result.Date,
                                .amount = result.Amount,
                                .subject = SubjectOf(lines)},
                               true);
  return result;
}

BuiltinAnalysis NewBuiltinAnalysis(BuiltinSettings settings) {
  auto knowledge = std::make_shared<ArchiveKnowledge>();
  // Both members share one object: what the Processor teaches it, the analyzer sees in its next
  // reading.
  return {std::make_unique<BuiltinAnalyzer>(std::move(settings), knowledge), knowledge};
}

BuiltinAnalyzer::BuiltinAnalyzer(BuiltinSettings chosen,
                                 std::shared_ptr<const ArchiveKnowledge> learned)
    : settings(std::move(chosen)), knowledge(std::move(learned)) {}

Result<KimiResult> BuiltinAnalyzer::Analyze(const DocumentContent& content,
                                            std::string_view mimeType) const {
  // Declared outside the branch below, because path may point into it and the file must last until
  // the text is read.
  TemporaryCopy copy;
  const std::string* path = content.path();
  if (path == nullptr) {
    if (Status written = copy.Write(content, mimeType); !written) {
      return Fail("failed to read file", written.error());
    }
    path = &copy.path;
  }
  Result<std::string> text = ReadDocumentText(*path, mimeType, settings.text);
  if (!text) return Fail("cannot read the document", text.error());
  KimiResult result = ReadFields(*text, *knowledge, settings);
  result.Analysis = std::string(kBuiltinName);
  return result;
}

}  // namespace tessaly::processor::builtin
