<?php
namespace {
function strlen__literal($s, $a, $h, $b) { return strlen($s); }
function strlen__literal_const($s, $a, $h, $b) { return strlen("abc"); }
function strlen__call_user_func($s, $a, $h, $b) { return call_user_func('strlen', $s); }
function strlen__callable_string($s, $a, $h, $b) { $f = 'strlen'; return $f($s); }
function strlen__spread($s, $a, $h, $b) { $args = [$s]; return strlen(...$args); }
function strlen__named($s, $a, $h, $b) { return strlen(string: $s); }
}
namespace Nsstrlen {
function strlen__ns_fallback($s, $a, $h, $b) { return strlen($s); }
}
