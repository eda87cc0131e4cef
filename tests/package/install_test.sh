#!/bin/bash
# Installs a package of the module into a clean root of its Debian release
# (a throw-away copy: scripts/devenv run-clean), checks it the way an
# administrator would, purges it and checks that nothing of it is left.
#
#   install_test.sh PACKAGE.deb PHP_VERSION
#
# The root first gets what a host running that PHP has (its CLI, CGI and
# FPM) and the development agent's Python; the state after that is the
# baseline that the purge must return to.
set -euo pipefail
deb=$(realpath "$1") php=$2
package=php$php-velkorprotect
export DEBIAN_FRONTEND=noninteractive
checkout=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/velkor-install.XXXXXX)

fail() { echo "FAIL ($package): $*" >&2; exit 1; }
# lists LINE COMMAND...: 0 when COMMAND's output has a line that is exactly
# LINE, 1 when it has none, 2 when COMMAND failed. The output is read whole
# first: grep -q leaving a pipe early would end COMMAND with SIGPIPE, which
# pipefail reports as a failure. unlisted: COMMAND worked, without LINE.
lists() { local line=$1 out; shift; out=$("$@") || return 2; grep -qx -- "$line" <<<"$out"; }
unlisted() { local status=0; lists "$@" || status=$?; [ $status -eq 1 ]; }
step() { echo "== $*"; }
apt_quiet() { apt-get -y -qq -o Dpkg::Use-Pty=0 "$@" >>"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log" >&2; fail "apt-get $*"; }; }

# Every file and link outside the package manager's own records, caches and
# logs, with its type, mode, owner and (for files) content hash.
unwatched=(\( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp
    -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log
    -o -path /var/lib/ucf -o -path "$checkout" \) -prune -o)
snapshot() {
    find / -xdev "${unwatched[@]}" -printf '%y %m %u %p -> %l\n' | sort >"$1.list"
    find / -xdev "${unwatched[@]}" -type f -print0 | sort -z | xargs -0 md5sum >"$1.sums"
}

step "apt-get install ./$(basename "$deb") into a clean root resolves its dependencies"
apt_quiet install --no-install-recommends --simulate "$deb"

step "baseline: php$php-cli, -cgi, -fpm and python3"
apt_quiet install --no-install-recommends "php$php-cli" "php$php-cgi" "php$php-fpm" python3
snapshot "$work/before"

step "apt-get install ./$(basename "$deb")"
apt_quiet install --no-install-recommends "$deb"
lists "Status: install ok installed" dpkg -s "$package" || fail "not installed"

step "enabled for every server API"
for sapi in cli cgi fpm; do
    link=/etc/php/$php/$sapi/conf.d/20-velkorprotect.ini
    [ "$(readlink -f "$link")" = "/etc/php/$php/mods-available/velkorprotect.ini" ] ||
        fail "$link does not point to mods-available/velkorprotect.ini"
done
lists velkorprotect "php$php" -m || fail "php$php -m does not list velkorprotect"
lists velkorprotect "php-cgi$php" -m || fail "php-cgi$php -m does not list velkorprotect"
lists velkorprotect "php-fpm$php" -m || fail "php-fpm$php -m does not list velkorprotect"
ri=$("php$php" --ri velkorprotect)
grep -q "velkorprotect => enabled" <<<"$ri" || fail "php --ri velkorprotect: $ri"
for entry in velkorprotect.ip velkorprotect.port velkorprotect.log_all_commands; do
    grep -q "^$entry => " <<<"$ri" || fail "php --ri velkorprotect shows no $entry"
done

step "a write is reported to the agent"
python3 "$checkout/tools/agent/agent.py" --log "$work/agent.jsonl" --quiet --no-udp 2>"$work/agent.err" &
agent=$!
for _ in $(seq 100); do
    grep -q '@/tmp/velkor-agent.socket' /proc/net/unix && break
    sleep 0.1
done
mkdir -p "$work/site"
"php$php" -r 'file_put_contents($argv[1], "<?php echo 1;");' "$work/site/dropped.php"
sleep 0.5
kill "$agent"
wait "$agent" || true
python3 - "$work/agent.jsonl" "$work/site/dropped.php" "$php" <<'PY' || fail "no deposit event for the write (agent log: $work/agent.jsonl)"
import json, sys
log, path, php = sys.argv[1:]
docs = [json.loads(line) for line in open(log)]
deposits = [d["doc"] for d in docs if d["kind_name"] == "deposit"]
assert any(d.get("path") == path and d.get("intercepted_function") == "file_put_contents" for d in deposits), docs
reports = [d["doc"] for d in docs if d["kind_name"] == "report"]
assert [r["status"] for r in reports] == ["startup", "shutdown"], reports
assert all(r["php"].startswith(php + ".") for r in reports), reports
PY

step "an administrator's phpdismod outlives a reinstall"
phpdismod -v "$php" -s cli velkorprotect
apt_quiet install --reinstall --no-install-recommends "$deb"
[ ! -e "/etc/php/$php/cli/conf.d/20-velkorprotect.ini" ] || fail "the reinstall enabled it again for cli"
[ -e "/etc/php/$php/cgi/conf.d/20-velkorprotect.ini" ] || fail "the reinstall disabled it for cgi"
unlisted velkorprotect "php$php" -m || fail "php$php -m lists velkorprotect (or fails) after phpdismod"

step "removal disables it; purge leaves nothing"
apt_quiet remove "$package"
for sapi in cli cgi fpm; do
    [ ! -e "/etc/php/$php/$sapi/conf.d/20-velkorprotect.ini" ] || fail "$sapi still enabled after removal"
done
unlisted velkorprotect "php$php" -m || fail "php$php -m lists velkorprotect (or fails) after removal"
apt_quiet purge "$package"
dpkg -s "$package" >/dev/null 2>&1 && fail "still known to dpkg after purge"
snapshot "$work/after"
diff -u "$work/before.list" "$work/after.list" || fail "files differ after purge (above)"
diff -u "$work/before.sums" "$work/after.sums" || fail "file contents differ after purge (above)"
ls /var/lib/php/modules/"$php"/*/*/velkorprotect 2>/dev/null && fail "module state left in /var/lib/php/modules"
echo "PASS ($package)"
