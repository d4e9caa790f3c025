// Files refused before TagLib reads them: TagLib keeps every ID3v2 frame, RIFF chunk and MP4 atom
// of a file in memory, so a file of millions of tiny ones costs gigabytes however small it is.
// The own walks count them first, in memory that does not grow with them.
#include "tags/formats.hpp"
#include "tags/id3v2_frames.hpp"
#include "tags/taglib_glue.hpp"

#include <taglib/mpegheader.h>

#include <string>

namespace velmora::tags::detail {

namespace {

// Bytes read at a time while looking for an ID3v2 tag behind the start of an MPEG file.
constexpr std::size_t kScanWindow = 64 * 1024;

// Where TagLib's MPEG reader takes its ID3v2 tag from: the start of the file, or, when no valid
// MPEG frame starts it, the first "ID3" before the first valid frame (TagLib's own frame header
// check decides what is valid). Nothing when it takes none.
std::optional<std::uint64_t> mpeg_id3v2_offset(FdStream& s) {
  if (s.read_at(0, 3) == "ID3") return 0;
  BareFile f(&s);
  if (TagLib::MPEG::Header(&f, 0, true).isValid()) return std::nullopt;
  std::uint8_t before = 0, last = 0;
  for (std::uint64_t at = 0;; at += kScanWindow) {
    const std::string b = s.read_at(at, kScanWindow);
    if (b.empty()) return std::nullopt;
    for (std::size_t i = 0; i < b.size(); ++i) {
      const auto c = std::uint8_t(b[i]);
      if (last == 0xFF && c != 0xFF && (c & 0xE0) == 0xE0 &&
          TagLib::MPEG::Header(&f, long(at + i - 1), true).isValid())
        return std::nullopt;
      if (before == 'I' && last == 'D' && c == '3') return at + i - 2;
      before = last;
      last = c;
    }
  }
}

bool frames_beyond_limit(FdStream& s, std::uint64_t offset) {
  const auto walked = walk_id3v2(read_id3v2_tag(s, offset));
  return walked && walked->beyond_limit;
}

std::string more_than(FileType type, std::size_t limit, std::string_view what) {
  return read_failed(type) + ": more than " + std::to_string(limit) + " " + std::string(what);
}

}  // namespace

std::optional<std::string> refuse_flood(FdStream& s, FileType type) {
  const auto too_many_frames = [&] { return more_than(type, kMaxId3v2Frames, "ID3v2 frames"); };
  switch (type) {
    case FileType::MPEG:
    case FileType::AAC: {
      const auto at = mpeg_id3v2_offset(s);
      if (at && frames_beyond_limit(s, *at)) return too_many_frames();
      break;
    }
    case FileType::FLAC:
      // TagLib's FLAC reader takes an ID3v2 tag only at the start.
      if (frames_beyond_limit(s, 0)) return too_many_frames();
      break;
    case FileType::WAV:
    case FileType::AIFF: {
      std::size_t chunks = 0;
      std::optional<std::uint64_t> id3;
      walk_riff_chunks(s, type == FileType::AIFF, [&](const RiffChunk& c) {
        if (++chunks > kMaxRiffChunks) return false;
        // TagLib reads the first ID3 chunk, in either case of its name.
        if (!id3 && (c.id == "ID3 " || c.id == "id3 ")) id3 = c.offset;
        return true;
      });
      if (chunks > kMaxRiffChunks) return more_than(type, kMaxRiffChunks, "chunks");
      if (id3 && frames_beyond_limit(s, *id3)) return too_many_frames();
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace velmora::tags::detail
