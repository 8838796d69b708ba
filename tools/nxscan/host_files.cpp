#include "host_files.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "nyxel/avapi.h"

namespace nxscan {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A rename or a new entry lasts only once the folder holding it is flushed.
bool syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot flush folders
  ::close(fd);
  return ok;
}

// Copies src into a file made new at target (O_EXCL: never over another),
// flushed before it counts; removes its own half copy on failure. EEXIST
// in *err means the name was taken.
bool copyNew(const std::string& src, const std::string& target, int* err) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *err = errno;
    return false;
  }
  struct stat st{};
  ::fstat(in, &st);
  // The copy of an infected file is not left runnable.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (st.st_mode & 0666) | 0600);
  if (out < 0) {
    *err = errno;
    ::close(in);
    return false;
  }
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (r > 0 && !writeAll(out, buf.data(), static_cast<size_t>(r)))) {
      ok = false;
      break;
    }
    if (r == 0) break;
  }
  if (ok) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  ok = ok && ::fsync(out) == 0;
  *err = ok ? 0 : (errno ? errno : EIO);
  ok = ::close(out) == 0 && ok;
  ::close(in);
  if (!ok) ::unlink(target.c_str());
  return ok;
}

}  // namespace

bool captureStdin(const std::string& hostFile, uint64_t maxBytes, uint32_t maxMs, uint32_t* limits,
                  std::string* why) {
  *limits = 0;
  int out = ::open(hostFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    *why = "cannot make the file standard input is taken into: " + errnoText(errno);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  std::vector<char> buf(1 << 16);
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    if (maxBytes && total >= maxBytes) {
      // One more byte says whether the input went on past the bound (an
      // input of exactly maxBytes was taken whole); waited for no longer
      // than the time bound allows.
      int wait = -1;
      if (maxMs) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      pollfd p{0, POLLIN, 0};
      char c;
      const int ready = ::poll(&p, 1, wait);
      if (ready == 0) *limits |= NX_LIMIT_SCAN_TIME;
      else if (ready > 0 && ::read(0, &c, 1) != 0) *limits |= NX_LIMIT_SCAN_SIZE;
      break;
    }
    if (maxMs) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{0, POLLIN, 0};
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        *limits |= NX_LIMIT_SCAN_TIME;
        break;
      }
    }
    size_t want = buf.size();
    if (maxBytes && maxBytes - total < want) want = static_cast<size_t>(maxBytes - total);
    ssize_t r = ::read(0, buf.data(), want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *why = "cannot read standard input: " + errnoText(errno);
      ok = false;
      break;
    }
    if (r == 0) break;
    if (!writeAll(out, buf.data(), static_cast<size_t>(r))) {
      *why = "cannot write the file standard input is taken into: " + errnoText(errno);
      ok = false;
      break;
    }
    total += static_cast<uint64_t>(r);
  }
  if (::close(out) != 0 && ok) {
    *why = "cannot write the file standard input is taken into: " + errnoText(errno);
    ok = false;
  }
  return ok;
}

bool relocate(const std::string& file, const std::string& name, const std::string& dir, bool move,
              std::string* placed, std::string* why) {
  placed->clear();
  const std::string base = dir + (dir.empty() || dir.back() != '/' ? "/" : "") + name;
  for (unsigned n = 0; n < 10000; ++n) {
    const std::string target = n == 0 ? base : base + "." + std::to_string(n);
    int err = 0;
    if (move) {
      if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        *placed = target;
        if (!syncFolder(dir)) {
          *why = "moved to " + target + " but the folder could not be flushed: " + errnoText(errno);
          return false;
        }
        return true;
      }
      err = errno;
      if (err == EEXIST) continue;
      // Another file system, or one that cannot rename without replacing:
      // copied whole first, the original removed only then.
      if (err != EXDEV && err != EINVAL && err != ENOSYS) {
        *why = "cannot move it to " + dir + ": " + errnoText(err);
        return false;
      }
    }
    if (!copyNew(file, target, &err)) {
      if (err == EEXIST) continue;
      *why = std::string("cannot ") + (move ? "move" : "copy") + " it to " + dir + ": " + errnoText(err);
      return false;
    }
    if (!syncFolder(dir)) {
      const int e = errno;
      ::unlink(target.c_str());
      *why = std::string("cannot ") + (move ? "move" : "copy") + " it to " + dir + ": " + errnoText(e);
      return false;
    }
    *placed = target;
    if (move && ::unlink(file.c_str()) != 0) {
      *why = "copied to " + target + " but the original could not be removed: " + errnoText(errno);
      return false;
    }
    return true;
  }
  *why = "no free name for " + name + " in " + dir;
  return false;
}

}  // namespace nxscan
