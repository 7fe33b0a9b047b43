// Stored record texts: what each reader accepts, the exact texts of its
// errors, and the writers byte for byte.
#include "studio-core/records/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace tessarix::studio {
namespace {

// The reader's message without the " at line L column C" it ends in.
std::string message(const Error& e) {
  // The pattern is built once, on the first call, and is anchored at the end, so only a closing
  // position is cut off. A text without one comes back unchanged, which lets tests pass errors
  // here whether or not they carry a position.
  static const std::regex place(" at line [0-9]+ column [0-9]+$");
  return std::regex_replace(e.text(), place, "");
}

// An object text built key by key, so a test can drop, replace or repeat one.
class Obj {
 public:
  // Values are raw JSON text and go into the object as they are, so a string has to bring its own
  // quotes, as R"("j1")" does. That also lets a test put a number or null where a string belongs.
  Obj(std::initializer_list<std::pair<std::string, std::string>> kv) : kv_(kv) {}
  Obj& set(const std::string& k, const std::string& raw) {
    // The first entry with this key keeps its place in the text, so changing a value does not
    // disturb the key order. A key that is not there yet goes to the end: job() has no
    // inference_time, so setting it appends it.
    for (auto& [key, value] : kv_)
      if (key == k) {
        value = raw;
        return *this;
      }
    return add(k, raw);
  }
  // This does not look for an existing key. Adding "id" to job() therefore gives a text that holds
  // "id" twice, which is how the duplicate field cases are made.
  Obj& add(const std::string& k, const std::string& raw) {
    kv_.emplace_back(k, raw);
    return *this;
  }
  Obj& drop(const std::string& k) {
    // Removes each entry with this key, repeats included. Dropping a key that is not there changes
    // nothing.
    std::erase_if(kv_, [&](const auto& p) { return p.first == k; });
    return *this;
  }
  std::string text() const {
    std::string s = "{";
    // The text starts as the single character "{", so a size above 1 means an entry has already
    // been written and a comma is due. The parentheses around the key part make it a std::string
    // first, since two plain character arrays cannot be added. Keys are quoted but not escaped.
    for (const auto& [k, v] : kv_) s += (s.size() > 1 ? "," : "") + ("\"" + k + "\":") + v;
    return s + "}";
  }

 private:
  // A vector rather than a map, because insertion order and repeated keys both have to reach the
  // text. RuntimeRecord relies on the order when it compares the writer's output with text().
  std::vector<std::pair<std::string, std::string>> kv_;
};

// `error` empty: the text reads.
struct Case {
  std::string text;
  // Compared after message() has removed the position, so it is written here without line and
  // column.
  std::string error;
};

// T appears only in the result type and cannot be deduced, so callers name it, as in
// check_cases<Job>. Read is deduced and can be a plain reader function or a lambda that wraps the
// row's text in a larger record first.
template <class T, class Read>
void check_cases(const std::vector<Case>& cases, Read read) {
  for (const auto& c : cases) {
    Result<T> r = read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << "\n  -> " << (r.ok() ? "" : r.error().text());
    } else {
      // An assertion that stops, because the next line calls error() and needs a failed result. It
      // leaves this function, so later rows of the same table are not run, while the calling test
      // goes on. The accepting branch uses EXPECT and continues with the next row.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(message(r.error()), c.error) << c.text;
    }
  }
}

// The smallest job object that reads: the optional keys are left out, so a test can add one
// without creating a duplicate. The keys stand in the order the writer uses.
Obj job() {
  return Obj{{"id", R"("j1")"},
             {"workflow", R"({"id":"w","name":"W","revision":"1"})"},
             {"request", "{}"},
             {"seed", R"("7")"},
             {"status", R"("queued")"},
             {"message", R"("")"},
             {"remote_id", R"("")"},
             {"instance", R"("")"},
             {"base", R"("")"},
             {"pid", "0"},
             {"prefix", R"("")"},
             {"created", "1700000000"},
             {"outputs", "[]"},
             {"cancel_requested", "false"}};
}

// Gives the first `values` entries of a job in array form. The table has 22 entries: 21 match the
// fields in order, with outputs at index 17 and cancel_requested at 18, and the last is one too
// many. `values` must stay within 0 to 22, as a larger count would read past the table.
std::string positional_job(int values) {
  const char* all[] = {R"("j1")", R"(["w","W","1"])", "{}", R"("7")", R"("queued")", R"("")",
                       R"("")",   R"("")",            R"("")", "0",     R"("")",       "5",
                       "null",    "null",             "null",  "null",  "null",        "[]",
                       "false",   "null",             "null",  "1"};
  std::string s = "[";
  for (int i = 0; i < values; ++i) s += (i ? "," : "") + std::string(all[i]);
  return s + "]";
}

// Several rows sit on a limit. pid takes 4294967295 and refuses 4294967296, the first number past
// 32 bits. For created, 18446744073709551616 is 2^64, too large for u64, so it is parsed as a
// floating point number and the error names it that way. With both message and pid dropped,
// message is reported because it comes first in field order. A repeated key is refused even when
// both values are null.
TEST(JobRecord, ReadsAndRefuses) {
  check_cases<Job>(
      {
          {job().text(), ""},
          {job().set("status", R"("paused")").text(), ""},
          {job().set("seed", R"("42")").text(), ""},
          {job().set("pid", "4294967295").text(), ""},
          {job().set("inference_time", "12").text(), ""},
          {job().add("progress", R"({"deep":[[[1]]]})").text(), ""},
          {job().text() + " \n\t\r", ""},
          {positional_job(19), ""},
          {positional_job(21), ""},
          {job().drop("outputs").text(), "missing field `outputs`"},
          {job().drop("cancel_requested").text(), "missing field `cancel_requested`"},
          {job().drop("message").drop("pid").text(), "missing field `message`"},
          {job().set("status", "null").text(), "invalid type: null, expected a string"},
          {job().set("seed", "42").text(), "invalid type: integer `42`, expected a string"},
          {job().set("pid", "4294967296").text(), "invalid value: integer `4294967296`, expected u32"},
          {job().set("pid", "-1").text(), "invalid value: integer `-1`, expected u32"},
          {job().set("pid", "1.0").text(), "invalid type: floating point `1.0`, expected u32"},
          {job().set("created", "1.5").text(), "invalid type: floating point `1.5`, expected u64"},
          {job().set("created", "18446744073709551616").text(),
           "invalid type: floating point `1.8446744073709552e19`, expected u64"},
          {job().set("inference_time", R"("12")").text(),
           "invalid type: string \"12\", expected f64"},
          {job().set("cancel_requested", "0").text(), "invalid type: integer `0`, expected a boolean"},
          {job().set("cancel_requested", R"("false")").text(),
           "invalid type: string \"false\", expected a boolean"},
          {job().add("lipsync_retry_files", R"("a.bin")").text(),
           "invalid type: string \"a.bin\", expected a sequence"},
          {job().add("id", R"("j1")").text(), "duplicate field `id`"},
          {job().add("lipsync_trial", "null").add("lipsync_trial", "null").text(),
           "duplicate field `lipsync_trial`"},
          {positional_job(11), "invalid length 11, expected struct Job with 21 elements"},
          {positional_job(22), "trailing characters"},
          {"null", "invalid type: null, expected struct Job"},
          {job().text() + " x", "trailing characters"},
          {"", "EOF while parsing a value"},
      },
      read_job);
}

// The number in the error is the zero-based index of the missing value, not the count that was
// given. With 12 values, indexes 12 to 16 are optional and are taken as unset, so the reader
// carries on to index 17 before it fails. With 18 values the two numbers happen to agree.
TEST(JobRecord, PositionalLengthNamesTheFirstMissingRequiredValue) {
  // 12 to 17 values stop before `outputs` (position 17), 18 before
  // `cancel_requested`.
  for (int n : {12, 13, 17})
    EXPECT_EQ(message(read_job(positional_job(n)).error()),
              "invalid length 17, expected struct Job with 21 elements");
  EXPECT_EQ(message(read_job(positional_job(18)).error()),
            "invalid length 18, expected struct Job with 21 elements");
}

TEST(JobRecord, AbsentAndNullOptionalsAreTheSame) {
  // None of the seven keys is in job(), so adding them creates no duplicates. The second text
  // differs from the first just by these explicit nulls.
  Obj nulls = job();
  for (const char* k : {"started_at", "finished_at", "inference_time", "inference_started_at",
                        "failure_code", "lipsync_retry_files", "lipsync_trial"})
    nulls.add(k, "null");
  auto a = read_job(job().text());
  auto b = read_job(nulls.text());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->started_at || a->lipsync_trial || a->lipsync_retry_files || a->failure_code);
  // Nineteen values end right after cancel_requested, so the last two optionals are missing from
  // the array altogether. They read as unset, just like a missing key in the object form.
  auto p = read_job(positional_job(19));
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->lipsync_retry_files || p->lipsync_trial);
}

TEST(JobRecord, WritesAllFieldsInOrderAndReadsBack) {
  // The result is dereferenced without a check, which depends on job() being accepted; the first
  // row of ReadsAndRefuses covers that.
  Job j = *read_job(job().text());
  // An integer is assigned on purpose. The field is floating point, so it has to be written as 1.0
  // and not as 1.
  j.inference_time = 1;
  j.outputs.push_back(Asset{"j1:0", "a.png", "/r/a.png", "image", 3, "ab", 2, 3, std::nullopt});
  auto text = write_job(j);
  ASSERT_TRUE(text.ok());
  // The empty request and the three-key workflow come out with their defaults filled in. Unset
  // values are treated in two ways: the job leaves out started_at, failure_code and its other
  // unset optionals, while the request writes strength, clip_strength and denoise as null.
  // Changing either habit changes the stored bytes.
  EXPECT_EQ(*text,
            R"({"id":"j1","workflow":{"id":"w","name":"W","revision":"1","engine":"comfyui","graph":{}},)"
            R"("request":{"prompt":"","negative":"","width":0,"height":0,"steps":0,"seed":"",)"
            R"("checkpoint":"","lora":"","strength":null,"clip_strength":null,"denoise":null,)"
            R"("image":"","first_frame":"","last_frame":"","ref_images":[],"ref_videos":[],)"
            R"("ref_audios":[],"audio_mode":"","step_cache":"","vram_budget":"","shots":[],)"
            R"("overrides":{}},"seed":"7","status":"queued","message":"","remote_id":"",)"
            R"("instance":"","base":"","pid":0,"prefix":"","created":1700000000,)"
            R"("inference_time":1.0,)"
            R"("outputs":[{"id":"j1:0","name":"a.png","path":"/r/a.png",)"
            R"("kind":"image","bytes":3,"sha":"ab","width":2,"height":3}],"cancel_requested":false})");
  EXPECT_EQ(*read_job(*text), j);
}

// Holds just the three required fields. Engine and graph fall back to defaults, and tela and
// canvas stay unset.
Obj wf() { return Obj{{"id", R"("w")"}, {"name", R"("W")"}, {"revision", R"("1")"}}; }

// An engine can be a bare name or a map with that one name and null, and names are matched by
// exact case. Null is accepted for tela and canvas but refused for graph, which has a default yet
// is not optional. In this record packages and media are unknown keys, so they are skipped
// whatever their shape. An array needs at least the first three values, and an eighth counts as
// trailing text.
TEST(WorkflowRecord, ReadsAndRefuses) {
  check_cases<Workflow>(
      {
          {wf().text(), ""},
          {wf().set("engine", R"({"tela":null})").text(), ""},
          {wf().set("engine", R"("tela")").set("graph", R"({"1":{"class_type":"A","inputs":{}}})").text(), ""},
          {wf().set("tela", "null").set("canvas", "null").text(), ""},
          {wf().add("packages", R"([1,{"x":[]}])").add("media", "7").text(), ""},
          {R"(["w","W","1"])", ""},
          {wf().set("engine", R"("Tela")").text(), "unknown variant `Tela`, expected `comfyui` or `tela`"},
          {wf().set("engine", R"("ComfyUI")").text(),
           "unknown variant `ComfyUI`, expected `comfyui` or `tela`"},
          {wf().set("engine", "null").text(), "expected value"},
          {wf().set("engine", R"({"tela":null,"comfyui":null})").text(), "expected value"},
          {wf().set("engine", R"({"tela":{}})").text(), "invalid type: map, expected unit"},
          {wf().set("engine", R"({"tela":1})").text(), "invalid type: integer `1`, expected unit"},
          {wf().set("graph", "null").text(), "invalid type: null, expected a map"},
          {Obj{{"id", R"("w")"}}.text(), "missing field `name`"},
          {wf().add("id", R"("w")").text(), "duplicate field `id`"},
          {R"(["w","W"])", "invalid length 2, expected struct Workflow with 7 elements"},
          {R"(["w","W","1","comfyui",{},null,null,1])", "trailing characters"},
          {"5", "invalid type: integer `5`, expected struct Workflow"},
          {wf().text() + "\n ]", "trailing characters"},
      },
      read_workflow);
  auto minimal = read_workflow(wf().text());
  ASSERT_TRUE(minimal.ok());
  // The object and the three-value array must give equal records, so the defaults do not depend on
  // the form that was read.
  EXPECT_EQ(*minimal, *read_workflow(R"(["w","W","1"])"));
  EXPECT_EQ(minimal->engine, WorkflowEngine::comfyui);
  EXPECT_TRUE(minimal->graph.empty() && !minimal->tela && !minimal->canvas);
  // The defaulted engine and graph are written out, while the unset tela and canvas are omitted
  // instead of being written as null.
  EXPECT_EQ(write_workflow(*minimal).value(),
            R"({"id":"w","name":"W","revision":"1","engine":"comfyui","graph":{}})");
}

TEST(WorkflowRecord, EngineParts) {
  // These three helpers put one part into an otherwise valid workflow, so a failure can only come
  // from that part. wf() has none of the three keys, so set() appends them.
  auto tela = [](const std::string& spec) { return read_workflow(wf().set("tela", spec).text()); };
  auto graph = [](const std::string& g) { return read_workflow(wf().set("graph", g).text()); };
  auto canvas = [](const std::string& c) { return read_workflow(wf().set("canvas", c).text()); };
  // Holds a finished result instead of a text, because the rows go through three different
  // helpers. The reads happen while the array is being built, and the loop below only compares.
  struct Bad {
    Result<Workflow> got;
    std::string error;
  };
  // Fields with a default can be missing, but an explicit null is refused for task, quant and
  // fields. Numbers are not turned into text either: shift takes a string, so 1 fails. Nodes and
  // canvases may also be arrays, and these must reach their last required value: [1,2] stops at
  // index 2, where packages belongs.
  const Bad bad[] = {
      {tela(R"({"frames":2.5})"), "invalid type: floating point `2.5`, expected u32"},
      {tela(R"({"frames":-1})"), "invalid value: integer `-1`, expected u32"},
      {tela(R"({"frames":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {tela(R"({"task":null})"), "invalid type: null, expected a string"},
      {tela(R"({"quant":null})"), "invalid type: null, expected a map"},
      {tela(R"({"quant":{"a":1}})"), "invalid type: integer `1`, expected a string"},
      {tela(R"({"spark":"true"})"), "invalid type: string \"true\", expected a boolean"},
      {tela(R"({"shift":1})"), "invalid type: integer `1`, expected a string"},
      {tela(R"({"fields":null})"), "invalid type: null, expected a sequence"},
      {tela(R"({"fields":[{"key":"k","node":"1","input":"i","kind":"text"}]})"),
       "missing field `value`"},
      {tela("7"), "invalid type: integer `7`, expected struct TelaSpec"},
      {graph(R"({"1":{"class_type":"A"}})"), "missing field `inputs`"},
      {graph(R"({"1":{"class_type":"A","inputs":null}})"), "invalid type: null, expected a map"},
      {graph(R"({"1":["A"]})"), "invalid length 1, expected struct Node with 2 elements"},
      {graph(R"({"1":7})"), "invalid type: integer `7`, expected struct Node"},
      {canvas(R"({"nodes":-1,"links":0,"packages":[]})"),
       "invalid value: integer `-1`, expected usize"},
      {canvas(R"({"nodes":1.5,"links":0,"packages":[]})"),
       "invalid type: floating point `1.5`, expected usize"},
      {canvas(R"({"nodes":1,"links":0})"), "missing field `packages`"},
      {canvas(R"([1,2])"), "invalid length 2, expected struct Canvas with 4 elements"},
      {canvas(R"({"nodes":1,"links":0,"packages":null})"), "invalid type: null, expected a sequence"},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.got.ok()) << b.error;
    EXPECT_EQ(message(b.got.error()), b.error);
  }

  // An empty object is a complete TelaSpec, since no field is required. When written, the unset
  // cfg and frames appear as null, unlike the workflow's own unset parts, which are left out.
  auto spec = tela("{}");
  ASSERT_TRUE(spec.ok() && spec->tela);
  EXPECT_EQ(json::write_text(*spec->tela),
            R"({"task":"","checkpoint":"","lora":"","quant":{},"sampler":"","cfg":null,"shift":"",)"
            R"("knots":"","spark":false,"step_cache":"","vram_budget":"","audio":"","frames":null,)"
            R"("fields":[]})");
  // The view form holds its keys in ascending order.
  EXPECT_EQ(json::write(json::to_value(*spec->tela).value()),
            R"({"audio":"","cfg":null,"checkpoint":"","fields":[],"frames":null,"knots":"",)"
            R"("lora":"","quant":{},"sampler":"","shift":"","spark":false,"step_cache":"",)"
            R"("task":"","vram_budget":""})");
  // The whole number 7 is accepted for a floating point field. The next check shows that it is
  // then written as 7.0, so the text changes on its first rewrite.
  EXPECT_EQ(tela(R"({"cfg":7})")->tela->cfg, 7.0);
  EXPECT_EQ(json::write_text(*tela(R"({"cfg":7})")->tela).find(R"("cfg":7.0)") != std::string::npos, true);
  EXPECT_FALSE(tela(R"({"frames":null})")->tela->frames);

  // One input covers several rules. Node id 5 occurs twice, which is allowed here although a
  // repeated record field is an error. The unknown _meta is dropped. Numbers change their spelling
  // but not their kind: 1.50 becomes 1.5, 1e2 becomes 100.0 because an exponent makes it floating
  // point, and 7 stays an integer.
  auto g = graph(R"({"2":{"class_type":"A","inputs":{"x":1.50,"y":1e2,"z":7,"w":["1",0]},"_meta":{}},)"
                 R"("10":{"class_type":"B","inputs":{}},"5":{"class_type":"C","inputs":{}},)"
                 R"("5":{"class_type":"D","inputs":{}}})");
  ASSERT_TRUE(g.ok()) << g.error().text();
  // The later of two nodes with the same id wins, so class D replaces class C.
  EXPECT_EQ(g->graph.at("5").class_type, "D");
  // Node ids are sorted as text and not as numbers, which puts "10" before "2". Input names are
  // sorted too: w comes first although it was given last.
  EXPECT_EQ(write_workflow(*g).value(),
            R"({"id":"w","name":"W","revision":"1","engine":"comfyui","graph":{)"
            R"("10":{"class_type":"B","inputs":{}},)"
            R"("2":{"class_type":"A","inputs":{"w":["1",0],"x":1.5,"y":100.0,"z":7}},)"
            R"("5":{"class_type":"D","inputs":{}}}})");
  EXPECT_TRUE(graph(R"({"1":["A",{}]})").ok());

  // The value key is required, as the missing field row above shows, but null counts as present.
  // It must be kept as null and written again, otherwise the rewritten text could not be read
  // back.
  auto f = tela(R"({"fields":[{"key":"k","node":"1","input":"i","kind":"text","value":null}]})");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->tela->fields.at(0).value.is_null());
  EXPECT_NE(json::write_text(*f->tela).find(R"("value":null)"), std::string::npos);

  // Packages keep their order and their repeats. Media, in the next case, is reduced to a sorted
  // set: video, image, video becomes image, video. Without a media key in the input, none is
  // written.
  auto c = canvas(R"({"nodes":3,"links":2,"packages":["a","a"]})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(json::write_text(*c->canvas), R"({"nodes":3,"links":2,"packages":["a","a"]})");
  auto m = canvas(R"({"nodes":3,"links":2,"packages":[],"media":["video","image","video"]})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(json::write_text(*m->canvas),
            R"({"nodes":3,"links":2,"packages":[],"media":["image","video"]})");
}

TEST(WorkflowRecord, NestingStopsAtLevel128) {
  // `levels` must be at least 4, because the array count is levels - 4 and a negative count would
  // turn into a huge length. For 127 this gives 123 arrays inside the four enclosing objects.
  auto nested = [](int levels) {
    // Workflow (1) > graph (2) > node (3) > inputs (4) > arrays.
    std::string deep(levels - 4, '[');
    deep += std::string(levels - 4, ']');
    // The three braces close inputs, node and graph; text() adds the one that closes the workflow.
    return wf().set("graph", R"({"1":{"class_type":"A","inputs":{"x":)" + deep + "}}}").text();
  };
  // 127 levels is the deepest text accepted, and one more array in the next check is enough to
  // fail. The pair pins the limit from both sides.
  EXPECT_TRUE(read_workflow(nested(127)).ok());
  EXPECT_EQ(message(read_workflow(nested(128)).error()), "recursion limit exceeded");
  // Values of keys the record does not know are skipped without a limit.
  EXPECT_TRUE(read_workflow(wf().add("x", std::string(300, '[') + std::string(300, ']')).text()).ok());
}

// No field is required, so an empty object, an empty array and a default-constructed RunInputs
// must all be equal. In the written form the unset strengths appear as null, while unset frames
// and audio_format are missing entirely.
TEST(RunInputsRecord, DefaultsAndWrittenForm) {
  auto r = read_run_inputs_text("{}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, RunInputs{});
  EXPECT_EQ(*read_run_inputs_text("[]"), RunInputs{});
  EXPECT_EQ(write_run_inputs(*r).value(),
            R"({"prompt":"","negative":"","width":0,"height":0,"steps":0,"seed":"","checkpoint":"",)"
            R"("lora":"","strength":null,"clip_strength":null,"denoise":null,"image":"",)"
            R"("first_frame":"","last_frame":"","ref_images":[],"ref_videos":[],"ref_audios":[],)"
            R"("audio_mode":"","step_cache":"","vram_budget":"","shots":[],"overrides":{}})");

  RunInputs full;
  // Zero is a set value and differs from unset, so it has to appear in the text. The check below
  // also fixes its place, between ref_audios and audio_mode.
  full.frames = 0;
  full.strength = 1;
  full.audio_format = AudioFormat::wav;
  full.shots.push_back(TelaShot{});
  // Given as b then a on purpose: the written overrides must come out sorted, with a first.
  full.overrides = {{"b", 1}, {"a", "x"}};
  std::string text = write_run_inputs(full).value();
  EXPECT_NE(text.find(R"("strength":1.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("ref_audios":[],"frames":0,"audio_mode")"), std::string::npos);
  EXPECT_NE(text.find(R"("shots":[{"prompt":"","seed":"","chain":false}])"), std::string::npos);
  EXPECT_NE(text.find(R"("overrides":{"a":"x","b":1},"audio_format":"wav"})"), std::string::npos);
  EXPECT_EQ(*read_run_inputs_text(text), full);
}

// A seed is stored as text but may be given as a number. Integers keep their digits. Floating
// point numbers are written anew in short form, so 1e3 becomes 1000.0 and 0.00000015 becomes
// 1.5e-7. 2^64 no longer fits an integer and loses digits. Null becomes the empty string, and a
// quoted seed is kept as it is, leading space included.
TEST(RunInputsRecord, Seeds) {
  const std::pair<std::string, std::string> seeds[] = {
      {"42", "42"},       {"-7", "-7"},   {"3.0", "3.0"},       {"0.25", "0.25"},
      {"1e3", "1000.0"},  {"1e21", "1e21"}, {"18446744073709551616", "1.8446744073709552e19"},
      {"0.00000015", "1.5e-7"}, {"null", ""}, {R"(" 42")", " 42"},
  };
  for (const auto& [raw, want] : seeds) {
    auto text = read_run_inputs_text(R"({"seed":)" + raw + "}");
    ASSERT_TRUE(text.ok()) << raw;
    EXPECT_EQ(text->seed, want) << raw;
    // The same seed is read once more from a parsed value. Both routes must give the same text, or
    // a run's seed would depend on how its inputs arrived.
    auto value = read_run_inputs(json::Value::parse(R"({"seed":)" + raw + "}"));
    ASSERT_TRUE(value.ok()) << raw;
    EXPECT_EQ(value->seed, want) << raw;
  }
  // A numeric seed is written back as a string, so the number form does not survive a rewrite.
  EXPECT_NE(write_run_inputs(*read_run_inputs_text(R"({"seed":42})")).value().find(R"("seed":"42")"),
            std::string::npos);
  EXPECT_EQ(message(read_run_inputs_text(R"({"seed":true})").error()),
            "expected string or number for seed, got true");
  // The refused value is quoted in compact form with sorted keys, so a comes before b although the
  // input has them the other way round. The full text is compared because an error from a value
  // has no position to strip.
  EXPECT_EQ(read_run_inputs(json::Value::parse(R"({"seed":{"b":1, "a":[1, 2]}})")).error().text(),
            R"(expected string or number for seed, got {"a":[1,2],"b":1})");
  // The number form belongs to the top-level seed alone. A shot's seed must be a string.
  EXPECT_EQ(message(read_run_inputs_text(R"({"shots":[{"seed":5}]})").error()),
            "invalid type: integer `5`, expected a string");
}

// Keys are matched by exact case, so Prompt is just an unknown key and is skipped. A whole number
// written as 512.0 is still floating point and does not fit width. The long array holds 25 values
// for 24 fields, and a shot with five values exceeds its four; both end as trailing characters.
TEST(RunInputsRecord, ReadsAndRefuses) {
  check_cases<RunInputs>(
      {
          {R"({"frames":null,"audio_format":null})", ""},
          {R"({"audio_format":"flac"})", ""},
          {R"({"audio_format":{"wav":null}})", ""},
          {R"({"Prompt":"x"})", ""},
          {R"(["a prompt"])", ""},
          {R"({"width":-1})", "invalid value: integer `-1`, expected u32"},
          {R"({"width":512.0})", "invalid type: floating point `512.0`, expected u32"},
          {R"({"width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
          {R"({"width":"512"})", "invalid type: string \"512\", expected u32"},
          {R"({"audio_format":"FLAC"})", "unknown variant `FLAC`, expected one of `mp3`, `wav`, `flac`"},
          {R"({"audio_format":5})", "expected value"},
          {R"({"overrides":null})", "invalid type: null, expected a map"},
          {R"({"ref_images":"a"})", "invalid type: string \"a\", expected a sequence"},
          {R"({"ref_images":[1]})", "invalid type: integer `1`, expected a string"},
          {R"({"shots":[7]})", "invalid type: integer `7`, expected struct TelaShot"},
          {R"({"shots":[["p",null,"s",true,1]]})", "trailing characters"},
          {R"({"prompt":"a","prompt":"b"})", "duplicate field `prompt`"},
          {R"(["","",0,0,0,"","","",null,null,null,"","","",[],[],[],null,"","","",[],{},null,1])",
           "trailing characters"},
          {"null", "invalid type: null, expected struct RunInputs"},
      },
      read_run_inputs_text);
  EXPECT_EQ(read_run_inputs_text(R"(["a prompt"])")->prompt, "a prompt");
  // The accepted row above could also mean that Prompt was taken as prompt. An empty prompt shows
  // that it was ignored.
  EXPECT_TRUE(read_run_inputs_text(R"({"Prompt":"x"})")->prompt.empty());
  auto flac = read_run_inputs_text(R"({"frames":null,"audio_format":null})");
  // Reading an explicit null leaves the field unset, so it disappears on writing. The plural
  // "frames" does not occur in first_frame or last_frame, so the search cannot hit those keys.
  EXPECT_EQ(write_run_inputs(*flac).value().find("frames"), std::string::npos);
  EXPECT_EQ(write_run_inputs(*flac).value().find("audio_format"), std::string::npos);

  // From a value: no position, and a long array reports its length.
  struct ValueCase {
    std::string value;
    std::string error;
  };
  // The same mistakes can be worded differently here. An audio_format of 5 gives "expected value"
  // when read from text, but from a parsed value the reader knows the type and names the integer.
  const ValueCase values[] = {
      {"null", "invalid type: null, expected struct RunInputs"},
      {R"({"audio_format":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"audio_format":{}})", "invalid value: map, expected map with a single key"},
      {R"({"audio_format":{"wav":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"width":"512"})", "invalid type: string \"512\", expected u32"},
  };
  for (const auto& v : values) {
    auto r = read_run_inputs(json::Value::parse(v.value));
    ASSERT_FALSE(r.ok()) << v.value;
    // Compared without message(), so a position added to these errors would fail the test.
    EXPECT_EQ(r.error().text(), v.error);
  }
  json::Value long_array = json::Value::parse(
      R"(["","",0,0,0,"","","",null,null,null,"","","",[],[],[],null,"","","",[],{},null,1])");
  EXPECT_EQ(read_run_inputs(long_array).error().text(),
            "invalid length 25, expected fewer elements in array");
}

TEST(TrialProgressRecord, CollectsItsEventKeys) {
  // The trial text is placed inside a whole job and read with read_job, so the table also covers
  // how a trial's error comes out of the enclosing record.
  auto job_with = [](const std::string& trial) {
    return read_job(job().add("lipsync_trial", trial).text());
  };
  // A stage can be a name or a map with one name, and that name may hold null or an empty map; the
  // workflow engine refuses the empty map. started_at is reported before stage when both are
  // missing. Steps can be an array or an object, but the trial itself must be an object. Unknown
  // keys are accepted, repeats inside them too, yet they count towards the nesting limit, unlike
  // unknown keys of a workflow.
  check_cases<Job>(
      {
          {R"({"started_at":1,"stage":"sampling"})", ""},
          {R"({"started_at":1,"stage":"sampling","node":null,"steps":null})", ""},
          {R"({"stage":"sampling","started_at":1,"node":"7","steps":[3,20]})", ""},
          {R"({"started_at":1,"stage":{"sampling":null}})", ""},
          {R"({"started_at":1,"stage":{"sampling":{}}})", ""},
          {R"({"started_at":1,"stage":"sampling","message":{"a":[1]}})", ""},
          {R"({"started_at":1,"stage":"Sampling"})",
           "unknown variant `Sampling`, expected one of `checking_triton`, `starting`, "
           "`checking_nodes`, `preparing_media`, `sampling`, `encoding`, `verifying`"},
          {R"({"started_at":1,"stage":4})", "invalid type: integer `4`, expected string or map"},
          {R"({"started_at":1,"stage":null})", "invalid type: null, expected string or map"},
          {R"({"started_at":1,"stage":{}})", "invalid value: map, expected map with a single key"},
          {R"({"started_at":1,"stage":{"sampling":null,"encoding":null}})",
           "invalid value: map, expected map with a single key"},
          {R"({"started_at":1,"stage":{"sampling":1}})", "invalid type: integer `1`, expected unit"},
          {R"({"stage":"sampling"})", "missing field `started_at`"},
          {R"({"node":"1"})", "missing field `started_at`"},
          {R"({"started_at":1})", "missing field `stage`"},
          {R"({"started_at":1,"stage":"sampling","steps":[3]})",
           "invalid length 1, expected struct TrialSteps with 2 elements"},
          {R"({"started_at":1,"stage":"sampling","steps":[3,20,1]})",
           "invalid length 3, expected 2 elements in sequence"},
          {R"({"started_at":1,"stage":"sampling","steps":{"completed":3}})", "missing field `total`"},
          {R"({"started_at":1,"stage":"sampling","steps":{"completed":3.0,"total":1}})",
           "invalid type: floating point `3.0`, expected u64"},
          {R"({"started_at":1,"stage":"sampling","steps":{"completed":-1,"total":1}})",
           "invalid value: integer `-1`, expected u64"},
          {R"({"started_at":1,"stage":"sampling","steps":7})",
           "invalid type: integer `7`, expected struct TrialSteps"},
          {R"({"started_at":1,"stage":"sampling","node":5})", "invalid type: integer `5`, expected a string"},
          {R"({"started_at":1,"stage":"sampling","stage":"sampling"})", "duplicate field `stage`"},
          // Keys repeated inside the collected values are not folded away.
          {R"({"started_at":1,"stage":{"sampling":null,"sampling":null}})",
           "invalid value: map, expected map with a single key"},
          {R"({"started_at":1,"stage":"sampling","steps":{"completed":1,"completed":2,"total":3}})",
           "duplicate field `completed`"},
          {R"({"started_at":1,"stage":"sampling","steps":{"completed":1,"total":3,"total":3}})",
           "duplicate field `total`"},
          {R"({"started_at":1,"stage":"sampling","steps":{"completed":1,"total":3,"x":1,"x":2}})", ""},
          {R"({"started_at":1,"stage":"sampling","message":{"a":1,"a":2}})", ""},
          {R"({"started_at":1,"started_at":1})", "duplicate field `started_at`"},
          {R"({"started_at":-1,"stage":"sampling"})", "invalid value: integer `-1`, expected u64"},
          {R"({"started_at":1,"stage":"sampling","x":)" + std::string(200, '[') +
               std::string(200, ']') + "}",
           "recursion limit exceeded"},
          {"[]", "invalid type: sequence, expected struct TrialProgress"},
      },
      job_with);

  auto read = job_with(R"({"stage":"sampling","started_at":9,"node":"7","steps":[3,20]})");
  ASSERT_TRUE(read.ok());
  const TrialProgress& p = *read->lipsync_trial;
  EXPECT_EQ(p.stage, TrialStage::sampling);
  EXPECT_EQ(p.node, "7");
  EXPECT_EQ(p.steps, (TrialSteps{3, 20}));
  // Steps were read from an array but are written as an object, and started_at goes last whatever
  // its place in the input.
  EXPECT_EQ(json::write_text(p), R"({"stage":"sampling","node":"7","steps":{"completed":3,"total":20},"started_at":9})");
  // Unset node and steps are written as null here and are not left out.
  EXPECT_EQ(json::write_text(TrialProgress{TrialStage::verifying, std::nullopt, std::nullopt, 2}),
            R"({"stage":"verifying","node":null,"steps":null,"started_at":2})");
}

// Read from a JSON value, collected values count towards the nesting limit
// as they do in text.
TEST(TrialProgressRecord, NestingCountsInValuesToo) {
  json::Value deep = 1;
  // Each turn wraps the previous value in a one-element array, so 200 arrays end up around the
  // number 1.
  for (int i = 0; i < 200; ++i) deep = json::Value::array({deep});
  auto job_value = [&](const json::Value& x) {
    json::Value j = json::parse(job().text()).value();
    j["lipsync_trial"] = {{"started_at", 1}, {"stage", "sampling"}, {"x", x}};
    return json::read_json<Job>(j);
  };
  EXPECT_EQ(job_value(deep).error().text(), "recursion limit exceeded");
  // The same unknown key with a single array reads without trouble, so the failure above comes
  // from the depth and not from the key.
  auto shallow = job_value(json::Value::array({1}));
  ASSERT_TRUE(shallow.ok()) << shallow.error().text();
  EXPECT_EQ(shallow->lipsync_trial->stage, TrialStage::sampling);
}

TEST(TrialProgressRecord, EventErrorsPointAtTheEndOfTheObject) {
  // The bad stage stands first, so an error raised at once would carry a smaller column. It is
  // expected only at the end because the stage is examined after the object's keys have been
  // collected.
  std::string trial = R"({"stage":4,"started_at":1})";
  std::string text = job().add("lipsync_trial", trial).text();
  auto r = read_job(text);
  ASSERT_FALSE(r.ok());
  // This is the zero-based offset just past the closing brace, which equals the one-based column
  // of the brace itself. A trial of 26 characters at offset 10 has its brace at offset 35, which
  // is column 36. The text has no line breaks, so the line is 1.
  size_t end = text.find(trial) + trial.size();
  EXPECT_EQ(r.error().text(), "invalid type: integer `4`, expected string or map at line 1 column " +
                                  std::to_string(end));
  // A second started_at fails where it stands, before the object ends.
  std::string twice = R"({"started_at":1,"started_at":2,"stage":"x"})";
  std::string t2 = job().add("lipsync_trial", twice).text();
  auto r2 = read_job(t2);
  ASSERT_FALSE(r2.ok());
  std::smatch m;
  // The text needs a variable of its own: the match results hold iterators into it and are read
  // again on the last line of the test.
  std::string text2 = r2.error().text();
  ASSERT_TRUE(std::regex_search(text2, m, std::regex("^duplicate field `started_at` at line 1 column ([0-9]+)$")));
  // The column must lie before the stage key that follows the repeat. The stage "x" is not valid
  // either, but it is not reached.
  EXPECT_LT(std::stoul(m[1]), t2.find(twice) + twice.find("\"stage\""));
}

TEST(AssetRecord, ReadsWritesAndRefuses) {
  // Assets are read through the list reader, so each row is wrapped in a one-element array.
  auto list = [](const std::string& one) { return read_asset_list("[" + one + "]"); };
  // The six required fields. The helpers change the object they are called on, so the rows below
  // work on copies made with Obj(a) and this one stays as it is.
  Obj a{{"id", R"("j:0")"},  {"name", R"("a.wav")"}, {"path", R"("/r/a.wav")"},
        {"kind", R"("audio")"}, {"bytes", "10"},       {"sha", R"("ab")"}};
  // The object and array forms differ on what may be missing. As object keys, width and height can
  // be absent, but an array has to reach both, even if just with null, and so six or seven values
  // fail. Audio may be left off in either form. The kind is free text, while channels must fit in
  // 8 bits, so 256 is refused.
  check_cases<std::vector<Asset>>(
      {
          {a.text(), ""},
          {Obj(a).add("audio", "null").text(), ""},
          {Obj(a).set("kind", R"("archive")").text(), ""},
          {Obj(a).add("audio", R"({"duration":3,"sample_rate_hz":48000,"channels":2,"bit_depth":null})").text(), ""},
          {R"(["j:0","a","/p","image",1,"s",null,null])", ""},
          {R"(["j:0","a","/p","image",1,"s"])", "invalid length 6, expected struct Asset with 9 elements"},
          {R"(["j:0","a","/p","image",1,"s",1])", "invalid length 7, expected struct Asset with 9 elements"},
          {Obj(a).drop("kind").drop("sha").text(), "missing field `kind`"},
          {Obj(a).set("bytes", "12.0").text(), "invalid type: floating point `12.0`, expected u64"},
          {Obj(a).set("bytes", "-1").text(), "invalid value: integer `-1`, expected u64"},
          {Obj(a).add("width", "4294967296").text(), "invalid value: integer `4294967296`, expected u32"},
          {Obj(a).add("audio", R"({"duration":3,"sample_rate_hz":1,"channels":256})").text(),
           "invalid value: integer `256`, expected u8"},
          {Obj(a).add("audio", R"({"duration":3,"channels":2})").text(), "missing field `sample_rate_hz`"},
          {Obj(a).add("audio", R"([3,1])").text(), "invalid length 2, expected struct AudioInfo with 4 elements"},
          {Obj(a).add("audio", "7").text(), "invalid type: integer `7`, expected struct AudioInfo"},
          {Obj(a).add("path", R"("/x")").text(), "duplicate field `path`"},
          {"7", "invalid type: integer `7`, expected struct Asset"},
      },
      list);
  EXPECT_EQ(message(read_asset_list("{}").error()), "invalid type: map, expected a sequence");
  EXPECT_TRUE(read_asset_list("[]")->empty());

  Asset image{"j:0", "a.png", "/r/a.png", "image", 3, "ab", 640, 480, std::nullopt};
  EXPECT_EQ(*write_asset(image),
            R"({"id":"j:0","name":"a.png","path":"/r/a.png","kind":"image","bytes":3,"sha":"ab","width":640,"height":480})");
  Asset audio{"j:1", "a.wav", "/r/a.wav", "audio", 3, "ab", std::nullopt, std::nullopt,
              AudioInfo{3, 48000, 2, 16}};
  // An asset without dimensions writes width and height as null, whereas the image above leaves
  // out its unset audio.
  EXPECT_EQ(*write_asset(audio),
            R"({"id":"j:1","name":"a.wav","path":"/r/a.wav","kind":"audio","bytes":3,"sha":"ab",)"
            R"("width":null,"height":null,"audio":{"duration":3.0,"sample_rate_hz":48000,"channels":2,"bit_depth":16}})");
  audio.audio->bit_depth.reset();
  // JSON has no way to write NaN, so the duration becomes null in the text. The unset bit_depth is
  // left out instead.
  audio.audio->duration = std::nan("");
  EXPECT_NE(write_asset(audio)->find(R"("audio":{"duration":null,"sample_rate_hz":48000,"channels":2}})"),
            std::string::npos);
  // A duration that had no number reads back, and with it the whole job.
  Job with_audio = *read_job(job().text());
  with_audio.outputs.push_back(audio);
  auto back = read_job(write_job(with_audio).value());
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The null comes back as NaN. The test has to use isnan, because NaN is not equal to itself and
  // comparing the whole job would fail.
  EXPECT_TRUE(std::isnan(back->outputs.at(0).audio->duration));
  EXPECT_EQ(message(read_asset_list("[" + Obj(a).add("audio", R"({"duration":"3","sample_rate_hz":1,"channels":1})").text() + "]").error()),
            "invalid type: string \"3\", expected f64");
  EXPECT_EQ(read_asset_list("[" + *write_asset(image) + "]")->at(0), image);

  // The byte 0xff cannot occur in UTF-8. The writer has to return an error here and not a text
  // with a replaced character, which would name a different path.
  image.path = std::string("/r/\xff.png");
  EXPECT_EQ(write_asset(image).error().text(), "path contains invalid UTF-8 characters");
  Job j = *read_job(job().text());
  j.outputs.push_back(image);
  // The error of the inner asset leaves write_job with the same words, so one bad output makes the
  // whole job unwritable.
  EXPECT_EQ(write_job(j).error().text(), "path contains invalid UTF-8 characters");
  // The bytes c0 af are an overlong spelling of the slash, which UTF-8 forbids, so checking for
  // stray bytes alone would not be enough.
  EXPECT_EQ(write_roots(Roots{"/m", "/r", std::string("/\xc0\xaf")}).error().text(),
            "path contains invalid UTF-8 characters");
}

TEST(PendingTrialRecord, ReadsAndRefuses) {
  Obj install{{"workflow", R"("w")"}, {"title", R"("T")"}, {"inputs", "{}"}};
  // The ticket is passed as raw JSON, so a row can also give a number such as 7 instead of a
  // quoted string.
  auto trial = [&](const std::string& ticket) {
    return Obj{{"session", R"("s")"}, {"ticket", ticket}, {"installation", install.text()}};
  };
  const char* canonical = "a1b2c3d4-e5f6-4789-8abc-def012345678";
  // Five spellings of one UUID: with hyphens, in upper case, as 32 bare digits, in braces and with
  // the urn prefix. They must all be stored as the lower-case hyphenated form, so that equal
  // tickets compare equal as text.
  for (const char* form : {R"("a1b2c3d4-e5f6-4789-8abc-def012345678")",
                           R"("A1B2C3D4-E5F6-4789-8ABC-DEF012345678")",
                           R"("a1b2c3d4e5f647898abcdef012345678")",
                           R"("{a1b2c3d4-e5f6-4789-8abc-def012345678}")",
                           R"("urn:uuid:A1B2C3D4-e5f6-4789-8abc-def012345678")"}) {
    auto r = read_pending_trial(trial(form).text());
    ASSERT_TRUE(r.ok() && *r) << form << (r.ok() ? "" : r.error().text());
    EXPECT_EQ((*r)->ticket, canonical);
  }
  // A null is a successful read with nothing pending, and blanks around it do not matter. The star
  // opens the result; the optional inside is what must be empty. Empty text is different and fails
  // in the table below.
  EXPECT_FALSE(*read_pending_trial(" null "));
  // The UUID rows fail at three separate points: the length, then a character that is not a hex
  // digit, then hyphens in the wrong places with the length still 36. An unknown key next to the
  // bad ticket does not change the error.
  check_cases<std::optional<PendingTrial>>(
      {
          {trial(R"("x")").add("extra", "[1]").text(), "invalid UUID length 1, expected 32 or 36 characters"},
          {trial(R"("a1b2c3d4-e5f6-4789-8abc-def01234567g")").text(), "invalid UUID character `g`"},
          {trial(R"("a1b2c3d4e-5f6-4789-8abc-def012345678")").text(), "invalid UUID group layout"},
          {trial("7").text(), "invalid type: integer `7`, expected a formatted UUID string"},
          {Obj{{"session", R"("s")"}}.text(), "missing field `ticket`"},
          {trial(R"("a1b2c3d4e5f647898abcdef012345678")").set("installation", R"({"workflow":"w","title":"T"})").text(),
           "missing field `inputs`"},
          {trial(R"("a1b2c3d4e5f647898abcdef012345678")").set("installation", "null").text(),
           "invalid type: null, expected struct InstallationFollowUp"},
          {R"(["s","a1b2c3d4e5f647898abcdef012345678"])",
           "invalid length 2, expected struct PendingTrial with 3 elements"},
          {R"(["s","a1b2c3d4e5f647898abcdef012345678",["w","T"]])",
           "invalid length 2, expected struct InstallationFollowUp with 3 elements"},
          {"true", "invalid type: boolean `true`, expected struct PendingTrial"},
          {"", "EOF while parsing a value"},
      },
      read_pending_trial);

  PendingTrial p{"s", canonical, InstallationFollowUp{"w", "T", RunInputs{}}};
  std::string text = write_pending_trial(p).value();
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the text and leaves the rest of the inputs open.
  EXPECT_EQ(text.rfind(R"({"session":"s","ticket":")" + std::string(canonical) +
                           R"(","installation":{"workflow":"w","title":"T","inputs":{"prompt":"")",
                       0),
            0u);
  // The first star opens the result and the second the optional.
  EXPECT_EQ(**read_pending_trial(text), p);
}

// The rows mark what this reader leaves unjudged: an empty root passes, and so does an unknown
// key. Null is still refused for a path, and managed must be a real boolean, not 1 or "true".
TEST(RuntimeRecord, ReadsAndRefuses) {
  Obj r{{"id", R"("r1")"}, {"root", R"("/rt/comfy")"}, {"program", R"("/rt/comfy/main.py")"},
        {"version", R"("0.3")"}, {"managed", "true"}};
  check_cases<RuntimeSpec>(
      {
          {r.text(), ""},
          {Obj(r).set("managed", "false").set("root", R"("")").add("later", R"({"x":1})").text(), ""},
          {R"(["r","/a","/a/b","1",false])", ""},
          {Obj(r).drop("managed").text(), "missing field `managed`"},
          {Obj(r).drop("root").drop("program").text(), "missing field `root`"},
          {Obj(r).set("managed", "1").text(), "invalid type: integer `1`, expected a boolean"},
          {Obj(r).set("managed", R"("true")").text(), "invalid type: string \"true\", expected a boolean"},
          {Obj(r).set("root", "null").text(), "invalid type: null, expected path string"},
          {R"(["r","/a","/a/b","1"])", "invalid length 4, expected struct RuntimeSpec with 5 elements"},
          {Obj(r).add("id", R"("x")").text(), "duplicate field `id`"},
      },
      read_runtime_spec);
  RuntimeSpec spec = *read_runtime_spec(r.text());
  // Works because the input has its keys in the writer's order and without blanks, so reading and
  // writing again must give the same bytes.
  EXPECT_EQ(*write_runtime_spec(spec), r.text());

  using MM = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // Only the major number decides whether there is a result. Surrounding blanks and one leading
  // plus are accepted, but a minus, a second plus or a number past 32 bits gives none. A minor
  // part that is missing or unreadable counts as 0, so 13.x and 13.-1 both give 13 and 0.
  const std::pair<std::optional<std::string>, MM> versions[] = {
      {"12.6", MM{{12, 6}}},   {" 13 ", MM{{13, 0}}},   {"+13.0.2", MM{{13, 0}}},
      {"13.x", MM{{13, 0}}},   {"13.-1", MM{{13, 0}}},  {"-1.2", std::nullopt},
      {"a.1", std::nullopt},   {"+", std::nullopt},     {"4294967296.1", std::nullopt},
      {"++1", std::nullopt},   {std::nullopt, std::nullopt},
  };
  for (const auto& [text, want] : versions) EXPECT_EQ(parse_major_minor(text), want) << text.value_or("none");
}

// No field is required, and a short array leaves the remaining fields at their defaults. The
// limits come from the field widths: 256 is one too many for 8 bits, and 70000 exceeds the 65535
// of 16 bits. The array row with ten values has one more than the nine fields.
TEST(SettingsRecords, DownloadSettingsReading) {
  check_cases<DownloadSettings>(
      {
          {R"({"max_connections":4,"other":1})", ""},
          {R"(["model_scope",false,3])", ""},
          {R"({"preferred_source":{"model_scope":null}})", ""},
          {R"({"min_parallel_mib":70000})", "invalid value: integer `70000`, expected u16"},
          {R"({"max_connections":256})", "invalid value: integer `256`, expected u8"},
          {R"({"max_connections":null})", "invalid type: null, expected u8"},
          {R"({"max_connections":1.5})", "invalid type: floating point `1.5`, expected u8"},
          {R"({"parallel":1})", "invalid type: integer `1`, expected a boolean"},
          {R"({"preferred_source":"hf"})", "unknown variant `hf`, expected `hugging_face` or `model_scope`"},
          {R"({"parallel":true,"parallel":true})", "duplicate field `parallel`"},
          {R"(["hugging_face",true,8,64,16,2,12,90,60,1])", "trailing characters"},
      },
      [](const std::string& t) { return read_download_settings(t); });
  auto few = read_download_settings(R"(["model_scope",false,3])");
  DownloadSettings want;
  want.preferred_source = SourceProvider::model_scope;
  want.parallel = false;
  want.max_connections = 3;
  EXPECT_EQ(*few, want);
  // Pins the default numbers themselves, so changing a default shows up here.
  EXPECT_EQ(write_download_settings(DownloadSettings{}),
            R"({"preferred_source":"hugging_face","parallel":true,"max_connections":8,)"
            R"("min_parallel_mib":64,"segment_mib":16,"segment_retries":2,"connect_timeout_secs":12,)"
            R"("segment_timeout_secs":90,"single_timeout_minutes":60})");

  // The save action's settings come as a value.
  const std::pair<std::string, std::string> providers[] = {
      {R"("model_scope")", ""},
      {R"({"model_scope":null})", ""},
      {R"({"model_scope":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"model_scope":null,"hugging_face":null})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"("x")", "unknown variant `x`, expected `hugging_face` or `model_scope`"},
  };
  for (const auto& [value, error] : providers) {
    auto r = read_download_settings_json(json::Value::parse(R"({"preferred_source":)" + value + "}"));
    if (error.empty()) {
      ASSERT_TRUE(r.ok()) << value;
      // The accepted rows name model_scope because the default is hugging_face. A reader that
      // ignored the value would otherwise pass unnoticed.
      EXPECT_EQ(r->preferred_source, SourceProvider::model_scope);
    } else {
      ASSERT_FALSE(r.ok()) << value;
      EXPECT_EQ(r.error().text(), error);
    }
  }
}

TEST(SettingsRecords, TransferRootsChatAndProfile) {
  // bytes_per_second is left out so that its default can be seen. The status "odd" shows that the
  // reader does not hold status to a fixed list.
  Obj t{{"id", R"("comfy")"}, {"title", R"("ComfyUI")"}, {"status", R"("odd")"}, {"bytes", "5"},
        {"total", "0"},        {"message", R"("m")"}};
  auto transfer = read_transfer(Obj(t).add("extra", "[1]").text());
  ASSERT_TRUE(transfer.ok());
  EXPECT_EQ(transfer->bytes_per_second, 0u);
  EXPECT_EQ(transfer->status, "odd");
  EXPECT_EQ(write_transfer(*transfer),
            R"({"id":"comfy","title":"ComfyUI","status":"odd","bytes":5,"total":0,"bytes_per_second":0,"message":"m"})");
  EXPECT_EQ(message(read_transfer(Obj(t).drop("message").text()).error()), "missing field `message`");
  // Five values are given but the error says 6. Index 5 is bytes_per_second, which has a default
  // and is passed over, so the first value really missing is the message at index 6.
  EXPECT_EQ(message(read_transfer(R"(["a","b","c",1,2])").error()),
            "invalid length 6, expected struct Transfer with 7 elements");

  auto roots = read_roots(R"(["/m","/r","/l"])");
  ASSERT_TRUE(roots.ok());
  // The array order is models, runtimes, results. Swapped fields would still read, so the
  // comparison with the keyed form in the next check matters.
  EXPECT_EQ(*roots, (Roots{"/m", "/r", "/l"}));
  EXPECT_EQ(*read_roots(R"({"models":"/m","runtimes":"/r","results":"/l","x":1})"), *roots);
  EXPECT_EQ(message(read_roots(R"(["/m","/r"])").error()),
            "invalid length 2, expected struct Roots with 3 elements");
  EXPECT_EQ(message(read_roots(R"({"models":"/m","runtimes":"/r"})").error()), "missing field `results`");
  EXPECT_EQ(*write_roots(*roots), R"({"models":"/m","runtimes":"/r","results":"/l"})");

  // One list mixes both forms, an array and an object with its keys reversed and an unknown one
  // added. Writing turns both into objects with role first.
  auto chat = read_chat_messages(R"([["user","hi"],{"content":"yes","role":"assistant","at":1}])");
  ASSERT_TRUE(chat.ok());
  EXPECT_EQ(*chat, (std::vector<ChatMessage>{{"user", "hi"}, {"assistant", "yes"}}));
  EXPECT_EQ(write_chat_messages(*chat),
            R"([{"role":"user","content":"hi"},{"role":"assistant","content":"yes"}])");
  EXPECT_EQ(message(read_chat_messages(R"({"role":"user"})").error()),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(message(read_chat_messages(R"([{"role":"user","role":"user","content":""}])").error()),
            "duplicate field `role`");

  // The outer array is the profile in array form, with models as its first value, and the inner
  // array is the list of models. Two brackets are therefore needed for one model.
  auto profile = read_profile(R"([[{"kind":"k","name":"n","path":"p","size":1,"sha256":"s","urls":[]}]])");
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->models.at(0).name, "n");
  EXPECT_EQ(message(read_profile(R"({"models":[],"models":[]})").error()), "duplicate field `models`");
  // Unlike the run inputs and download settings, an empty object is refused here, because models
  // has no default.
  EXPECT_EQ(message(read_profile("{}").error()), "missing field `models`");

  EXPECT_EQ(write_text_record("dark"), R"("dark")");
  EXPECT_EQ(message(read_text_record("null").error()), "invalid type: null, expected a string");
}

}  // namespace
}  // namespace tessarix::studio
