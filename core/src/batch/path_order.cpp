// Path order and equality of the batch: paths compared component by component, as bytes.
#include "batch/path_order.hpp"

#include <algorithm>
#include <cstring>

namespace velmora::detail {
namespace {

// Kinds in their sort order: the root, a leading ".", "..", then ordinary names.
enum class Kind { Root, Current, Parent, Normal };

struct Component {
  Kind kind;
  std::string_view bytes;
};

// Walks the components of a path the way the comparison sees them: empty components (repeated
// or trailing separators) and "." components are left out, except a "." that begins a relative
// path.
class Components {
 public:
  explicit Components(std::string_view path) : m_path(path) {}

  bool next(Component& out) {
    if (m_pos == 0 && !m_path.empty() && m_path[0] == '/') {
      m_pos = 1;
      m_first = false;
      out = {Kind::Root, m_path.substr(0, 1)};
      return true;
    }
    while (m_pos < m_path.size()) {
      auto end = m_path.find('/', m_pos);
      if (end == std::string_view::npos) end = m_path.size();
      std::string_view part = m_path.substr(m_pos, end - m_pos);
      m_pos = end + 1;
      const bool first = m_first;
      m_first = false;
      if (part.empty()) continue;
      if (part == ".") {
        if (first) {
          out = {Kind::Current, part};
          return true;
        }
        continue;
      }
      out = {part == ".." ? Kind::Parent : Kind::Normal, part};
      return true;
    }
    return false;
  }

 private:
  std::string_view m_path;
  std::size_t m_pos = 0;
  bool m_first = true;
};

int compare_bytes(std::string_view a, std::string_view b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  Components it(path);
  for (Component c{}; it.next(c);) out.push_back(c.bytes);
  return out;
}

std::string join_components(const std::vector<std::string_view>& components) {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

int compare_paths(std::string_view a, std::string_view b) {
  Components ca(a), cb(b);
  for (;;) {
    Component x{}, y{};
    const bool hx = ca.next(x), hy = cb.next(y);
    if (!hx || !hy) return hx == hy ? 0 : (hx ? 1 : -1);
    if (x.kind != y.kind) return x.kind < y.kind ? -1 : 1;
    if (x.kind == Kind::Normal) {
      if (const int c = compare_bytes(x.bytes, y.bytes); c != 0) return c;
    }
  }
}

}  // namespace velmora::detail
