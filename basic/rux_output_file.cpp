#include "rux_output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace {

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
  std::string resolved;
  if (!resolve_links(target, &resolved)) return false;

  mode_t mode = 0666 & ~current_umask();
  struct stat st;
  if (::stat(resolved.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe: there is nothing to keep and nothing to rename.
      file_ = std::fopen(resolved.c_str(), "wb");
      if (file_ == nullptr) return false;
      in_place_ = true;
      target_ = resolved;
      written_ = resolved;
      return true;
    }
    mode = st.st_mode & 07777;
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
  const int fd = ::mkstemp(temp_buf.data());
  if (fd < 0) return false;
  temp.assign(temp_buf.data());
  if (::fchmod(fd, mode) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  file_ = ::fdopen(fd, "wb");
  if (file_ == nullptr) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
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
  }
  if (!ok && !in_place_) ::unlink(written_.c_str());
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
  target_.clear();
  written_.clear();
  errno = saved;
}
