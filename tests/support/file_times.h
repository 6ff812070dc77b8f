// Changing a file so that the change shows in its times.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace testing_support {

// Waits until the clock the file system takes its times from has passed
// the file's last change. That clock ticks every few milliseconds, and a
// change within the same tick would leave the file's times as they were.
inline void WaitPastFileTimes(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
      return;
    usleep(1000);
  }
}

}  // namespace testing_support
