// A stored job read for the job list: what read_job gives of its text and
// the list's entry of it, without reading again the workflow it carries when
// an earlier job carried the same workflow bytes. Jobs of one workflow carry
// the same copy of it, and the workflow is most of a job's bytes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"

namespace tessarix::studio {

// Workflow texts already read as the `workflow` of a readable job, with what
// the list needs of them. Safe to share between threads.
class JobWorkflowMemo {
 public:
  struct Known {
    std::string id;           // the workflow's id
    std::string stand_in;     // a small workflow text with that id, read in its place
    std::string sorted;       // its text as the list shows it
  };
  std::shared_ptr<const Known> find(std::string_view text) const;
  void add(std::string text, Known known);
  std::size_t size() const;

  // A studio has few workflows; past this many texts the memo starts over.
  static constexpr std::size_t kMaxTexts = 64;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Known>, Hash, std::equal_to<>> known_;
};

struct ShownJob {
  std::string status;
  std::string workflow_id;
  Result<std::string> view;  // the list's entry: what the tasks page shows
};

// The job's status and workflow id as read_job reads them, or read_job's
// error; and the list's entry of it (no graph), or why it has none. An
// output archived under `outputs_folder` by its place and name is listed
// without its path (an empty folder leaves every path in).
Result<ShownJob> read_shown_job(std::string_view text, JobWorkflowMemo& memo,
                                const std::filesystem::path& outputs_folder = {});

}  // namespace tessarix::studio
