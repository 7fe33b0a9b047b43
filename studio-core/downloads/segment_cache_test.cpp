/*
 * Exercises the segment cache against real files in temporary directories: path naming, the
 * acceptance check, marker parsing, planning, folding and reuse. Tables pair file contents with
 * the expected reading, and the later tests run prepare, mark and fold in the order a download
 * would. Steps within a test build on the files left by earlier ones, so their order matters.
 */
#include "studio-core/downloads/segment_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/testkit/temp_dir.h"

namespace tessarix::studio {
namespace {

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// ftruncate sets the length without writing data, so on a file system with sparse files even the
// 512 GiB case takes hardly any space.
void sized_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(SegmentCache, NamesReplaceTheLastExtension) {
  EXPECT_EQ(partial_file("/m/x.safetensors"), "/m/x.part");
  EXPECT_EQ(segments_folder("/m/x.safetensors"), "/m/x.segments");
  EXPECT_EQ(download_lock_file("/m/x"), "/m/x.download-lock");
  // The leading dot belongs to the stem, so the suffix is appended instead of replacing the whole
  // name.
  EXPECT_EQ(partial_file("/m/.hidden"), "/m/.hidden.part");
  EXPECT_EQ(partial_file("/m/a.tar.gz"), "/m/a.tar.part");
}

TEST(SegmentCache, CheckAcceptsOnlyWellFormedCaches) {
  struct Case {
    std::uint64_t data;
    std::optional<std::string> mib;
    std::uint64_t expected;
    std::optional<std::uint64_t> segment_mib;  // none: not accepted
  };
  // The rows cover the default of 16 without a size file, both sides of the 4 to 64 range, stray
  // whitespace, a length that differs from the expected one, and the data size limits at 0 and
  // just above the maximum.
  const Case cases[] = {
      {10, std::nullopt, 0, 16},
      {10, "8", 10, 8},
      {10, "+8", 0, 8},
      {10, "16\n", 0, std::nullopt},
      {10, "3", 0, std::nullopt},
      {10, "65", 0, std::nullopt},
      {10, " 8", 0, std::nullopt},
      {10, "8", 11, std::nullopt},
      {0, "8", 0, std::nullopt},
      {kMaxDownloadBytes, "64", 0, 64},
      {kMaxDownloadBytes + 1, "64", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path dir = t / "x.segments";
    sized_file(dir / "data", c.data);
    if (c.mib) write_file(dir / "segment-mib", *c.mib);
    auto got = check_segment_cache(dir, c.expected);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->has_value(), c.segment_mib.has_value()) << c.data << " " << c.mib.value_or("-");
    if (c.segment_mib) {
      EXPECT_EQ((*got)->segment_mib, *c.segment_mib);
      EXPECT_EQ((*got)->total, c.data);
    }
  }
  TempDir t;
  // A missing directory is an ordinary "no cache", not an error; the undecodable size file below
  // must fail instead.
  EXPECT_FALSE(check_segment_cache(t / "none", 0)->has_value());
  sized_file(t / "bad" / "data", 5);
  write_file(t / "bad" / "segment-mib", "\xff\xfe");
  EXPECT_FALSE(check_segment_cache(t / "bad", 0).ok());
}

TEST(SegmentCache, MarkersPlansAndFolding) {
  TempDir t;
  fs::path dir = t / "m.segments";
  fs::create_directories(dir);
  // For a segment of 100 bytes, "101" claims too much and the twenty nines overflow 64 bits, so
  // both count as 0, whereas an empty file counts as 100.
  const std::pair<std::optional<std::string>, std::uint64_t> markers[] = {
      {std::nullopt, 0}, {"0", 0}, {"", 100}, {"42", 42}, {"+42", 42}, {"101", 0}, {"4x", 0}, {"99999999999999999999", 0}};
  for (const auto& [text, done] : markers) {
    // Clears the previous row's marker, so that the row without text really tests a missing file.
    fs::remove(dir / "0.done");
    if (text) write_file(dir / "0.done", *text);
    EXPECT_EQ(read_segment_marker(dir, 0, 100), done) << text.value_or("-");
  }
  ASSERT_TRUE(write_segment_marker(dir, 400, 7).ok());
  EXPECT_EQ(read_file(dir / "400.done"), "7");
  // Replaces the "7" written above with an empty marker, so the same segment now reads as its full
  // 100 bytes.
  ASSERT_TRUE(mark_segment_done(dir, 400).ok());
  EXPECT_EQ(read_segment_marker(dir, 400, 500), 100u);

  auto plan = segment_plan_new(10 * kMiB, 4);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[2].start, 8 * kMiB);
  EXPECT_EQ(plan[2].length(), 2 * kMiB);

  // First segment half done, second complete: only the half survives.
  fs::path part = t / "m.part";
  auto cache = prepare_segment_cache(part, 10 * kMiB, 4);
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(fs::file_size(cache->dir / "data"), 10 * kMiB);
  ASSERT_TRUE(write_segment_marker(cache->dir, 0, 2 * kMiB).ok());
  // The second segment starts at 4 MiB, behind the 2 MiB gap left in the first, so folding must
  // drop it.
  ASSERT_TRUE(mark_segment_done(cache->dir, 4 * kMiB).ok());
  ASSERT_TRUE(fold_segment_cache(*cache, part).ok());
  EXPECT_EQ(fs::file_size(part), 2 * kMiB);
  EXPECT_FALSE(fs::exists(cache->dir));
}

TEST(SegmentCache, PreparingReusesValidCachesAndSingleStreamOwnsAPartFile) {
  TempDir t;
  fs::path part = t / "f.part";
  auto first = prepare_segment_cache(part, 8 * kMiB, 4);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(mark_segment_done(first->dir, 0).ok());
  auto again = prepare_segment_cache(part, 8 * kMiB, 16);  // the old segmentation wins
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->segment_mib, 4u);
  EXPECT_TRUE(fs::exists(again->dir / "0.done"));
  auto other = prepare_segment_cache(part, 9 * kMiB, 16);  // another size: rebuilt
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->segment_mib, 16u);
  // A leftover empty marker would be dangerous here: under the new plan one 16 MiB segment covers
  // all 9 MiB, and the marker would declare it complete.
  EXPECT_FALSE(fs::exists(other->dir / "0.done"));

  // The rebuilt cache still exists at this point, so the call has to choose between it and the
  // part file.
  write_file(part, "abc");
  ASSERT_TRUE(prepare_single_stream(part, 0).ok());
  EXPECT_FALSE(fs::exists(other->dir));
  EXPECT_EQ(read_file(part), "abc");

  // A bare file name has no parent path, so preparing fails before it creates a directory.
  EXPECT_EQ(prepare_segment_cache("f.part", 10, 4).error().text(), kTextBadCacheDir);
  EXPECT_TRUE(is_same_directory(t.path() / "." / "", t.path()));
  EXPECT_FALSE(is_same_directory(t.path() / "sub", t.path()));
}

}  // namespace
}  // namespace tessarix::studio
