// Plays ffmpeg's behaviours for the tests. The script is the environment variable FAKE_FFMPEG
// (steps separated by ";") when it is set, else the arguments after the runner's common ones.
// Steps, run in order:
//   out:TEXT  err:TEXT  write TEXT to standard output / error ("\n", "\r", "\\", "\xHH" escapes)
//   flood:N            write N bytes to standard error, then N bytes to standard output
//   sleep:MS           wait MS milliseconds
//   stdin              report on standard error whether standard input is the null device
//   fds                report on standard error the open descriptors, e.g. "fds:0 1 2"
//   kill:SIG           end by signal SIG
//   exit:N             end with exit code N (the default at the end is 0)
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) std::_Exit(120);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string unescape(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    char c = in[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'x' && i + 2 < in.size()) {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string open_fds() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "?";
  int own = ::dirfd(dir);
  std::vector<int> fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    if (!list.empty()) list += ' ';
    list += std::to_string(fd);
  }
  return list;
}

void run_step(std::string_view step) {
  auto colon = step.find(':');
  std::string_view verb = step.substr(0, colon);
  std::string_view value =
      colon == std::string_view::npos ? std::string_view() : step.substr(colon + 1);
  if (verb == "out") {
    write_all(STDOUT_FILENO, unescape(value));
  } else if (verb == "err") {
    write_all(STDERR_FILENO, unescape(value));
  } else if (verb == "flood") {
    std::size_t n = std::stoul(std::string(value));
    write_all(STDERR_FILENO, std::string(n, 'e'));
    write_all(STDOUT_FILENO, std::string(n, 'o'));
  } else if (verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(std::string(value))));
  } else if (verb == "stdin") {
    struct stat in {
    }, null{};
    bool is_null = ::fstat(STDIN_FILENO, &in) == 0 && ::stat("/dev/null", &null) == 0 &&
                   S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
    write_all(STDERR_FILENO, is_null ? "stdin:null" : "stdin:other");
  } else if (verb == "fds") {
    write_all(STDERR_FILENO, "fds:" + open_fds());
  } else if (verb == "kill") {
    ::signal(std::atoi(std::string(value).c_str()), SIG_DFL);
    ::raise(std::atoi(std::string(value).c_str()));
    std::_Exit(121);
  } else if (verb == "exit") {
    std::exit(std::atoi(std::string(value).c_str()));
  } else if (!step.empty()) {
    write_all(STDERR_FILENO, "fake_ffmpeg: unknown step " + std::string(step));
    std::exit(122);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> steps;
  if (const char* script = std::getenv("FAKE_FFMPEG")) {
    std::string_view rest = script;
    while (true) {
      auto cut = rest.find(';');
      steps.emplace_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  } else {
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "-nostdin" || arg == "-hide_banner" || arg == "-y") continue;
      steps.emplace_back(arg);
    }
  }
  for (const auto& step : steps) run_step(step);
  return 0;
}
