<?php
// runner.php FN MODE (CLI) or ?fn=FN&mode=MODE (built-in server)
//  hook:    name FN, then include its cases (compiled after the name)
//  warm:    include the cases and call them, no name (fills the cache)
//  before:  include the cases, then name FN (compiled before, same request)
//  again:   FN was named in an earlier request of this process
$fn = $_GET['fn'] ?? $argv[1];
$mode = $_GET['mode'] ?? $argv[2];
$forms = ["literal", "literal_const", "ns_fallback", "call_user_func", "callable_string", "spread", "named"];
$out = ['fn' => $fn, 'mode' => $mode];
if ($mode === 'hook') { $out['hook'] = proto_hook($fn); }
require __DIR__ . "/cases/$fn.php";
if ($mode === 'before') { $out['hook'] = proto_hook($fn); }
$s = 'abc'; $a = ['a', 'b']; $h = 255; $b = 'YWJj';
foreach ($forms as $form) {
    $callee = $form === 'ns_fallback' ? "Ns$fn\\{$fn}__$form" : "{$fn}__$form";
    $before = proto_hits($fn);
    $callee($s, $a, $h, $b);
    $out['forms'][$form] = proto_hits($fn) - $before;
}
$out['stats'] = proto_stats();
if (function_exists('opcache_get_status')) {
    $st = opcache_get_status(false);
    $out['opcache'] = ['enabled' => $st['opcache_enabled'] ?? false, 'cached' => opcache_is_script_cached(__DIR__ . "/cases/$fn.php"),
        'hits' => $st['opcache_statistics']['hits'] ?? null, 'misses' => $st['opcache_statistics']['misses'] ?? null];
}
echo json_encode($out), "\n";
