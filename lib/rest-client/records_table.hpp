// The one declaration of every record: (JSON name, member, kind) rows in writing order. The
// decoder and the writer walk these rows; nothing else names a record's members.
// Internal to rest-client.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "rest-client/records.hpp"

namespace forgejo::records {

// The value kinds. A kind says how a member is read and written; the member's C++ type must
// fit it (checked below).
namespace kind {
// Each kind is an empty tag type. A table row passes a constant of it, so Member deduces the kind
// as its third template argument, and code walking the rows can choose how to read and write a
// member by that type alone.
struct Boolean {};
struct Integer {};
struct String {};
struct Url {};
struct SshUrl {};  // the SSH clone address: scp-like forms are read as "ssh://" URLs
struct DateTime {};
// Read into the StringMap type; the tests expect its keys written sorted by byte and refuse any
// value that is not a string.
struct StringMap {};
// E is the C++ enum that the member holds; EnumNames<E> below gives its strings.
template <class E>
struct Enumeration {};
// R is another record type, whose own members are the rows of Table<R>, so a record row nests a
// whole table inside this one.
template <class R>
struct Record {};
// K is the element's kind type, not a constant, which is why a list of records is spelled
// kListOf<kind::Record<Team>> rather than with kRecord.
template <class K>
struct List {};
}  // namespace kind

// Constants of the tags, passed as the third field of each Member so that the row's kind is
// deduced instead of spelled out.
inline constexpr kind::Boolean kBoolean;
inline constexpr kind::Integer kInteger;
inline constexpr kind::String kString;
inline constexpr kind::Url kUrl;
inline constexpr kind::SshUrl kSshUrl;
inline constexpr kind::DateTime kDateTime;
inline constexpr kind::StringMap kStringMap;
// Variable templates for the kinds that carry a type; kEnum<MergeStyle>, for instance, is a
// kind::Enumeration<MergeStyle> value.
template <class E>
inline constexpr kind::Enumeration<E> kEnum{};
template <class R>
inline constexpr kind::Record<R> kRecord{};
template <class K>
inline constexpr kind::List<K> kListOf{};

// The plain C++ type a kind reads into (the element type, for lists).
template <class K>
struct ValueOf;
template <>
struct ValueOf<kind::Boolean> {
  using type = bool;
};
template <>
struct ValueOf<kind::Integer> {
  using type = int64_t;
};
template <>
struct ValueOf<kind::String> {
  using type = std::string;
};
template <>
struct ValueOf<kind::Url> {
  using type = url::Url;
};
// SshUrl reads into the same url::Url as Url, so the two kinds require the same member type and
// differ only in how their text is parsed.
template <>
struct ValueOf<kind::SshUrl> {
  using type = url::Url;
};
template <>
struct ValueOf<kind::DateTime> {
  using type = DateTime;
};
template <>
struct ValueOf<kind::StringMap> {
  using type = StringMap;
};
// An enumeration reads straight into its enum type, with no wrapper.
template <class E>
struct ValueOf<kind::Enumeration<E>> {
  using type = E;
};
template <class R>
struct ValueOf<kind::Record<R>> {
  using type = R;
};
// Recursive: kListOf<kind::String> resolves to std::vector<std::string>, and
// kListOf<kind::Record<Team>> to std::vector<Team>, the element kind being looked up through
// ValueOf again.
template <class K>
struct ValueOf<kind::List<K>> {
  using type = std::vector<typename ValueOf<K>::type>;
};

// A member holds its kind's value optionally; only a record may be held through Indirect.
template <class K, class V>
inline constexpr bool kFits = std::is_same_v<V, std::optional<typename ValueOf<K>::type>>;
// Record kinds may also use Indirect<R> as the member type. A record that contains a member of its
// own type, as Repository does through parent, cannot hold it in std::optional, because the type
// is still incomplete inside its own definition.
template <class R>
inline constexpr bool kFits<kind::Record<R>, Indirect<R>> = true;

// One table row, built by aggregate class template argument deduction. In Member{"id", &User::id,
// kInteger} the pointer gives R = User and V = the field's declared type, and the constant gives K
// = kind::Integer, so no row spells its types.
template <class R, class V, class K>
struct Member {
  using value_type = V;
  using kind_type = K;
  // The key as it appears in the JSON text. It may differ from the C++ field name, as with
  // "private" and "template".
  std::string_view name;
  // Pointer to data member, applied as record.*pointer to reach this field in a particular record.
  V R::*pointer;
  K kind;
  // Checked when each row's Member type is instantiated. A field whose type does not fit its kind
  // stops the build at that row, for example a bare bool under kBoolean instead of
  // std::optional<bool>.
  static_assert(kFits<K, V>, "member type does not fit its kind");
};

// Enumeration strings, indexed by the enumerator's value.
template <class E>
struct EnumNames;
// The tests expect an exact, case-sensitive match against these strings, with anything else, such
// as "all", refused.
template <>
struct EnumNames<StateType> {
  static constexpr std::array<std::string_view, 2> names{"open", "closed"};
};
template <>
struct EnumNames<MergeStyle> {
  // Order matters: each string's position is the value of the enumerator it stands for, so
  // inserting a name shifts every later mapping. The declared size must also match the list, since
  // missing initializers would become empty string_views.
  static constexpr std::array<std::string_view, 5> names{"merge", "rebase", "rebase-merge",
                                                         "squash", "fast-forward-only"};
};
template <>
struct EnumNames<ObjectFormat> {
  static constexpr std::array<std::string_view, 2> names{"sha1", "sha256"};
};
template <>
struct EnumNames<AttachmentType> {
  static constexpr std::array<std::string_view, 2> names{"attachment", "external"};
};
template <>
struct EnumNames<TeamPermission> {
  // Five levels in order; the repository fixture's team decodes "owner" to TeamPermission::kOwner.
  static constexpr std::array<std::string_view, 5> names{"none", "read", "write", "admin", "owner"};
};

// Only declared, so for_each_member or kMemberCount on a type with no specialization below fails
// to compile.
template <class R>
struct Table;

template <>
struct Table<User> {
  static constexpr std::string_view name = "User";
  // Rows are sorted by JSON name in byte order, and the 23 rows here are exactly the 23 top-level
  // members the User fixture test counts. Each tuple element has its own Member type, which is why
  // the rows are walked with std::apply rather than a loop.
  static constexpr std::tuple members{
      Member{"active", &User::active, kBoolean},
      Member{"avatar_url", &User::avatar_url, kUrl},
      Member{"created", &User::created, kDateTime},
      Member{"description", &User::description, kString},
      Member{"email", &User::email, kString},
      Member{"followers_count", &User::followers_count, kInteger},
      Member{"following_count", &User::following_count, kInteger},
      Member{"full_name", &User::full_name, kString},
      Member{"html_url", &User::html_url, kUrl},
      Member{"id", &User::id, kInteger},
      Member{"is_admin", &User::is_admin, kBoolean},
      Member{"language", &User::language, kString},
      Member{"last_login", &User::last_login, kDateTime},
      Member{"location", &User::location, kString},
      Member{"login", &User::login, kString},
      Member{"login_name", &User::login_name, kString},
      Member{"prohibit_login", &User::prohibit_login, kBoolean},
      Member{"pronouns", &User::pronouns, kString},
      Member{"restricted", &User::restricted, kBoolean},
      Member{"source_id", &User::source_id, kInteger},
      Member{"starred_repos_count", &User::starred_repos_count, kInteger},
      Member{"visibility", &User::visibility, kString},
      Member{"website", &User::website, kString}};
};

template <>
struct Table<ExternalTracker> {
  static constexpr std::string_view name = "ExternalTracker";
  // Only the tracker URL is read as a URL; the format, pattern and style are kept as free text.
  static constexpr std::tuple members{
      Member{"external_tracker_format", &ExternalTracker::external_tracker_format, kString},
      Member{"external_tracker_regexp_pattern", &ExternalTracker::external_tracker_regexp_pattern,
             kString},
      Member{"external_tracker_style", &ExternalTracker::external_tracker_style, kString},
      Member{"external_tracker_url", &ExternalTracker::external_tracker_url, kUrl}};
};

template <>
struct Table<ExternalWiki> {
  static constexpr std::string_view name = "ExternalWiki";
  static constexpr std::tuple members{
      Member{"external_wiki_url", &ExternalWiki::external_wiki_url, kUrl}};
};

template <>
struct Table<InternalTracker> {
  static constexpr std::string_view name = "InternalTracker";
  static constexpr std::tuple members{
      Member{"allow_only_contributors_to_track_time",
             &InternalTracker::allow_only_contributors_to_track_time, kBoolean},
      Member{"enable_issue_dependencies", &InternalTracker::enable_issue_dependencies, kBoolean},
      Member{"enable_time_tracker", &InternalTracker::enable_time_tracker, kBoolean}};
};

template <>
struct Table<Permission> {
  static constexpr std::string_view name = "Permission";
  // All three flags are booleans. The tests expect an empty object here to be written with all
  // three rows present as null.
  static constexpr std::tuple members{Member{"admin", &Permission::admin, kBoolean},
                                      Member{"pull", &Permission::pull, kBoolean},
                                      Member{"push", &Permission::push, kBoolean}};
};

template <>
struct Table<Organization> {
  static constexpr std::string_view name = "Organization";
  static constexpr std::tuple members{
      Member{"avatar_url", &Organization::avatar_url, kUrl},
      Member{"description", &Organization::description, kString},
      Member{"email", &Organization::email, kString},
      Member{"full_name", &Organization::full_name, kString},
      Member{"id", &Organization::id, kInteger},
      Member{"location", &Organization::location, kString},
      Member{"name", &Organization::name, kString},
      Member{"repo_admin_change_team_access", &Organization::repo_admin_change_team_access,
             kBoolean},
      Member{"username", &Organization::username, kString},
      Member{"visibility", &Organization::visibility, kString},
      Member{"website", &Organization::website, kString}};
};

template <>
struct Table<Team> {
  static constexpr std::string_view name = "Team";
  // organization nests a whole Organization record, permission must be one of
  // EnumNames<TeamPermission>, and units_map is a StringMap whose values must all be strings.
  static constexpr std::tuple members{
      Member{"can_create_org_repo", &Team::can_create_org_repo, kBoolean},
      Member{"description", &Team::description, kString},
      Member{"id", &Team::id, kInteger},
      Member{"includes_all_repositories", &Team::includes_all_repositories, kBoolean},
      Member{"name", &Team::name, kString},
      Member{"organization", &Team::organization, kRecord<Organization>},
      Member{"permission", &Team::permission, kEnum<TeamPermission>},
      Member{"units", &Team::units, kListOf<kind::String>},
      Member{"units_map", &Team::units_map, kStringMap}};
};

template <>
struct Table<RepoTransfer> {
  static constexpr std::string_view name = "RepoTransfer";
  // The tests reach Team.units_map through this record's teams list, nested inside a Repository.
  static constexpr std::tuple members{
      Member{"doer", &RepoTransfer::doer, kRecord<User>},
      Member{"recipient", &RepoTransfer::recipient, kRecord<User>},
      Member{"teams", &RepoTransfer::teams, kListOf<kind::Record<Team>>}};
};

template <>
struct Table<Repository> {
  static constexpr std::string_view name = "Repository";
  // The 66 rows match the Repository fixture test's count. The fields for "private" and "template"
  // end in an underscore because both words are C++ keywords, while the JSON names keep the plain
  // spelling.
  static constexpr std::tuple members{
      Member{"allow_fast_forward_only_merge", &Repository::allow_fast_forward_only_merge, kBoolean},
      Member{"allow_merge_commits", &Repository::allow_merge_commits, kBoolean},
      Member{"allow_rebase", &Repository::allow_rebase, kBoolean},
      Member{"allow_rebase_explicit", &Repository::allow_rebase_explicit, kBoolean},
      Member{"allow_rebase_update", &Repository::allow_rebase_update, kBoolean},
      Member{"allow_squash_merge", &Repository::allow_squash_merge, kBoolean},
      Member{"archived", &Repository::archived, kBoolean},
      Member{"archived_at", &Repository::archived_at, kDateTime},
      Member{"avatar_url", &Repository::avatar_url, kUrl},
      Member{"clone_url", &Repository::clone_url, kUrl},
      Member{"created_at", &Repository::created_at, kDateTime},
      Member{"default_allow_maintainer_edit", &Repository::default_allow_maintainer_edit, kBoolean},
      Member{"default_branch", &Repository::default_branch, kString},
      Member{"default_delete_branch_after_merge", &Repository::default_delete_branch_after_merge,
             kBoolean},
      Member{"default_merge_style", &Repository::default_merge_style, kEnum<MergeStyle>},
      Member{"default_update_style", &Repository::default_update_style, kString},
      Member{"description", &Repository::description, kString},
      Member{"empty", &Repository::empty, kBoolean},
      Member{"external_tracker", &Repository::external_tracker, kRecord<ExternalTracker>},
      Member{"external_wiki", &Repository::external_wiki, kRecord<ExternalWiki>},
      Member{"fork", &Repository::fork, kBoolean},
      Member{"forks_count", &Repository::forks_count, kInteger},
      Member{"full_name", &Repository::full_name, kString},
      Member{"globally_editable_wiki", &Repository::globally_editable_wiki, kBoolean},
      Member{"has_actions", &Repository::has_actions, kBoolean},
      Member{"has_issues", &Repository::has_issues, kBoolean},
      Member{"has_packages", &Repository::has_packages, kBoolean},
      Member{"has_projects", &Repository::has_projects, kBoolean},
      Member{"has_pull_requests", &Repository::has_pull_requests, kBoolean},
      Member{"has_releases", &Repository::has_releases, kBoolean},
      Member{"has_wiki", &Repository::has_wiki, kBoolean},
      Member{"has_wiki_contents", &Repository::has_wiki_contents, kBoolean},
      Member{"html_url", &Repository::html_url, kUrl},
      Member{"id", &Repository::id, kInteger},
      Member{"ignore_whitespace_conflicts", &Repository::ignore_whitespace_conflicts, kBoolean},
      Member{"internal", &Repository::internal, kBoolean},
      Member{"internal_tracker", &Repository::internal_tracker, kRecord<InternalTracker>},
      Member{"language", &Repository::language, kString},
      Member{"languages_url", &Repository::languages_url, kUrl},
      Member{"link", &Repository::link, kString},
      Member{"mirror", &Repository::mirror, kBoolean},
      Member{"mirror_interval", &Repository::mirror_interval, kString},
      Member{"mirror_updated", &Repository::mirror_updated, kDateTime},
      Member{"name", &Repository::name, kString},
      Member{"object_format_name", &Repository::object_format_name, kEnum<ObjectFormat>},
      Member{"open_issues_count", &Repository::open_issues_count, kInteger},
      Member{"open_pr_counter", &Repository::open_pr_counter, kInteger},
      Member{"original_url", &Repository::original_url, kUrl},
      Member{"owner", &Repository::owner, kRecord<User>},
      Member{"parent", &Repository::parent, kRecord<Repository>},
      Member{"permissions", &Repository::permissions, kRecord<Permission>},
      Member{"private", &Repository::private_, kBoolean},
      Member{"release_counter", &Repository::release_counter, kInteger},
      Member{"repo_transfer", &Repository::repo_transfer, kRecord<RepoTransfer>},
      Member{"size", &Repository::size, kInteger},
      Member{"ssh_url", &Repository::ssh_url, kSshUrl},
      Member{"stars_count", &Repository::stars_count, kInteger},
      Member{"template", &Repository::template_, kBoolean},
      Member{"topics", &Repository::topics, kListOf<kind::String>},
      Member{"updated_at", &Repository::updated_at, kDateTime},
      Member{"url", &Repository::url, kUrl},
      Member{"watchers_count", &Repository::watchers_count, kInteger},
      Member{"website", &Repository::website, kString},
      Member{"wiki_branch", &Repository::wiki_branch, kString},
      Member{"wiki_clone_url", &Repository::wiki_clone_url, kString},
      Member{"wiki_ssh_url", &Repository::wiki_ssh_url, kString}};
};

template <>
struct Table<Attachment> {
  static constexpr std::string_view name = "Attachment";
  // type accepts only the two AttachmentType strings; a test refuses "link" in an element of
  // Issue.assets.
  static constexpr std::tuple members{
      Member{"browser_download_url", &Attachment::browser_download_url, kUrl},
      Member{"created_at", &Attachment::created_at, kDateTime},
      Member{"download_count", &Attachment::download_count, kInteger},
      Member{"id", &Attachment::id, kInteger},
      Member{"name", &Attachment::name, kString},
      Member{"size", &Attachment::size, kInteger},
      Member{"type", &Attachment::type, kEnum<AttachmentType>},
      Member{"uuid", &Attachment::uuid, kString}};
};

template <>
struct Table<Label> {
  static constexpr std::string_view name = "Label";
  static constexpr std::tuple members{Member{"color", &Label::color, kString},
                                      Member{"description", &Label::description, kString},
                                      Member{"exclusive", &Label::exclusive, kBoolean},
                                      Member{"id", &Label::id, kInteger},
                                      Member{"is_archived", &Label::is_archived, kBoolean},
                                      Member{"name", &Label::name, kString},
                                      Member{"url", &Label::url, kUrl}};
};

template <>
struct Table<Milestone> {
  static constexpr std::string_view name = "Milestone";
  // state shares EnumNames<StateType> with Issue.state.
  static constexpr std::tuple members{Member{"closed_at", &Milestone::closed_at, kDateTime},
                                      Member{"closed_issues", &Milestone::closed_issues, kInteger},
                                      Member{"created_at", &Milestone::created_at, kDateTime},
                                      Member{"description", &Milestone::description, kString},
                                      Member{"due_on", &Milestone::due_on, kDateTime},
                                      Member{"id", &Milestone::id, kInteger},
                                      Member{"open_issues", &Milestone::open_issues, kInteger},
                                      Member{"state", &Milestone::state, kEnum<StateType>},
                                      Member{"title", &Milestone::title, kString},
                                      Member{"updated_at", &Milestone::updated_at, kDateTime}};
};

template <>
struct Table<PullRequestMeta> {
  static constexpr std::string_view name = "PullRequestMeta";
  static constexpr std::tuple members{Member{"draft", &PullRequestMeta::draft, kBoolean},
                                      Member{"html_url", &PullRequestMeta::html_url, kUrl},
                                      Member{"merged", &PullRequestMeta::merged, kBoolean},
                                      Member{"merged_at", &PullRequestMeta::merged_at, kDateTime}};
};

template <>
struct Table<RepositoryMeta> {
  static constexpr std::string_view name = "RepositoryMeta";
  // A reduced repository as embedded in an Issue. Here owner is a plain string, unlike
  // Repository.owner, so the tests expect an object in that place to be refused.
  static constexpr std::tuple members{Member{"full_name", &RepositoryMeta::full_name, kString},
                                      Member{"id", &RepositoryMeta::id, kInteger},
                                      Member{"name", &RepositoryMeta::name, kString},
                                      Member{"owner", &RepositoryMeta::owner, kString}};
};

template <>
struct Table<Issue> {
  static constexpr std::string_view name = "Issue";
  // 25 rows, the count the Issue fixture test expects. The list and record rows refer to
  // Attachment, User, Label, Milestone, PullRequestMeta and RepositoryMeta, each of which has its
  // table above.
  static constexpr std::tuple members{
      Member{"assets", &Issue::assets, kListOf<kind::Record<Attachment>>},
      Member{"assignee", &Issue::assignee, kRecord<User>},
      Member{"assignees", &Issue::assignees, kListOf<kind::Record<User>>},
      Member{"body", &Issue::body, kString},
      Member{"closed_at", &Issue::closed_at, kDateTime},
      Member{"comments", &Issue::comments, kInteger},
      Member{"created_at", &Issue::created_at, kDateTime},
      Member{"due_date", &Issue::due_date, kDateTime},
      Member{"html_url", &Issue::html_url, kUrl},
      Member{"id", &Issue::id, kInteger},
      Member{"is_locked", &Issue::is_locked, kBoolean},
      Member{"labels", &Issue::labels, kListOf<kind::Record<Label>>},
      Member{"milestone", &Issue::milestone, kRecord<Milestone>},
      Member{"number", &Issue::number, kInteger},
      Member{"original_author", &Issue::original_author, kString},
      Member{"original_author_id", &Issue::original_author_id, kInteger},
      Member{"pin_order", &Issue::pin_order, kInteger},
      Member{"pull_request", &Issue::pull_request, kRecord<PullRequestMeta>},
      Member{"ref", &Issue::ref, kString},
      Member{"repository", &Issue::repository, kRecord<RepositoryMeta>},
      Member{"state", &Issue::state, kEnum<StateType>},
      Member{"title", &Issue::title, kString},
      Member{"updated_at", &Issue::updated_at, kDateTime},
      Member{"url", &Issue::url, kUrl},
      Member{"user", &Issue::user, kRecord<User>}};
};

// decltype of the static member yields a const std::tuple, which std::tuple_size_v accepts;
// kMemberCount<Permission>, for example, is 3.
template <class R>
inline constexpr std::size_t kMemberCount = std::tuple_size_v<decltype(Table<R>::members)>;

// Calls fn(member) for each row of R's table, in order.
template <class R, class Fn>
constexpr void for_each_member(Fn&& fn) {
  // std::apply spreads the tuple into a pack, and the comma fold calls fn once per row, left to
  // right, so rows arrive in table order. fn has to accept every row's distinct Member type, for
  // example through an auto parameter.
  std::apply([&](const auto&... member) { (fn(member), ...); }, Table<R>::members);
}

}  // namespace forgejo::records
