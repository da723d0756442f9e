// The trust walk: one component at a time from `/`, each opened from the
// directory above it, checked through its descriptor, links followed only
// from directories that passed.
#include "trusted_path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

namespace spooler_service {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own bound on one lookup
// O_NOFOLLOW makes the open fail if the name has become a link since it was examined.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Step {
  int Fd = -1;
  std::string Path;             // as walked, links resolved
  bool OpenToOthers = false;    // sticky and writable by group or others
};

// The descriptors of the walk so far: `/` first, the current directory last.
class WalkStack {
 public:
  // Closes what is still held, so that Walk can return at any failure without cleaning up.
  ~WalkStack() {
    for (Step& step : steps_) close(step.Fd);
  }
  void Push(Step step) { steps_.push_back(std::move(step)); }
  const Step& Top() const { return steps_.back(); }
  void Pop() {  // ".." of `/` is `/`
    if (steps_.size() <= 1) return;
    close(steps_.back().Fd);
    steps_.pop_back();
  }
  void BackToRoot() {
    while (steps_.size() > 1) Pop();
  }
  // Hands the current directory's descriptor to the caller, who must close it; off the stack, it
  // is spared by the destructor.
  int ReleaseTop() {
    int fd = steps_.back().Fd;
    steps_.pop_back();
    return fd;
  }

 private:
  std::vector<Step> steps_;
};

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string Join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string Accounts() {
  return geteuid() == 0 ? std::string("root")
                        : "root or the service's account " + OwnerName(geteuid());
}

// Whether `st`, reached as `path`, may be trusted; `last`: the directory
// asked for, where a sticky directory open to others is not enough.
bool Passes(const struct stat& st, const std::string& path, bool last, std::string& why) {
  const char* kind = S_ISDIR(st.st_mode) ? "the directory " : "the file ";
  // The owner comes first: whoever owns an entry can change its mode, so the mode bits alone
  // settle nothing for another owner.
  if (!TrustedOwner(st.st_uid)) {
    why = kind + path + " is owned by " + OwnerName(st.st_uid) + ", not by " + Accounts() +
          "; refused";
    return false;
  }
  const bool openToOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Group or other write is accepted in one case: a sticky directory passed on the way, where
  // others cannot rename or remove entries they do not own. So a root-owned /tmp with mode 1777
  // passes as a parent but not as the directory asked for, and mode 0775 is refused in both
  // places.
  if (openToOthers && (last || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0)) {
    why = kind + path + " (owner " + OwnerName(st.st_uid) + ", mode " + Octal(st.st_mode) +
          ") may be written by " + ((st.st_mode & S_IWOTH) ? "anyone" : "its group") +
          "; refused";
    return false;
  }
  return true;
}

// Empty parts vanish, so "/var//lib/" gives "var", "lib". Parts put at the front keep their order:
// "x/y" before "b" leaves "x", "y", "b".
void Split(const std::string& path, std::deque<std::string>& into, bool atFront) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  if (atFront) {
    into.insert(into.begin(), parts.begin(), parts.end());
  } else {
    into.insert(into.end(), parts.begin(), parts.end());
  }
}

bool OpenRoot(WalkStack& stack, std::string& why) {
  int fd = open("/", kDirectoryFlags);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    why = std::string("cannot open /: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  stack.Push({fd, "/", false});  // never popped: ".." and absolute links come back to it
  return Passes(st, "/", false, why);
}

enum class LinkStep { Followed, Refused };

// `name` in the top directory is a link: its target goes in front of
// what is left to walk, if the link may be followed.
LinkStep FollowLink(WalkStack& stack, const std::string& name, const struct stat& entry,
                    int& links, std::deque<std::string>& left, std::string& why) {
  const Step& parent = stack.Top();
  const std::string path = Join(parent.Path, name);
  // `links` counts over the whole walk, not per component, so links that point at each other end
  // at the 41st.
  if (++links > kMaxLinks) {
    why = "too many symbolic links on the way to " + path + "; refused";
    return LinkStep::Refused;
  }
  // Others can put links of their own into a sticky directory open to them, so there the link's
  // owner must pass too. Elsewhere the directory's own check has already limited who can write to
  // it.
  if (parent.OpenToOthers && !TrustedOwner(entry.st_uid)) {
    why = "the symbolic link " + path + " in the sticky directory " + parent.Path +
          " is owned by " + OwnerName(entry.st_uid) + ", not by " + Accounts() + "; refused";
    return LinkStep::Refused;
  }
  char target[4096];
  ssize_t size = readlinkat(parent.Fd, name.c_str(), target, sizeof(target) - 1);
  if (size <= 0) {
    why = "cannot read the symbolic link " + path + ": " +
          (size < 0 ? std::strerror(errno) : "empty");
    return LinkStep::Refused;
  }
  target[size] = '\0';
  // An absolute target starts again at `/`; a relative one goes on from the link's directory,
  // still on top. `parent` must not be used after this, as its step may be gone.
  if (target[0] == '/') stack.BackToRoot();
  // With "b" left, a link to "../x" leaves "..", "x", "b", and the walk treats them like typed
  // components.
  Split(target, left, true);
  return LinkStep::Followed;
}

// Creates `name` in the top directory with exactly `mode`.
bool Create(const Step& parent, const std::string& name, mode_t mode, std::string& why,
            std::vector<std::string>* created) {
  const std::string path = Join(parent.Path, name);
  if (mkdirat(parent.Fd, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return true;  // made meanwhile: the walk checks whoever made it
    why = "cannot create the directory " + path + ": " + std::strerror(errno);
    return false;
  }
  // Born 0700 under any umask; widened to exactly `mode` through the
  // descriptor, so a rename in between cannot redirect the change.
  int fd = openat(parent.Fd, name.c_str(), kDirectoryFlags);
  if (fd < 0 || fchmod(fd, mode) != 0) {
    why = "cannot set the mode of the directory " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  if (created != nullptr) created->push_back(path);
  return true;
}

// One component: false with `why` when the walk must stop.
bool Descend(WalkStack& stack, const std::string& name, bool last, mode_t createMode,
             int& links, std::deque<std::string>& left, std::string& why,
             std::vector<std::string>* created) {
  const Step& parent = stack.Top();
  const std::string path = Join(parent.Path, name);
  struct stat entry {};
  if (fstatat(parent.Fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    // A createMode of 0 means that nothing may be created, so a missing component ends the walk.
    if (errno != ENOENT || createMode == 0) {
      why = (errno == ENOENT ? "the directory " + path + " does not exist"
                             : "cannot examine " + path + ": " + std::strerror(errno));
      return false;
    }
    if (!Create(parent, name, createMode, why, created)) return false;
    left.push_front(name);  // walked again, whoever made it
    return true;
  }
  if (S_ISLNK(entry.st_mode)) {
    return FollowLink(stack, name, entry, links, left, why) == LinkStep::Followed;
  }
  if (!S_ISDIR(entry.st_mode)) {
    why = path + " is not a directory; refused";
    return false;
  }
  int fd = openat(parent.Fd, name.c_str(), kDirectoryFlags | O_NONBLOCK);
  struct stat opened {};
  if (fd < 0 || fstat(fd, &opened) != 0) {
    why = "cannot open the directory " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // The name was examined and then opened in two steps; a different device or inode means that it
  // was replaced between them.
  if (opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino) {
    close(fd);
    why = "the directory " + path + " changed while it was checked; refused";
    return false;
  }
  const bool openToOthers = (opened.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Pushed before the check, so that the stack closes the descriptor also when Passes refuses.
  // `parent` must not be used afterwards, since the push may move the steps.
  stack.Push({fd, path, openToOthers});
  return Passes(opened, path, last, why);
}

// Returns a descriptor of the directory reached, which the caller must close, or -1 with `why`.
// Each lookup starts from the parent's open descriptor and not from a path, so renaming a
// directory further up cannot divert it.
int Walk(const std::string& path, mode_t createMode, std::string& why,
         std::vector<std::string>* created) {
  if (path.empty() || path[0] != '/') {
    why = "\"" + path + "\" is not an absolute path; refused";
    return -1;
  }
  WalkStack stack;
  if (!OpenRoot(stack, why)) return -1;
  std::deque<std::string> left;
  Split(path, left, false);
  int links = 0;
  while (!left.empty()) {
    const std::string name = left.front();
    left.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Goes back to the directory the walk came through, already checked. After a link to /x/y
      // this is /x, not the directory that holds the link.
      stack.Pop();
      continue;
    }
    // `last` is true when no component is left. In "/tmp/." the "." is still to come, so a sticky
    // /tmp passes here as a parent and is refused by the check after the loop.
    if (!Descend(stack, name, left.empty(), createMode, links, left, why, created)) {
      if (stack.Top().Path != path && why.find(path) == std::string::npos) {
        why += " (on the way to " + path + ")";
      }
      return -1;
    }
  }
  // What the walk ended on (after a link or "..") must pass as the
  // directory asked for, not only as a parent.
  struct stat st {};
  // For "/" the loop has no component to walk, so this is where it is judged as the directory
  // asked for.
  if (fstat(stack.Top().Fd, &st) != 0 || !Passes(st, stack.Top().Path, true, why)) {
    if (why.empty()) why = "cannot examine " + path + ": " + std::strerror(errno);
    return -1;
  }
  return stack.ReleaseTop();
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string OwnerName(uid_t uid) {
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  const std::string number = "uid " + std::to_string(uid);
  // getpwuid_r can return 0 without finding an entry, hence the test of `found`. An unknown user
  // or a failed lookup leaves the bare number, such as "uid 1000".
  if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name) + " (" + number + ")";
  }
  return number;
}

bool CheckTrustedDirectory(const std::string& path, std::string& why) {
  int fd = Walk(path, 0, why, nullptr);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int OpenTrustedDirectory(const std::string& path, std::string& why) {
  return Walk(path, 0, why, nullptr);
}

int MakeTrustedDirectory(const std::string& path, mode_t mode, std::string& why,
                         std::vector<std::string>* created) {
  // Walk takes 0 as "create nothing", so a mode of 0 becomes 0700. The final directory must still
  // pass, so one made with group or other write is refused after its creation.
  return Walk(path, mode & 07777 ? mode & 07777 : 0700, why, created);
}

// Links are followed in the directory part alone: the last name is examined as it is, so a link
// there is refused as no regular file. The caller closes the descriptor returned.
int OpenTrustedFile(const std::string& path, std::string& why) {
  if (path.empty() || path[0] != '/' || path.back() == '/') {
    why = "\"" + path + "\" is not an absolute path of a file; refused";
    return -1;
  }
  const std::string directory = DirectoryOf(path);
  const std::string name = path.substr(path.rfind('/') + 1);
  int dirFd = Walk(directory, 0, why, nullptr);
  if (dirFd < 0) return -1;
  struct stat entry {};
  if (fstatat(dirFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    why = (errno == ENOENT ? "the file " + path + " does not exist"
                           : "cannot examine " + path + ": " + std::strerror(errno));
    close(dirFd);
    return -1;
  }
  if (!S_ISREG(entry.st_mode)) {
    why = path + " is not a regular file; refused";
    close(dirFd);
    return -1;
  }
  if (!Passes(entry, path, true, why)) {
    close(dirFd);
    return -1;
  }
  // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since it was
  // examined; O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int openErrno = errno;
  close(dirFd);
  struct stat opened {};
  if (fd < 0 || fstat(fd, &opened) != 0) {
    why = "cannot open " + path + ": " + std::strerror(fd < 0 ? openErrno : errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  // The descriptor must be the very file examined before, and its owner and mode are judged again,
  // as they may have changed in between.
  if (opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino ||
      !Passes(opened, path, true, why)) {
    if (why.empty()) why = "the file " + path + " changed while it was checked; refused";
    close(fd);
    return -1;
  }
  // The flag served the open alone; the caller gets a descriptor with ordinary blocking reads.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace spooler_service
