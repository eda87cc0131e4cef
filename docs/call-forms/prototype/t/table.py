#!/usr/bin/env python3
"""Call-form table: for each function and PHP runtime, how many call forms
reach the hook, without OPcache, with OPcache, and with the script cached by
an earlier request of the built-in server before the name is set.

Run inside the build environment from proto/t:  python3 table.py [extra -d ...]
"""
import json, os, socket, subprocess, sys, time, urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build")
FUNCS = ["strlen", "count", "in_array", "str_contains", "preg_match", "str_replace",
         "implode", "dechex", "base64_decode", "is_string", "str_repeat", "function_exists"]
FORMS = ["literal", "literal_const", "ns_fallback", "call_user_func", "callable_string", "spread", "named"]
RUNTIMES = {
    "8.4": ["php8.4", "-n", "-d", f"extension={BUILD}/84/proto.so"],
    "8.2-zts": ["/opt/php8.2-zts/bin/php", "-n", "-d", f"extension={BUILD}/82/proto.so"],
}
OPCACHE = ["-d", "zend_extension=opcache", "-d", "opcache.enable=1", "-d", "opcache.enable_cli=1"]
EXTRA = sys.argv[1:]


def cli(php, fn, mode, opcache, more=()):
    cmd = php + (OPCACHE if opcache else []) + list(more) + EXTRA + [os.path.join(HERE, "runner.php"), fn, mode]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    try:
        return json.loads(p.stdout.strip().splitlines()[-1])
    except Exception:
        return {"error": (p.stdout + p.stderr)[-300:], "rc": p.returncode}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def server(php, fn):
    """Request 1 caches the cases, request 2 names fn and includes them,
    request 3 runs them again in the same process."""
    port = free_port()
    cmd = php + OPCACHE + EXTRA + ["-S", f"127.0.0.1:{port}", "-t", HERE]
    env = dict(os.environ, PHP_CLI_SERVER_WORKERS="1")
    srv = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    out = {}
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        for mode in ["warm", "hook", "again"]:
            url = f"http://127.0.0.1:{port}/runner.php?fn={fn}&mode={mode}"
            try:
                body = urllib.request.urlopen(url, timeout=30).read().decode()
                out[mode] = json.loads(body.strip().splitlines()[-1])
            except Exception as e:
                out[mode] = {"error": str(e)}
    finally:
        srv.terminate()
        srv.wait(timeout=10)
    return out


def cell(r):
    if "forms" not in r:
        return "ERR " + str(r.get("error", ""))[:80].replace("\n", " ")
    ok = [f for f in FORMS if r["forms"].get(f) == 1]
    bad = [f"{f}={r['forms'].get(f)}" for f in FORMS if r["forms"].get(f) != 1]
    return f"{len(ok)}/7" + ("" if not bad else " (" + ", ".join(bad) + ")")


def main():
    results = {}
    for rt, php in RUNTIMES.items():
        print(f"\n### PHP {rt} {' '.join(EXTRA)}")
        print("| function | no OPcache, named first | no OPcache, named after compile (same request) "
              "| OPcache CLI, named first | OPcache CLI, named after compile (same request) | OPcache server: cached by request 1, named in request 2 | request 3 | file cache: cached by process 1, named in process 2 | vetoes/stale |")
        print("|---|---|---|---|---|---|---|---|---|")
        for fn in FUNCS:
            a = cli(php, fn, "hook", False)
            b = cli(php, fn, "before", False)
            c = cli(php, fn, "hook", True)
            d = cli(php, fn, "before", True)
            s = server(php, fn)
            fc = ["-d", f"opcache.file_cache={HERE}/fc", "-d", "opcache.file_cache_consistency_checks=1"]
            subprocess.run(["rm", "-rf", f"{HERE}/fc"]); os.makedirs(f"{HERE}/fc")
            cli(php, fn, "warm", True, fc)
            e = cli(php, fn, "hook", True, fc)
            s["file_cache"] = e
            results[(rt, fn)] = dict(a=a, b=b, c=c, d=d, s=s)
            st = s.get("again", {}).get("stats", {})
            st2 = s.get("hook", {}).get("stats", {})
            print(f"| {fn} | {cell(a)} | {cell(b)} | {cell(c)} | {cell(d)} | {cell(s.get('hook', {}))} "
                  f"| {cell(s.get('again', {}))} | {cell(e)} | {c.get('stats', {}).get('compile_vetoes')}/"
                  f"{st2.get('invalidated')}/{st.get('stale_loads')} |", flush=True)
    with open(os.path.join(HERE, "table-results.json"), "w") as f:
        json.dump({f"{k[0]}:{k[1]}": v for k, v in results.items()}, f, indent=1)


main()
