/*
 * Sends one multipart upload over a plain TCP socket, and reads or resets the process's own memory
 * figures through /proc. UploadBlocks works out the body's length first, since the headers must
 * name it, then passes headers and file piece by piece to SendAll and waits in ReadAnswer. A
 * failed connect, send or receive gives false, just like an answer other than 200.
 */
#include "bench/support/loopback_upload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/file.h"

namespace tessaly::bench {
namespace {

constexpr char kBoundary[] = "----TessalyBenchBoundary7MA4YWxkTrZu0gW";

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL makes
    // a closed connection an error here instead of a SIGPIPE, which would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one answer to its end; whether it was 200.
bool ReadAnswer(int fd) {
  std::string got;
  char buffer[4096];
  size_t head = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (head == std::string::npos) {
      head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t at = got.find("Content-Length: ");
        if (at != std::string::npos && at < head) length = std::stoull(got.substr(at + 16));
      }
    }
    // The 4 is the blank line itself: with it found at 80 and a length of 20, the answer is whole
    // at 104 bytes.
    if (head != std::string::npos && got.size() >= head + 4 + length) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200 ");
}

}  // namespace

bool UploadBlocks(uint16_t port, std::string_view filename, std::string_view first,
                  std::string_view block, size_t blocks) {
  const std::string head = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           std::string(filename) + "\"\r\nContent-Type: application/pdf\r\n\r\n";
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  // Counts the body only, part header and closing boundary included: a `first` of 10 bytes and 3
  // blocks of 1000 give 3010 plus head and tail.
  const size_t length = head.size() + first.size() + block.size() * blocks + tail.size();
  const std::string request = std::string(
                                  "POST /ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                  "multipart/form-data; boundary=") +
                              kBoundary + "\r\nContent-Length: " + std::to_string(length) +
                              "\r\n\r\n" + head;

  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return false;
  }
  if (!SendAll(fd.get(), request) || !SendAll(fd.get(), first)) return false;
  for (size_t i = 0; i < blocks; ++i) {
    if (!SendAll(fd.get(), block)) return false;
  }
  return SendAll(fd.get(), tail) && ReadAnswer(fd.get());
}

size_t StatusBytes(const char* name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name) && line[std::strlen(name)] == ':') {
      // The kernel gives these figures in kB: "VmRSS:  2048 kB" becomes 2097152, as stoull skips
      // the leading blanks and stops at the unit.
      return std::stoull(line.substr(std::strlen(name) + 1)) * 1024;
    }
  }
  return 0;
}

void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tessaly::bench
