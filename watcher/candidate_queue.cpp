/*
 * Keeps two indexes in step, candidates by path and a sorted set of due keys, so each change
 * touches both.
 */
#include "watcher/candidate_queue.h"

namespace tessaly::watcher {

CandidateQueue::DueKey CandidateQueue::keyOf(const std::string& path,
                                             const Candidate& candidate) const {
  return {DueAt(candidate, waits), candidate.order, path};
}

void CandidateQueue::Put(const std::string& path, const Candidate& candidate) {
  // Without this, emplace would keep the old candidate and its due key would stay behind.
  Erase(path);
  byPath.emplace(path, candidate);
  byDue.insert(keyOf(path, candidate));
}

void CandidateQueue::Erase(const std::string& path) {
  auto found = byPath.find(path);
  if (found == byPath.end()) return;
  // The key is rebuilt from the stored candidate, so this must precede erasing it from byPath.
  byDue.erase(keyOf(path, found->second));
  byPath.erase(found);
}

std::optional<Candidate> CandidateQueue::Find(const std::string& path) const {
  auto found = byPath.find(path);
  if (found == byPath.end()) return std::nullopt;
  return found->second;
}

std::optional<CandidateQueue::Due> CandidateQueue::Earliest() const {
  if (byDue.empty()) return std::nullopt;
  const auto& [at, order, path] = *byDue.begin();
  return Due{.path = path, .at = at};
}

}  // namespace tessaly::watcher
