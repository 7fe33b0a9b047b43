/*
 * The files are built in memory from a header text and data, written to a temporary folder and
 * given to check_safetensors_file. A table covers accepted files and then refusals, comparing the
 * full error chain, so a change in the wording, in the reported position or in which check comes
 * first shows up here. A second test covers the size limit and paths that are no regular file or
 * do not exist.
 */
#include "studio-core/files/safetensors.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tests/testkit/fifo.h"
#include "tests/testkit/safetensors_file.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio {
namespace {

// The 8-byte little-endian header length, then the header, then the data.
std::string file_of(std::string_view header, std::string_view data = "", std::optional<std::uint64_t> length = {}) {
  // `length` lets a case claim a header size other than the real one; without it the two agree.
  const std::uint64_t n = length.value_or(header.size());
  std::string out;
  // Shifts out the lowest byte first: 4000 is 0x0FA0, so A0, 0F and six zeros.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + std::string(header) + std::string(data);
}

// A header of one tensor named "w".
std::string one(std::string_view entry) { return R"({"w":)" + std::string(entry) + "}"; }

// The sizes of accepted tensors work out to their offsets: F16 with [2,2] is 16 * 2 * 2 = 64 bits,
// so 8 bytes, and U8 with an empty shape is 1 byte. "Q9" is not in the dtype table, so 7 bytes for
// a shape of [3] are taken as given.
TEST(Safetensors, TakesWhatTheLoaderTakesAndSaysWhereTheRestFails) {
  testkit::TempDir dir;
  // Its header is 64 bytes long, which the cut case relies on: 38 bytes kept, less the 8 of the
  // length, leave 30.
  const std::string whole = testkit::tiny_safetensors();
  struct Case {
    const char* what;
    std::string bytes;
    // Holds the whole error chain. Columns count from 1 at the start of the header, not of the
    // file: in {"w":} the "}" met in place of a value is column 6.
    std::string cause;  // empty: taken
  };
  // Some refusals are chosen so that a looser check would let them pass. The overflowing shape
  // needs 32 * 2^32 * 2^32 = 2^69 bits, which would wrap to 0 and agree with offsets [0,0]. Three
  // F4 elements are 12 bits, which would round down to the 1 byte the offsets give. The length
  // 100,000,001 also runs past its small file, so its error shows that the range is tested first.
  // Three offsets pass the JSON codec and fail after it, hence a text without the header prefix.
  const Case cases[] = {
      {"the test kit's file", whole, ""},
      {"an empty map", file_of("{}"), ""},
      {"metadata of texts",
       file_of(R"({"__metadata__":{"format":"pt"},"w":{"dtype":"F16","shape":[2,2],"data_offsets":[0,8]}})",
               "12345678"), ""},
      {"null metadata", file_of(R"({"__metadata__":null,"a":{"dtype":"U8","shape":[],"data_offsets":[0,1]}})", "x"),
       ""},
      {"an empty tensor beside another, two tensors listed out of order",
       file_of(R"({"b":{"dtype":"I32","shape":[1],"data_offsets":[3,7]},)"
               R"("e":{"dtype":"F32","shape":[4,0],"data_offsets":[0,0]},)"
               R"("a":{"dtype":"BOOL","shape":[3],"data_offsets":[0,3]}})",
               "1234567"), ""},
      {"a dtype this check does not know", file_of(one(R"({"dtype":"Q9","shape":[3],"data_offsets":[0,7]})"), "1234567"),
       ""},
      {"four-bit elements", file_of(one(R"({"dtype":"F4","shape":[6],"data_offsets":[0,3]})"), "123"), ""},

      {"an 8-byte file whose header length says 4,000", file_of("", "", 4000),
       "the header length 4000 runs past the end of the file (0 bytes follow it)"},
      {"a 10-byte file", file_of("{}", "", 16), "the header length 16 runs past the end of the file (2 bytes follow it)"},
      {"a 38-byte file cut inside its header", whole.substr(0, 38),
       "the header length 64 runs past the end of the file (30 bytes follow it)"},
      {"400,000 data bytes claimed in a small file",
       file_of(one(R"({"dtype":"U8","shape":[400000],"data_offsets":[0,400000]})"), "weights"),
       "tensor `w` ends at byte 400000 past the data (7 bytes)"},
      {"a file shorter than the length", std::string("\x02\0\0", 3), "the file is shorter than its 8-byte header length"},
      {"header length 1", file_of("{", "}"), "the header length 1 is not within 2..100000000"},
      {"header length 100,000,001", file_of("{}", "", 100'000'001), "the header length 100000001 is not within 2..100000000"},

      {"a header that is no JSON", file_of(R"({"w":})"),
       "the header is not a safetensors header: tensor `w`: expected value at line 1 column 6"},
      {"a header that is no UTF-8", file_of("{\"\xff\":1}"), "the header is not UTF-8"},
      {"JSON that is no object", file_of("[1,2]"), "the header does not begin with \"{\""},
      {"space before the object", file_of(" {}"), "the header does not begin with \"{\""},
      {"something after the object", file_of("{} []"),
       "the header is not a safetensors header: trailing characters at line 1 column 4"},
      {"offsets reversed", file_of(one(R"({"dtype":"U8","shape":[7],"data_offsets":[7,0]})"), "1234567"),
       "tensor `w` ends before it begins"},
      {"an entry without data_offsets", file_of(one(R"({"dtype":"U8","shape":[7]})"), "1234567"),
       "the header is not a safetensors header: tensor `w`: missing field `data_offsets` at line 1 column 31"},
      {"an entry that is no object", file_of(one("5")),
       "the header is not a safetensors header: tensor `w`: invalid type: integer `5`, expected struct TensorInfo at line 1 column 6"},
      {"a dtype that is no text", file_of(one(R"({"dtype":5,"shape":[1],"data_offsets":[0,1]})"), "x"),
       "the header is not a safetensors header: tensor `w`: invalid type: integer `5`, expected a string at line 1 column 15"},
      {"a negative dimension", file_of(one(R"({"dtype":"U8","shape":[-1],"data_offsets":[0,1]})"), "x"),
       "the header is not a safetensors header: tensor `w`: invalid value: integer `-1`, expected usize at line 1 column 30"},
      {"a dtype given twice", file_of(one(R"({"dtype":"U8","dtype":"U8","shape":[1],"data_offsets":[0,1]})"), "x"),
       "the header is not a safetensors header: tensor `w`: duplicate field `dtype` at line 1 column 26"},
      {"three offsets", file_of(one(R"({"dtype":"U8","shape":[1],"data_offsets":[0,1,1]})"), "x"),
       "tensor `w`: data_offsets holds 3 numbers, not [begin, end]"},
      {"metadata that is no text", file_of(R"({"__metadata__":{"step":1}})"),
       "the header is not a safetensors header: __metadata__: invalid type: integer `1`, expected a string at line 1 column 25"},
      {"a gap between tensors",
       file_of(R"({"a":{"dtype":"U8","shape":[3],"data_offsets":[0,3]},"b":{"dtype":"U8","shape":[3],"data_offsets":[4,7]}})",
               "1234567"),
       "tensor `b` begins at byte 4, not where the data before it ends (3)"},
      {"overlapping tensors",
       file_of(R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},"b":{"dtype":"U8","shape":[4],"data_offsets":[3,7]}})",
               "1234567"),
       "tensor `b` begins at byte 3, not where the data before it ends (4)"},
      {"bytes after the last tensor", file_of(one(R"({"dtype":"U8","shape":[4],"data_offsets":[0,4]})"), "1234567"),
       "the tensors fill 4 of the data's 7 bytes"},
      {"a size the dtype and shape do not give", file_of(one(R"({"dtype":"F32","shape":[2],"data_offsets":[0,7]})"), "1234567"),
       "tensor `w` holds 7 bytes, not what its dtype and shape need"},
      {"a shape whose count overflows",
       file_of(one(R"({"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]})")),
       "tensor `w` holds 0 bytes, not what its dtype and shape need"},
      {"elements that end inside a byte", file_of(one(R"({"dtype":"F4","shape":[3],"data_offsets":[0,1]})"), "1"),
       "tensor `w` holds 1 bytes, not what its dtype and shape need"},
  };
  for (const Case& c : cases) {
    const auto file = dir.path() / "m.safetensors";
    // The cases share one path, so the bytes have to be written before each check.
    testkit::write_file(file, c.bytes);
    Status checked = check_safetensors_file(file);
    if (c.cause.empty()) {
      EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.error().chain();
    } else {
      // Leaves the test at once, since a success has no error for the next line to read.
      ASSERT_FALSE(checked.ok()) << c.what;
      EXPECT_EQ(checked.error().chain(), c.cause) << c.what;
    }
  }
}

// The largest header a loader reads is read whole; a FIFO is refused
// without waiting for a writer.
TEST(Safetensors, ReadsTheLargestHeaderAndNeverWaitsOnAFifo) {
  testkit::TempDir dir;
  const auto largest = dir.path() / "largest.safetensors";
  std::string header = "{}";
  // JSON allows space after the object, so padding reaches the limit exactly without adding an
  // entry. The test holds these 100,000,000 bytes in memory and writes them to disk.
  header.resize(kMaxSafetensorsHeader, ' ');
  testkit::write_file(largest, file_of(header));
  EXPECT_TRUE(check_safetensors_file(largest).ok());

  const auto fifo = dir.path() / "pipe.safetensors";
  ASSERT_TRUE(testkit::make_fifo(fifo));
  // An empty `refused` stands for a check that did not answer, which is told apart from an answer
  // that holds an error.
  auto refused = testkit::answers_beside_fifo(fifo, [&] { return check_safetensors_file(fifo); });
  ASSERT_TRUE(refused) << "the check waited on the FIFO";
  // This text comes from the type test after the open, so the open itself must have returned.
  EXPECT_EQ(refused->error().chain(), "the file is not a regular file");
  // A missing file fails in the open, and the chain joins the system's own text to the message.
  EXPECT_EQ(check_safetensors_file(dir.path() / "missing.safetensors").error().chain(),
            "the file cannot be read: No such file or directory");
}

}  // namespace
}  // namespace tessarix::studio
