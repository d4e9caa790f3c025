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
}  // namespace

void move_ilst_atoms_last(FdStream& s, std::string_view name) {
  const std::uint64_t end = std::uint64_t(std::max(0L, s.length()));
  auto moov = find_child(s, 0, end, "moov");
  if (!moov) return;
  auto udta = find_child(s, moov->offset + moov->header, moov->offset + moov->size, "udta");
  if (!udta) return;
  auto meta = find_child(s, udta->offset + udta->header, udta->offset + udta->size, "meta");
  if (!meta) return;
  auto ilst = find_child(s, meta->offset + meta->header + 4, meta->offset + meta->size, "ilst");
  if (!ilst) return;
  const std::uint64_t body_at = ilst->offset + ilst->header;
  const std::string body = s.read_at(body_at, std::size_t(ilst->size - ilst->header));
  if (body.size() != ilst->size - ilst->header) return;
  std::string front, back;
  std::size_t p = 0;
  while (p + 8 <= body.size()) {
    std::uint64_t size = be32(body, p);
    if (size == 1 && p + 16 <= body.size()) size = be64(body, p + 8);
    if (size < 8 || size > body.size() - p) return;  // not a plain atom list: leave it alone
    const std::string atom = body.substr(p, std::size_t(size));
    (std::string_view(atom).substr(4, 4) == name ? back : front) += atom;
    p += std::size_t(size);
  }
  if (p != body.size() || back.empty()) return;
  s.write_at(body_at, front + back);
}

}  // namespace velmora::tags::detail
