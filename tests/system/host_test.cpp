// The host services that differ between hosts, in whichever host layer
// this build has: the wait with a signal mask, the listing of serial
// devices by name and the watch for opens; and the one result that every
// failing call of the host layer returns. Each test runs in a process of
// its own (ctest), so a handler one installs stays its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/result.h"

namespace {

// --- the listing of serial devices by name -------------------------------

class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/picpull-host-XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  void Add(const std::string& name) const {
    const int fd = open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }

 private:
  std::string path_;
};

struct ListingCase {
  const char* name;
  std::vector<std::string> present;  // entries of the folder
  std::vector<std::string> listed;   // what the listing gives, in order
};

const ListingCase kListings[] = {
    {"LinuxAdaptersAndModems",
     {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyS1", "tty0", "console", "ttyUSB0"},
     {"ttyUSB0", "ttyUSB2", "ttyUSB10", "ttyACM0"}},
    {"BsdPortsWithoutStateDevices",
     {"cuaU0", "cuaU0.init", "cuaU0.lock", "ttyU0", "ttyU0.init", "ttyU0.lock", "ttyU1.2", "ttyv0", "cuau0"},
     {"ttyU0", "ttyU1.2", "cuaU0"}},
    {"MacAdapters",
     {"cu.usbserial-A1", "tty.usbserial-A1", "cu.Bluetooth-Incoming-Port", "tty.Bluetooth-Incoming-Port",
      "ttys000", "ptmx"},
     {"tty.usbserial-A1", "cu.Bluetooth-Incoming-Port", "cu.usbserial-A1"}},
    // A bare prefix names no device; nor do names that only contain one.
    {"PrefixesAlone", {"ttyUSB", "ttyU", "cuaU", "cu.", "tty.usbserial", "myttyUSB0", "cu", "ttyUSBx"}, {}},
    {"NumbersCountedNotSpelled", {"ttyUSB9", "ttyUSB010", "ttyUSB10", "ttyUSB1"},
     {"ttyUSB1", "ttyUSB9", "ttyUSB10", "ttyUSB010"}},
    {"Empty", {}, {}},
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class SerialListing : public testing::TestWithParam<ListingCase> {};

TEST_P(SerialListing, ListsTheDevicesByName) {
  const ListingCase& c = GetParam();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const std::string& name : c.present) dir.Add(name);
  std::vector<std::string> expected;
  for (const std::string& name : c.listed) expected.push_back(dir.path() + "/" + name);
  EXPECT_EQ(host::SerialDevicesByName(dir.path()), expected);
  EXPECT_EQ(host::SerialDevicesByName(dir.path() + "/"), expected);
}

INSTANTIATE_TEST_SUITE_P(Names, SerialListing, testing::ValuesIn(kListings),
                         [](const testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

TEST(SerialListingOf, AFolderThatCannotBeReadListsNothing) {
  EXPECT_TRUE(host::SerialDevicesByName("/nonexistent/picpull").empty());
}

// --- the wait --------------------------------------------------------------

volatile sig_atomic_t g_caught = 0;
void OnSignal(int) { g_caught = g_caught + 1; }

constexpr struct timespec kLong = {60, 0};      // a wait nothing should let run out
constexpr struct timespec kShort = {0, 20'000'000};

// As the program waits: SIGUSR1 has a handler through HostSigaction and is
// blocked outside the wait; *inside is the mask the wait lets it in with.
class HostWaitTest : public testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(host::HostSigaction(SIGUSR1, &sa, nullptr), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &inside_);
    sigdelset(&inside_, SIGUSR1);
    ASSERT_EQ(pipe(pipe_), 0);
  }
  void TearDown() override {
    close(pipe_[0]);
    close(pipe_[1]);
  }

  // The thread's mask still blocks SIGUSR1, as before the wait.
  static bool StillBlocked() {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGUSR1) == 1;
  }

  int Wait(struct pollfd* fds, nfds_t n, const struct timespec* timeout, int* error) {
    const int r = host::HostWait(fds, n, timeout, &inside_);
    *error = errno;
    return r;
  }

  sigset_t inside_;
  int pipe_[2] = {-1, -1};
};

// A signal that came after the caller looked, before the wait began,
// ends the wait at once: with a descriptor, without one, without a timeout.
TEST_F(HostWaitTest, ASignalPendingBeforeTheWaitEndsIt) {
  for (int fds = 0; fds <= 1; ++fds) {
    for (const struct timespec* timeout : {&kLong, static_cast<const struct timespec*>(nullptr)}) {
      SCOPED_TRACE(testing::Message() << fds << " descriptors, " << (timeout ? "60 s" : "no timeout"));
      g_caught = 0;
      raise(SIGUSR1);  // blocked: pending
      ASSERT_EQ(g_caught, 0);
      struct pollfd p = {pipe_[0], POLLIN, 0};
      int error = 0;
      EXPECT_EQ(Wait(fds ? &p : nullptr, fds, timeout, &error), -1);
      EXPECT_EQ(error, EINTR);
      EXPECT_EQ(g_caught, 1);
      EXPECT_EQ(p.revents, 0);
      EXPECT_TRUE(StillBlocked());
    }
  }
}

// A signal sent while the wait runs ends it, whichever comes first: the
// sender races the wait on purpose.
TEST_F(HostWaitTest, ASignalFromAnotherThreadEndsTheWait) {
  const pthread_t self = pthread_self();
  for (int round = 0; round < 50; ++round) {
    g_caught = 0;
    std::thread sender([self, round] {
      if (round % 2) usleep(1000);
      pthread_kill(self, SIGUSR1);
    });
    struct pollfd p = {pipe_[0], POLLIN, 0};
    int error = 0;
    const int r = Wait(&p, 1, &kLong, &error);
    sender.join();
    ASSERT_EQ(r, -1) << "round " << round;
    EXPECT_EQ(error, EINTR);
    EXPECT_EQ(g_caught, 1);
  }
}

// A signal whose handler ran before the caller looked is not seen again:
// the next wait runs to its timeout, and one after it waits for the next
// signal only.
TEST_F(HostWaitTest, ASignalAlreadyTakenDoesNotEndTheNextWait) {
  pthread_sigmask(SIG_SETMASK, &inside_, nullptr);
  raise(SIGUSR1);
  raise(SIGUSR1);
  ASSERT_EQ(g_caught, 2);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  for (int i = 0; i < 2; ++i) {
    int error = 0;
    EXPECT_EQ(Wait(nullptr, 0, &kShort, &error), 0);
  }
  raise(SIGUSR1);
  int error = 0;
  EXPECT_EQ(Wait(nullptr, 0, &kLong, &error), -1);
  EXPECT_EQ(g_caught, 3);
}

// What is ready is reported as poll reports it; nothing ready is a timeout.
TEST_F(HostWaitTest, ReportsReadyDescriptors) {
  struct pollfd p[2] = {{pipe_[0], POLLIN, 0}, {pipe_[1], POLLOUT, 0}};
  int error = 0;
  EXPECT_EQ(Wait(p, 1, &kShort, &error), 0);
  EXPECT_EQ(p[0].revents, 0);
  EXPECT_EQ(Wait(p, 2, &kLong, &error), 1);
  EXPECT_EQ(p[0].revents, 0);
  EXPECT_EQ(p[1].revents, POLLOUT);
  ASSERT_EQ(write(pipe_[1], "x", 1), 1);
  EXPECT_EQ(Wait(p, 2, &kLong, &error), 2);
  EXPECT_EQ(p[0].revents, POLLIN);
  EXPECT_EQ(p[1].revents, POLLOUT);
  // A descriptor of -1 is left out, as poll leaves it.
  struct pollfd none = {-1, POLLIN, 0};
  EXPECT_EQ(Wait(&none, 1, &kShort, &error), 0);
  EXPECT_TRUE(StillBlocked());
  EXPECT_EQ(g_caught, 0);
}

// A descriptor numbered beyond what select can take: a shell that has
// many files open hands them on to the program, whose device then gets a
// high number.
TEST_F(HostWaitTest, AHighDescriptorIsWaitedForToo) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t want = FD_SETSIZE + 16;
  if (limit.rlim_cur < want) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) GTEST_SKIP() << "the descriptor limit is too low";
    limit.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  const int high = fcntl(pipe_[0], F_DUPFD, FD_SETSIZE + 4);
  ASSERT_GE(high, FD_SETSIZE);
  struct pollfd p = {high, POLLIN, 0};
  int error = 0;
  EXPECT_EQ(Wait(&p, 1, &kShort, &error), 0);
  ASSERT_EQ(write(pipe_[1], "x", 1), 1);
  EXPECT_EQ(Wait(&p, 1, &kLong, &error), 1);
  EXPECT_EQ(p.revents, POLLIN);
  char c;
  ASSERT_EQ(read(high, &c, 1), 1);
  raise(SIGUSR1);
  EXPECT_EQ(Wait(&p, 1, &kLong, &error), -1);
  EXPECT_EQ(error, EINTR);
  EXPECT_EQ(g_caught, 1);
  close(high);
}

// --- the result of a call that can fail ------------------------------------

TEST(Result, HoldsTheValueOrTheErrnoBesideTheReason) {
  const host::Result<int> made = 7;
  ASSERT_TRUE(made);
  EXPECT_EQ(made.Value(), 7);
  EXPECT_TRUE(host::Result<>());

  const host::Result<int> failed = host::OsFailure(ENOENT, "cannot open x");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.Error(), ENOENT);
  EXPECT_EQ(failed.Reason(), std::string("cannot open x: ") + std::strerror(ENOENT));
  const host::Result<> refused = host::Refusal("bad option");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.Error(), 0) << "no call of the OS failed";
  EXPECT_EQ(refused.Reason(), "bad option");

  // A derived class's pointer is its base's, and so is its failure.
  struct Base {
    virtual ~Base() = default;
  };
  struct Derived : Base {};
  const host::Result<std::unique_ptr<Base>> base = host::Result<std::unique_ptr<Derived>>(std::make_unique<Derived>());
  EXPECT_TRUE(base && base.Value());
  const host::Result<std::unique_ptr<Base>> none = host::Result<std::unique_ptr<Derived>>(host::OsFailure(ENOMEM, "x"));
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Error(), ENOMEM);
}

// --- the watch for opens -----------------------------------------------------

// Where the host tells of opens, opening the file wakes the watch; where it
// cannot, the watch fails with ENOSYS and the caller looks in steps.
TEST(HostWatchOpens, AnOpenWakesTheWatch) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.Add("line");
  const std::string path = dir.path() + "/line";
  const host::Result<int> watch = host::HostWatchOpens(path);
#ifdef PICPULL_PORTABLE_HOST
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.Error(), ENOSYS);
  EXPECT_EQ(watch.Reason(), "cannot watch " + path + " for opens on this host: " + std::strerror(ENOSYS));
#else
  ASSERT_TRUE(watch) << watch.Reason();
  struct pollfd p = {watch.Value(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  close(watch.Value());
#endif
}

TEST(HostWatchOpens, AFileThatIsNotThereFailsWithItsErrno) {
  const std::string path = "/nonexistent/picpull-line";
  const host::Result<int> watch = host::HostWatchOpens(path);
  ASSERT_FALSE(watch);
#ifdef PICPULL_PORTABLE_HOST
  EXPECT_EQ(watch.Error(), ENOSYS);
#else
  EXPECT_EQ(watch.Error(), ENOENT);
  EXPECT_EQ(watch.Reason(), "cannot watch " + path + ": " + std::strerror(ENOENT));
#endif
}

}  // namespace
