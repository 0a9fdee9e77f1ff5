// The candidates of the inbox by path and in the order they come due (their
// DueAt, then their arrival), so that the earliest is found without looking
// at the others. Not safe to share: its owner locks around it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "watcher/candidate.h"

namespace tessaly::watcher {

class CandidateQueue {
 public:
  explicit CandidateQueue(const Waits& given) : waits(given) {}

  // Enters `candidate` for `path`, in place of the one there was.
  void Put(const std::string& path, const Candidate& candidate);
  // Takes out the candidate for `path`, if there is one.
  void Erase(const std::string& path);
  // The candidate for `path`; nothing when there is none.
  std::optional<Candidate> Find(const std::string& path) const;

  struct Due {
    std::string path;
    Clock::time_point at;
  };
  // The candidate that comes due first; nothing when there are none.
  std::optional<Due> Earliest() const;

  // Every candidate, by path.
  const std::map<std::string, Candidate>& ByPath() const { return byPath; }

 private:
  using DueKey = std::tuple<Clock::time_point, uint64_t, std::string>;
  DueKey keyOf(const std::string& path, const Candidate& candidate) const;

  const Waits waits;
  std::map<std::string, Candidate> byPath;
  std::set<DueKey> byDue;
};

}  // namespace tessaly::watcher
