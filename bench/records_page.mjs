// Writes a realistic `list_issues` answer: 50 issues as Forgejo sends them (members in their
// alphabetical order, URLs and date-times already in normal form), each with its author,
// labels, a milestone and assignees. Deterministic, so every run measures the same bytes.
// Usage: node records_page.mjs <out.json>
import { writeFileSync } from 'node:fs';

const kIssues = 50;
const base = 'https://forge.example.org';
let seed = 20240601;
function next(n) {  // small LCG: the same page on every machine
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
}

const logins = ['zoe', 'bob', 'amélie', 'chen', 'dmitri', 'eve', 'farah', 'git-bot'];
function user(i) {
  const login = logins[i % logins.length];
  return {
    active: true, avatar_url: `${base}/avatars/${(1000 + i).toString(16)}`,
    created: '2023-04-01T10:20:30+02:00', description: i % 3 ? '' : `Works on widgets.\nSince ${2019 + i}`,
    email: `${login}@example.org`, followers_count: next(50), following_count: next(20),
    full_name: login[0].toUpperCase() + login.slice(1) + ' Example', html_url: `${base}/${encodeURIComponent(login)}`,
    id: 10 + i, is_admin: i === 0, language: 'en-US', last_login: '2024-05-06T07:08:09Z',
    location: i % 2 ? 'Berlin' : '', login, login_name: '', prohibit_login: false, pronouns: '',
    restricted: false, source_id: 0, starred_repos_count: next(100), visibility: 'public',
    website: i % 4 ? '' : `https://${login}.example`,
  };
}
const labelNames = [['bug', 'e11d21'], ['enhancement', '84b6eb'], ['priority/high', 'eb6420'],
                    ['good first issue', '7057ff'], ['docs', '0075ca']];
function label(i) {
  const [name, color] = labelNames[i];
  return {
    color, description: `Issues about ${name}`, exclusive: name.includes('/'), id: 100 + i,
    is_archived: false, name, url: `${base}/api/v1/repos/acme/widgets/labels/${100 + i}`,
  };
}
function milestone(i) {
  return {
    closed_at: null, closed_issues: 4 + i, created_at: '2024-02-01T09:00:00Z',
    description: `Release ${i + 1}.0`, due_on: '2024-12-31T23:59:59-05:00', id: 3 + i,
    open_issues: 6 + i, state: 'open', title: `v${i + 1}.0`, updated_at: '2024-06-01T12:00:00+05:30',
  };
}
function body(i) {
  const lines = [`## Steps to reproduce (#${i})`, '', '1. run `widgets --spin`',
                 '2. see "crash" in src/spin.cpp', '', '```', 'terminate called after throwing',
                 '```', '', 'Expected: the spinner slows down — ça marche pas.'];
  const n = 3 + next(lines.length * 2);
  const out = [];
  for (let k = 0; k < n; ++k) out.push(lines[k % lines.length]);
  return out.join('\n');
}

const issues = [];
for (let i = 0; i < kIssues; ++i) {
  const number = 500 - i;
  const closed = i % 5 === 0;
  const assignees = [user(next(8)), ...(i % 3 === 0 ? [user(next(8))] : [])];
  const labels = [];
  for (let k = 0, count = next(4); k < count; ++k) labels.push(label((i + k) % labelNames.length));
  issues.push({
    assets: [], assignee: assignees[0], assignees, body: body(i),
    closed_at: closed ? '2024-06-02T10:00:00Z' : null, comments: next(30),
    created_at: `2024-0${1 + (i % 9)}-1${i % 10}T0${i % 10}:04:05Z`, due_date: null,
    html_url: `${base}/acme/widgets/issues/${number}`, id: 9000 + number, is_locked: false,
    labels, milestone: milestone(i % 3), number, original_author: '', original_author_id: 0,
    pin_order: 0, pull_request: null, ref: '',
    repository: { full_name: 'acme/widgets', id: 101, name: 'widgets', owner: 'acme' },
    state: closed ? 'closed' : 'open', title: `Spinner misbehaves in case ${number} ("edge")`,
    updated_at: '2024-06-02T10:00:00.5Z', url: `${base}/api/v1/repos/acme/widgets/issues/${number}`,
    user: user(i),
  });
}
writeFileSync(process.argv[2], JSON.stringify(issues));
