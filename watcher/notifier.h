// A change notifier over Linux inotify for one directory (not its
// subdirectories).
//
// One thread reads with Next(); Close() may be called from any other thread
// and wakes a Next() that is waiting. The kernel queues changes while nobody
// reads; when its queue is full, changes are lost and Next() reports an error.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/file.h"

namespace tessaly::watcher {

// A change to an entry of the watched directory. Several kinds may be set
// at once; none is set for a write or a change of attributes.
struct Event {
  std::string path;       // the directory as registered, '/', the entry's name
  bool created = false;   // the entry was created in the directory or moved into it
  bool complete = false;  // the entry was closed after writing, or moved in whole
  bool removed = false;   // the entry was deleted or moved away
};

// The end of the notifications: Close() was called, or the watched directory
// was deleted, moved away or unmounted. Every later Next() ends too.
struct Ended {};

// Nothing arrived within the time a Next(timeout) was given.
struct TimedOut {};

// An Error is the notifier's own trouble (such as a queue overflow); reading
// goes on after it.
using Notification = std::variant<Event, Error, Ended, TimedOut>;

class Notifier {
 public:
  // A notifier with nothing registered yet. Fails with the operating
  // system's message when the inotify instance cannot be created.
  static Result<std::unique_ptr<Notifier>> New();

  ~Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Registers `dir` for entries created, modified, changed in their
  // attributes, closed after writing, deleted, moved out or moved in, and for
  // `dir` itself deleted or moved. Not checked to be a directory. Call once. A failure's text is
  // the operating system's message alone, without the path.
  Status Add(const std::string& dir);

  // Waits for the next notification, handing changes over one at a time in
  // the order the kernel reported them; with a timeout, TimedOut when none
  // arrived within it.
  Notification Next();
  Notification Next(std::chrono::milliseconds timeout);

  // Ends the notifications: a waiting Next() returns Ended at once, and so
  // does every later one. The descriptors are released with the object.
  void Close();

 private:
  Notifier(FileDescriptor inotify, FileDescriptor wake);

  // Refills `buffer` from the kernel; waits until something can be read, at
  // most `timeoutMs` when it is not negative. Returns an Ended, Error or
  // TimedOut notification when it could not.
  std::variant<std::monostate, Error, Ended, TimedOut> fill(int timeoutMs);

  // Set once at construction.
  const FileDescriptor inotify;
  const FileDescriptor wake;  // an eventfd made readable by Close()

  std::atomic<bool> closed{false};  // set by Close() from any thread

  // Set by Add() before reading starts.
  std::string dir;
  int wd = -1;

  // Used by the reading thread only.
  bool ended = false;
  std::vector<char> buffer;
  size_t pos = 0, end = 0;  // the unread part of buffer
};

}  // namespace tessaly::watcher
