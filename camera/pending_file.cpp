#include "camera/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Linux makes a file with no name (O_TMPFILE) and names it through
// /proc/self/fd; the portable build stores as the hosts without them do.
#if defined(__linux__) && defined(O_TMPFILE) && !defined(PICPULL_PORTABLE_HOST)
#define PICPULL_UNNAMED_FILES 1
#include <ctime>
#else
#define PICPULL_UNNAMED_FILES 0
#endif

namespace {

enum class Way {
  kNone,
  kUnnamed,  // no name until it is whole
  kNamed,    // under tempName until it is whole
  kInPlace,  // the older file of that name, written over
};

Way way = Way::kNone;
int fileFd = -1;
// The older file written in place was looked at again before its first write.
bool inPlaceChecked = false;
char finalName[256];
// A name the pending file has besides its final one, removed with it.
char tempName[300];

// Closes fd; a close a signal interrupted is done again only while fd is
// still open (Linux closes it anyway).
int CloseFile(int fd) {
  for (;;) {
    if (close(fd) == 0) return 0;
    if (errno != EINTR) return -1;
    if (fcntl(fd, F_GETFD) == -1) return 0;
  }
}

// fsync, done again when a signal interrupted it; a file system that
// cannot sync (EINVAL and the like) counts as synced.
bool SyncFile(int fd) {
  int r;
  do r = fsync(fd);
  while (r != 0 && errno == EINTR);
  return r == 0 || errno == EINVAL || errno == ENOSYS || errno == ENOTSUP;
}

// Syncs the current folder after a name changed in it; one that cannot be
// opened (not readable, or none, as on the bare PC) counts as synced.
bool SyncFolder() {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM || errno == ENOSYS;
  const bool synced = SyncFile(fd);
  const int error = errno;
  CloseFile(fd);
  errno = error;
  return synced;
}

// Why name cannot take the new file's place, or nullptr: nothing, a
// symbolic link (replaced, not followed) or a writable regular file can.
const char* Obstacle(const char* name) {
  struct stat st;
  // A name that cannot be looked at (EOVERFLOW, EACCES) is no name that
  // is free.
  if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? nullptr : strerror(errno);
  if (S_ISLNK(st.st_mode)) return nullptr;
  if (S_ISDIR(st.st_mode)) return strerror(EISDIR);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) return strerror(errno);
  return nullptr;
}

// Creates the file under a temporary name beside name, readable and
// writable as an ordinary new file would be.
int CreateNamed(const char* name) {
  snprintf(tempName, sizeof tempName, ".%s.XXXXXX", name);
  const int fd = mkostemp(tempName, O_CLOEXEC);
  if (fd < 0) {
    tempName[0] = '\0';
    return -1;
  }
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  return fd;
}

// Opens the regular file name to be written over from its start; -1 with
// errno otherwise.
int OpenInPlace(const char* name) {
  const int fd = open(name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CloseFile(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

#if PICPULL_UNNAMED_FILES

void ProcPath(int fd, char* path, size_t size) { snprintf(path, size, "/proc/self/fd/%d", fd); }

// A file in the current folder with no name, or -1 with errno: EOPNOTSUPP
// too when /proc cannot name it.
int CreateUnnamed() {
  const int fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  char path[32];
  ProcPath(fd, path, sizeof path);
  struct stat own, named;
  if (fstat(fd, &own) == 0 && stat(path, &named) == 0 && own.st_dev == named.st_dev && own.st_ino == named.st_ino)
    return fd;
  CloseFile(fd);
  errno = EOPNOTSUPP;
  return -1;
}

// The errors by which a kernel or a file system refuses O_TMPFILE.
bool Unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// A name in the current folder that nothing has, like mkstemp's.
void MakeTempName() {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static uint32_t state = 0;
  if (state == 0) state = (static_cast<uint32_t>(getpid()) * 2654435761u) ^ static_cast<uint32_t>(time(nullptr)) ^ 1u;
  char suffix[7];
  for (int i = 0; i < 6; ++i) {
    state = state * 1103515245u + 12345u;
    suffix[i] = kLetters[(state >> 16) % (sizeof kLetters - 1)];
  }
  suffix[6] = '\0';
  snprintf(tempName, sizeof tempName, ".%s.%s", finalName, suffix);
}

// Gives the unnamed file its final name. A file of that name is replaced
// by a rename from a temporary name: a crash between the two leaves that
// name behind, holding the whole object.
bool Name(int fd) {
  char path[32];
  ProcPath(fd, path, sizeof path);
  if (linkat(AT_FDCWD, path, AT_FDCWD, finalName, AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != EEXIST) return false;
  for (int attempt = 1;; ++attempt) {
    MakeTempName();
    if (linkat(AT_FDCWD, path, AT_FDCWD, tempName, AT_SYMLINK_FOLLOW) == 0) break;
    const int error = errno;
    tempName[0] = '\0';
    errno = error;
    if (error != EEXIST || attempt == 100) return false;
  }
  if (rename(tempName, finalName) != 0) return false;
  tempName[0] = '\0';
  return true;
}

#endif

// The new file of name, made one of the ways the host and the folder allow.
int Create(const char* name, Way* how) {
#if PICPULL_UNNAMED_FILES
  int fd = CreateUnnamed();
  if (fd >= 0) {
    *how = Way::kUnnamed;
    return fd;
  }
  if (!Unsupported(errno)) return -1;
#endif
  *how = Way::kNamed;
  return CreateNamed(name);
}

// The file replaced keeps its mode, and its owner and group where the
// user may give them (else the group alone); the mode comes last, since a
// change of owner clears the set-ID bits.
void KeepOwnerAndMode(int fd) {
  struct stat st;
  if (fstatat(AT_FDCWD, finalName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (fchown(fd, st.st_uid, st.st_gid) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  (void)!fchmod(fd, st.st_mode & 07777);
}

bool WriteAll(int fd, const uint8_t* bytes, int32_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, static_cast<size_t>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    count -= static_cast<int32_t>(n);
  }
  return true;
}

}  // namespace

const char* OpenPendingFile(const char* name) {
  DropPendingFile();
  if (const char* reason = Obstacle(name)) return reason;
  snprintf(finalName, sizeof finalName, "%s", name);
  Way how = Way::kNone;
  int fd = Create(name, &how);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    // A folder that takes no new file: the older file of that name, if the
    // user may write it, is written in place instead.
    const int error = errno;
    struct stat st;
    if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) fd = OpenInPlace(name);
    if (fd >= 0) {
      how = Way::kInPlace;
    } else {
      errno = error;
    }
  }
  if (fd < 0) {
    finalName[0] = '\0';
    return strerror(errno);
  }
  fileFd = fd;
  way = how;
  inPlaceChecked = false;
  return nullptr;
}

bool PendingFileIsFor(const char* name) { return fileFd >= 0 && strcmp(finalName, name) == 0; }

const char* WritePendingFile(const uint8_t* bytes, int32_t count) {
  // The older file written in place is looked at again before its first
  // byte changes: it may have been made read-only or replaced meanwhile.
  if (way == Way::kInPlace && !inPlaceChecked) {
    inPlaceChecked = true;
    struct stat named, own;
    if (const char* reason = Obstacle(finalName)) return reason;
    if (fstatat(AT_FDCWD, finalName, &named, AT_SYMLINK_NOFOLLOW) != 0 || fstat(fileFd, &own) != 0 ||
        named.st_dev != own.st_dev || named.st_ino != own.st_ino)
      return "replaced while the picture was received";
  }
  return WriteAll(fileFd, bytes, count) ? nullptr : strerror(errno);
}

const char* CommitPendingFile(int32_t size) {
  if (way == Way::kInPlace) {
    if (ftruncate(fileFd, size) != 0) return strerror(errno);
  } else {
    // What is at the name now must still be one the file may replace: the
    // check before the transfer is no longer enough.
    if (const char* reason = Obstacle(finalName)) return reason;
    KeepOwnerAndMode(fileFd);
  }
  // The data on disk before the name, the name after it.
  if (!SyncFile(fileFd)) return strerror(errno);
  const int fd = fileFd;
  const Way how = way;
  fileFd = -1;
  way = Way::kNone;
#if PICPULL_UNNAMED_FILES
  if (how == Way::kUnnamed && !Name(fd)) {
    const int error = errno;
    CloseFile(fd);
    return strerror(error);
  }
#endif
  if (CloseFile(fd) != 0) return strerror(errno);
  if (how == Way::kNamed) {
    if (rename(tempName, finalName) != 0) return strerror(errno);
    tempName[0] = '\0';
  }
  finalName[0] = '\0';
  return how == Way::kInPlace || SyncFolder() ? nullptr : strerror(errno);
}

void DropPendingFile() {
  if (fileFd >= 0) CloseFile(fileFd);
  fileFd = -1;
  way = Way::kNone;
  if (tempName[0]) unlink(tempName);
  tempName[0] = '\0';
  finalName[0] = '\0';
}
