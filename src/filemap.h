// A file mapped read-only into memory for the life of the object (the
// mapping goes with it), and the shared opening of such a mapping.  No R
// API here: bigmatrix.cpp implements it, the boundary and the mapped
// matrices of R both use it.
#ifndef VELKAN_FILEMAP_H
#define VELKAN_FILEMAP_H

#include <cstddef>
#include <string>

namespace velkan {

// The first `bytes` bytes of `file`, mapped.  writable: a private mapping
// whose pages may be written (copies of the file's pages, never the file);
// otherwise the pages can only be read.  On failure addr is null and why
// says what went wrong (the file cannot be opened, holds fewer bytes, or
// cannot be mapped); `what` names the file's role in that text.  bytes 0
// maps nothing and succeeds.
struct MapAttempt {
  void* addr = nullptr;
  std::string why;
};
MapAttempt open_mapping(const std::string& file, double bytes, bool writable, const char* what);
void close_mapping(void* addr, std::size_t bytes);

class FileMapping {
 public:
  FileMapping() = default;
  // Throws std::runtime_error with open_mapping's reason on failure.
  FileMapping(const std::string& file, double bytes, const char* what);
  FileMapping(FileMapping&& other) noexcept : addr_(other.addr_), bytes_(other.bytes_) {
    other.addr_ = nullptr;
    other.bytes_ = 0;
  }
  FileMapping& operator=(FileMapping&& other) noexcept {
    if (this != &other) {
      release();
      addr_ = other.addr_;
      bytes_ = other.bytes_;
      other.addr_ = nullptr;
      other.bytes_ = 0;
    }
    return *this;
  }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { release(); }
  const void* data() const { return addr_; }

 private:
  void release() {
    if (addr_ != nullptr) close_mapping(addr_, bytes_);
    addr_ = nullptr;
    bytes_ = 0;
  }
  void* addr_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace velkan

#endif  // VELKAN_FILEMAP_H
