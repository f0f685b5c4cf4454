"""Groups a callgrind profile of ravelin by function family: each family's figure is the
inclusive cost of the calls that enter it from outside it (so a family's own inner calls are not
counted twice), per measured call. The families are chosen to be work done synchronously, so
that none holds another; a coroutine's continuation runs from the scheduler, not inside them.
What no family holds (Asio's scheduler, strands and coroutine frames, hand-offs to the blocking
pool, allocation outside the families, system call wrappers) is the remainder.

Usage: python3 bench/profile_families.py CALLGRIND_OUT CALLS [USER_US]
USER_US: user CPU microseconds per call measured natively; each family's share of the
instructions is then also shown as an estimate of its microseconds (instructions are not all
equally fast, so this is a rough guide).
"""
import collections
import re
import sys

# (family, pattern on the demangled function name); a function belongs to the first that matches.
FAMILIES = [
    ("HTTP: parsing the request and reading its fields",
     r"^boost::beast::http::basic_parser<true>::put|^mcp::streamable::\(anonymous namespace\)::field\b"
     r"|^mcp::streamable::check"),
    ("bearer check (both tokens digested)",
     r"^ravelin::transport::(require_bearer|bearer_matches)|^std::_Function_handler<.*require_bearer"
     r"|^base::sha256|^SHA256"),
    ("JSON-RPC: parsing the message, reading the call, forming the answer",
     r"^mcp::parse_message|^boost::json::basic_parser<boost::json::detail::handler>"
     r"|^mcp::result_message|^mcp::\(anonymous namespace\)::complete\b|^mcp::read_tool_call"
     r"|^ravelin::server::decode_issue_params"),
    ("keys.json and the login: locating, reading, decoding",
     r"^tkl::(KeyInfo|ClientInfoSources|data_dir|config_dir|home_dir|Environment|client_for|json::)"
     r"|^tkl::\(anonymous namespace\)::(base_dir|read_hosts|variable)"),
    ("the forge GET: curl and its event glue",
     r"^http::detail::\(anonymous namespace\)::Engine::|^curl_|^forgejo::form_url"
     r"|^forgejo::ForgejoClient::create"),
    ("decoding the issue record", r"^forgejo::decode_issue|^forgejo::records::\(anonymous namespace\)::decode"),
    ("writing the record as the tool's text",
     r"^forgejo::append_escaped_json|^forgejo::records::\(anonymous namespace\)::write_"),
    ("writing the answer (HTTP framing and send)",
     r"^boost::beast::http::detail::(run_)?write_some_op|^boost::beast::http::serializer<false"
     r"|^boost::asio::detail::reactive_socket_send_op|^mcp::streamable::plain_answer"
     r"|^mcp::streamable::\(anonymous namespace\)::HttpConnection::send_whole"),
]
# Families that also hold every function of a shared library (its internal functions have no
# names to match).
BY_OBJECT = {"the forge GET: curl and its event glue": "/libcurl.so",
             "bearer check (both tokens digested)": "/libcrypto.so"}
ALLOCATION = r"^(malloc|free|_int_malloc|_int_free|realloc|calloc|operator new|operator delete)\b"


def read_profile(path):
    """Self cost per function, inclusive cost per call edge, the total; a function is named
    "name [object]" as callgrind_annotate shows it."""
    tables = {"fn": {}, "ob": {}}
    self_cost = collections.Counter()
    edges = collections.Counter()
    current = callee = None
    obj = callee_obj = ""
    call_cost_next = False
    total = 0

    def name_of(table, text):
        m = re.match(r"\((\d+)\)(?:\s+(.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            tables[table][m.group(1)] = m.group(2)
        return tables[table][m.group(1)]

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                obj = callee_obj = name_of("ob", line[3:])
            elif line.startswith("cob="):
                callee_obj = name_of("ob", line[4:])
            elif line.startswith("fn="):
                current = f"{name_of('fn', line[3:])} [{obj}]"
                callee_obj = obj
            elif line.startswith("cfn="):
                callee = f"{name_of('fn', line[4:])} [{callee_obj}]"
                callee_obj = obj
            elif line.startswith("calls="):
                call_cost_next = True
            elif line.startswith("totals:") or line.startswith("summary:"):
                total = max(total, int(line.split()[1]))
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if call_cost_next:
                    if callee != current:
                        edges[(current, callee)] += cost
                    call_cost_next = False
                else:
                    self_cost[current] += cost
    return self_cost, edges, total or sum(self_cost.values())


def bare(name):
    """The function's name without callgrind's recursion mark and its object."""
    return re.sub(r"'\d+$", "", re.sub(r" \[[^\]]*\]$", "", name))


def main(path, calls, user_us=None):
    self_cost, edges, total = read_profile(path)
    family_of = {}
    for fn in set(self_cost) | {c for e in edges for c in e}:
        for label, pattern in FAMILIES:
            if re.search(pattern, bare(fn)) or (label in BY_OBJECT and BY_OBJECT[label] in fn):
                family_of[fn] = label
                break
    entering = collections.Counter()
    entries = collections.defaultdict(collections.Counter)
    called = {callee for (_, callee) in edges}
    for (caller, callee), cost in edges.items():
        fam = family_of.get(callee)
        if fam and family_of.get(caller) != fam:
            entering[fam] += cost
            entries[fam][bare(callee)] += cost
    for fn, fam in family_of.items():
        if fn not in called:  # a root (a thread's entry): its own cost enters nowhere else
            entering[fam] += self_cost[fn]
    allocation = sum(sum(c for (a, b), c in edges.items() if b == fn and not re.search(ALLOCATION, bare(a)))
                     for fn in self_cost if re.search(ALLOCATION, bare(fn)))

    per = lambda x: x / calls
    print(f"instructions per call (user space, all threads): {per(total):,.0f}")
    print(f"{'family':<68} {'instr/call':>11} {'share':>6}" + (f" {'~us user':>9}" if user_us else ""))

    def row(label, cost):
        line = f"{label:<68} {per(cost):>11,.0f} {100 * cost / total:>5.1f}%"
        print(line + (f" {user_us * cost / total:>9.1f}" if user_us else ""))

    for label, _ in FAMILIES:
        row(label, entering[label])
    row("the rest: scheduler, strands, coroutine frames, pool hand-offs, other",
        total - sum(entering[label] for label, _ in FAMILIES))
    print(f"(allocation and freeing, across all of the above: {per(allocation):,.0f} per call, "
          f"{100 * allocation / total:.1f}%)")
    print("largest entries of each family, instructions per call:")
    for label, _ in FAMILIES:
        for fn, cost in entries[label].most_common(2):
            short = re.sub(r"\(.*", "(...)", fn.replace("(anonymous namespace)", "{anon}"))[:96]
            print(f"  {label.split(':')[0].split(' (')[0][:32]:<32} {per(cost):>9,.0f}  {short}")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), float(sys.argv[3]) if len(sys.argv) > 3 else None)
