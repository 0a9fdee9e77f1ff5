// The Processor's construction and the catalogue's read operations.
#include "processor/processor.h"

#include <cstdlib>

#include "common/log.h"
#include "common/path.h"

namespace tessaly::processor {

Settings ServiceSettings() {
  Settings settings;
  settings.baseDir = JoinPath({HomeDir(), "documents"});
  const char* key = std::getenv("FIREWORKS_API_KEY");
  settings.apiKey = key ? key : "";
  if (settings.apiKey.empty()) {
    Log("WARNING: FIREWORKS_API_KEY not set, using placeholder");
    settings.apiKey = "MISSING_CREDENTIALS";
  }
  return settings;
}

std::unique_ptr<Processor> New() { return std::make_unique<Processor>(ServiceSettings()); }

Processor::Processor(Settings settings)
    : baseDir(std::move(settings.baseDir)),
      apiKey(std::move(settings.apiKey)),
      apiURL(std::move(settings.apiURL)),
      analysisTimeout(settings.analysisTimeout),
      catalogue(JoinPath({baseDir, "index", "master.json"})) {
  removeLeftovers();
  reconcileLedger();
}

Status Processor::saveIndex() { return catalogue.Save(); }

DocumentRef Processor::GetDocument(std::string_view id) const { return catalogue.Get(id); }

std::vector<DocumentRef> Processor::ListDocuments() const { return catalogue.List(); }

std::optional<std::vector<DocumentRef>> Processor::Search(std::string_view query) const {
  return catalogue.Search(query);
}

}  // namespace tessaly::processor
