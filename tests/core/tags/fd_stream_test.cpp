// The file stream under the tag layer: moving the tail of a file for a larger or smaller block,
// and bytes within it, across the stream's one-chunk move buffer, as a string would.
#include "tags/fd_stream.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "test_support.hpp"

namespace velmora::tags::detail {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Bytes that differ at every offset within a chunk, so that a misplaced move shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 11);
  return s;
}

constexpr std::size_t kMiB = 1 << 20;

// Applies `steps` to one stream over a file of `size` patterned bytes (its move buffer is reused
// from step to step) and, by `apply`, to a string model of it: after each step the file equals
// the model.
template <typename Step, std::size_t N, typename Apply>
void run_against_model(std::size_t size, const Step (&steps)[N], Apply apply) {
  velmora::testing::TempDir dir;
  const fs::path file = dir.path() / "f";
  std::string model = pattern(size);
  std::ofstream(file, std::ios::binary) << model;
  auto opened = FdStream::open(file, true);
  ASSERT_TRUE(opened) << opened.error();
  FdStream& s = **opened;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    apply(s, model, step);
    ASSERT_EQ(s.error(), 0);
    ASSERT_EQ(static_cast<std::size_t>(s.length()), model.size());
    ASSERT_TRUE(read_all(file) == model);
  }
}

TEST(FdStream, InsertAndRemoveMoveTheTailAsAStringWould) {
  struct Step {
    const char* what;
    std::size_t start, replace, insert;  // insert == npos: removeBlock(start, replace)
  };
  static constexpr std::size_t kRemove = std::string::npos;
  // One stream for all steps: its move buffer is reused, small first, then across chunks.
  const Step steps[] = {
      {"grow by a few bytes near the end", 2 * kMiB + 100, 3, 10},
      {"grow across several chunks", 5, 2, 700},
      {"same size", 1000, 64, 64},
      {"shrink across several chunks", 17, 4096, 3},
      {"remove across several chunks", 100, kMiB + 7, kRemove},
      {"remove at the end", 2 * kMiB - 50, 10 * kMiB, kRemove},
      {"grow at the start", 0, 0, kMiB + 1},
  };
  run_against_model(2 * kMiB + 1234, steps, [](FdStream& s, std::string& model, const Step& step) {
    if (step.insert == kRemove) {
      s.removeBlock(step.start, step.replace);
      if (step.start < model.size()) model.erase(step.start, step.replace);
    } else {
      const std::string data(step.insert, 'x');
      s.insert(TagLib::ByteVector(data.data(), static_cast<unsigned>(data.size())), step.start,
               step.replace);
      model.replace(step.start, step.replace, data);
    }
  });
}

TEST(FdStream, MovedBytesAndResizedSpansAsAStringWould) {
  struct Step {
    const char* what;
    bool move;  // move_bytes(a, b, n); otherwise resize_span(a, n, b), the span then filled
    std::size_t a, b, n;
  };
  // Overlapping moves larger than the one-chunk move buffer show a chunk copied in the wrong
  // order; a resized span shows the tail moved to the wrong place.
  const Step steps[] = {
      {"towards the end, overlapping, across chunks", true, 10, 1000, 2 * kMiB + 5},
      {"towards the start, overlapping, across chunks", true, 900, 3, 2 * kMiB},
      {"apart", true, 0, kMiB + 17, 4096},
      {"nothing to move", true, 5, 5, kMiB},
      {"span grown across chunks", false, 100, kMiB + 300, 200},
      {"span shrunk", false, 50, 3, kMiB},
      {"span kept", false, 7, 64, 64},
  };
  run_against_model(2 * kMiB + 4321, steps, [](FdStream& s, std::string& model, const Step& step) {
    if (step.move) {
      s.move_bytes(step.a, step.b, step.n);
      const std::string moved = model.substr(step.a, step.n);
      model.replace(step.b, step.n, moved);
    } else {
      s.resize_span(step.a, step.n, step.b);
      const std::string span(step.b, 'y');
      s.write_at(step.a, span);
      model.replace(step.a, step.n, span);
    }
  });
}

TEST(FdStream, ReadOnlyStreamRefusesToMove) {
  velmora::testing::TempDir dir;
  const fs::path file = dir.path() / "f";
  std::ofstream(file, std::ios::binary) << "abcdef";
  auto opened = FdStream::open(file, false);
  ASSERT_TRUE(opened);
  (*opened)->insert(TagLib::ByteVector("xyz"), 1, 1);
  (*opened)->removeBlock(0, 2);
  (*opened)->move_bytes(0, 2, 3);
  (*opened)->resize_span(0, 1, 4);
  EXPECT_EQ((*opened)->error(), EBADF);
  EXPECT_EQ(read_all(file), "abcdef");
}

}  // namespace
}  // namespace velmora::tags::detail
