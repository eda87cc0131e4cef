<?php
namespace {
function is_string__literal($s, $a, $h, $b) { return is_string($s); }
function is_string__literal_const($s, $a, $h, $b) { return is_string('x'); }
function is_string__call_user_func($s, $a, $h, $b) { return call_user_func('is_string', $s); }
function is_string__callable_string($s, $a, $h, $b) { $f = 'is_string'; return $f($s); }
function is_string__spread($s, $a, $h, $b) { $args = [$s]; return is_string(...$args); }
function is_string__named($s, $a, $h, $b) { return is_string(value: $s); }
}
namespace Nsis_string {
function is_string__ns_fallback($s, $a, $h, $b) { return is_string($s); }
}
