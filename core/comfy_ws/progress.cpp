/*
 * Turns ComfyUI's websocket messages about one prompt into a progress record, and tells the caller
 * whether the record changed or the prompt is ending. A message passes a cheap text search for the
 * prompt id, then a streaming reader that keeps just the members needed, and then a branch chosen
 * by its type, which builds a new record and compares it with the old one. The record and the plan
 * belong to the caller and carry the state from message to message, so messages must be given in
 * the order they arrived. The plan's node set and its cached set decide how many nodes count
 * towards the total.
 */
#include "core/comfy_ws/progress.h"

#include <algorithm>
#include <map>
#include <vector>

#include "core/json/value.h"

namespace tessarix::comfy_ws {

json::OrderedValue to_json(const AgentProgress& p) { return progress_json<json::OrderedValue>(p); }

json::OrderedValue to_json(const std::optional<AgentProgress>& p) {
  return p ? to_json(*p) : json::OrderedValue(nullptr);
}

namespace {

// Accepts 1 to 32 characters, digits and colons only: "12" and "12:5" pass, while "", "a1" and
// "-1" do not.
bool valid_node(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == ':')) return false;
  }
  return true;
}

// A message that leaves the record equal reports none, so callers hear of real changes only.
PromptNews replace(std::optional<AgentProgress>& record, std::optional<AgentProgress> next) {
  if (record == next) return PromptNews::none;
  record = std::move(next);
  return PromptNews::progress;
}

// ComfyUI writes its messages with Python's json.dumps, which leaves
// printable ASCII other than the quote and the backslash as it is. An id of
// only those appears verbatim in every message about its prompt.
bool written_verbatim(std::string_view id) {
  // Bytes above 0x7e fail on either kind of char: where char is signed, those from 0x80 up are
  // negative and caught by the first test. An empty id passes, and the search for it then finds a
  // match in any text, so nothing is skipped.
  for (char c : id) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// The members of a message the record depends on, read as the text streams
// by instead of from a whole document. A key given twice counts by its last
// value, as in a parsed document.
class MessageReader final : public json::Value::json_sax_t {
 public:
  // A JSON integer that is not negative, or nothing (absent, or of another
  // kind).
  using Whole = std::optional<std::uint64_t>;
  // Null is kept apart from absent and from unusable values because an "executing" message with a
  // null node ends the prompt, while the other two merely clear the record.
  enum class Node { absent, null, valid, other };
  struct NodeState {
    std::optional<std::string> state;  // when the entry is an object with a string state
    Whole value, max;
  };

  bool top_object = false;
  std::optional<std::string> type;
  bool data_object = false;
  std::optional<std::string> prompt_id;
  Node node = Node::absent;
  std::string node_id;
  Whole value, max;
  bool nodes_object = false;
  // Ascending by key, as a parsed object keeps them.
  std::map<std::string, NodeState, std::less<>> nodes;
  // "nodes" as a list of ids (execution_cached): its strings.
  bool nodes_list = false;
  std::vector<std::string> listed;

  bool null() override { return scalar(Scalar{Kind::null}); }
  bool boolean(bool) override { return scalar(Scalar{Kind::other}); }
  bool number_integer(number_integer_t v) override {
    return scalar(v >= 0 ? Scalar{Kind::whole, static_cast<std::uint64_t>(v)} : Scalar{Kind::other});
  }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Scalar{Kind::whole, v}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar{Kind::other}); }
  bool string(string_t& v) override { return scalar(Scalar{Kind::string, 0, &v}); }
  bool binary(binary_t&) override { return scalar(Scalar{Kind::other}); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // Holds the latest key seen. Once a nested container closes, it is stale, but in an object the
  // next event is another key or the end, so no value is filed under it.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::Value::exception&) override {
    return false;
  }

 private:
  // What each open container means to the reader. The stack holds one entry for each, and its top
  // decides where the next value goes.
  enum class Where { top, data, nodes, entry, list, elsewhere };
  enum class Kind { null, whole, string, other };
  struct Scalar {
    Kind kind;
    std::uint64_t number = 0;
    std::string* text = nullptr;
  };

  static Whole whole(const Scalar& v) { return v.kind == Kind::whole ? Whole(v.number) : std::nullopt; }

  // A value inside the object `where`, under key_.
  bool scalar(const Scalar& v) {
    if (stack_.empty()) return true;  // a document that is not an object
    switch (stack_.back()) {
      case Where::top:
        if (key_ == "type") {
          type = v.kind == Kind::string ? std::optional(std::move(*v.text)) : std::nullopt;
        } else if (key_ == "data") {
          // A scalar under "data" also wipes what an earlier "data" object left, so that the last
          // value counts.
          clear_data();
        }
        break;
      case Where::data:
        if (key_ == "prompt_id") {
          prompt_id = v.kind == Kind::string ? std::optional(std::move(*v.text)) : std::nullopt;
        } else if (key_ == "node") {
          set_node(v);
        } else if (key_ == "value") {
          value = whole(v);
        } else if (key_ == "max") {
          max = whole(v);
        } else if (key_ == "nodes") {
          clear_nodes();
        }
        break;
      // An entry that is no object is still recorded, without a state. It adds nothing to the
      // finished count but is among the reported nodes that run_nodes() counts.
      case Where::nodes: nodes[key_] = NodeState{}; break;
      case Where::list:
        if (v.kind == Kind::string) listed.push_back(std::move(*v.text));
        break;
      case Where::entry: {
        NodeState& e = *entry_;
        if (key_ == "state") {
          e.state = v.kind == Kind::string ? std::optional(std::move(*v.text)) : std::nullopt;
        } else if (key_ == "value") {
          e.value = whole(v);
        } else if (key_ == "max") {
          e.max = whole(v);
        }
        break;
      }
      case Where::elsewhere: break;
    }
    return true;
  }

  // node_id is meaningful only while node is valid; the other outcomes leave its old text in
  // place.
  void set_node(const Scalar& v) {
    if (v.kind == Kind::null) {
      node = Node::null;
    } else if (v.kind == Kind::string && valid_node(*v.text)) {
      node = Node::valid;
      node_id = std::move(*v.text);
    } else {
      node = Node::other;
    }
  }

  void clear_data() {
    data_object = false;
    prompt_id.reset();
    node = Node::absent;
    value.reset();
    max.reset();
    clear_nodes();
  }

  void clear_nodes() {
    nodes_object = nodes_list = false;
    nodes.clear();
    listed.clear();
  }

  bool open(bool object) {
    // Refused at the depth every other reader of outside text refuses.
    if (stack_.size() + 1 >= static_cast<std::size_t>(json::kMaxDepth)) return false;
    // Containers of no interest stay elsewhere, and so does everything nested in them. In
    // {"data":{"output":{"node":"3"}}} the inner "node" is ignored and does not pass for the
    // message's own node.
    Where next = Where::elsewhere;
    if (stack_.empty()) {
      top_object = object;
      next = object ? Where::top : Where::elsewhere;
    } else {
      switch (stack_.back()) {
        case Where::top:
          if (key_ == "type") {
            type.reset();
          } else if (key_ == "data") {
            clear_data();
            data_object = object;
            if (object) next = Where::data;
          }
          break;
        case Where::data:
          // A container where a plain value belongs counts as the wrong kind, so it clears what an
          // earlier duplicate key had set.
          if (key_ == "node") {
            node = Node::other;
          } else if (key_ == "value") {
            value.reset();
          } else if (key_ == "max") {
            max.reset();
          } else if (key_ == "prompt_id") {
            prompt_id.reset();
          } else if (key_ == "nodes") {
            clear_nodes();
            nodes_object = object;
            nodes_list = !object;
            next = object ? Where::nodes : Where::list;
          }
          break;
        case Where::nodes:
          // The pointer stays good while the entry is read, because a map does not move its
          // elements. Assigning a fresh state drops what a repeated id had gathered.
          entry_ = &(nodes[key_] = NodeState{});
          if (object) next = Where::entry;
          break;
        case Where::entry:
          if (key_ == "state") entry_->state.reset();
          else if (key_ == "value") entry_->value.reset();
          else if (key_ == "max") entry_->max.reset();
          break;
        case Where::list: break;
        case Where::elsewhere: break;
      }
    }
    stack_.push_back(next);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Where> stack_;
  std::string key_;
  NodeState* entry_ = nullptr;
};

bool counted(const PromptPlan* plan, std::string_view node) { return !plan || !plan->cached.contains(node); }

// The nodes of the run: the planned ones and any reported beyond them, less
// the cached ones; without a plan, those reported so far.
template <class Reported>
std::uint64_t run_nodes(const PromptPlan* plan, const Reported& reported) {
  // With planned nodes 1, 2 and 3, node 1 cached, and 2 and 9 reported, the result is 3: nodes 2
  // and 3 from the plan, plus 9, which the plan lacks.
  if (!plan || plan->nodes.empty()) return reported.size();
  std::uint64_t n = 0;
  for (const auto& id : plan->nodes) n += counted(plan, id);
  for (const auto& [id, unused] : reported) n += counted(plan, id) && !plan->nodes.contains(id);
  return n;
}

}  // namespace

// Walks backwards from the output nodes along their input links, with a work list instead of
// recursion. If 9 is an output fed by 8, and 8 by 4, the result is 4, 8 and 9; a node that feeds
// no output is left out.
std::set<std::string, std::less<>> nodes_leading_to_output(
    const json::Value& graph, const std::function<bool(std::string_view class_type)>& is_output) {
  std::set<std::string, std::less<>> out;
  if (!graph.is_object()) return out;
  std::vector<std::string> todo;
  for (const auto& [id, node] : graph.items()) {
    if (!node.is_object()) continue;
    auto cls = node.find("class_type");
    if (cls != node.end() && cls->is_string() && is_output(cls->get_ref<const std::string&>())) todo.push_back(id);
  }
  while (!todo.empty()) {
    std::string id = std::move(todo.back());
    todo.pop_back();
    auto node = graph.find(id);
    // A failed insert means the node was visited before, which ends loops and shared branches. An
    // id the graph does not hold is dropped before it can enter the result.
    if (node == graph.end() || !out.insert(id).second || !node->is_object()) continue;
    auto inputs = node->find("inputs");
    if (inputs == node->end() || !inputs->is_object()) continue;
    // A link is [source id, output index].
    for (const auto& [unused, value] : inputs->items()) {
      if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_number_integer())
        todo.push_back(value[0].get_ref<const std::string&>());
    }
  }
  return out;
}

PromptNews parse_comfy_ws_message(std::string_view text, std::string_view prompt_id,
                                  std::optional<AgentProgress>& record, PromptPlan* plan) {
  // Every message that can change the record names its prompt (a "status"
  // names none), so a text without the id is skipped unread.
  if (written_verbatim(prompt_id) && text.find(prompt_id) == std::string_view::npos) return PromptNews::none;
  MessageReader msg;
  if (!json::Value::sax_parse(text, &msg) || !msg.top_object || !msg.data_object) return PromptNews::none;
  // The text search can match the id anywhere, even inside another value, so the parsed member
  // decides. An absent prompt_id compares unequal and is turned away here as well.
  if (msg.prompt_id != prompt_id) return PromptNews::none;
  if (!msg.type) return PromptNews::none;
  const std::string& t = *msg.type;
  bool node_ok = msg.node == MessageReader::Node::valid;
  // Taken before the record is replaced, because "progress" and "executing" messages bring no node
  // counts and must carry the old ones over.
  std::uint64_t prev_completed = record ? record->completed_nodes : 0;
  std::uint64_t prev_total_nodes = record ? record->total_nodes : 0;

  if (t == "progress") {
    // Only a step count that makes sense is taken: 7 of 20 passes, while 21 of 20 or 0 of 0 leaves
    // the record as it was.
    if (!msg.value || !msg.max || !node_ok || *msg.max == 0 || *msg.value > *msg.max) return PromptNews::none;
    return replace(record, AgentProgress{msg.node_id, *msg.value, *msg.max, std::string(kStageSampling),
                                         prev_completed, prev_total_nodes});
  }
  if (t == "executing") {
    if (!node_ok) {
      record.reset();
      return msg.node == MessageReader::Node::null ? PromptNews::ended : PromptNews::progress;
    }
    AgentProgress next;
    next.node = msg.node_id;
    // A repeated announcement of the same node keeps its step count. With node "5" at 7 of 20,
    // another "executing" for "5" stays at 7 of 20, while one for "6" starts at 0 of 0 in the node
    // stage.
    if (record && record->node == next.node && record->total != 0) {
      next.stage = kStageSampling;
      next.current = record->current;
      next.total = record->total;
    } else {
      next.stage = kStageNode;
    }
    next.completed_nodes = prev_completed;
    next.total_nodes = prev_total_nodes;
    return replace(record, std::move(next));
  }
  if (t == "progress_state") {
    if (!msg.nodes_object) return PromptNews::none;
    AgentProgress next;
    std::uint64_t finished = 0;
    // The finished count is built anew from each message, not added to the old one. If several
    // nodes run at once, the last in text order is shown; of "10" and "9" that is "9".
    for (const auto& [id, node] : msg.nodes) {
      if (!node.state || !counted(plan, id)) continue;
      if (*node.state == "running") {
        next.node = id;
        next.current = node.value.value_or(0);
        next.total = node.max.value_or(0);
      } else if (*node.state == "finished") {
        ++finished;
      }
    }
    next.completed_nodes = finished;
    next.total_nodes = run_nodes(plan, msg.nodes);
    next.stage = next.total != 0 ? kStageSampling : !next.node.empty() ? kStageNode : kStageRunning;
    return replace(record, std::move(next));
  }
  if (t == "execution_start") {
    // The cached set belongs to one run, so a new start forgets it and the total is again the full
    // plan, or 0 without one.
    if (plan) plan->cached.clear();
    return replace(record, AgentProgress{"", 0, 0, std::string(kStagePreparing), 0,
                                         run_nodes(plan, std::map<std::string, int>())});
  }
  if (t == "execution_cached") {
    if (!plan || !msg.nodes_list) return PromptNews::none;
    // The plan is updated even when there is no record yet, so later messages leave the cached
    // nodes out of their counts.
    plan->cached.clear();
    plan->cached.insert(msg.listed.begin(), msg.listed.end());
    if (!record) return PromptNews::none;
    AgentProgress next = *record;
    // Leaving out cached nodes can shrink the total, so it is held at the completed count or
    // above: 5 planned with 3 cached gives 2, but with 3 already completed it stays at 3.
    next.total_nodes = std::max(run_nodes(plan, std::map<std::string, int>()), next.completed_nodes);
    return replace(record, std::move(next));
  }
  if (t == "execution_success" || t == "execution_error" || t == "execution_interrupted") {
    // All three outcomes clear the record and return the same value, so the caller cannot tell
    // success from failure by it.
    record.reset();
    return PromptNews::ending;
  }
  return PromptNews::none;
}

}  // namespace tessarix::comfy_ws
