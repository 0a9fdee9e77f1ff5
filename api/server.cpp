/*
 * Builds the chain of handlers that answers a request, owns the listener that feeds it from the
 * network, and implements the health check, the document list and the search. Construction turns
 * the routes into member calls, wraps the router in guards and hands the result to the listener.
 * Start then binds the addresses and serves; Listen and Serve are the same steps taken singly, in
 * that order. ServeHTTP runs the same chain without a socket.
 */
#include "api/server.h"

#include <cerrno>
#include <vector>

#include "api/auth.h"
#include "api/document_pieces.h"
#include "api/find.h"
#include "api/listener.h"
#include "api/query.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "processor/processor.h"

namespace tessaly::api {
namespace {

// The first well-formed value of `name` in the query string; "" when none.
std::string QueryValue(std::string_view rawQuery, std::string_view name) {
  // Parameters marked with an error are skipped, not refused, so a bad first `q` gives way to a
  // good second one. Absent and empty look the same to the caller.
  for (const QueryParam& param : ParseQuery(rawQuery)) {
    if (!param.error && param.key == name) return param.value;
  }
  return "";
}

// Room for an answer that holds `docs`, so that its body is written into
// one buffer.
size_t AnswerSize(const std::vector<processor::DocumentRef>& docs) {
  size_t size = 128;
  for (const processor::DocumentRef& doc : docs) size += processor::JsonSizeHint(*doc);
  return size;
}

void WriteDocuments(JsonWriter& out, const std::vector<processor::DocumentRef>& docs) {
  out.BeginArray();
  for (const processor::DocumentRef& doc : docs) processor::WriteDocument(out, *doc);
  out.EndArray();
}

// Wraps from the inside out: a request meets corsMiddleware, hostGuard, bearerAuth or originGuard,
// then the router. CORS is outermost so that pre-flights need no token and refusals from the
// guards carry its headers too.
Handler BuildHandler(Server* server, const ServerSettings& settings) {
  // The returned function keeps a raw pointer to the server. It is not called through here, since
  // the server is still being constructed.
  auto route = [server](Response (Server::*method)(const Request&)) {
    return [server, method](const Request& req) { return (server->*method)(req); };
  };
  const std::vector<std::string> read = {"GET", "HEAD"};
  Router router;
  router.Handle("/health", route(&Server::handleHealth));
  router.Handle("/ingest", {"POST"}, route(&Server::handleIngest));
  router.Handle("/search", route(&Server::handleSearch));
  router.Handle("/find", read, route(&Server::handleFind));
  router.Handle("/tags", read, route(&Server::handleTags));
  router.Handle("/vendors", read, route(&Server::handleVendors));
  router.Handle("/docs", route(&Server::handleList));
  router.Handle("/docs/bulk", {"POST"}, route(&Server::handleBulk));
  // The analyze pattern is matched before this subtree, so GET /doc/7/analyze is answered 405 and
  // does not reach handleDoc.
  router.Handle("/doc/", route(&Server::handleDoc));
  router.Handle("/doc/{id}/analyze", {"POST"}, route(&Server::handleAnalyze));
  router.Handle("/trash", read, route(&Server::handleTrash));
  // Needed beside /trash because /trash/{id} wants a non-empty element and so does not match
  // /trash/.
  router.Handle("/trash/{$}", read, route(&Server::handleTrash));
  router.Handle("/trash/{id}", {"DELETE"}, route(&Server::handlePurge));
  router.Handle("/trash/{id}/restore", {"POST"}, route(&Server::handleRestore));
  router.Handle("/file/", read, route(&Server::handleFile));
  router.Handle("/thumb/{id}", read, route(&Server::handleThumbnail));
  router.Handle("/page/{id}", read, route(&Server::handlePages));
  router.Handle("/page/{id}/{n}", read, route(&Server::handlePagePicture));
  router.Handle("/expenses.csv", read, route(&Server::handleExpenses));
  router.Handle("/find.csv", read, route(&Server::handleFindCsv));
  router.Handle("/export.zip", read, route(&Server::handleExportZip));
  router.Handle("/status", read, route(&Server::handleStatus));
  router.Handle("/status/retry", {"POST"}, route(&Server::handleRetry));
  router.Handle("/inbox/", {"DELETE"}, route(&Server::handleInbox));
  router.Handle("/events", read, route(&Server::handleEvents));
  router.Handle("/app/{name}", read, route(&Server::handleScript));
  router.Handle("/{$}", read, route(&Server::handlePage));
  Handler routed = [router = std::move(router)](const Request& req) { return router.Serve(req); };
  OriginRules origins = settings.origins;
  origins.tokenRequired = !settings.token.empty();
  if (settings.token.empty()) {
    return corsMiddleware(hostGuard(origins, originGuard(origins, std::move(routed))));
  }
  // With a token, bearerAuth takes the place of originGuard. Browsers send Authorization across
  // origins only when it is among the allowed headers.
  return corsMiddleware(hostGuard(origins, bearerAuth(settings.token, std::move(routed))),
                        "Content-Type, Authorization");
}

}  // namespace

std::unique_ptr<Server> NewServer(processor::Processor* proc, ServerSettings settings,
                                  watcher::Watcher* inbox) {
  return std::make_unique<Server>(proc, std::move(settings), inbox);
}

// Members are initialised in the order the class declares them: handler must stay before listener,
// which is built from it. Destruction runs the other way, so the listener goes while handler and
// page still exist.
Server::Server(processor::Processor* core, ServerSettings settings, watcher::Watcher* watching)
    : proc(core),
      inbox(watching),
      events(settings.events),
      eventsKeepAlive(settings.eventsKeepAlive),
      page(pageFor(settings.openToNetwork)),
      handler(BuildHandler(this, settings)),
      listener(std::make_unique<Listener>(handler)) {}

Server::~Server() = default;

Status Server::Start(const ListenSetting& listen) {
  Log("API server starting on " + listen.shown);
  Status firstFailure;
  bool anyBound = false;
  for (const ListenAddress& address : listen.addresses) {
    Status listening = Listen(address);
    if (listening) {
      anyBound = true;
      continue;
    }
    const int code = listening.error().sysErrno();
    if (code != EADDRNOTAVAIL && code != EAFNOSUPPORT) return listening;
    // A default Status counts as success, so this stores the first failure and drops later ones.
    if (firstFailure) firstFailure = std::move(listening);
  }
  // When firstFailure still reads as success here, the address list was empty, so a failure has to
  // be made.
  if (!anyBound) return firstFailure ? Fail("no address to listen on") : firstFailure;
  return Serve();
}

Status Server::Listen(const ListenAddress& address) { return listener->Listen(address); }

Status Server::Listen(std::string_view addr) {
  Result<ListenAddress> address = ParseHostPort(addr);
  if (!address) return Fail("listen tcp " + std::string(addr), std::move(address.error()));
  return Listen(*address);
}

uint16_t Server::port() const { return listener->port(); }

Status Server::Serve() { return listener->Serve(); }

void Server::Close() { listener->Close(); }

Response Server::ServeHTTP(const Request& req) { return handler(req); }

Response Server::handleHealth(const Request&) {
  JsonWriter out;
  out.BeginObject();
  out.Key("status"), out.String("ok");
  out.EndObject();
  Response resp;
  resp.body = out.Take() + "\n";
  return resp;
}

// Written from the bytes the catalogue keeps.
Response Server::handleList(const Request&) {
  const std::vector<std::shared_ptr<const processor::DocumentJson>> docs = proc->ListDocumentJson();
  Response resp;
  resp.headers["Content-Type"] = "application/json";
  resp.pieces.Append("{\"count\":" + std::to_string(docs.size()) + ",\"docs\":[");
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) resp.pieces.Append(",");
    // AppendDocument leaves the object open here; the next line closes it. Two documents give
    // {"count":2,"docs":[{...},{...}]}.
    AppendDocument(resp.pieces, docs[i], true);
    resp.pieces.Append("}");
  }
  resp.pieces.Append("]}\n");
  return resp;
}

Response Server::handleSearch(const Request& req) {
  const std::string query = QueryValue(req.rawQuery, "q");
  if (query.empty()) return ErrorResponse(400, "Query parameter 'q' is required");
  if (std::optional<QueryRefusal> refusal = QueryTooLong(query)) {
    return ErrorResponse(refusal->status, refusal->text);
  }
  // No value differs from an empty list: both give count 0, but the first has results null and the
  // second [].
  const std::optional<std::vector<processor::DocumentRef>> results =
      proc->Search(query, req.clientGone);
  JsonWriter out;
  out.Reserve(query.size() * 6 + (results ? AnswerSize(*results) : 128));
  out.BeginObject();
  out.Key("count"), out.Int(results ? static_cast<int64_t>(results->size()) : 0);
  out.Key("query"), out.String(query);
  out.Key("results");
  if (results) {
    WriteDocuments(out, *results);
  } else {
    out.Null();
  }
  out.EndObject();
  return JsonResponse(out.Take());
}

}  // namespace tessaly::api
