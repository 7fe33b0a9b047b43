// Codecs for records that peers write loosely: null for "nothing", values
// kept as raw text, identifiers that come as strings or numbers.
#include <gtest/gtest.h>

#include "core/json/json.h"

namespace tessarix::json {
namespace {

// The member defaults are what a null or missing key leaves behind. id and prompt are both strings
// here, but their codecs give them different rules: id accepts a number as well, and prompt holds
// JSON text, not a decoded string.
struct Job {
  std::string id;
  std::string task;
  std::int64_t generation = 0;
  std::string prompt;
  std::vector<std::string> tags;
};

// Built on first use and then kept, since RecordCodec below takes this function's address and asks
// it for the record. The third argument of a field replaces the codec its C++ type would get.
const Record<Job>& job_record() {
  static const auto r = Record<Job>("Job")
                            .keyed_only()
                            .defaulted("id", &Job::id, StringOrUnsigned{"invalid platform identifier"})
                            .defaulted("task", &Job::task, OrNull<std::string>{})
                            .defaulted("generation", &Job::generation, OrNull<std::int64_t>{})
                            .defaulted("prompt", &Job::prompt, NullAsDefault<RawJson>{})
                            .defaulted("tags", &Job::tags, NullAsDefault<SequenceOf<OrNull<std::string>>>{});
  return r;
}

}  // namespace

// Has to stand before the first read_text<Job> or write_text of a Job, which would otherwise be
// instantiated without it.
template <>
struct Codec<Job> : RecordCodec<Job, &job_record> {};

namespace {

// Folds success into the word "ok", so one comparison covers both outcomes and a failure shows the
// actual message.
template <class T>
std::string err_text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

TEST(JsonCodecs, NullReadsAsTheDefault) {
  auto j = read_text<Job>(R"({"task":null,"generation":null,"prompt":null,"tags":["a",null]})");
  ASSERT_TRUE(j.ok()) << j.error().chain();
  EXPECT_EQ(j->task, "");
  EXPECT_EQ(j->generation, 0);
  EXPECT_EQ(j->prompt, "");
  // Null is allowed at two levels: the whole list may be null, and OrNull lets a null item become
  // an empty string without being dropped.
  EXPECT_EQ(j->tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(read_text<Job>(R"({"tags":null})")->tags, std::vector<std::string>{});
  // Only null is let through: other kinds keep their type errors.
  EXPECT_EQ(err_text(read_text<Job>(R"({"task":5})")),
            "invalid type: integer `5`, expected a string at line 1 column 9");
  EXPECT_EQ(err_text(read_text<Job>(R"({"generation":1.0})")),
            "invalid type: floating point `1.0`, expected i64 at line 1 column 17");
}

TEST(JsonCodecs, RawValuesKeepTheirExactText) {
  // Spacing, 1.50, an integer beyond 64 bits, escapes and brackets inside strings would each
  // change if the value were parsed and written again, so they show that the text is copied.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"prompt": {"b" : 1.50, "a":[18446744073709551616, -0]} })",
       R"({"b" : 1.50, "a":[18446744073709551616, -0]})"},
      {R"({"prompt":"t\u00e9"})", R"("t\u00e9")"},
      {R"({"prompt":7})", "7"},
      {R"({"prompt":{"s":"]}\"{["}})", R"({"s":"]}\"{["})"},
  };
  for (const auto& [doc, raw] : cases) {
    auto j = read_text<Job>(doc);
    ASSERT_TRUE(j.ok()) << doc << ": " << j.error().chain();
    EXPECT_EQ(j->prompt, raw);
    // The text goes back out unquoted, as JSON and not as a string.
    EXPECT_NE(write_text(*j).find(std::string("\"prompt\":") + raw), std::string::npos);
  }
  // A raw value must still be well-formed.
  EXPECT_EQ(err_text(read_text<Job>(R"({"prompt":{"a":}})")), "expected value at line 1 column 16");
  // Its nesting counts from the record: the record is level 1.
  std::string deep = std::string(126, '[') + std::string(126, ']');
  // 1 for the record plus 126 brackets makes 127 levels, which passes. With 127 brackets the last
  // one opens level 128 at column 10 + 127 = 137.
  EXPECT_TRUE(read_text<Job>(R"({"prompt":)" + deep + "}").ok());
  std::string deeper = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(err_text(read_text<Job>(R"({"prompt":)" + deeper + "}")),
            "recursion limit exceeded at line 1 column 137");
  // Empty means absent and is written as null; over a Value the text is
  // the compact form.
  EXPECT_EQ(write_text(Job{}), R"({"id":"","task":"","generation":0,"prompt":null,"tags":[]})");
  auto v = parse(R"({"prompt": { "b":1, "a":2 }})");
  // A parsed Value no longer has its source text, so the spaces are gone and the keys come out
  // sorted.
  EXPECT_EQ(read_json<Job>(*v)->prompt, R"({"a":2,"b":1})");
}

TEST(JsonCodecs, IdentifiersAreStringsOrUnsignedIntegers) {
  const std::pair<const char*, const char*> good[] = {
      {R"({"id":"12"})", "12"},
      {R"({"id":12})", "12"},
      {R"({"id":"x/y"})", "x/y"},
      {R"({"id":18446744073709551615})", "18446744073709551615"},
  };
  // A number is kept by its digits, so the largest 64-bit value survives and 12 reads the same as
  // "12".
  for (const auto& [doc, id] : good) {
    auto j = read_text<Job>(doc);
    ASSERT_TRUE(j.ok()) << doc << ": " << j.error().chain();
    EXPECT_EQ(j->id, id);
  }
  // Null is refused here, unlike in the other fields of Job. 1e2 is refused although it equals
  // 100, because its form makes it a float, and one more than the 64-bit maximum becomes a float
  // too.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"id":null})", "invalid type: null, expected a string or an unsigned integer at line 1 column 10"},
      {R"({"id":-1})", "invalid type: integer `-1`, expected an unsigned integer at line 1 column 8"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected an unsigned integer at line 1 column 9"},
      {R"({"id":1e2})", "invalid type: floating point `100.0`, expected an unsigned integer at line 1 column 9"},
      {R"({"id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected an unsigned integer at line 1 column 26"},
      {R"({"id":true})", "invalid type: boolean `true`, expected a string or an unsigned integer at line 1 column 10"},
      {R"({"id":[]})", "invalid type: sequence, expected a string or an unsigned integer at line 1 column 6"},
  };
  for (const auto& [doc, cause] : bad) {
    auto j = read_text<Job>(doc);
    ASSERT_FALSE(j.ok()) << doc;
    // The message a caller sees is the fixed one given to StringOrUnsigned; the precise reason and
    // position travel as its cause.
    EXPECT_EQ(j.error().text(), "invalid platform identifier") << doc;
    EXPECT_EQ(j.error().causes(), std::vector<std::string>{cause}) << doc;
  }
  Job j;
  // Written back as a string, so the leading zeros stay. The prefix compared is 13 characters
  // long.
  j.id = "0042";
  EXPECT_EQ(write_text(j).substr(0, 13), R"({"id":"0042",)");
}

TEST(JsonCodecs, KeyedOnlyRecordsRefuseArrays) {
  // Column 0 because the kind of value is checked before the bracket is taken.
  EXPECT_EQ(err_text(read_text<Job>(R"(["1"])")), "invalid type: sequence, expected struct Job at line 1 column 0");
}

TEST(JsonCodecs, ReadFirstLooksOnlyAtTheFirstValue) {
  // read_first stops after the closing brace, so neither the second object nor the garbage
  // matters, while read_text refuses a lone x in the same place.
  auto j = read_first<Job>(R"({"id":"a"} {"id":"b"} garbage)");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->id, "a");
  EXPECT_EQ(err_text(read_first<Job>(R"({"id":"a")")), "EOF while parsing an object at line 1 column 9");
  EXPECT_EQ(err_text(read_text<Job>(R"({"id":"a"} x)")), "trailing characters at line 1 column 12");
}

TEST(JsonCodecs, BytesThatAreNoUtf8AreWrittenAsReplacements) {
  Job j;
  // One mark replaces \xff and one the \xc3 that lacks its second byte. The encoded surrogate
  // \xed\xa0\x80 gives three, one for each byte, and the valid é is untouched.
  j.task = std::string("a\xff b\xc3 \xed\xa0\x80 é");
  std::string text = write_text(j);
  EXPECT_NE(text.find("\"a\xEF\xBF\xBD b\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD é\""), std::string::npos) << text;
  EXPECT_TRUE(read_text<Job>(text).ok());
}

}  // namespace
}  // namespace tessarix::json
