"""The watched functions: deposit events, command logs, thresholds,
self-writes, verdicts that halt the script, and the module report's
counters. Every case runs with and without OPcache."""
import json
import os
import unittest

from support.agentcase import CALL_FORMS, KIND_REPORT, ScratchCase, settings
from support.fakeagent import Send
from support.phprun import php_cli, under_valgrind

KIND_ACTIVATION, KIND_DEPOSIT, KIND_COMMAND, KIND_SIGNAL = 2, 3, 7, 8
BLOCK = "Velkor Divovuz: malware detected - execution halted"
LIMITS = dict(max_bytes_in_json=51200, max_string_len_in_json=128, max_filepath_len_in_json=4096)
EXTRA_ORDER = ["fi", "mode", "size", "new", "source"]


class InterceptCase(ScratchCase):
    """Runs PHP code in a scratch folder, $dir in the code."""

    def write(self, name, data):
        with open(self.path(name), "w") as f:
            f.write(data)

    def run_php(self, code, answer=None, **members):
        """One CLI run; `members` go into the agent's first settings."""
        self.agent.clear()
        self.agent.on(KIND_REPORT, settings(config_id=1, **LIMITS, **members))
        if answer is not None:
            self.agent.default(KIND_SIGNAL, answer)
        script = self.path("script.php")
        with open(script, "w") as f:
            f.write("<?php\n$dir = " + json.dumps(self.dir) + ";\n" + code)
        res = php_cli(script=script, ini=self.ini)
        self.agent.wait_messages(2, kind=KIND_REPORT)
        self.agent.wait_idle(0.1)
        return res

    def events(self, kind):
        return [m.doc for m in self.agent.of_kind(kind)]

    def stats(self):
        return self.stats_of("shutdown")


class Deposits(InterceptCase):

    def test_file_functions(self):
        # code, expected deposit (path name, extra fields) or None, counter
        cases = [
            ("file_put_contents(\"$dir/new.txt\", 'abc');", ("new.txt", {"fi": 1, "size": 0, "new": True}), "f1"),
            ("file_put_contents(\"$dir/old.txt\", 'abc');", ("old.txt", {"fi": 1, "size": 10}), "f1"),
            ("copy(\"$dir/old.txt\", \"$dir/copy.txt\");",
             ("copy.txt", {"fi": 2, "size": 0, "new": True, "source": "old.txt"}), "f2"),
            ("rename(\"$dir/old.txt\", \"$dir/moved.txt\");", ("moved.txt", {"fi": 4, "size": 0, "new": True}), "f4"),
            ("touch(\"$dir/touched\");", ("touched", {"fi": 5, "size": 0, "new": True}), "f5"),
            ("touch(\"$dir/old.txt\");", ("old.txt", {"fi": 5, "size": 10}), "f5"),
            ("fclose(fopen(\"$dir/old.txt\", 'r+'));", ("old.txt", {"fi": 0, "mode": "r+", "size": 10}), "f0"),
            ("fclose(fopen(\"$dir/w.txt\", 'w'));", ("w.txt", {"fi": 0, "mode": "w", "size": 0, "new": True}), "f0"),
            ("fclose(fopen(\"$dir/x.txt\", 'x'));", ("x.txt", {"fi": 0, "mode": "x", "size": 0, "new": True}), "f0"),
            ("fclose(fopen(\"$dir/old.txt\", 'c'));", ("old.txt", {"fi": 0, "mode": "c", "size": 10}), "f0"),
            # A failing write, a directory and a removal raise no event.
            ("@file_put_contents(\"$dir/missing/x.txt\", 'a');", None, "f1"),
            ("@file_put_contents($dir, 'a');", None, "f1"),
            ("unlink(\"$dir/old.txt\");", None, "f13"),
            ("@move_uploaded_file(\"$dir/old.txt\", \"$dir/up.txt\");", None, "f3"),
        ]
        for code, deposit, counter in cases:
            with self.subTest(code=code):
                self.write("old.txt", "0123456789")
                for name in ("new.txt", "copy.txt", "moved.txt", "touched", "w.txt", "x.txt", "up.txt"):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                self.run_php(code).assert_ok()
                deposits = self.events(KIND_DEPOSIT)
                stats = self.stats()
                self.assertEqual(stats.get(counter), 1, stats)
                if deposit is None:
                    self.assertEqual(deposits, [])
                    self.assertNotIn("total_deposits", stats)
                    continue
                name, extra = deposit
                (event,) = deposits
                self.assertEqual(event["path"], os.path.realpath(self.path(name)))
                self.assertEqual(event["intercepted_function"],
                                 code.split("(")[0].lstrip("@").replace("fclose", "fopen"))
                if "source" in extra:
                    extra = dict(extra, source=os.path.realpath(self.path(extra["source"])))
                tail = {k: event[k] for k in EXTRA_ORDER if k in event}
                self.assertEqual(tail, extra)
                self.assertEqual(list(event)[-len(extra):], [k for k in EXTRA_ORDER if k in extra])
                self.assertIsInstance(event["backtrace"], list)
                self.assertEqual(stats["total_deposits"], 1)

    def test_fopen_modes_that_do_not_write(self):
        # Read-only and append modes are neither reported nor counted; a
        # mode that is not a usable string is counted but not reported.
        self.write("old.txt", "0123456789")
        cases = [("r", None), ("rb", None), ("rt", None), ("a", None), ("a+", None),
                 ("''", 1), ("5", 1)]
        for mode, counted in cases:
            with self.subTest(mode=mode):
                literal = mode if mode in ("''", "5") else f"'{mode}'"
                self.run_php(f"try {{ $h = @fopen(\"$dir/old.txt\", {literal}); }} catch (Throwable $e) {{}}")
                self.assertEqual(self.events(KIND_DEPOSIT), [])
                self.assertEqual(self.stats().get("f0"), counted)

    def test_failed_stat_is_counted(self):
        # PHP keeps resolved paths for a while: a file removed behind its
        # back still resolves, and then cannot be stat()ed.
        self.run_php("""
            file_put_contents("$dir/gone", 'a');
            file_put_contents("$dir/gone", 'b');
            exec('rm ' . escapeshellarg("$dir/gone"));
            file_put_contents("$dir/gone", 'c');
        """).assert_ok()
        stats = self.stats()
        # The watched function cannot judge the last write and passes it
        # on; the plain-files layer below it then reports it, after its own
        # look at the file failed as well.
        self.assertEqual(stats["failed_stat_calls"], 2)
        deposits = self.events(KIND_DEPOSIT)
        self.assertEqual([d.get("operation") for d in deposits], [None, None, "open"])
        self.assertEqual(deposits[2]["intercepted_function"], "file_put_contents")
        self.assertIs(deposits[2]["new"], True)

    def test_counters_in_the_module_report(self):
        self.run_php("""
            file_put_contents("$dir/a", '1');
            file_put_contents("$dir/a", '22');
            $h = fopen("$dir/a", 'r'); fclose($h);
            exec('true');
            unlink("$dir/a");
        """).assert_ok()
        stats = self.stats()
        self.assertEqual(stats["intercepted_calls"], 5)
        self.assertEqual({k: v for k, v in stats.items() if k[0] == "f" and k[1:].isdigit()},
                         {"f1": 2, "f8": 1, "f13": 1})
        self.assertEqual(stats["total_deposits"], 2)
        self.assertNotIn("total_signals", stats)


class Commands(InterceptCase):

    def test_command_log_before_the_command_runs(self):
        marker = self.path("marker")
        seen = []

        def look(message):
            seen.append(os.path.exists(marker))
            return None

        self.agent.default(KIND_COMMAND, look)
        res = self.run_php("exec('sleep 0.3; touch ' . escapeshellarg(\"$dir/marker\"));")
        res.assert_ok()
        (log,) = self.events(KIND_COMMAND)
        self.assertEqual(seen, [False], "the record arrived before the command ran")
        self.assertTrue(os.path.exists(marker))
        self.assertEqual(log["action"], 1)
        self.assertEqual(list(log)[-1], "action")
        self.assertEqual(log["intercepted_function"], "exec")
        self.assertEqual(log["path"], self.path("script.php"))
        self.assertEqual(log["backtrace"][0]["function"], "exec")
        self.assertIn("sleep 0.3; touch", log["backtrace"][0]["args"][0])

    def test_every_command_function_is_logged(self):
        res = self.run_php("""
            system('true'); exec('true'); shell_exec('true'); passthru('true');
            pclose(popen('true', 'r')); proc_close(proc_open('true', [], $pipes));
        """)
        res.assert_ok()
        self.assertEqual([e["intercepted_function"] for e in self.events(KIND_COMMAND)],
                         ["system", "exec", "shell_exec", "passthru", "popen", "proc_open"])
        stats = self.stats()
        self.assertEqual([stats.get(f"f{i}") for i in range(7, 13)], [1] * 6)

    def test_no_log_without_a_command(self):
        self.run_php("""
            foreach (['exec', 'system'] as $f) {
                try { $f(''); } catch (ValueError $e) {}
                try { $f(); } catch (ArgumentCountError $e) {}
            }
        """).assert_ok()
        self.assertEqual(self.events(KIND_COMMAND), [])

    def test_command_ending_in_a_backslash(self):
        # In the event's JSON the command ends in an escaped backslash
        # ("... # \\"), right before its closing quote: the event is still
        # sent, so such a command is logged and asked about like any other.
        command = r"""exec('touch ' . escapeshellarg("$dir/%s") . ' # \\');"""
        res = self.run_php(command % "logged")
        res.assert_ok()
        (log,) = self.events(KIND_COMMAND)
        self.assertTrue(log["backtrace"][0]["args"][0].endswith(" # \\"), log["backtrace"][0]["args"][0])
        self.assertTrue(os.path.exists(self.path("logged")))
        self.assertNotIn("failed_json_print_buffer_imbalanced", self.stats())

        res = self.run_php("echo \"before\\n\";\n" + command % "blocked" + "\necho 'after';",
                           answer=Send(json.dumps({"action": 2})), mod_high_risk_count=1)
        res.assert_ok()
        self.assertEqual(res.stdout, "before\n" + BLOCK)
        self.assertFalse(os.path.exists(self.path("blocked")), "the blocked command never ran")
        (signal,) = self.events(KIND_SIGNAL)
        self.assertEqual(signal["intercepted_function"], "exec")


class Thresholds(InterceptCase):

    def test_high_risk_count(self):
        # Only the command that moves the count can reach the threshold.
        self.run_php("""
            exec('true'); exec('true');
            exec('true');                       // third command: signal
            file_put_contents("$dir/f", 'x');   // not a command: none
            $h = fopen(__FILE__, 'r');          // none
            exec('true'); exec('true');         // none
            exec('true');                       // sixth: signal
            file_put_contents("$dir/f", 'y');   // none
        """, mod_high_risk_count=3).assert_ok()
        signals = self.events(KIND_SIGNAL)
        self.assertEqual([s["intercepted_function"] for s in signals], ["exec", "exec"])
        self.assertEqual([s["current_high_risk_count"] for s in signals], [3, 6])
        for signal in signals:
            self.assertEqual(signal["path"], self.path("script.php"))
        self.assertEqual(self.stats()["total_signals"], 2)
        self.assertEqual(self.stats()["total_wait_for_response_signal"], 2)

    def test_create_mutate_count(self):
        # The change that reaches the threshold is the one signalled, before
        # it happens; new files and reads do not count.
        self.write("a", "1")
        self.run_php("""
            file_put_contents("$dir/a", '1');   // existing: count 1
            file_put_contents("$dir/b", '1');   // new: no count
            $h = fopen("$dir/a", 'r');          // read: no count
            file_put_contents("$dir/a", '2');   // count 2: signal
            touch("$dir/c");                    // new: no count
            file_put_contents("$dir/a", '3');   // count 3
            touch("$dir/c");                    // count 4: signal
        """, mod_create_mutate_count=2).assert_ok()
        signals = self.events(KIND_SIGNAL)
        self.assertEqual([s["intercepted_function"] for s in signals], ["file_put_contents", "touch"])
        self.assertEqual([s["current_create_mutate_count"] for s in signals], [2, 4])
        self.assertEqual(open(self.path("a")).read(), "3")

    def test_block_verdict_halts_before_the_call(self):
        block = Send(json.dumps({"action": 2, "context": {"id": 7}}))
        cases = [
            ("exec(\"touch $dir/ran\");", dict(mod_high_risk_count=1), "exec"),
            ("file_put_contents(\"$dir/ran\", 'x');", dict(mod_high_risk_count=1, mod_create_mutate_count=1),
             "file_put_contents"),
        ]
        for code, members, function in cases:
            with self.subTest(function=function):
                # With a create/mutate count of 1 the first change of an
                # existing file is the one the agent is asked about.
                if function == "file_put_contents":
                    self.write("ran", "before")
                elif os.path.exists(self.path("ran")):
                    os.unlink(self.path("ran"))
                res = self.run_php("echo \"before\\n\";\n" + code + "\necho 'after';", answer=block, **members)
                res.assert_ok()
                self.assertEqual(res.stdout, "before\n" + BLOCK)
                if function == "file_put_contents":
                    self.assertEqual(open(self.path("ran")).read(), "before", "the watched call never ran")
                else:
                    self.assertFalse(os.path.exists(self.path("ran")), "the watched call never ran")
                (notice,) = self.events(KIND_ACTIVATION)
                self.assertEqual(list(notice)[0], "action")
                self.assertEqual(notice["action"], 2)
                self.assertEqual(notice["context"], {"id": 7})
                self.assertEqual(notice["intercepted_function"], function)
                self.assertEqual(self.stats()["total_activations"], 1)

    def test_halted_script_runs_no_further_watched_call(self):
        # Shutdown functions and destructors still run after a halt; their
        # watched calls do not, and the block message appears once.
        res = self.run_php("""
            register_shutdown_function(function () use ($dir) { exec("touch $dir/late"); echo 'shutdown'; });
            exec("touch $dir/first");
        """, answer=Send('{"action": 2}'), mod_high_risk_count=1)
        res.assert_ok()
        self.assertEqual(res.stdout, BLOCK + "shutdown")
        self.assertFalse(os.path.exists(self.path("first")))
        self.assertFalse(os.path.exists(self.path("late")))


class SelfWrites(InterceptCase):

    def test_self_mutation_and_deletion(self):
        # code, settings, expected flag or None, verdict, file kept
        cases = [
            ("file_put_contents(__FILE__, '<?php // changed', FILE_APPEND);", {"send_self_mutation": True},
             "is_self_mutation", 0, True),
            ("file_put_contents(__FILE__, '<?php // changed', FILE_APPEND);", {"send_self_mutation": True},
             "is_self_mutation", 2, True),
            ("unlink(__FILE__);", {"send_self_deletion": True}, "is_self_deletion", 0, False),
            ("unlink(__FILE__);", {"send_self_deletion": True}, "is_self_deletion", 2, True),
            ("unlink(__FILE__);", {"send_self_mutation": True}, "is_self_deletion", 0, False),
            ("file_put_contents(__FILE__, '<?php // changed', FILE_APPEND);", {"send_self_deletion": True},
             None, 0, True),
        ]
        for code, members, flag, verdict, kept in cases:
            with self.subTest(code=code, settings=members, verdict=verdict):
                res = self.run_php(code, answer=Send(json.dumps({"action": verdict})), **members)
                res.assert_ok()
                script = self.path("script.php")
                signals = self.events(KIND_SIGNAL)
                if flag is None:
                    self.assertEqual(signals, [])
                else:
                    (signal,) = signals
                    self.assertEqual(list(signal)[0], flag)
                    self.assertEqual(signal["path"], script)
                self.assertEqual(os.path.exists(script), kept)
                if verdict == 2:
                    self.assertEqual(res.stdout, BLOCK)
                    if kept and "unlink" not in code:
                        self.assertFalse(open(script).read().endswith("// changed"), "the write never happened")
                elif "file_put_contents" in code:
                    (deposit,) = self.events(KIND_DEPOSIT)
                    self.assertEqual(deposit["path"], script)


class ExcessRuntime(InterceptCase):

    def test_signal_after_the_deadline_and_rearmed(self):
        res = self.run_php("""
            file_put_contents("$dir/a", '1');    // before the deadline
            sleep(2);
            file_put_contents("$dir/a", '2');    // past it: signal, deadline moves on
            file_put_contents("$dir/a", '3');    // within the new period
            echo 'done';
        """, long_running_secs=1)
        res.assert_ok()
        signals = self.events(KIND_SIGNAL)
        self.assertEqual(len(signals), 1)
        self.assertTrue(signals[0]["is_excess_runtime"])
        self.assertEqual(signals[0]["intercepted_function"], "file_put_contents")
        # The signal moves the deadline on before the write is reported.
        deposits = self.events(KIND_DEPOSIT)
        self.assertEqual(["is_excess_runtime" in d for d in deposits], [False, False, False])
        self.assertEqual(self.stats()["total_signals"], 1)

    def test_block_on_excess_runtime(self):
        res = self.run_php("sleep(2); exec(\"touch $dir/ran\"); echo 'after';",
                           answer=Send('{"action": 2}'), long_running_secs=1)
        res.assert_ok()
        self.assertEqual(res.stdout, BLOCK)
        self.assertFalse(os.path.exists(self.path("ran")))
        self.assertEqual(self.events(KIND_ACTIVATION)[0]["action"], 2)

    def test_off_without_a_limit(self):
        for members in ({}, {"long_running_secs": 0}, {"long_running_secs": -1}):
            with self.subTest(settings=members):
                self.run_php("sleep(1); sleep(1); file_put_contents(\"$dir/a\", '1');", **members).assert_ok()
                self.assertEqual(self.events(KIND_SIGNAL), [])
                self.assertNotIn("is_excess_runtime", self.events(KIND_DEPOSIT)[0])


class Reach(InterceptCase):
    """No way of calling a watched function escapes the module, OPcache and
    the compiler's direct calls included."""

    FORMS = CALL_FORMS
    CALLS = [
        # function, positional args, named args
        ("fopen", "\"$dir/w\", 'w'", "filename: \"$dir/w\", mode: 'w'"),
        ("file_put_contents", "\"$dir/p\", 'x'", "filename: \"$dir/p\", data: 'x'"),
        ("copy", "\"$dir/p\", \"$dir/c\"", "from: \"$dir/p\", to: \"$dir/c\""),
        ("move_uploaded_file", "\"$dir/p\", \"$dir/m\"", "from: \"$dir/p\", to: \"$dir/m\""),
        ("rename", "\"$dir/c\", \"$dir/r\"", "from: \"$dir/c\", to: \"$dir/r\""),
        ("touch", "\"$dir/t\"", "filename: \"$dir/t\""),
        ("system", "'true'", "command: 'true'"),
        ("exec", "'true'", "command: 'true'"),
        ("shell_exec", "'true'", "command: 'true'"),
        ("passthru", "'true'", "command: 'true'"),
        ("popen", "'true', 'r'", "command: 'true', mode: 'r'"),
        ("proc_open", "'true', [], $pipes", "command: 'true', descriptor_spec: [], pipes: $pipes"),
        ("unlink", "\"$dir/r\"", "filename: \"$dir/r\""),
    ]

    def test_every_form_is_intercepted(self):
        # Unqualified names inside a namespace fall back to the global
        # functions at run time.
        lines = ["<?php", "namespace App;", "$dir = " + json.dumps(self.dir) + ";"]
        for form in self.FORMS.values():
            for function, args, named in self.CALLS:
                lines.append("@" + form.format(f=function, args=args, named=named))
        script = self.path("ns.php")
        with open(script, "w") as f:
            f.write("\n".join(lines))
        self.agent.clear()
        self.agent.on(KIND_REPORT, settings(config_id=1, **LIMITS))
        php_cli(script=script, ini=self.ini).assert_ok()
        self.agent.wait_messages(2, kind=KIND_REPORT)
        stats = self.stats()
        ids = {"fopen": 0, "file_put_contents": 1, "copy": 2, "move_uploaded_file": 3, "rename": 4, "touch": 5,
               "system": 7, "exec": 8, "shell_exec": 9, "passthru": 10, "popen": 11, "proc_open": 12, "unlink": 13}
        counts = {name: stats.get(f"f{i}") for name, i in ids.items()}
        self.assertEqual(counts, {name: len(self.FORMS) for name in ids})


class Disabled(InterceptCase):

    def test_mail_and_disabled_functions_are_left_alone(self):
        self.ini = dict(self.ini, disable_functions="exec,popen", sendmail_path="/bin/true")
        res = self.run_php("""
            var_dump(function_exists('exec'), mail('a@example.test', 's', 'b'));
            system('true');
        """)
        res.assert_ok()
        # Under valgrind PHP's mail() reports a failure of its sendmail
        # pipe, with or without the module.
        self.assertIn("bool(false)\nbool(false)" if under_valgrind() else "bool(false)\nbool(true)", res.stdout)
        stats = self.stats()
        self.assertEqual(stats["intercepted_calls"], 1)
        self.assertEqual(stats["f7"], 1)
        self.assertNotIn("f6", stats)


class Arguments(InterceptCase):
    """Arguments given as other scalars or Stringable objects are checked as
    the string the function itself uses."""

    STRINGABLE = "class S { function __construct(public $s) {} function __toString(): string { echo 'T'; return $this->s; } }\n"

    def test_converted_arguments_are_checked(self):
        # code, expected (kind, checks) or None, stdout, file that must not exist afterwards
        cases = [
            ("file_put_contents(new S(\"$dir/s1\"), 'x');", (KIND_DEPOSIT, {"path": "s1", "new": True}), "T"),
            ("file_put_contents(new SplFileInfo(\"$dir/s2\"), 'x');", (KIND_DEPOSIT, {"path": "s2"}), ""),
            ("fclose(fopen(new S(\"$dir/s3\"), new S('w')));", (KIND_DEPOSIT, {"path": "s3", "mode": "w"}), "TT"),
            ("copy(new S(\"$dir/old.txt\"), new S(\"$dir/s4\"));",
             (KIND_DEPOSIT, {"path": "s4", "source": "old.txt"}), "TT"),
            ("exec(new S('true'));", (KIND_COMMAND, {"intercepted_function": "exec"}), "T"),
            ("file_put_contents(new S(__FILE__), '// x', FILE_APPEND);",
             (KIND_SIGNAL, {"is_self_mutation": True}), "T"),
        ]
        for code, (kind, checks), output in cases:
            with self.subTest(code=code):
                self.write("old.txt", "0123456789")
                res = self.run_php(self.STRINGABLE + code, send_self_mutation=True)
                res.assert_ok()
                self.assertEqual(res.stdout, output, "each __toString() ran once")
                (event,) = self.events(kind)
                for key, value in checks.items():
                    if key in ("path", "source"):
                        value = os.path.realpath(self.path(value))
                    self.assertEqual(event[key], value)

    def test_conversion_failures_run_nothing(self):
        cases = [
            # A throwing __toString(): the call does not happen.
            ("class E { function __toString(): string { throw new Exception('no'); } }\n"
             "try { file_put_contents(new E, 'x'); } catch (Exception $e) { echo $e->getMessage(); }", "no"),
            # Strict types: the function refuses the object itself.
            ("declare(strict_types=1);\n"
             "try { file_put_contents(new SplFileInfo(\"$dir/strict\"), 'x'); } catch (TypeError $e) { echo 'type'; }",
             "type"),
        ]
        for code, output in cases:
            with self.subTest(code=code):
                script = self.path("script.php")
                with open(script, "w") as f:
                    f.write("<?php\n" + code.replace("$dir", self.dir))
                self.agent.clear()
                self.agent.on(KIND_REPORT, settings(config_id=1, **LIMITS))
                res = php_cli(script=script, ini=self.ini).assert_ok()
                self.agent.wait_messages(2, kind=KIND_REPORT)
                self.assertEqual(res.stdout, output)
                self.assertEqual(self.events(KIND_DEPOSIT), [])
                self.assertFalse(os.path.exists(self.path("strict")))


class FailedWrites(InterceptCase):

    def test_failed_writes_are_not_reported(self):
        cases = [
            "@file_put_contents('/proc/version', 'x');",
            "try { file_put_contents(\"$dir/old.txt\", 'x', 'flags'); } catch (TypeError $e) {}",
            "@copy(\"$dir/missing\", \"$dir/old.txt\");",
            "@rename(\"$dir/missing\", \"$dir/old.txt\");",
            "@fopen(\"$dir/old.txt\", 'x');",
        ]
        for code in cases:
            with self.subTest(code=code):
                self.write("old.txt", "0123456789")
                self.run_php(code).assert_ok()
                self.assertEqual(self.events(KIND_DEPOSIT), [])
                self.assertNotIn("total_deposits", self.stats())
                self.assertEqual(open(self.path("old.txt")).read(), "0123456789")


class RelativePaths(InterceptCase):

    def test_relative_paths_are_taken_from_the_working_directory(self):
        # The script's own folder and the include path hold files of the
        # same names; the writes go to the working directory.
        code_dir, work_dir = self.path("code"), self.path("work")
        os.makedirs(code_dir)
        os.makedirs(work_dir)
        with open(os.path.join(code_dir, "rel.txt"), "w") as f:
            f.write("0123456789")
        script = os.path.join(code_dir, "script.php")
        with open(script, "w") as f:
            f.write("<?php file_put_contents('rel.txt', 'x'); file_put_contents('script.php', 'y');"
                    " file_put_contents('./rel.txt', 'z');")
        self.agent.on(KIND_REPORT, settings(config_id=1, send_self_mutation=True, **LIMITS))
        php_cli(script=script, ini=dict(self.ini, include_path=code_dir), cwd=work_dir).assert_ok()
        self.agent.wait_messages(2, kind=KIND_REPORT)
        self.assertEqual(self.events(KIND_SIGNAL), [], "no write touched the running script")
        deposits = [(d["path"], d["size"], d.get("new", False)) for d in self.events(KIND_DEPOSIT)]
        real_work = os.path.realpath(work_dir)
        self.assertEqual(deposits, [(f"{real_work}/rel.txt", 0, True), (f"{real_work}/script.php", 0, True),
                                    (f"{real_work}/rel.txt", 1, False)])
        with open(os.path.join(code_dir, "rel.txt")) as f:
            self.assertEqual(f.read(), "0123456789")


class LargeEvents(InterceptCase):
    """An event larger than one message is shrunk, never dropped: a dropped
    signal is a verdict never asked for."""

    BIG_STACK = "function deep($big) { %s }\ndeep(array_fill(0, 1000, str_repeat('a', 100)));\n"

    def test_waited_signal_with_a_large_stack_still_asks_the_agent(self):
        res = self.run_php(self.BIG_STACK % "file_put_contents(__FILE__, '// x', FILE_APPEND);",
                           answer=Send('{"action": 2}'), send_self_mutation=True)
        res.assert_ok()
        self.assertEqual(res.stdout, BLOCK)
        self.assertFalse(open(self.path("script.php")).read().endswith("// x"), "the write never happened")
        (signal,) = self.events(KIND_SIGNAL)
        self.assertTrue(signal["is_self_mutation"])
        self.assertIsInstance(signal["backtrace"], list)
        stats = self.stats()
        self.assertEqual(stats["total_signals"], 1)
        self.assertNotIn("failed_json_print_buffer_unknown", stats)

    def test_deposit_with_a_large_stack_and_long_texts(self):
        agent = "Mozilla/" + "x" * 40000
        self.agent.on(KIND_REPORT, settings(config_id=1, **LIMITS))
        script = self.path("script.php")
        with open(script, "w") as f:
            f.write("<?php\n" + self.BIG_STACK % f"file_put_contents({json.dumps(self.path('d'))}, 'x');")
        php_cli(script=script, ini=self.ini, env={"HTTP_USER_AGENT": agent}).assert_ok()
        self.agent.wait_messages(2, kind=KIND_REPORT)
        (message,) = self.agent.of_kind(KIND_DEPOSIT)
        self.assertLessEqual(len(message.text), 30690)
        deposit = message.doc
        self.assertEqual(deposit["path"], os.path.realpath(self.path("d")))
        self.assertEqual(deposit["user_agent"], agent[:1024] + f"...({len(agent) - 1024} more)")
        self.assertEqual(self.stats()["total_deposits"], 1)


class OutputHandlers(InterceptCase):

    def test_block_inside_an_output_handler(self):
        # Page caches write files from output callbacks: a block there halts
        # the script and the message still appears, with no fatal error. A
        # handler run by the flush at request end has no script left to
        # halt: it finishes without the write.
        handler = ("ob_start(function ($buffer) { file_put_contents(__FILE__, '// x', FILE_APPEND);"
                   " return strtoupper($buffer); });\necho 'page';\n")
        cases = [
            (handler + "ob_end_flush();\necho ' after';", "page" + BLOCK),
            (handler, "PAGE" + BLOCK),
        ]
        for code, output in cases:
            with self.subTest(code=code):
                res = self.run_php(code, answer=Send('{"action": 2}'), send_self_mutation=True)
                res.assert_ok()
                self.assertEqual(res.stdout, output)
                self.assertNotIn("Fatal error", res.stderr)
                self.assertFalse(open(self.path("script.php")).read().endswith("// x"))
                self.assertEqual(len(self.events(KIND_ACTIVATION)), 1)


class DepositsWithOpcache(Deposits):
    opcache = True


class CommandsWithOpcache(Commands):
    opcache = True


class ThresholdsWithOpcache(Thresholds):
    opcache = True


class SelfWritesWithOpcache(SelfWrites):
    opcache = True


class ReachWithOpcache(Reach):
    opcache = True


class ArgumentsWithOpcache(Arguments):
    opcache = True


del InterceptCase

if __name__ == "__main__":
    unittest.main()
