// Strict JSON records: one reader and writer toolkit for every record type.
//
//   #include "core/json/json.h"
//   namespace json = tessarix::json;
//
//   enum class Engine { comfyui, tela };
//   inline constexpr std::array<std::string_view, 2> kEngineNames{"comfyui", "tela"};
//   struct Spec {
//     std::string id;                    // required
//     Engine engine = Engine::comfyui;   // defaulted: a missing key keeps this
//     std::optional<std::uint32_t> frames;  // optional: missing or null
//     std::vector<std::string> tags;
//   };
//
//   template <> struct json::Codec<Engine> : json::EnumCodec<Engine, kEngineNames> {};
//   const json::Record<Spec>& spec_record() {
//     static const auto r = json::Record<Spec>("Spec")
//         .required("id", &Spec::id)
//         .defaulted("engine", &Spec::engine)
//         .optional("frames", &Spec::frames).omit_when_default()
//         .defaulted("tags", &Spec::tags);
//     return r;
//   }
//   template <> struct json::Codec<Spec> : json::RecordCodec<Spec, &spec_record> {};
//
//   Result<Spec> s = json::read_text<Spec>(R"({"id":"a","frames":null})");
//   Result<Spec> p = json::read_text<Spec>(R"(["a","tela"])");   // positional form
//   std::string stored = json::write_text(*s);    // {"id":"a","engine":"comfyui","tags":[]}
//   Result<json::Value> view = json::to_value(*s);  // keys ascending
//   Result<json::OrderedValue> ordered = json::to_ordered_value(*s);  // keys in field order
//   TX_TRY(json::put(*view, "extra", std::uint32_t{7}));  // json_map_put_field
//   std::string shown = json::write(view);
//
//   Errors read from text end in " at line L column C":
//     missing field `id` at line L column C
//     invalid type: string "x", expected u32 at line L column C
//     invalid value: integer `-1`, expected u32 at line L column C
//     duplicate field `id` at line L column C
//     invalid length 0, expected struct Spec with 4 elements at line L column C
//     unknown variant `Tela`, expected `comfyui` or `tela` at line L column C
//     recursion limit exceeded / trailing characters / EOF while parsing a value
//   Read from a json::Value (json::read_json) the same texts carry no position.
//
// Codecs for loosely written peers (record.h): OrNull<T> (null reads as the
// default), RawJson (a value kept as its exact text), StringOrUnsigned (an
// identifier sent as a string or a number, kept as text); Record::keyed_only
// refuses the positional form; read_first reads the first value of a text.
// Other special shapes (keys collected and matched at the end of an object)
// are written by hand over json::Source.
#pragma once

#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/json/value.h"
#include "core/json/writer.h"
