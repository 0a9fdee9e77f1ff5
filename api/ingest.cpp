// The upload endpoint: the form is read as it arrives, the upload saved into
// the inbox, and the pipeline run on it within the request.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "api/multipart.h"
#include "api/server.h"
#include "common/json_writer.h"
#include "common/path.h"
#include "processor/processor.h"

namespace tessaly::api {
namespace {

// Further names tried when the upload's name is taken in the inbox.
constexpr int kMaxNameVariants = 1000;

// Reads the whole body into `form`.
Status ReadForm(const Request& req, MultipartReader& form) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    Result<size_t> n = req.body->Read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return form.Finish();
    if (Status fed = form.Feed(std::string_view(buffer.data(), *n)); !fed) return fed;
  }
}

// "scan.pdf", then "scan (1).pdf", "scan (2).pdf", ...
std::string NameVariant(const std::string& name, int variant) {
  if (variant == 0) return name;
  const std::string ext = Extension(name);
  return name.substr(0, name.size() - ext.size()) + " (" + std::to_string(variant) + ")" + ext;
}

// Creates the upload's file under `name` or, when that is taken, under the
// first free variant of it; never truncates a file that is already there.
Result<std::unique_ptr<processor::Processor::Upload>> CreateInInbox(processor::Processor& proc,
                                                                     const std::string& inbox,
                                                                     const std::string& name) {
  for (int variant = 0; variant <= kMaxNameVariants; ++variant) {
    auto upload = proc.CreateUpload(JoinPath({inbox, NameVariant(name, variant)}));
    if (upload || upload.error().sysErrno() != EEXIST) return upload;
  }
  return Fail("open " + JoinPath({inbox, name}) + ": no free name for the upload");
}

}  // namespace

Response Server::handleIngest(const Request& req) {
  if (req.method != "POST") return ErrorResponse(405, "Method not allowed");

  auto opened = MultipartReader::Open(req.headers.Get("Content-Type").value_or(""), req.rawQuery);
  if (!opened) return ErrorResponse(400, "Failed to parse form: " + opened.error().text());
  // Shared with the answer, which removes a spooled upload once it is sent.
  auto form = std::make_shared<MultipartReader>(std::move(*opened));
  if (Status read = ReadForm(req, *form); !read) {
    return ErrorResponse(400, "Failed to parse form: " + read.error().text());
  }
  auto upload = form->Upload();
  if (!upload) return ErrorResponse(400, "No file provided: " + upload.error().text());

  const std::string name = BaseName((*upload)->filename());
  auto saved = CreateInInbox(*proc, JoinPath({proc->BaseDir(), "inbox"}), name);
  if (!saved) return ErrorResponse(500, "Failed to save file: " + saved.error().text());
  std::unique_ptr<processor::Processor::Upload> file = std::move(*saved);

  if (Status copied = (*upload)->CopyTo(file->fd(), file->path()); !copied) {
    ::unlink(file->path().c_str());  // a partial upload must not be archived later
    return ErrorResponse(500, "Failed to write file: " + copied.error().text());
  }
  Status processed = proc->ProcessUpload(*file, name);
  file.reset();
  Response response =
      processed ? JsonResponse(R"({"message":"Document processed successfully","status":"processed"})")
                : ErrorResponse(500, "Failed to process file: " + processed.error().text());
  response.afterWrite = [form] {};
  return response;
}

}  // namespace tessaly::api
