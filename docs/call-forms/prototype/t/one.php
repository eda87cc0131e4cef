<?php
[$_, $fn, $form] = $argv;
proto_hook($fn);
require __DIR__ . "/cases/$fn.php";
echo "$form: ";
$callee = $form === 'ns_fallback' ? "Ns$fn\\{$fn}__$form" : "{$fn}__$form";
var_dump($callee('abc', ['a','b'], 255, 'YWJj'));
echo "hits=", proto_hits($fn), "\n";
