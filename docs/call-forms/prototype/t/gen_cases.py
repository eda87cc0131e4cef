#!/usr/bin/env python3
"""Writes cases/<function>.php: one PHP function per call form."""
import os

# name: (positional args, named args, literal args)
FUNCS = {
    "strlen": ("$s", "string: $s", '"abc"'),
    "count": ("$a", "value: $a", "[1, 2]"),
    "in_array": ("$s, $a", "needle: $s, haystack: $a", "'a', ['a', 'b']"),
    "str_contains": ("$s, 'b'", "haystack: $s, needle: 'b'", "'abc', 'b'"),
    "preg_match": ("'/b/', $s", "pattern: '/b/', subject: $s", "'/b/', 'abc'"),
    "str_replace": ("'a', 'b', $s", "search: 'a', replace: 'b', subject: $s", "'a', 'b', 'abc'"),
    "implode": ("',', $a", "separator: ',', array: $a", "',', ['a', 'b']"),
    "dechex": ("$h", "num: $h", "255"),
    "base64_decode": ("$b", "string: $b", "'YWJj'"),
    "is_string": ("$s", "value: $s", "'x'"),
    "str_repeat": ("$s, 2", "string: $s, times: 2", "'ab', 2"),
    "function_exists": ("$s", "function: $s", "'strlen'"),
}
FORMS = ["literal", "literal_const", "ns_fallback", "call_user_func", "callable_string", "spread", "named"]

os.makedirs("cases", exist_ok=True)
for name, (pos, named, lit) in FUNCS.items():
    p = "$s, $a, $h, $b"
    body = f"""<?php
namespace {{
function {name}__literal({p}) {{ return {name}({pos}); }}
function {name}__literal_const({p}) {{ return {name}({lit}); }}
function {name}__call_user_func({p}) {{ return call_user_func('{name}', {pos}); }}
function {name}__callable_string({p}) {{ $f = '{name}'; return $f({pos}); }}
function {name}__spread({p}) {{ $args = [{pos}]; return {name}(...$args); }}
function {name}__named({p}) {{ return {name}({named}); }}
}}
namespace Ns{name} {{
function {name}__ns_fallback({p}) {{ return {name}({pos}); }}
}}
"""
    with open(f"cases/{name}.php", "w") as f:
        f.write(body)
print("forms:", FORMS)
