// The MP4 item list (moov/udta/meta/ilst): the names of its atoms in order, and their reordering
// in place.
#include "tags/bytes.hpp"
#include "tags/formats.hpp"

#include <algorithm>

namespace velmora::tags::detail {

namespace {
struct Atom {
  std::uint64_t offset, header, size;  // size includes the header
  std::string type;
};

std::optional<Atom> find_child(FdStream& s, std::uint64_t from, std::uint64_t to,
                               std::string_view type) {
  std::uint64_t p = from;
  while (p + 8 <= to) {
    const std::string h = s.read_at(p, 16);
    if (h.size() < 8) return std::nullopt;
    std::uint64_t size = be32(h, 0), header = 8;
    if (size == 1) {
      if (h.size() < 16) return std::nullopt;
      size = be64(h, 8);
      header = 16;
    } else if (size == 0) {
      size = to - p;
    }
    if (size < header || size > to - p) return std::nullopt;
    if (h.compare(4, 4, type) == 0) return Atom{p, header, size, std::string(type)};
    p += size;
  }
  return std::nullopt;
}

// The body of moov/udta/meta/ilst and its offset, nothing when the file has none.
std::optional<std::pair<std::uint64_t, std::string>> read_ilst(FdStream& s) {
  const std::uint64_t end = std::uint64_t(std::max(0L, s.length()));
  auto moov = find_child(s, 0, end, "moov");
  if (!moov) return std::nullopt;
  auto udta = find_child(s, moov->offset + moov->header, moov->offset + moov->size, "udta");
  if (!udta) return std::nullopt;
  auto meta = find_child(s, udta->offset + udta->header, udta->offset + udta->size, "meta");
  if (!meta) return std::nullopt;
  auto ilst = find_child(s, meta->offset + meta->header + 4, meta->offset + meta->size, "ilst");
  if (!ilst) return std::nullopt;
  const std::uint64_t body_at = ilst->offset + ilst->header;
  std::string body = s.read_at(body_at, std::size_t(ilst->size - ilst->header));
  if (body.size() != ilst->size - ilst->header) return std::nullopt;
  return std::pair{body_at, std::move(body)};
}

// The atoms of an ilst body, nothing when it is not a plain list of atoms.
std::optional<std::vector<std::string_view>> split_atoms(std::string_view body) {
  std::vector<std::string_view> atoms;
  std::size_t p = 0;
  while (p + 8 <= body.size()) {
    std::uint64_t size = be32(body, p);
    if (size == 1 && p + 16 <= body.size()) size = be64(body, p + 8);
    if (size < 8 || size > body.size() - p) return std::nullopt;
    atoms.push_back(body.substr(p, std::size_t(size)));
    p += std::size_t(size);
  }
  if (p != body.size()) return std::nullopt;
  return atoms;
}

// An item's name as TagLib gives it: the four-byte code, or "----:" + mean + ":" + name for a
// freeform atom whose first two children are "mean" and "name".
std::string atom_key(std::string_view atom) {
  const std::string_view type = atom.substr(4, 4);
  if (type != "----") return std::string(type);
  std::string key = "----";
  std::size_t p = 8;
  for (const char* child : {"mean", "name"}) {
    if (p + 12 > atom.size()) return key;
    const std::uint32_t size = be32(atom, p);
    if (size < 12 || size > atom.size() - p || atom.substr(p + 4, 4) != child) return key;
    key += ':';
    key += atom.substr(p + 12, size - 12);
    p += size;
  }
  return key;
}
}  // namespace

std::vector<std::string> read_ilst_keys(FdStream& s) {
  std::vector<std::string> keys;
  const auto ilst = read_ilst(s);
  if (!ilst) return keys;
  const auto atoms = split_atoms(ilst->second);
  if (!atoms) return keys;
  for (const auto atom : *atoms) keys.push_back(atom_key(atom));
  return keys;
}

void order_ilst_atoms(FdStream& s, const std::vector<std::string>& order, std::string_view last) {
  const auto ilst = read_ilst(s);
  if (!ilst) return;
  const auto atoms = split_atoms(ilst->second);
  if (!atoms) return;  // not a plain atom list: left alone
  std::vector<std::pair<std::size_t, std::string_view>> ranked;
  for (const auto atom : *atoms) {
    const std::string key = atom_key(atom);
    std::size_t rank = std::find(order.begin(), order.end(), key) - order.begin();
    if (atom.substr(4, 4) == last) rank = order.size() + 1;
    ranked.emplace_back(rank, atom);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string body;
  for (const auto& [rank, atom] : ranked) body += atom;
  if (body != ilst->second) s.write_at(ilst->first, body);
}

}  // namespace velmora::tags::detail
