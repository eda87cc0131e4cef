<?php
namespace {
function function_exists__literal($s, $a, $h, $b) { return function_exists($s); }
function function_exists__literal_const($s, $a, $h, $b) { return function_exists('strlen'); }
function function_exists__call_user_func($s, $a, $h, $b) { return call_user_func('function_exists', $s); }
function function_exists__callable_string($s, $a, $h, $b) { $f = 'function_exists'; return $f($s); }
function function_exists__spread($s, $a, $h, $b) { $args = [$s]; return function_exists(...$args); }
function function_exists__named($s, $a, $h, $b) { return function_exists(function: $s); }
}
namespace Nsfunction_exists {
function function_exists__ns_fallback($s, $a, $h, $b) { return function_exists($s); }
}
