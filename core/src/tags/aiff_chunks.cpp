#include "tags/bytes.hpp"
#include "tags/formats.hpp"

#include <algorithm>

namespace velmora::tags::detail {

std::vector<std::string> read_aiff_comments(FdStream& s) {
  std::vector<std::string> annotations, comments;
  const std::string h = s.read_at(0, 12);
  if (h.size() < 12 || h.compare(0, 4, "FORM") != 0) return {};
  const std::uint64_t file_end = std::min<std::uint64_t>(8 + std::uint64_t(be32(h, 4)),
                                                         std::uint64_t(std::max(0L, s.length())));
  const auto strip = [](std::string t) {
    while (!t.empty() && t.back() == '\0') t.pop_back();
    return text_from_bytes(t);
  };
  std::uint64_t p = 12;
  while (p + 8 <= file_end) {
    const std::string ch = s.read_at(p, 8);
    if (ch.size() < 8) break;
    const std::uint32_t len = be32(ch, 4);
    if (ch.compare(0, 4, "ANNO") == 0) {
      annotations.push_back(strip(s.read_at(p + 8, len)));
    } else if (ch.compare(0, 4, "COMT") == 0 && len >= 2) {
      const std::string body = s.read_at(p + 8, len);
      const std::size_t n = body.size() >= 2 ? be16(body, 0) : 0;
      std::size_t q = 2;
      for (std::size_t i = 0; i < n && q + 8 <= body.size(); ++i) {
        const std::size_t tlen = be16(body, q + 6);
        if (tlen > body.size() - q - 8) break;
        comments.push_back(strip(body.substr(q + 8, tlen)));
        q += 8 + tlen + (tlen & 1);
      }
    }
    p += 8 + std::uint64_t(len) + (len & 1);
  }
  annotations.insert(annotations.end(), comments.begin(), comments.end());
  return annotations;
}

}  // namespace velmora::tags::detail
