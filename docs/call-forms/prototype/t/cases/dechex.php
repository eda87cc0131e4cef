<?php
namespace {
function dechex__literal($s, $a, $h, $b) { return dechex($h); }
function dechex__literal_const($s, $a, $h, $b) { return dechex(255); }
function dechex__call_user_func($s, $a, $h, $b) { return call_user_func('dechex', $h); }
function dechex__callable_string($s, $a, $h, $b) { $f = 'dechex'; return $f($h); }
function dechex__spread($s, $a, $h, $b) { $args = [$h]; return dechex(...$args); }
function dechex__named($s, $a, $h, $b) { return dechex(num: $h); }
}
namespace Nsdechex {
function dechex__ns_fallback($s, $a, $h, $b) { return dechex($h); }
}
