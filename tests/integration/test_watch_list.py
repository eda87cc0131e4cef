"""The agent's watch list ("functions_to_watch"): call counts, signals with
and without the call stack and the list they carry, waited verdicts that
halt the script, item k in slot k of the 20, replacing the list, its
layering with the RASP-evaluated built-ins and the watched functions, and
threads that start with the start-up list. Every case in one process runs
with and without OPcache.

Arguments pass through a user function, v(): with constant arguments
OPcache's optimizer computes functions such as bin2hex() at compile time,
and such a call never happens."""
import base64
import json
import os
import unittest
import urllib.parse

from support.agentcase import CALL_FORMS, KIND_REPORT, REPORT_EVERY_REQUEST, ScratchCase, settings
from support.fakeagent import Send
from support.phprun import host_requests, php_cli, threaded_host

KIND_ACTIVATION, KIND_DEPOSIT, KIND_SIGNAL = 2, 3, 8
BLOCK = "Velkor Divovuz: malware detected - execution halted"
LIMITS = dict(max_bytes_in_json=51200, max_string_len_in_json=128, max_filepath_len_in_json=4096)
# What a signal of the list carries after the common fields.
LISTING, USER = "agent_supplied_functions", "is_user_function"
# A member these signals must not carry.
NOT_SENT = "is_agent_supplied_function"
PRELUDE = "function v($x) { return $x; }\n"
# The page of the server cases and what it prints whatever is hooked.
PAGE = "echo bin2hex(v('ab')), ucfirst(v('x')), str_repeat(v('y'), 2);"
PAGE_OUTPUT = "6162Xyy"
# Functions of one string argument that the compiler calls plainly.
NAMES = ["bin2hex", "lcfirst", "ucwords", "strrev", "nl2br", "quotemeta", "addslashes", "stripslashes",
         "chunk_split", "wordwrap", "soundex", "metaphone", "crc32", "md5", "sha1", "base64_encode",
         "urlencode", "rawurlencode", "htmlspecialchars", "strip_tags", "str_rot13", "base64_decode",
         "urldecode", "rawurldecode", "convert_uuencode"]
# Calls every one of NAMES once.
CALL_ALL = "".join(f"{name}(v('a'));\n" for name in NAMES)


def watch(name, signal=False, wait=False, backtrace=False, **others):
    """One item of "functions_to_watch"; absent members are false, and
    `others` are added as they are."""
    item = {"name": name}
    for member, on in (("generate_signal", signal), ("wait_for_response", wait), ("generate_backtrace", backtrace)):
        if on:
            item[member] = True
    item.update(others)
    return item


def listed(*items):
    """The "agent_supplied_functions" expected from (name, count) pairs; a
    name of None is an item without one."""
    return [{"count": count} if name is None else {"name": name, "count": count} for name, count in items]


class WatchCase(ScratchCase):
    """Runs PHP code in a scratch folder, $dir in the code."""

    def run_php(self, code, answer=None, **members):
        """One CLI run; `members` go into the agent's first settings."""
        self.agent.clear()
        self.agent.on(KIND_REPORT, settings(config_id=1, **LIMITS, **members))
        if answer is not None:
            self.agent.default(KIND_SIGNAL, answer)
        script = self.path("script.php")
        with open(script, "w") as f:
            f.write("<?php\n$dir = " + json.dumps(self.dir) + ";\n" + PRELUDE + code)
        res = php_cli(script=script, ini=self.ini)
        self.agent.wait_messages(2, kind=KIND_REPORT)
        self.agent.wait_idle(0.1)
        return res

    def events(self, kind):
        return [m.doc for m in self.agent.of_kind(kind)]

    def calls(self, stats):
        return stats.get("agent_supplied_calls", {})

    def assert_list_signal(self, signal, listing=None):
        """A signal of the list: the common fields, then the list (equal to
        `listing` when given), then the mark, and nothing else."""
        keys = list(signal)
        self.assertEqual(keys[-2:], [LISTING, USER], keys)
        self.assertIs(signal[USER], True)
        self.assertNotIn(NOT_SENT, signal)
        for common in ("request_id", "pid", "intercepted_function", "time"):
            self.assertIn(common, keys[:-2])
        if listing is not None:
            self.assertEqual(signal[LISTING], listing)

    def serve_steps(self, code, docs):
        """Serves `code` from the built-in server. docs[0] is the start-up
        settings, docs[i] the answer to the report that ends request i;
        request i runs under docs[i - 1]. Returns, per request, its page,
        the stats of the report that ended it and the signals it sent.

        A report is answered by the number of requests it has seen ended,
        so one sent in the middle of a request (after a RASP evaluation)
        gets the settings in force again, which change nothing."""
        def answer(message):
            ended = message.doc.get("stats", {}).get("total_requests_get", 0)
            if ended >= len(docs):
                return None
            return settings(config_id=ended + 1, **LIMITS, **REPORT_EVERY_REQUEST, **docs[ended])

        def ended_by(request):
            return [m.doc["stats"] for m in self.reports()
                    if m.doc.get("stats", {}).get("total_requests_get") == request]

        self.agent.clear()
        self.agent.default(KIND_REPORT, answer)
        steps = []
        with self.serve_page("<?php\n" + PRELUDE + code, ini=self.ini) as server:
            self.agent.wait_messages(1, kind=KIND_REPORT)
            for request in range(1, len(docs) + 1):
                signalled = len(self.agent.of_kind(KIND_SIGNAL))
                status, _, body = server.get("/index.php")
                self.assertEqual(status, 200, body)
                self.agent.wait_for(lambda: ended_by(request))
                signals = [m.doc for m in self.agent.of_kind(KIND_SIGNAL)[signalled:]]
                steps.append((body, ended_by(request)[0], signals))
        return steps


class Signals(WatchCase):

    CODE = "echo bin2hex(v('ab')), ucfirst(v('x')), bin2hex(v('c')), str_repeat(v('y'), 2);"

    def test_counts_and_signals(self):
        # bin2hex's item members, then: signals sent, with a call stack,
        # waited for
        cases = [
            ({}, False, False, False),
            (dict(signal=True), True, False, False),
            (dict(signal=True, backtrace=True), True, True, False),
            (dict(signal=True, wait=True), True, False, True),
            (dict(signal=True, wait=True, backtrace=True), True, True, True),
            # Without a signal the other members ask for nothing.
            (dict(wait=True, backtrace=True), False, False, False),
            # The call stack is asked for by "generate_backtrace" only.
            (dict(signal=True, include_backtrace=True), True, False, False),
        ]
        for members, signalled, with_stack, waited in cases:
            with self.subTest(members=members):
                res = self.run_php(self.CODE, answer=Send('{"action": 0}') if waited else None,
                                   functions_to_watch=[watch("bin2hex", **members), watch("ucfirst")])
                res.assert_ok()
                self.assertEqual(res.stdout, "6162X63yy")
                stats = self.stats_of("shutdown")
                self.assertEqual(self.calls(stats), {"bin2hex": 2, "ucfirst": 1})
                signals = self.events(KIND_SIGNAL)
                self.assertEqual(len(signals), 2 if signalled else 0)
                self.assertEqual(stats.get("total_signals"), 2 if signalled else None)
                self.assertEqual(stats.get("total_wait_for_response_signal"), 2 if waited else None)
                self.assertNotIn("total_timeout_wfa_signal", stats)
                # Each call is counted before its signal goes.
                listings = [listed(("bin2hex", 1), ("ucfirst", 0)), listed(("bin2hex", 2), ("ucfirst", 1))]
                for signal, arg, listing in zip(signals, ("ab", "c"), listings):
                    self.assert_list_signal(signal, listing)
                    self.assertEqual(signal["intercepted_function"], "bin2hex")
                    self.assertEqual(signal["path"], self.path("script.php"))
                    self.assertEqual("backtrace" in signal, with_stack)
                    if with_stack:
                        self.assertEqual(signal["backtrace"][0]["function"], "bin2hex")
                        self.assertEqual(signal["backtrace"][0]["args"], [arg])
                self.assert_well_formed()

    def test_every_item_listed(self):
        # Every signal lists the whole list in the agent's order: items
        # left unbound, items without a name and items past the twentieth
        # too, each with its count.
        cases = [
            # what, items, code, the last signal's list, the report's counts
            ("unbound and nameless items",
             [watch("ucfirst"), watch("no_such_function"), {"generate_signal": True}, 5, watch("bin2hex", signal=True),
              watch("ucfirst"), watch(""), {"function_name": "lcfirst"}, watch("lcfirst", why="audit")],
             "echo ucfirst(v('x')), bin2hex(v('ab')), lcfirst(v('Y'));",
             listed(("ucfirst", 1), ("no_such_function", 0), (None, 0), (None, 0), ("bin2hex", 1), ("ucfirst", 0),
                    ("", 0), (None, 0), ("lcfirst", 0)),
             {"ucfirst": 1, "bin2hex": 1, "lcfirst": 1}),
            ("items past the twentieth, called or not",
             [watch(NAMES[0], signal=True)] + [watch(name) for name in NAMES[1:]],
             CALL_ALL + "bin2hex(v('b'));",
             listed((NAMES[0], 2), *((name, 1) for name in NAMES[1:20]), *((name, 0) for name in NAMES[20:])),
             {NAMES[0]: 2, **{name: 1 for name in NAMES[1:20]}}),
        ]
        for what, items, code, listing, calls in cases:
            with self.subTest(what):
                self.run_php(code, functions_to_watch=items).assert_ok()
                signals = self.events(KIND_SIGNAL)
                self.assertTrue(signals)
                for signal in signals:
                    self.assert_list_signal(signal)
                    self.assertEqual(len(signal[LISTING]), len(items))
                self.assertEqual(signals[-1][LISTING], listing)
                self.assertEqual(self.calls(self.stats_of("shutdown")), calls)
                self.assert_well_formed()

    def test_verdicts(self):
        # The watched call makes a folder: a block halts the script before
        # it, and the shutdown function's watched call does not run either.
        # A signal that does not wait obeys no verdict.
        code = """
            register_shutdown_function(function () use ($dir) { @mkdir(v("$dir/late")); echo ' shutdown'; });
            echo "before\\n";
            mkdir(v("$dir/made"));
            echo 'after';
        """
        block = Send(json.dumps({"action": 2, "context": {"id": 7}}))
        # wait, answer, halted
        cases = [
            (True, block, True),
            (True, Send('{"action": 0}'), False),
            (False, block, False),
        ]
        for wait, answer, halted in cases:
            with self.subTest(wait=wait, answer=answer.data):
                for name in ("made", "late"):
                    if os.path.isdir(self.path(name)):
                        os.rmdir(self.path(name))
                res = self.run_php(code, answer=answer, functions_to_watch=[watch("mkdir", signal=True, wait=wait)])
                res.assert_ok()
                stats = self.stats_of("shutdown")
                if halted:
                    self.assertEqual(res.stdout, "before\n" + BLOCK + " shutdown")
                    self.assertFalse(os.path.exists(self.path("made")), "the watched call never ran")
                    self.assertFalse(os.path.exists(self.path("late")), "a halted request runs no watched call")
                    (notice,) = self.events(KIND_ACTIVATION)
                    self.assertEqual(notice["action"], 2)
                    self.assertEqual(notice["context"], {"id": 7})
                    self.assertEqual(notice["intercepted_function"], "mkdir")
                    self.assertEqual(stats["total_activations"], 1)
                    self.assertEqual(self.calls(stats), {"mkdir": 1})
                    self.assertEqual(len(self.events(KIND_SIGNAL)), 1)
                else:
                    self.assertEqual(res.stdout, "before\nafter shutdown")
                    self.assertTrue(os.path.isdir(self.path("made")))
                    self.assertTrue(os.path.isdir(self.path("late")))
                    self.assertEqual(self.events(KIND_ACTIVATION), [])
                    self.assertEqual(self.calls(stats), {"mkdir": 2})
                    self.assertEqual(len(self.events(KIND_SIGNAL)), 2)


class Slots(WatchCase):

    # Items no function can be bound for, 10 of them.
    JUNK = [5, "ucfirst", None, ["str_repeat"], {"name": "UCFIRST"}, {"generate_signal": True},
            {"name": "no_such_function"}, {"name": 3}, {"name": ""}, {"function_name": "ucfirst"}]

    def test_item_k_takes_slot_k(self):
        # Every item keeps its place: one that cannot be bound leaves its
        # slot empty, and no item past the twentieth is ever bound.
        cases = [
            # what, items, the functions counted, in list order
            ("25 names: the first 20 bound", [watch(name) for name in NAMES], NAMES[:20]),
            # Slots 0-4 junk, 5-7 names, 8-12 junk, 13 a name repeated,
            # 14-19 the next six names.
            ("items that cannot be bound keep their slots",
             self.JUNK[:5] + [watch(name) for name in NAMES[:3]] + self.JUNK[5:] + [watch("bin2hex")] +
             [watch(name) for name in NAMES[3:]],
             NAMES[:9]),
            ("the 21st item is never bound, every slot before it empty",
             [watch("no_such_function")] * 20 + [watch("ucfirst", signal=True)], []),
            ("the agent's keys bind, others name nothing",
             [{"function_name": "bin2hex"}, watch("lcfirst"), {"name": "ucwords", "include_backtrace": True}],
             ["lcfirst", "ucwords"]),
        ]
        code = CALL_ALL + "ucfirst(v('a'));\nstr_repeat(v('a'), 2);\n"
        for what, items, counted in cases:
            with self.subTest(what):
                self.run_php(code, functions_to_watch=items).assert_ok()
                stats = self.stats_of("shutdown")
                self.assertEqual(self.calls(stats), {name: 1 for name in counted})
                self.assertEqual(list(self.calls(stats)), counted, "in list order")
                self.assertEqual(self.events(KIND_SIGNAL), [])


class Layers(WatchCase):

    def test_a_watched_function_in_the_list_runs_both_layers(self):
        # The list's signal comes first, before the call; the write is then
        # reported as a deposit. A block on the list's signal stops the
        # call before the watched function's own layer sees it.
        for verdict in (0, 2):
            with self.subTest(verdict=verdict):
                if os.path.exists(self.path("t")):
                    os.unlink(self.path("t"))
                res = self.run_php("touch(v(\"$dir/t\")); echo 'after';",
                                   answer=Send(json.dumps({"action": verdict})),
                                   functions_to_watch=[watch("touch", signal=True, wait=True)])
                res.assert_ok()
                stats = self.stats_of("shutdown")
                kinds = [m.kind for m in self.agent.messages if m.kind in (KIND_SIGNAL, KIND_DEPOSIT)]
                (signal,) = self.events(KIND_SIGNAL)
                self.assert_list_signal(signal, listed(("touch", 1)))
                self.assertEqual(signal["intercepted_function"], "touch")
                self.assertEqual(self.calls(stats), {"touch": 1})
                if verdict == 0:
                    self.assertEqual(res.stdout, "after")
                    self.assertEqual(kinds, [KIND_SIGNAL, KIND_DEPOSIT])
                    (deposit,) = self.events(KIND_DEPOSIT)
                    self.assertEqual(deposit["fi"], 5)
                    self.assertEqual(deposit["path"], os.path.realpath(self.path("t")))
                    self.assertEqual(stats["f5"], 1)
                    self.assertTrue(os.path.exists(self.path("t")))
                else:
                    self.assertEqual(res.stdout, BLOCK)
                    self.assertEqual(kinds, [KIND_SIGNAL])
                    self.assertNotIn("f5", stats)
                    self.assertFalse(os.path.exists(self.path("t")))


class Reach(WatchCase):
    """Every way of calling a listed function goes through its slot."""

    # Each call's result is echoed: the handler really ran.
    FORMS = {name: form.replace("$c({args})", "echo $c({args})") if name == "callable string" else "echo " + form
             for name, form in CALL_FORMS.items()}
    CALLS = [
        # function, positional args, named args, result
        ("bin2hex", "v('ab')", "string: v('ab')", "6162"),
        ("str_repeat", "v('y'), 2", "string: v('y'), times: 2", "yy"),
        ("ucfirst", "v('x')", "string: v('x')", "X"),
    ]

    def test_every_form_is_counted(self):
        # Unqualified names inside a namespace fall back to the global
        # functions at run time.
        lines = ["<?php", "namespace App;", PRELUDE]
        for form in self.FORMS.values():
            for function, args, named, _ in self.CALLS:
                lines.append(form.format(f=function, args=args, named=named))
        script = self.path("ns.php")
        with open(script, "w") as f:
            f.write("\n".join(lines))
        self.agent.clear()
        self.agent.on(KIND_REPORT, settings(config_id=1, **LIMITS, functions_to_watch=[
            watch("bin2hex", signal=True), watch("str_repeat"), watch("ucfirst")]))
        res = php_cli(script=script, ini=self.ini).assert_ok()
        self.agent.wait_messages(2, kind=KIND_REPORT)
        self.assertEqual(res.stdout, "".join(result for *_, result in self.CALLS) * len(self.FORMS))
        stats = self.stats_of("shutdown")
        self.assertEqual(self.calls(stats), {function: len(self.FORMS) for function, *_ in self.CALLS})
        self.assertEqual([s["intercepted_function"] for s in self.events(KIND_SIGNAL)],
                         ["bin2hex"] * len(self.FORMS))


class Replacement(WatchCase):
    """New settings replace the list; the server applies each answer to the
    report that ends a request before the next request."""

    def test_replace_keep_and_empty(self):
        # A user function is never hooked (the report that ends a request
        # sees the script's functions still declared), but stays listed.
        code = "function watch_me_user($x) { return $x; }\n" + PAGE + " echo watch_me_user('u');"
        docs = [
            {"functions_to_watch": [watch("bin2hex", signal=True), watch("ucfirst")]},
            # A function that stays watched keeps its count, in a slot of
            # its new place.
            {"functions_to_watch": [watch("str_repeat", signal=True), watch("bin2hex"), watch("watch_me_user")]},
            # No member: the list stays.
            {},
            {"functions_to_watch": []},
            # An emptied list counts afresh.
            {"functions_to_watch": [watch("ucfirst"), watch("bin2hex")]},
        ]
        # The report's counts, then per signal the function and the list it
        # carried. The page calls bin2hex, ucfirst and str_repeat in turn.
        expected = [
            ({"bin2hex": 1, "ucfirst": 1}, [("bin2hex", listed(("bin2hex", 1), ("ucfirst", 0)))]),
            ({"str_repeat": 1, "bin2hex": 2},
             [("str_repeat", listed(("str_repeat", 1), ("bin2hex", 2), ("watch_me_user", 0)))]),
            ({"str_repeat": 2, "bin2hex": 3},
             [("str_repeat", listed(("str_repeat", 2), ("bin2hex", 3), ("watch_me_user", 0)))]),
            ({}, []),
            ({"ucfirst": 1, "bin2hex": 1}, []),
        ]
        steps = self.serve_steps(code, docs)
        for i, ((body, stats, signals), (calls, signalled)) in enumerate(zip(steps, expected)):
            with self.subTest(request=i + 1):
                self.assertEqual(body, PAGE_OUTPUT + "u")
                self.assertEqual(stats.get("agent_supplied_calls"), calls or None)
                self.assertEqual([signal["intercepted_function"] for signal in signals],
                                 [function for function, _ in signalled])
                for signal, (_, listing) in zip(signals, signalled):
                    self.assert_list_signal(signal, listing)


class LayersWithBuiltinHooks(WatchCase):
    """The watch list and the RASP-evaluated built-ins ("rasp_functions")
    never hook the same function twice, and releasing either first leaves
    every function with its own handler."""

    # RASP code that calls a listed function: the module's own evaluation
    # runs its calls plainly (not counted).
    RASP = {"rasp_eval": base64.b64encode(b"<?php ucfirst('a'); ?>").decode(), "rinit_enabled": True}

    def check(self, docs, expected):
        steps = self.serve_steps(PAGE, docs)
        evaluated = [stats.get("total_rasp_eval_calls", 0) for _, stats, _ in steps]
        for i, ((body, stats, _), (calls, evaluations)) in enumerate(zip(steps, expected)):
            with self.subTest(request=i + 1):
                self.assertEqual(body, PAGE_OUTPUT)
                self.assertEqual(self.calls(stats), calls)
                self.assertEqual(evaluated[i] - (evaluated[i - 1] if i else 0), evaluations)

    # Within one document the list is replaced first: bin2hex is the
    # list's, and the built-ins skip it.
    BOTH = dict(RASP, rasp_functions=["str_repeat", "bin2hex"],
                functions_to_watch=[watch("bin2hex"), watch("ucfirst")])
    # Both hooked afresh after both were released.
    AGAIN = dict(RASP, rasp_functions=["bin2hex"], functions_to_watch=[watch("str_repeat"), watch("ucfirst")])

    def test_list_released_first(self):
        self.check(
            [self.BOTH,
             # The list goes; bin2hex is free for the built-ins.
             dict(self.RASP, rasp_functions=["str_repeat", "bin2hex"], functions_to_watch=[]),
             # The built-ins go.
             self.RASP,
             self.AGAIN],
            [({"bin2hex": 1, "ucfirst": 1}, 1), ({}, 2), ({}, 0), ({"str_repeat": 1, "ucfirst": 1}, 1)])

    def test_a_function_moves_from_the_builtins_to_the_list(self):
        # The built-ins are let go before the new list binds: bin2hex is
        # the list's from the second document on, counted, not lost.
        self.check(
            [dict(self.RASP, rasp_functions=["bin2hex"]),
             dict(self.RASP, rasp_functions=["str_repeat"], functions_to_watch=[watch("bin2hex")])],
            [({}, 1), ({"bin2hex": 1}, 1)])

    def test_builtins_released_first(self):
        self.check(
            [self.BOTH,
             # The built-ins go; the list stays.
             self.RASP,
             dict(self.RASP, functions_to_watch=[]),
             self.AGAIN],
            [({"bin2hex": 1, "ucfirst": 1}, 1), ({"bin2hex": 2, "ucfirst": 2}, 0), ({}, 0),
             ({"str_repeat": 1, "ucfirst": 1}, 1)])


class Threads(WatchCase):
    """Every thread of a threaded server starts with the list the module
    started with: all of it, the items past the twentieth too, with counts
    of its own from 0. Runs where there is a threaded host."""

    def test_threads_start_with_the_whole_list(self):
        items = [watch("bin2hex", signal=True), watch("ucfirst")] + [watch(name) for name in NAMES[1:24]]
        self.agent.on(KIND_REPORT, settings(config_id=1, **LIMITS, functions_to_watch=items))
        # The request threads' own start-up reports change nothing.
        self.agent.default(KIND_REPORT, Send("{}"))
        threads, requests, waves = 2, 3, 2
        page = "<?php\n" + PRELUDE + "echo ucfirst(v('x')), bin2hex(v($_GET['t'] . '-' . $_GET['r']));"
        res = threaded_host(page, threads=threads, requests=requests, waves=waves, ini=self.ini)
        res.assert_ok()
        self.agent.wait_idle(0.2)
        pages = host_requests(res)
        self.assertEqual(len(pages), threads * waves * requests, res.describe())
        for (thread, request), output in pages.items():
            self.assertEqual(output, "X" + f"{thread}-{request}".encode().hex())
        signals = {}
        for signal in self.events(KIND_SIGNAL):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(signal["url"]).query)
            signals[int(query["t"][0]), int(query["r"][0])] = signal
        self.assertEqual(sorted(signals), sorted(pages), "one signal per request")
        for (thread, request), signal in sorted(signals.items()):
            with self.subTest(thread=thread, request=request):
                calls = request + 1
                self.assert_list_signal(signal, listed(("bin2hex", calls), ("ucfirst", calls),
                                                       *((name, 0) for name in NAMES[1:24])))
        self.assert_well_formed()


class SignalsWithOpcache(Signals):
    opcache = True


class SlotsWithOpcache(Slots):
    opcache = True


class LayersWithOpcache(Layers):
    opcache = True


class ReachWithOpcache(Reach):
    opcache = True


class ReplacementWithOpcache(Replacement):
    opcache = True


class LayersWithBuiltinHooksWithOpcache(LayersWithBuiltinHooks):
    opcache = True


del WatchCase

if __name__ == "__main__":
    unittest.main()
