/*
 * Reads strace output and checks the order in which a data root's files were flushed to disk.
 * StraceArgs asks for the output form that ReadTrace needs; ReadTrace joins calls split over two
 * lines and sorts them by where they began. CommitOrderBreaches then replays the successful calls,
 * keeps for each file what is not flushed yet, and tests that record when a journal line is
 * written, the index is renamed into place or certain files are removed. Each broken rule adds a
 * line of text, so an empty result means that no breach was found.
 */
#include "tests/support/syscall_trace.h"

#include <algorithm>
#include <map>
#include <regex>
#include <set>

namespace tessaly::testing {
namespace {

// The quoted arguments of a call's text, unescaped as far as paths need.
std::vector<std::string> QuotedArguments(std::string_view text) {
  std::vector<std::string> quoted;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::string value;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      // A backslash keeps the character after it, so an escaped quote does not end the argument:
      // "a\"b" gives a"b.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      value += text[i];
    }
    quoted.push_back(value);
  }
  return quoted;
}

// The path strace shows for the first descriptor argument: "5</a/b>" gives "/a/b".
std::string DescriptorPath(std::string_view args) {
  static const std::regex fd(R"(^(\d+)<([^>]*)>)");
  std::cmatch match;
  if (std::regex_search(args.data(), args.data() + args.size(), match, fd)) return match[2];
  return "";
}

TracedCall Parse(int pid, const std::string& text, size_t started, size_t ended) {
  TracedCall call;
  call.pid = pid;
  call.started = started;
  call.ended = ended;
  const size_t open = text.find('(');
  call.name = text.substr(0, open);
  // The last ") = " is taken, as a path may hold one too. The text `openat(AT_FDCWD, "/d/a",
  // O_WRONLY|O_CREAT, 0644) = 5` gives the name openat and the result 5, and further down the path
  // /d/a and the flags O_WRONLY|O_CREAT.
  const size_t equals = text.rfind(") = ");
  const std::string args =
      text.substr(open + 1, equals == std::string::npos ? std::string::npos : equals - open - 1);
  const std::string result = equals == std::string::npos ? "" : text.substr(equals + 4);
  // A call with no result, with -1 or with ? counts as failed, and CommitOrderBreaches passes over
  // it.
  call.ok = !result.empty() && !result.starts_with("-1") && result != "?";
  call.arguments = args;
  if (call.name == "openat" || call.name == "open") {
    const std::vector<std::string> quoted = QuotedArguments(args);
    if (!quoted.empty()) call.paths.push_back(quoted.front());
    const size_t close = args.rfind('"');
    if (close != std::string::npos) {
      std::string rest = args.substr(close + 1);
      rest.erase(0, rest.find_first_not_of(", "));
      call.flags = rest.substr(0, rest.find(','));
    }
  } else if (call.name.starts_with("rename") || call.name.starts_with("unlink") ||
             call.name.starts_with("mkdir")) {
    // Both names of a rename are kept in order, the old one at 0 and the new one at 1.
    call.paths = QuotedArguments(args);
  } else {
    const std::string path = DescriptorPath(args);
    if (!path.empty()) call.paths.push_back(path);
  }
  return call;
}

std::string DirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

// -f follows threads and child processes and starts each line with a process number, -y adds the
// path to each descriptor, and -s 0 drops the written data while file names stay whole.
// `moreCalls` is a comma-separated list: "close" makes the filter end in "mkdirat,close".
std::vector<std::string> StraceArgs(const std::string& output, std::string_view moreCalls) {
  return {"-f",
          "-y",
          "-qq",
          "-s",
          "0",
          "-o",
          output,
          "-e",
          "trace=open,openat,write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,unlink,"
          "unlinkat,mkdir,mkdirat" +
              std::string(moreCalls.empty() ? "" : ",") + std::string(moreCalls)};
}

std::vector<TracedCall> ReadTrace(std::string_view trace) {
  struct Pending {
    std::string text;
    size_t started;
  };
  // One entry per process number is enough, as a thread is in one system call at a time.
  std::map<int, Pending> unfinished;
  std::vector<TracedCall> calls;
  size_t position = 0;
  while (!trace.empty()) {
    const size_t newline = trace.find('\n');
    std::string line(trace.substr(0, newline));
    trace.remove_prefix(newline == std::string_view::npos ? trace.size() : newline + 1);
    // Skipped lines count too, so `started` and `ended` are line numbers of the trace.
    ++position;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const int pid = std::atoi(line.c_str());
    std::string text = line.substr(line.find_first_not_of(' ', space));
    if (text.starts_with("+++") || text.starts_with("---")) continue;
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    if (text.ends_with(kUnfinished)) {
      unfinished[pid] = {text.substr(0, text.size() - kUnfinished.size()), position};
      continue;
    }
    size_t started = position;
    if (text.starts_with("<... ")) {
      auto it = unfinished.find(pid);
      const size_t resumed = text.find(" resumed>");
      // A resumed call whose beginning is not in the trace is dropped, as its arguments are
      // unknown.
      if (it == unfinished.end() || resumed == std::string::npos) continue;
      // strace pads a resumed call's result into a column: ")      = 0".
      std::string rest = text.substr(resumed + 9);
      if (const size_t result = rest.find_first_not_of(' ', 1);
          rest.starts_with(')') && result != std::string::npos && rest[result] == '=') {
        rest = ") " + rest.substr(result);
      }
      text = it->second.text + rest;
      started = it->second.started;
      unfinished.erase(it);
    }
    if (text.find('(') == std::string::npos) continue;
    calls.push_back(Parse(pid, text, started, position));
  }
  // A split call is added when it ends, behind calls that began after it; sorting puts it back in
  // its place.
  std::stable_sort(calls.begin(), calls.end(),
                   [](const TracedCall& a, const TracedCall& b) { return a.started < b.started; });
  return calls;
}

std::vector<std::string> CommitOrderBreaches(const std::vector<TracedCall>& calls,
                                             const std::string& baseDir) {
  const std::string index = baseDir + "/index/master.json";
  const std::string journal = baseDir + "/index/journal";
  const std::string pendingRows = baseDir + "/index/ledger-pending";
  auto under = [&baseDir](const std::string& path, std::string_view folder) {
    return path.starts_with(baseDir + "/" + std::string(folder) + "/");
  };
  auto kept = [&](const std::string& path) {
    return under(path, "store") || under(path, "records") || under(path, "exports");
  };

  // Each call acts where it begins, but a flush only once it has returned.
  struct Event {
    size_t at;
    const TracedCall* call;
  };
  std::vector<Event> events;
  for (const TracedCall& call : calls) {
    if (!call.ok) continue;
    const bool flush = call.name == "fsync" || call.name == "fdatasync";
    events.push_back({flush ? call.ended : call.started, &call});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });

  // The two flags are cleared apart: flushing the file settles its data, flushing its folder
  // settles its name there.
  struct State {
    bool dataUnflushed = false;   // written since its last flush
    bool entryUnflushed = false;  // created or renamed here since its folder's last flush
  };
  std::map<std::string, State> files;  // the kept files, and temporary files beside them
  bool indexSaved = false;             // an index was renamed into place, or a journal line flushed
  bool indexEntryUnflushed = false;    // renamed into place, its folder not flushed since
  bool journalUnflushed = false;       // a journal line written, not flushed since
  std::vector<std::string> breaches;
  // What a commit needs flushed before it: `how` names the commit.
  // The ledger is named by no journal line: it follows the catalogue, and
  // the list of its pending rows keeps what it does not hold yet.
  bool pendingUnflushed = false;  // a pending row written, not flushed since
  auto checkKept = [&](const std::string& how) {
    for (const auto& [name, file] : files) {
      if (under(name, "exports")) continue;
      if (file.dataUnflushed) breaches.push_back(name + " not flushed before " + how);
      if (file.entryUnflushed) {
        breaches.push_back(DirOf(name) + " not flushed after " + name + " was created, before " +
                           how);
      }
    }
  };

  for (const Event& event : events) {
    const TracedCall& call = *event.call;
    if (call.paths.empty()) continue;
    const std::string& path = call.paths.front();
    if (call.name == "openat" || call.name == "open") {
      const bool writes = call.flags.find("O_WRONLY") != std::string::npos ||
                          call.flags.find("O_RDWR") != std::string::npos;
      if (path == journal && call.flags.find("O_CREAT") != std::string::npos) {
        // A new journal: its entry in the folder must be flushed.
        indexEntryUnflushed = true;
      }
      if (!kept(path) || !writes) continue;
      State& file = files[path];
      // An open for writing counts as unflushed data even when no write follows.
      file.dataUnflushed = true;
      if (call.flags.find("O_CREAT") != std::string::npos) file.entryUnflushed = true;
    } else if (call.name == "write" || call.name == "pwrite64") {
      if (path == pendingRows) pendingUnflushed = true;
      if (path == journal) {
        checkKept("a journal line was written");
        journalUnflushed = true;
      }
      if (kept(path)) files[path].dataUnflushed = true;
    } else if (call.name == "fsync" || call.name == "fdatasync") {
      // Only a flush that follows a written line counts as a saved index.
      if (path == journal && journalUnflushed) {
        journalUnflushed = false;
        indexSaved = true;
      }
      if (path == pendingRows) pendingUnflushed = false;
      if (auto it = files.find(path); it != files.end()) it->second.dataUnflushed = false;
      for (auto& [name, file] : files) {
        // Only direct entries are settled: flushing /d/store says nothing about /d/store/x/y,
        // whose folder is /d/store/x.
        if (DirOf(name) == path) file.entryUnflushed = false;
      }
      if (path == DirOf(index)) indexEntryUnflushed = false;
    } else if (call.name.starts_with("rename") && call.paths.size() == 2) {
      const std::string& to = call.paths[1];
      if (to == index) {
        checkKept("the index was renamed into place");
        indexSaved = true;
        indexEntryUnflushed = true;
        continue;
      }
      // The flags move with the file: a temporary file written and flushed before the rename has
      // only its new name left to flush. A source that was not tracked starts with both flags off.
      State moved = files.contains(path) ? files[path] : State{};
      files.erase(path);
      if (kept(to)) {
        moved.entryUnflushed = true;
        files[to] = moved;
      }
    } else if (call.name.starts_with("mkdir")) {
      // A new folder is an entry of its parent, which must be flushed too.
      if (kept(path) || path == baseDir + "/store" || path == baseDir + "/records") {
        // The folders store and records are named in the condition because kept() matches only
        // what lies below them.
        files[path].entryUnflushed = true;
      }
    } else if (call.name.starts_with("unlink")) {
      // What is gone needs no flush, so later commits no longer ask for it.
      files.erase(path);
      if (under(path, "index/changes") && pendingUnflushed) {
        breaches.push_back(path + " removed before the ledger's pending rows were flushed");
      }
      if (path == pendingRows) {
        for (const auto& [name, file] : files) {
          if (under(name, "exports") && (file.dataUnflushed || file.entryUnflushed)) {
            breaches.push_back(path + " removed before the ledger " + name + " was flushed");
          }
        }
      }
      // Removing a file from the inbox asks the most: a saved index, its folder and the journal
      // flushed, and the ledger flushed. As indexSaved stays set, it shows that some index was
      // saved earlier, not that this file is in it.
      if (!under(path, "inbox")) continue;
      if (!indexSaved) breaches.push_back(path + " removed before any index was saved");
      if (indexEntryUnflushed) {
        breaches.push_back(path + " removed before the index's folder was flushed");
      }
      if (journalUnflushed) breaches.push_back(path + " removed before the journal was flushed");
      for (const auto& [name, file] : files) {
        if (under(name, "exports") && (file.dataUnflushed || file.entryUnflushed)) {
          breaches.push_back(path + " removed before the ledger " + name + " was flushed");
        }
      }
    }
  }
  return breaches;
}

}  // namespace tessaly::testing
