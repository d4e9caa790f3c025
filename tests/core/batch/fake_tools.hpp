// In-process stand-ins for ffmpeg and the tag layer: they play every failure of the per-file
// work and record what they were asked.
#pragma once

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>

#include "batch/normalise.hpp"
#include "test_util.hpp"
#include "text/text.hpp"

namespace velmora::test {

inline std::string loudnorm_text(const std::string& value) {
  return "[Parsed_loudnorm_0 @ 0x55]\n{\n\t\"input_i\" : \"" + value +
         "\",\n\t\"input_tp\" : \"-1.00\",\n\t\"target_offset\" : \"0.00\"\n}\n";
}

inline bool has_arg(const FfmpegCommand& c, const std::string& arg) {
  return std::find(c.args.begin(), c.args.end(), arg) != c.args.end();
}
inline bool is_measure(const FfmpegCommand& c) { return has_arg(c, "loudnorm=print_format=json"); }
inline bool is_encode(const FfmpegCommand& c) { return has_arg(c, "-map_metadata"); }
inline bool is_encoders(const FfmpegCommand& c) { return has_arg(c, "-encoders"); }

class FakeLayers {
 public:
  // What the stand-ins answer; change before the Jobs run.
  std::expected<SourceInfo, std::string> probe_result = SourceInfo{};
  std::expected<std::string, std::string> measure_result = loudnorm_text("-14.25");
  std::optional<std::string> encode_error;  // the encode writes its output, then fails with it
  std::expected<std::string, std::string> encoders_result = std::string(" A..... aac  AAC\n");
  std::optional<std::string> tag_error;
  // Called at the start of every encode, before anything is written (may block).
  std::function<void(const FfmpegCommand&)> on_encode;
  // Called once an encode has written its output, and when tags are written (either may throw).
  std::function<void()> on_encoded;
  std::function<void()> on_write_tags;
  std::function<void(const Job&)> on_probe;

  struct TagCall {
    fs::path source, temp;
    std::string ext;
    FileType file_type;
    std::string note;
  };

  JobTools tools() {
    return JobTools{
        .probe =
            [this](const fs::path& source, const std::string&) {
              if (on_probe) on_probe(Job{source, {}});
              return probe_result;
            },
        .command =
            [] {
              return FfmpegCommand{"/fake/ffmpeg", {"-nostdin", "-hide_banner", "-y"}};
            },
        .run = [this](const FfmpegCommand& c) { return run(c); },
        .write_tags = [this](const fs::path& s, const fs::path& t, const std::string& e, FileType f,
                             const std::string& n) -> std::expected<void, std::string> {
          {
            std::lock_guard lock(m_mutex);
            m_tag_calls.push_back({s, t, e, f, n});
          }
          if (on_write_tags) on_write_tags();
          if (tag_error) return std::unexpected(*tag_error);
          return {};
        },
    };
  }

  std::vector<FfmpegCommand> commands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
  }
  std::vector<TagCall> tag_calls() const {
    std::lock_guard lock(m_mutex);
    return m_tag_calls;
  }
  int count(bool (*kind)(const FfmpegCommand&)) const {
    int n = 0;
    for (const auto& c : commands()) n += kind(c);
    return n;
  }

 private:
  std::expected<std::string, std::string> run(const FfmpegCommand& c) {
    {
      std::lock_guard lock(m_mutex);
      m_commands.push_back(c);
    }
    if (is_encoders(c)) return encoders_result;
    if (is_measure(c)) return measure_result;
    if (is_encode(c)) {
      if (on_encode) on_encode(c);
      write_file(c.args.back(), "encoded");
      if (on_encoded) on_encoded();
      if (encode_error) return std::unexpected(*encode_error);
      return std::string("size=1kB");
    }
    return std::unexpected("unexpected command");
  }

  mutable std::mutex m_mutex;
  std::vector<FfmpegCommand> m_commands;
  std::vector<TagCall> m_tag_calls;
};

}  // namespace velmora::test
