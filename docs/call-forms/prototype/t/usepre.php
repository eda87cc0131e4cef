<?php
$fn = $argv[1];
$info = proto_hook($fn);
$s = 'abc';
$before = proto_hits($fn);
match ($fn) { 'strlen' => pre_strlen($s), 'str_contains' => pre_contains($s), 'base64_decode' => pre_b64('YWJj') };
echo json_encode(['fn' => $fn, 'hits' => proto_hits($fn) - $before, 'invalidated' => $info['invalidated'] ?? 0]), "\n";
