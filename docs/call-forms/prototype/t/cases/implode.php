<?php
namespace {
function implode__literal($s, $a, $h, $b) { return implode(',', $a); }
function implode__literal_const($s, $a, $h, $b) { return implode(',', ['a', 'b']); }
function implode__call_user_func($s, $a, $h, $b) { return call_user_func('implode', ',', $a); }
function implode__callable_string($s, $a, $h, $b) { $f = 'implode'; return $f(',', $a); }
function implode__spread($s, $a, $h, $b) { $args = [',', $a]; return implode(...$args); }
function implode__named($s, $a, $h, $b) { return implode(separator: ',', array: $a); }
}
namespace Nsimplode {
function implode__ns_fallback($s, $a, $h, $b) { return implode(',', $a); }
}
