#!/usr/bin/env python3
"""The published Codex CLI and Claude Code as judges of what Kestrive writes.

judges.py --render <clients_render> --work <folder> (codex <profile> | claude | codex-carry | claude-carry)

Installs both programs from npm at pinned versions into <folder> (once; kept
while the versions match), writes the files with clients_render into a private
folder with the base URL pointed at a local stub, runs the program with a short
prompt, and checks the first request it sends. The carry cases first place
the customer's own files, as Kestrive finds them on a used machine. Exit 77 (skipped) only when npm
cannot reach its registry.
"""
import argparse
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stub import Stub  # noqa: E402

PINNED = {"@openai/codex": "0.169.0", "@anthropic-ai/claude-code": "2.1.328"}
SKIPPED = 77
RUN_SECONDS = 120
# Keys carry the characters that TOML and JSON must escape, so that the judge
# sees whether the key arrives exactly as saved.
KEY = 'sk-kestrive-judge"\\<&>-'


def installed_version(work, package):
    try:
        with open(os.path.join(work, "node_modules", package, "package.json"), encoding="utf-8") as f:
            return json.load(f).get("version")
    except (OSError, ValueError):
        return None


def ready(work):
    """Both programs installed at the pinned versions, and each runs and says so."""
    if not all(installed_version(work, p) == v for p, v in PINNED.items()):
        return False
    home = fresh(os.path.join(work, "run", "versions"))
    blocked = dead_port()
    try:
        env = private_env(home, blocked.getsockname()[1], {})
        for command, version in ((codex_command(work), PINNED["@openai/codex"]),
                                 (claude_command(work), PINNED["@anthropic-ai/claude-code"])):
            try:
                said = subprocess.run(command + ["--version"], env=env, cwd=home, capture_output=True, text=True,
                                      timeout=60, stdin=subprocess.DEVNULL).stdout
            except (OSError, subprocess.TimeoutExpired):
                return False
            if version not in said:
                return False
        return True
    finally:
        blocked.close()


def install(work):
    """None when both programs are there at the pinned versions, else the exit code."""
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, ".install.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # the cases run in parallel; one installs
        if ready(work):
            return None
        npm = shutil.which("npm")
        if not npm:
            print("FAILED: npm is missing; tools/deps.sh installs it")
            return 1
        try:
            ping = subprocess.run([npm, "ping", "--fetch-retries=1", "--fetch-retry-mintimeout=2000",
                                   "--fetch-timeout=30000"], capture_output=True, text=True, timeout=90)
            reachable = ping.returncode == 0
        except subprocess.TimeoutExpired:
            reachable = False
        if not reachable:
            print("SKIPPED: npm cannot reach its registry, so the published Codex CLI and Claude Code "
                  "cannot be installed; the clients tier needs them")
            return SKIPPED
        shutil.rmtree(os.path.join(work, "node_modules"), ignore_errors=True)
        with open(os.path.join(work, "package.json"), "w", encoding="utf-8") as f:
            f.write('{ "private": true }\n')
        started = time.monotonic()
        result = subprocess.run(
            [npm, "install", "--no-save", "--no-package-lock", "--no-audit", "--no-fund", "--loglevel=error"]
            + ["%s@%s" % pv for pv in PINNED.items()],
            cwd=work, capture_output=True, text=True, timeout=900)
        if result.returncode != 0 or not ready(work):
            print("FAILED: npm install of the pinned clients\n" + result.stdout[-2000:] + result.stderr[-2000:])
            return 1
        print("installed %s in %.0f s" % (", ".join("%s@%s" % pv for pv in PINNED.items()),
                                          time.monotonic() - started))
        return None


def codex_command(work):
    return [os.path.join(work, "node_modules", ".bin", "codex")]


def claude_command(work):
    package = os.path.join(work, "node_modules", "@anthropic-ai", "claude-code")
    native = os.path.join(package, "bin", "claude.exe")
    try:
        with open(native, "rb") as f:
            if f.read(4) == b"\x7fELF":
                return [native]
    except OSError:
        pass
    # The package's install script did not run: its wrapper finds the binary.
    return ["node", os.path.join(package, "cli-wrapper.cjs")]


def dead_port():
    """A bound port that accepts nothing: every proxied (outside) connection fails at once."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


def private_env(home, blocked_port, extra):
    proxy = "http://127.0.0.1:%d" % blocked_port
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "LANG": "C.UTF-8",
        "TERM": "dumb",
        "TMPDIR": os.path.join(home, "tmp"),
        "NO_PROXY": "127.0.0.1,localhost",
        "no_proxy": "127.0.0.1,localhost",
    }
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        env[name] = proxy
    env.update(extra)
    os.makedirs(env["TMPDIR"], exist_ok=True)
    return env


def run(command, cwd, env):
    started = time.monotonic()
    proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        out += b"\n(stopped after %d s)" % RUN_SECONDS
    return out.decode("utf-8", "replace"), time.monotonic() - started


def render(args, argv):
    result = subprocess.run([args.render] + argv, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.strip() or "clients_render failed")
    return result.stdout.strip()


def check(label, request, path, key, model, output, seconds):
    """The failures of one run: the first request must be POST <path> with the key as bearer token."""
    problems = []
    if request is None:
        problems.append("no request reached the stub")
    else:
        if request["method"] != "POST":
            problems.append("method %s" % request["method"])
        if request["path"].split("?")[0] != path:
            problems.append("path %s, expected %s" % (request["path"], path))
        if request["headers"].get("authorization") != "Bearer " + key:
            problems.append("the Authorization header is not 'Bearer <key>'")
        if model is not None:
            try:
                sent = json.loads(request["body"]).get("model")
            except ValueError:
                sent = "(no JSON body)"
            if sent != model:
                problems.append("model %s, expected %s" % (sent, model))
    if problems:
        print("FAILED %s (%.1f s): %s\n--- client output ---\n%s" % (label, seconds, "; ".join(problems),
                                                                     output[-3000:]))
    else:
        print("ok %s: POST %s, %.1f s" % (label, path, seconds))
    return not problems


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def codex_cases(args, profile):
    rows = {r.split()[0]: r.split()[1:] for r in render(args, ["models"]).splitlines()}
    if profile not in rows:
        raise RuntimeError("no built-in profile " + profile)
    default, other = rows[profile]
    models = [default] + ([other] if other != "-" else [])
    passed = True
    for model in models:
        name = "%s-%s-%s" % (args.command("codex"), profile, model.replace("/", "_"))
        case = fresh(os.path.join(args.work, "run", name))
        home, workspace = fresh(os.path.join(case, "home")), fresh(os.path.join(case, "workspace"))
        codex_home = os.path.join(home, ".codex")
        key = KEY + profile
        stub, blocked = Stub(), dead_port()
        try:
            path = render(args, [args.command("codex"), profile, model, key, codex_home, stub.origin])
            env = private_env(home, blocked.getsockname()[1], {"CODEX_HOME": codex_home})
            output, seconds = run(codex_command(args.work) + ["exec", "--skip-git-repo-check", "Say hello."],
                                  workspace, env)
            passed &= check("codex %s %s" % (profile, model), stub.first(), path, key, model, output, seconds)
        finally:
            stub.close()
            blocked.close()
    return passed


MCP_SERVER = "judge-docs"


def codex_carry_case(args):
    """A switch over the customer's own config.toml: the relay still gets the request with the relay key and
    model, and Codex still knows the customer's MCP server."""
    profile = "claude"
    default = {r.split()[0]: r.split()[1] for r in render(args, ["models"]).splitlines()}[profile]
    case = fresh(os.path.join(args.work, "run", "codex-carry"))
    home, workspace = fresh(os.path.join(case, "home")), fresh(os.path.join(case, "workspace"))
    codex_home = fresh(os.path.join(home, ".codex"))
    key = KEY + "carry"
    stub, blocked = Stub(), dead_port()
    try:
        # The customer's model, provider and active profile must all give way to the relay's.
        with open(os.path.join(codex_home, "config.toml"), "w", encoding="utf-8") as f:
            f.write('model = "customer-model"\n'
                    'model_provider = "mine"\n'
                    'profile = "work"\n'
                    'approval_policy = "never"\n'
                    '[model_providers.mine]\n'
                    'name = "mine"\n'
                    'base_url = "http://127.0.0.1:%d/v1"\n'
                    '[profiles.work]\n'
                    'model = "profile-model"\n'
                    'model_provider = "mine"\n'
                    '[mcp_servers.%s]\n'
                    'command = "true"\n'
                    'args = ["--docs"]\n'
                    'startup_timeout_sec = 5\n'
                    '[projects.%s]\n'
                    'trust_level = "trusted"\n' % (blocked.getsockname()[1], MCP_SERVER, json.dumps(workspace)))
        path = render(args, ["codex", profile, default, key, codex_home, stub.origin])
        env = private_env(home, blocked.getsockname()[1], {"CODEX_HOME": codex_home})
        output, seconds = run(codex_command(args.work) + ["exec", "--skip-git-repo-check", "Say hello."], workspace,
                              env)
        passed = check("codex over the customer's config.toml", stub.first(), path, key, default, output, seconds)
        listed, _ = run(codex_command(args.work) + ["mcp", "list"], workspace, env)
        if MCP_SERVER not in listed:
            print("FAILED: codex mcp list does not show the customer's server\n--- output ---\n" + listed[-2000:])
            passed = False
        else:
            print("ok codex mcp list shows %s" % MCP_SERVER)
        return passed
    finally:
        stub.close()
        blocked.close()


def claude_case(args, carry=False):
    name = args.command("claude-code-carry" if carry else "claude-code")
    case = fresh(os.path.join(args.work, "run", name))
    home, workspace = fresh(os.path.join(case, "home")), fresh(os.path.join(case, "workspace"))
    config = os.path.join(home, ".claude-config")
    key = KEY + "claude-code"
    stub, blocked = Stub(), dead_port()
    permissions = {"allow": ["Bash(ls:*)"], "deny": ["Read(./secrets/**)"]}
    if carry:
        # The customer's own permissions, with a stale token and a model of theirs that must give way.
        os.makedirs(config)
        with open(os.path.join(config, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"model": "customer-model", "permissions": permissions,
                       "env": {"ANTHROPIC_AUTH_TOKEN": "sk-stale",
                               "ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % blocked.getsockname()[1],
                               "JUDGE_FLAG": "1"}}, f)
    try:
        path = render(args, [args.command("claude"), key, config, stub.origin])
        if carry:
            with open(os.path.join(config, "settings.json"), encoding="utf-8") as f:
                written = json.load(f)
            if written.get("permissions") != permissions or written.get("env", {}).get("JUDGE_FLAG") != "1":
                print("FAILED: the customer's permissions and env are not in settings.json")
                return False
        env = private_env(home, blocked.getsockname()[1], {
            "CLAUDE_CONFIG_DIR": config,
            "DISABLE_AUTOUPDATER": "1",
            "DISABLE_TELEMETRY": "1",
            "DISABLE_ERROR_REPORTING": "1",
        })
        output, seconds = run(claude_command(args.work) + ["-p", "Say hello."], workspace, env)
        label = "claude code over the customer's settings" if carry else "claude code"
        return check(label, stub.first(), path, key, None, output, seconds)
    finally:
        stub.close()
        blocked.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--render", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("client", choices=["codex", "claude", "codex-carry", "claude-carry"])
    parser.add_argument("profile", nargs="?")
    # The files judged are those an undo of a later change restored.
    parser.add_argument("--undo", action="store_true")
    args = parser.parse_args()
    args.command = lambda name: name + "-undo" if args.undo else name
    args.work = os.path.abspath(args.work)
    if args.client == "codex" and not args.profile:
        parser.error("codex needs a profile")

    code = install(args.work)
    if code is not None:
        return code
    if args.client == "codex":
        passed = codex_cases(args, args.profile)
    elif args.client == "codex-carry":
        passed = codex_carry_case(args)
    else:
        passed = claude_case(args, carry=args.client == "claude-carry")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
