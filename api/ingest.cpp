// The upload endpoint: the form is read as it arrives, the upload saved into
// the inbox under a temporary name, and the pipeline run on it within the
// request.
#include "api/ingest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "api/multipart.h"
#include "api/server.h"
#include "common/json_writer.h"
#include "common/log.h"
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

bool SpoolName(std::string_view name) {
  if (!name.starts_with(kSpoolPrefix) || name.size() != kSpoolPrefix.size() + kSpoolSuffixLength) {
    return false;
  }
  for (char c : name.substr(kSpoolPrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The files (device, inode) that some process whose descriptors can be read
// holds open under `prefix`.
std::set<std::pair<dev_t, ino_t>> OpenFilesUnder(const std::string& prefix) {
  std::set<std::pair<dev_t, ino_t>> open;
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return open;
  while (const dirent* proc = ::readdir(procs)) {
    if (!std::isdigit(static_cast<unsigned char>(proc->d_name[0]))) continue;
    const std::string fdDir = std::string("/proc/") + proc->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      const std::string link = fdDir + "/" + fd->d_name;
      char target[4096];
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n <= 0 || !std::string_view(target, static_cast<size_t>(n)).starts_with(prefix)) continue;
      struct stat st {};
      if (::stat(link.c_str(), &st) == 0) open.emplace(st.st_dev, st.st_ino);
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return open;
}

}  // namespace

void RemoveLeftoverSpoolFiles() {
  const std::string dir = SpoolDir();
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(stream)) {
    if (SpoolName(entry->d_name)) found.push_back(dir + "/" + entry->d_name);
  }
  ::closedir(stream);
  if (found.empty()) return;
  const auto open = OpenFilesUnder(dir + "/" + std::string(kSpoolPrefix));
  for (const std::string& path : found) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
      continue;
    }
    if (open.contains({st.st_dev, st.st_ino})) continue;
    if (::unlink(path.c_str()) == 0) Log("Removed leftover temporary file " + EscapeControl(path));
  }
}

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
      processed
          ? JsonResponse(R"({"message":"Document processed successfully","status":"processed"})")
          : ErrorResponse(500, "Failed to process file: " + processed.error().text());
  response.afterWrite = [form] {};
  return response;
}

}  // namespace tessaly::api
