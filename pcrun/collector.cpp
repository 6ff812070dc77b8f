/*
 * Cuts a byte stream into frames and acts on each: console text is written out, the exit status is
 * kept, and files are built up in numbered slots. Take buffers the bytes, finds the start mark
 * once and passes each complete frame to Frame. A slot goes from open through data to commit or
 * abort, and its first error is held until the commit reports it. Malformed frames break the
 * channel for good, while a file that cannot be stored only sets a flag.
 */
#include "pcrun/collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "barepc/channel_format.h"

namespace pcrun {

namespace {

void WriteConsole(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a closed or broken console: the text is lost, the files are not
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A name the program may store a file under: in the current folder.
bool PlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

bool Collector::Take(const uint8_t* bytes, size_t count) {
  if (broken_) return false;
  pending_.insert(pending_.end(), bytes, bytes + count);
  size_t at = 0;
  if (!started_) {
    // The mark is a whole frame: the kind, the text's length as a low and a zero high byte, then
    // the text.
    const std::string mark = std::string(1, static_cast<char>(barepc::channel::kStart)) +
                             static_cast<char>(sizeof barepc::channel::kStartText - 1) + '\0' + barepc::channel::kStartText;
    const auto found = std::search(pending_.begin(), pending_.end(), mark.begin(), mark.end());
    if (found == pending_.end()) {
      // Keep what could still be the beginning of the mark.
      if (pending_.size() > mark.size()) pending_.erase(pending_.begin(), pending_.end() - static_cast<long>(mark.size()));
      return true;
    }
    at = static_cast<size_t>(found - pending_.begin()) + mark.size();
    started_ = true;
  }
  while (pending_.size() - at >= barepc::channel::kHeaderSize) {
    const uint8_t kind = pending_[at];
    // The length is little-endian and leaves out the header: bytes 0x34 0x12 mean 4660 bytes of
    // payload.
    const size_t length = pending_[at + 1] | (pending_[at + 2] << 8);
    // The rest of this frame has yet to come; its bytes stay in pending_ for the next call.
    if (pending_.size() - at - barepc::channel::kHeaderSize < length) break;
    if (!Frame(kind, pending_.data() + at + barepc::channel::kHeaderSize, length)) {
      broken_ = true;
      return false;
    }
    at += barepc::channel::kHeaderSize + length;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
  return true;
}

void Collector::AbortAll() {
  for (HostFile& f : files_) Drop(f);
}

void Collector::Drop(HostFile& f) {
  if (f.fd >= 0) {
    close(f.fd);
    unlink(f.tempName.c_str());
  }
  f = HostFile();
}

void Collector::Report(const std::string& name, int error) {
  fprintf(stderr, "pcrun: cannot store %s: %s\n", name.c_str(), strerror(error));
  storeFailed_ = true;
}

// False means a malformed frame, which ends the channel. Failures to store a file return true, so
// that later output and the exit status still arrive.
bool Collector::Frame(uint8_t kind, const uint8_t* p, size_t n) {
  switch (kind) {
    case barepc::channel::kStdout:
      WriteConsole(1, p, n);
      return true;
    case barepc::channel::kStderr:
      WriteConsole(2, p, n);
      return true;
    case barepc::channel::kExit:
      if (n != 1) return false;
      exited_ = true;
      status_ = p[0];
      return true;
    default:
      break;
  }
  if (n < 1) return false;
  // The slot number is one byte, so it cannot pass the end of the 256 slots.
  HostFile& f = files_[p[0]];
  const std::string text(reinterpret_cast<const char*>(p + 1), n - 1);
  switch (kind) {
    case barepc::channel::kOpen: {
      Drop(f);
      // mkostemp needs the six X at the end and replaces them in place, so tempName then holds the
      // real name.
      if (!PlainName(text) || text.size() < 6 || text.compare(text.size() - 6, 6, "XXXXXX") != 0) return false;
      f.tempName = text;
      f.fd = mkostemp(f.tempName.data(), O_CLOEXEC);
      if (f.fd < 0) {
        f.error = errno;
        f.tempName.clear();
        return true;
      }
      // The mask can only be read by setting it, hence the second call. mkostemp makes the file
      // private; a mask of 022 gives it 0644.
      const mode_t mask = umask(0);
      umask(mask);
      fchmod(f.fd, 0666 & ~mask);
      return true;
    }
    case barepc::channel::kData: {
      const uint8_t* q = p + 1;
      size_t left = n - 1;
      // After an error the slot's further data is dropped, and the commit reports the error.
      while (f.fd >= 0 && !f.error && left > 0) {
        const ssize_t w = write(f.fd, q, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) f.error = w < 0 ? errno : ENOSPC;
        if (w > 0) {
          q += w;
          left -= static_cast<size_t>(w);
        }
      }
      return true;
    }
    case barepc::channel::kCommit: {
      if (!PlainName(text)) return false;
      int error = f.error;
      // A commit to a slot that was never opened fails as a bad descriptor.
      if (f.fd < 0 && !error) error = EBADF;
      // EINVAL means that this kind of file cannot be synced, which does not count as a failure.
      if (!error && fsync(f.fd) != 0 && errno != EINVAL) error = errno;
      if (f.fd >= 0 && close(f.fd) != 0 && !error) error = errno;
      f.fd = -1;
      // The rename comes last, so the final name never shows a partly written file.
      if (!error && rename(f.tempName.c_str(), text.c_str()) != 0) error = errno;
      if (error) {
        if (!f.tempName.empty()) unlink(f.tempName.c_str());
        Report(text, error);
      }
      f = HostFile();
      return true;
    }
    case barepc::channel::kAbort:
      Drop(f);
      return true;
    default:
      return false;
  }
}

}  // namespace pcrun
