// The documents' pictures: their thumbnails, made in the background, and
// their pages, drawn when asked for.
#include <cerrno>
#include <charconv>

#include "api/picture_response.h"
#include "api/server.h"
#include "common/file.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "processor/processor.h"
#include "render/page_image.h"
#include "render/thumbnail.h"

namespace tessaly::api {
namespace {

// The path element after `prefix` ("/thumb/") up to the next '/'.
std::string_view Element(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return "";
  path.remove_prefix(prefix.size());
  return path.substr(0, path.find('/'));
}

// A page number from 1, as written in a path; nothing for another text.
std::optional<int> PageNumber(std::string_view text) {
  int number = 0;
  if (text.empty() || text.front() == '0') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < 1) return std::nullopt;
  return number;
}

}  // namespace

Response Server::handleThumbnail(const Request& req) {
  const std::string_view id = Element(req.path, "/thumb/");
  if (!proc->GetDocument(id)) return ErrorResponse(404, "Document not found");
  Result<std::string> picture = ReadFile(proc->ThumbnailPath(id));
  if (picture) return PictureResponse(req, *picture);
  if (picture.error().sysErrno() != ENOENT) {
    Log("Cannot read the thumbnail of " + std::string(id) + ": " + picture.error().text());
    return ErrorResponse(500, "Cannot read the thumbnail");
  }
  if (proc->AskThumbnail(id) == processor::Thumbnails::Outlook::kNone) {
    Response resp = ErrorResponse(404, "No thumbnail for this document");
    resp.headers["Cache-Control"] = "no-store";
    return resp;
  }
  return PictureNotYet("Thumbnail not made yet");
}

Response Server::handlePages(const Request& req) {
  const processor::DocumentRef doc = proc->GetDocument(Element(req.path, "/page/"));
  if (!doc) return ErrorResponse(404, "Document not found");
  Result<int> pages = render::PageCount(processor::StoredCopy(proc->BaseDir(), *doc));
  // A copy that cannot be drawn (a damaged file) has no page to show.
  if (!pages) Log("Cannot count the pages of " + doc->ID + ": " + pages.error().text());
  JsonWriter out;
  out.BeginObject();
  out.Key("id");
  out.String(doc->ID);
  out.Key("pages");
  out.Int(pages.value_or(0));
  out.EndObject();
  return JsonResponse(out.Take());
}

Response Server::handlePagePicture(const Request& req) {
  const std::string_view id = Element(req.path, "/page/");
  const processor::DocumentRef doc = proc->GetDocument(id);
  if (!doc) return ErrorResponse(404, "Document not found");
  const std::string_view rest = std::string_view(req.path).substr(6 + id.size() + 1);
  const std::optional<int> number = PageNumber(rest);
  if (!number) return ErrorResponse(404, "Page not found");
  const std::string source = processor::StoredCopy(proc->BaseDir(), *doc);
  // A copy that cannot be drawn has no page (as handlePages says).
  if (*number > render::PageCount(source).value_or(0)) return ErrorResponse(404, "Page not found");
  Result<std::string> picture = render::PagePicture(source, *number - 1, render::kPreviewSize);
  if (!picture) {
    Log("Cannot draw a page of " + doc->ID + ": " + picture.error().text());
    return ErrorResponse(500, "Cannot draw the page");
  }
  return PictureResponse(req, *picture);
}

}  // namespace tessaly::api
