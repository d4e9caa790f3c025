// Gathering: the clean-up walk over an output root and the gather walk over one dropped path.
#include "batch/gather.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "batch/path_order.hpp"
#include "format/format.hpp"
#include "text/text.hpp"

namespace velmora {
namespace {

using detail::join_components;
using detail::path_components;

enum class EntryType { Other, Regular, Folder, Link };

struct Entry {
  std::string name;  // raw bytes
  EntryType type = EntryType::Other;
};

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISDIR(mode)) return EntryType::Folder;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

// The entries of one folder without "." and "..", their types not following links. The folder is
// read whole and closed before anything else happens, so the walks below keep at most one folder
// open. An unreadable folder gives nothing; an entry whose type cannot be learnt is left out.
std::vector<Entry> read_folder(const std::string& folder) {
  std::vector<Entry> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return entries;
  while (const dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    Entry e{std::move(name), EntryType::Other};
    switch (d->d_type) {
      case DT_REG:
        e.type = EntryType::Regular;
        break;
      case DT_DIR:
        e.type = EntryType::Folder;
        break;
      case DT_LNK:
        e.type = EntryType::Link;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        e.type = type_of_mode(st.st_mode);
        break;
      }
      default:
        break;
    }
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  return entries;
}

std::string child_path(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool contains_marker(std::string_view name) { return name.find(kTempMarker) != std::string::npos; }

// The type of a start path without following links, and whether it is to be walked into: a start
// that is a folder, or a link to one.
bool start_entry(const std::string& path, EntryType& type) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  type = type_of_mode(st.st_mode);
  return true;
}

bool walk_into_start(const std::string& path, EntryType type) {
  if (type == EntryType::Folder) return true;
  if (type != EntryType::Link) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Deletes every regular file whose name carries the temp marker, at every depth under `root`.
// Links below the root are not followed; every error is ignored.
void remove_leftover_temps(const std::string& root) {
  EntryType type{};
  if (!start_entry(root, type)) return;
  const std::string root_name = std::filesystem::path(root).filename().native();
  if (type == EntryType::Regular && contains_marker(root_name)) ::unlink(root.c_str());
  if (!walk_into_start(root, type)) return;
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    for (const Entry& e : read_folder(folder)) {
      const std::string path = child_path(folder, e.name);
      if (e.type == EntryType::Folder) {
        folders.push_back(path);
      } else if (e.type == EntryType::Regular && contains_marker(e.name)) {
        ::unlink(path.c_str());
      }
    }
  }
}

// In a watch-folder scan, a file changed less than this many seconds ago may still be being
// written: it waits for the next scan.
constexpr std::int64_t kSettleSeconds = 60;

std::int64_t whole_seconds(const timespec& t) { return t.tv_sec < 0 ? 0 : t.tv_sec; }

// The tests that turn a walked entry into a Job, in their order.
bool wanted(const std::string& path, const std::string& name, EntryType type, bool automatic,
            const WallClock& now) {
  if (type != EntryType::Regular) return false;
  if (contains_marker(name)) return false;
  const auto ext = text::extension(std::filesystem::path(name));
  if (!ext || !is_audio_extension(*ext)) return false;
  if (automatic) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;  // unreadable status: old enough
    const std::int64_t t = now();
    if (t - whole_seconds(st.st_mtim) < kSettleSeconds ||
        t - whole_seconds(st.st_ctim) < kSettleSeconds)
      return false;
  }
  return true;
}

}  // namespace

std::int64_t wall_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

std::vector<Job> gather_jobs(const std::string& dropped, const std::optional<std::string>& target,
                             bool automatic, const WallClock& now) {
  std::vector<Job> jobs;

  // Base folder and output root.
  EntryType start_type = EntryType::Other;
  const bool start_exists = start_entry(dropped, start_type);
  const bool is_folder = start_exists && walk_into_start(dropped, start_type);
  const auto dropped_parts = path_components(dropped);
  std::vector<std::string_view> base_parts = dropped_parts;
  if (target || !is_folder) {
    // The parent: the path without its last component; none (empty) for a bare root.
    if (!base_parts.empty() && base_parts.back() != "/") {
      base_parts.pop_back();
    } else {
      base_parts.clear();
    }
  }
  const std::string base = join_components(base_parts);
  const std::string output_root =
      target ? *target : child_path(base, std::string(kOutputFolderName));

  remove_leftover_temps(output_root);
  if (!start_exists) return jobs;

  // Destination: the output root followed by the source's path relative to the base folder. The
  // source is the dropped path followed by the names below it, so its components begin with
  // those of the dropped path, and with those of the base folder.
  const auto destination_of = [&](const std::string& source) {
    const auto parts = path_components(source);
    std::string dest = output_root;
    for (std::size_t i = base_parts.size(); i < parts.size(); ++i) {
      dest = child_path(dest, std::string(parts[i]));
    }
    return dest;
  };
  const auto consider = [&](const std::string& path, const std::string& name, EntryType type) {
    if (wanted(path, name, type, automatic, now)) {
      jobs.push_back(Job{path, destination_of(path)});
    }
  };

  // The dropped path itself always passes the walk's filters.
  consider(dropped, std::filesystem::path(dropped).filename().native(), start_type);
  if (!is_folder) return jobs;

  // Depth first, each folder's entries in byte order of their names, an entry before the
  // contents of its folder. Each level keeps its sorted names; its folder is already closed.
  struct Level {
    std::string folder;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  const auto open_level = [](const std::string& folder) {
    Level level{folder, read_folder(folder), 0};
    std::sort(level.entries.begin(), level.entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return level;
  };
  std::vector<Level> stack;
  stack.push_back(open_level(dropped));
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry entry = level.entries[level.next++];
    if (entry.name.starts_with('.')) continue;  // hidden, with everything below it
    const std::string path = child_path(level.folder, entry.name);
    if (entry.type == EntryType::Folder) {
      if (entry.name == kOutputFolderName || detail::path_equal(path, output_root)) continue;
      stack.push_back(open_level(path));  // invalidates `level`
      continue;
    }
    consider(path, entry.name, entry.type);
  }
  return jobs;
}

}  // namespace velmora
