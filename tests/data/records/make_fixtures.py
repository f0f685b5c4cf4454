#!/usr/bin/env python3
"""Builds the record fixtures: Forgejo-like answers (members shuffled, undeclared extras mixed
in) and the text ravelin must write back for them.

The expected texts come from this script, not from ravelin: Python's json.dumps with indent=2
and ensure_ascii=False has exactly our layout and escapes, the member order comes from the
tables below, and every value that ravelin must rewrite (URL, date-time and SSH normal forms)
is mapped by hand in NORMAL. Run it from anywhere; it writes next to itself.
"""
import json
import os
import random

B, I, S, U, SSH, D = "bool", "int", "str", "url", "ssh", "date"
E = "enum"  # enumerations pass through unchanged
M = "map"


def rec(name):
    return ("rec", name)


def lst(kind):
    return ("list", kind)


TABLES = {
    "User": [("active", B), ("avatar_url", U), ("created", D), ("description", S), ("email", S),
             ("followers_count", I), ("following_count", I), ("full_name", S), ("html_url", U),
             ("id", I), ("is_admin", B), ("language", S), ("last_login", D), ("location", S),
             ("login", S), ("login_name", S), ("prohibit_login", B), ("pronouns", S),
             ("restricted", B), ("source_id", I), ("starred_repos_count", I), ("visibility", S),
             ("website", S)],
    "Repository": [
        ("allow_fast_forward_only_merge", B), ("allow_merge_commits", B), ("allow_rebase", B),
        ("allow_rebase_explicit", B), ("allow_rebase_update", B), ("allow_squash_merge", B),
        ("archived", B), ("archived_at", D), ("avatar_url", U), ("clone_url", U),
        ("created_at", D), ("default_allow_maintainer_edit", B), ("default_branch", S),
        ("default_delete_branch_after_merge", B), ("default_merge_style", E),
        ("default_update_style", S), ("description", S), ("empty", B),
        ("external_tracker", rec("ExternalTracker")), ("external_wiki", rec("ExternalWiki")),
        ("fork", B), ("forks_count", I), ("full_name", S), ("globally_editable_wiki", B),
        ("has_actions", B), ("has_issues", B), ("has_packages", B), ("has_projects", B),
        ("has_pull_requests", B), ("has_releases", B), ("has_wiki", B),
        ("has_wiki_contents", B), ("html_url", U), ("id", I),
        ("ignore_whitespace_conflicts", B), ("internal", B),
        ("internal_tracker", rec("InternalTracker")), ("language", S), ("languages_url", U),
        ("link", S), ("mirror", B), ("mirror_interval", S), ("mirror_updated", D), ("name", S),
        ("object_format_name", E), ("open_issues_count", I), ("open_pr_counter", I),
        ("original_url", U), ("owner", rec("User")), ("parent", rec("Repository")),
        ("permissions", rec("Permission")), ("private", B), ("release_counter", I),
        ("repo_transfer", rec("RepoTransfer")), ("size", I), ("ssh_url", SSH),
        ("stars_count", I), ("template", B), ("topics", lst(S)), ("updated_at", D),
        ("url", U), ("watchers_count", I), ("website", S), ("wiki_branch", S),
        ("wiki_clone_url", S), ("wiki_ssh_url", S)],
    "Issue": [("assets", lst(rec("Attachment"))), ("assignee", rec("User")),
              ("assignees", lst(rec("User"))), ("body", S), ("closed_at", D), ("comments", I),
              ("created_at", D), ("due_date", D), ("html_url", U), ("id", I), ("is_locked", B),
              ("labels", lst(rec("Label"))), ("milestone", rec("Milestone")), ("number", I),
              ("original_author", S), ("original_author_id", I), ("pin_order", I),
              ("pull_request", rec("PullRequestMeta")), ("ref", S),
              ("repository", rec("RepositoryMeta")), ("state", E), ("title", S),
              ("updated_at", D), ("url", U), ("user", rec("User"))],
    "Attachment": [("browser_download_url", U), ("created_at", D), ("download_count", I),
                   ("id", I), ("name", S), ("size", I), ("type", E), ("uuid", S)],
    "Label": [("color", S), ("description", S), ("exclusive", B), ("id", I),
              ("is_archived", B), ("name", S), ("url", U)],
    "Milestone": [("closed_at", D), ("closed_issues", I), ("created_at", D),
                  ("description", S), ("due_on", D), ("id", I), ("open_issues", I),
                  ("state", E), ("title", S), ("updated_at", D)],
    "PullRequestMeta": [("draft", B), ("html_url", U), ("merged", B), ("merged_at", D)],
    "RepositoryMeta": [("full_name", S), ("id", I), ("name", S), ("owner", S)],
    "ExternalTracker": [("external_tracker_format", S),
                        ("external_tracker_regexp_pattern", S),
                        ("external_tracker_style", S), ("external_tracker_url", U)],
    "ExternalWiki": [("external_wiki_url", U)],
    "InternalTracker": [("allow_only_contributors_to_track_time", B),
                        ("enable_issue_dependencies", B), ("enable_time_tracker", B)],
    "Permission": [("admin", B), ("pull", B), ("push", B)],
    "RepoTransfer": [("doer", rec("User")), ("recipient", rec("User")),
                     ("teams", lst(rec("Team")))],
    "Team": [("can_create_org_repo", B), ("description", S), ("id", I),
             ("includes_all_repositories", B), ("name", S),
             ("organization", rec("Organization")), ("permission", E), ("units", lst(S)),
             ("units_map", M)],
    "Organization": [("avatar_url", U), ("description", S), ("email", S), ("full_name", S),
                     ("id", I), ("location", S), ("name", S),
                     ("repo_admin_change_team_access", B), ("username", S),
                     ("visibility", S), ("website", S)],
}

# Values that ravelin must rewrite, as sent → as written. Every other URL and date-time below
# is already in normal form.
NORMAL = {
    "https://Forge.Example.ORG": "https://forge.example.org/",
    "https://forge.example.org:443/avatars/a1b2": "https://forge.example.org/avatars/a1b2",
    "HTTPS://forge.example.org/zoe": "https://forge.example.org/zoe",
    "2024-01-02T03:04:05.000+00:00": "2024-01-02T03:04:05Z",
    "2023-11-20T08:15:00.120000+01:00": "2023-11-20T08:15:00.12+01:00",
    "git@forge.example.org:acme/widgets.git": "ssh://git@forge.example.org/acme/widgets.git",
    "git@forge.example.org:upstream/widgets.git":
        "ssh://git@forge.example.org/upstream/widgets.git",
    "": None,  # a blank URL is absent; ssh_url never sees "" in these fixtures
}


def normal(kind, value):
    if value is None:
        return None
    if kind in (U, SSH, D):
        return NORMAL.get(value, value)
    if kind == M:
        return dict(sorted(value.items(), key=lambda kv: kv[0].encode()))
    if isinstance(kind, tuple) and kind[0] == "rec":
        return expected(kind[1], value)
    if isinstance(kind, tuple) and kind[0] == "list":
        return [normal(kind[1], v) for v in value]
    return value


def expected(record, value):
    return {name: normal(kind, value.get(name)) for name, kind in TABLES[record]}


def shuffled(record, value, rng, extras):
    """The answer as Forgejo might send it: members in another order, nested records too,
    with undeclared members mixed in."""
    kinds = dict(TABLES[record])
    out = {}
    for name, v in value.items():
        kind = kinds.get(name)
        if isinstance(kind, tuple) and kind[0] == "rec" and v is not None:
            v = shuffled(kind[1], v, rng, {})
        elif isinstance(kind, tuple) and kind[0] == "list" and isinstance(kind[1], tuple) and v:
            v = [shuffled(kind[1][1], e, rng, {}) for e in v]
        out[name] = v
    items = list(out.items()) + list(extras.items())
    rng.shuffle(items)
    return dict(items)


def user(login, uid, **over):
    u = {
        "active": True, "avatar_url": f"https://forge.example.org/avatars/{uid:04x}",
        "created": "2023-04-01T10:20:30+02:00", "description": "", "email": f"{login}@example.org",
        "followers_count": 3, "following_count": 1, "full_name": login.title(),
        "html_url": f"https://forge.example.org/{login}", "id": uid, "is_admin": False,
        "language": "en-US", "last_login": "2024-05-06T07:08:09Z", "location": "",
        "login": login, "login_name": "", "prohibit_login": False, "pronouns": "",
        "restricted": False, "source_id": 0, "starred_repos_count": 12,
        "visibility": "public", "website": ""}
    u.update(over)
    return u


ZOE = user("zoe", 7, full_name="Zoë Müller", avatar_url="https://forge.example.org:443/avatars/a1b2",
           html_url="HTTPS://forge.example.org/zoe", last_login="2024-01-02T03:04:05.000+00:00",
           description="Maintainer of \"widgets\".\nLikes/dislikes: none", pronouns=None,
           website="https://zoe.example", is_admin=True, id=-9223372036854775808)

ORG = {"avatar_url": "https://forge.example.org/avatars/org", "description": "Acme Corp.",
       "email": "", "full_name": "Acme", "id": 40, "location": "Berlin", "name": "acme",
       "repo_admin_change_team_access": True, "username": "acme", "visibility": "public",
       "website": "https://acme.example", "created": "2022-02-02T02:02:02Z"}


def repository(name, owner, rid, **over):
    full = f"{owner['login']}/{name}"
    r = {
        "allow_fast_forward_only_merge": False, "allow_merge_commits": True, "allow_rebase": True,
        "allow_rebase_explicit": True, "allow_rebase_update": True, "allow_squash_merge": True,
        "archived": False, "archived_at": "1970-01-01T00:00:00Z", "avatar_url": "",
        "clone_url": f"https://forge.example.org/{full}.git",
        "created_at": "2023-11-20T08:15:00.120000+01:00", "default_allow_maintainer_edit": False,
        "default_branch": "main", "default_delete_branch_after_merge": False,
        "default_merge_style": "rebase-merge", "default_update_style": "merge",
        "description": "Widgets, sprockets & gears", "empty": False,
        "external_tracker": None, "external_wiki": None, "fork": False, "forks_count": 2,
        "full_name": full, "globally_editable_wiki": False, "has_actions": True,
        "has_issues": True, "has_packages": False, "has_projects": True,
        "has_pull_requests": True, "has_releases": True, "has_wiki": True,
        "has_wiki_contents": False, "html_url": f"https://forge.example.org/{full}", "id": rid,
        "ignore_whitespace_conflicts": False, "internal": False,
        "internal_tracker": {"allow_only_contributors_to_track_time": True,
                             "enable_issue_dependencies": True, "enable_time_tracker": False},
        "language": "C++", "languages_url": f"https://forge.example.org/api/v1/repos/{full}/languages",
        "link": "", "mirror": False, "mirror_interval": "", "mirror_updated": "0001-01-01T00:00:00Z",
        "name": name, "object_format_name": "sha1", "open_issues_count": 4,
        "open_pr_counter": 1, "original_url": "", "owner": owner, "parent": None,
        "permissions": {"admin": False, "pull": True, "push": False}, "private": False,
        "release_counter": 3, "repo_transfer": None, "size": 2048,
        "ssh_url": f"git@forge.example.org:{full}.git", "stars_count": 9, "template": False,
        "topics": ["c++", "forge"], "updated_at": "2024-06-01T12:00:00Z",
        "url": f"https://forge.example.org/api/v1/repos/{full}", "watchers_count": 5,
        "website": "", "wiki_branch": "main",
        "wiki_clone_url": f"https://forge.example.org/{full}.wiki.git",
        "wiki_ssh_url": f"git@forge.example.org:{full}.wiki.git"}
    r.update(over)
    return r


UPSTREAM = repository("widgets", user("upstream", 3), 100, has_actions=False, topics=[],
                      original_url="https://github.com/upstream/widgets",
                      object_format_name="sha256", default_merge_style="fast-forward-only")
del UPSTREAM["has_actions"]  # an older Forgejo: the member is missing, written as null

TEAM = {"can_create_org_repo": False, "description": "", "id": 12,
        "includes_all_repositories": False, "name": "Owners", "organization": ORG,
        "permission": "owner", "units": ["repo.code", "repo.issues"],
        "units_map": {"repo.issues": "write", "repo.code": "admin", "repo.actions": "none",
                      "Repo.Wiki": "read", "repo.ext_wiki": "none"}}

REPO = repository(
    "widgets", user("acme", 40), 101, fork=True, parent=UPSTREAM,
    avatar_url="https://Forge.Example.ORG",
    external_tracker={"external_tracker_format": "https://bugs.example/{index}",
                      "external_tracker_regexp_pattern": "#(\\d+)",
                      "external_tracker_style": "numeric",
                      "external_tracker_url": "https://bugs.example/"},
    external_wiki={"external_wiki_url": ""},
    permissions={"admin": True, "pull": True, "push": True},
    repo_transfer={"doer": ZOE, "recipient": user("acme", 40), "teams": [TEAM]},
    archived_at="2024-01-02T03:04:05.000+00:00")

LABELS = [
    {"color": "e11d21", "description": "Something isn't working", "exclusive": False, "id": 1,
     "is_archived": False, "name": "bug",
     "url": "https://forge.example.org/api/v1/repos/acme/widgets/labels/1"},
    {"color": "00aabb", "description": "", "exclusive": True, "id": 2, "is_archived": None,
     "name": "priority/high",
     "url": "https://forge.example.org/api/v1/repos/acme/widgets/labels/2"},
]

MILESTONE = {"closed_at": None, "closed_issues": 4, "created_at": "2024-02-01T09:00:00Z",
             "description": "First release", "due_on": "2024-12-31T23:59:59-05:00", "id": 3,
             "open_issues": 6, "state": "open", "title": "v1.0",
             "updated_at": "2024-06-01T12:00:00+05:30"}

ISSUE = {
    "assets": [{"browser_download_url": "https://forge.example.org/attachments/9f8e",
                "created_at": "2024-03-04T05:06:07.000000001Z", "download_count": 17, "id": 5,
                "name": "trace.log", "size": 1234, "type": "attachment",
                "uuid": "9f8e7d6c-5b4a-3210-fedc-ba9876543210"}],
    "assignee": ZOE, "assignees": [ZOE, user("bob", 8)],
    "body": "Steps:\n1. run `widgets --spin`\n2. see \"crash\" in a/b/c\t(tab)\u0001 — naïve",
    "closed_at": None, "comments": 2, "created_at": "2024-01-02T03:04:05.000+00:00",
    "due_date": None, "html_url": "https://forge.example.org/acme/widgets/issues/42",
    "id": 9001, "is_locked": False, "labels": LABELS, "milestone": MILESTONE, "number": 42,
    "original_author": "", "original_author_id": 0, "pin_order": 0,
    "pull_request": {"draft": False, "html_url": "https://forge.example.org/acme/widgets/pulls/42",
                     "merged": True, "merged_at": "2024-06-02T10:00:00Z"},
    "ref": "refs/heads/main",
    "repository": {"full_name": "acme/widgets", "id": 101, "name": "widgets", "owner": "acme"},
    "state": "closed", "title": "Spinner crashes on \"négative\" speeds",
    "updated_at": "2024-06-02T10:00:00Z",
    "url": "https://forge.example.org/api/v1/repos/acme/widgets/issues/42", "user": ZOE}

EXTRAS = {
    "User": {"username": "zoe", "x_unknown": {"deep": [[{"n": None}], 1.5, -1, "s", True]}},
    "Repository": {"mirror_interval_seconds": 1.25e3, "unknown_list": [{"parent": 7}, []],
                   "languages": {"C++": 90}},
    "Issue": {"closed_by": {"login": "zoe", "id": "not a number"}, "time_estimate": 18446744073709551616},
}


def write(name, value):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(value)


def main():
    rng = random.Random(20240601)
    for record, value, stem in [("User", ZOE, "user"), ("Repository", REPO, "repository"),
                                ("Issue", ISSUE, "issue")]:
        sent = shuffled(record, value, rng, EXTRAS[record])
        write(f"{stem}.json", json.dumps(sent, ensure_ascii=False))
        write(f"{stem}.expected.json",
              json.dumps(expected(record, value), indent=2, ensure_ascii=False))


if __name__ == "__main__":
    main()
