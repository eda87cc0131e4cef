"""The demo (make demo) plays its scripted attack against the demo site:
each harmless request passes and each attack is stopped, as the module,
the development agent and the demo settings work together."""
import os
import subprocess
import sys
import unittest

from support.phprun import free_port, is_sanitized, module_path, php_cli_binary

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Demo(unittest.TestCase):

    def setUp(self):
        if is_sanitized():
            self.skipTest("the demo runs the agent and PHP as a user would, without sanitizers")

    def test_attack_is_stopped(self):
        res = subprocess.run([sys.executable, os.path.join(REPO, "demo", "run.py"), "--php", php_cli_binary(),
                              "--module", module_path(), "--port", str(free_port())],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertIn("every step ended as expected", res.stdout)
        steps = res.stdout.split("\n[")[1:]
        self.assertEqual(len(steps), 5, res.stdout)
        outcomes = [step.split("result:")[1].split()[0] for step in steps]
        self.assertEqual(outcomes, ["ALLOWED", "BLOCKED", "ALLOWED", "BLOCKED", "BLOCKED"])
        self.assertIn("-> block (rule 0)", steps[1])
        self.assertIn("Velkor Divovuz: malware detected - execution halted", steps[1])
        self.assertIn('"rule":"script upload"', steps[3])
        self.assertIn('"rule":"encoded code"', steps[4])
        self.assertIn("verdicts given: none 1, block 1", res.stdout)


if __name__ == "__main__":
    unittest.main()
