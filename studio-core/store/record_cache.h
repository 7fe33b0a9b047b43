// Values derived from the rows of one kind, each kept beside a digest of the
// stored bytes it came from, so that a listing that is polled often reads,
// checks and renders again only the rows that changed. Not locked: its
// owner serializes the calls.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/util/sha256.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

template <class T>
class RecordCache {
 public:
  // What a row's bytes give; an error is kept too, since the same bytes
  // always give the same error. Called from several threads at once.
  using Derive = std::function<Result<T>(std::string_view id, std::string_view text)>;
  using Digest = util::Sha256::Digest;
  struct Row {
    const std::string* id;
    const Result<T>* value;
    const Digest* stored;  // of the bytes the value came from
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
    // When only this process wrote since, and the store can name the rows,
    // only those are read again; anything else lists every row.
    std::optional<std::vector<std::string>> changed;
    if (stamp_) changed = store.changed_ids(kind, *stamp_, stamp);
    stamp_.reset();
    if (changed) {
      TX_TRY(refresh_rows(store, kind, *changed, derive));
      stamp_ = stamp;
      return true;
    }
    const std::uint64_t pass = ++pass_;
    // A row is known by a digest of its bytes, not a copy of them. The rows
    // are hashed, compared and (when changed) derived while the listing
    // goes on, with the store's lock released, so writers are not held up
    // for longer than the listing.
    Pipeline pipeline(derive);
    TX_TRY(pipeline.run([&](const auto& add) {
      return store.scan_entries(kind, [&](std::string_view id, std::string_view text) -> Status {
        auto it = entries_.find(id);
        add(id, text, it != entries_.end() ? &it->second.stored : nullptr);
        return {};
      });
    }));
    std::vector<Row> rows;
    rows.reserve(pipeline.size());
    pipeline.for_each([&](Changed& c) {
      auto it = entries_.find(c.id);
      if (c.same) {
        it->second.pass = pass;
      } else if (it == entries_.end()) {
        it = entries_.emplace(std::move(c.id), Entry{c.digest, std::move(*c.value), pass}).first;
      } else {
        it->second.stored = c.digest;
        it->second.value = std::move(*c.value);
        it->second.pass = pass;
      }
      rows.push_back(Row{&it->first, &it->second.value, &it->second.stored});
    });
    std::erase_if(entries_, [&](const auto& e) { return e.second.pass != pass; });
    rows_ = std::move(rows);  // map nodes stay where they are, so the pointers hold
    stamp_ = stamp;
    return true;
  }

  // Drops every row, so the next refresh lists and derives them all again
  // (for a value that follows from more than the row's bytes); listing()
  // moves on from where it was.
  void forget() {
    entries_.clear();
    rows_.clear();
    stamp_.reset();
  }

  // As the store lists them: newest first.
  const std::vector<Row>& rows() const { return rows_; }
  // Moves with each refresh that listed the rows again, whoever asked for
  // it: a user of shared rows tells by it that they may have changed.
  std::uint64_t listing() const { return pass_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view id) const { return entries_.find(id) != entries_.end(); }

 private:
  // Reads the named rows again on this thread: a changed one is derived
  // again, a new one goes first (the newest), a removed one goes.
  Status refresh_rows(StudioStore& store, std::string_view kind, const std::vector<std::string>& ids,
                      const Derive& derive) {
    const std::uint64_t pass = ++pass_;
    util::Sha256 hasher;
    for (const std::string& id : ids) {
      TX_ASSIGN_OR_RETURN(std::optional<std::string> text, store.get(kind, id));
      auto it = entries_.find(id);
      if (!text) {
        if (it == entries_.end()) continue;
        std::erase_if(rows_, [&](const Row& r) { return r.id == &it->first; });
        entries_.erase(it);
        continue;
      }
      hasher.update(*text);
      const Digest digest = hasher.finish();
      if (it == entries_.end()) {
        it = entries_.emplace(id, Entry{digest, derive(id, *text), pass}).first;
        rows_.insert(rows_.begin(), Row{&it->first, &it->second.value, &it->second.stored});
      } else if (it->second.stored != digest) {
        it->second.stored = digest;
        it->second.value = derive(id, *text);
      }
    }
    return {};
  }

  // A listed row on its way through the pipeline.
  struct Changed {
    std::string id;
    std::size_t begin, size;      // of its bytes in its batch
    std::optional<Digest> known;  // of the bytes its cached value came from
    Digest digest{};
    bool same = false;  // as known: nothing to derive
    std::optional<Result<T>> value;
  };
  struct Batch {
    std::string texts;
    std::vector<Changed> rows;
  };

  // Hashes the listed rows in batches as the listing hands them over and
  // derives those whose digest is not the known one. Once a second batch is
  // begun, helper threads (up to kWorkers with the caller) take the full
  // ones in turn, each batch's bytes going once it is done; a thread the
  // system refuses leaves its share to the others. The caller's thread does
  // what is left once the listing ends, and waits for the helpers.
  class Pipeline {
   public:
    static constexpr std::size_t kBatchBytes = 256 * 1024;
    static constexpr unsigned kWorkers = 8;

    explicit Pipeline(const Derive& derive) : derive_(derive) {}
    ~Pipeline() { finish(); }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // `list` calls the function it is given for each row, in order.
    using Add = std::function<void(std::string_view id, std::string_view text, const Digest* known)>;
    Status run(const std::function<Status(const Add&)>& list) {
      Status listed = list([this](std::string_view id, std::string_view text, const Digest* known) {
        if (!open_ || open_->texts.size() >= kBatchBytes) begin_batch();
        open_->rows.push_back(Changed{std::string(id), open_->texts.size(), text.size(),
                                      known ? std::optional<Digest>(*known) : std::nullopt, Digest{}, false,
                                      std::nullopt});
        open_->texts.append(text);
        ++size_;
      });
      finish();
      return listed;
    }
    std::size_t size() const { return size_; }

    void finish() {
      if (finished_) return;
      finished_ = true;
      {
        std::lock_guard lock(mu_);
        ready_ = batches_.size();
        done_ = true;
      }
      ready_cv_.notify_all();
      work();
      for (auto& t : helpers_) t.join();
    }

    // In listing order; after run().
    void for_each(const std::function<void(Changed&)>& each) {
      for (auto& b : batches_)
        for (Changed& c : b->rows) each(c);
    }

   private:
    void begin_batch() {
      {
        std::lock_guard lock(mu_);
        ready_ = batches_.size();  // the open one is full
        batches_.push_back(std::make_unique<Batch>());
        open_ = batches_.back().get();
      }
      open_->texts.reserve(kBatchBytes);
      if (ready_ == 0) return;
      ready_cv_.notify_one();
      if (!helpers_.empty() || tried_helpers_) return;
      tried_helpers_ = true;
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      for (unsigned k = 1; k < std::min(kWorkers, cores); ++k) {
        try {
          helpers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          break;
        }
      }
    }

    void work() {
      util::Sha256 hasher;
      for (;;) {
        Batch* b = nullptr;
        {
          std::unique_lock lock(mu_);
          ready_cv_.wait(lock, [&] { return next_ < ready_ || done_; });
          if (next_ >= ready_) return;
          b = batches_[next_++].get();
        }
        for (Changed& c : b->rows) {
          const std::string_view text = std::string_view(b->texts).substr(c.begin, c.size);
          hasher.update(text);
          c.digest = hasher.finish();
          c.same = c.known == c.digest;
          if (!c.same) c.value.emplace(derive_(c.id, text));
        }
        std::string().swap(b->texts);
      }
    }

    const Derive& derive_;
    std::mutex mu_;
    std::condition_variable ready_cv_;
    std::vector<std::unique_ptr<Batch>> batches_;  // guarded by mu_ while helpers run
    std::size_t ready_ = 0;                        // batches full and waiting
    std::size_t next_ = 0;                         // the next one to take
    bool done_ = false;
    Batch* open_ = nullptr;  // the one being filled, by the caller only
    std::vector<std::thread> helpers_;
    bool tried_helpers_ = false;
    bool finished_ = false;
    std::size_t size_ = 0;
  };

  struct Entry {
    Digest stored;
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
