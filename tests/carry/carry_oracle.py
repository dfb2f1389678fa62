#!/usr/bin/env python3
"""What a switch and the account-login reset keep of a customer's config.toml,
judged by Python's tomllib, a strict TOML 1.0 reader that is not ours.

carry_oracle.py --driver <carry_driver> --templates <catalogue folder> --work <folder> [--seed N] [--cases N]

A seeded generator writes customer files in every form TOML has (multi-line
arrays, inline tables, the four kinds of strings, dotted keys, arrays of
tables, dates and times, Unicode and quoted keys; long and deeply nested
ones), the driver carries each of them into each shipped template, and for
every file tomllib accepts the result must read as the template plus exactly
the customer's allow-listed settings, the template winning key by key, and
without the values the template in force wrote. A file nested deeper than the
limit gets the note and nothing of it is kept; no other file gets the note.
A failure prints the seed and leaves the case in the work folder.
"""
import argparse
import math
import os
import random
import shutil
import subprocess
import sys
import tomllib

# The settings that shape only the customer's machine, as the product's
# documentation lists them; written out here, not taken from the code.
ALLOWED = (
    "mcp_servers", "projects", "profiles", "approval_policy", "sandbox_mode", "sandbox_workspace_write",
    "windows", "notice", "windows_wsl_setup_acknowledged", "shell_environment_policy", "tui", "notify",
    "history", "file_opener", "hide_agent_reasoning", "show_raw_agent_reasoning",
)
# Containers on the deepest path (the root table counts) that a file may have
# and still be read.
DEPTH_LIMIT = 100
NOTE = "（原配置无法解析，未保留自定义设置，已备份。）"

# A made-up template besides the shipped ones: allow-listed values of its own,
# and tables the customer's may extend.
MADE_UP = r"""# the relay
model_provider = "Open"
model = "__QV_MODEL__"
approval_policy = "on-request"
notify = ["notify.exe", "--quiet"]

[model_providers.Open]
base_url = "http://127.0.0.1:8080/v1"
experimental_bearer_token = "__QV_KEY__"

[projects.'C:\work\shared']
trust_level = "untrusted"

[mcp_servers.relay.env]
RELAY = "1"
"""


def rendered(template):
    for placeholder, value in (("__QV_MODEL__", "vendor/model-1.5"), ("__QV_KEY__", "sk-relay-0123"),
                               ("__QV_CATALOG_PATH__", "C:/Users/u/.codex/codex-models.json"),
                               ("{{API_BASE_URL}}", "http://127.0.0.1:9")):
        template = template.replace(placeholder, value)
    return template


# ---- the oracle's own reading of what must come out ----

def same(a, b):
    """Equal as TOML values: type for type (1, 1.0 and true all differ)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b


def depth(v):
    if isinstance(v, dict):
        return 1 + max((depth(x) for x in v.values()), default=0)
    if isinstance(v, list):
        return 1 + max((depth(x) for x in v), default=0)
    return 0


def without_template_values(mine, in_force):
    """The customer's settings without those equal to what the template in force wrote."""
    out = {}
    for k, v in mine.items():
        if k in in_force:
            f = in_force[k]
            if isinstance(v, dict) and isinstance(f, dict):
                rest = without_template_values(v, f)
                if rest or not v:
                    out[k] = rest
                continue
            if same(v, f):
                continue
        out[k] = v
    return out


def template_wins(template, kept):
    out = dict(template)
    for k, v in kept.items():
        if k not in out:
            out[k] = v
        elif isinstance(out[k], dict) and isinstance(v, dict):
            out[k] = template_wins(out[k], v)
    return out


def kept_part(customer, in_force):
    kept = {k: customer[k] for k in ALLOWED if k in customer}
    return without_template_values(kept, in_force) if in_force is not None else kept


# ---- the generator ----

STRING_PIECES = ["a", "Z", "9", ".", "..", "[", "]", "{", "}", "#", "=", ",", '"', "'", "\\", " ", "\t", "\n",
                 "é", "张三", "✓", "\U0001F600", "\x7f", "\x01", "C:\\Program Files\\x", "https://a.b/c?d=e#f",
                 "[[a.b]]", "{a.b = 1}", "\"\"\"", "'''", "sk-", "\r\n"]
OTHER_KEYS = ["profile", "model", "model_provider", "model_providers", "features", "review_model",
              "model_reasoning_effort", "experimental_bearer_token", "disable_response_storage", "ключ",
              "odd name", "a.b", "", "名前", "k-1", "1234", "network_access", "true"]
SUB_KEYS = ["docs", "command", "args", "env", "trust_level", "name", "a", "b", "c.d", "", "Ünï", "张",
            "C:\\Users\\张三\\repo", "x y", "1", "enabled", "hooks", "theme", "run", "sk-name"]


class Gen:
    def __init__(self, rnd):
        self.r = rnd

    def pick(self, seq):
        return seq[self.r.randrange(len(seq))]

    def text(self, long=False):
        n = self.r.randrange(400, 1500) if long else self.r.randrange(0, 8)
        return "".join(self.r.choices(STRING_PIECES, k=n))

    def scalar(self):
        kind = self.r.randrange(12)
        if kind < 4:
            return ("str", self.text(self.r.random() < 0.05))
        if kind == 4:
            return ("int", self.pick(["0", "-17", "+99", "1_000_000", "0xDEAD_beef", "0o755", "0b1010",
                                      "9223372036854775807", "-9223372036854775808"]))
        if kind == 5:
            return ("float", self.pick(["3.14", "-0.0", "+0.0", "1e10", "6.626e-34", "5e+22", "1_000.5",
                                        "inf", "-inf", "nan", "+nan", "-nan", "2.5E-3", "1.7976931348623157e308"]))
        if kind == 6:
            return ("bool", self.pick(["true", "false"]))
        return ("date", self.pick(["1979-05-27T07:32:00Z", "1979-05-27T00:32:00.999999-07:00",
                                   "1979-05-27 07:32:00Z", "1979-05-27T07:32:00", "1979-05-27",
                                   "07:32:00", "00:32:00.123456789", "2024-02-29T23:59:59+14:00",
                                   "1979-05-27T07:32:00.5+05:30", "0001-01-01T00:00:00-00:00"]))

    def value(self, level):
        roll = self.r.random()
        if level > 3 or roll < 0.55:
            return self.scalar()
        if roll < 0.8:
            return ("array", [self.value(level + 1) for _ in range(self.r.randrange(0, 5))])
        return ("table", self.table(level + 1))

    def table(self, level, keys=SUB_KEYS):
        out = {}
        for _ in range(self.r.randrange(0, 5 if level < 3 else 2)):
            k = self.pick(keys)
            if k in out:
                continue
            if level < 3 and self.r.random() < 0.1:
                out[k] = ("tables", [self.table(level + 1) for _ in range(self.r.randrange(1, 3))])
            else:
                out[k] = self.value(level)
        return out

    def document(self):
        root = {}
        for _ in range(self.r.randrange(0, 9)):
            k = self.pick(ALLOWED) if self.r.random() < 0.65 else self.pick(OTHER_KEYS)
            if k in root:
                continue
            if k in ("mcp_servers", "projects", "profiles", "tui", "windows") and self.r.random() < 0.8:
                root[k] = ("table", {self.pick(SUB_KEYS): ("table", self.table(2)) for _ in range(3)})
            elif k == "notify" and self.r.random() < 0.6:
                root[k] = ("array", [self.scalar() for _ in range(self.r.randrange(0, 6))])
            else:
                root[k] = self.value(1)
        if self.r.random() < 0.15:
            # A long multi-line args array of an MCP server.
            args = ("array", [("str", self.text(self.r.random() < 0.02)) for _ in range(self.r.randrange(50, 300))])
            servers = root.get("mcp_servers")
            if not servers or servers[0] != "table":
                servers = root["mcp_servers"] = ("table", {})
            servers[1]["long"] = ("table", {"command": ("str", "npx"), "args": args})
        return root

    # ---- writing a generated tree as TOML text, each form chosen at random ----

    def key(self, k):
        bare = k and all(c.isascii() and (c.isalnum() or c in "_-") for c in k)
        if bare and self.r.random() < 0.85:
            return k
        if "'" not in k and "\n" not in k and self.r.random() < 0.5:
            return "'" + k + "'"
        return self.basic(k)

    def basic(self, s):
        out = []
        for c in s:
            if c in '"\\':
                out.append("\\" + c)
            elif c == "\n":
                out.append("\\n")
            elif c == "\t" and self.r.random() < 0.5:
                out.append("\\t")
            elif ord(c) < 0x20 and c != "\t" or c == "\x7f":
                out.append("\\u%04X" % ord(c))
            elif ord(c) > 0x7f and self.r.random() < 0.2:
                out.append("\\U%08X" % ord(c) if ord(c) > 0xffff else "\\u%04x" % ord(c))
            else:
                out.append(c)
        return '"' + "".join(out) + '"'

    def string(self, s, inline):
        forms = ["basic"]
        safe = not any(ord(c) < 0x20 and c != "\t" or c == "\x7f" for c in s)
        if safe and "'" not in s and "\n" not in s and "\r" not in s:
            forms.append("literal")
        if not inline:
            forms.append("multi")
            if safe and "'''" not in s and not s.endswith("'") and "\r" not in s:
                forms.append("multiliteral")
        form = self.pick(forms)
        if form == "literal":
            return "'" + s + "'"
        if form == "multiliteral":
            return "'''" + ("\n" if self.r.random() < 0.5 else "") + s + "'''"
        if form == "multi":
            body = self.basic(s)[1:-1].replace("\\n", "\n")
            if self.r.random() < 0.3:
                body = body.replace(" ", "\\\n   ", 1) if " " in body else body
            return '"""' + ("\n" if self.r.random() < 0.5 else "") + body + '"""'
        return self.basic(s)

    def inline(self, v, in_table=False):
        kind, x = v
        if kind == "str":
            return self.string(x, in_table)
        if kind in ("int", "float", "bool", "date"):
            return x
        if kind in ("array", "tables"):
            items = [self.inline(e if kind == "array" else ("table", e), in_table) for e in x]
            if not in_table and items and self.r.random() < 0.5:
                lines = ["["]
                for item in items:
                    lines.append("  " + item + "," + (" # note [a.b]" if self.r.random() < 0.2 else ""))
                if self.r.random() < 0.5:
                    lines[-1] = lines[-1].split(",")[0]
                return "\n".join(lines) + "\n]"
            return "[" + ", ".join(items) + "]"
        return "{" + ", ".join(self.key(k) + " = " + self.inline(e, True) for k, e in x.items()) + "}"

    def dotted(self, prefix, table, lines):
        if not table:
            lines.append(prefix + " = {}")
        for k, v in table.items():
            name = prefix + "." + self.key(k)
            if v[0] == "table" and self.r.random() < 0.6:
                self.dotted(name, v[1], lines)
            else:
                lines.append(name + " = " + self.inline(v))

    def write(self, table, path, lines):
        later = []
        for k, v in table.items():
            kind, x = v
            if kind == "table":
                form = self.r.random()
                if form < 0.5:
                    later.append((k, v))
                elif form < 0.75:
                    self.dotted(self.key(k), x, lines)
                else:
                    lines.append(self.key(k) + " = " + self.inline(v))
            elif kind == "tables" and self.r.random() < 0.7:
                later.append((k, v))
            else:
                lines.append(self.key(k) + " = " + self.inline(v) + (" # done" if self.r.random() < 0.1 else ""))
        for k, (kind, x) in later:
            name = path + [self.key(k)]
            if kind == "table":
                lines.append("")
                lines.append("[" + ".".join(name) + "]" + (" # [x.y]" if self.r.random() < 0.1 else ""))
                self.write(x, name, lines)
            else:
                for element in x:
                    lines.append("")
                    lines.append("[[" + ".".join(name) + "]]")
                    self.write(element, name, lines)

    def text_of(self, root):
        lines = []
        if self.r.random() < 0.3:
            lines.append("# the customer's own file")
        self.write(root, [], lines)
        text = "\n".join(lines) + "\n"
        return text.replace("\n", "\r\n") if self.r.random() < 0.1 else text

    def deep(self):
        """A file nested around the limit, in one of the forms nesting takes."""
        d = self.pick([DEPTH_LIMIT - 1, DEPTH_LIMIT, DEPTH_LIMIT + 1, DEPTH_LIMIT + 2, 5000])
        form = self.r.randrange(5)
        if form == 0:  # arrays: root, notify and d - 2 more
            n = min(d - 1, 240)
            return "notify = " + "[" * n + '"x"' + "]" * n + "\n"
        if form == 1:  # inline tables
            n = min(d - 2, 240)
            return "mcp_servers = " + "{ a = " * n + "1" + " }" * n + "\n"
        if form == 2:  # a dotted key
            return "tui" + ".a" * (d - 2) + " = 1\n"
        if form == 3:  # a header
            return "[projects" + ".a" * (d - 2) + "]\nx = 1\n"
        # arrays of tables inside arrays of tables: each level is an array and its table
        n = (d - 1) // 2
        return "".join("[[profiles" + ".a" * i + "]]\nx = 1\n" for i in range(min(n, 2000)))


# ---- running and judging ----

def read_opt(path):
    try:
        with open(path, encoding="utf-8", newline="") as f:
            return f.read()
    except FileNotFoundError:
        return None


class Judge:
    def __init__(self, seed):
        self.seed = seed
        self.failures = 0
        self.judged = 0
        self.refused = 0

    def fail(self, case, what):
        self.failures += 1
        if self.failures <= 10:
            print(f"FAIL (seed {self.seed}) {case}: {what}")

    def codex(self, folder, name, template_text, in_force_text):
        case = os.path.join(folder, name)
        with open(case + ".toml", encoding="utf-8", newline="") as f:
            customer_text = f.read()
        try:
            customer = tomllib.loads(customer_text)
        except (tomllib.TOMLDecodeError, RecursionError):
            self.refused += 1
            return
        self.judged += 1
        template = tomllib.loads(template_text)
        in_force = tomllib.loads(in_force_text) if in_force_text is not None else None
        too_deep = depth(customer) > DEPTH_LIMIT
        kept = {} if too_deep else kept_part(customer, in_force)

        switched = read_opt(case + ".switch")
        noted = read_opt(case + ".switch.note") is not None
        if noted != too_deep:
            self.fail(case, "switch: note shown" if noted else "switch: not kept without the note")
        elif too_deep and switched != template_text:
            self.fail(case, "switch: a file too deep must leave the template alone")
        elif template_text not in switched:
            self.fail(case, "switch: the template's text is not kept byte for byte")
        else:
            try:
                got = tomllib.loads(switched)
            except tomllib.TOMLDecodeError as e:
                self.fail(case, f"switch: the result is not TOML: {e}")
            else:
                if not same(got, template_wins(template, kept)):
                    self.fail(case, "switch: the result is not the template plus the allow-listed settings")

        only = read_opt(case + ".login")
        noted = read_opt(case + ".login.note") is not None
        if noted != too_deep:
            self.fail(case, "login: note shown" if noted else "login: not kept without the note")
        elif not kept:
            if only != "":
                self.fail(case, "login: something kept where nothing was to keep")
        else:
            try:
                got = tomllib.loads(only)
            except tomllib.TOMLDecodeError as e:
                self.fail(case, f"login: the result is not TOML: {e}")
            else:
                if not same(got, kept):
                    self.fail(case, "login: the result is not exactly the allow-listed settings")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--templates", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--cases", type=int, default=200, help="customer files per template")
    args = ap.parse_args()
    sys.setrecursionlimit(100000)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    rnd = random.Random(seed)
    gen = Gen(rnd)
    judge = Judge(seed)

    templates = {"made-up": MADE_UP}
    for name in sorted(os.listdir(args.templates)):
        if name.endswith(".toml"):
            with open(os.path.join(args.templates, name), encoding="utf-8") as f:
                templates[name[:-5]] = f.read()
    in_force_choices = [None, "default", "claude", "made-up"]

    shutil.rmtree(args.work, ignore_errors=True)
    for tname, ttext in templates.items():
        for in_force_name in in_force_choices:
            folder = os.path.join(args.work, f"{tname}-in-{in_force_name or 'none'}")
            os.makedirs(folder)
            template_path = os.path.join(folder, "template.in")
            with open(template_path, "w", encoding="utf-8", newline="") as f:
                f.write(rendered(ttext))
            in_force_path = "-"
            if in_force_name:
                in_force_path = os.path.join(folder, "in-force.in")
                with open(in_force_path, "w", encoding="utf-8", newline="") as f:
                    f.write(templates[in_force_name])
            for i in range(args.cases // len(in_force_choices) + 1):
                text = gen.deep() if rnd.random() < 0.08 else gen.text_of(gen.document())
                with open(os.path.join(folder, f"case{i:05}.toml"), "w", encoding="utf-8", newline="") as f:
                    f.write(text)
            run = subprocess.run([args.driver, "codex", template_path, in_force_path, folder],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                print(f"FAIL (seed {seed}): the driver stopped: {run.stderr.strip()}")
                return 1
            for name in sorted(os.listdir(folder)):
                if name.endswith(".toml"):
                    judge.codex(folder, name[:-5], rendered(ttext),
                                templates[in_force_name] if in_force_name else None)

    print(f"seed {seed}: {judge.judged} files judged, {judge.refused} refused by tomllib, "
          f"{judge.failures} failures")
    if judge.judged == 0:
        print("FAIL: no file was judged")
        return 1
    if judge.failures:
        print(f"the cases are in {args.work}; rerun with --seed {seed}")
        return 1
    shutil.rmtree(args.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
