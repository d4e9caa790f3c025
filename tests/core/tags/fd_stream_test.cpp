// The file stream under the tag layer: moving the tail of a file for a larger or smaller block,
// across the stream's one-chunk move buffer, as a string would.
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

TEST(FdStream, InsertAndRemoveMoveTheTailAsAStringWould) {
  constexpr std::size_t kMiB = 1 << 20;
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
  velmora::testing::TempDir dir;
  const fs::path file = dir.path() / "f";
  std::string model = pattern(2 * kMiB + 1234);
  std::ofstream(file, std::ios::binary) << model;
  auto opened = FdStream::open(file, true);
  ASSERT_TRUE(opened) << opened.error();
  FdStream& s = **opened;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.insert == kRemove) {
      s.removeBlock(step.start, step.replace);
      if (step.start < model.size()) model.erase(step.start, step.replace);
    } else {
      const std::string data(step.insert, 'x');
      s.insert(TagLib::ByteVector(data.data(), static_cast<unsigned>(data.size())), step.start,
               step.replace);
      model.replace(step.start, step.replace, data);
    }
    ASSERT_EQ(s.error(), 0);
    ASSERT_EQ(static_cast<std::size_t>(s.length()), model.size());
    ASSERT_TRUE(read_all(file) == model);
  }
}

TEST(FdStream, ReadOnlyStreamRefusesToMove) {
  velmora::testing::TempDir dir;
  const fs::path file = dir.path() / "f";
  std::ofstream(file, std::ios::binary) << "abcdef";
  auto opened = FdStream::open(file, false);
  ASSERT_TRUE(opened);
  (*opened)->insert(TagLib::ByteVector("xyz"), 1, 1);
  (*opened)->removeBlock(0, 2);
  EXPECT_EQ((*opened)->error(), EBADF);
  EXPECT_EQ(read_all(file), "abcdef");
}

}  // namespace
}  // namespace velmora::tags::detail
