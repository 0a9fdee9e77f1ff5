// The upload endpoint: the form is read as it arrives, the upload's content
// written straight into its own temporary file in the inbox, flushed, and the
// pipeline run on it within the request.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/multipart.h"
#include "api/server.h"
#include "common/file.h"
#include "common/path.h"
#include "common/text.h"
#include "processor/processor.h"

namespace tessaly::api {
namespace {

// Content goes to the file in blocks of this size; at most kQueuedBlocks
// wait to be written, so an upload holds at most this much in memory, and
// the body is read no faster than the disk takes it.
constexpr size_t kBlockBytes = 1 << 20;
constexpr size_t kQueuedBlocks = 4;
// After this much is written, the system is asked to start writing it back
// to the disk, so that the flush at the end has little left to wait for.
constexpr uint64_t kWritebackBytes = 8 << 20;

// Writes one file from blocks handed over by the connection's thread. Up to
// the first whole block the content is only gathered, so a small upload is
// written at once by Finish; a larger one is written on a thread of its own
// while the rest of the body arrives. Append and Finish are for one thread;
// the writing thread ends in Finish or with the object.
class FileWriter {
 public:
  // `fd` (not owned) must stay open while the writer lives; `shown` names
  // it in errors.
  FileWriter(int file, std::string name) : fd(file), shown(std::move(name)) {}
  ~FileWriter() { Stop(); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Takes the next bytes of the content; after a failure, drops them.
  void Append(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), kBlockBytes - current.size());
      current.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (current.size() == kBlockBytes) HandOver();
    }
  }

  // Writes what is left and waits until all is written: success, or the
  // first write failure ("write <shown>: <reason>").
  Status Finish() {
    if (!thread.joinable()) return Write(current);
    if (!current.empty()) HandOver();
    Stop();
    if (error) return tessaly::unexpected(*error);
    return {};
  }

 private:
  // The connection's thread: the full block goes to the queue, and an empty
  // one takes its place.
  void HandOver() {
    if (!thread.joinable()) thread = std::thread([this] { Run(); });
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return queue.size() < kQueuedBlocks; });
    if (error) {
      current.clear();
      return;
    }
    queue.push_back(std::move(current));
    if (spare.empty()) {
      current = std::string();
      current.reserve(kBlockBytes);
    } else {
      current = std::move(spare.back());
      spare.pop_back();
    }
    changed.notify_all();
  }

  // The writing thread: writes the queued blocks in order until Stop.
  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [this] { return !queue.empty() || stopping; });
      if (queue.empty()) return;
      std::string block = std::move(queue.front());
      queue.pop_front();
      const bool failed = error.has_value();
      lock.unlock();
      Status written = failed ? Status() : Write(block);
      block.clear();
      lock.lock();
      if (!written && !error) error = written.error();
      spare.push_back(std::move(block));
      changed.notify_all();
    }
  }

  Status Write(std::string_view bytes) {
    if (Status status = WriteAll(fd, bytes, shown); !status) return status;
    writtenBytes += bytes.size();
    if (writtenBytes - writebackFrom >= kWritebackBytes) {
      // Only a hint: the flush at the end is what makes the content durable.
      (void)::sync_file_range(fd, static_cast<off_t>(writebackFrom),
                              static_cast<off_t>(writtenBytes - writebackFrom),
                              SYNC_FILE_RANGE_WRITE);
      writebackFrom = writtenBytes;
    }
    return {};
  }

  // Lets the writing thread write what is queued, then end.
  void Stop() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    changed.notify_all();
    thread.join();
  }

  // Set once at construction.
  const int fd;
  const std::string shown;

  // The connection's thread only.
  std::string current;  // the block being filled
  std::thread thread;   // started with the first whole block

  // The writing thread only, once it runs (else the connection's thread).
  uint64_t writtenBytes = 0;
  uint64_t writebackFrom = 0;  // where the content not yet handed to writeback begins

  std::mutex mu;
  std::condition_variable changed;  // a block was queued or written, or stopping was set
  std::deque<std::string> queue;    // guarded by mu: whole blocks, in order
  std::vector<std::string> spare;   // guarded by mu: written blocks, for reuse
  std::optional<Error> error;       // guarded by mu: the first write failure
  bool stopping = false;            // guarded by mu
};

// Takes the upload into a new temporary file in the inbox, made through the
// processor's upload hand-over as soon as the upload's part begins. What goes
// wrong is kept, and answered only once the whole form has been read, so
// that a malformed form is answered as such whatever became of the file. The
// file is removed with the sink unless it was handed over.
class InboxSink final : public UploadSink {
 public:
  explicit InboxSink(processor::Processor& processor) : proc(processor) {}

  void Begin(const MultipartFile& file) override {
    // A name cut at a NUL by the system, or one that splits a log line, is
    // refused whole.
    if (HasControlCharacter(file.filename())) {
      badName = true;
      return;
    }
    const std::string name = BaseName(file.filename());
    shown = JoinPath({proc.BaseDir(), "inbox", name});
    auto created = proc.CreateUpload(name);
    if (!created) {
      saveError = std::move(created.error());
      return;
    }
    upload = std::move(*created);
    writer.emplace(upload->fd(), shown);
  }

  void Write(std::string_view bytes) override {
    if (writer) writer->Append(bytes);
  }

  // The whole content written and flushed, or the first failure.
  Status Save() {
    if (Status written = writer->Finish(); !written) return written;
    if (::fsync(upload->fd()) != 0) return tessaly::unexpected(PosixError("sync", shown, errno));
    return {};
  }

  bool badName = false;            // the file name holds a control character
  std::optional<Error> saveError;  // the file could not be created
  std::unique_ptr<processor::Upload> upload;

 private:
  processor::Processor& proc;
  std::string shown;  // the upload's inbox name, which errors give in place of its temporary one
  std::optional<FileWriter> writer;  // goes before `upload`, which closes the file
};

// Reads the whole body through `form`.
Status ReadForm(const Request& req, MultipartReader& form) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    Result<size_t> n = req.body->Read(buffer);
    if (!n) return tessaly::unexpected(n.error());
    if (*n == 0) return form.Finish();
    if (Status fed = form.Feed(std::string_view(buffer.data(), *n)); !fed) return fed;
  }
}

}  // namespace

Response Server::handleIngest(const Request& req) {
  InboxSink sink(*proc);
  auto form =
      MultipartReader::Open(req.headers.Get("Content-Type").value_or(""), req.rawQuery, sink);
  if (!form) return ErrorResponse(400, "Failed to parse form: " + form.error().text());
  if (Status read = ReadForm(req, *form); !read) {
    return ErrorResponse(400, "Failed to parse form: " + read.error().text());
  }
  auto upload = form->Upload();
  if (!upload) return ErrorResponse(400, "No file provided: " + upload.error().text());
  if (sink.badName) {
    return ErrorResponse(400, "Invalid file name: control characters are not allowed");
  }
  if ((*upload)->size() == 0) return ErrorResponse(400, "Empty file: there is nothing to archive");
  if (sink.saveError) return ErrorResponse(500, "Failed to save file: " + sink.saveError->text());
  if (Status saved = sink.Save(); !saved) {
    return ErrorResponse(500, "Failed to write file: " + saved.error().text());
  }
  Result<processor::Archived> processed = proc->ProcessUpload(*sink.upload);
  if (!processed) return ErrorResponse(500, "Failed to process file: " + processed.error().text());
  Response response =
      JsonResponse(R"({"message":"Document processed successfully","status":"processed"})");
  // The body stays as it always was; these tell a new document from one the
  // archive held already, and where it is.
  response.headers["Location"] = "/doc/" + processed->id;
  response.headers["Tessaly-Outcome"] = processed->duplicate ? "duplicate" : "archived";
  response.headers["Access-Control-Expose-Headers"] = "Location, Tessaly-Outcome";
  return response;
}

}  // namespace tessaly::api
