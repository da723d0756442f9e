/*
 * Runs commands as user nobody through runuser, and makes directories that nobody can write to.
 * MakePlantsDirectory picks the planter by what CanActAsNobody answers; its result goes to
 * RunAsPlanter, so that commands run as the user the directory was made for.
 */
#include "support/other_user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace test_support {

std::string CanActAsNobody() {
  if (geteuid() != 0) return "needs root to run commands as user nobody (runuser)";
  RunOptions options;
  options.SearchPath = true;
  // Root alone is not enough: runuser must exist and accept nobody, so a harmless command is
  // really run.
  ProcessResult probe = RunProgram({"runuser", "-u", "nobody", "--", "true"}, options);
  if (probe.ExitStatus != 0) return "runuser -u nobody does not work here: " + probe.Output;
  return "";
}

ProcessResult RunAsNobody(const std::vector<std::string>& argv) {
  std::vector<std::string> command = {"runuser", "-u", "nobody", "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  RunOptions options;
  options.SearchPath = true;
  return RunProgram(command, options);
}

bool MakePlantingDirectory(const std::string& directory) {
  // mkdir refuses a name that exists; chmod then sets the full mode, which the umask would have
  // cut.
  if (mkdir(directory.c_str(), 0700) != 0 || chmod(directory.c_str(), 01777) != 0) return false;
  // Every parent below the root must let nobody pass; a test's temporary
  // directory is private (0700) until then.
  for (std::string parent = directory.substr(0, directory.rfind('/')); parent.size() > 1;
       parent = parent.substr(0, parent.rfind('/'))) {
    // For /tmp/a/b this visits /tmp/a, then /tmp.
    struct stat status;
    if (stat(parent.c_str(), &status) != 0) return false;
    // A private 0700 becomes 0711: others may pass through but not list it.
    if ((status.st_mode & S_IXOTH) == 0 && chmod(parent.c_str(), (status.st_mode & 07777) | 0711) != 0) return false;
  }
  return true;
}

int FifoWriterOpenError(const std::string& path) {
  // Without O_NONBLOCK the open would wait for a reader.
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

Planter MakePlantsDirectory(const std::string& directory) {
  const std::string why = CanActAsNobody();
  if (why.empty()) return MakePlantingDirectory(directory) ? Planter::Nobody : Planter::Failed;
  std::printf("plants are this process's own: %s\n", why.c_str());
  return mkdir(directory.c_str(), 0700) == 0 ? Planter::Self : Planter::Failed;
}

ProcessResult RunAsPlanter(Planter planter, const std::vector<std::string>& argv) {
  if (planter == Planter::Nobody) return RunAsNobody(argv);
  RunOptions options;
  options.SearchPath = true;
  return RunProgram(argv, options);
}

}  // namespace test_support
