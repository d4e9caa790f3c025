#include "tags/bytes.hpp"
#include "tags/formats.hpp"

#include <algorithm>

namespace velmora::tags::detail {

std::optional<VorbisComments> parse_vorbis_block(std::string_view d) {
  VorbisComments c;
  std::size_t p = 0;
  if (d.size() < 8) return std::nullopt;
  const std::uint32_t vlen = le32(d, 0);
  p = 4;
  if (vlen > d.size() - p) return std::nullopt;
  c.vendor = std::string(d.substr(p, vlen));
  p += vlen;
  if (d.size() - p < 4) return std::nullopt;
  const std::uint32_t count = le32(d, p);
  p += 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (d.size() - p < 4) return std::nullopt;
    const std::uint32_t len = le32(d, p);
    p += 4;
    if (len > d.size() - p) return std::nullopt;
    const std::string_view f = d.substr(p, len);
    p += len;
    const auto eq = f.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;  // not a field; skipped
    c.fields.push_back({std::string(f.substr(0, eq)), std::string(f.substr(eq + 1))});
  }
  return c;
}

namespace {
std::string base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v =
        (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(k[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    const std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += {k[(v >> 18) & 63], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += {k[(v >> 18) & 63], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}
}  // namespace

std::string render_vorbis_block(const VorbisComments& c, bool pictures_as_fields) {
  std::vector<VorbisField> fields = c.fields;
  if (pictures_as_fields) {
    // Pictures go before the last field, which is the comment the writer appended.
    const auto at = fields.empty() ? fields.end() : fields.end() - 1;
    std::vector<VorbisField> pics;
    for (const auto& p : c.pictures) pics.push_back({"METADATA_BLOCK_PICTURE", base64(p)});
    fields.insert(at, pics.begin(), pics.end());
  }
  std::string out;
  put_le32(out, std::uint32_t(c.vendor.size()));
  out += c.vendor;
  put_le32(out, std::uint32_t(fields.size()));
  for (const auto& f : fields) {
    put_le32(out, std::uint32_t(f.name.size() + 1 + f.value.size()));
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

std::optional<std::uint32_t> flac_picture_type(std::string_view b) {
  std::size_t p = 0;
  const auto need = [&](std::size_t n) { return b.size() - p >= n; };
  if (!need(8)) return std::nullopt;
  const std::uint32_t type = be32(b, 0);
  p = 4;
  for (int text = 0; text < 2; ++text) {  // MIME type, description
    if (!need(4)) return std::nullopt;
    const std::uint32_t len = be32(b, p);
    p += 4;
    if (!need(len)) return std::nullopt;
    p += len;
  }
  if (!need(20)) return std::nullopt;
  const std::uint32_t data = be32(b, p + 16);
  p += 20;
  if (!need(data)) return std::nullopt;
  return type;
}

}  // namespace velmora::tags::detail
