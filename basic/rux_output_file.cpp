#include "rux_output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

namespace {

// ------------------------------------------------------------ signal clean-up

// Names of the temporaries open now, for the signal handler.  A slot is
// filled (name first, then the flag) before its file can hold anything worth
// removing, and emptied after the rename or unlink, so the handler sees
// either no name or a whole one.
struct temporary_slot {
  volatile sig_atomic_t used;
  char path[PATH_MAX];
};
temporary_slot g_temporaries[kRuxMaxTemporaries];

int register_temporary(const std::string& path) {
  if (path.size() >= sizeof g_temporaries[0].path) return -1;
  for (int i = 0; i < kRuxMaxTemporaries; ++i) {
    if (g_temporaries[i].used) continue;
    std::memcpy(g_temporaries[i].path, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_temporaries[i].used = 1;
    return i;
  }
  return -1;
}

void release_temporary(int slot) {
  if (slot >= 0) g_temporaries[slot].used = 0;
}

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void remove_temporaries_and_reraise(int sig) {
  for (int i = 0; i < kRuxMaxTemporaries; ++i) {
    if (g_temporaries[i].used) ::unlink(g_temporaries[i].path);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Follows symbolic links from `path` to the name that is finally a file, a
// folder or nothing at all (a dangling link names the file it would create).
// Relative link contents are taken from the link's own folder.  False after
// too many links (a loop), with errno ELOOP.
bool resolve_links(std::string path, std::string* resolved) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *resolved = path;
      return true;
    }
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return false;
    const std::string link(buf.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (link.empty() || link[0] == '/' || slash == std::string::npos) {
      path = link;
    } else {
      path = path.substr(0, slash + 1) + link;
    }
  }
  errno = ELOOP;
  return false;
}

mode_t current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace

rux_output_file::~rux_output_file() { discard(); }

bool rux_output_file::open(const char* target) {
  discard();
  if (target == nullptr || *target == '\0') {
    errno = ENOENT;
    return false;
  }
  failed_at_rename_ = false;
  // What the name finally is, asked of the kernel: links under /proc (such as
  // /dev/stdout -> /proc/self/fd/1 -> "pipe:[...]") name no path that could
  // be followed by hand.
  struct stat st;
  if (::stat(target, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A device or a pipe: there is nothing to keep and nothing to rename.
    // Written in order from the start; nothing seeks.
    file_ = std::fopen(target, "wb");
    if (file_ == nullptr) return false;
    in_place_ = true;
    target_ = target;
    written_ = target;
    return true;
  }
  std::string resolved;
  if (!resolve_links(target, &resolved)) return false;

  mode_t mode = 0666 & ~current_umask();
  if (::stat(resolved.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }

  const size_t slash = resolved.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : resolved.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
  if (name.empty()) {  // "folder/": names a folder, not a file
    errno = EISDIR;
    return false;
  }
  // Keep the temporary's name within the usual 255-byte limit.
  if (name.size() > 200) name.resize(200);
  std::string temp = folder + "." + name + ".tmp-XXXXXX";
  std::vector<char> temp_buf(temp.begin(), temp.end());
  temp_buf.push_back('\0');
  // The slot is taken before the file exists: a signal in between finds
  // only a name to unlink that is not there yet.
  const int fd = ::mkstemp(temp_buf.data());
  if (fd < 0) return false;
  temp.assign(temp_buf.data());
  slot_ = register_temporary(temp);
  if (::fchmod(fd, mode) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    release_temporary(slot_);
    slot_ = -1;
    errno = saved;
    return false;
  }
  file_ = ::fdopen(fd, "wb");
  if (file_ == nullptr) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    release_temporary(slot_);
    slot_ = -1;
    errno = saved;
    return false;
  }
  in_place_ = false;
  target_ = resolved;
  written_ = temp;
  return true;
}

bool rux_output_file::commit() {
  if (file_ == nullptr) {
    errno = EBADF;
    return false;
  }
  FILE* file = file_;
  file_ = nullptr;
  bool ok = std::fflush(file) == 0 && std::ferror(file) == 0;
  // Data on the disk before the name points at it: after a crash the target
  // is the old file or the whole new one, never an empty or partial one.
  if (ok && !in_place_ && ::fsync(::fileno(file)) != 0) ok = false;
  int saved = errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && !in_place_ && std::rename(written_.c_str(), target_.c_str()) != 0) {
    ok = false;
    saved = errno;
    failed_at_rename_ = true;
  }
  if (!ok && !in_place_) ::unlink(written_.c_str());
  release_temporary(slot_);
  slot_ = -1;
  target_.clear();
  written_.clear();
  errno = saved;
  return ok;
}

void rux_output_file::discard() {
  if (file_ == nullptr) return;
  const int saved = errno;
  std::fclose(file_);
  file_ = nullptr;
  if (!in_place_) ::unlink(written_.c_str());
  release_temporary(slot_);
  slot_ = -1;
  target_.clear();
  written_.clear();
  errno = saved;
}

void rux_remove_temporaries_on_signals() {
  for (const int sig : kCleanupSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temporaries_and_reraise;
    sigemptyset(&action.sa_mask);
    // The other clean-up signals wait while the table is walked.
    for (const int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
    ::sigaction(sig, &action, nullptr);
  }
}

bool rux_same_file(const char* a, const char* b) {
  if (std::strcmp(a, b) == 0) return true;
  struct stat sa;
  struct stat sb;
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}
