"""RASP: internal functions named by the agent run the agent's PHP code
before each call, which decides "report" or "block"; the wrapper function
lets that code call functions by name; the code also runs once at request
start."""
import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support.agentcase import CALL_FORMS, KIND_REPORT, ScratchCase, settings
from support.fakeagent import Send
from support.phprun import check_sanitizer, php_cgi, php_cli, php_cli_binary, run_env

KIND_RASP = 9
KIND_SIGNAL = 8
BLOCK = "Velkor Divovuz: malware detected - execution halted"
LIMITS = dict(max_bytes_in_json=51200, max_string_len_in_json=128, max_filepath_len_in_json=4096)


def rasp_settings(code, functions=("str_repeat",), **members):
    """Settings that hook `functions` and evaluate `code` (PHP without tags)."""
    encoded = base64.b64encode(f"<?php {code} ?>".encode()).decode()
    members.setdefault("rinit_enabled", True)
    return settings(config_id=1, rasp_eval=encoded, rasp_functions=list(functions), send_last_error=True,
                    **LIMITS, **members)


def decide(action, rasp="'{}'"):
    return f"$GLOBALS['__vsad_action'] = {action}; $GLOBALS['__vsad_rasp'] = {rasp};"


# A user function after the hooked call: an armed block stops PHP code at
# the latest there.
SCRIPT = """
function later() { echo "later ran\\n"; }
echo "start\\n";
$r = str_repeat('ab', 2);
echo "result ", var_export($r, true), "\\n";
later();
echo "end\\n";
"""


class RaspCase(ScratchCase):

    agent_transports = ("auds",)

    def run_php(self, answer, body=SCRIPT, **kwargs):
        self.agent.clear()
        self.agent.on(KIND_REPORT, answer)
        res = php_cli(code="<?php\n" + body, ini=dict(self.ini, display_errors="stderr"), **kwargs)
        self.agent.wait_messages(2, kind=KIND_REPORT)
        return res

    def events(self):
        return [m.doc for m in self.agent.of_kind(KIND_RASP)]

    def stats(self):
        return self.stats_of("shutdown")

    def last_error(self):
        return self.report_docs()[-1].get("last_error")


class Verdicts(RaspCase):

    def test_verdicts(self):
        # action set by the code, expected action in the event (None: no
        # event), whether the call ran
        cases = [
            ("'block'", 2, False),
            ("'report'", 1, True),
            ("'log'", 1, True),
            ("'none'", None, True),
            ("'Block'", None, True),
            ("'blocked'", None, True),
            ("''", None, True),
            ("42", None, True),
        ]
        for action, expected, ran in cases:
            with self.subTest(action=action):
                res = self.run_php(rasp_settings(decide(action, "['why' => 'test', 'n' => 3]")))
                res.assert_ok()
                events = self.events()
                if expected is None:
                    self.assertEqual(events, [])
                else:
                    (event,) = events
                    self.assertEqual(list(event)[0], "action")
                    self.assertEqual(event["action"], expected)
                    self.assertEqual(event["intercepted_function"], "str_repeat")
                    self.assertEqual(event["rasp"], {"why": "test", "n": 3})
                    self.assertNotIn(BLOCK, res.stdout, "a RASP verdict writes no message")
                if ran:
                    self.assertEqual(res.stdout, "start\nresult 'abab'\nlater ran\nend\n")
                else:
                    # The call returned null without running, and PHP code
                    # stopped before the next function ran.
                    self.assertTrue(res.stdout.startswith("start\n"), res.stdout)
                    self.assertNotIn("abab", res.stdout)
                    self.assertNotIn("later ran", res.stdout)
                    self.assertNotIn("end", res.stdout)
                stats = self.stats()
                self.assertEqual(stats["total_rasp_eval_calls"], 1)
                self.assertEqual(stats.get("total_activations"), None if expected is None else 1)

    def test_rasp_detail_only_as_an_object(self):
        for rasp, expected in [("'{}'", None), ("[1, 2]", None), ("['k' => ['a' => 1]]", {"k": {"a": 1}})]:
            with self.subTest(rasp=rasp):
                self.run_php(rasp_settings(decide("'report'", rasp))).assert_ok()
                (event,) = self.events()
                self.assertEqual(event.get("rasp"), expected)

    def test_off_without_code_or_rinit_enabled(self):
        for members in ({"rinit_enabled": False}, {"rasp_eval": ""}):
            with self.subTest(settings=members):
                answer = json.loads(rasp_settings(decide("'block'")))
                answer.update(members)
                res = self.run_php(json.dumps(answer))
                self.assertEqual(res.assert_ok().stdout, "start\nresult 'abab'\nlater ran\nend\n")
                self.assertEqual(self.events(), [])
                self.assertNotIn("total_rasp_eval_calls", self.stats())


class Publication(RaspCase):

    def test_named_arguments_are_published_and_judged(self):
        # A variadic function collects named arguments apart from the
        # positional ones: the code sees them under their names, and a
        # check on the arguments holds whatever the call form.
        code = ("$a = $GLOBALS['__vsad_intercepted_fn_args'] ?? []; "
                "if (in_array('evil', $a, true)) { $GLOBALS['__vsad_action'] = 'block'; "
                "$GLOBALS['__vsad_rasp'] = ['why' => 'evil']; } "
                "else { $GLOBALS['__vsad_action'] = 'report'; "
                "$GLOBALS['__vsad_rasp'] = ['keys' => implode(',', array_keys($a))]; }")
        cases = [
            # call, blocked, keys the code saw
            ("call_user_func('strtoupper', 'evil')", True, None),
            ("call_user_func('strtoupper', string: 'evil')", True, None),
            ("call_user_func(...['strtoupper', 'string' => 'evil'])", True, None),
            ("call_user_func('strrev', string: 'abc')", False, "0,string"),
        ]
        for call, blocked, keys in cases:
            with self.subTest(call=call):
                res = self.run_php(rasp_settings(code, ("call_user_func",)),
                                   f"echo 'result ', json_encode({call});").assert_ok()
                (event,) = self.events()
                if blocked:
                    self.assertEqual(event["action"], 2)
                    self.assertNotIn("EVIL", res.stdout)
                else:
                    self.assertEqual(event["action"], 1)
                    self.assertEqual(event["rasp"], {"keys": keys})
                    self.assertEqual(res.stdout, 'result "cba"')

    def test_an_argument_is_converted_once(self):
        # A Stringable argument whose __toString() answers differently each
        # time: the code judges the string the function then gets. Under
        # strict types PHP refuses the object, with or without the module.
        body = """
class S { public $n = 0; function __toString(): string { return $this->n++ ? 'shell.php' : 'notes.txt'; } }
$s = new S;
try { echo strtoupper($s), ' '; } catch (TypeError $e) { echo 'TypeError '; }
echo $s->n;
"""
        code = decide("'report'", "['seen' => $GLOBALS['__vsad_intercepted_fn_args'][0]]")
        for strict, output, seen in (("", "NOTES.TXT 1", {"seen": "notes.txt"}), ("declare(strict_types=1);", "TypeError 0", None)):
            with self.subTest(strict=bool(strict)):
                res = self.run_php(rasp_settings(code, ("strtoupper",)), strict + body).assert_ok()
                self.assertEqual(res.stdout, output)
                (event,) = self.events()
                if seen:
                    self.assertEqual(event["rasp"], seen)

    def test_nothing_published_outlives_the_evaluation(self):
        # The script finds none of the code's variables among its globals,
        # from its first line on (the request-start evaluation ran before
        # it), and an argument's object is released when the call is done.
        body = """
class D { function __destruct() { echo "destructed\\n"; } }
$before = array_values(preg_grep('/^__vsad_/', array_keys($GLOBALS)));
spl_object_id(new D);
echo "after the call\\n";
echo json_encode([$before, array_values(preg_grep('/^__vsad_/', array_keys($GLOBALS)))]);
"""
        answer = rasp_settings(decide("'none'"), ("spl_object_id",))
        res = self.run_php(answer, body).assert_ok()
        self.assertEqual(res.stdout, "destructed\nafter the call\n[[],[]]")
        self.assertEqual(self.stats()["total_rasp_eval_calls"], 1)
        # A web request, whose start the code judged first.
        script = self.path("index.php")
        with open(script, "w") as f:
            f.write("<?php\n" + body)
        self.agent.clear()
        self.agent.on(KIND_REPORT, answer)
        res = php_cgi(script, ini=self.ini).assert_ok()
        self.agent.wait_messages(2, kind=KIND_REPORT)
        self.assertEqual(res.body, "destructed\nafter the call\n[[],[]]")
        self.assertEqual(self.stats()["total_rasp_rinit_calls"], 1)

    def test_the_scripts_own_variables_by_those_names_are_put_back(self):
        # A script may have variables of those names (a compiled variable
        # at the top, an entry set through $GLOBALS): the code sees its own
        # values, the script gets its own back, and no other global comes
        # or goes.
        code = ("$seen = [$GLOBALS['__vsad_action'], $GLOBALS['__vsad_rasp']];"
                + decide("'report'", "['seen' => $seen]"))
        body = """
$__vsad_action = 'mine';
function f() { $GLOBALS['__vsad_rasp'] = 'kept'; }
f();
$count = 0;
$count = count($GLOBALS);
spl_object_id(new stdClass);
spl_object_id(new stdClass);
echo json_encode([$__vsad_action, $GLOBALS['__vsad_rasp'], isset($GLOBALS['__vsad_intercepted_fn_name']),
                  count($GLOBALS) === $count]);
"""
        answer = rasp_settings(code, ("spl_object_id",))
        script = self.path("index.php")
        with open(script, "w") as f:
            f.write("<?php\n" + body)
        for sapi in ("cli", "cgi"):
            with self.subTest(sapi=sapi):
                self.agent.clear()
                self.agent.on(KIND_REPORT, answer)
                if sapi == "cli":
                    output = php_cli(script=script, ini=self.ini).assert_ok().stdout
                else:
                    output = php_cgi(script, ini=self.ini).assert_ok().body
                self.agent.wait_messages(2, kind=KIND_REPORT)
                self.assertEqual(json.loads(output), ["mine", "kept", False, True])
                seen = [e["rasp"]["seen"] for e in self.events() if e["intercepted_function"] == "spl_object_id"]
                self.assertEqual(seen, [["none", "{}"]] * 2)

    def test_call_published_to_the_code(self):
        code = ("$GLOBALS['__vsad_action'] = 'report'; $GLOBALS['__vsad_rasp'] = ['seen' => ["
                "'name' => $GLOBALS['__vsad_intercepted_fn_name'], "
                "'args' => $GLOBALS['__vsad_intercepted_fn_args'] ?? 'none', "
                "'token' => strlen($GLOBALS['__vsad_rasp_token']), "
                "'request' => $GLOBALS['__vsad_request_id'], "
                "'settings' => $GLOBALS['__vsad_settings']]];")
        body = "str_repeat('ab', 2); phpversion(); function f() { return bin2hex('A'); } f();"
        answer = json.loads(rasp_settings(code, ("str_repeat", "phpversion", "bin2hex")))
        answer["settings"] = {"site": "x"}
        self.run_php(json.dumps(answer), body).assert_ok()
        events = self.events()
        seen = [e["rasp"]["seen"] for e in events]
        self.assertEqual([s["name"] for s in seen], ["str_repeat", "phpversion", "bin2hex"])
        self.assertEqual([s["args"] for s in seen], [["ab", 2], "none", ["A"]],
                         "a call without arguments sees none of the previous call's")
        for s, event in zip(seen, events):
            self.assertEqual(s["token"], 36)
            # The code sees the id of the request its events carry.
            self.assertEqual(s["request"], event["request_id"])
            self.assertEqual(json.loads(s["settings"]), {"site": "x"})

    def test_hooked_names_and_slots(self):
        names = ["ucfirst", "lcfirst", "ucwords", "strrev", "str_repeat", "bin2hex", "hex2bin", "nl2br",
                 "wordwrap", "chunk_split", "strtr", "addslashes", "stripslashes", "quotemeta", "soundex",
                 "metaphone", "levenshtein", "similar_text", "crc32", "md5", "sha1", "str_pad",
                 "str_word_count", "number_format", "substr_count"]
        cases = [
            # rasp_functions, listed on the status page
            (["str_repeat", 5, "no_such_function", "STRREV", "bin2hex", "str_repeat", {"a": 1}],
             "str_repeat, bin2hex"),
            (names, ", ".join(names[:20])),
            ([], ""),
            (None, ""),
        ]
        script = self.path("index.php")
        with open(script, "w") as f:
            f.write("<?php echo 'script';")
        for functions, listed in cases:
            with self.subTest(functions=functions):
                answer = json.loads(rasp_settings(decide("'none'")))
                if functions is None:
                    del answer["rasp_functions"]
                else:
                    answer["rasp_functions"] = functions
                self.agent.clear()
                self.agent.on(KIND_REPORT, json.dumps(answer))
                env = {"REQUEST_URI": "/index.php???status??", "QUERY_STRING": "??status??"}
                res = php_cgi(script, env=env, ini=self.ini).assert_ok()
                rows = dict(re.findall(r'<tr><td class="key">([^<]+)</td><td>(.*?)</td></tr>', res.body, re.S))
                self.assertEqual(rows["Built-in function hooked up"], listed)


class Evaluation(RaspCase):

    def test_code_that_fails(self):
        # code, output, evaluations counted as errors
        cases = [
            ("this is not php", "start\nresult 'abab'\nlater ran\nend\n", 1),
            ("throw new Exception('agent');", "start\nresult 'abab'\nlater ran\nend\n", 1),
        ]
        for code, output, errors in cases:
            with self.subTest(code=code):
                # Errors shown in the page: the agent's are never among them,
                # only in PHP's log (the command line's is its stderr).
                self.agent.clear()
                self.agent.on(KIND_REPORT, rasp_settings(code))
                res = php_cli(code="<?php\n" + SCRIPT, ini=dict(self.ini, display_errors="1", log_errors="1")).assert_ok()
                self.agent.wait_messages(2, kind=KIND_REPORT)
                self.assertEqual(res.stdout, output)
                self.assertIn("PHP Warning:  velkorprotect: ", res.stderr)
                self.assertIn("__velkor_rasp_eval.php", res.stderr)
                self.assertEqual(self.stats()["rinit_eval_error_count"], errors)
                self.assertEqual(self.last_error(), "Error in RASP eval for str_repeat")

    def test_exit_in_the_code_ends_the_script(self):
        res = self.run_php(rasp_settings("echo 'bye'; exit();")).assert_ok()
        self.assertEqual(res.stdout, "start\nbye")

    def test_hooked_function_inside_the_code_runs_plainly(self):
        code = decide("'report'", "['inner' => str_repeat('z', 2)]")
        self.run_php(rasp_settings(code)).assert_ok()
        (event,) = self.events()
        self.assertEqual(event["rasp"], {"inner": "zz"})
        self.assertEqual(self.stats()["total_rasp_eval_calls"], 1)

    def test_code_runs_in_a_scope_of_its_own(self):
        # The code reaches the globals through $GLOBALS, and neither sees nor
        # changes the calling function's locals; the function finds none of
        # the code's variables afterwards.
        code = "$args = 'overwritten'; $fn = 'x'; " + decide(
            "'report'", "['local' => $local ?? 'none', 'global' => $GLOBALS['g'] ?? 'none']")
        body = """
$g = 'G';
function f() { $local = 'mine'; $args = [1]; str_repeat('a', 1); return [$args, array_keys(get_defined_vars())]; }
echo json_encode(f());
"""
        res = self.run_php(rasp_settings(code), body).assert_ok()
        self.assertEqual(json.loads(res.stdout), [[1], ["local", "args"]])
        (event,) = self.events()
        self.assertEqual(event["rasp"], {"local": "none", "global": "G"})


class CompiledOnce(RaspCase):
    """The code is compiled once per request and run for every call."""

    def test_new_code_mid_request_is_used_at_once(self):
        # Every evaluated call is followed by the periodic report, whose
        # answer here carries other code.
        first = json.loads(rasp_settings(decide("'report'", "['code' => 'A']"), stats_interval_secs=-1))
        second = json.loads(rasp_settings(decide("'report'", "['code' => 'B']"), stats_interval_secs=-1))
        second["config_id"] = 2
        self.agent.default(KIND_REPORT, json.dumps(second))
        self.run_php(json.dumps(first), "str_repeat('a', 1); str_repeat('a', 1);").assert_ok()
        self.assertEqual([e["rasp"]["code"] for e in self.events()], ["A", "B"])

    def test_declarations_in_the_code(self):
        code = "function agent_helper() { return 'helped'; }" + decide("'report'", "['h' => agent_helper()]")
        res = self.run_php(rasp_settings(code), "str_repeat('a', 1); str_repeat('a', 1); echo 'end';").assert_ok()
        self.assertEqual(res.stdout, "end")
        self.assertEqual([e["rasp"]["h"] for e in self.events()], ["helped", "helped"])


class CallForms(RaspCase):
    """Every way of calling a hooked function reaches its hook, including the
    direct ("frameless") calls PHP 8.4 compiles for some functions."""

    FORMS = CALL_FORMS
    CALLS = [
        ("str_contains", "$s, 'b'", "haystack: $s, needle: 'b'"),
        ("preg_match", "'/b/', $s", "pattern: '/b/', subject: $s"),
        ("str_replace", "'a', 'b', $s", "search: 'a', replace: 'b', subject: $s"),
        ("implode", "',', [$s]", "separator: ',', array: [$s]"),
        ("dechex", "$n", "num: $n"),
        ("str_repeat", "$s, 2", "string: $s, times: 2"),
    ]

    def test_every_form_reaches_the_hook(self):
        lines = ["namespace App;", "$s = 'abc'; $n = 255;"]
        for form in self.FORMS.values():
            for function, args, named in self.CALLS:
                lines.append(form.format(f=function, args=args, named=named))
        lines.append("function inner($s, $n) { return str_contains($s, 'b') && dechex($n) === 'ff'; }")
        lines.append("inner($s, $n);")
        code = "$GLOBALS['__vsad_action'] = 'none'; $GLOBALS['calls'][] = $GLOBALS['__vsad_intercepted_fn_name'];"
        body = "\n".join(lines) + "\necho json_encode($GLOBALS['calls']);"
        res = self.run_php(rasp_settings(code, [c[0] for c in self.CALLS]), body).assert_ok()
        calls = json.loads(res.stdout)
        for function, _, _ in self.CALLS:
            with self.subTest(function=function):
                expected = len(self.FORMS) + (1 if function in ("str_contains", "dechex") else 0)
                self.assertEqual(calls.count(function), expected, calls)


class CallFormsWithOpcache(CallForms):
    opcache = True


class SpecialCallForms(RaspCase):
    """Functions the compiler turns into instructions of their own, or folds
    when their arguments are constants, reach their hooks too."""

    FORMS = {
        **CALL_FORMS,
        "constant arguments": "{f}({constant});",
        "namespaced fallback": None,
    }
    CALLS = [
        # function, arguments, constant arguments, named arguments
        ("strlen", "$s", "'abc'", "string: $s"),
        ("count", "$a", "[1, 2]", "value: $a"),
        ("in_array", "'b', $a", "'b', ['a', 'b']", "needle: 'b', haystack: $a"),
        ("is_string", "$s", "'abc'", "value: $s"),
        ("base64_decode", "$b", "'YWJj'", "string: $b"),
        ("dechex", "$n", "255", "num: $n"),
        ("str_contains", "$s, 'b'", "'abc', 'b'", "haystack: $s, needle: 'b'"),
    ]

    def script(self):
        # Global code, where the compiler specialises these calls, and the
        # namespaced fallback: an unqualified call inside a namespace,
        # resolved to the global function when the call runs.
        values = "$s = 'abc'; $a = ['a', 'b']; $b = 'YWJj'; $n = 255;"
        global_lines, namespaced = [values], [values]
        for name, form in self.FORMS.items():
            for function, args, constant, named in self.CALLS:
                if name == "namespaced fallback":
                    namespaced.append(f"{function}({args});")
                else:
                    global_lines.append(form.format(f=function, args=args, constant=constant, named=named))
        return ("namespace {\n" + "\n".join(global_lines) + "\n}\nnamespace App {\n" + "\n".join(namespaced) +
                "\n}\nnamespace {\necho json_encode($GLOBALS['calls']);\n}")

    def test_every_form_reaches_the_hook(self):
        code = "$GLOBALS['__vsad_action'] = 'none'; $GLOBALS['calls'][] = $GLOBALS['__vsad_intercepted_fn_name'];"
        res = self.run_php(rasp_settings(code, [c[0] for c in self.CALLS]), self.script()).assert_ok()
        calls = json.loads(res.stdout)
        for function, *_ in self.CALLS:
            with self.subTest(function=function):
                self.assertEqual(calls.count(function), len(self.FORMS), calls)

    def test_by_reference_arguments_reach_the_script(self):
        # What a hooked function writes into a by-reference argument reaches
        # the script's variable whatever hooks it; the calls are still seen.
        functions = ["preg_match", "str_replace", "is_callable"]
        body = """
$n = 0;
preg_match('/(b)(c)/', 'abcd', $m);
str_replace('a', 'b', 'aaa', $n);
is_callable('strlen', false, $name);
$o = new stdClass;
preg_match('/(x)/', 'x', $o->matches);
echo json_encode([$m, $n, $name, $o->matches]);
"""
        code = "$GLOBALS['__vsad_action'] = 'report';"
        watched = settings(config_id=1, functions_to_watch=[{"name": f} for f in functions], **LIMITS)
        for name, answer in (("rasp", rasp_settings(code, functions)), ("watch list", watched)):
            with self.subTest(hooked_by=name):
                res = self.run_php(answer, body).assert_ok()
                self.assertEqual(json.loads(res.stdout), [["bc", "b", "c"], 3, "strlen", ["x", "x"]])
                if name == "rasp":
                    self.assertEqual(sorted(e["intercepted_function"] for e in self.events()),
                                     sorted(functions + ["preg_match"]))
                else:
                    self.assertEqual(self.stats()["agent_supplied_calls"],
                                     {"preg_match": 2, "str_replace": 1, "is_callable": 1})

    def test_calls_without_arguments_reach_the_hook(self):
        functions = ["get_class", "get_called_class", "func_num_args", "func_get_args"]
        body = """
class K { function m() { return [get_class(), get_called_class(), func_num_args(), func_get_args()]; } }
echo json_encode([(new K)->m(1, 2), $GLOBALS['calls']]);
"""
        code = "$GLOBALS['__vsad_action'] = 'none'; $GLOBALS['calls'][] = $GLOBALS['__vsad_intercepted_fn_name'];"
        res = self.run_php(rasp_settings(code, functions), body).assert_ok()
        result, calls = json.loads(res.stdout)
        self.assertEqual(result, ["K", "K", 2, [1, 2]], "each function gives what PHP gives")
        self.assertEqual(sorted(calls), sorted(functions))

    def test_scripts_cached_before_the_hook(self):
        # OPcache keeps the page compiled before the agent named the
        # functions; the page is compiled anew before the next request.
        if not self.opcache:
            self.skipTest("only with OPcache")
        code = "$GLOBALS['__vsad_action'] = 'none'; $GLOBALS['calls'][] = $GLOBALS['__vsad_intercepted_fn_name'];"
        later = json.loads(rasp_settings(code, [c[0] for c in self.CALLS], stats_interval_secs=-1))
        later["config_id"] = 2
        self.agent.on(KIND_REPORT, settings(config_id=1, stats_interval_secs=-1))
        self.agent.default(KIND_REPORT, json.dumps(later))
        page = "<?php\n" + self.script().replace("echo json_encode($GLOBALS['calls']);",
                                                 "echo json_encode($GLOBALS['calls'] ?? []);")
        with self.serve_page(page, ini=self.ini) as server:
            self.assertEqual(server.get("/index.php")[2], "[]")
            calls = json.loads(server.get("/index.php")[2])
        for function, *_ in self.CALLS:
            with self.subTest(function=function):
                self.assertEqual(calls.count(function), len(self.FORMS), calls)


class PhpsOwnErrorsWithHookedCalls(RaspCase):
    """A hooked call in a place where PHP refuses its special form's value
    (written to, bound by reference, passed to a by-reference parameter)
    fails as it does without the module; the same call elsewhere is
    judged."""

    # script, PHP's message
    CASES = [
        ('strlen("foo")[0] = 1;', "Cannot use result of built-in function in write context"),
        ('$r =& strlen("x");', "Cannot use result of built-in function in write context"),
        ('foreach (count([1]) as &$v) {}', "Cannot use result of built-in function in write context"),
        ('str_replace("a", "b", "c", strlen("d"));', "str_replace(): Argument #4 ($count) "),
        ("function t() { byRef(func_get_args()[0]); }\nfunction byRef(&$a) {}\nt('y');",
         "Cannot use temporary expression in write context"),
    ]

    def test_the_same_error_as_without_the_module(self):
        code = decide("'report'", "['args' => $GLOBALS['__vsad_intercepted_fn_args'] ?? []]")
        hooked = rasp_settings(code, ("strlen", "count", "func_get_args"))
        # PHP never releases some of what it allocated for a script that
        # fails to compile, which the sanitizer runs see as leaks of PHP's:
        # these runs name them (tests/fixtures/lsan-compile-errors.supp),
        # with whole stacks to tell them from any other.
        asan = os.environ.get("ASAN_OPTIONS")
        suppressions = os.path.join(os.path.dirname(__file__), "..", "fixtures", "lsan-compile-errors.supp")
        env = {"ASAN_OPTIONS": asan + ":fast_unwind_on_malloc=0",
               "LSAN_OPTIONS": f"suppressions={os.path.abspath(suppressions)}:print_suppressions=0"} if asan else None
        for script, message in self.CASES:
            with self.subTest(script=script):
                outputs = []
                for answer in (settings(config_id=1, **LIMITS), hooked):
                    res = self.run_php(answer, script + "\necho 'ran';", env=env)
                    outputs.append(re.sub(r"/\S+\.php", "FILE", res.stdout + res.stderr))
                self.assertIn(message, outputs[0])
                self.assertEqual(outputs[1], outputs[0])
        # Read where the special form's value is fine, the calls are judged.
        body = 'function f() { return func_get_args()[0]; }\necho strlen("foo"), count([1, 2]), f("x");'
        res = self.run_php(hooked, body).assert_ok()
        self.assertEqual(res.stdout, "32x")
        self.assertEqual([e["intercepted_function"] for e in self.events()], ["strlen", "count", "func_get_args"])


class PhpsOwnErrorsWithHookedCallsWithOpcache(PhpsOwnErrorsWithHookedCalls):
    opcache = True


class SpecialCallFormsWithOpcache(SpecialCallForms):
    opcache = True


class FatalErrors(RaspCase):

    def test_fatal_error_in_the_code_leaves_nothing_behind(self):
        # The first request's code ends in a fatal error (at request start);
        # the next request evaluates again, its script finds no evaluation
        # running, and the reports go on.
        code = ("if (isset($_GET['die'])) { @trigger_error('agent gave up', E_USER_ERROR); }"
                + decide("'report'", "['ok' => 1]"))
        self.agent.default(KIND_REPORT, rasp_settings(code, stats_interval_secs=-1))
        page = ("<?php str_repeat('a', 1); "
                "var_export(__vsad_builtin_function_wrapper($GLOBALS['__vsad_rasp_token'] ?? '', 'f', []));")
        # A fatal error leaves request memory to the engine, which with its
        # allocator off (the sanitizer runs) only tracked allocation frees.
        with self.serve_page(page, ini=self.ini, env={"USE_TRACKED_ALLOC": "1"}) as server:
            self.assertIn("agent gave up", server.get("/index.php?die=1")[2])
            self.assertEqual(server.get("/index.php")[2], "false")
            self.agent.wait_messages(4, kind=KIND_REPORT)
        # The first request died in its request-start evaluation; the second
        # evaluates at its start and at the call.
        self.assertEqual([e["intercepted_function"] for e in self.events()], ["rinit", "str_repeat"])
        running = [d for d in self.report_docs() if d.get("status") == "running"]
        self.assertGreaterEqual(len(running), 2, "reports were not held back")
        self.assertEqual(running[-1]["stats"]["bad_token_in_function_call"], 1)


class Wrapper(RaspCase):

    CALL = ("$r = __vsad_builtin_function_wrapper($GLOBALS['__vsad_rasp_token'], "
            "$GLOBALS['__vsad_intercepted_fn_name'], $GLOBALS['__vsad_intercepted_fn_args']);")

    def test_code_calls_the_function_through_the_wrapper(self):
        code = self.CALL + decide("'report'", "['result' => $r]")
        self.run_php(rasp_settings(code)).assert_ok()
        (event,) = self.events()
        self.assertEqual(event["rasp"], {"result": "abab"})
        self.assertEqual(self.stats()["total_rasp_eval_calls"], 1, "no second evaluation")

    def test_by_reference_arguments_write_through(self):
        code = ("$a = &$GLOBALS['list']; __vsad_builtin_function_wrapper($GLOBALS['__vsad_rasp_token'], "
                "'sort', [&$a]);")
        body = "$list = [3, 1, 2]; str_repeat('x', 1); echo implode(',', $list);"
        res = self.run_php(rasp_settings(code), body).assert_ok()
        self.assertEqual(res.stdout, "1,2,3")

    def test_refused_calls(self):
        # script, output, bad tokens counted, failures counted
        cases = [
            ("var_dump(__vsad_builtin_function_wrapper('x', 'str_repeat', ['a', 2]));", "bool(false)\n", 1, None),
            # A token kept from an earlier evaluation is worthless later.
            ("str_repeat('a', 1); var_dump(__vsad_builtin_function_wrapper($GLOBALS['kept'], 'str_repeat', "
             "['a', 2]));", "bool(false)\n", 1, None),
            ("try { __vsad_builtin_function_wrapper('x', 'f', 'no array'); } catch (TypeError $e) "
             "{ echo 'type'; }", "", 1, None),
        ]
        code = "$GLOBALS['kept'] = $GLOBALS['__vsad_rasp_token'];"
        for body, output, bad, failures in cases:
            with self.subTest(body=body):
                res = self.run_php(rasp_settings(code), body).assert_ok()
                self.assertEqual(res.stdout, output)
                stats = self.stats()
                self.assertEqual(stats.get("bad_token_in_function_call"), bad)
                self.assertEqual(stats.get("user_function_call_failures"), failures)

    def test_argument_types_checked_inside_the_code(self):
        code = ("try { __vsad_builtin_function_wrapper($GLOBALS['__vsad_rasp_token'], 'str_repeat', 'x'); } "
                "catch (TypeError $e) { $m = $e->getMessage(); }" + decide("'report'", "['m' => $m]"))
        self.run_php(rasp_settings(code)).assert_ok()
        (event,) = self.events()
        self.assertEqual(event["rasp"]["m"], "__vsad_builtin_function_wrapper(): Argument #3 ($function_args) "
                                             "must be of type array, string given")

    def test_arguments_by_key_only(self):
        # Keys other than 0..n-1 are refused: null, counted.
        code = ("$r = __vsad_builtin_function_wrapper($GLOBALS['__vsad_rasp_token'], 'str_repeat', "
                "['a' => 'x', 'b' => 2]);" + decide("'report'", "['r' => $r === null]"))
        self.run_php(rasp_settings(code)).assert_ok()
        (event,) = self.events()
        self.assertEqual(event["rasp"], {"r": True})
        self.assertEqual(self.stats()["user_function_call_failures"], 1)


class RequestStart(RaspCase):
    """The code runs once at the start of every web request (never on the
    command line), with "rinit" as the function name."""

    def run_cgi(self, answer):
        script = self.path("index.php")
        with open(script, "w") as f:
            f.write("<?php function later() { echo 'later'; } echo 'script '; later();")
        self.agent.clear()
        self.agent.on(KIND_REPORT, answer)
        res = php_cgi(script, ini=dict(self.ini, display_errors="stderr", display_startup_errors="0")).assert_ok()
        self.agent.wait_messages(2, kind=KIND_REPORT)
        return res, script

    def test_request_start_evaluation(self):
        # code, body, rinit calls, errors, event action
        rinit_only = "if ($GLOBALS['__vsad_intercepted_fn_name'] === 'rinit') { %s }"
        cases = [
            (rinit_only % decide("'none'"), "script later", None),
            (rinit_only % decide("'report'", "['at' => 'start']"), "script later", 1),
            (rinit_only % decide("'block'", "['at' => 'start']"), "", 2),
        ]
        for code, body, action in cases:
            with self.subTest(code=code):
                res, script = self.run_cgi(rasp_settings(code, ()))
                self.assertEqual(res.body, body)
                stats = self.stats()
                self.assertEqual(stats["total_rasp_rinit_calls"], 1)
                events = self.events()
                if action is None:
                    self.assertEqual(events, [])
                    continue
                (event,) = events
                self.assertEqual(event["action"], action)
                self.assertEqual(event["intercepted_function"], "rinit")
                self.assertEqual(event["path"], script)
                self.assertEqual(event["rasp"], {"at": "start"})

    def test_request_start_errors_and_exit(self):
        res, _ = self.run_cgi(rasp_settings("this is not php", ()))
        self.assertEqual(res.body, "script later")
        self.assertEqual(self.stats()["total_rasp_rinit_eval_error"], 1)
        self.assertEqual(self.last_error(), "Error in RASP eval for rinit")
        res, _ = self.run_cgi(rasp_settings("exit();", ()))
        self.assertEqual(res.body, "", "an exit() at request start stops the script")

    def test_never_on_the_command_line(self):
        self.run_php(rasp_settings(decide("'block'"), ()), "echo 'cli';").assert_ok()
        self.assertNotIn("total_rasp_rinit_calls", self.stats())


class VerdictsWithOpcache(Verdicts):
    opcache = True


class ConstantArguments(RaspCase):
    """OPcache's optimiser may compute a call of constant arguments while it
    optimises the script; a hooked function declines, so the call stays in
    the script and the agent's code sees it when it runs, with the script's
    variables as they are then."""

    opcache = True

    # The code's own variable has the name of one of the script's.
    CODE = ("$r = 'the code'; "
            "$GLOBALS['__vsad_action'] = 'report'; "
            "$GLOBALS['__vsad_rasp'] = ['marker' => $GLOBALS['marker'] ?? 'unset'];")

    def test_the_call_runs_with_the_script(self):
        res = self.run_php(rasp_settings(self.CODE), "$marker = 'set';\n" + SCRIPT)
        res.assert_ok()
        self.assertEqual(res.stdout, "start\nresult 'abab'\nlater ran\nend\n")
        (event,) = self.events()
        self.assertEqual(event["intercepted_function"], "str_repeat")
        self.assertEqual(event["rasp"], {"marker": "set"}, "the code ran when the script made the call")
        self.assertEqual(self.stats()["total_rasp_eval_calls"], 1)


class WrapperWithOpcache(Wrapper):
    opcache = True



class DeepExpressions(RaspCase):

    def test_a_script_php_compiles_compiles_with_a_special_function_hooked(self):
        # 200,000 concatenations nest the syntax tree as deep: PHP compiles
        # the script, or (8.4) refuses it with an error of its own; the
        # module's look at the tree for hooked calls must change neither.
        path = os.path.join(tempfile.mkdtemp(prefix="velkor-deep-"), "deep.php")
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        with open(path, "w") as f:
            # The first operand of the chain is its deepest node.
            f.write("<?php $x = strlen('abc') . " + "'a' . " * 200000 + "'a'; echo strlen($x), ' ', strlen('ab');")
        alone = subprocess.run([php_cli_binary(), "-n", path], capture_output=True, text=True, timeout=60,
                               env=run_env())
        self.agent.clear()
        self.agent.on(KIND_REPORT, rasp_settings(decide("'none'"), functions=("strlen",)))
        res = php_cli(script=path, ini=self.ini, timeout=60, sanitizer_check=False)
        # Under the sanitizers PHP alone may report on itself (8.4's compile
        # error leaks a block; 8.2's compiler, which has no stack limit,
        # overflows its stack): the module's run is held to what PHP alone
        # reports.
        if not re.search(r"ERROR: (AddressSanitizer|LeakSanitizer)", alone.stderr):
            check_sanitizer(res)
        self.assertEqual(res.returncode, alone.returncode, res.describe())
        self.assertEqual(res.stdout, alone.stdout)
        if alone.returncode == 0:
            self.assertEqual(res.stdout, "200002 2")
            self.assertEqual(self.stats_of("shutdown")["total_rasp_eval_calls"], 3,
                             "every call was seen, the deepest too")


class ModuleOwnCalls(RaspCase):
    """The module never calls a PHP function for itself through the agent's
    hooks: those would run again for the module's call, without end, or run
    the agent's code where the module does not expect it."""

    def test_included_files_are_read_without_the_hooked_function(self):
        members = dict(send_included_files_auds=True, max_included_file_str_len=4096)
        watched = settings(config_id=1, functions_to_watch=[{"name": "get_included_files", "generate_signal": True}],
                           **LIMITS, **members)
        cases = [
            ("rasp", rasp_settings(decide("'report'"), functions=("get_included_files",), **members), KIND_RASP),
            ("watch list", watched, KIND_SIGNAL),
        ]
        for name, answer, kind in cases:
            with self.subTest(case=name):
                self.agent.clear()
                self.agent.on(KIND_REPORT, answer)
                res = php_cli(code="<?php echo count(get_included_files());", ini=self.ini).assert_ok()
                self.agent.wait_messages(2, kind=KIND_REPORT)
                self.assertEqual(res.stdout, "1")
                (event,) = [m.doc for m in self.agent.of_kind(kind)]
                self.assertEqual(event["intercepted_function"], "get_included_files")
                self.assertEqual(len(event["included_files"]), 1, event)


class SettingsAppliedDuringAHookedCall(RaspCase):

    opcache = True

    def test_emptying_opcache_runs_no_agent_code(self):
        # A hooked call makes a report due; its answer hooks a specially
        # compiled function, so the module empties OPcache's cache by calling
        # opcache_reset(), itself hooked now: that call of the module's own
        # runs plainly, after the answer is applied, and no report is
        # nested in the settings being applied.
        every_call = dict(stats_interval_secs=-1)
        first = rasp_settings(decide("'report'"), functions=("str_repeat",), **every_call)
        second = rasp_settings(decide("'report'"), functions=("opcache_reset", "strlen"), **every_call)
        self.agent.on(KIND_REPORT, first, second)
        self.agent.default(KIND_REPORT, second)
        res = php_cli(code="<?php echo str_repeat('a', 2), ' ', strlen('abc');", ini=self.ini).assert_ok()
        self.assertEqual(res.stdout, "aa 3")
        self.agent.wait_for(lambda: "shutdown" in self.statuses(), what="the shutdown report")
        # strlen('abc') was compiled before strlen was hooked.
        self.assertEqual([e["intercepted_function"] for e in self.events()], ["str_repeat"])


class CopiesOfAFunction(RaspCase):
    """Every copy of a hooked function (a closure, a first-class callable, a
    call compiled to machine code) reaches the hook in force when it is
    called, whenever the copy was made, and never runs another function's
    body however new settings move functions between slots."""

    SCRIPT = """
function reversed($s) { return strrev($s); }
$early = [base64_decode(...), Closure::fromCallable('base64_decode'),
          (new ReflectionFunction('base64_decode'))->getClosure()];
$cloned = clone $early[0];
$rev = strrev(...);
echo reversed('abc'), ' ';
echo reversed('abc'), ' ', $rev('xyz'), ' ';
foreach ([...$early, $cloned] as $f) { echo $f('ZXZpbA=='), ' '; }
"""
    TAIL = ""
    OUTPUT = "cba cba zyx evil evil evil evil "

    def test_copies_follow_the_settings_in_force(self):
        # The first settings hook strrev in the first slot; its first call
        # makes a report due whose answer puts strtoupper in that slot and
        # hooks base64_decode, of which closures exist already.
        code = decide("'report'", "['arg' => $GLOBALS['__vsad_intercepted_fn_args'][0] ?? null]")
        every_call = dict(stats_interval_secs=-1)
        first = rasp_settings(code, functions=("strrev",), **every_call)
        second = json.loads(rasp_settings(code, functions=("strtoupper", "base64_decode"), **every_call))
        second["config_id"] = 2
        self.agent.on(KIND_REPORT, first, json.dumps(second))
        self.agent.default(KIND_REPORT, json.dumps(second))
        res = php_cli(code="<?php\n" + self.SCRIPT + self.TAIL, ini=self.ini).assert_ok()
        self.assertEqual(res.stdout, self.OUTPUT)
        self.agent.wait_for(lambda: "shutdown" in self.statuses(), what="the shutdown report")
        judged = [(e["intercepted_function"], e["rasp"]["arg"]) for e in self.events()]
        self.assertEqual(judged, [("strrev", "abc")] + [("base64_decode", "ZXZpbA==")] * 4)


class CopiesOfAFunctionWithOpcache(CopiesOfAFunction):
    opcache = True


class CopiesOfAFunctionWithTheJit(CopiesOfAFunction):
    """The JIT compiles every function as the script loads, while strrev
    sits in the first slot."""

    opcache = True
    TAIL = "echo json_encode(!empty(opcache_get_status()['jit']['on']));"
    OUTPUT = CopiesOfAFunction.OUTPUT + "true"

    def setUp(self):
        super().setUp()
        self.ini = dict(self.ini, **{"opcache.jit": "1205", "opcache.jit_buffer_size": "16M"})


class BlockStopsAtOnce(RaspCase):

    def test_no_statement_runs_after_a_blocked_call(self):
        # The statement right after the blocked call writes a file and
        # prints: neither happens, whichever layer blocked the call.
        marker = self.path("written")
        after = f"file_put_contents({json.dumps(marker)}, 'x'); echo 'ran';"
        signal_verdict = settings(config_id=1, mod_high_risk_count=1, **LIMITS)
        watched = settings(config_id=1, **LIMITS, functions_to_watch=[
            {"name": "str_repeat", "generate_signal": True, "wait_for_response": True}])
        cases = [
            # layer, settings, the blocked call, what the page shows
            ("rasp", rasp_settings(decide("'block'", "['why' => 'test']")), "str_repeat('a', 2);", ""),
            ("watch list", watched, "str_repeat('a', 2);", BLOCK),
            ("watched function", signal_verdict, "exec('true');", BLOCK),
        ]
        for layer, answer, call, shown in cases:
            with self.subTest(layer=layer):
                self.agent.default(KIND_SIGNAL, Send('{"action": 2}'))
                res = self.run_php(answer, f"echo 'start ';\n{call}\n{after}").assert_ok()
                self.assertEqual(res.stdout, "start " + shown)
                self.assertFalse(os.path.exists(marker), "the next statement never ran")


class ScriptCodeDuringAnEvaluation(RaspCase):
    """Only the agent's own code calls hooked functions plainly: a script's
    code that the agent's code sets off while it runs (a __toString(), an
    error handler, an autoloader) is judged like any other."""

    CODE = """
$n = $GLOBALS['__vsad_intercepted_fn_name']; $a = $GLOBALS['__vsad_intercepted_fn_args'] ?? [];
if ($n === 'base64_decode' && ($a[0] ?? '') === 'ZXZpbA==') {
    $GLOBALS['__vsad_action'] = 'block'; $GLOBALS['__vsad_rasp'] = ['why' => 'evil'];
} elseif ($n === 'spl_object_id') {
    $t = $GLOBALS['trigger'];
    if ($t === 'string') { $s = (string) $a[0]; }
    elseif ($t === 'error') { $u = $undefined_in_the_agent_code; }
    elseif ($t === 'autoload') { class_exists('NotYetLoaded'); }
}
"""
    SCRIPT = """
$GLOBALS['trigger'] = '%s';
class P { function __toString(): string { %s return 'p'; } }
set_error_handler(function () { %s return true; });
spl_autoload_register(function ($c) { %s });
spl_object_id(new P);
echo ' end';
"""
    PAYLOAD = "echo base64_decode('ZXZpbA==');"
    WRAPPER = ("echo var_export(__vsad_builtin_function_wrapper($GLOBALS['__vsad_rasp_token'], 'strrev', "
               "['abc']), true);")

    def run_trigger(self, trigger, action):
        body = self.SCRIPT % (trigger, action, action, action)
        return self.run_php(rasp_settings(self.CODE, ("spl_object_id", "base64_decode")), body).assert_ok()

    def test_the_scripts_calls_are_judged(self):
        for trigger in ("string", "error", "autoload"):
            with self.subTest(trigger=trigger):
                res = self.run_trigger(trigger, self.PAYLOAD)
                self.assertNotIn("evil", res.stdout)
                self.assertNotIn("end", res.stdout, "the block stopped the script")
                blocked = [e for e in self.events() if e["action"] == 2]
                self.assertEqual([e["intercepted_function"] for e in blocked], ["base64_decode"])

    def test_the_wrapper_refuses_the_scripts_code(self):
        res = self.run_trigger("string", self.WRAPPER)
        self.assertEqual(res.stdout, "false end")
        self.assertEqual(self.stats()["bad_token_in_function_call"], 1)

    def test_a_suspended_evaluation_switches_nothing_off(self):
        # The agent's code runs inside a Fiber, and the script's
        # __toString() it sets off suspends that Fiber: the evaluation
        # stays unfinished while the rest of the script runs, whose calls
        # are judged and which cannot use the wrapper.
        body = """
$GLOBALS['trigger'] = 'string';
class P { function __toString(): string { Fiber::suspend(); return 'p'; } }
$fiber = new Fiber(function () { spl_object_id(new P); });
$fiber->start();
echo var_export(__vsad_builtin_function_wrapper($GLOBALS['__vsad_rasp_token'] ?? '', 'strrev', ['abc']), true);
echo base64_decode('ZXZpbA==');
echo ' end';
"""
        res = self.run_php(rasp_settings(self.CODE, ("spl_object_id", "base64_decode")), body).assert_ok()
        self.assertEqual(res.stdout, "false")
        blocked = [e for e in self.events() if e["action"] == 2]
        self.assertEqual([e["intercepted_function"] for e in blocked], ["base64_decode"])


del RaspCase


if __name__ == "__main__":
    unittest.main()
