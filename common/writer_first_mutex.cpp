/*
 * Maps the standard lock operations one to one onto a pthread read-write lock, whose kind, set at
 * construction, puts writers first.
 */
#include "common/writer_first_mutex.h"

namespace tessaly {

WriterFirstMutex::WriterFirstMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's plain PREFER_WRITER kind still lets readers pass a waiting writer; only this one holds
  // them back.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw, &attr);
  pthread_rwlockattr_destroy(&attr);
}

WriterFirstMutex::~WriterFirstMutex() { pthread_rwlock_destroy(&rw); }

void WriterFirstMutex::lock() { pthread_rwlock_wrlock(&rw); }
bool WriterFirstMutex::try_lock() { return pthread_rwlock_trywrlock(&rw) == 0; }
void WriterFirstMutex::unlock() { pthread_rwlock_unlock(&rw); }
void WriterFirstMutex::lock_shared() { pthread_rwlock_rdlock(&rw); }
bool WriterFirstMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw) == 0; }
void WriterFirstMutex::unlock_shared() { pthread_rwlock_unlock(&rw); }

}  // namespace tessaly
