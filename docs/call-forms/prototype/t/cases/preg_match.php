<?php
namespace {
function preg_match__literal($s, $a, $h, $b) { return preg_match('/b/', $s); }
function preg_match__literal_const($s, $a, $h, $b) { return preg_match('/b/', 'abc'); }
function preg_match__call_user_func($s, $a, $h, $b) { return call_user_func('preg_match', '/b/', $s); }
function preg_match__callable_string($s, $a, $h, $b) { $f = 'preg_match'; return $f('/b/', $s); }
function preg_match__spread($s, $a, $h, $b) { $args = ['/b/', $s]; return preg_match(...$args); }
function preg_match__named($s, $a, $h, $b) { return preg_match(pattern: '/b/', subject: $s); }
}
namespace Nspreg_match {
function preg_match__ns_fallback($s, $a, $h, $b) { return preg_match('/b/', $s); }
}
