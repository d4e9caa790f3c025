// The tag transfer: the source's tags of the kind its output uses, loudness entries dropped,
// the processing note as the comment.
#include "tags/tags_detail.hpp"

#include "text/text.hpp"

#include <taglib/aifffile.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

namespace velmora {

namespace {

using tags::detail::FdStream;
namespace detail = tags::detail;

constexpr const char* kPrefix = "Tags schreiben: ";
constexpr const char* kUnsupported =
    "Attempted to write a tag to a format that does not support it";
constexpr const char* kUnknown = "No format could be determined from the provided file";
constexpr const char* kNoteMissing = "Vermerk fehlt in der Ausgabe";
const TagLib::String kMp4Comment(
    "\xA9"
    "cmt",
    TagLib::String::Latin1);

std::unexpected<std::string> write_error(std::string_view what) {
  return std::unexpected(kPrefix + std::string(what));
}

// The bytes of the ID3v2 tag at `offset` (its header and the size it gives), as TagLib reads them;
// empty when there is none.
std::string id3v2_bytes(FdStream& s, std::uint64_t offset) {
  const std::string header = s.read_at(offset, 10);
  if (header.size() < 10 || header.compare(0, 3, "ID3") != 0) return {};
  std::uint32_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if (header[i] & 0x80) return header;
    size = (size << 7) | std::uint8_t(header[i]);
  }
  return s.read_at(offset, 10 + std::size_t(size));
}

// A source's ID3v2 frames as the writer carries them, independent of the source file, which can
// then be closed before anything is written.
std::optional<detail::Id3v2Frames> copy_frames(TagLib::ID3v2::Tag* tag, std::string_view raw) {
  if (!tag) return std::nullopt;
  return detail::copy_id3v2_frames(*tag, raw);
}

// A RIFF file read by TagLib, with the place of the chunk it took its ID3v2 tag from.
template <typename RiffFile>
class WithId3Chunk : public RiffFile {
 public:
  explicit WithId3Chunk(FdStream* s) : RiffFile(s) {}
  std::string id3v2_bytes(FdStream& s) {
    for (unsigned int i = 0; i < this->chunkCount(); ++i) {
      const TagLib::ByteVector name = this->chunkName(i);
      if (name == "ID3 " || name == "id3 ") return velmora::id3v2_bytes(s, this->chunkOffset(i));
    }
    return {};
  }
};

// WAV file with access to its chunks, for writing the INFO list in its own order (TagLib's
// INFO tag would sort the items by id).
class InfoWriter : public TagLib::RIFF::WAV::File {
 public:
  explicit InfoWriter(FdStream* s) : TagLib::RIFF::WAV::File(s, false) {}
  void set_info(const std::string& body) {
    const TagLib::ByteVector data(body.data(), static_cast<unsigned int>(body.size()));
    for (unsigned int i = 0; i < chunkCount(); ++i) {
      if (chunkName(i) == "LIST" && chunkData(i).startsWith("INFO")) {
        setChunkData(i, data);
        return;
      }
    }
    setChunkData("LIST", data, true);
  }
};

// Opens the temp output for reading and writing (never creating or truncating it) and checks
// that its content is of type `expected`.
std::expected<std::unique_ptr<FdStream>, std::string> open_output(const std::filesystem::path& temp,
                                                                  FileType expected) {
  auto opened = FdStream::open(temp, true);
  if (!opened) return write_error(opened.error());
  const auto type = detail::sniff_content(**opened);
  if (!type) return write_error(type.error());
  if (!*type) return write_error(kUnknown);
  if (**type != expected) return write_error(kUnsupported);
  return opened;
}

// The failure of a TagLib class to read the temp output: the OS text where there is one.
std::unexpected<std::string> output_unreadable(const FdStream& s, FileType type) {
  return write_error(s.error() ? text::os_error_text(s.error()) : detail::read_failed(type));
}

std::expected<bool, std::string> write_info(const std::vector<detail::InfoItem>& items,
                                            const std::filesystem::path& temp) {
  auto opened = open_output(temp, FileType::WAV);
  if (!opened) return std::unexpected(opened.error());
  FdStream& s = **opened;
  InfoWriter f(&s);
  if (!f.isValid()) return output_unreadable(s, FileType::WAV);
  f.set_info(detail::render_riff_info(items));
  if (s.error() != 0) return write_error(text::os_error_text(s.error()));
  return true;
}

// Replaces the temp output's item list by `items` (or only its comment when `items` is empty
// and `replace_all` is false) and puts "©cmt" = note last; the other atoms in the order of
// `order` (the source's item names), those not named there in TagLib's order.
std::expected<void, std::string> write_mp4(
    const std::filesystem::path& temp,
    const std::vector<std::pair<TagLib::String, TagLib::MP4::Item>>& items, bool replace_all,
    const std::vector<std::string>& order, const std::string& note) {
  auto opened = open_output(temp, FileType::MP4);
  if (!opened) return std::unexpected(opened.error());
  FdStream& s = **opened;
  {
    TagLib::MP4::File f(&s);
    if (!f.isValid()) return output_unreadable(s, FileType::MP4);
    TagLib::MP4::Tag* tag = f.tag();
    std::vector<TagLib::String> keys;
    for (const auto& [key, item] : tag->itemMap())
      if (replace_all || key == kMp4Comment) keys.push_back(key);
    for (const auto& k : keys) tag->removeItem(k);
    for (const auto& [key, item] : items) tag->setItem(key, item);
    tag->setItem(kMp4Comment, TagLib::StringList(TagLib::String(note, TagLib::String::UTF8)));
    if (!f.save() || s.error() != 0)
      return write_error(s.error() ? text::os_error_text(s.error())
                                   : "Saving the MP4 metadata failed");
  }
  // TagLib writes the items sorted by name.
  detail::order_ilst_atoms(s, order,
                           "\xA9"
                           "cmt");
  if (s.error() != 0) return write_error(text::os_error_text(s.error()));
  return {};
}

// The freeform name of an MP4 item key "----:mean:name", nothing for four-byte codes.
std::optional<std::string> freeform_name(const TagLib::String& key) {
  const std::string k = key.to8Bit(true);
  if (!k.starts_with("----:")) return std::nullopt;
  const auto colon = k.find(':', 5);
  return colon == std::string::npos ? std::string() : k.substr(colon + 1);
}

// The note alone, in the main tag kind of the temp output's type. Gives that kind.
std::expected<tags::TagKind, std::string> last_step(const std::filesystem::path& temp,
                                                    const std::string& note) {
  const auto read = tags::read_tagged(temp);
  if (!read) return std::unexpected(read.error());
  switch (read->file_type) {
    case FileType::MPEG:
    case FileType::AAC:
    case FileType::WAV:
    case FileType::AIFF: {
      auto opened = FdStream::open(temp, true);
      if (!opened) return write_error(opened.error());
      const auto r = detail::edit_id3v2(**opened, [&](TagLib::ID3v2::Tag& tag) {
        tag.removeFrames("COMM");
        auto* c = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
        c->setLanguage("XXX");
        c->setText(TagLib::String(note, TagLib::String::UTF8));
        tag.addFrame(c);
      });
      if (!r) return std::unexpected(r.error());
      return tags::TagKind::ID3v2;
    }
    case FileType::MP4: {
      const auto r = write_mp4(temp, {}, false, {}, note);
      if (!r) return std::unexpected(r.error());
      return tags::TagKind::MP4;
    }
    default:
      return write_error(kUnsupported);
  }
}

enum class Branch { FLAC, AIFF, MP3, M4A, WAV, Opus, Speex, Vorbis };

Branch branch_of(const std::string& ext, FileType file_type) {
  if (ext == "flac") return Branch::FLAC;
  if (ext == "aiff" || ext == "aif") return Branch::AIFF;
  if (ext == "mp3") return Branch::MP3;
  if (ext == "m4a") return Branch::M4A;
  if (ext == "wav") return Branch::WAV;
  if (file_type == FileType::Opus) return Branch::Opus;
  if (file_type == FileType::OggSpeex) return Branch::Speex;
  return Branch::Vorbis;
}

}  // namespace

namespace tags::detail {

std::expected<TagKind, std::string> transfer_tags(const std::filesystem::path& source,
                                                  const std::filesystem::path& output,
                                                  const std::string& ext, FileType file_type,
                                                  const std::string& note) {
  const Branch branch = branch_of(ext, file_type);
  bool written = false;
  // Where the note goes: the comment of the output's own tag kind.
  TagKind kind = branch == Branch::M4A ? TagKind::MP4
                 : branch == Branch::MP3 || branch == Branch::AIFF || branch == Branch::WAV
                     ? TagKind::ID3v2
                     : TagKind::VorbisComments;
  auto* factory = TagLib::ID3v2::FrameFactory::instance();

  switch (branch) {
    case Branch::FLAC: {
      tags::VorbisComments comments;
      {
        auto opened = FdStream::open(source, false);
        if (!opened) return std::unexpected(opened.error());
        FdStream& s = **opened;
        TagLib::FLAC::File f(&s, factory);
        const auto meta =
            f.isValid() ? detail::read_flac_metadata(s, detail::FlacKeep::Tags) : std::nullopt;
        if (!meta) return std::unexpected(detail::read_failed(FileType::FLAC));
        for (const auto& b : meta->blocks) {
          if (b.type != detail::kFlacVorbisComment) continue;
          comments = detail::parse_vorbis_block(b.body);
          break;
        }
        comments.pictures.clear();
        for (const auto& b : meta->blocks) {
          if (b.type != detail::kFlacPicture) continue;
          const auto type = detail::flac_picture_type(b.body);
          if (!type) return std::unexpected("A FLAC picture block could not be read");
          // One file icon and one other file icon at most: a later one replaces the earlier.
          auto& pics = comments.pictures;
          if (*type == 1 || *type == 2) {
            std::erase_if(
                pics, [&](const std::string& p) { return detail::flac_picture_type(p) == type; });
          }
          pics.push_back(b.body);
        }
      }
      const auto r = tags::write_vorbis_comments(comments, output, note);
      if (!r) return std::unexpected(r.error());
      written = *r;
      break;
    }
    case Branch::Vorbis:
    case Branch::Opus:
    case Branch::Speex: {
      const FileType t = branch == Branch::Opus    ? FileType::Opus
                         : branch == Branch::Speex ? FileType::OggSpeex
                                                   : FileType::OggVorbis;
      std::optional<tags::VorbisComments> comments;
      {
        auto opened = FdStream::open(source, false);
        if (!opened) return std::unexpected(opened.error());
        std::unique_ptr<TagLib::Ogg::File> f;
        if (t == FileType::OggVorbis)
          f = std::make_unique<TagLib::Ogg::Vorbis::File>(opened->get());
        if (t == FileType::Opus) f = std::make_unique<TagLib::Ogg::Opus::File>(opened->get());
        if (t == FileType::OggSpeex) f = std::make_unique<TagLib::Ogg::Speex::File>(opened->get());
        if (f->isValid()) comments = detail::read_ogg_comments(*f, t);
        if (!comments) return std::unexpected(detail::read_failed(t));
      }
      const auto r = tags::write_vorbis_comments(*comments, output, note);
      if (!r) return std::unexpected(r.error());
      written = *r;
      break;
    }
    case Branch::MP3:
    case Branch::AIFF: {
      std::optional<detail::Id3v2Frames> frames;
      {
        auto opened = FdStream::open(source, false);
        if (!opened) return std::unexpected(opened.error());
        FdStream& s = **opened;
        if (branch == Branch::MP3) {
          TagLib::MPEG::File f(&s, factory);
          if (!f.isValid()) return std::unexpected(detail::read_failed(FileType::MPEG));
          frames = copy_frames(f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr, id3v2_bytes(s, 0));
        } else {
          WithId3Chunk<TagLib::RIFF::AIFF::File> f(&s);
          if (!f.isValid()) return std::unexpected(detail::read_failed(FileType::AIFF));
          frames = copy_frames(f.hasID3v2Tag() ? f.tag() : nullptr, f.id3v2_bytes(s));
        }
      }
      const auto r = tags::write_id3v2_tag(std::move(frames), output, note);
      if (!r) return std::unexpected(r.error());
      written = *r;
      break;
    }
    case Branch::WAV: {
      std::vector<detail::InfoItem> info;
      std::optional<detail::Id3v2Frames> frames;
      {
        auto opened = FdStream::open(source, false);
        if (!opened) return std::unexpected(opened.error());
        FdStream& s = **opened;
        WithId3Chunk<TagLib::RIFF::WAV::File> f(&s);
        if (!f.isValid()) return std::unexpected(detail::read_failed(FileType::WAV));
        info = detail::read_riff_info(s);
        frames = copy_frames(f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr, f.id3v2_bytes(s));
      }
      if (!info.empty()) {
        const auto icmt = std::find_if(info.begin(), info.end(), [](const auto& it) {
          return text::ascii_iequal(it.id, "ICMT");
        });
        if (icmt != info.end()) info.erase(icmt);
        info.push_back({"ICMT", note});
        const auto r = write_info(info, output);
        if (!r) return std::unexpected(r.error());
        written = true;
        kind = TagKind::RiffInfo;
      }
      const auto r = tags::write_id3v2_tag(std::move(frames), output, note);
      if (!r) return std::unexpected(r.error());
      written = written || *r;
      break;
    }
    case Branch::M4A: {
      std::optional<std::vector<std::pair<TagLib::String, TagLib::MP4::Item>>> items;
      std::vector<std::string> order;
      {
        auto mp4 = tags::read_mp4_file(source);
        if (!mp4) return std::unexpected(mp4.error());
        if (mp4->has_item_list()) {
          order = detail::read_ilst_keys(*mp4->stream);
          items.emplace();
          for (const auto& [key, item] : mp4->file->tag()->itemMap()) {
            if (const auto name = freeform_name(key); name && tags::is_loudness_key(*name))
              continue;
            if (key == kMp4Comment) continue;
            items->emplace_back(key, item);
          }
        }
      }
      if (items) {
        if (auto r = write_mp4(output, *items, true, order, note); !r)
          return std::unexpected(r.error());
        written = true;
      }
      break;
    }
  }

  if (written) return kind;
  return last_step(output, note);
}

std::expected<void, std::string> check_note(const std::filesystem::path& output, TagKind kind,
                                            const std::string& note) {
  // The usual output answers from the bytes that hold its note; the full read gives the verdict
  // on every other.
  if (note_in_place(output, kind, note)) return {};
  const auto read = read_tagged(output);
  if (!read) return write_error(read.error());
  for (const auto& tag : read->tags) {
    if (tag.kind != kind) continue;
    for (const auto& item : tag.items)
      if (item.comment && item.description.empty() && item.text == note) return {};
  }
  return write_error(kNoteMissing);
}

}  // namespace tags::detail

std::expected<void, std::string> write_tags(const std::filesystem::path& source,
                                            const std::filesystem::path& output,
                                            const std::string& ext, FileType file_type,
                                            const std::string& note) {
  // An output counts as done only when a fresh read finds the note where it belongs: a writer
  // that reports success without it would let the file be normalised again.
  const auto kind = tags::detail::transfer_tags(source, output, ext, file_type, note);
  if (!kind) return std::unexpected(kind.error());
  return tags::detail::check_note(output, *kind, note);
}

}  // namespace velmora
