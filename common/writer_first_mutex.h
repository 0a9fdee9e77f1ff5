// A reader-writer lock under which a writer that waits goes first: readers
// that come after it wait until it has had its turn. Long readers that
// overlap one another (scans of the catalogue) then never keep a writer
// out, as they can under std::shared_mutex, which lets readers in while a
// writer waits. Not recursive: a thread that holds it in either mode must
// not take it again.
//
// Meets the SharedMutex requirements, for std::unique_lock and
// std::shared_lock.
#pragma once

#include <pthread.h>

namespace tessaly {

class WriterFirstMutex {
 public:
  WriterFirstMutex();
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw;
};

}  // namespace tessaly
