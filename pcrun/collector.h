// The host's end of the bare PC's channel (barepc/channel_format.h): console
// frames go to pcrun's own standard streams, and each file is stored in the
// current folder under a temporary name, taking its name only when the
// program commits it; a file never committed is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pcrun {

class Collector {
 public:
  Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  ~Collector() { AbortAll(); }

  // Takes bytes as they come off the channel. Until the kernel's start
  // frame, they are not the kernel's and are skipped. False once the
  // channel makes no sense (it is then ignored).
  bool Take(const uint8_t* bytes, size_t count);

  bool started() const { return started_; }
  bool broken() const { return broken_; }
  // The exit frame came, with this status.
  bool exited() const { return exited_; }
  int status() const { return status_; }
  // A file could not be stored (the reason is on the standard error).
  bool storeFailed() const { return storeFailed_; }

  // Removes every file not committed.
  void AbortAll();

 private:
  struct HostFile {
    int fd = -1;
    std::string tempName;
    int error = 0;  // the first error while writing it
  };
  static constexpr int kFiles = 256;

  bool Frame(uint8_t kind, const uint8_t* p, size_t n);
  void Drop(HostFile& f);
  void Report(const std::string& name, int error);

  std::vector<uint8_t> pending_;
  bool started_ = false;
  bool broken_ = false;
  bool exited_ = false;
  int status_ = 0;
  bool storeFailed_ = false;
  HostFile files_[kFiles];
};

}  // namespace pcrun
