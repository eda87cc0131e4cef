"""The module loads, describes itself and registers its functions."""
import unittest

from support.agentcase import AgentTestCase
from support.phprun import is_zts, php_cli


class ModuleInfo(AgentTestCase):
    agent_transports = ()

    def test_module_information_table(self):
        cases = [
            ({}, "127.0.0.1:1721", ["velkorprotect.ip => 127.0.0.1 => 127.0.0.1",
                                    "velkorprotect.port => 1721 => 1721",
                                    "velkorprotect.log_all_commands => 0 => 0"]),
            ({"velkorprotect.ip": "127.0.0.9", "velkorprotect.port": "9999",
              "velkorprotect.log_all_commands": "1"}, "127.0.0.9:9999",
             ["velkorprotect.ip => 127.0.0.9 => 127.0.0.9", "velkorprotect.port => 9999 => 9999",
              "velkorprotect.log_all_commands => 1 => 1"]),
            # The address keeps 63 characters, and so does the whole row.
            ({"velkorprotect.ip": "1" * 70}, "1" * 63, []),
        ]
        for ini, config, rows in cases:
            with self.subTest(ini=ini):
                res = php_cli(args=["--ri", "velkorprotect"], ini=ini).assert_ok()
                self.assertIn("velkorprotect => enabled", res.stdout)
                self.assertIn("Version => 5.1.43", res.stdout)
                self.assertIn(f"Config => {config}\n", res.stdout)
                for row in rows:
                    self.assertIn(row, res.stdout)

    def test_loaded_in_this_runtime(self):
        res = php_cli(code="""<?php
            echo extension_loaded('velkorprotect') ? 'loaded' : 'missing', ' ',
                 phpversion('velkorprotect'), ' ', PHP_ZTS ? 'zts' : 'nts';
        """).assert_ok()
        expected_zts = "zts" if is_zts() else "nts"
        self.assertEqual(res.stdout, f"loaded 5.1.43 {expected_zts}")


class Functions(AgentTestCase):
    agent_transports = ()

    def test_functions_check_arguments(self):
        cases = [
            ("__vrmta('{}', false)", "NULL"),
            # Outside an evaluation of the agent's code the wrapper refuses
            # every call before it looks at the arguments.
            ("__vsad_builtin_function_wrapper('t', 'strlen', ['a'])", "bool(false)"),
            ("__vrmta('{}')", "ArgumentCountError: __vrmta() expects exactly 2 arguments, 1 given"),
            ("__vrmta('{}', false, 3)", "ArgumentCountError: __vrmta() expects exactly 2 arguments, 3 given"),
            ("__vrmta([], false)", "TypeError: __vrmta(): Argument #1 ($message) must be of type string, array given"),
            ("__vsad_builtin_function_wrapper('t', 'f', 'x')", "bool(false)"),
        ]
        for call, expected in cases:
            with self.subTest(call=call):
                res = php_cli(code=f"""<?php
                    try {{ var_dump({call}); }}
                    catch (Throwable $e) {{ echo get_class($e), ': ', $e->getMessage(); }}
                """).assert_ok()
                self.assertEqual(res.stdout.strip(), expected)


if __name__ == "__main__":
    unittest.main()
