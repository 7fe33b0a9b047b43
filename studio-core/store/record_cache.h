// Values derived from the rows of one kind, each kept beside the stored
// bytes it came from, so that a listing that is polled often reads, checks
// and renders again only the rows that changed. Not locked: its owner
// serializes the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

template <class T>
class RecordCache {
 public:
  // What a row's bytes give; an error is kept too, since the same bytes
  // always give the same error.
  using Derive = std::function<Result<T>(std::string_view id, std::string_view text)>;
  struct Row {
    const std::string* id;
    const Result<T>* value;
  };

  // Brings the cache up to the stored rows of `kind`: a row whose bytes are
  // the same keeps its value, any other is derived again, a removed one is
  // dropped. While the store's change stamp is where it was, nothing is
  // listed and false is returned; true when the rows were listed again.
  Result<bool> refresh(StudioStore& store, std::string_view kind, const Derive& derive) {
    // Taken before the listing: a change that lands during it moves the
    // stamp past the one kept, so the next refresh lists again.
    TX_ASSIGN_OR_RETURN(ChangeStamp stamp, store.change_stamp());
    if (stamp_ == stamp) return false;
    stamp_.reset();
    const std::uint64_t pass = ++pass_;
    struct Changed {
      std::size_t at;
      std::string id, text;
    };
    std::vector<Changed> changed;
    std::vector<Row> rows;
    rows.reserve(rows_.size());
    TX_TRY(store.scan_entries(kind, [&](std::string_view id, std::string_view text) -> Status {
      auto it = entries_.find(id);
      if (it != entries_.end() && it->second.stored == text) {
        it->second.pass = pass;
        rows.push_back(Row{&it->first, &it->second.value});
      } else {
        changed.push_back(Changed{rows.size(), std::string(id), std::string(text)});
        rows.push_back(Row{nullptr, nullptr});
      }
      return {};
    }));
    // Derived with the store's lock released, so writers are not held up.
    for (Changed& c : changed) {
      Result<T> value = derive(c.id, c.text);
      auto it = entries_.find(c.id);
      if (it == entries_.end()) {
        it = entries_.emplace(std::move(c.id), Entry{std::move(c.text), std::move(value), pass}).first;
      } else {
        it->second.stored = std::move(c.text);
        it->second.value = std::move(value);
        it->second.pass = pass;
      }
      rows[c.at] = Row{&it->first, &it->second.value};
    }
    std::erase_if(entries_, [&](const auto& e) { return e.second.pass != pass; });
    rows_ = std::move(rows);  // map nodes stay where they are, so the pointers hold
    stamp_ = stamp;
    return true;
  }

  // As the store lists them: newest first.
  const std::vector<Row>& rows() const { return rows_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view id) const { return entries_.find(id) != entries_.end(); }

 private:
  struct Entry {
    std::string stored;
    Result<T> value;
    std::uint64_t pass = 0;  // the last listing that saw the row
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::vector<Row> rows_;
  std::optional<ChangeStamp> stamp_;
  std::uint64_t pass_ = 0;
};

}  // namespace tessarix::studio
