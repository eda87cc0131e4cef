"""The wider watch: every file a script writes and every process it
starts, whatever PHP function does it, reaches the agent, once, named for
the function a user knows; ordinary reads and log appends stay quiet."""
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import zipfile

from support.agentcase import KIND_REPORT, ScratchCase, settings
from support.fakeagent import Send
from support.phprun import php_cli, php_cli_binary, run_env

KIND_DEPOSIT, KIND_COMMAND, KIND_SIGNAL = 3, 7, 8
BLOCK = "Velkor Divovuz: malware detected - execution halted"

_MODULES = None


def _modules():
    """What the runtime has built in, and what it can load."""
    global _MODULES
    if _MODULES is None:
        out = subprocess.run([php_cli_binary(), "-n", "-r",
                              "echo implode(',', array_map('strtolower', get_loaded_extensions())), "
                              "\"\\n\", ini_get('extension_dir');"],
                             capture_output=True, text=True, env=run_env(), check=True).stdout.split("\n")
        _MODULES = (set(out[0].split(",")), out[1])
    return _MODULES


def loads_for(names):
    """The extensions to load for `names`, or None when one is missing."""
    built_in, folder = _modules()
    loads = []
    for name in names:
        if name in built_in:
            continue
        if not os.path.exists(os.path.join(folder, name + ".so")):
            return None
        loads.append(name)
    return loads


class WideCase(ScratchCase):
    """Runs a script in a scratch folder ($dir in the code) with command
    logging on and the extensions a case needs loaded."""

    def setUp(self):
        super().setUp()
        self.write("old.txt", "0123456789")
        self.write("app.php", "<?php // 1")
        self.write("app.log", "line\n")
        self.write(".user.ini", "x")
        self.sendmail = self.path("sendmail")
        self.write("sendmail", "#!/bin/sh\ncat >/dev/null\necho \"$@\" > \"$(dirname \"$0\")/mailed\"\n")
        os.chmod(self.sendmail, 0o755)
        self.ini = dict(self.ini, sendmail_path=self.sendmail)

    def run_with(self, code, needs=(), answer=None, **members):
        loads = loads_for(needs)
        if loads is None:
            self.skipTest(f"this runtime lacks one of {needs}")
        self.agent.clear()
        self.agent.on(KIND_REPORT, settings(config_id=1, log_all_commands=1, **members))
        if answer is not None:
            self.agent.default(KIND_SIGNAL, answer)
        script = self.path("script.php")
        with open(script, "w") as f:
            f.write("<?php\n$dir = " + json.dumps(self.dir) + ";\n" + code)
        # Memory that a shared extension's libraries keep for the process
        # (gd's) looks leaked once PHP unloads them at exit: they stay.
        env = {"ZEND_DONT_UNLOAD_MODULES": "1"} if loads else None
        res = php_cli(script=script, ini=dict(self.ini, **{"velkorprotect.log_all_commands": 1}),
                      load_before=loads, cwd=self.dir, env=env)
        self.agent.wait_messages(2, kind=KIND_REPORT)
        self.agent.wait_idle(0.1)
        return res

    def write(self, name, data):
        with open(self.path(name), "w") as f:
            f.write(data)

    def events(self, kind):
        return [m.doc for m in self.agent.of_kind(kind)]

    def deposits(self):
        return self.events(KIND_DEPOSIT)


def zip_with(path, name, data):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(name, data)


def tar_with(path, name, data):
    with tarfile.open(path, "w") as t:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))


# The technique, the extensions it needs, the file it makes (relative to
# the scratch folder), and the event: function, operation, members.
WRITES = [
    ("append creating a file", (), "fclose(fopen(\"$dir/new.log\", 'a'));",
     "new.log", "fopen", "open", {"fi": 0, "mode": "a", "new": True}),
    ("append to a script", (), "fwrite($h = fopen(\"$dir/app.php\", 'a'), 'eval($_GET[1]);'); fclose($h);",
     "app.php", "fopen", "open", {"fi": 0, "mode": "a", "size": 10}),
    ("append to .user.ini", (), "fclose(fopen(\"$dir/.user.ini\", 'a+'));",
     ".user.ini", "fopen", "open", {"fi": 0, "mode": "a+", "size": 1}),
    ("SplFileObject", (), "new SplFileObject(\"$dir/spl.php\", 'w');",
     "spl.php", "SplFileObject::__construct", "open", {"fi": 0, "mode": "w", "new": True}),
    ("SplFileInfo::openFile", (), "(new SplFileInfo(\"$dir/info.php\"))->openFile('c+');",
     "info.php", "SplFileInfo::openFile", "open", {"fi": 0, "mode": "c+", "new": True}),
    ("error_log to a file", (), "error_log('<?php system($_GET[0]);', 3, \"$dir/err.php\");",
     "err.php", "error_log", "open", {"fi": 0, "mode": "a", "new": True}),
    ("php://filter through file_put_contents", (),
     "file_put_contents(\"php://filter/write=string.rot13/resource=$dir/rot.php\", '<?cuc');",
     "rot.php", "file_put_contents", "open", {"fi": 1, "new": True}),
    ("php://filter through copy", (),
     "copy(\"$dir/old.txt\", \"php://filter/write=string.toupper/resource=$dir/copied.php\");",
     "copied.php", "copy", "open", {"fi": 2, "new": True}),
    ("php://filter through stream_copy_to_stream", (),
     "stream_copy_to_stream(fopen(\"$dir/old.txt\", 'r'), "
     "fopen(\"php://filter/write=string.toupper/resource=$dir/streamed.php\", 'w'));",
     "streamed.php", "fopen", "open", {"fi": 0, "new": True}),
    ("compress.zlib://", ("zlib",), "file_put_contents(\"compress.zlib://$dir/z.php\", '<?php');",
     "z.php", "file_put_contents", "open", {"fi": 1, "new": True}),
    ("gzopen", ("zlib",), "$g = gzopen(\"$dir/g.php\", 'w'); gzwrite($g, '<?php'); gzclose($g);",
     "g.php", "gzopen", "open", {"fi": 0, "new": True}),
    ("ZipArchive::extractTo", ("zip",),
     "$z = new ZipArchive; $z->open(\"$dir/in.zip\"); $z->extractTo(\"$dir/unzipped\"); $z->close();",
     "unzipped/shell.php", "ZipArchive::extractTo", "open", {"fi": 0, "new": True}),
    ("PharData::extractTo", ("phar",), "(new PharData(\"$dir/in.tar\"))->extractTo(\"$dir/untarred\");",
     "untarred/shell.php", "PharData::extractTo", "open", {"fi": 0, "new": True}),
    ("PharData::addFromString", ("phar",),
     "$p = new PharData(\"$dir/made.tar\"); $p->addFromString('a.php', '<?php');",
     "made.tar", "PharData::addFromString", "open", {"fi": 0, "new": True}),
    ("imagepng", ("gd",), "imagepng(imagecreatetruecolor(1, 1), \"$dir/pic.php\");",
     "pic.php", "imagepng", "open", {"fi": 0, "new": True}),
    ("DOMDocument::save", ("dom",), "$d = new DOMDocument; $d->loadXML('<a/>'); $d->save(\"$dir/dom.php\");",
     "dom.php", "DOMDocument::save", "open", {"fi": 0, "new": True}),
    ("SimpleXMLElement::asXML", ("simplexml",), "(new SimpleXMLElement('<a/>'))->asXML(\"$dir/sx.php\");",
     "sx.php", "SimpleXMLElement::asXML", "open", {"fi": 0, "new": True}),
    ("XMLWriter::openUri", ("xmlwriter",),
     "$w = new XMLWriter; $w->openUri(\"$dir/xw.php\"); $w->writeElement('a', 'b'); $w->flush();",
     "xw.php", "XMLWriter::openUri", "open", {"fi": 0, "new": True}),
    ("symlink", (), "symlink(\"$dir/old.txt\", \"$dir/sym.php\");",
     "sym.php", "symlink", "symlink", {"fi": 2, "new": True, "source": "old.txt"}),
    ("link", (), "link(\"$dir/old.txt\", \"$dir/hard.php\");",
     "hard.php", "link", "link", {"fi": 2, "new": True, "source": "old.txt"}),
    ("tempnam", (), "file_put_contents(\"$dir/made\", tempnam($dir, 'tmp'));",
     None, "tempnam", "tempnam", {"fi": 0, "new": True}),
    ("mkdir in the script's folder", (), "mkdir(\"$dir/a/b\", 0777, true);",
     "a/b", "mkdir", "mkdir", {"directory": True, "fi": 0, "new": True}),
    ("touch through file://", (), "touch(\"file://$dir/t.php\");",
     "t.php", "touch", None, {"fi": 5, "new": True}),
]


class Writes(WideCase):

    def test_every_technique_reaches_the_agent_once(self):
        zip_with(self.path("in.zip"), "shell.php", "<?php")
        tar_with(self.path("in.tar"), "shell.php", b"<?php")
        for label, needs, code, made, function, operation, members in WRITES:
            with self.subTest(label):
                loads = loads_for(needs)
                if loads is None:
                    self.skipTest(f"no {needs}")
                res = self.run_with(code, needs)
                res.assert_ok()
                if made is None:
                    with open(self.path("made")) as f:
                        made = os.path.relpath(f.read(), self.dir)
                path = os.path.join(os.path.realpath(self.dir), made)
                self.assertTrue(os.path.lexists(path), res.describe())
                events = [e for e in self.deposits() if e["path"] == path]
                self.assertEqual(len(events), 1, json.dumps(self.deposits(), indent=1))
                (event,) = events
                self.assertEqual(event["intercepted_function"], function)
                self.assertEqual(event.get("operation"), operation)
                for key, value in members.items():
                    if key == "source":
                        value = os.path.join(os.path.realpath(self.dir), value)
                    self.assertEqual(event.get(key), value, key)
                self.assertIn("size", event)
                self.assertIsInstance(event["backtrace"], list)
                self.assertEqual(event["cwd"], self.dir)

    def test_ordinary_work_stays_quiet(self):
        outside = tempfile.mkdtemp(prefix="velkor-outside-")
        res = self.run_with(f"""
            include "$dir/app.php";
            file_get_contents("$dir/old.txt");
            fclose(fopen("$dir/app.log", 'a'));
            error_log("note\\n", 3, "$dir/app.log");
            new SplFileObject("$dir/old.txt", 'r');
            mkdir({json.dumps(outside)} . '/made');
            rmdir({json.dumps(outside)} . '/made');
            mail('a@example.test', 's', 'b');
        """)
        res.assert_ok()
        os.rmdir(outside)
        self.assertEqual(self.deposits(), [])
        self.assertEqual(self.events(KIND_COMMAND), [])

    def test_folders_of_the_site_reached_through_a_link(self):
        # As Debian's WordPress keeps wp-content outside its document root.
        outside = tempfile.mkdtemp(prefix="velkor-content-")
        self.addCleanup(shutil.rmtree, outside, True)
        os.symlink(outside, self.path("content"))
        res = self.run_with(f"""
            mkdir("$dir/content/uploads");
            mkdir({json.dumps(outside)} . '/elsewhere');
        """)
        res.assert_ok()
        self.assertEqual([(e["path"], e["operation"]) for e in self.deposits()],
                         [(os.path.join(os.path.realpath(outside), "uploads"), "mkdir")])

    def test_watched_functions_report_their_own_writes_once(self):
        res = self.run_with("""
            fclose(fopen("$dir/w.php", 'w'));
            file_put_contents("$dir/app.log", "x", FILE_APPEND);
            copy("$dir/old.txt", "$dir/c.php");
            rename("$dir/c.php", "$dir/r.php");
            touch("$dir/r.php");
        """)
        res.assert_ok()
        self.assertEqual([(os.path.basename(e["path"]), e["intercepted_function"], "operation" in e)
                          for e in self.deposits()],
                         [("w.php", "fopen", False), ("app.log", "file_put_contents", False),
                          ("c.php", "copy", False), ("r.php", "rename", False), ("r.php", "touch", False)])

    def test_a_block_stops_the_write(self):
        res = self.run_with("echo 'before';\n$f = new SplFileObject(\"$dir/app.php\", 'w');\necho 'after';",
                            answer=Send(json.dumps({"action": 2})), mod_create_mutate_count=1)
        res.assert_ok()
        self.assertTrue(res.stdout.startswith("before" + BLOCK), res.describe())
        self.assertNotIn("after", res.stdout)
        with open(self.path("app.php")) as f:
            self.assertEqual(f.read(), "<?php // 1", "the file was never opened for writing")
        (signal,) = self.events(KIND_SIGNAL)
        self.assertEqual(signal["intercepted_function"], "SplFileObject::__construct")

    def test_self_mutation_through_another_function(self):
        res = self.run_with("error_log('// x', 3, __FILE__);", answer=Send(json.dumps({"action": 1})),
                            send_self_mutation=True)
        res.assert_ok()
        (signal,) = self.events(KIND_SIGNAL)
        self.assertIs(signal["is_self_mutation"], True)
        self.assertEqual(signal["intercepted_function"], "error_log")


class Settings(WideCase):

    def test_log_and_session_paths_set_at_run_time(self):
        os.mkdir(self.path("sess"))
        cases = [
            ("ini_set('log_errors', 1); ini_set('error_log', \"$dir/log.php\"); trigger_error('<?php system($_GET[0]);');",
             [("log.php", "ini_set", "setting", "error_log"), ("log.php", "error_log", "log", "error_log")]),
            # An ordinary log growing is quiet, as for appends.
            ("ini_set('log_errors', 1); ini_set('error_log', \"$dir/app.log\"); trigger_error('x');",
             [("app.log", "ini_set", "setting", "error_log")]),
            # The same ordinary path again (a debug log set on every
            # request) is reported once per process; a script-like one
            # every time.
            ("ini_set('error_log', \"$dir/debug.log\"); ini_set('error_log', \"$dir/debug.log\");"
             "ini_set('error_log', \"$dir/log.php\"); ini_alter('error_log', \"$dir/log.php\");",
             [("debug.log", "ini_set", "setting", "error_log"), ("log.php", "ini_set", "setting", "error_log"),
              ("log.php", "ini_alter", "setting", "error_log")]),
            ("ini_set('error_log', 'syslog');", []),
            ("ini_set('session.save_path', \"$dir/sess\");",
             [("sess", "ini_set", "setting", "session.save_path")]),
            ("session_save_path(\"2;$dir/sess\");",
             [("sess", "session_save_path", "setting", "session.save_path")]),
        ]
        for code, expected in cases:
            with self.subTest(code):
                if os.path.exists(self.path("log.php")):
                    os.unlink(self.path("log.php"))
                res = self.run_with(code, ("session",) if "sess" in code else ())
                res.assert_ok()
                got = [(os.path.relpath(e["path"], os.path.realpath(self.dir)), e["intercepted_function"],
                        e["operation"], e["setting"]) for e in self.deposits()]
                self.assertEqual(got, expected)
        (change,) = [e for e in self.deposits()]
        self.assertIs(change["directory"], True)


# The technique, the extensions it needs, the function named, the command
# the log shows (None: no "command" member).
COMMANDS = [
    ("proc_open with an argument vector", (),
     "proc_close(proc_open(['sh', '-c', 'echo hi; true'], [], $pipes));", "proc_open", "sh -c 'echo hi; true'"),
    ("pcntl_exec", ("pcntl",),
     "if (($pid = pcntl_fork()) === 0) { pcntl_exec('/bin/true', ['a b']); exit(3); } pcntl_waitpid($pid, $s);",
     "pcntl_exec", "/bin/true 'a b'"),
    ("mail with extra parameters", (), "mail('a@example.test', 's', 'b', '', '-fx@example.test');",
     "mail", "SENDMAIL -fx@example.test"),
    ("mb_send_mail with extra parameters", ("mbstring",),
     "mb_send_mail('a@example.test', 's', 'b', '', '-fx@example.test');", "mb_send_mail", "SENDMAIL -fx@example.test"),
    ("mail with named, Stringable extra parameters", (),
     "mail(additional_params: new class { function __toString() { return '-fx@example.test'; } },"
     " to: 'a@example.test', subject: 's', message: 'b');", "mail", "SENDMAIL -fx@example.test"),
    ("error_log by mail", (), "error_log('m', 1, 'a@example.test');", "error_log", "SENDMAIL"),
    ("error_log by mail, named arguments", (),
     "error_log(destination: 'a@example.test', message_type: 1, message: 'm');", "error_log", "SENDMAIL"),
    ("FFI::cdef", ("ffi",), "FFI::cdef('int getpid(void);');", "FFI::cdef", None),
    ("imap_open", ("imap",), "@imap_open('{localhost:1/novalidate-cert}', 'a', 'b', OP_HALFOPEN, 0);",
     "imap_open", None),
]


class Commands(WideCase):

    def test_every_process_start_is_a_command(self):
        for label, needs, code, function, command in COMMANDS:
            with self.subTest(label):
                if loads_for(needs) is None:
                    self.skipTest(f"no {needs}")
                res = self.run_with(code, needs, mod_high_risk_count=0)
                res.assert_ok()
                (log,) = self.events(KIND_COMMAND)
                self.assertEqual(log["intercepted_function"], function)
                if command:
                    self.assertEqual(log["command"], command.replace("SENDMAIL", self.sendmail))
                else:
                    self.assertNotIn("command", log)
                self.assertEqual(list(log)[-1], "action")
                self.assertEqual(self.stats_of("shutdown").get("intercepted_calls"),
                                 1 if function == "proc_open" else None)

    def test_a_block_stops_the_process(self):
        cases = [
            ("mail('a@example.test', 's', 'b', '', '-fx@example.test');", (), "mail"),
            ("error_log('m', 1, 'a@example.test');", (), "error_log"),
            ("FFI::cdef('int getpid(void);');", ("ffi",), "FFI::cdef"),
        ]
        for code, needs, function in cases:
            with self.subTest(function):
                if loads_for(needs) is None:
                    self.skipTest(f"no {needs}")
                res = self.run_with("echo 'before';\n" + code + "\necho 'after';", needs,
                                    answer=Send(json.dumps({"action": 2})), mod_high_risk_count=1)
                res.assert_ok()
                self.assertEqual(res.stdout, "before" + BLOCK)
                self.assertFalse(os.path.exists(self.path("mailed")))
                (signal,) = self.events(KIND_SIGNAL)
                self.assertEqual(signal["intercepted_function"], function)
                self.assertEqual(self.events(KIND_COMMAND), [])

    def test_loader_variables_make_every_process_start_a_command(self):
        res = self.run_with("""
            mail('a@example.test', 's', 'b');
            putenv('LD_PRELOAD=/nonexistent/velkor.so');
            putenv('LD_BIND_NOW=1');
            putenv('PATH_INFO_X=1');
            mail('a@example.test', 's', 'b');
            exec('true');
        """)
        res.assert_ok()
        logs = self.events(KIND_COMMAND)
        self.assertEqual([e["intercepted_function"] for e in logs], ["mail", "exec"])
        loader_names = ("GCONV_PATH", "BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4")
        for log in logs:
            # What the child gets: the script's variables, and any the
            # process itself was started with (valgrind's, a sanitizer's).
            environment = log["environment"]
            self.assertIn("LD_PRELOAD=/nonexistent/velkor.so", environment)
            self.assertIn("LD_BIND_NOW=1", environment)
            for entry in environment:
                name = entry.split("=")[0]
                self.assertTrue(name.startswith("LD_") or name in loader_names, entry)
        self.assertEqual(logs[0]["command"], self.sendmail)


class TurnedOff(WideCase):

    def test_the_wider_watch_can_be_turned_off(self):
        self.ini = dict(self.ini, **{"velkorprotect.wide_watch": 0})
        res = self.run_with("""
            new SplFileObject("$dir/spl.php", 'w');
            mail('a@example.test', 's', 'b', '', '-fx@example.test');
            proc_close(proc_open(['true'], [], $pipes));
            fclose(fopen("$dir/w.php", 'w'));
        """)
        res.assert_ok()
        self.assertEqual([e["intercepted_function"] for e in self.deposits()], ["fopen"])
        self.assertEqual([e["intercepted_function"] for e in self.events(KIND_COMMAND)], ["proc_open"])


class WebRequests(WideCase):

    def test_a_page_reports_its_writes_and_none_of_php_s_own(self):
        # PHP writes the upload's temporary file and the session file with
        # its own open(); the page's own writes are reported, with its URL.
        sessions, uploads = self.path("sessions"), self.path("uploads")
        os.mkdir(sessions)
        os.mkdir(uploads)
        self.agent.on(KIND_REPORT, settings(config_id=1))
        code = """<?php
            session_start();
            $_SESSION['seen'] = 1;
            move_uploaded_file($_FILES['f']['tmp_name'], __DIR__ . '/up.php');
            new SplFileObject(__DIR__ . '/spl.php', 'w');
            echo 'done';
        """
        body = ("--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.php\"\r\n"
                "Content-Type: text/plain\r\n\r\n<?php echo 1;\r\n--B--\r\n")
        ini = {"session.save_path": sessions, "upload_tmp_dir": uploads}
        with self.serve_page(code, ini=ini) as server:
            status, _, page = server.get("/index.php", method="POST", body=body,
                                         headers={"Content-Type": "multipart/form-data; boundary=B"})
            self.assertEqual((status, page), (200, "done"))
            self.agent.wait_for(lambda: len(self.deposits()) >= 2)
            root = os.path.realpath(self.docroot)
        self.assertTrue(os.listdir(sessions), "PHP wrote the session")
        deposits = self.deposits()
        self.assertEqual([(e["intercepted_function"], e["path"]) for e in deposits],
                         [("move_uploaded_file", os.path.join(root, "up.php")),
                          ("SplFileObject::__construct", os.path.join(root, "spl.php"))])
        self.assertEqual(len({e["request_id"] for e in deposits}), 1)
        for event in deposits:
            self.assertTrue(event["url"].endswith("/index.php"), event["url"])
