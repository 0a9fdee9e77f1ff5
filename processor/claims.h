// Keys (input paths, document IDs) that one run at a time works on: a second
// run for a key waits until the first lets it go.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace tessaly::processor {

// May be used from several threads at once.
class Claims {
 public:
  Claims() = default;
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;

  // Holds `key` for its lifetime; waits first while another Claim holds it.
  class Claim {
   public:
    Claim(Claims& claims, std::string key);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    // Whether another Claim held the key when this one asked for it.
    bool waited() const { return waited_; }

   private:
    Claims& claims_;
    std::string key_;
    bool waited_ = false;
  };

 private:
  std::mutex mu;
  std::condition_variable released;
  std::set<std::string> held;  // guarded by mu
};

}  // namespace tessaly::processor
