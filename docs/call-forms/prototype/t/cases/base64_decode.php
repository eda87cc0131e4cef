<?php
namespace {
function base64_decode__literal($s, $a, $h, $b) { return base64_decode($b); }
function base64_decode__literal_const($s, $a, $h, $b) { return base64_decode('YWJj'); }
function base64_decode__call_user_func($s, $a, $h, $b) { return call_user_func('base64_decode', $b); }
function base64_decode__callable_string($s, $a, $h, $b) { $f = 'base64_decode'; return $f($b); }
function base64_decode__spread($s, $a, $h, $b) { $args = [$b]; return base64_decode(...$args); }
function base64_decode__named($s, $a, $h, $b) { return base64_decode(string: $b); }
}
namespace Nsbase64_decode {
function base64_decode__ns_fallback($s, $a, $h, $b) { return base64_decode($b); }
}
