// The upload endpoint: the form is read as it arrives, the upload saved into
// the inbox under a temporary name, and the pipeline run on it within the
// request.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "api/multipart.h"
#include "api/server.h"
#include "common/json_writer.h"
#include "common/path.h"
#include "common/text.h"
#include "processor/processor.h"

namespace tessaly::api {
namespace {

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
  // A name cut at a NUL by the system, or one that splits a log line, is
  // refused whole.
  if (HasControlCharacter((*upload)->filename())) {
    return ErrorResponse(400, "Invalid file name: control characters are not allowed");
  }
  if ((*upload)->size() == 0) return ErrorResponse(400, "Empty file: there is nothing to archive");

  const std::string name = BaseName((*upload)->filename());
  auto saved = proc->CreateUpload(name);
  if (!saved) return ErrorResponse(500, "Failed to save file: " + saved.error().text());
  std::unique_ptr<processor::Processor::Upload> file = std::move(*saved);

  // Errors name the upload's inbox name, not its temporary one. A partial
  // upload is removed with `file`: it must not be archived later.
  const std::string shown = JoinPath({proc->BaseDir(), "inbox", name});
  if (Status copied = (*upload)->CopyTo(file->fd(), shown); !copied) {
    return ErrorResponse(500, "Failed to write file: " + copied.error().text());
  }
  if (::fsync(file->fd()) != 0) {
    return ErrorResponse(500, "Failed to write file: " + PosixError("sync", shown, errno).text());
  }
  Status processed = proc->ProcessUpload(*file);
  file.reset();
  Response response =
      processed ? JsonResponse(R"({"message":"Document processed successfully","status":"processed"})")
                : ErrorResponse(500, "Failed to process file: " + processed.error().text());
  response.afterWrite = [form] {};
  return response;
}

}  // namespace tessaly::api
