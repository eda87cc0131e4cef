<?php
namespace {
function str_contains__literal($s, $a, $h, $b) { return str_contains($s, 'b'); }
function str_contains__literal_const($s, $a, $h, $b) { return str_contains('abc', 'b'); }
function str_contains__call_user_func($s, $a, $h, $b) { return call_user_func('str_contains', $s, 'b'); }
function str_contains__callable_string($s, $a, $h, $b) { $f = 'str_contains'; return $f($s, 'b'); }
function str_contains__spread($s, $a, $h, $b) { $args = [$s, 'b']; return str_contains(...$args); }
function str_contains__named($s, $a, $h, $b) { return str_contains(haystack: $s, needle: 'b'); }
}
namespace Nsstr_contains {
function str_contains__ns_fallback($s, $a, $h, $b) { return str_contains($s, 'b'); }
}
