/*
 * Makes a second holder of a key wait until the first is destroyed.
 */
#include "processor/claims.h"

namespace tessaly::processor {

Claims::Claim::Claim(Claims& claims, std::string key) : claims_(claims), key_(std::move(key)) {
  std::unique_lock lock(claims_.mu);
  while (claims_.held.contains(key_)) {
    waited_ = true;
    claims_.released.wait(lock);
  }
  claims_.held.insert(key_);
}

Claims::Claim::~Claim() {
  {
    std::lock_guard lock(claims_.mu);
    claims_.held.erase(key_);
  }
  // Waiters for different keys share one condition variable, so waking just one could miss the
  // right one.
  claims_.released.notify_all();
}

}  // namespace tessaly::processor
