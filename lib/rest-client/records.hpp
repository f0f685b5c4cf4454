// The forge records: the fixed shapes that Forgejo's answers are decoded into and written back
// from. Every member is optional (absent is written as `null`); a record's members, their JSON
// names and kinds are declared once, in records_table.hpp, and drive one generic streaming
// decoder (records_decode.cpp) and one generic writer (records_write.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/datetime.hpp"
#include "url/url.hpp"

namespace forgejo {

// An optional value kept on the heap, so that a record can hold a record of its own type (a
// repository's `parent`). Copies are deep; empty means absent.
template <class T>
class Indirect {
 public:
  Indirect() = default;
  Indirect(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: like optional
  Indirect(const Indirect& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Indirect(Indirect&&) noexcept = default;
  Indirect& operator=(const Indirect& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Indirect& operator=(Indirect&&) noexcept = default;
  ~Indirect() = default;

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  T& emplace() {
    value_ = std::make_unique<T>();
    return *value_;
  }
  void reset() { value_.reset(); }

  friend bool operator==(const Indirect& a, const Indirect& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
  }

 private:
  std::unique_ptr<T> value_;
};

enum class StateType { kOpen, kClosed };
enum class MergeStyle { kMerge, kRebase, kRebaseMerge, kSquash, kFastForwardOnly };
enum class ObjectFormat { kSha1, kSha256 };
enum class AttachmentType { kAttachment, kExternal };
enum class TeamPermission { kNone, kRead, kWrite, kAdmin, kOwner };

using DateTime = base::datetime::DateTime;
using StringMap = std::map<std::string, std::string>;

struct User {
  std::optional<bool> active;
  std::optional<url::Url> avatar_url;
  std::optional<DateTime> created;
  std::optional<std::string> description;
  std::optional<std::string> email;
  std::optional<int64_t> followers_count;
  std::optional<int64_t> following_count;
  std::optional<std::string> full_name;
  std::optional<url::Url> html_url;
  std::optional<int64_t> id;
  std::optional<bool> is_admin;
  std::optional<std::string> language;
  std::optional<DateTime> last_login;
  std::optional<std::string> location;
  std::optional<std::string> login;
  std::optional<std::string> login_name;
  std::optional<bool> prohibit_login;
  std::optional<std::string> pronouns;
  std::optional<bool> restricted;
  std::optional<int64_t> source_id;
  std::optional<int64_t> starred_repos_count;
  std::optional<std::string> visibility;
  std::optional<std::string> website;
  friend bool operator==(const User&, const User&) = default;
};

struct ExternalTracker {
  std::optional<std::string> external_tracker_format;
  std::optional<std::string> external_tracker_regexp_pattern;
  std::optional<std::string> external_tracker_style;
  std::optional<url::Url> external_tracker_url;
  friend bool operator==(const ExternalTracker&, const ExternalTracker&) = default;
};

struct ExternalWiki {
  std::optional<url::Url> external_wiki_url;
  friend bool operator==(const ExternalWiki&, const ExternalWiki&) = default;
};

struct InternalTracker {
  std::optional<bool> allow_only_contributors_to_track_time;
  std::optional<bool> enable_issue_dependencies;
  std::optional<bool> enable_time_tracker;
  friend bool operator==(const InternalTracker&, const InternalTracker&) = default;
};

struct Permission {
  std::optional<bool> admin;
  std::optional<bool> pull;
  std::optional<bool> push;
  friend bool operator==(const Permission&, const Permission&) = default;
};

struct Organization {
  std::optional<url::Url> avatar_url;
  std::optional<std::string> description;
  std::optional<std::string> email;
  std::optional<std::string> full_name;
  std::optional<int64_t> id;
  std::optional<std::string> location;
  std::optional<std::string> name;
  std::optional<bool> repo_admin_change_team_access;
  std::optional<std::string> username;
  std::optional<std::string> visibility;
  std::optional<std::string> website;
  friend bool operator==(const Organization&, const Organization&) = default;
};

struct Team {
  std::optional<bool> can_create_org_repo;
  std::optional<std::string> description;
  std::optional<int64_t> id;
  std::optional<bool> includes_all_repositories;
  std::optional<std::string> name;
  std::optional<Organization> organization;
  std::optional<TeamPermission> permission;
  std::optional<std::vector<std::string>> units;
  std::optional<StringMap> units_map;
  friend bool operator==(const Team&, const Team&) = default;
};

struct RepoTransfer {
  std::optional<User> doer;
  std::optional<User> recipient;
  std::optional<std::vector<Team>> teams;
  friend bool operator==(const RepoTransfer&, const RepoTransfer&) = default;
};

struct Repository {
  std::optional<bool> allow_fast_forward_only_merge;
  std::optional<bool> allow_merge_commits;
  std::optional<bool> allow_rebase;
  std::optional<bool> allow_rebase_explicit;
  std::optional<bool> allow_rebase_update;
  std::optional<bool> allow_squash_merge;
  std::optional<bool> archived;
  std::optional<DateTime> archived_at;
  std::optional<url::Url> avatar_url;
  std::optional<url::Url> clone_url;
  std::optional<DateTime> created_at;
  std::optional<bool> default_allow_maintainer_edit;
  std::optional<std::string> default_branch;
  std::optional<bool> default_delete_branch_after_merge;
  std::optional<MergeStyle> default_merge_style;
  std::optional<std::string> default_update_style;
  std::optional<std::string> description;
  std::optional<bool> empty;
  std::optional<ExternalTracker> external_tracker;
  std::optional<ExternalWiki> external_wiki;
  std::optional<bool> fork;
  std::optional<int64_t> forks_count;
  std::optional<std::string> full_name;
  std::optional<bool> globally_editable_wiki;
  std::optional<bool> has_actions;
  std::optional<bool> has_issues;
  std::optional<bool> has_packages;
  std::optional<bool> has_projects;
  std::optional<bool> has_pull_requests;
  std::optional<bool> has_releases;
  std::optional<bool> has_wiki;
  std::optional<bool> has_wiki_contents;
  std::optional<url::Url> html_url;
  std::optional<int64_t> id;
  std::optional<bool> ignore_whitespace_conflicts;
  std::optional<bool> internal;
  std::optional<InternalTracker> internal_tracker;
  std::optional<std::string> language;
  std::optional<url::Url> languages_url;
  std::optional<std::string> link;
  std::optional<bool> mirror;
  std::optional<std::string> mirror_interval;
  std::optional<DateTime> mirror_updated;
  std::optional<std::string> name;
  std::optional<ObjectFormat> object_format_name;
  std::optional<int64_t> open_issues_count;
  std::optional<int64_t> open_pr_counter;
  std::optional<url::Url> original_url;
  std::optional<User> owner;
  Indirect<Repository> parent;
  std::optional<Permission> permissions;
  std::optional<bool> private_;  // JSON `private`
  std::optional<int64_t> release_counter;
  std::optional<RepoTransfer> repo_transfer;
  std::optional<int64_t> size;
  std::optional<url::Url> ssh_url;  // read by the SSH address rule, see records_decode.cpp
  std::optional<int64_t> stars_count;
  std::optional<bool> template_;  // JSON `template`
  std::optional<std::vector<std::string>> topics;
  std::optional<DateTime> updated_at;
  std::optional<url::Url> url;
  std::optional<int64_t> watchers_count;
  std::optional<std::string> website;
  std::optional<std::string> wiki_branch;
  std::optional<std::string> wiki_clone_url;
  std::optional<std::string> wiki_ssh_url;
  friend bool operator==(const Repository&, const Repository&) = default;
};

struct Attachment {
  std::optional<url::Url> browser_download_url;
  std::optional<DateTime> created_at;
  std::optional<int64_t> download_count;
  std::optional<int64_t> id;
  std::optional<std::string> name;
  std::optional<int64_t> size;
  std::optional<AttachmentType> type;
  std::optional<std::string> uuid;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct Label {
  std::optional<std::string> color;
  std::optional<std::string> description;
  std::optional<bool> exclusive;
  std::optional<int64_t> id;
  std::optional<bool> is_archived;
  std::optional<std::string> name;
  std::optional<url::Url> url;
  friend bool operator==(const Label&, const Label&) = default;
};

struct Milestone {
  std::optional<DateTime> closed_at;
  std::optional<int64_t> closed_issues;
  std::optional<DateTime> created_at;
  std::optional<std::string> description;
  std::optional<DateTime> due_on;
  std::optional<int64_t> id;
  std::optional<int64_t> open_issues;
  std::optional<StateType> state;
  std::optional<std::string> title;
  std::optional<DateTime> updated_at;
  friend bool operator==(const Milestone&, const Milestone&) = default;
};

struct PullRequestMeta {
  std::optional<bool> draft;
  std::optional<url::Url> html_url;
  std::optional<bool> merged;
  std::optional<DateTime> merged_at;
  friend bool operator==(const PullRequestMeta&, const PullRequestMeta&) = default;
};

struct RepositoryMeta {
  std::optional<std::string> full_name;
  std::optional<int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> owner;  // the owner's login, not a User
  friend bool operator==(const RepositoryMeta&, const RepositoryMeta&) = default;
};

struct Issue {
  std::optional<std::vector<Attachment>> assets;
  std::optional<User> assignee;
  std::optional<std::vector<User>> assignees;
  std::optional<std::string> body;
  std::optional<DateTime> closed_at;
  std::optional<int64_t> comments;
  std::optional<DateTime> created_at;
  std::optional<DateTime> due_date;
  std::optional<url::Url> html_url;
  std::optional<int64_t> id;
  std::optional<bool> is_locked;
  std::optional<std::vector<Label>> labels;
  std::optional<Milestone> milestone;
  std::optional<int64_t> number;
  std::optional<std::string> original_author;
  std::optional<int64_t> original_author_id;
  std::optional<int64_t> pin_order;
  std::optional<PullRequestMeta> pull_request;
  std::optional<std::string> ref;
  std::optional<RepositoryMeta> repository;
  std::optional<StateType> state;
  std::optional<std::string> title;
  std::optional<DateTime> updated_at;
  std::optional<url::Url> url;
  std::optional<User> user;
  friend bool operator==(const Issue&, const Issue&) = default;
};

// Why a body did not decode; for logs and error causes, never shown to MCP clients.
struct DecodeError {
  std::string message;
};

// Records nested deeper than this (a repository's chain of parents, say) are refused: far above
// anything Forgejo sends, low enough that neither decoding nor writing can exhaust the stack.
inline constexpr int kMaxRecordDepth = 64;
// Any JSON nesting deeper than this is refused, skipped members included.
inline constexpr int kMaxJsonDepth = 256;

// Each reads exactly one JSON value of its shape; only whitespace may follow it.
std::expected<User, DecodeError> decode_user(std::string_view json);
std::expected<Repository, DecodeError> decode_repository(std::string_view json);
std::expected<Issue, DecodeError> decode_issue(std::string_view json);
std::expected<std::vector<Issue>, DecodeError> decode_issue_list(std::string_view json);

// Two-space indented JSON with every member in declaration order, `null` for absent values and
// no final line break.
std::string to_json(const User& user);
std::string to_json(const Repository& repository);
std::string to_json(const Issue& issue);
std::string to_json(const std::vector<Issue>& issues);

// The same text, appended to `out` already escaped as the contents of a JSON string (without
// its quotation marks): exactly what a JSON writer makes of to_json's text, in one pass.
// `slack` bytes of room stay reserved past the end for what the caller appends next.
void append_escaped_json(std::string& out, const User& user, std::size_t slack = 0);
void append_escaped_json(std::string& out, const Repository& repository, std::size_t slack = 0);
void append_escaped_json(std::string& out, const Issue& issue, std::size_t slack = 0);
void append_escaped_json(std::string& out, const std::vector<Issue>& issues,
                         std::size_t slack = 0);

}  // namespace forgejo
