// The cheap read-back of the note against the full read on the same bytes: whatever the cheap one
// confirms, the full read confirms too (so the check's verdicts are the full read's). The first
// input byte picks the tag kind looked in; the rest is the output file.
#include "memfile.hpp"
#include "tags/tags_detail.hpp"

using namespace velmora;
using velmora::tags::fuzz::check;
using velmora::tags::fuzz::MemFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr tags::TagKind kKinds[] = {tags::TagKind::VorbisComments, tags::TagKind::ID3v2,
                                             tags::TagKind::MP4};
  const tags::TagKind kind = kKinds[data[0] % 3];
  MemFile file(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!file.stream()) return 0;
  const std::filesystem::path path = file.stream()->name();
  static const std::string kNote = "[VLM -9.5 LUFS]";
  if (tags::detail::note_in_place(path, kind, kNote))
    check(tags::detail::note_in_full_read(path, kind, kNote).has_value());
  return 0;
}
