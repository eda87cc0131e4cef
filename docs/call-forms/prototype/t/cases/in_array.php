<?php
namespace {
function in_array__literal($s, $a, $h, $b) { return in_array($s, $a); }
function in_array__literal_const($s, $a, $h, $b) { return in_array('a', ['a', 'b']); }
function in_array__call_user_func($s, $a, $h, $b) { return call_user_func('in_array', $s, $a); }
function in_array__callable_string($s, $a, $h, $b) { $f = 'in_array'; return $f($s, $a); }
function in_array__spread($s, $a, $h, $b) { $args = [$s, $a]; return in_array(...$args); }
function in_array__named($s, $a, $h, $b) { return in_array(needle: $s, haystack: $a); }
}
namespace Nsin_array {
function in_array__ns_fallback($s, $a, $h, $b) { return in_array($s, $a); }
}
