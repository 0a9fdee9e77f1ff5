// The service's work on the inbox: what the watcher does with each file, and
// the actions on failed and refused files; beside them, the changes of
// documents left unsettled.
#include <cerrno>
#include <vector>

#include "api/query.h"
#include "api/server.h"
#include "common/json_writer.h"
#include "common/timestamp.h"
#include "processor/processor.h"
#include "watcher/watcher.h"

namespace tessaly::api {
namespace {

// These words are part of the /status answer, so changing one changes what clients read. They are
// literals, so the returned view stays valid.
std::string_view ReasonKey(watcher::WaitReason reason) {
  switch (reason) {
    case watcher::WaitReason::kWritten:
      return "being_written";
    case watcher::WaitReason::kStillness:
      return "waiting_for_stillness";
    case watcher::WaitReason::kIncomplete:
      return "looks_incomplete";
    case watcher::WaitReason::kEmpty:
      return "empty";
    case watcher::WaitReason::kQueued:
      return "queued";
    case watcher::WaitReason::kNextStart:
      return "next_start";
  }
  // The switch has no default, which lets a compiler warn about an enumerator without a case; a
  // value outside the cases ends up here.
  return "unknown";
}

void WriteTime(JsonWriter& out, watcher::WallTime t) {
  out.String(FormatRFC3339(Timestamp::At(t)));
}

// Writes exactly one value, as WriteRebuild does, so the caller must have written the key just
// before.
void WriteScrub(JsonWriter& out, const processor::ScrubStatus& scrub) {
  out.BeginObject();
  out.Key("enabled"), out.Bool(scrub.enabled);
  out.Key("last_pass");
  // The key is already out, so a value must follow in both branches: null stands for no pass
  // recorded.
  if (scrub.lastPass) {
    out.String(FormatRFC3339(*scrub.lastPass));
  } else {
    out.Null();
  }
  out.Key("running"), out.Bool(scrub.running);
  out.Key("checked"), out.Int(static_cast<int64_t>(scrub.checked));
  out.Key("total"), out.Int(static_cast<int64_t>(scrub.total));
  out.Key("damaged"), out.BeginArray();
  for (const processor::ScrubFinding& f : scrub.findings) processor::WriteScrubFinding(out, f);
  out.EndArray();
  out.EndObject();
}

void WriteRebuild(JsonWriter& out, const std::optional<processor::RebuildReport>& rebuilt) {
  // Without a report the value is null, not an empty object, so clients can tell that there is
  // nothing to show.
  if (!rebuilt) {
    out.Null();
    return;
  }
  const processor::RebuildReport& report = *rebuilt;
  out.BeginObject();
  out.Key("reason"), out.String(report.reason);
  out.Key("at"), out.String(FormatRFC3339(report.at));
  out.Key("documents"), out.Int(static_cast<int64_t>(report.documents));
  out.Key("from"), out.BeginObject();
  out.Key("records"), out.Int(static_cast<int64_t>(report.from.records));
  out.Key("ledger_rows"), out.Int(static_cast<int64_t>(report.from.ledgerRows));
  out.Key("stored_copies"), out.Int(static_cast<int64_t>(report.from.copies));
  out.Key("journal"), out.Int(static_cast<int64_t>(report.from.journal));
  out.Key("trash"), out.Int(static_cast<int64_t>(report.from.trash));
  out.EndObject();
  out.Key("unrecovered"), out.BeginArray();
  // One object for each document, with the names of its fields, not their values:
  // {"id":"7","fields":["vendor"]}.
  for (const processor::RebuildReport::Fields& fields : report.unrecovered) {
    out.BeginObject();
    out.Key("id"), out.String(fields.id);
    out.Key("fields"), out.BeginArray();
    for (const std::string& field : fields.fields) out.String(field);
    out.EndArray();
    out.EndObject();
  }
  out.EndArray();
  out.Key("disagreements"), out.BeginArray();
  for (const processor::RebuildReport::Problem& problem : report.disagreements) {
    out.BeginObject();
    out.Key("id"), out.String(problem.id);
    out.Key("problem"), out.String(problem.problem);
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
}

// Joins the watcher's view of the inbox with four reports from the processor in one object. It
// takes them as arguments and asks neither for more, so the text depends on nothing but what is
// passed in.
std::string StatusJson(const watcher::InboxStatus& status,
                       const std::vector<processor::RetryingStep>& unsettled,
                       const processor::ReanalysisState& reanalysis,
                       const processor::ScrubStatus& scrub,
                       const std::optional<processor::RebuildReport>& rebuilt) {
  JsonWriter out;
  out.BeginObject();
  out.Key("workers"), out.Int(status.workers);
  out.Key("paused_until");
  if (status.pausedUntil) {
    WriteTime(out, *status.pausedUntil);
  } else {
    out.Null();
  }
  out.Key("waiting"), out.BeginArray();
  for (const watcher::WaitingFile& f : status.waiting) {
    out.BeginObject();
    out.Key("name"), out.String(f.name);
    out.Key("reason"), out.String(ReasonKey(f.reason));
    // The comma makes key and time one statement under the `if`, so both are left out together.
    // Split in two, the time would be written without its key. Unlike paused_until, an unknown
    // time here is a missing key, not null.
    if (f.since) out.Key("since"), WriteTime(out, *f.since);
    out.EndObject();
  }
  out.EndArray();
  out.Key("analysing"), out.BeginArray();
  for (const watcher::AnalysingFile& f : status.analysing) {
    out.BeginObject();
    out.Key("name"), out.String(f.name);
    out.Key("since"), WriteTime(out, f.since);
    out.Key("tries"), out.Int(f.tries);
    out.EndObject();
  }
  out.EndArray();
  out.Key("failed"), out.BeginArray();
  for (const watcher::FailedFile& f : status.failed) {
    out.BeginObject();
    out.Key("name"), out.String(f.name);
    out.Key("reason"), out.String(f.reason);
    out.Key("tries"), out.Int(f.tries);
    out.Key("next_try");
    // next_try holds either a timestamp or the phrase below, so a client must not parse it as a
    // time unchecked. The next_try of an unsettled step further down is always a time.
    if (f.nextTry) {
      WriteTime(out, *f.nextTry);
    } else {
      out.String("at the next start");
    }
    out.EndObject();
  }
  out.EndArray();
  out.Key("refused"), out.BeginArray();
  for (const watcher::RefusedFile& f : status.refused) {
    out.BeginObject();
    out.Key("name"), out.String(f.name);
    out.Key("reason"), out.String(f.reason);
    out.EndObject();
  }
  out.EndArray();
  out.Key("unsettled"), out.BeginArray();
  for (const processor::RetryingStep& step : unsettled) {
    out.BeginObject();
    out.Key("id"), out.String(step.id);
    out.Key("what"), out.String(step.what);
    out.Key("error"), out.String(step.error);
    out.Key("tries"), out.Int(step.tries);
    out.Key("next_try"), WriteTime(out, step.nextTry);
    out.EndObject();
  }
  out.EndArray();
  // Nested because its "failed" list holds document IDs, while the outer "failed" holds names of
  // inbox files.
  out.Key("reanalysing"), out.BeginObject();
  out.Key("queued"), out.BeginArray();
  for (const std::string& id : reanalysis.queued) out.String(id);
  out.EndArray();
  out.Key("running");
  // At most one document is shown as running, as an ID or null, while queued and failed are lists.
  if (reanalysis.running) {
    out.String(*reanalysis.running);
  } else {
    out.Null();
  }
  out.Key("failed"), out.BeginArray();
  for (const processor::ReanalysisState::Failed& failed : reanalysis.failed) {
    out.BeginObject();
    out.Key("id"), out.String(failed.id);
    out.Key("reason"), out.String(failed.reason);
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
  out.Key("scrub"), WriteScrub(out, scrub);
  out.Key("rebuild"), WriteRebuild(out, rebuilt);
  out.EndObject();
  return out.Take();
}

Response NotWatched() { return ErrorResponse(503, "The inbox is not watched"); }

// The answer for a refused inbox action, by the errno the watcher gave.
Response ActionFailure(std::string_view action, const Error& error) {
  // An errno without a case below, or none at all, stays a 500. ENOENT from RetryNow, for example,
  // becomes 404 with "Cannot try again: " before the error's text.
  int status = 500;
  switch (error.sysErrno()) {
    case EINVAL:
      status = 400;
      break;
    // These three share 403: the name was understood, but the entry is one the watcher will not
    // act on.
    case EPERM:
    case EXDEV:
    case EISDIR:
      status = 403;
      break;
    case ENOENT:
      status = 404;
      break;
    case EBUSY:
      status = 409;
      break;
    default:
      break;
  }
  return ErrorResponse(status, std::string(action) + ": " + error.text());
}

}  // namespace

Response Server::handleStatus(const Request&) {
  // Without a watcher the whole answer is 503, even though the processor's parts could still be
  // told.
  if (inbox == nullptr) return NotWatched();
  // The five reports come from separate calls, in an order C++ leaves open, so they need not
  // describe the same instant: a file may change state between two of them.
  return JsonResponse(StatusJson(inbox->Snapshot(), proc->Unsettled(), proc->Reanalysis(),
                                 proc->Scrub(), proc->Rebuilt()));
}

Response Server::handleRetry(const Request& req) {
  if (inbox == nullptr) return NotWatched();
  // Stays empty when the query has no `name` or an empty one, and RetryNow then takes every failed
  // file.
  std::string name;
  for (const QueryParam& param : ParseQuery(req.rawQuery)) {
    // Stricter than the search, which skips bad parameters: a damaged `name` that was ignored
    // would retry all files instead of one. The loop ends before RetryNow is called, so a refused
    // query changes nothing.
    if (param.error) return ErrorResponse(400, "Invalid query: " + param.error->text());
    // The last one wins: name=a&name=b tries b again.
    if (param.key == "name") name = param.value;
  }
  const Result<std::vector<std::string>> retried = inbox->RetryNow(name);
  if (!retried) return ActionFailure("Cannot try again", retried.error());
  JsonWriter out;
  out.BeginObject();
  out.Key("retried"), out.BeginArray();
  for (const std::string& n : *retried) out.String(n);
  out.EndArray();
  out.EndObject();
  return JsonResponse(out.Take());
}

Response Server::handleInbox(const Request& req) {
  if (inbox == nullptr) return NotWatched();
  std::string_view name = req.path;
  // Seven is the length of "/inbox/", so "/inbox/scan.pdf" leaves "scan.pdf". The route takes
  // whole subtrees, so the rest may be empty or hold a '/'; Remove has to judge it. The view
  // points into req.path, which outlives this call.
  if (name.starts_with("/inbox/")) name.remove_prefix(7);
  auto removed = inbox->Remove(name);
  if (!removed) return ActionFailure("Cannot remove from the inbox", removed.error());
  JsonWriter out;
  out.BeginObject();
  out.Key("removed"), out.String(name);
  // The ID comes from the entry Remove returned; it is what /trash/{id}/restore takes to bring the
  // file back.
  out.Key("trash_id"), out.String(removed->id);
  out.EndObject();
  return JsonResponse(out.Take());
}

}  // namespace tessaly::api
