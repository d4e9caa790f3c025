// The fuzz input as a file: an in-memory file (no file system touched) opened as the tag layer's
// own stream, as the readers see a real file.
#pragma once

#include "tags/fd_stream.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::tags::fuzz {

class MemFile {
 public:
  explicit MemFile(std::string_view bytes, bool writable = false) {
    m_fd = memfd_create("fuzz", 0);
    if (m_fd < 0) return;
    if (write(m_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
    auto s = detail::FdStream::open("/proc/self/fd/" + std::to_string(m_fd), writable);
    if (s) m_stream = std::move(*s);
  }
  ~MemFile() {
    m_stream.reset();
    if (m_fd >= 0) close(m_fd);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Nothing when the system gave no in-memory file.
  detail::FdStream* stream() { return m_stream.get(); }
  std::string bytes() {
    return m_stream ? m_stream->read_at(0, std::size_t(m_stream->length())) : "";
  }

 private:
  int m_fd = -1;
  std::unique_ptr<detail::FdStream> m_stream;
};

// Stops the run at a broken invariant (libFuzzer keeps the input).
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace velmora::tags::fuzz
