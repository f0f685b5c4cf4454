// Writes the URL benchmark corpus: a JSON array of [input, base-or-null] pairs made of the WPT
// URL test inputs and generated forge URLs (avatars with queries, clone URLs, API paths, web
// pages with fragments, some IDN hosts). Deterministic, so both parsers see the same text.
// Usage: node url_corpus.mjs <urltestdata.json> <out.json> [generated-count]
import { readFileSync, writeFileSync } from 'node:fs';

const [, , wptPath, outPath, countText] = process.argv;
const generatedCount = Number(countText ?? 11000);

let seed = 0x2545f491;
function random() {
  // xorshift32: a fixed sequence on every machine.
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed / 0x100000000;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const hex = (n) => Array.from({ length: n }, () => pick('0123456789abcdef')).join('');
const word = () => pick(['ravelin', 'tackle', 'forgejo', 'docs', 'infra', 'web', 'api-server',
  'My.Project', 'data_tools', 'ci', 'design', 'mobile-app', 'kernel', 'site']);
const owner = () => pick(['alice', 'bob', 'Carol', 'dev-team', 'org.example', 'x', 'maintainers']);

const hosts = ['forge.example.org', 'code.example.com', 'Git.Example.NET', 'forgejo.internal:3000',
  'forge.example.org:443', '192.168.10.20:8080', '[2001:db8::7]:3000', 'codeberg.example'];
const idnHosts = ['bücher.example', 'forge.пример.рф', '例え.テスト', 'straße.example',
  'code.ñandú.example', 'xn--bcher-kva.example'];

function generated() {
  const r = random();
  const host = random() < 0.06 ? pick(idnHosts) : pick(hosts);
  const scheme = random() < 0.9 ? 'https' : 'http';
  const o = owner(), repo = word();
  if (r < 0.2) {
    return [`${scheme}://${host}/avatars/${hex(32)}?size=${pick([40, 80, 160, 512])}`, null];
  }
  if (r < 0.25) {
    return [`https://secure.gravatar.com/avatar/${hex(32)}?d=identicon&s=${pick([40, 80])}`, null];
  }
  if (r < 0.4) return [`${scheme}://${host}/${o}/${repo}.git`, null];
  if (r < 0.45) return [`ssh://git@${host.replace(/:\d+$/, '')}:2222/${o}/${repo}.git`, null];
  if (r < 0.65) {
    const tail = pick(['', '/issues', `/issues/${1 + Math.floor(random() * 5000)}`, '/pulls',
      '/languages', '/releases?draft=false&pre-release=true&page=2']);
    const query = pick(['', '?state=open&type=issues&page=3&limit=50', '?q=crash%20on%20start',
      '?labels=bug,ui&sort=recentupdate']);
    return [`${scheme}://${host}/api/v1/repos/${o}/${repo}${tail}${query}`, null];
  }
  if (r < 0.8) {
    // API paths resolved against a base URL with a sub-path, as the client forms requests.
    const base = `${scheme}://${host}/${pick(['', 'forge/', 'git/'])}`;
    return [`/api/v1/repos/${o}/${repo}/issues/${1 + Math.floor(random() * 900)}?`, base];
  }
  if (r < 0.95) {
    const fragment = pick(['', '#issuecomment-' + Math.floor(random() * 1e6), '#L10-L24']);
    return [`${scheme}://${host}/${o}/${repo}/${pick(['issues', 'pulls', 'src/branch/main'])}/` +
      `${1 + Math.floor(random() * 300)}${fragment}`, null];
  }
  return [`${scheme}://${pick(['user', 'ci-bot'])}:${hex(12)}@${host}/${o}/${repo}/` +
    `${pick(['wiki/Home', 'src/branch/main/README.md', '../other/./x'])}`, null];
}

const corpus = [];
for (const entry of JSON.parse(readFileSync(wptPath, 'utf8'))) {
  if (typeof entry === 'string') continue;
  // Lone surrogates cannot be written as UTF-8; both sides would see U+FFFD anyway.
  corpus.push([entry.input.toWellFormed?.() ?? entry.input, entry.base ?? null]);
}
for (let i = 0; i < generatedCount; ++i) corpus.push(generated());
writeFileSync(outPath, JSON.stringify(corpus));
console.error(`corpus: ${corpus.length} URLs`);
