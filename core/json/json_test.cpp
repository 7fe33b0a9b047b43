/*
 * Holds the JSON toolkit to exact texts: what it accepts, what it writes, and the wording and
 * place of its errors. Sample records, enumerations and their codecs are declared first; the tests
 * then read them from objects, from arrays and from parsed values, and write them back. Many tests
 * are tables run through one loop, with err_text turning a result into "ok" or its message. No
 * test changes anything another one uses. Columns in the expected errors start at 1, and column 0
 * means that nothing had been taken yet.
 */
#include "core/json/json.h"
#include "core/json/members.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>

namespace tessarix::json {
namespace {

// The codec gets only the type and the list of names, so names and enumerators are paired by
// position: both must be kept in the same order.
enum class Engine { comfyui, tela };
inline constexpr std::array<std::string_view, 2> kEngineNames{"comfyui", "tela"};
enum class Format { mp3, wav, flac };
inline constexpr std::array<std::string_view, 3> kFormatNames{"mp3", "wav", "flac"};

// Covers the three kinds of field: id is required, engine and tags have defaults, and frames is
// optional. The initial values matter, since a missing key leaves them in place.
struct Spec {
  std::string id;
  Engine engine = Engine::comfyui;
  std::optional<std::uint32_t> frames;
  std::vector<std::string> tags;
};

// One field of every kind a stored record uses.
struct Item {
  std::string id;
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
  // An optional field may be missing or null on reading. On writing it still appears, as null,
  // unless its record asks for defaults to be omitted, which this one does not.
  std::optional<std::uint64_t> started_at;
  std::optional<double> took;
  std::vector<std::string> outputs;
  bool cancel = false;
  std::optional<std::vector<std::string>> retry;
};

// Both fields may be missing from an object, yet both must be given in an array. data takes
// whatever JSON arrives.
struct Envelope {
  std::optional<std::int64_t> code;
  std::optional<Value> data;
};

// Puts a record inside a record and adds containers with rules of their own: in the map a repeated
// key takes the later value, and the set drops repeats and is written in sorted order.
struct Outer {
  std::string name;
  std::optional<Spec> spec;
  std::map<std::string, Value> values;
  std::set<std::string> media;
  std::uint64_t nodes = 0;
  double scale = 0;
};

}  // namespace

template <>
struct Codec<Engine> : EnumCodec<Engine, kEngineNames> {};
template <>
struct Codec<Format> : EnumCodec<Format, kFormatNames> {};

namespace {
// Declared ahead because of a circle: the codecs below need the addresses of these functions,
// while the bodies need the codecs, as outer_record does for its Spec field. Defining the bodies
// first would use Codec<Spec> before it is specialised.
const Record<Spec>& spec_record();
const Record<Item>& item_record();
const Record<Envelope>& envelope_record();
const Record<Outer>& outer_record();
}  // namespace

template <>
struct Codec<Spec> : RecordCodec<Spec, &spec_record> {};
template <>
struct Codec<Item> : RecordCodec<Item, &item_record> {};
template <>
struct Codec<Envelope> : RecordCodec<Envelope, &envelope_record> {};
template <>
struct Codec<Outer> : RecordCodec<Outer, &outer_record> {};

namespace {
const Record<Spec>& spec_record() {
  // A local static is built on first use and shared afterwards. omit_when_default applies to the
  // field named just before it, here frames.
  static const auto r = Record<Spec>("Spec")
                            .required("id", &Spec::id)
                            .defaulted("engine", &Spec::engine)
                            .optional("frames", &Spec::frames)
                            .omit_when_default()
                            .defaulted("tags", &Spec::tags);
  return r;
}
const Record<Item>& item_record() {
  // The order of these calls is also the order of array elements and of written keys. Moving a
  // line therefore changes which element goes to which field.
  static const auto r = Record<Item>("Item")
                            .required("id", &Item::id)
                            .required("pid", &Item::pid)
                            .required("created", &Item::created)
                            .optional("started_at", &Item::started_at)
                            .optional("took", &Item::took)
                            .required("outputs", &Item::outputs)
                            .required("cancel", &Item::cancel)
                            .optional("retry", &Item::retry);
  return r;
}
const Record<Envelope>& envelope_record() {
  // required_in_array attaches to the field before it, so it is said twice. With it [1] is
  // refused, while an object without code still reads.
  static const auto r = Record<Envelope>("Envelope")
                            .optional("code", &Envelope::code)
                            .required_in_array()
                            .optional("data", &Envelope::data)
                            .required_in_array();
  return r;
}
const Record<Outer>& outer_record() {
  // nodes is a 64-bit integer in C++; the Usize codec makes its errors say usize where the plain
  // type would say u64.
  static const auto r = Record<Outer>("Outer")
                            .required("name", &Outer::name)
                            .optional("spec", &Outer::spec)
                            .omit_when_default()
                            .defaulted("values", &Outer::values)
                            .defaulted("media", &Outer::media)
                            .defaulted("nodes", &Outer::nodes, Usize{})
                            .defaulted("scale", &Outer::scale);
  return r;
}
}  // namespace

namespace {

// Gives success a fixed text, so a table can hold "ok" next to error messages and be compared in
// one line.
template <class T>
std::string err_text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

// nested(2, "1") gives [[1]]. The count is the nesting depth, so tests can sit exactly on either
// side of the limit.
std::string nested(int levels, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

// ---------------------------------------------------------------------------
// Whole documents

TEST(JsonParse, MalformedTextNamesTheProblemAndPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"[{\"b\":{\"c\":1,\"c\":1}}]", "duplicate field `c` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_text(parse(c.text)), c.error) << c.text;
  }
}

TEST(JsonParse, KeepsTheLaterValueOfARepeatedKeyWhenAsked) {
  // Without the second argument the same text is an error; with it the whole earlier value is
  // replaced, not merged.
  auto v = parse(R"({"a":1,"a":[2]})", Duplicates::keep_last);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write(*v), R"({"a":[2]})");
}

TEST(JsonParse, ClassifiesNumbersByTheirForm) {
  struct Case {
    std::string text;
    Value::value_t type;
    std::string written;
  };
  // The written form decides the type, not the value: 1e2 is a float although it is whole. An
  // integer too large for 64 bits becomes a float, as 18446744073709551616 does, one above the
  // unsigned maximum. -0 is a float because an integer would lose the sign, and 1E-400 is too
  // small for a double and becomes 0.0 without an error.
  const Case cases[] = {
      {"0", Value::value_t::number_unsigned, "0"},
      {"18446744073709551615", Value::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Value::value_t::number_float, "1.8446744073709552e19"},
      {"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Value::value_t::number_float, "-9.223372036854776e18"},
      {"-0", Value::value_t::number_float, "-0.0"},
      {"1.50", Value::value_t::number_float, "1.5"},
      {"1e2", Value::value_t::number_float, "100.0"},
      {"1E-400", Value::value_t::number_float, "0.0"},
      {"-2.5e-3", Value::value_t::number_float, "-0.0025"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->type(), c.type) << c.text;
    EXPECT_EQ(write(*v), c.written) << c.text;
  }
}

// Counts and ids arrive as either integer kind; a float never counts, even 3.0.
TEST(JsonValue, NonNegativeIntegersReadAsU64) {
  // An empty optional is expected for whatever is not a non-negative integer, including the text
  // "5", which is not converted.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},          {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"3.0", {}},       {"-1", {}},
      {"-0", {}},        {"\"5\"", {}},
      {"null", {}},      {"[1]", {}},
  };
  for (const auto& [text, expected] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(as_u64(*v), expected) << text;
  }
  // A value built from a signed integer is stored as one.
  EXPECT_EQ(as_u64(Value(std::int64_t{7})), 7u);
  // The signed kind needs its own check of the sign; a plain cast would turn -7 into a huge count.
  EXPECT_EQ(as_u64(Value(std::int64_t{-7})), std::nullopt);
}

// Outside replies may hold anything where an object was expected.
TEST(JsonMembers, AnythingButAPresentMemberIsAbsent) {
  const struct {
    const char* text;
    bool present;
    const char* text_value;  // null: no string there
  } cases[] = {
      {R"({"k":"v"})", true, "v"},  {R"({"k":5})", true, nullptr}, {R"({"k":null})", true, nullptr},
      {R"({"x":"v"})", false, nullptr}, {R"(["k"])", false, nullptr}, {R"("k")", false, nullptr},
      {"null", false, nullptr},
  };
  // The rows keep two questions apart: a member that is null or a number is present, but it has no
  // text. Arrays, strings and null have no members and give the same answers as an object without
  // the key.
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(member(*v, "k") != nullptr, c.present) << c.text;
    // Addresses are compared, not values. An absent member yields the same null object whichever
    // value was asked, here even a temporary one, so the reference cannot point into the value.
    EXPECT_EQ(&member_or_null(*v, "k"), c.present ? member(*v, "k") : &member_or_null(Value(), "k")) << c.text;
    const std::string* text = text_member(*v, "k");
    // text_or_empty cannot tell a missing text from an empty one, whereas the null pointer from
    // text_member can.
    EXPECT_EQ(text_or_empty(*v, "k"), c.text_value ? c.text_value : "") << c.text;
    EXPECT_EQ(text != nullptr, c.text_value != nullptr) << c.text;
  }
  // The helpers work on both kinds of value, the sorted and the ordered one.
  const OrderedValue ordered{{"b", 1}, {"k", "v"}};
  ASSERT_NE(text_member(ordered, "k"), nullptr);
  EXPECT_EQ(*text_member(ordered, "k"), "v");
}

TEST(JsonParse, DecodesEscapesAndKeepsUtf8) {
  auto v = parse(R"(["\u00e9\ud83d\ude00\n\/", "中文　"])");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ((*v)[0].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\n/");
  EXPECT_EQ((*v)[1].get<std::string>(), "中文　");
}

TEST(JsonParse, NestingStopsAtTheLimit) {
  // The limit allows 127 levels; the bracket that opens level 128 is the one reported, so its
  // column equals its depth.
  EXPECT_TRUE(parse(nested(127)).ok());
  EXPECT_EQ(err_text(parse(nested(128))), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each opening takes five characters, so the 128th brace stands at 127 * 5 + 1 = 636. Objects
  // and arrays count alike.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(err_text(parse(objects)), "recursion limit exceeded at line 1 column 636");
  // Callers refuse a document for its depth apart from a malformed one,
  // even when it is malformed further on.
  EXPECT_TRUE(nested_too_deep(parse(std::string(200000, '[')).error()));
  EXPECT_TRUE(nested_too_deep(parse(objects).error()));
  // One hundred levels are allowed, so the stray x makes this malformed and not too deep.
  EXPECT_FALSE(nested_too_deep(parse(nested(100) + "x").error()));
  // Here the cause is dropped altogether: a document that cannot be read simply becomes null.
  EXPECT_TRUE(parse_or_null(std::string(200000, '[')).is_null());
}

// ---------------------------------------------------------------------------
// Records from text

const char kItem[] =
    R"({"id":"j1","pid":7,"created":100,"outputs":[],"cancel":false})";

// Inserts members just before the closing brace of kItem. That text is 61 characters long, so the
// comma lands at column 61 and the extra text starts at 62, which is what the columns in later
// tests are counted from.
std::string item_with(std::string_view extra) {
  std::string s = kItem;
  s.insert(s.size() - 1, std::string(",") + std::string(extra));
  return s;
}

TEST(JsonRecord, ReadsTheKeyedForm) {
  auto r = read_text<Item>(kItem);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->id, "j1");
  EXPECT_EQ(r->pid, 7u);
  EXPECT_FALSE(r->started_at || r->took || r->retry);

  // Null and a missing key have the same effect on an optional field.
  auto nulls = read_text<Item>(item_with(R"("started_at":null,"took":null,"retry":null)"));
  ASSERT_TRUE(nulls.ok()) << nulls.error().text();
  EXPECT_FALSE(nulls->started_at || nulls->took || nulls->retry);

  // The integer 12 is accepted for a double. The reverse does not hold: 1.0 is refused for an
  // integer field.
  auto set = read_text<Item>(item_with(R"("started_at":5,"took":12,"retry":["a"])"));
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(*set->started_at, 5u);
  EXPECT_EQ(*set->took, 12.0);
  EXPECT_EQ(set->retry->at(0), "a");

  auto escaped_key = read_text<Item>(R"({"\u0069d":"x","pid":0,"created":0,"outputs":[],"cancel":true})");
  ASSERT_TRUE(escaped_key.ok()) << escaped_key.error().text();
  EXPECT_EQ(escaped_key->id, "x");
}

TEST(JsonRecord, RefusesBadFieldsWithTheirTexts) {
  struct Case {
    std::string text;
    std::string error;  // without the position
  };
  // Several rows lack required fields but expect a type error, because values are checked as they
  // are read and missing fields only at the closing brace. In the array rows the length named is
  // the index of the first field that could not be filled: ["j",1,2] supplies three elements, the
  // two optional fields at 3 and 4 may be skipped, and outputs at index 5 may not, hence length 5.
  // ID is an unknown key, since names are compared by case.
  const Case cases[] = {
      {R"({"id":"j","pid":1,"created":1,"outputs":[]})", "missing field `cancel`"},
      {R"({"id":"j","created":1,"cancel":true})", "missing field `pid`"},
      {R"({"ID":"j","pid":1,"created":1,"outputs":[],"cancel":true})", "missing field `id`"},
      {item_with(R"("id":"j1")"), "duplicate field `id`"},
      {item_with(R"("retry":null,"retry":null)"), "duplicate field `retry`"},
      {item_with(R"("pid":1)"), "duplicate field `pid`"},
      {R"({"id":"j","pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"j","pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"j","pid":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"id":"j","pid":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"id":"j","pid":-0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"id":"j","pid":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"id":"j","pid":null})", "invalid type: null, expected u32"},
      {R"({"id":"j","created":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"id":"j","created":-3})", "invalid value: integer `-3`, expected u64"},
      {R"({"id":42})", "invalid type: integer `42`, expected a string"},
      {R"({"id":"j","took":"12"})", "invalid type: string \"12\", expected f64"},
      {R"({"id":"j","cancel":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"id":"j","cancel":"false"})", "invalid type: string \"false\", expected a boolean"},
      {R"({"id":"j","retry":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"id":"j","retry":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"j","outputs":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"a\"b\n","pid":true})", "invalid type: boolean `true`, expected u32"},
      {"null", "invalid type: null, expected struct Item"},
      {"\"x\\u0001\"", "invalid type: string \"x\\u{1}\", expected struct Item"},
      {"[\"j\",1,2,null,null,[],true,null,0]", "trailing characters"},
      {"[\"j\",1,2,null,null,[],true,null,]", "trailing comma"},
      {"[\"j\",1]", "invalid length 2, expected struct Item with 8 elements"},
      {"[\"j\",1,2]", "invalid length 5, expected struct Item with 8 elements"},
      {"[\"j\",1,2,null,null,[]]", "invalid length 6, expected struct Item with 8 elements"},
      {std::string(kItem) + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    std::string got = err_text(read_text<Item>(c.text));
    // Cuts the position off so the table can hold the plain text; the next check makes sure a
    // position was there.
    EXPECT_EQ(got.substr(0, got.find(" at line ")), c.error) << c.text;
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
  }
}

TEST(JsonRecord, PlacesErrorsWhereTheyWereFound) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // At the closing brace.
      {"{\"id\":\"j\"\n}", "missing field `pid` at line 2 column 1"},
      // Just after the repeated key.
      {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
      // At the end of the offending value.
      {R"({"id":"a","pid":-12})", "invalid value: integer `-12`, expected u32 at line 1 column 19"},
      {R"({"id":"a","pid":"12"})", "invalid type: string \"12\", expected u32 at line 1 column 20"},
      // At the closing bracket of a short positional form.
      {R"(["a", 1 ])", "invalid length 2, expected struct Item with 8 elements at line 1 column 9"},
      // At the first value too many.
      {R"(["j",1,2,null,null,[],true,null, 7])", "trailing characters at line 1 column 34"},
      {std::string(kItem) + " x", "trailing characters at line 1 column 63"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_text(read_text<Item>(c.text)), c.error) << c.text;
  }
}

TEST(JsonRecord, ReadsThePositionalForm) {
  auto full = read_text<Item>(R"(["j",1,2,3,4.5,["o"],true,["r"]])");
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(*full->took, 4.5);
  EXPECT_EQ(full->retry->at(0), "r");
  // retry is last and optional, so seven elements are enough for eight fields.
  auto trimmed = read_text<Item>(R"(["j",1,2,null,null,[],true])");
  ASSERT_TRUE(trimmed.ok()) << trimmed.error().text();
  EXPECT_FALSE(trimmed->retry);

  // A default works for an array as for an object: only id is given, and the remaining fields keep
  // their initial values.
  auto spec = read_text<Spec>(R"(["a"])");
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->engine, Engine::comfyui);
  EXPECT_EQ(err_text(read_text<Spec>("[]")),
            "invalid length 0, expected struct Spec with 4 elements at line 1 column 2");
}

TEST(JsonRecord, OptionalFieldsNeededInTheArrayMustBeGiven) {
  EXPECT_TRUE(read_text<Envelope>(R"([1,{"a":1}])").ok());
  // Null is enough to fill an element. What required_in_array forbids is leaving it out.
  EXPECT_TRUE(read_text<Envelope>(R"([null,null])").ok());
  EXPECT_EQ(err_text(read_text<Envelope>("[1]")),
            "invalid length 1, expected struct Envelope with 2 elements at line 1 column 3");
  EXPECT_EQ(err_text(read_text<Envelope>("[1,2,3]")), "trailing characters at line 1 column 6");
  // The unknown key message is passed over, so a reply may carry more than the record names.
  auto keyed = read_text<Envelope>(R"({"message":"x","data":[1]})");
  ASSERT_TRUE(keyed.ok());
  EXPECT_FALSE(keyed->code);
  EXPECT_EQ(write(*keyed->data), "[1]");
  const std::pair<std::string, std::string> bad_codes[] = {
      {R"({"code":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 11"},
      {R"({"code":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 11"},
      {R"({"code":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {R"({"code":1,"code":1})", "duplicate field `code` at line 1 column 16"},
  };
  for (const auto& [text, error] : bad_codes) {
    EXPECT_EQ(err_text(read_text<Envelope>(text)), error) << text;
  }
  // The smallest 64-bit integer has no positive counterpart, so a reader that took the digits
  // first and negated them as signed would overflow here.
  auto negative = read_text<Envelope>(R"({"code":-9223372036854775808})");
  ASSERT_TRUE(negative.ok());
  EXPECT_EQ(*negative->code, std::numeric_limits<std::int64_t>::min());
}

TEST(JsonRecord, DefaultsApplyOnlyToMissingKeys) {
  auto r = read_text<Spec>(R"({"id":"a"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->engine, Engine::comfyui);
  EXPECT_TRUE(r->tags.empty());
  // A default stands in for a missing key, not for null: unlike an optional field, tags refuses
  // null. The null ends at column 21.
  EXPECT_EQ(err_text(read_text<Spec>(R"({"id":"a","tags":null})")),
            "invalid type: null, expected a sequence at line 1 column 21");
  EXPECT_EQ(err_text(read_text<Spec>(R"({"id":"a","frames":2.5})")),
            "invalid type: floating point `2.5`, expected u32 at line 1 column 22");
}

TEST(JsonRecord, SkipsUnknownKeysHoweverDeep) {
  // Far deeper than the nesting limit, and deep enough to overflow a
  // recursive reader's stack.
  const std::string deep_arrays = nested(200000, "1");
  // The arrays exercise one kind of opening and these objects the other; both go far beyond the
  // 127 levels a kept value may have.
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"k\":";
  deep_objects += "[]" + std::string(100000, '}');
  for (const auto& deep : {deep_arrays, deep_objects}) {
    // The key extra appears twice without an error, since repeats are checked for known fields
    // only. The second value has a closing bracket inside a string, which must not be counted as
    // the end of the array.
    auto r = read_text<Item>(item_with("\"extra\":" + deep + ",\"extra\":{\"x\":[1,\"]\",{}]}"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->id, "j1");
  }
  // Still well-formed JSON.
  EXPECT_EQ(err_text(read_text<Item>(item_with("\"extra\":" + std::string(5000, '[') + "1,]"))),
            "trailing comma at line 1 column 5072");
  EXPECT_EQ(err_text(read_text<Item>(item_with(R"("extra":{"a" 1})"))),
            "expected `:` at line 1 column 75");
  EXPECT_EQ(err_text(read_text<Item>(item_with(R"("extra":[01])"))),
            "invalid number at line 1 column 72");
}

TEST(JsonRecord, NestingInsideAFieldCountsFromTheRecord) {
  // The record is level 1, so a field may open 126 more levels.
  EXPECT_TRUE(read_text<Outer>(R"({"name":"n","values":{"v":)" + nested(125) + "}}").ok());
  EXPECT_EQ(err_text(read_text<Outer>(R"({"name":"n","values":{"v":)" + nested(126) + "}}")),
            "recursion limit exceeded at line 1 column 152");
}

TEST(JsonRecord, ReadsNestedRecordsMapsAndSets) {
  // One document joins the lenient forms: the enumeration as a map with null, a repeated key in
  // values, a repeated entry in media and an integer for scale.
  auto r = read_text<Outer>(
      R"({"name":"n","spec":{"id":"s","engine":{"tela":null}},"values":{"b":[1.50],"a":1,"b":2},)"
      R"("media":["video","image","video"],"nodes":3,"scale":2})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->spec->engine, Engine::tela);
  // Writing brings these to one form: tela as a plain string, b with its later value 2, media
  // sorted without the second video, and scale as 2.0. frames is left out because it is empty.
  EXPECT_EQ(write_text(*r),
            R"({"name":"n","spec":{"id":"s","engine":"tela","tags":[]},"values":{"a":1,"b":2},)"
            R"("media":["image","video"],"nodes":3,"scale":2.0})");
  // A null spec reads as absent and is then omitted when written, so the stored text has no spec
  // key.
  auto absent = read_text<Outer>(R"({"name":"n","spec":null})");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(write_text(*absent), R"({"name":"n","values":{},"media":[],"nodes":0,"scale":0.0})");
  EXPECT_EQ(err_text(read_text<Outer>(R"({"name":"n","values":null})")),
            "invalid type: null, expected a map at line 1 column 25");
  EXPECT_EQ(err_text(read_text<Outer>(R"({"name":"n","nodes":-1})")),
            "invalid value: integer `-1`, expected usize at line 1 column 22");
  // The error comes from the inner record, so it is placed at the inner closing brace, column 36.
  EXPECT_EQ(err_text(read_text<Outer>(R"({"name":"n","spec":{"engine":"tela"}})")),
            "missing field `id` at line 1 column 36");
}

TEST(JsonRecord, ReadsEnumerationsByName) {
  struct Case {
    std::string text;
    std::string result;  // "ok", or the error
  };
  // A name may stand alone or as the single key of an object whose value is null. In the row with
  // two keys the error falls at column 12, right after the first null, where the closing brace was
  // due. Names are matched by case.
  const Case engines[] = {
      {R"("tela")", "ok"},
      {R"({"tela":null})", "ok"},
      {R"( { "tela" : null } )", "ok"},
      {R"("Tela")", "unknown variant `Tela`, expected `comfyui` or `tela` at line 1 column 6"},
      {R"({"ComfyUI":null})", "unknown variant `ComfyUI`, expected `comfyui` or `tela` at line 1 column 10"},
      {R"({"tela":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"tela":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"tela":null,"comfyui":null})", "expected value at line 1 column 12"},
      {R"({})", "expected value at line 1 column 2"},
      {"null", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : engines) {
    EXPECT_EQ(err_text(read_text<Engine>(c.text)), c.result) << c.text;
  }
  EXPECT_EQ(*read_text<Engine>(R"({"tela":null})"), Engine::tela);
  // Two choices are joined with "or"; three or more are listed after "one of".
  EXPECT_EQ(err_text(read_text<Format>(R"("FLAC")")),
            "unknown variant `FLAC`, expected one of `mp3`, `wav`, `flac` at line 1 column 6");
  EXPECT_EQ(write_text(Format::flac), R"("flac")");
}

// ---------------------------------------------------------------------------
// Records from values

TEST(JsonRecordFromValue, KeepsTheRulesWithoutPositions) {
  // The array form works for a parsed value too, with retry left off the end.
  auto ok = read_json<Item>(*parse(R"(["j",1,2,null,null,[],true])"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  struct Case {
    std::string text;
    std::string error;
  };
  // Two differences from reading text: no position, and a surplus element is reported by the
  // array's total length, 9, instead of as trailing characters.
  const Case cases[] = {
      {R"({"id":"j","pid":1,"created":1,"outputs":[]})", "missing field `cancel`"},
      {R"({"id":"j","pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"j","pid":512.0})", "invalid type: floating point `512.0`, expected u32"},
      {"null", "invalid type: null, expected struct Item"},
      {R"(["j",1,2,null,null,[],true,null,0])", "invalid length 9, expected fewer elements in array"},
      {R"(["j"])", "invalid length 1, expected struct Item with 8 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_text(read_json<Item>(*parse(c.text))), c.error) << c.text;
  }
}

TEST(JsonRecordFromValue, ReadsEnumerationsWithTheirOwnTexts) {
  struct Case {
    std::string text;
    ValueSource::Flavor flavor;
    std::string result;
  };
  using F = ValueSource::Flavor;
  // The two flavors differ in what may stand for "no content" under an enumeration's name.
  // {"tela":{}} is refused by value and accepted by content, while the number 1 is refused by
  // content as well.
  const Case cases[] = {
      {R"("tela")", F::value, "ok"},
      {R"({"tela":null})", F::value, "ok"},
      {R"({"tela":{}})", F::value, "invalid type: map, expected unit"},
      {R"({"tela":{}})", F::content, "ok"},
      {R"({"tela":1})", F::content, "invalid type: integer `1`, expected unit"},
      {R"({})", F::value, "invalid value: map, expected map with a single key"},
      {R"({"tela":null,"comfyui":null})", F::value, "invalid value: map, expected map with a single key"},
      {"1", F::value, "invalid type: integer `1`, expected string or map"},
      {"null", F::content, "invalid type: null, expected string or map"},
      {R"("x")", F::value, "unknown variant `x`, expected `comfyui` or `tela`"},
  };
  for (const auto& c : cases) {
    Value v = *parse(c.text);
    ValueSource src(v, c.flavor);
    EXPECT_EQ(err_text(Codec<Engine>::read(src)), c.result) << c.text;
  }
}

TEST(JsonRecordFromValue, BufferedArraysNameTheCountTaken) {
  struct Pair {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
  };
  // Built locally and read from directly, without a Codec specialisation, as a type local to a
  // function would need for the generic readers.
  Record<Pair> pair("Pair");
  pair.required("a", &Pair::a).required("b", &Pair::b);
  Value three = *parse("[3,20,1]");
  ValueSource content(three, ValueSource::Flavor::content);
  // All three elements are counted although two were wanted, and the text differs from the one for
  // a plain parsed value. A short array keeps the usual struct message, as the next check shows.
  EXPECT_EQ(err_text(pair.read(content)), "invalid length 3, expected 2 elements in sequence");
  Value one = *parse("[3]");
  ValueSource short_one(one, ValueSource::Flavor::content);
  EXPECT_EQ(err_text(pair.read(short_one)), "invalid length 1, expected struct Pair with 2 elements");
}

// A value that is a string or a number, kept as written: the kind of reader
// that record fields with two forms write by hand.
Result<std::string> read_identifier(Source& s) {
  TX_ASSIGN_OR_RETURN(Kind kind, s.peek());
  if (kind == Kind::string) return s.read_string("a string");
  auto n = s.read_number("identifier");
  // Only an unsigned integer passes; 1e2 is a float by its form. Failures of read_number itself,
  // such as on null, get the same message as a wrong number.
  if (!n.ok() || n->type != Number::Type::unsigned_integer) {
    return Error("invalid platform identifier");
  }
  // Returns the digits of the source and not a converted number, so no precision can be lost.
  return n->text;
}

TEST(JsonSource, HandWrittenReadersSeeNumbersAsWritten) {
  for (const char* text : {"12", "\"12\""}) {
    TextSource src(text);
    EXPECT_EQ(read_identifier(src).value_or("bad"), "12");
  }
  for (const char* text : {"-1", "1.5", "null", "1e2"}) {
    TextSource src(text);
    EXPECT_EQ(err_text(read_identifier(src)), "invalid platform identifier") << text;
  }
  TextSource big("18446744073709551615");
  EXPECT_EQ(*read_identifier(big), "18446744073709551615");
}

// ---------------------------------------------------------------------------
// Writers

TEST(JsonWrite, RealNumbersTakeTheShortestForm) {
  // Plain decimals are used from 0.00001 up to below 1e16 and an exponent outside that range, as
  // the pairs 1e15 and 1e16, and 1e-5 and 1e-6 show. A whole number keeps its .0, so that it reads
  // back as a float and not as an integer.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {1e3, "1000.0"},
      {3.0, "3.0"},
      {1e21, "1e21"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123456789.125, "123456789.125"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-12.5, "-12.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(format_f64(d), text);
    // The digits must be enough to give the same double again: 0.1 + 0.2 needs all 17, where 0.3
    // would be a different number.
    EXPECT_EQ(*parse(text), Value(d)) << text;
  }
  Writer w;
  w.begin_array();
  // JSON has no form for NaN or infinity, so the writer puts null in their place and the array
  // stays readable.
  w.number(std::nan(""));
  w.number(std::numeric_limits<double>::infinity());
  w.number(2.0);
  w.end_array();
  EXPECT_EQ(w.text(), "[null,null,2.0]");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(write(Value("\"\\\b\f\n\r\t\x01\x1f\x7f/é中")),
            "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é中\"");
}

TEST(JsonWrite, ViewsSortKeysAndStoredValuesKeepTheirOrder) {
  auto sorted = parse(R"({"b":1,"a":{"z":null,"y":[true,false]},"10":0,"9":-1})");
  ASSERT_TRUE(sorted.ok());
  // Keys are sorted as text, so "10" comes before "9", and inner objects are sorted too.
  EXPECT_EQ(write(*sorted), R"({"10":0,"9":-1,"a":{"y":[true,false],"z":null},"b":1})");
  auto ordered = parse_ordered(R"({"b":1,"a":{"z":null,"y":[]}})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(write(*ordered), R"({"b":1,"a":{"z":null,"y":[]}})");
  EXPECT_EQ(err_text(parse_ordered(R"({"b":1,"b":2})")), "duplicate field `b` at line 1 column 10");

  Value view = Value::object();
  // The braced list is evaluated from left to right, so name is x before it becomes y: put
  // replaces an existing member. An empty optional is stored as null, not skipped.
  for (auto st : {put(view, "width", std::uint32_t{0}), put(view, "name", std::string("x")),
                  put(view, "name", std::string("y")),
                  put(view, "frames", std::optional<std::uint32_t>()), put(view, "strength", 1.0)})
    EXPECT_TRUE(st.ok());
  EXPECT_EQ(write(view), R"({"frames":null,"name":"y","strength":1.0,"width":0})");
}

TEST(JsonWrite, SortedTextIsWhatWritingTheParsedValueGives) {
  // Plain documents take the one-pass path, the rest the parser's; either
  // way the text, or the error, is the parser's and writer's.
  const char* cases[] = {
      R"({"b":1,"a":{"z":null,"y":[true,false]},"10":0,"9":-1})",
      R"( {"z" : [ 1 , {"b":2,"a":1} ] , "a":"x"} )",
      R"({"n":[0,-1,18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809]})",
      R"({"f":[1.0,1.50,-0,-0.0,1e2,2E-3,1e400,1e-400,123456789012345678901234567890]})",
      R"({"s":"tab\there \"q\" \\ \/ é中","k\"ey":1,"k":2,"\u00e9":3,"\ud83d\ude00":4})",
      R"({"é":1,"e":2,"z":3,"E":4,"ｚ":5})",
      R"({"a":1,"b":{"c":2,"c":3}})",
      R"({"b":1,"a":2,"b":3})",
      R"({"a":1,})",
      R"([1,2)",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xff\"}",
      R"({"a":tru})",
      R"({"a":01})",
      R"("only a string")",
      "",
      "  ",
      R"({} [])",
      R"({"a":[],"b":{},"c":[[[]]]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto slow = parse(text);
    auto fast = write_sorted(text);
    ASSERT_EQ(fast.ok(), slow.ok());
    if (slow.ok()) {
      EXPECT_EQ(*fast, write(*slow));
    } else {
      EXPECT_EQ(fast.error().text(), slow.error().text());
    }
    // After text already written: the same, or nothing added.
    std::string out = "[1,";
    // Returning false covers both malformed text and text the one-pass path does not take on, so
    // it says nothing about validity. What it promises is that out is unchanged, which lets the
    // caller append by another way.
    if (append_sorted(out, text)) {
      ASSERT_TRUE(fast.ok());
      EXPECT_EQ(out, "[1," + *fast);
    } else {
      EXPECT_EQ(out, "[1,");
    }
  }
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // 200 levels exceed the limit, and the one-pass writer must stop with the parser's own error.
  EXPECT_EQ(err_text(write_sorted(deep)), err_text(parse(deep)));
  // This stays within the limit at 101 levels. "A" sorts before "a", so the short member written
  // last has to move in front of the deep one. The name hides the helper nested in this scope.
  std::string nested = "{\"a\":" + std::string(100, '[') + "1" + std::string(100, ']') + ",\"A\":0}";
  EXPECT_EQ(*write_sorted(nested), write(*parse(nested)));
}

TEST(JsonParse, LargeOrderedObjectsReadInLinearTime) {
  // A workflow with hundreds of thousands of nodes: reading it must not cost
  // a search over every earlier key per key.
  std::string text = "{";
  constexpr int kKeys = 300000;
  // Keys run downwards from n300000 to n1, so insertion order differs from sorted order and a
  // sorted result would be noticed.
  for (int i = kKeys; i > 0; --i) {
    if (i != kKeys) text += ',';
    text += "\"n" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += ",\"n7\":\"later\"}";
  auto start = std::chrono::steady_clock::now();
  auto kept = parse_ordered(text, Duplicates::keep_last);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(kept.ok());
  // The bound is generous on purpose: searching the earlier keys for each new one would take about
  // 45 billion comparisons, far beyond it, while a slow machine still passes.
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_EQ(kept->size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(kept->begin().key(), "n300000");
  // The repeated key keeps its first place with the later value.
  auto seventh = kept->items().begin();
  // n300000 is at index 0, so n7 is at 300000 - 7 = 299993, its original place and not the end
  // where the repeat was written.
  std::advance(seventh, kKeys - 7);
  EXPECT_EQ(seventh.key(), "n7");
  EXPECT_EQ(seventh.value(), "later");
  // After the repeated key come the colon, the seven characters of "later" with its quotes, and
  // the brace: nine in all, so the key ends at size - 9.
  EXPECT_EQ(err_text(parse_ordered(text)), "duplicate field `n7` at line 1 column " +
                                               std::to_string(text.size() - 9));
}

TEST(JsonWrite, IndentedTextForPeople) {
  // The string s contains braces, brackets, a colon and a comma, which must not start new lines or
  // gain spaces.
  auto v = parse_ordered(R"({"a":{"b":[1,{}],"c":[]},"s":"x:{\"y\",[z]}\\","t":"Deb\uFFFD"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write_indented(*v, 2),
            "{\n  \"a\": {\n    \"b\": [\n      1,\n      {}\n    ],\n    \"c\": []\n  },\n"
            "  \"s\": \"x:{\\\"y\\\",[z]}\\\\\",\n  \"t\": \"Deb\xEF\xBF\xBD\"\n}");
  // Empty containers stay on one line, at the top level as well as inside. A byte that is not
  // UTF-8 is replaced, just as in compact text.
  EXPECT_EQ(write_indented(OrderedValue::object(), 2), "{}");
  EXPECT_EQ(write_indented(Value("a\xff"), 2), "\"a\xEF\xBF\xBD\"");
}

// Converting a record never stops the program: what has no JSON form, or
// nests deeper than a reader takes, is an error and leaves the view as it was.
TEST(JsonWrite, ValuesThatCannotBeConvertedAreErrors) {
  Outer deep;
  Value v = 1;
  // Each turn wraps the value in one more array. With the record and its map that makes 132
  // levels, above the 127 a reader takes.
  for (int i = 0; i < 130; ++i) v = Value::array({v});
  deep.values["k"] = v;
  Value view = Value::object();
  Status st = put(view, "outer", deep);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "recursion limit exceeded");
  EXPECT_EQ(err_text(try_write_text(deep)), "recursion limit exceeded");
  deep.values["k"] = v[0][0][0][0][0];  // 127 levels with the record: readable
  auto text = try_write_text(deep);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(read_text<Outer>(*text).ok());
  EXPECT_TRUE(to_value(deep).ok());
  EXPECT_EQ(write(view), "{}");

  // A path is bytes to the system, and \xff is no UTF-8, so it cannot become a JSON string. All
  // four ways of converting must say so, and none may replace the byte, which would name a
  // different file.
  const std::filesystem::path bad(std::string("dir/\xff.png"));
  EXPECT_EQ(err_text(try_write_text(bad)), "path contains invalid UTF-8 characters");
  EXPECT_EQ(err_text(to_value(bad)), "path contains invalid UTF-8 characters");
  EXPECT_EQ(err_text(to_ordered_value(bad)), "path contains invalid UTF-8 characters");
  EXPECT_EQ(err_text(put(view, "path", bad)), "path contains invalid UTF-8 characters");
  EXPECT_EQ(write(view), "{}");
  EXPECT_EQ(*try_write_text(std::filesystem::path("dir/é.png")), "\"dir/é.png\"");
}

TEST(JsonWrite, StoredRecordsFollowFieldOrder) {
  Item item;
  item.id = "j";
  // NaN becomes null, which reads back as an empty optional, so this value does not survive being
  // stored.
  item.took = std::nan("");
  item.outputs = {"a", "b"};
  EXPECT_EQ(write_text(item),
            R"({"id":"j","pid":0,"created":0,"started_at":null,"took":null,"outputs":["a","b"],)"
            R"("cancel":false,"retry":null})");
  // frames is set to 0, which is not its default: only an empty optional is omitted, so the 0 is
  // written.
  Spec spec{"s", Engine::tela, 0, {}};
  EXPECT_EQ(write_text(spec), R"({"id":"s","engine":"tela","frames":0,"tags":[]})");
  // The same record in two orders: a Value sorts its keys, while the ordered value and the direct
  // writer follow the record's field order.
  EXPECT_EQ(write(to_value(spec).value()), R"({"engine":"tela","frames":0,"id":"s","tags":[]})");
  EXPECT_EQ(write(to_ordered_value(spec).value()), write_text(spec));
}

TEST(JsonWrite, WrittenDocumentsReadBackUnchanged) {
  // Chosen for what is easily lost: a NUL inside a string, an empty key, very large and small
  // numbers, and 123456789012345680000, which is beyond 64 bits and is therefore kept as a float.
  const char* docs[] = {
      R"({"a":[1,-2,1.5,"x\u0000y",true,null,{"":{}}],"b":1e300,"c":-1e-300,"d":""})",
      R"([[],{},[[{"k":[0.1,2e-7,123456789012345680000]}]]])",
      R"("\ud83d\ude00 \u2028")",
  };
  for (const char* doc : docs) {
    auto first = parse(doc);
    ASSERT_TRUE(first.ok()) << doc;
    // The first writing may differ from the source, for instance in its escapes; from then on the
    // text must stay the same.
    std::string once = write(*first);
    auto second = parse(once);
    ASSERT_TRUE(second.ok()) << once;
    EXPECT_EQ(*first, *second) << doc;
    EXPECT_EQ(write(*second), once);
  }
}

// The snapshot's reply: an object's text with one array member written into
// it, which reads back as the object with that member set.
TEST(Json, AnObjectWithAnArrayWrittenIntoItReadsAsTheObjectWithThatMember) {
  // The keys b, d and f leave gaps on purpose, so a new key can fall before, between or after
  // them.
  const Value object{{"b", 1}, {"d", Value::array({"x"})}, {"f", {{"z", nullptr}}}};
  const std::vector<std::string_view> items = {"{\"k\":2}", "[]", "\"中\""};
  // a, c, e and g go into the gaps, d replaces a member that is already there, and the key with a
  // quote must be escaped in the text while being sorted by its plain form, right after b.
  for (std::string_view key : {"a", "c", "e", "g", "d", "b\"q"}) {
    SCOPED_TRACE(std::string(key));
    // The empty list is tried as well: it must give [] under the key, not leave the member out.
    for (const auto& list : {items, std::vector<std::string_view>{}}) {
      Value expected = object;
      Value array = Value::array();
      for (auto item : list) array.push_back(*parse(item));
      // The expected object is built the slow way, by parsing each item and assigning it. The
      // function under test gets the items as finished JSON text instead.
      expected[std::string(key)] = std::move(array);
      const Value reply = raw_json_object_with_array(object, key, list);
      auto text = raw_json_text(reply);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, write(expected));
    }
  }
  // With no other members there must be no stray comma before or after the array.
  const Value reply = raw_json_object_with_array(Value::object(), "jobs", items);
  auto alone = raw_json_text(reply);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, "{\"jobs\":[{\"k\":2},[],\"中\"]}");
}

}  // namespace
}  // namespace tessarix::json
