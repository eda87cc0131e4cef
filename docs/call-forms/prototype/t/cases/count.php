<?php
namespace {
function count__literal($s, $a, $h, $b) { return count($a); }
function count__literal_const($s, $a, $h, $b) { return count([1, 2]); }
function count__call_user_func($s, $a, $h, $b) { return call_user_func('count', $a); }
function count__callable_string($s, $a, $h, $b) { $f = 'count'; return $f($a); }
function count__spread($s, $a, $h, $b) { $args = [$a]; return count(...$args); }
function count__named($s, $a, $h, $b) { return count(value: $a); }
}
namespace Nscount {
function count__ns_fallback($s, $a, $h, $b) { return count($a); }
}
