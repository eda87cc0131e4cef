<?php
namespace {
function str_replace__literal($s, $a, $h, $b) { return str_replace('a', 'b', $s); }
function str_replace__literal_const($s, $a, $h, $b) { return str_replace('a', 'b', 'abc'); }
function str_replace__call_user_func($s, $a, $h, $b) { return call_user_func('str_replace', 'a', 'b', $s); }
function str_replace__callable_string($s, $a, $h, $b) { $f = 'str_replace'; return $f('a', 'b', $s); }
function str_replace__spread($s, $a, $h, $b) { $args = ['a', 'b', $s]; return str_replace(...$args); }
function str_replace__named($s, $a, $h, $b) { return str_replace(search: 'a', replace: 'b', subject: $s); }
}
namespace Nsstr_replace {
function str_replace__ns_fallback($s, $a, $h, $b) { return str_replace('a', 'b', $s); }
}
