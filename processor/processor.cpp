#include "processor/processor.h"

#include "common/file.h"
#include "common/path.h"
#include "processor/leftovers.h"

namespace tessaly::processor {

Result<std::unique_ptr<Processor>> Processor::Open(Settings settings) {
  if (settings.baseDir.empty()) return Fail("no data root given");
  if (!settings.analyzer) return Fail("no analysis service given");
  std::unique_ptr<Processor> proc(new Processor(std::move(settings)));
  proc->removeLeftovers();
  proc->ledger.Backfill(proc->catalogue.List());
  return proc;
}

Processor::Processor(Settings settings)
    : baseDir(std::move(settings.baseDir)),
      analyzer(std::move(settings.analyzer)),
      catalogue(JoinPath({baseDir, "index", "master.json"})),
      ledger(JoinPath({baseDir, "exports", "expenses.csv"})),
      uploads(JoinPath({baseDir, "inbox"})),
      pipeline(baseDir, catalogue, ledger, uploads, *analyzer, ids) {}

void Processor::removeLeftovers() {
  RemoveLeftovers(JoinPath({baseDir, "inbox"}), kUploadPrefix);
  // The index's temporary files lie beside the file it names.
  const std::string index = FollowLinks(JoinPath({baseDir, "index", "master.json"}));
  RemoveLeftovers(DirName(index), std::string(BaseName(index)) + std::string(kReplaceTempInfix));
}

Status Processor::ProcessFile(const std::string& path) { return pipeline.ProcessFile(path); }

Result<std::unique_ptr<Upload>> Processor::CreateUpload(std::string_view filename) {
  return uploads.Create(filename);
}

Status Processor::ProcessUpload(Upload& upload) { return pipeline.ProcessUpload(upload); }

std::vector<FailedUpload> Processor::TakeFailedUploads() { return uploads.TakeFailed(); }

DocumentRef Processor::GetDocument(std::string_view id) const { return catalogue.Get(id); }

std::vector<DocumentRef> Processor::ListDocuments() const { return catalogue.List(); }

std::optional<std::vector<DocumentRef>> Processor::Search(std::string_view query) const {
  return catalogue.Search(query);
}

Status Processor::saveIndex() { return catalogue.Save(); }

FindResult Processor::Find(const FindRequest& request) const { return catalogue.Find(request); }

}  // namespace tessaly::processor
