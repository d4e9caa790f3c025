#include "tags/bytes.hpp"
#include "tags/formats.hpp"

#include <algorithm>

namespace velmora::tags::detail {

std::vector<InfoItem> read_riff_info(FdStream& s) {
  std::vector<InfoItem> items;
  const std::string h = s.read_at(0, 12);
  if (h.size() < 12 || h.compare(0, 4, "RIFF") != 0) return items;
  const std::uint64_t file_end = std::min<std::uint64_t>(8 + std::uint64_t(le32(h, 4)),
                                                         std::uint64_t(std::max(0L, s.length())));
  std::uint64_t p = 12;
  while (p + 8 <= file_end) {
    const std::string ch = s.read_at(p, 8);
    if (ch.size() < 8) break;
    const std::uint32_t len = le32(ch, 4);
    if (ch.compare(0, 4, "LIST") == 0 && len >= 4) {
      const std::string body = s.read_at(p + 8, len);
      if (body.size() >= 4 && body.compare(0, 4, "INFO") == 0) {
        std::size_t q = 4;
        while (q + 8 <= body.size()) {
          const std::uint32_t ilen = le32(body, q + 4);
          if (ilen > body.size() - q - 8) break;
          std::string value = body.substr(q + 8, ilen);
          while (!value.empty() && value.back() == '\0') value.pop_back();
          items.push_back({body.substr(q, 4), std::move(value)});
          q += 8 + ilen + (ilen & 1);
        }
        return items;
      }
    }
    p += 8 + std::uint64_t(len) + (len & 1);
  }
  return items;
}

std::string render_riff_info(const std::vector<InfoItem>& items) {
  std::string out = "INFO";
  for (const auto& it : items) {
    out += it.id;
    const std::uint32_t len = std::uint32_t(it.value.size() + 1);
    put_le32(out, len);
    out += it.value;
    out.push_back('\0');
    if (len & 1) out.push_back('\0');
  }
  return out;
}

}  // namespace velmora::tags::detail
