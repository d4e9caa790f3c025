// The ffmpeg runner: finds the executable beside ours and runs it with posix_spawn (an argument
// vector, never a shell), reading both of its outputs together until it ends.
#include "ffmpeg/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <array>
#include <system_error>

#include "text/text.hpp"

extern char** environ;

namespace velmora {
namespace {

std::string start_failure(int errnum) {
  return "ffmpeg nicht startbar: " + text::os_error_text(errnum);
}

// Closes a descriptor once, whatever path the run takes.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int& get() { return m_fd; }
  int value() const { return m_fd; }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

// Pipes are made close-on-exec so that children started meanwhile by other threads never
// inherit an end of them (a stray write end would keep our reader from ever seeing the end).
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.get() = fds[0];
  write_end.get() = fds[1];
  return 0;
}

class SpawnActions {
 public:
  SpawnActions() { m_error = posix_spawn_file_actions_init(&m_actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (m_error == 0) posix_spawn_file_actions_destroy(&m_actions);
  }
  int error() const { return m_error; }
  posix_spawn_file_actions_t* get() { return &m_actions; }

 private:
  posix_spawn_file_actions_t m_actions{};
  int m_error = 0;
};

// Starts the child; returns its pid or the error number.
std::expected<pid_t, int> spawn(const FfmpegCommand& command, int out_fd, int err_fd) {
  SpawnActions actions;
  if (actions.error() != 0) return std::unexpected(actions.error());
  // dup2 onto 0..2 clears close-on-exec on the copies; the originals close at exec.
  int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), err_fd, STDERR_FILENO);
  if (rc != 0) return std::unexpected(rc);

  std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(program.data());
  std::vector<std::string> args = command.args;  // posix_spawn wants mutable strings
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // glibc reports a failed exec through the return value, so a missing or non-executable
  // program is an error here and no child is left to reap.
  rc = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Reads both pipes to their end together, so the child never stalls on a full pipe.
// Returns 0 or the error number of a failed poll or read.
int drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  std::array<char, 65536> buffer;
  while (out.value() >= 0 || err.value() >= 0) {
    std::array<pollfd, 2> fds{{{out.value(), POLLIN, 0}, {err.value(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      std::string& sink = i == 0 ? out_text : err_text;
      ssize_t n = ::read(fd.value(), buffer.data(), buffer.size());
      if (n > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        fd.close();
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
  return 0;
}

int wait_for(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The last line of `err`: lines end at "\n" (a "\r" before it belongs to the line end), a final
// line end begins no further line; no line at all gives "ffmpeg Fehler".
std::string last_line(std::string_view err) {
  if (err.empty()) return "ffmpeg Fehler";
  if (err.ends_with('\n')) {
    err.remove_suffix(1);
    if (err.ends_with('\r')) err.remove_suffix(1);
  }
  auto cut = err.rfind('\n');
  return std::string(cut == std::string_view::npos ? err : err.substr(cut + 1));
}

}  // namespace

FfmpegCommand ffmpeg_command() {
  std::error_code ec;
  // The path as the kernel reports it, deliberately not resolved any further.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path folder = exe.parent_path();
  std::filesystem::path beside = folder / "ffmpeg";
  struct stat info;
  // Anything whose status can be read counts, links followed (a dangling link does not).
  std::filesystem::path program =
      ::stat(beside.c_str(), &info) == 0 ? beside : folder / ".." / "ffmpeg";
  return {std::move(program), {"-nostdin", "-hide_banner", "-y"}};
}

std::expected<ChildOutput, std::string> run_child(const FfmpegCommand& command) {
  Fd out_read, out_write, err_read, err_write;
  if (int e = make_pipe(out_read, out_write); e != 0) return std::unexpected(start_failure(e));
  if (int e = make_pipe(err_read, err_write); e != 0) return std::unexpected(start_failure(e));

  auto pid = spawn(command, out_write.value(), err_write.value());
  // Our copies of the write ends must go, or the reads below would never reach the end.
  out_write.close();
  err_write.close();
  if (!pid) return std::unexpected(start_failure(pid.error()));

  ChildOutput output;
  int read_error = drain(out_read, err_read, output.out, output.err);
  // On a failed read the pipes close here; the child then ends (at the latest on its next
  // write) and is reaped, so it never lingers as a zombie.
  out_read.close();
  err_read.close();
  int wait_error = wait_for(*pid, output.status);
  if (read_error != 0) return std::unexpected(start_failure(read_error));
  if (wait_error != 0) return std::unexpected(start_failure(wait_error));
  return output;
}

std::expected<std::string, std::string> run_ffmpeg(const FfmpegCommand& command) {
  auto child = run_child(command);
  if (!child) return std::unexpected(child.error());
  std::string err = text::lossy_utf8(child->err);
  if (WIFEXITED(child->status) && WEXITSTATUS(child->status) == 0) return err;
  // A non-zero exit code and an end by a signal both count as failure.
  return std::unexpected(last_line(err));
}

}  // namespace velmora
