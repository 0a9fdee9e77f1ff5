// The HTTP API: a health check, the documents and a search over them, one
// document and its changes, the trash, uploads, the stored files, the
// expense ledger, the inbox's state, a stream of news, and the page that
// uses them all, over HTTP/1.1, with permissive cross-origin headers on every
// answer.
//
// Routes (api/router.h has the matching, redirect and 405 rules), by the
// methods they take:
//   /health               any          handleHealth
//   /docs                 any          handleList
//   /docs/bulk            POST         handleBulk
//   /search               any          handleSearch
//   /find                 GET, HEAD    handleFind
//   /tags                 GET, HEAD    handleTags
//   /vendors              GET, HEAD    handleVendors
//   /doc/<id>             any          handleDoc (every path below /doc/)
//   /doc/<id>/analyze     POST         handleAnalyze
//   /trash, /trash/       GET, HEAD    handleTrash
//   /trash/<id>           DELETE       handlePurge
//   /trash/<id>/restore   POST         handleRestore
//   /ingest               POST         handleIngest
//   /file/<id>            GET, HEAD    handleFile (every path below /file/)
//   /thumb/<id>           GET, HEAD    handleThumbnail
//   /page/<id>            GET, HEAD    handlePages
//   /page/<id>/<n>        GET, HEAD    handlePagePicture
//   /expenses.csv         GET, HEAD    handleExpenses
//   /find.csv             GET, HEAD    handleFindCsv
//   /export.zip           GET, HEAD    handleExportZip
//   /status               GET, HEAD    handleStatus
//   /status/retry         POST         handleRetry
//   /inbox/<name>         DELETE       handleInbox (every path below /inbox/)
//   /events               GET, HEAD    handleEvents
//   /app/<name>           GET, HEAD    handleScript
//   /                     GET, HEAD    handlePage (this path only)
// Every other path is 404 "404 page not found"; a method a route does not
// take is 405 "Method not allowed" with Allow. All of it sits behind
// corsMiddleware, hostGuard and originGuard (api/request_origin.h) and, when
// a token is set, bearerAuth (api/auth.h). A handler is a plain function from
// a Request to a Response (api/message.h); it may read the request body as a
// stream through Request::body (the BodyReader contract in api/message.h),
// and the answer it returns is written after it returns, to a connection that
// may have closed meanwhile (the answer is then dropped and nothing else
// happens).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/message.h"
#include "api/request_origin.h"
#include "api/router.h"
#include "common/error.h"
#include "config.h"

namespace tessaly {
class EventHub;
}
namespace tessaly::processor {
class Processor;
}
namespace tessaly::watcher {
class Watcher;
}

namespace tessaly::api {

class Listener;

// How long an event stream stays silent at most: then it sends a comment,
// which also tells whether the client is still there.
inline constexpr std::chrono::milliseconds kEventsKeepAlive = std::chrono::seconds(20);

struct ServerSettings {
  // When not empty, every request but the page, /health and pre-flights
  // needs "Authorization: Bearer <token>".
  std::string token;
  // The host names and other origins the service answers (api/request_origin.h);
  // tokenRequired is set from `token`.
  OriginRules origins;
  // The service listens beyond the loopback addresses without a token: the
  // page then warns that anyone on the network can read the archive.
  bool openToNetwork = false;
  // The news that GET /events streams, or nullptr when none is published.
  // Not owned: it must outlive the server.
  EventHub* events = nullptr;
  std::chrono::milliseconds eventsKeepAlive = kEventsKeepAlive;
};

// Handlers run on many connection threads at once; Listen, Serve and Close
// may be called from different threads.
class Server {
 public:
  // `proc`, and `inbox` (the watcher of the processor's inbox, or nullptr
  // when none runs), are not owned: they must outlive the server.
  explicit Server(processor::Processor* proc, ServerSettings settings = {},
                  watcher::Watcher* inbox = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "API server starting on <listen.shown>", listens on every address
  // of `listen` and serves. An address whose kind this machine lacks (no
  // IPv6, say) is skipped while another one is bound. Returns only when
  // serving has failed, with that failure (for example "listen tcp :9900:
  // bind: address already in use").
  Status Start(const ListenSetting& listen);

  // The two steps of Start, for callers that need the port in between:
  // Listen binds `address` (port 0 is a free one), port() tells the bound
  // port, Serve accepts until accepting fails for good or Close is called.
  Status Listen(const ListenAddress& address);
  // Listen on "host:port", read as ParseHostPort reads it.
  Status Listen(std::string_view addr);
  uint16_t port() const;
  Status Serve();

  // Stops serving and waits for every connection to end. For tests.
  void Close();

  // The whole answer to one request: the router behind corsMiddleware.
  Response ServeHTTP(const Request& req);

  // {"status":"ok"}, labelled text/plain by the connection. Any method.
  Response handleHealth(const Request& req);
  // {"count":N,"docs":[...]}: every document. Any method.
  Response handleList(const Request& req);
  // {"count":N,"query":"...","results":[...] or null} for the first `q`
  // of the query string; 400 "Query parameter 'q' is required" when it is
  // empty or absent. Any method.
  Response handleSearch(const Request& req);
  // Documents found by words, phrases and filters, sorted and paged, with
  // totals (api/find.h); 400 with the reason for a bad parameter.
  Response handleFind(const Request& req);
  // {"count":N,"tags":[{"tag":...,"count":N},...]}: every tag with the
  // number of documents that carry it, the most frequent first.
  Response handleTags(const Request& req);
  // {"prefix":...,"vendors":[{"vendor":...,"count":N},...]}: the vendors a
  // typed prefix may begin, compared folded, the most frequent first
  // (api/find.h); 400 with the reason for a bad parameter.
  Response handleVendors(const Request& req);
  // The document whose ID follows "/doc/", with its ETag (changed by every
  // change to it); 400 "Document ID required" for none, 404 "Document not
  // found" for an unknown one. Any method but these (api/documents.cpp):
  //   PATCH /doc/<id>           a JSON object of the fields to change; the
  //                             answer is the document as it is now
  //   DELETE /doc/<id>          into the trash; the answer is the trash entry
  // which honour If-Match (412 when it no longer holds) and answer 409 for a
  // conflict.
  Response handleDoc(const Request& req);
  // POST /doc/<id>/analyze with a JSON body: the stored copy analysed again,
  // honouring If-Match; 415 for a body that is not said to be JSON, 502 for
  // an analysis reply without a result.
  Response handleAnalyze(const Request& req);
  // The trash as {"count":N,"trash":[...]}: deleted documents and files
  // removed from the inbox, the most recent first.
  Response handleTrash(const Request& req);
  // POST /trash/<id>/restore with a JSON body puts the document back (409
  // when its ID is archived again), or an inbox file back into the inbox
  // ({"id","restored_as"}); 404 "Document not found in the trash" for an ID
  // the trash does not hold.
  Response handleRestore(const Request& req);
  // DELETE /trash/<id> removes the entry for good; 404 as handleRestore.
  Response handlePurge(const Request& req);
  // POST /docs/bulk with a JSON body (api/bulk.h): one action on many
  // documents as one change, all or none, honouring an If-Match list (412
  // when one document is no longer a version it names); 413 above
  // kMostBulkDocuments, 404 for an unknown ID, 409 for a conflict, 415 for a
  // body not said to be JSON. "analyze" is queued (202).
  Response handleBulk(const Request& req);
  // The upload endpoint. A success carries "Location: /doc/<id>" and "Tessaly-Outcome: archived"
  // for a new document or "duplicate" for content the archive held already.
  Response handleIngest(const Request& req);
  // The stored copy of the document whose ID follows "/file/", streamed
  // from disk with its media type, its original name (inline), the hash as
  // ETag and single byte ranges: the file the catalogue names when it lies
  // directly in <data root>/store, else <ID><ext> there (processor::
  // StoredCopy). 404 "Document not found" for an unknown ID, 404 "Stored file
  // not found" when the copy is gone, 403 "Stored file lies outside the
  // store" for a symbolic link or an ID that names no file in the store.
  // With ?as=jpeg (and page=<n>, from 1), an upright JPEG rendition of that
  // page (render/rendition.h) for browsers that cannot show the copy's
  // format, with "Tessaly-Pages: <count>"; 404 "Page not found" for a page
  // the file does not hold, 400 for another `as` or a bad page number, 500
  // "Cannot render stored file" for a copy libvips cannot read.
  Response handleFile(const Request& req);
  // The thumbnail of the document whose ID follows "/thumb/", its first page
  // as a small picture (api/picture_response.h: WebP or JPEG, cached for
  // good); 404 "Document not found" for an unknown ID, 404 "Thumbnail not
  // made yet" with Retry-After while it is being made (asking for it puts it
  // first), 404 "No thumbnail for this document" when none can be made.
  Response handleThumbnail(const Request& req);
  // {"id","pages"}: how many pages the document's stored copy holds (1 for
  // most images, 0 for a copy that cannot be drawn); 404 "Document not
  // found" for an unknown ID.
  Response handlePages(const Request& req);
  // Page <n> (from 1) of the document as a picture for the document view,
  // drawn when asked for, as handleThumbnail answers; 404 "Page not found"
  // for a number that is no page's.
  Response handlePagePicture(const Request& req);
  // The expense ledger as it is on disk, as an attachment; 404 "No expenses
  // exported yet" while there is none.
  Response handleExpenses(const Request& req);
  // What /find finds, every match, as the attachment documents.csv, and as
  // documents.zip with their stored copies and records (api/exports.h),
  // streamed as it is made; 400 with the reason for a bad parameter.
  Response handleFindCsv(const Request& req);
  Response handleExportZip(const Request& req);
  // What the watcher does with the files of the inbox
  // (watcher::Watcher::Snapshot) and the changes left unsettled
  // (processor::Processor::Unsettled) as JSON: {"workers", "paused_until",
  // "waiting", "analysing", "failed", "refused", "unsettled"}, described in
  // the README; 503 when no watcher runs.
  Response handleStatus(const Request& req);
  // POST: tries the failed file named by the query's `name` again now, or
  // every failed file without one (watcher::Watcher::RetryNow), and answers
  // {"retried":[names]}; 404 when `name` names no failed file, 400 for a
  // name that is no inbox file's.
  Response handleRetry(const Request& req);
  // DELETE /inbox/<name>: moves a refused or failed file from the inbox into
  // the trash (watcher::Watcher::Remove) and answers {"removed":"<name>",
  // "trash_id":"inbox-<16 hex digits>"}; 400 for a
  // name that is not one entry's, 403 for a dot-name (a temporary upload), a
  // directory or a link that points out of the inbox, 404 for no such file,
  // 409 for a file on its way.
  Response handleInbox(const Request& req);
  // The news of the event hub as a server-sent event stream
  // (text/event-stream) until the client goes: "event: document" with
  // {"id","change":"added"|"changed"|"removed"} and "event: status" with {}
  // (GET /status tells what changed), and the comment ": keep-alive" after
  // every eventsKeepAlive of silence. A listener that falls too far behind
  // is cut off, so that it reconnects and looks afresh; 503 when no events
  // are published.
  Response handleEvents(const Request& req);
  // The page (web/index.html), with a Content-Security-Policy that lets it
  // load nothing from elsewhere: its scripts only from this service (below
  // /app/), its inline styles by their hashes.
  Response handlePage(const Request& req);
  // The page's script web/<name> for "/app/<name>", as text/javascript with
  // its hash as ETag, to be checked again before each use (no-cache; 304
  // when If-None-Match names it); 404 "404 page not found" for a name that
  // is not one of them.
  Response handleScript(const Request& req);

 private:
  // The page as served: marked when it must warn of an archive open to the
  // network.
  static std::string pageFor(bool openToNetwork);

  processor::Processor* const proc;  // not owned
  watcher::Watcher* const inbox;     // not owned; may be nullptr
  EventHub* const events;            // not owned; may be nullptr
  const std::chrono::milliseconds eventsKeepAlive;
  const std::string page;
  const Handler handler;  // the router behind corsMiddleware
  const std::unique_ptr<Listener> listener;
};

// The server for `proc` and `inbox`, ready to Start.
std::unique_ptr<Server> NewServer(processor::Processor* proc, ServerSettings settings = {},
                                  watcher::Watcher* inbox = nullptr);

}  // namespace tessaly::api
