#include "tags/bytes.hpp"
#include "tags/formats.hpp"

#include <algorithm>

namespace velmora::tags::detail {

std::optional<FlacMetadata> read_flac_metadata(FdStream& s) {
  FlacMetadata m;
  const std::uint64_t off = skip_id3v2(s);
  if (s.read_at(off, 4) != "fLaC") return std::nullopt;
  std::uint64_t p = off + 4;
  m.start = p;
  for (;;) {
    const std::string h = s.read_at(p, 4);
    if (h.size() < 4) return std::nullopt;
    const bool last = std::uint8_t(h[0]) & 0x80;
    const std::uint8_t type = std::uint8_t(h[0]) & 0x7F;
    const std::uint32_t len = be32(h, 0) & 0xFFFFFF;
    if (type == 127) return std::nullopt;
    std::string body = s.read_at(p + 4, len);
    if (body.size() != len) return std::nullopt;
    m.blocks.push_back({type, std::move(body)});
    p += 4 + len;
    if (last) break;
  }
  if (m.blocks.empty() || m.blocks.front().type != 0) return std::nullopt;
  m.end = p;
  return m;
}

std::expected<void, std::string> write_flac_comments(FdStream& s, const FlacMetadata& old,
                                                     const VorbisComments& comments) {
  std::vector<FlacBlock> blocks;
  for (const auto& b : old.blocks)
    if (b.type != kFlacPadding && b.type != kFlacVorbisComment && b.type != kFlacPicture)
      blocks.push_back(b);
  blocks.push_back({kFlacVorbisComment, render_vorbis_block(comments, false)});
  for (const auto& p : comments.pictures) blocks.push_back({kFlacPicture, p});

  std::uint64_t size = 0;
  for (const auto& b : blocks) {
    if (b.body.size() > 0xFFFFFF) return std::unexpected("FLAC: a metadata block is too large");
    size += 4 + b.body.size();
  }
  const std::uint64_t space = old.end - old.start;
  std::optional<std::uint64_t> padding;
  bool in_place = true;
  if (size == space) {
    padding.reset();
  } else if (size + 4 <= space && space - size - 4 <= 0xFFFFFF) {
    padding = space - size - 4;
  } else {
    padding = 1024;
    in_place = false;
  }
  if (padding) blocks.push_back({kFlacPadding, std::string(*padding, '\0')});

  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const bool last = i + 1 == blocks.size();
    out.push_back(char((last ? 0x80 : 0) | blocks[i].type));
    put_be24(out, std::uint32_t(blocks[i].body.size()));
    out += blocks[i].body;
  }
  if (in_place) {
    s.write_at(old.start, out);
  } else {
    s.insert(TagLib::ByteVector(out.data(), static_cast<unsigned int>(out.size())),
             static_cast<unsigned long>(old.start), static_cast<unsigned long>(space));
  }
  return {};
}

}  // namespace velmora::tags::detail
