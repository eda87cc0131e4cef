"""The agent's watch list ("functions_to_watch"): call counts, signals with
and without the call stack, waited verdicts that halt the script, the 20
slots, replacing the list, and its layering with the RASP-evaluated
built-ins and the watched functions. Every case runs with and without
OPcache.

Arguments pass through a user function, v(): with constant arguments
OPcache's optimizer computes functions such as bin2hex() at compile time,
and such a call never happens."""
import base64
import json
import os
import unittest

from support.agentcase import CALL_FORMS, KIND_REPORT, REPORT_EVERY_REQUEST, ScratchCase, settings
from support.fakeagent import Send
from support.phprun import php_cli

KIND_ACTIVATION, KIND_DEPOSIT, KIND_SIGNAL = 2, 3, 8
BLOCK = "Velkor Divovuz: malware detected - execution halted"
LIMITS = dict(max_bytes_in_json=51200, max_string_len_in_json=128, max_filepath_len_in_json=4096)
FLAG = "is_agent_supplied_function"
PRELUDE = "function v($x) { return $x; }\n"
# The page of the server cases and what it prints whatever is hooked.
PAGE = "echo bin2hex(v('ab')), ucfirst(v('x')), str_repeat(v('y'), 2);"
PAGE_OUTPUT = "6162Xyy"


def watch(name, signal=False, wait=False, backtrace=False):
    """One item of "functions_to_watch"; absent members are false."""
    item = {"function_name": name}
    for member, on in (("generate_signal", signal), ("wait_for_response", wait), ("include_backtrace", backtrace)):
        if on:
            item[member] = True
    return item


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

    def serve_steps(self, code, docs):
        """Serves `code` from the built-in server. docs[0] is the start-up
        settings, docs[i] the answer to the report that ends request i;
        request i runs under docs[i - 1]. Returns, per request, its page,
        the stats of the report that ended it and the functions it
        signalled.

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
                signals = [m.doc["intercepted_function"] for m in self.agent.of_kind(KIND_SIGNAL)[signalled:]]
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
                for signal, arg in zip(signals, ("ab", "c")):
                    self.assertEqual(list(signal)[0], FLAG)
                    self.assertIs(signal[FLAG], True)
                    self.assertEqual(signal["intercepted_function"], "bin2hex")
                    self.assertEqual(signal["path"], self.path("script.php"))
                    self.assertEqual("backtrace" in signal, with_stack)
                    if with_stack:
                        self.assertEqual(signal["backtrace"][0]["function"], "bin2hex")
                        self.assertEqual(signal["backtrace"][0]["args"], [arg])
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

    # Functions of one string argument that the compiler calls plainly.
    NAMES = ["bin2hex", "lcfirst", "ucwords", "strrev", "nl2br", "quotemeta", "addslashes", "stripslashes",
             "chunk_split", "wordwrap", "soundex", "metaphone", "crc32", "md5", "sha1", "base64_encode",
             "urlencode", "rawurlencode", "htmlspecialchars", "strip_tags", "str_rot13", "base64_decode",
             "urldecode", "rawurldecode", "convert_uuencode"]

    def test_twenty_slots_bound_in_order_skipping_what_cannot_be_hooked(self):
        # None of the skipped items takes a slot: the first 20 of the 25
        # hookable names are bound, the last 5 are not.
        junk = [5, "ucfirst", None, ["str_repeat"], {"function_name": "UCFIRST"}, {"generate_signal": True},
                {"function_name": "no_such_function"}, {"function_name": 3}, {"function_name": ""}]
        items = junk[:5] + [watch(name) for name in self.NAMES[:3]] + junk[5:] + [watch("bin2hex")] + \
            [watch(name) for name in self.NAMES[3:]]
        calls = "".join(f"{name}(v('a'));\n" for name in self.NAMES + ["ucfirst"]) + "str_repeat(v('a'), 2);\n"
        self.run_php(calls, functions_to_watch=items).assert_ok()
        stats = self.stats_of("shutdown")
        self.assertEqual(self.calls(stats), {name: 1 for name in self.NAMES[:20]})
        self.assertEqual(list(self.calls(stats)), self.NAMES[:20], "in list order")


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
                self.assertTrue(signal[FLAG])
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
        # sees the script's functions still declared).
        code = "function watch_me_user($x) { return $x; }\n" + PAGE + " echo watch_me_user('u');"
        docs = [
            {"functions_to_watch": [watch("bin2hex", signal=True), watch("ucfirst")]},
            # A function that stays watched keeps its count.
            {"functions_to_watch": [watch("str_repeat", signal=True), watch("bin2hex"), watch("watch_me_user")]},
            # No member: the list stays.
            {},
            {"functions_to_watch": []},
            # An emptied list counts afresh.
            {"functions_to_watch": [watch("ucfirst"), watch("bin2hex")]},
        ]
        expected = [
            ({"bin2hex": 1, "ucfirst": 1}, ["bin2hex"]),
            ({"str_repeat": 1, "bin2hex": 2}, ["str_repeat"]),
            ({"str_repeat": 2, "bin2hex": 3}, ["str_repeat"]),
            ({}, []),
            ({"ucfirst": 1, "bin2hex": 1}, []),
        ]
        steps = self.serve_steps(code, docs)
        for i, ((body, stats, signals), (calls, signalled)) in enumerate(zip(steps, expected)):
            with self.subTest(request=i + 1):
                self.assertEqual(body, PAGE_OUTPUT + "u")
                self.assertEqual(stats.get("agent_supplied_calls"), calls or None)
                self.assertEqual(signals, signalled)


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

    def test_builtins_released_first(self):
        self.check(
            [self.BOTH,
             # The built-ins go; the list stays.
             self.RASP,
             dict(self.RASP, functions_to_watch=[]),
             self.AGAIN],
            [({"bin2hex": 1, "ucfirst": 1}, 1), ({"bin2hex": 2, "ucfirst": 2}, 0), ({}, 0),
             ({"str_repeat": 1, "ucfirst": 1}, 1)])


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
