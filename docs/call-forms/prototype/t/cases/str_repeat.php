<?php
namespace {
function str_repeat__literal($s, $a, $h, $b) { return str_repeat($s, 2); }
function str_repeat__literal_const($s, $a, $h, $b) { return str_repeat('ab', 2); }
function str_repeat__call_user_func($s, $a, $h, $b) { return call_user_func('str_repeat', $s, 2); }
function str_repeat__callable_string($s, $a, $h, $b) { $f = 'str_repeat'; return $f($s, 2); }
function str_repeat__spread($s, $a, $h, $b) { $args = [$s, 2]; return str_repeat(...$args); }
function str_repeat__named($s, $a, $h, $b) { return str_repeat(string: $s, times: 2); }
}
namespace Nsstr_repeat {
function str_repeat__ns_fallback($s, $a, $h, $b) { return str_repeat($s, 2); }
}
